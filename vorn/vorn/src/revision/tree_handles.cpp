/*
 * Holds the process-wide registry of open revision trees under numeric ids. Registering a tree
 * yields an id, and acquiring by that id yields a use that counts as one of the tree's users.
 * Closing takes the trees out of the registry, marks them as closing and waits for their users to
 * leave. It is bounded by a caller's timeout or, as a shutdown step, by a cancellation token.
 */
#include <atomic>
#include <vector>

#include "facilities/runtime/sharded_map.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn/revision_tree_handles.hpp"

namespace vorn {

namespace {

using Registry =
    facilities::runtime::ShardedMap<std::uint64_t, std::shared_ptr<RevisionTreeHandle>>;

// Created on first use and never deleted, so the registry stays valid even while static objects
// are destroyed at exit.
Registry& revision_trees() {
  static auto* map = new Registry();
  return *map;
}

std::atomic<std::uint64_t> g_next_tree_id{1};

bool close_all_revision_trees_until(std::chrono::steady_clock::time_point until,
                                    const facilities::runtime::CancellationToken* stop) {
  std::vector<std::shared_ptr<RevisionTreeHandle>> trees;
  for (const auto& [id, tree] : revision_trees().entries()) {
    // Only the closer that gets the handle back from remove takes the tree, and from then on its
    // id can no longer be looked up.
    if (auto removed = revision_trees().remove(id); removed && *removed) {
      // Set before the count is read; a user counts itself before it reads the flag.
      (*removed)->closing = true;
      trees.push_back(std::move(*removed));
    }
  }
  // A tree is released once its own users left; one that stays busy holds up no other.
  while (!trees.empty()) {
    std::erase_if(trees, [](const auto& t) { return t->users.load() == 0; });
    if (trees.empty()) break;
    // Checked again after each wait, which lasts 20 ms at the longest, so a cancellation is
    // noticed soon and other trees that became idle are released.
    if (std::chrono::steady_clock::now() >= until || (stop && stop->is_cancelled())) return false;
    (void)trees.front()->wait_idle(
        std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  return true;
}

}  // namespace

std::uint64_t register_revision_tree(std::shared_ptr<RevisionTreeHandle> tree) {
  // Ids start at 1, and 0 is skipped even after the counter wraps.
  std::uint64_t id = g_next_tree_id.fetch_add(1);
  while (id == 0) id = g_next_tree_id.fetch_add(1);
  revision_trees().insert(id, std::move(tree));
  return id;
}

std::optional<RevisionTreeUse> acquire_revision_tree(std::uint64_t id) {
  auto tree = revision_trees().get(id);
  // An unknown id, an empty handle and a tree that refuses entry all give the same nullopt.
  if (!tree || !*tree || !(*tree)->enter()) return std::nullopt;
  return RevisionTreeUse(std::move(*tree));
}

std::size_t revision_tree_count() { return revision_trees().size(); }

bool close_all_revision_trees(std::chrono::milliseconds timeout) {
  // Even a timeout of zero releases the idle trees first; false then means some were still in use.
  return close_all_revision_trees_until(std::chrono::steady_clock::now() + timeout, nullptr);
}

void install_revision_tree_shutdown() {
  base::set_shutdown_hook(
      base::ShutdownStage::RevisionTrees,
      base::ShutdownHook{[]() -> std::optional<base::CloseOperation> {
                           return [](const facilities::runtime::CancellationToken& token) {
                             // The step's own time limit cancels the token.
                             (void)close_all_revision_trees_until(
                                 std::chrono::steady_clock::time_point::max(), &token);
                           };
                         },
                         nullptr});
}

}  // namespace vorn
