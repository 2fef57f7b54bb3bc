#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/walk_queue.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/processor_count.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/unstage.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/stage/stage_delete.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/tree_walk.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace nf = node_flags;
using namespace stage_detail;

namespace {

using Void = std::expected<void, StateError>;

std::mutex& permits_lock() {
  static std::mutex lock;
  return lock;
}
std::size_t& permits_size() {
  static std::size_t n = 0;
  return n;
}
std::shared_ptr<const rt::Semaphore>& permits_pool() {
  static std::shared_ptr<const rt::Semaphore> pool;
  return pool;
}
// The process-wide pool, made on first use with the processor count unless a size was set.
std::shared_ptr<const rt::Semaphore> stage_task_permits() {
  std::lock_guard lock(permits_lock());
  if (!permits_pool()) {
    if (permits_size() == 0) permits_size() = static_cast<std::size_t>(base::processor_count());
    permits_pool() = std::make_shared<const rt::Semaphore>(permits_size());
  }
  return permits_pool();
}

std::string worktree_text(const Repository& repository) {
  return repository.worktree.empty() ? std::string("<unset>") : repository.worktree.string();
}

// One entry of a listing.
struct ListedEntry {
  StageEntryMeta meta;
  std::string name;
  std::uint64_t name_hash = 0;
};

// The children of one directory node as staging found them, claimed by listed entries, and
// those added to the node since (by this walk or another), read from the head of the chain down
// to where the last look stopped: each child is read once however many entries are new.
struct ChildIndex {
  std::vector<std::uint32_t> ids;
  struct Triple {
    std::uint64_t hash;
    std::uint32_t position;
    std::uint32_t id;
  };
  std::vector<Triple> sorted;
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> seen_head;                  // the chain's head at the last look
  std::unordered_map<std::uint64_t, std::uint32_t> added;  // the newest added child by hash
  // The blocks of the directory node and of the chain's nodes, kept between looks: each entry
  // of a folder that has no node yet looks again, and a load through the state took its lock.
  NodeBlockCache directory_block;
  NodeBlockCache chain_block;
};

ChildIndex build_child_index(const std::vector<ChildEntry>& children) {
  ChildIndex index;
  index.ids.reserve(children.size());
  index.sorted.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    index.ids.push_back(children[i].node);
    index.sorted.push_back(
        {children[i].name_hash, static_cast<std::uint32_t>(i), children[i].node});
  }
  std::sort(index.sorted.begin(), index.sorted.end(), [](const auto& a, const auto& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.position != b.position) return a.position < b.position;
    return a.id < b.id;
  });
  if (!children.empty()) index.first = children.front().node;
  index.seen_head = index.first;
  return index;
}

// Takes the children added to `directory` since the last look into the index.
std::expected<void, StateError> catch_up_added_children(ChildIndex& index,
                                                        const Repository& repository,
                                                        const RevisionState& state,
                                                        std::uint32_t directory,
                                                        std::uint32_t head) {
  // New children go to the head of the chain: the stretch down to the last head seen is new.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> fresh;
  WalkCheckState walk = WalkCheckState::for_parent(directory);
  for (std::uint32_t at = head; !ends_chain(at);) {
    if (index.seen_head && at == *index.seen_head) break;
    auto node = load_node_cached(state, repository, index.chain_block, at);
    if (!node) return std::unexpected(std::move(node.error()));
    if (auto step = check_walk_step(node->parent, at, directory, walk); !step)
      return std::unexpected(std::move(step.error()));
    fresh.emplace_back(node->name_hash, at);
    at = node->sibling;
  }
  // Oldest first, so the newest child of a name is the one kept.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) index.added[it->first] = it->second;
  index.seen_head = head;
  return {};
}

// What the index built at the start says of a listed entry's name: a child not claimed yet
// (claimed now), else the first child of the name already claimed, if any.
struct IndexedChild {
  std::optional<std::uint32_t> unclaimed;
  std::optional<std::uint32_t> claimed;
};

IndexedChild claim_indexed_child(ChildIndex& index, std::uint64_t hash) {
  auto lo =
      std::lower_bound(index.sorted.begin(), index.sorted.end(), hash,
                       [](const ChildIndex::Triple& t, std::uint64_t h) { return t.hash < h; });
  for (auto it = lo; it != index.sorted.end() && it->hash == hash; ++it) {
    if (index.ids[it->position] != kNoNode) {
      index.ids[it->position] = kNoNode;
      return {it->id, std::nullopt};
    }
  }
  if (lo != index.sorted.end() && lo->hash == hash) return {std::nullopt, lo->id};
  return {};
}

// Takes what was added to `directory` since the last look into the index: false when the
// node is a file or link, which has no children to look at.
std::expected<bool, StateError> catch_up_directory(ChildIndex& index, const Repository& repository,
                                                   const RevisionState& state,
                                                   std::uint32_t directory) {
  auto searched = [&]() -> std::expected<bool, StateError> {
    auto dir = load_node_cached(state, repository, index.directory_block, directory);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (dir->flags & (nf::File | nf::Link)) return false;
    if (auto caught = catch_up_added_children(index, repository, state, directory, dir->child);
        !caught)
      return std::unexpected(std::move(caught.error()));
    return true;
  }();
  if (!searched) {
    return std::unexpected(StateError::with_context(
        std::move(searched.error()), "Failed to search the directory node children"));
  }
  return searched;
}

// The child node a listed entry stands for once the index has none unclaimed of its name
// (`indexed`): a child added since the index was built (the newest of that name), else an
// indexed child already claimed.
std::expected<std::optional<std::uint32_t>, StateError> find_directory_child(
    ChildIndex& index, const IndexedChild& indexed, std::uint64_t hash,
    const Repository& repository, const RevisionState& state, std::uint32_t directory) {
  if (indexed.unclaimed) return indexed.unclaimed;
  auto caught = catch_up_directory(index, repository, state, directory);
  if (!caught) return std::unexpected(std::move(caught.error()));
  if (*caught) {
    if (auto it = index.added.find(hash); it != index.added.end())
      return std::optional<std::uint32_t>(it->second);
  }
  return indexed.claimed;
}

// A folder the walk stages the children of.
struct FolderTarget {
  PathPair path;
  std::shared_ptr<const Repository> repository;
  SharedState state;
  fs::path directory;
  std::uint32_t node = kNoNode;
};

// A child folder that node staging returned, still to be entered: `at` is its place in the
// parent's listing.
struct Descent {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  fs::path directory;  // the parent's folder
  PathPair path;       // the parent's path
  StateNodeRef child;
  std::size_t at = 0;
};

// The folder to stage below a child that node staging returned (the target node of a link,
// recorded in the link map); none for an entry that staged no node.
std::expected<std::optional<FolderTarget>, StateError> enter_child_directory(
    const Descent& d, const StageScope& scope) {
  if (d.child.node == 0 || d.child.node == kNoNode) return std::nullopt;
  auto node = es::with_context<StateError>(load_state_node(*d.state, *d.repository, d.child.node),
                                           "Failed to resolve node path in state");
  if (!node) return std::unexpected(std::move(node.error()));
  auto name = es::with_context<StateError>(resolve_node_name(*d.state, *d.repository, d.child.node),
                                           "Failed to resolve node name");
  if (!name) return std::unexpected(std::move(name.error()));
  FolderTarget target{d.path, d.repository, d.state, d.directory / *name, d.child.node};
  target.path.push(*name);
  if (!node->is_link()) return target;
  const LinkTarget link = LinkTarget::of(*node);
  auto opened = es::with_context<StateError>(open_link_state(d.repository, d.state, link),
                                             "Failed to deserialize linked state");
  if (!opened) return std::unexpected(std::move(opened.error()));
  SharedState linked = opened->state;
  if (scope.links) {
    if (auto known = scope.links->find(link.repository)) linked = known->state;
    LinkStateEntry entry;
    entry.link_path = target.path.display;
    entry.state = linked;
    entry.repository = opened->repository;
    entry.link_id = link.repository;
    entry.parent_id = d.repository->repository_id;
    entry.link_node = d.child.node;
    scope.links->insert(std::move(entry));
  }
  target.repository = opened->repository;
  target.state = std::move(linked);
  target.node = link.node;
  return target;
}

// A folder of the walk once its own entries are staged: the outcomes of the child folders it
// queued wait here. The error of the earliest entry in listing order wins, the one a walk in
// place would have stopped at.
struct StageFolder final : rt::WalkJoin {
  StageFolder(std::shared_ptr<rt::WalkJoin> parent, std::size_t at,
              std::shared_ptr<StageSharedContext> shared, Void* out)
      : rt::WalkJoin(std::move(parent)), at(at), shared(std::move(shared)), out(out) {}

  void ended(std::size_t index, Void done) {
    if (done) return;
    std::lock_guard lock(mu);
    if (!error || index < error->first) error.emplace(index, std::move(done.error()));
  }

  void finish() override {
    // A child folder counts as in progress until everything below it is staged.
    if (!out) shared->sub(StageSharedContext::DirectoriesInProgress);
    Void done;
    if (error) done = std::unexpected(std::move(error->second));
    if (auto* up = static_cast<StageFolder*>(parent())) {
      up->ended(at, std::move(done));
    } else {
      *out = std::move(done);
    }
  }

  const std::size_t at;  // place in the parent's listing
  const std::shared_ptr<StageSharedContext> shared;
  Void* const out;  // the root's: where the walk's outcome goes
  std::mutex mu;
  std::optional<std::pair<std::size_t, StateError>> error;
};

void visit_folder(rt::WalkQueue& queue, const StageScope& scope, const FolderTarget& target,
                  const std::shared_ptr<StageFolder>& self);

// Enters a child folder: its own job, so no folder waits on another however deep the tree.
void descend(rt::WalkQueue& queue, const StageScope& scope, const Descent& d,
             const std::shared_ptr<StageFolder>& parent) {
  auto target = enter_child_directory(d, scope);
  if (!target || !*target) {
    if (!target) parent->ended(d.at, std::unexpected(std::move(target.error())));
    rt::WalkJoin::end(parent);
    return;
  }
  scope.shared->add(StageSharedContext::DirectoriesInProgress);
  // The child's end ends this descent in the parent.
  visit_folder(queue, scope, **target,
               std::make_shared<StageFolder>(parent, d.at, scope.shared, nullptr));
}

bool under_excluded(const ExcludedPaths& excluded, std::string_view path) {
  if (!excluded) return false;
  for (const std::string& item : *excluded) {
    if (item.empty()) continue;
    if (path == item) return true;
    if (path.size() > item.size() && path.starts_with(item) && path[item.size()] == '/')
      return true;
  }
  return false;
}

// The listing of a folder as staging takes it: FIFOs, sockets and devices left out (their name
// hashes go to `special`), names a node cannot hold skipped (logged). A symbolic link is listed
// with its own size and time (those of the link, never of what it points at).
std::expected<std::vector<ListedEntry>, StateError> list_folder(
    const fs::path& directory, std::vector<std::uint64_t>& special) {
  auto listing = open_directory_listing(directory);
  if (!listing) {
    return std::unexpected(StateError::with_context(
        std::move(listing.error()), fmt::format("Failed to list directory files in {}",
                                                facilities::text::utf8_lossy(directory.string()))));
  }
  std::vector<ListedEntry> out;
  while (auto item = listing->next()) {
    // A listing cut short, or an entry that is there but cannot be looked up, fails: the walk
    // would take the entries it never saw for deleted and remove their nodes.
    if (!*item || (*item)->error) {
      io::IoError error = !*item ? std::move(item->error()) : std::move(*(*item)->error);
      return std::unexpected(StateError::with_context(
          std::move(error), fmt::format("Failed to list directory files in {}",
                                        facilities::text::utf8_lossy(directory.string()))));
    }
    const io::FileKind kind = (*item)->kind;
    auto scanned = hash_dir_entry(*item);
    if (!scanned) continue;
    if (kind == io::FileKind::Other) {
      special.push_back(scanned->name_hash);
      continue;
    }
    ListedEntry e;
    if (kind == io::FileKind::Symlink) {
      auto own = io::io_link_metadata(directory / (*item)->name);
      if (!own) {
        if (own.error().kind() == io::IoErrorKind::NotFound) continue;  // gone meanwhile
        return std::unexpected(StateError::with_context(
            std::move(own.error()), fmt::format("Failed to list directory files in {}",
                                                facilities::text::utf8_lossy(directory.string()))));
      }
      e.meta = StageEntryMeta::of(*own);
    } else {
      if (!(*item)->metadata) continue;
      e.meta = StageEntryMeta::of(*(*item)->metadata);
    }
    e.meta.kind = kind;
    e.name = std::move(scanned->name);
    e.name_hash = scanned->name_hash;
    out.push_back(std::move(e));
  }
  return out;
}

// Entries whose names differ only in letter case become one: folders are merged on disk into
// the target name, files refuse.
Void unify_case_variants(std::vector<ListedEntry>& entries, const fs::path& directory,
                         const Repository& repository, const RevisionState& state,
                         std::uint32_t node, CaseChangeMode mode) {
  std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    if (a.name_hash != b.name_hash) return a.name_hash < b.name_hash;
    return a.name < b.name;
  });
  struct Run {
    std::size_t start, end;
    std::string target;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].name_hash == entries[i].name_hash) ++j;
    if (j - i >= 2) {
      bool any_file = false;
      std::string names;
      for (std::size_t k = i; k < j; ++k) {
        any_file |= !entries[k].meta.is_directory();
        names += (k > i ? ", " : "") + entries[k].name;
      }
      if (any_file) {
        base::vorn_log(base::kLogFatal, "vorn_revision::error",
                       fmt::format("Multiple files with case-only differences found: {} - remove "
                                   "duplicates before staging",
                                   names));
        return std::unexpected(StateError::from_message("A name case mismatch was detected"));
      }
      std::optional<std::string> existing;
      if (auto child = find_child_node(state, repository, node, entries[i].name_hash)) {
        if (auto name = resolve_node_name(state, repository, *child)) existing = *name;
      }
      std::string target =
          mode == CaseChangeMode::Rename || !existing ? entries[j - 1].name : *existing;
      for (std::size_t k = i; k < j; ++k) {
        if (entries[k].name == target) continue;
        const fs::path from = directory / entries[k].name, to = directory / target;
        info(
            fmt::format("Case variant collision: unifying {} into {}", from.string(), to.string()));
        if (auto moved = rename_case_variant(from, to); !moved) return moved;
      }
      runs.push_back({i, j, std::move(target)});
    }
    i = j;
  }
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    std::size_t keep = run->start;
    for (std::size_t k = run->start; k < run->end; ++k) {
      if (entries[k].name == run->target) {
        keep = k;
        break;
      }
    }
    entries[keep].name = run->target;
    for (std::size_t k = run->end; k-- > run->start;) {
      if (k != keep) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  return {};
}

}  // namespace

void set_stage_task_permits(std::size_t permits) {
  std::lock_guard lock(permits_lock());
  permits_size() = std::max<std::size_t>(permits, 1);
  // Permits already handed out go back to the pool they came from.
  permits_pool() = std::make_shared<const rt::Semaphore>(permits_size());
}

std::size_t stage_task_permit_count() {
  (void)stage_task_permits();
  std::lock_guard lock(permits_lock());
  return permits_size();
}

namespace {

// The most new entries of a folder added together (the wait for a name among them stays short).
constexpr std::size_t kFreshRun = 128;

// Stages the entries of one folder and queues a job for each child folder. An error stops the
// folder's loop (the child folders queued before it are still entered); its place is the entry
// it stopped at, or the end of the listing for the deletions of what is gone from disk.
std::optional<std::pair<std::size_t, StateError>> stage_folder_entries(
    rt::WalkQueue& queue, const StageScope& scope, const FolderTarget& target,
    const std::shared_ptr<StageFolder>& self) {
  const std::shared_ptr<const Repository>& repository = target.repository;
  const SharedState& state = target.state;
  const PathPair& path = target.path;
  const std::uint32_t node = target.node;
  const Repository& repo = *repository;
  const RevisionState& st = *state;
  using Failed = std::optional<std::pair<std::size_t, StateError>>;
  auto children = list_child_entries(state, repository, node, true, false);
  if (!children) {
    return Failed(std::in_place, 0,
                  StateError::with_context(std::move(children.error()),
                                           "Failed to list directory node children"));
  }
  ChildIndex index = build_child_index(children->entries);
  std::vector<std::uint64_t> special;
  auto listed = list_folder(target.directory, special);
  if (!listed) return Failed(std::in_place, 0, std::move(listed.error()));
  // A FIFO, socket or device where a node is leaves the node as it is: nothing of it can be
  // staged, and it is no deletion.
  for (std::uint64_t hash : special) (void)claim_indexed_child(index, hash);
  std::vector<ListedEntry> entries = std::move(*listed);
  const CaseChangeMode mode = scope.options.case_change;
  if (mode == CaseChangeMode::Keep || mode == CaseChangeMode::Rename) {
    if (auto unified = unify_case_variants(entries, target.directory, repo, st, node, mode);
        !unified)
      return Failed(std::in_place, 0, std::move(unified.error()));
  }

  Failed failed;
  std::vector<Descent> descents;
  const SharedPath shared_path = path.to_shared();
  // Entries with no node yet wait here to be added together: the nodes of one folder go in
  // under a few locks instead of a dozen per entry. They are staged before any other entry
  // after them, so what is reported keeps the listing's order.
  const bool force = call_forced();
  std::vector<NewStageEntry> fresh;
  std::vector<std::size_t> fresh_at;
  std::vector<std::uint64_t> fresh_hashes;
  // Read once for the folder's entries, as their nodes' blocks through one cache.
  std::optional<es::Hash> address;
  NodeBlockCache child_blocks;
  // Stages an entry over the node found for it (none: the entry has no node).
  auto stage_found = [&](std::size_t at, const StageEntryMeta& meta, std::string name,
                         std::optional<std::uint32_t> found) {
    ChildHint hint = found ? ChildHint::of(*found) : ChildHint::absent();
    if (!address) address = state_address(st);
    hint.state_address = address;
    // A block that cannot be read is left to the node's staging, which reports it.
    if (found && cached_node_block(st, repo, child_blocks, *found, false))
      hint.block = child_blocks.block;
    auto staged = stage_node(meta, std::move(name), hint, repository, state, target.directory,
                             shared_path, scope, node);
    if (!staged) {
      failed.emplace(at, std::move(staged.error()));
      return false;
    }
    if (meta.is_directory())
      descents.push_back(Descent{repository, state, target.directory, path, *staged, at});
    return true;
  };
  auto clear_fresh = [&]() {
    fresh.clear();
    fresh_at.clear();
    fresh_hashes.clear();
  };
  // The run is looked at once for nodes added to the folder since the index was built (by
  // another walk of the same node): a look per entry took the folder node's lock each time.
  // An entry that has one now is staged over it in its place in the run.
  auto add_fresh = [&]() {
    if (fresh.empty()) return true;
    auto caught = catch_up_directory(index, repo, st, node);
    if (!caught) {
      failed.emplace(fresh_at.front(), std::move(caught.error()));
      clear_fresh();
      return false;
    }
    bool ok = true;
    for (std::size_t from = 0; ok && from < fresh.size();) {
      std::size_t to = from;
      std::optional<std::uint32_t> added;
      for (; *caught && to < fresh.size(); ++to) {
        if (auto it = index.added.find(fresh_hashes[to]); it != index.added.end()) {
          added = it->second;
          break;
        }
      }
      if (!*caught) to = fresh.size();
      if (to > from) {
        const std::span<const NewStageEntry> run(fresh.data() + from, to - from);
        StagedNewEntries staged = stage_new_nodes(run, repository, state, scope, node);
        for (std::size_t k = 0; k < staged.nodes.size(); ++k) {
          if (run[k].meta.is_directory())
            descents.push_back(Descent{repository, state, target.directory, path,
                                       staged.nodes[k], fresh_at[from + k]});
        }
        if (staged.error) {
          failed.emplace(fresh_at[from + staged.nodes.size()], std::move(*staged.error));
          ok = false;
          break;
        }
      }
      if (added) ok = stage_found(fresh_at[to], fresh[to].meta, std::move(fresh[to].name), added);
      from = to + 1;
    }
    clear_fresh();
    return ok;
  };
  for (std::size_t at = 0; at < entries.size(); ++at) {
    ListedEntry& entry = entries[at];
    const bool is_dir = entry.meta.is_directory();
    if (is_dir && scope.excluded) {
      std::string child = path.display.empty() ? entry.name : path.display + "/" + entry.name;
      if (under_excluded(scope.excluded, child)) continue;
    }
    // A name waiting to be added is found by the look-up only once it is there.
    if (std::find(fresh_hashes.begin(), fresh_hashes.end(), entry.name_hash) !=
            fresh_hashes.end() &&
        !add_fresh())
      break;
    const IndexedChild indexed = claim_indexed_child(index, entry.name_hash);
    if (!indexed.unclaimed && !indexed.claimed) {
      SharedPath child_path = shared_path.join(entry.name);
      if (stages_as_new_node(entry.name, child_path, entry.meta.is_directory(), repo, force)) {
        fresh.push_back(NewStageEntry{entry.meta, std::move(entry.name), std::move(child_path)});
        fresh_at.push_back(at);
        fresh_hashes.push_back(entry.name_hash);
        if (fresh.size() >= kFreshRun && !add_fresh()) break;
        continue;
      }
    }
    auto found = find_directory_child(index, indexed, entry.name_hash, repo, st, node);
    if (!found) {
      if (add_fresh()) failed.emplace(at, std::move(found.error()));
      break;
    }
    if (!add_fresh()) break;
    if (!stage_found(at, entry.meta, entry.name, *found)) break;
  }
  if (!failed) (void)add_fresh();

  if (!failed) {
    for (std::uint32_t id : index.ids) {
      if (id == kNoNode) continue;
      auto name = es::with_context<StateError>(resolve_node_name(st, repo, id),
                                               "Failed to resolve node name");
      if (!name) {
        failed.emplace(entries.size(), std::move(name.error()));
        break;
      }
      PathPair child = path;
      child.push(*name);
      // Gone from disk: the node says what it was.
      auto gone = load_state_node(st, repo, id);
      if (excluded(repo, child.to_shared(), !gone || gone->is_directory())) continue;
      if (auto deleted = stage_delete_walk(repository, state, *scope.shared, scope.links.get(), id,
                                           scope.options.node_flags);
          !deleted) {
        failed.emplace(entries.size(), std::move(deleted.error()));
        break;
      }
    }
  }

  // Newest first off the queue: queued last to first, the child folders are entered in
  // listing order when one thread walks.
  for (auto d = descents.rbegin(); d != descents.rend(); ++d) {
    self->expect();
    queue.push([scope, d = std::move(*d), self](rt::WalkQueue& q) { descend(q, scope, d, self); });
  }
  return failed;
}

void visit_folder(rt::WalkQueue& queue, const StageScope& scope, const FolderTarget& target,
                  const std::shared_ptr<StageFolder>& self) {
  if (auto failed = stage_folder_entries(queue, scope, target, self))
    self->ended(failed->first, std::unexpected(std::move(failed->second)));
  rt::WalkJoin::end(self);
}

}  // namespace

Void stage_directory_children(PathPair path, const std::shared_ptr<const Repository>& repository,
                              const SharedState& state, const fs::path& directory,
                              const StageScope& scope, std::uint32_t node) {
  const FolderTarget root{std::move(path), repository, state, directory, node};
  const auto permits = stage_task_permits();
  Void out;
  auto walked = run_tree_walk(permits.get(), stage_task_permit_count(), [&](rt::WalkQueue& q) {
    visit_folder(q, scope, root, std::make_shared<StageFolder>(nullptr, 0, scope.shared, &out));
  });
  if (!walked)
    return std::unexpected(task_join_error(std::move(walked.error()), "Recursion task failed"));
  return out;
}

std::expected<StateNodeRef, StateError> stage_path_walk(
    const fs::path& root, PathPair prefix, const std::shared_ptr<const Repository>& repository,
    const SharedState& state, const SharedPath& input_path, const StageScope& scope,
    const SharedCaseCache& case_cache, std::uint32_t start) {
  info(fmt::format("Staging path: {}/{}", root.string(), input_path.display()));
  SharedPath path = input_path;
  if (!path.empty()) {
    if (auto found = find_path_case_variation(root, case_cache.get(), path)) path = *found;
  }
  const fs::path disk = path.empty() ? root : root / std::string(path.display());
  const SharedPath full = prefix.display.empty() ? path : [&] {
    PathPair joined = prefix;
    joined.push(path.display());
    return joined.to_shared();
  }();
  const bool force = call_forced();
  auto meta = io::io_link_metadata(disk);
  // Taken as the kind it is on disk (a path gone from disk: below, as the kind its node is).
  if (meta && !force && excluded(*repository, full, meta->kind == io::FileKind::Directory))
    return StateNodeRef::none();

  if (meta) {
    const StageEntryMeta entry = StageEntryMeta::of(*meta);
    // A FIFO, socket or device is never opened and nothing of it can be staged: it is left
    // out, named or reached through its folder's changes, and a node it stands in the place
    // of stays as it is, so that staging a whole tree goes on past it.
    if (meta->kind == io::FileKind::Other) {
      info(fmt::format("Skipping special file: {}", disk.string()));
      return StateNodeRef::none();
    }
    if (entry.is_directory()) {
      info(fmt::format("Stage directory: {}/{}", worktree_text(*repository), path.display()));
    } else {
      info(fmt::format("Stage file: {}/{}", worktree_text(*repository), path.display()));
    }
    std::shared_ptr<const Repository> cur_repo = repository;
    SharedState cur_state = state;
    std::uint32_t cur_node = start;
    PathPair built = prefix;
    fs::path built_disk = root;
    std::string_view rest = path.display();
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view component = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (component == ".") continue;
      StageEntryMeta here = entry;
      if (!rest.empty()) {
        auto m = io::io_link_metadata(built_disk / std::string(component));
        if (!m) {
          return std::unexpected(StateError::with_context(
              std::move(m.error()), fmt::format("Failed to query file system metadata for path {}",
                                                (built_disk / std::string(component)).string())));
        }
        here = StageEntryMeta::of(*m);
        // Never through a link: what lies behind it is not in this working tree.
        if (here.is_link()) {
          return std::unexpected(StateError::from_string(
              fmt::format("Failed to stage path {}, unsupported type", disk.string())));
        }
      }
      auto staged = stage_node(here, std::string(component), ChildHint::lookup(), cur_repo,
                               cur_state, built_disk, built.to_shared(), scope, cur_node);
      if (!staged) return std::unexpected(std::move(staged.error()));
      if (staged->node == 0 || staged->node == kNoNode) return *staged;
      auto name = resolve_node_name(*cur_state, *cur_repo, staged->node);
      if (!name) return std::unexpected(std::move(name.error()));
      built_disk /= *name;
      built.push(*name);
      auto node = es::with_context<StateError>(
          load_state_node(*cur_state, *cur_repo, staged->node),
          "Node not found in child node list, inconsistent repository state");
      if (!node) return std::unexpected(std::move(node.error()));
      if (node->is_link()) {
        const LinkTarget target = LinkTarget::of(*node);
        es::Context link_id;
        std::memcpy(link_id.bytes.data(), target.repository.data(), 16);
        info(fmt::format("Transition into link with ID {} at revision {}",
                         es::context_to_text(link_id), es::hash_to_text(target.state_address)));
        auto opened = es::with_context<StateError>(open_link_state(cur_repo, cur_state, target),
                                                   "Failed to deserialize revision state");
        if (!opened) return std::unexpected(std::move(opened.error()));
        SharedState linked = opened->state;
        if (scope.links) {
          if (auto known = scope.links->find(target.repository)) linked = known->state;
          LinkStateEntry link;
          link.link_path = built.display;
          link.state = linked;
          link.repository = opened->repository;
          link.link_id = target.repository;
          link.parent_id = cur_repo->repository_id;
          link.link_node = staged->node;
          scope.links->insert(std::move(link));
        }
        cur_repo = opened->repository;
        cur_state = linked;
        cur_node = target.node;
      } else {
        cur_node = staged->node;
      }
    }
    if (!scope.options.no_children && (cur_node == 0 || entry.is_directory())) {
      scope.shared->add(StageSharedContext::DirectoriesInProgress);
      Void done = stage_directory_children(built, cur_repo, cur_state, built_disk, scope, cur_node);
      scope.shared->sub(StageSharedContext::DirectoriesInProgress);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return ref_of(cur_node, *cur_repo, *cur_state);
  }

  // Gone from disk: stage the deletion of whatever the state holds there.
  info(fmt::format("Path not found, staging delete: {}/{}", worktree_text(*repository),
                   full.display()));
  auto resolved = resolve_state_path(full.display(), *state, *repository);
  if (!resolved || resolved->node == kNoNode) {
    // Neither on disk nor in the state: an excluded path is passed over rather than refused.
    if (!force && excluded(*repository, full, true)) return StateNodeRef::none();
    info(fmt::format("Path {} does not exist in repository", full.display()));
    if (force) {
      info("Non-existing path ignored by force flag");
      return StateNodeRef::empty_root();
    }
    return std::unexpected(StateError::from_string(fmt::format("Invalid path {}", full.display())));
  }
  auto opened =
      open_resolved_owner(repository, state, *resolved, "Failed to deserialize revision state");
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::shared_ptr<const Repository> owner = opened->repository;
  SharedState owner_state = opened->state;
  if (scope.links && owner != repository) {
    if (auto known = scope.links->find(resolved->repository_id)) owner_state = known->state;
  }
  if (!force) {
    auto gone = load_state_node(*owner_state, *owner, resolved->node);
    if (excluded(*repository, full, !gone || gone->is_directory())) return StateNodeRef::none();
  }
  auto node_path =
      es::with_context<StateError>(resolve_node_path(*owner_state, *owner, resolved->node),
                                   "Failed to resolve node path in state");
  if (!node_path) return std::unexpected(std::move(node_path.error()));
  if (*node_path == full.display()) {
    info(fmt::format("Path {} exist in repository with matching case, stage deletion",
                     full.display()));
  } else {
    info(fmt::format("Path {} exist in repository with different case {}", full.display(),
                     *node_path));
  }
  if (auto deleted = stage_delete_walk(owner, owner_state, *scope.shared, scope.links.get(),
                                       resolved->node, scope.options.node_flags);
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return StateNodeRef::empty_root();
}

}  // namespace vorn::revision
