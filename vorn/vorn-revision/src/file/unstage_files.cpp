/*
 * Takes staged changes out of a repository's staged state for a list of user paths, following a
 * path into a linked repository when it leads there. unstage_files loads the current and staged
 * states, then runs one task per path; unstage_path_task finds the node and unstage_node restores
 * it, recursing through unstage_children. The tasks share one UnstageScope, which gathers counts,
 * link states and nodes to discard. Discards are recorded during the walk and carried out after
 * it, before links are updated and the staged state is written. When nothing staged or dirty is
 * left, the staged anchor is removed instead.
 */
#include "vorn-revision/file/unstage_files.hpp"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_reset.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace nf = node_flags;

namespace {

constexpr const char* kTarget = "vorn_revision::file::unstage";
constexpr auto kProgressPeriod = std::chrono::seconds(1);
using Void = std::expected<void, StateError>;

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// Every bit of `bits` must be set, so a mask of several bits does not match on a partial overlap.
bool has_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }
// The mask depends on whether Dirty is set. With it, 0x83EF drops 0x10 and 0x7C00 and keeps the
// rest, so 0x0419 becomes 0x0009; without it, 0x8007 leaves just 0x8000 and the three low bits.
// Dirty must therefore be set before the call if it is to pick the wider mask.
std::uint16_t clear_staged(std::uint16_t f) { return f & ((f & nf::Dirty) ? 0x83EF : 0x8007); }
// The mirror of clear_staged: a node still Staged loses 0x0008 alone, any other loses the whole
// range 0x03F8. Clearing staged marks first therefore lets this drop more.
std::uint16_t clear_dirty(std::uint16_t f) { return f & ((f & nf::Staged) ? 0xFFF7 : 0xFC07); }
// The same narrow mask as clear_staged uses without Dirty, but applied whatever the flags are, so
// the dirty marks go too.
std::uint16_t reset_mask(std::uint16_t f) { return f & 0x8007; }

// A function-local static is built on first use, so the lock is ready even when another static
// initializer asks for it.
std::mutex& services_lock() {
  static std::mutex lock;
  return lock;
}
// Returns a reference to the shared table, so the caller must hold services_lock() for as long as
// it uses it. The three resets have defaults from the start; the last member starts empty, and its
// users have to test it.
UnstageLinkServices& services() {
  static UnstageLinkServices s{
      reset_staged_add_link, reset_staged_update_link, reset_staged_remove_link, {}};
  return s;
}
// Hands out a copy, so callbacks run with the lock released and a later set_unstage_link_services
// does not change the services a running step already took.
UnstageLinkServices current_services() {
  std::lock_guard lock(services_lock());
  return services();
}

std::string counts_json(const UnstageCounters& c) {
  // The counters are read once into locals, since a running task may still raise them: the total
  // is then the sum of the four numbers reported beside it.
  const std::uint64_t du = c.directory_unstaged, dd = c.directory_discarded, fu = c.file_unstaged,
                      fd = c.file_discarded;
  nlohmann::ordered_json j{{"directoryUnstagedCount", du},
                           {"directoryDiscardedCount", dd},
                           {"fileUnstagedCount", fu},
                           {"fileDiscardedCount", fd},
                           {"totalCount", du + dd + fu + fd}};
  return "{\"count\":" + facilities::json::dump_lossy(j) + "}";
}

// Writes `edit`'s change of node `id` back under its block's write lock.
template <class Edit>
Void write_node(const RevisionState& state, const Repository& repository, std::uint32_t id,
                Edit&& edit) {
  auto block = ensure_state_block_loaded(state, repository, node_block_index(id));
  if (!block) return std::unexpected(std::move(block.error()));
  // The guard is held to the end of the function, so `edit` must stay a plain change of the
  // record; a look-up of another node inside it could need the same block's lock.
  auto guard = (*block)->write();
  edit(guard->image->nodes[node_slot(id)]);
  // Tracking the block and marking the state depend on what mark_modified returns, the same
  // pairing unstage_below uses.
  if (guard->mark_modified()) {
    state_track_handle(state, *block, node_block_index(id));
    state_mark_modified(state);
  }
  return {};
}

// Runs one link reset and attaches `context` to its error. A service that was never set becomes an
// error with the same context instead of a call through an empty function.
Void reset_link(const UnstageLinkServices::Reset& reset, std::string_view context,
                const std::shared_ptr<const Repository>& repository, const SharedState& staged,
                const SharedState& current, std::uint32_t node, const SharedPath& path) {
  if (!reset) {
    return std::unexpected(
        StateError::with_context(StateError::from_message("no link reset is available"), context));
  }
  return es::with_context<StateError>(reset(repository, staged, current, node, path), context);
}

// The three belong together: a node id is looked up in both states and in this repository's
// blocks, so crossing a link replaces all of them at once. `staged` is the state being edited,
// while `current` supplies the committed records to go back to.
struct WalkInputs {
  std::shared_ptr<const Repository> repository;
  SharedState current;
  SharedState staged;
};

// Declared ahead because unstage_children and unstage_node call each other.
Void unstage_node(const WalkInputs& in, const SharedPath& path, std::uint32_t id,
                  const UnstageScope& scope);

// Whether the ignore sets exclude the staged node `id` at `path`, taken as the kind it is; a
// node that cannot be read is taken as a folder.
bool excluded_node(const WalkInputs& in, const SharedPath& path, std::uint32_t id) {
  auto node = load_state_node(*in.staged, *in.repository, id);
  return stage_detail::excluded(*in.repository, path, !node || node->is_directory());
}

// Unstages the children of `parent` in list order. The ids are listed before any child is changed,
// and a discarded link is freed only after the walks, so the list stays valid. The first failure
// ends the loop, with the siblings before it already changed in memory.
Void unstage_children(const WalkInputs& in, const SharedPath& path, std::uint32_t parent,
                      const UnstageScope& scope) {
  auto children = es::with_context<StateError>(list_child_nodes(*in.staged, *in.repository, parent),
                                               "Failed to list directory node children");
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::uint32_t child : *children) {
    auto name = es::with_context<StateError>(resolve_node_name(*in.staged, *in.repository, child),
                                             "Failed to get node name");
    if (!name) return std::unexpected(std::move(name.error()));
    // Tested before the force option, so these names are passed over even in a forced call.
    if (*name == "." || *name == ".vorn" || *name == ".hvc") continue;
    const SharedPath child_path = path.join(*name);
    // Skipping a folder here skips everything below it, as its children are reached only through
    // unstage_node. A forced call does not consult the ignore sets.
    if (!stage_detail::call_forced() && excluded_node(in, child_path, child)) {
      info(fmt::format("Node excluded by filter: {}", child_path.display()));
      continue;
    }
    // By id: children sharing a name (a kind change) are each unstaged.
    if (auto done = unstage_node(in, child_path, child, scope); !done) return done;
  }
  return {};
}

// The link node that the path passes through in `state` (its own repository), or nothing.
std::optional<std::pair<std::uint32_t, std::string>> link_on_path(const RevisionState& state,
                                                                  const Repository& repository,
                                                                  std::string_view path) {
  // Tries the leading folders from the shortest up: for "a/b/c.txt" it looks at "a", then "a/b".
  // The full path is not tried, and a path without a slash gives nothing.
  for (std::size_t cut = path.find('/'); cut != std::string_view::npos;
       cut = path.find('/', cut + 1)) {
    auto at = resolve_state_path(path.substr(0, cut), state, repository);
    // A prefix that does not resolve, or already lies in another repository, ends the search, so a
    // returned id belongs to `state`.
    if (!at || at->repository_id != repository.repository_id) return std::nullopt;
    auto node = load_state_node(state, repository, at->node);
    if (node && node->is_link()) return std::make_pair(at->node, std::string(path.substr(0, cut)));
  }
  return std::nullopt;
}

// The node at `path` unstaged: its flags and data back to the committed form, links reset,
// dirty marks of an unchanged file cleared, the ancestors tidied, then its children.
Void unstage_node(const WalkInputs& outer, const SharedPath& path, std::uint32_t id,
                  const UnstageScope& scope) {
  const bool force = stage_detail::call_forced();
  // The copy holds its own shared pointers, which keep alive the repository and state that `repo`
  // and `staged` refer to; it must not be reassigned below.
  WalkInputs in = outer;
  const Repository& repo = *in.repository;
  const RevisionState& staged = *in.staged;
  info(fmt::format("Found node {}", id));
  auto loaded = load_state_node(staged, repo, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A snapshot from before any edit. Later tests for a staged add, a link or a file use these old
  // flags on purpose, as the record itself loses its staged marks on the way.
  const StateNode node = *loaded;
  // Without force, a folder that lacks the Staged mark ends the walk here, so a staged child is
  // reached from above only while its folders carry the mark too.
  if (!(node.flags & nf::Staged) && !force) {
    info(fmt::format("Node {} is not staged", id));
    return {};
  }
  const auto services = current_services();
  LinkStateMap* links = scope.links.get();
  StateNode committed;
  bool was_delete = false;

  if (has_all(node.flags, nf::StagedAdd)) {
    if (node.is_link()) {
      info(fmt::format("Discarding staged-add link {}", id));
      // The reset comes before the flags are touched, so that it still finds the node marked as a
      // staged add.
      if (auto r = reset_link(services.reset_staged_add_link, "Failed to reset staged-add link",
                              in.repository, in.staged, in.current, id, path);
          !r) {
        return r;
      }
      scope.counters->file_discarded.fetch_add(1);
      stage_detail::emit_unstage_file(path.display(), 2);
      if (auto w =
              write_node(staged, repo, id, [](StateNode& n) { n.flags = clear_staged(n.flags); });
          !w) {
        return w;
      }
      // Just noted here. unstage_files unlinks and frees the node once the walks of all paths are
      // over, so ids already listed by a caller stay valid until then.
      scope.discard->add(repo.repository_id, id);
      // The node's own staged mark is gone by now; otherwise has_staged_children would find it and
      // the climb would stop at once. Passing false drops the dirty marks of the emptied ancestors
      // as well.
      return clear_ancestor_staged_marks(in.repository, in.staged, links, node.parent, false);
    }
    info(fmt::format("Unstaging staged add {}: keep as dirty add", id));
    // An added node has no committed form to return to, so its address, size and children stay as
    // they are and only the flags change.
    if (auto w =
            write_node(staged, repo, id, [](StateNode& n) { n.flags = clear_staged(n.flags); });
        !w) {
      return w;
    }
    if (links) links->mark_changed(repo.repository_id);
    if (node.is_directory()) {
      // Everything below an added folder needs just its flags cleared, so the simpler walk is
      // used: it compares with no committed records and consults neither the ignore sets nor
      // single_node.
      if (auto below = unstage_child_nodes(in.staged, in.repository, scope.counters, id); !below)
        return below;
    }
  } else {
    // The same id is used in the current state, which relies on a node keeping its id from one
    // state to the other.
    auto block = ensure_state_block_loaded(*in.current, repo, node_block_index(id));
    if (!block) return std::unexpected(std::move(block.error()));
    committed = read_node_record(**block, node_slot(id));
    was_delete = has_all(node.flags, nf::StagedDelete);
    // Becomes true for a link whose staged address differs from the committed one while nothing is
    // staged inside the linked repository. If something is staged there, the link takes the last
    // branch below and keeps its address, and its children are then unstaged one by one.
    bool pin_changed = false;
    if ((node.flags & 0x12) == 0x12 && !has_all(node.flags, nf::StagedAdd) && !was_delete &&
        std::memcmp(node.address.data(), committed.address.data(), 32) != 0) {
      auto check = [&]() -> std::expected<bool, StateError> {
        auto opened = open_link_state(in.repository, in.staged, LinkTarget::of(node));
        if (!opened)
          return std::unexpected(StateError::with_context(std::move(opened.error()),
                                                          "Failed deserializing linked state"));
        // `node.child` is used as a node id of the linked repository here, so it has to be paired
        // with the state and repository just opened, not with `staged`.
        auto any = has_staged_children(*opened->state, *opened->repository, node.child);
        if (!any) return std::unexpected(std::move(any.error()));
        return !*any;
      }();
      if (!check)
        return std::unexpected(StateError::with_context(std::move(check.error()),
                                                        "Failed to check link staged pin change"));
      pin_changed = *check;
    }
    // The first matching branch decides how much of the committed record returns: a merged file
    // gets address, mode, child and size; flags holding all of 0x31 get mode, child and size; a
    // moved pin gets address and child; the rest lose their staged marks and nothing else.
    Void w;
    if (has_all(node.flags, nf::StagedMerge | nf::File) && !node.is_link()) {
      // A merge wrote the incoming content into the node: the committed node comes back
      // whole, and the file on disk (still the merge's) is compared with it below.
      w = write_node(staged, repo, id, [&](StateNode& n) {
        n.address = committed.address;
        n.mode = committed.mode;
        n.child = committed.child;
        n.size = committed.size;
        // Dirty is set first so that clear_staged picks the mask that keeps it. The node then
        // counts as changed until the check against the file on disk below says otherwise.
        n.flags = clear_staged(static_cast<std::uint16_t>(n.flags | nf::Dirty));
      });
    } else if ((node.flags & 0x31) == 0x31) {
      w = write_node(staged, repo, id, [&](StateNode& n) {
        n.mode = committed.mode;
        n.child = committed.child;
        n.size = committed.size;
        n.flags = clear_staged(n.flags);
      });
    } else if (pin_changed) {
      // Runs while the record still holds the staged address. If it fails, the write that puts the
      // committed address back is not made.
      if (auto r =
              reset_link(services.reset_staged_update_link, "Failed to reset staged-update link",
                         in.repository, in.staged, in.current, id, path);
          !r) {
        return r;
      }
      w = write_node(staged, repo, id, [&](StateNode& n) {
        n.flags = clear_staged(static_cast<std::uint16_t>(n.flags | nf::Link));
        // The same 32 bytes that the pin test above compared.
        std::memcpy(n.address.data(), committed.address.data(), 32);
        n.child = committed.child;
      });
    } else {
      w = write_node(staged, repo, id, [](StateNode& n) { n.flags = clear_staged(n.flags); });
    }
    if (!w) return w;
    if (links) links->mark_changed(repo.repository_id);
    // Read again because `node` still shows the flags from before the edit, and the disk check
    // depends on the new ones.
    auto now = load_state_node(staged, repo, id);
    if (!now) return std::unexpected(std::move(now.error()));
    if ((now->flags & 0x9) == 0x9 && (now->flags & nf::File)) {
      if (repo.worktree.empty())
        return std::unexpected(
            StateError::from_message("repository context has no working-tree path"));
      // A file with no metadata, such as one deleted from disk, skips the check and keeps its
      // dirty marks.
      if (auto meta = io::io_link_metadata(repo.worktree / std::string(path.display()))) {
        FileCheckInputs inputs;
        // The check takes milliseconds, so 1,500,000,000 ns is passed as 1500. It compares with
        // the committed record, since that is what an unchanged file must match once nothing is
        // staged.
        auto outcome = es::with_context<StateError>(
            check_file_modified(meta->modified_ns / 1'000'000, meta->len, repo, committed, path,
                                inputs),
            "Failed to check if file was modified");
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        // A file made executable (or no longer so) stays changed whatever its content.
        const bool same_mode =
            committed.is_symlink() || !meta->is_file() ||
            executable_on_disk(*meta) == ((committed.mode & kModeExecutable) != 0);
        // Outcomes 3 and 4 leave the dirty marks in place, and so does a changed executable bit;
        // any other outcome clears them.
        if (*outcome != 3 && *outcome != 4 && same_mode) {
          if (auto c = write_node(staged, repo, id,
                                  [](StateNode& n) { n.flags = clear_dirty(n.flags); });
              !c) {
            return c;
          }
        }
      }
    }
  }

  // Ancestors.
  if (auto a = clear_ancestor_staged_marks(in.repository, in.staged, links, node.parent, true); !a)
    return a;
  // Loaded once more, as the disk check may have cleared Dirty since the last read.
  auto after = load_state_node(staged, repo, id);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!(after->flags & nf::Dirty)) {
    // Climbs while folders have no dirty child left. It must go bottom up: each folder cleared
    // here is what allows its parent to test as having none. The root, node 0, is not cleared by
    // this loop.
    for (std::uint32_t up = node.parent; up != 0 && up != kNoNode;) {
      auto dirty = es::with_context<StateError>(has_dirty_children(staged, repo, up),
                                                "Failed to check node children");
      if (!dirty) return std::unexpected(std::move(dirty.error()));
      // This folder stays dirty because of another child, so the folders above it have to stay
      // dirty too.
      if (*dirty) break;
      auto record = load_state_node(staged, repo, up);
      if (!record) return std::unexpected(std::move(record.error()));
      if (auto w =
              write_node(staged, repo, up, [](StateNode& n) { n.flags = clear_dirty(n.flags); });
          !w) {
        return w;
      }
      up = record->parent;
    }
  }

  // The snapshot still tells that this was an add. An added link returned long before, and an
  // added folder's children were already handled, so counting is all that remains.
  if (has_all(node.flags, nf::StagedAdd)) {
    if (node.is_file()) {
      scope.counters->file_unstaged.fetch_add(1);
      stage_detail::emit_unstage_file(path.display(), 0);
    } else if (node.is_directory()) {
      scope.counters->directory_unstaged.fetch_add(1);
    }
    return {};
  }
  if (node.is_link()) {
    info(fmt::format("Processing link node {} at path '{}' in repository {}", id, path.display(),
                     facilities::text::hex_encode(repo.repository_id)));
    // An unstaged link is counted like a file, so that its reset is written.
    scope.counters->file_unstaged.fetch_add(1);
    // Taken from the snapshot, so the linked state opened is the one that was staged, even when
    // the committed address has just been written back.
    const LinkTarget target = LinkTarget::of(node);
    auto opened = open_link_state(in.repository, in.staged, target);
    if (!opened)
      return std::unexpected(
          StateError::with_context(std::move(opened.error()), "Failed to unstage link nodes"));
    // Registered so that unstage_files can find this state when it updates links, and so that a
    // later path into the same repository edits the same object.
    if (links) {
      LinkStateEntry entry;
      entry.link_path = std::string(path.display());
      entry.state = opened->state;
      entry.repository = opened->repository;
      entry.link_id = target.repository;
      entry.parent_id = repo.repository_id;
      entry.link_node = id;
      links->insert(std::move(entry));
    }
    if (was_delete) {
      // The reset comes before the dirty marks are dropped, so a failed reset leaves them in
      // place.
      if (auto r =
              reset_link(services.reset_staged_remove_link, "Failed to reset staged-remove link",
                         in.repository, in.staged, in.current, id, path);
          !r) {
        return r;
      }
      if (auto w =
              write_node(staged, repo, id, [](StateNode& n) { n.flags = clear_dirty(n.flags); });
          !w) {
        return w;
      }
    }
    if (scope.single_node) {
      info("Single node option set, skipping link directory processing");
      return {};
    }
    // The walk goes on inside only if the node was a link in the committed state as well;
    // otherwise there is no committed linked state to restore from.
    if (committed.is_link()) {
      auto committed_state = open_link_state(in.repository, in.current, LinkTarget::of(committed));
      if (!committed_state)
        return std::unexpected(StateError::with_context(std::move(committed_state.error()),
                                                        "Failed to unstage link nodes"));
      WalkInputs linked{opened->repository, committed_state->state, opened->state};
      // The children are named by paths of the linked repository, not of this one. An unresolvable
      // root is taken as the empty path rather than as an error.
      auto root_path = resolve_node_path(*opened->state, *opened->repository, target.node);
      return unstage_children(linked, SharedPath::from_str(root_path ? *root_path : std::string()),
                              target.node, scope);
    }
    return {};
  }
  if (node.is_file()) {
    scope.counters->file_unstaged.fetch_add(1);
    stage_detail::emit_unstage_file(path.display(), 0);
    return {};
  }
  if (scope.single_node) return {};
  // Children go first, so a folder is counted once everything below it has succeeded.
  if (auto below = unstage_children(in, path, id, scope); !below) return below;
  scope.counters->directory_unstaged.fetch_add(1);
  return {};
}

}  // namespace

// The first byte of the id picks the shard, so one repository always lands in the same shard and
// gets a single list there. Different repositories can share a shard, which is why the whole id is
// compared inside it. Additions to different shards do not wait for each other.
void UnstageDiscardMap::add(const RepositoryId& repository, std::uint32_t node) {
  Shard& shard = shards_[repository[0] % kShards];
  std::lock_guard lock(shard.lock);
  for (auto& [id, list] : shard.lists) {
    if (id == repository) {
      list.push_back(node);
      return;
    }
  }
  shard.lists.push_back({repository, {node}});
}

// Locks one shard at a time, so the result is a consistent picture only when nothing is being
// added. unstage_files calls it after the tasks have ended.
std::vector<std::pair<RepositoryId, std::vector<std::uint32_t>>> UnstageDiscardMap::entries()
    const {
  std::vector<std::pair<RepositoryId, std::vector<std::uint32_t>>> out;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    out.insert(out.end(), shard.lists.begin(), shard.lists.end());
  }
  return out;
}

// Replaces the whole table: a service left empty in `s` becomes unavailable, and its defaults do
// not come back by themselves.
void set_unstage_link_services(UnstageLinkServices s) {
  std::lock_guard lock(services_lock());
  services() = std::move(s);
}

// Puts back the three default resets and leaves update_staged_links as it was set.
void install_unstage_link_resets() {
  std::lock_guard lock(services_lock());
  services().reset_staged_add_link = reset_staged_add_link;
  services().reset_staged_update_link = reset_staged_update_link;
  services().reset_staged_remove_link = reset_staged_remove_link;
}

// Climbs from `start` and clears staged marks until a folder still has a staged child. For "a/b/f"
// with f just unstaged, b is cleared first, then a, then the root; if a holds another staged file,
// b is cleared and the climb ends at a. The caller must have cleared the node below `start` first.
Void clear_ancestor_staged_marks(const std::shared_ptr<const Repository>& repository,
                                 const SharedState& staged, LinkStateMap* links,
                                 std::uint32_t start, bool keep_dirty) {
  for (std::uint32_t node = start; node != kNoNode;) {
    auto any = es::with_context<StateError>(has_staged_children(*staged, *repository, node),
                                            "Failed to check node children");
    if (!any) return std::unexpected(std::move(any.error()));
    if (*any) return {};
    auto record = load_state_node(*staged, *repository, node);
    if (!record) return std::unexpected(std::move(record.error()));
    // A folder that is itself a staged add keeps its marks even with no staged child left, because
    // its own addition is still staged.
    if (keep_dirty && has_all(record->flags, nf::StagedAdd)) return {};
    if (auto w = write_node(*staged, *repository, node,
                            [&](StateNode& n) {
                              n.flags = keep_dirty ? clear_staged(n.flags) : reset_mask(n.flags);
                            });
        !w) {
      return w;
    }
    if (links) links->mark_changed(repository->repository_id);
    // The root is cleared like any other folder, and the climb then ends without relying on what
    // the root's parent field holds.
    if (node == 0) return {};
    node = record->parent;
  }
  return {};
}

// Frees the nodes in list order and stops at the first failure; the ones before it are already
// gone from `state`. Run it after the walks, since it changes the child chains they follow.
Void discard_nodes(const std::vector<std::uint32_t>& ids,
                   const std::shared_ptr<const Repository>& repository, const SharedState& state) {
  info(fmt::format("Discarding {} nodes in repository {}", ids.size(),
                   facilities::text::hex_encode(repository->repository_id)));
  for (std::uint32_t id : ids) {
    info(fmt::format("Discarding node {} patch", id));
    if (auto done = es::with_context<StateError>(unlink_and_free_node(repository, state, id),
                                                 "Failed to discard node");
        !done) {
      return done;
    }
    info(fmt::format("Discarded node {} with patching", id));
  }
  return {};
}

Void unstage_path_task(const std::shared_ptr<const Repository>& repository,
                       const SharedState& current, const SharedState& staged, SharedPath path,
                       const UnstageScope& scope) {
  const std::string worktree =
      repository->worktree.empty() ? std::string("<unset>") : repository->worktree.string();
  info(fmt::format("Unstaging path: {}/{}", worktree, path.display()));
  if (!path.empty()) {
    if (repository->worktree.empty())
      return std::unexpected(
          StateError::from_message("repository context has no working-tree path"));
    // A match replaces the user's spelling for every later look-up, both on disk and in the staged
    // state.
    if (auto found = find_path_case_variation(repository->worktree, nullptr, path)) path = *found;
  }
  const bool force = stage_detail::call_forced();
  if (!force && !path.empty()) {
    // The kind on disk, as staging took it; a path gone from disk is taken as a folder.
    auto meta = io::io_link_metadata(repository->worktree / std::string(path.display()));
    const bool folder = !meta || meta->kind == io::FileKind::Directory;
    if (stage_detail::excluded(*repository, path, folder)) return {};
  }
  WalkInputs in{repository, current, staged};
  // The root has no name to look up, so the walk starts with the children of node 0. The root's
  // own staged marks are cleared when the climb from one of those children reaches it.
  if (path.empty()) {
    if (scope.single_node) return {};
    info("Unstaging the repository from root");
    return unstage_children(in, path, 0, scope);
  }
  // A view, so `path` must not be changed from here on; `node_path` below is the copy that may be.
  const std::string_view text = path.display();
  // Takes the last component: "src/a.txt" gives "a.txt", a path without a slash is its own name,
  // and a trailing slash gives an empty name, which ends the task as a success.
  const std::size_t slash = text.rfind('/');
  const std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (name.empty() || name == ".") return {};
  if (name == ".vorn" || name == ".hvc") {
    info(fmt::format("Ignore dot directory {}", name));
    return {};
  }
  auto resolved = resolve_state_path(text, *staged, *repository);
  if (!resolved) {
    // A path unknown to the staged state has nothing staged and is no error; any other failure is
    // passed on.
    if (resolved.error().kind() == es::Kind::NodeNotFound) {
      info(fmt::format("Node {} with path {} not valid", name, text));
      return {};
    }
    return std::unexpected(
        StateError::with_context(std::move(resolved.error()), "Failed to find subnode"));
  }
  if (resolved->node == 0 || resolved->node == kNoNode) {
    info(fmt::format("Node {} with path {} not valid", name, text));
    return {};
  }
  SharedPath node_path = path;
  if (resolved->repository_id != repository->repository_id) {
    es::Context from, to;
    // These copies serve the log line alone.
    std::memcpy(from.bytes.data(), repository->repository_id.data(), 16);
    std::memcpy(to.bytes.data(), resolved->repository_id.data(), 16);
    info(fmt::format("Transition into linked repository: from {} to {}, node={}",
                     es::context_to_text(from), es::context_to_text(to), resolved->node));
    auto opened = stage_detail::open_resolved_owner(repository, staged, *resolved,
                                                    "Failed to resolve link chain");
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Used as the committed side unless the current state leads to the same repository by this
    // path. In that case the state recorded there is read and takes its place.
    SharedState linked_current = opened->state;
    if (auto in_current = resolve_state_path(text, *current, *repository);
        in_current && in_current->repository_id == resolved->repository_id) {
      auto read = read_state_data(state_content_address(in_current->state), *opened->repository);
      if (!read)
        return std::unexpected(StateError::with_context(std::move(read.error()),
                                                        "Failed to deserialize revision state"));
      linked_current = *read;
    }
    if (scope.links) {
      // An earlier path may already have edited this repository's state in memory. Using that same
      // object puts both edits into one state; a freshly opened one would lack the first.
      if (auto known = scope.links->find(resolved->repository_id)) {
        opened->state = known->state;
      } else if (auto link = link_on_path(*staged, *repository, text)) {
        LinkStateEntry entry;
        entry.link_path = link->second;
        entry.state = opened->state;
        entry.repository = opened->repository;
        entry.link_id = resolved->repository_id;
        entry.parent_id = repository->repository_id;
        entry.link_node = link->first;
        scope.links->insert(std::move(entry));
      }
    }
    in = WalkInputs{opened->repository, linked_current, opened->state};
    // From here on paths are relative to the linked repository, so the node's path there replaces
    // the user's. If it cannot be resolved, the original path stays.
    if (auto p = resolve_node_path(*in.staged, *in.repository, resolved->node))
      node_path = SharedPath::from_str(*p);
  }
  return unstage_node(in, node_path, resolved->node, scope);
}

// The paths are handled one after another, sharing counters, discards and link states, and the
// outcome is saved once at the end. A failure returns before that write, so edits made in memory
// by then are not written by this function.
Void unstage_files(const std::shared_ptr<const Repository>& repository,
                   const std::vector<std::string>& paths, const UnstageOptions& options,
                   rt::SleepClock& clock) {
  auto current_anchor = load_current_anchor(*repository);
  if (!current_anchor)
    return std::unexpected(StateError::with_context(
        std::move(current_anchor.error()), "Failed to deserialize current revision anchor"));
  // Only an absent anchor means nothing is staged: an unreadable one is an error.
  auto staged_anchor = load_staged_anchor(*repository);
  if (!staged_anchor)
    return std::unexpected(
        StateError::with_context(std::move(staged_anchor.error()), "Failed to load staged anchor"));
  // Success, and it comes before the begin event, so neither begin nor end is reported.
  if (!*staged_anchor) {
    info("No staged state when unstaging, nothing to do");
    return {};
  }
  auto read = [&](const es::Hash& at) -> std::expected<SharedState, StateError> {
    auto s = read_state_data(state_content_address(at), *repository);
    if (!s)
      return std::unexpected(StateError::with_context(
          std::move(s.error()),
          fmt::format("Failed to deserialize revision state {}", es::hash_to_text(at))));
    return s;
  };
  auto current = read(current_anchor->revision);
  if (!current) return std::unexpected(std::move(current.error()));
  auto staged = read(**staged_anchor);
  if (!staged) return std::unexpected(std::move(staged.error()));
  emit_context_event("fileUnstageBegin",
                     facilities::json::dump_lossy(nlohmann::json{{"pathCount", paths.size()}}));
  // The scope holds shared pointers, so the copy given to each task works on the same counters,
  // discard lists and link states.
  UnstageScope scope{std::make_shared<UnstageCounters>(), std::make_shared<UnstageDiscardMap>(),
                     std::make_shared<LinkStateMap>(), options.single_node};
  // While any bit of 0x1C is set, neither test for `unstage_all` can succeed, so the staged anchor
  // is kept.
  const bool pending = (state_data_copy(**staged).flags() & 0x1C) != 0;
  bool unstage_all = false;
  for (const std::string& text : paths) {
    if (repository->worktree.empty())
      return std::unexpected(
          StateError::from_message("repository context has no working-tree path"));
    // A path that cannot be resolved is reported and skipped; the other paths are still unstaged.
    auto path = resolve_input_paths(repository->worktree, text);
    if (!path) {
      emit_context_event("pathIgnore",
                         facilities::json::dump_lossy(nlohmann::json{{"path", text}}));
      info(fmt::format("Ignoring invalid path: {}", text));
      continue;
    }
    // Naming the root asks for the anchor to be removed; whether that can happen is decided after
    // the loop.
    if (!pending && path->empty()) unstage_all = true;
    info(fmt::format("User path [{}] transformed to relative path [{}] in repository {}", text,
                     path->display(), repository->worktree.string()));
    info(fmt::format("Unstage options: UnstageOptions {{ single_node: {} }}", options.single_node));
    rt::TaskSet<Void> task;
    // Captures copies of the shared pointers, so the task does not depend on this function's
    // locals. It is joined before the next path starts, so tasks of two paths do not edit the
    // staged state together.
    task.spawn([repository, current = *current, staged = *staged, p = *path, scope] {
      return unstage_path_task(repository, current, staged, p, scope);
    });
    // Starting at the present time makes the first pass report progress at once, even for a task
    // that ends immediately.
    auto next_tick = clock.now();
    for (;;) {
      const auto now = clock.now();
      if (now >= next_tick) {
        emit_context_event("fileUnstageProgress", counts_json(*scope.counters));
        // Advances from the planned time, not from now, so delays do not add up: ticks fall at 0,
        // 1 and 2 seconds. After a long delay the missed ticks are sent one after another.
        next_tick += kProgressPeriod;
        continue;
      }
      // Waits at most 20 ms, or less when a tick is nearer: with 5 ms to go it waits 5 ms.
      const auto wait =
          std::min<rt::Clock::duration>(next_tick - now, std::chrono::milliseconds(20));
      auto done = task.join_next_for(wait);
      // The result has three layers: no value means the wait ran out, an error in the outer one
      // means the task itself failed to finish, and the inner one is what unstage_path_task
      // returned.
      if (!done) continue;
      if (!*done)
        return std::unexpected(task_join_error(std::move(done->error()), "Recursion task failed"));
      if (!**done) return std::unexpected(std::move((*done)->error()));
      break;
    }
  }

  // Individual paths can also remove the last staged change. If the root has neither staged nor
  // dirty children left, that counts as unstaging everything.
  if (!unstage_all && !pending) {
    auto any_staged = has_staged_children(**staged, *repository, 0);
    auto any_dirty = has_dirty_children(**staged, *repository, 0);
    if (!any_staged || !any_dirty) {
      auto e = !any_staged ? std::move(any_staged.error()) : std::move(any_dirty.error());
      return std::unexpected(StateError::with_context(std::move(e), "Failed to find subnode"));
    }
    unstage_all = !*any_staged && !*any_dirty;
  }
  bool anchor_cleared = false;
  if (unstage_all) {
    // Needed for the case where the root was named, which set `unstage_all` without looking at
    // dirty nodes. Their marks live in the staged state, so removing its anchor would lose them.
    auto dirty = has_dirty_children(**staged, *repository, 0);
    if (!dirty)
      return std::unexpected(
          StateError::with_context(std::move(dirty.error()), "Failed to find subnode"));
    if (*dirty) {
      info("Dirty nodes remain, preserving staged anchor");
      unstage_all = false;
    } else {
      info("Unstaged all, clean by removing staged state anchor");
      if (clear_staged_anchor(*repository)) {
        anchor_cleared = true;
      } else {
        // If the anchor cannot be removed, the state is written out in the normal way instead.
        unstage_all = false;
      }
    }
  }
  // With the anchor gone the staged state is no longer used, so freeing its nodes or updating its
  // links would be wasted work.
  if (!anchor_cleared) {
    // Done before the links are updated, so that the linked states handed over no longer contain
    // the discarded nodes.
    for (auto& [id, nodes] : scope.discard->entries()) {
      if (id == repository->repository_id) {
        if (auto d = discard_nodes(nodes, repository, *staged); !d) return d;
        continue;
      }
      auto linked = scope.links->find(id);
      // With no registered link state for this repository there is nothing to edit, so its list is
      // passed over.
      if (!linked) continue;
      if (auto d = discard_nodes(nodes, linked->repository, linked->state); !d) return d;
    }
    if (!scope.links->entries().empty()) {
      auto services = current_services();
      // Without an update service, links that were merely visited are accepted, but a change that
      // could not be recorded is an error.
      Void updated = services.update_staged_links
                         ? services.update_staged_links(repository, *current, *staged, *scope.links)
                         : (scope.links->any_changed()
                                ? Void(std::unexpected(
                                      StateError::from_message("no link update is available")))
                                : Void());
      if (!updated)
        return std::unexpected(
            StateError::with_context(std::move(updated.error()), "Failed to unstage link nodes"));
    }
  }
  emit_context_event("fileUnstageEnd", counts_json(*scope.counters));
  const std::uint64_t total = scope.counters->directory_unstaged +
                              scope.counters->directory_discarded + scope.counters->file_unstaged +
                              scope.counters->file_discarded;
  // A zero total means no node was counted, as when the paths named nothing staged. `unstage_all`
  // is still true here only if the anchor was removed, and writing a new state would bring it
  // back.
  if (total == 0 || unstage_all) {
    info("Nothing unstaged or nothing remains staged, not serializing new staged state and anchor");
    return {};
  }
  // Edits made only inside a linked repository need not have marked this state as modified, so it
  // is marked here before the write.
  state_mark_modified(**staged);
  auto written = stage_detail::write_staged_state(**staged, *repository, "fileUnstageRevision");
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace vorn::revision
