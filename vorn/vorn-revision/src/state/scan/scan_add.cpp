#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/walk_queue.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/block_read_ahead.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/scan/file_change_check.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/fs/symlink_node.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-revision/util/tree_walk.hpp"
#include "vorn-storage/file_compare.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

using Void = std::expected<void, StateError>;
using OutputResult = std::expected<ScanAddOutput, StateError>;

std::mutex& check_lock() {
  static std::mutex lock;
  return lock;
}
FileChangeCheck& registered_check() {
  static FileChangeCheck check;
  return check;
}
std::atomic<bool>& check_registered() {
  static std::atomic<bool> registered{false};
  return registered;
}

// The size, then the time recorded when the library last wrote or compared the file, then
// the content hash. Without the recorded time every status would read every file.
std::expected<std::uint8_t, StateError> builtin_file_change_check(
    std::int64_t last_write_ms, std::uint64_t size, const Repository& repository,
    const StateNode& node, const SharedPath& path, bool same_as_base) {
  if (size != node.size) return 3;
  if (last_write_ms > 0 && repository.mutable_store) {
    auto recorded = repository.mutable_store->get(repository.partition(),
                                                  file_mtime_key_of(repository, path.display()), 0);
    std::uint64_t ms = 0;
    if (recorded) std::memcpy(&ms, recorded->bytes.data(), 8);
    if (recorded && ms == static_cast<std::uint64_t>(last_write_ms)) return 0;
  }
  storage::ReadContext context;
  context.use_remote = false;
  auto hash = storage::hash_file(context, repository.worktree / std::string(path.display()), size,
                                 std::nullopt);
  if (!hash)
    return std::unexpected(StateError::with_context(std::move(hash.error()), "hashing file"));
  bool same = std::equal(hash->bytes.begin(), hash->bytes.end(), node.address.begin());
  if (!same) return 4;
  return same_as_base ? 1 : 2;
}

const RepositoryFilters* filters_of(const std::shared_ptr<const Repository>& repository) {
  return repository && repository->filters ? repository->filters.get() : nullptr;
}

PathIgnored ignored_by(std::uint16_t filter) {
  return [filter](const Repository& repository, const SharedPath& path, bool is_directory) {
    return path_is_ignored(repository.filters.get(), path, is_directory, filter);
  };
}

bool valid_id(std::uint32_t id) { return id != 0 && id != kNoNode; }

NodeChangeState side(const std::shared_ptr<const Repository>& repository, const SharedState& state,
                     const StateNode& node, std::uint32_t id) {
  return NodeChangeState{repository, state, node_address(node), id, node.flags};
}
NodeChangeState absent_side(const std::shared_ptr<const Repository>& repository,
                            const SharedState& state, std::uint16_t flags = 0) {
  return NodeChangeState{repository, state, {}, kNoNode, flags};
}

struct NamedNode {
  SharedPath path;
  StateNode record;
};

std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The node named `name` (nothing when its name could not be read from its block: then looked
// up again, logged and skipped when that fails too) with its path under `parent`. `same`
// (when `parent` names the folder it lies in) is given as the path when the node's name is its
// last component, instead of joining an equal one.
std::optional<NamedNode> named_node(const std::shared_ptr<const Repository>& repository,
                                    const SharedState& state, const SharedPath& parent,
                                    std::uint32_t id, const StateNode& record,
                                    std::optional<std::string> name, const SharedPath* same) {
  if (!name) {
    // Rare: the name could not be read; the error as a name lookup reports it.
    auto resolved = resolve_node_name(*state, *repository, id);
    if (!resolved) {
      log_record(base::kLogError, "vorn_revision::state::diff",
                 "Skipping node " + std::to_string(id) +
                     " with invalid name: " + resolved.error().to_string());
      return std::nullopt;
    }
    name = std::move(*resolved);
  }
  if (same && *name == last_component(same->display())) return NamedNode{*same, record};
  return NamedNode{parent.join(*name), record};
}

// The node with its path under `parent` (see named_node). The record and the name are read
// under one lock of the block `blocks` keeps: the children of a folder mostly share a block,
// and each lookup through the state would take the state's lock.
std::expected<std::optional<NamedNode>, StateError> load_named_node(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const SharedPath& parent, std::uint32_t id, NodeBlockCache& blocks,
    const SharedPath* same = nullptr) {
  auto block = cached_node_block(*state, *repository, blocks, id, true);
  if (!block) return std::unexpected(std::move(block.error()));
  StateNode record;
  std::optional<std::string> name;
  {
    auto g = (*block)->read();
    record = g->image->nodes[node_slot(id)];
    if (auto stored = block_node_name(*g, node_slot(id))) name.emplace(*stored);
  }
  return named_node(repository, state, parent, id, record, std::move(name), same);
}

// One side's view of a level's children: the copies of `records` (made for a node block's
// children together when the first of them is asked for), each used once; an entry asked for
// again (two disk names of one name hash) is looked up live, as it may have changed. The
// copies are those a look at the node then would give: nothing this level does, nor a child
// scan it started, changes a child's record before the level looked at that child.
struct ChildSide {
  const ChildHashList* list = nullptr;
  NodeListCopies* records = nullptr;
  std::vector<std::uint8_t> used;
  NodeBlockCache blocks;

  std::expected<std::optional<NamedNode>, StateError> named(std::size_t at,
                                                            const SharedPath& parent,
                                                            const SharedPath* same = nullptr) {
    const std::uint32_t id = list->entries[at].node;
    if (used[at]) return load_named_node(list->repository, list->state, parent, id, blocks, same);
    used[at] = 1;
    if (auto copied = records->copy(at, blocks); !copied)
      return std::unexpected(std::move(copied.error()));
    std::optional<std::string> name;
    if (auto stored = records->name(at)) name.emplace(*stored);
    return named_node(list->repository, list->state, parent, id, records->record(at),
                      std::move(name), same);
  }
};

// The scan's view of the target node of one disk entry.
// The repository and state are the caller's, which outlive it: an unchanged entry, the common
// case, copies neither (each copy counts on a reference shared by every scan thread).
struct EntryNode {
  std::optional<StateNode> record;
  std::optional<std::uint32_t> parent;
  const std::shared_ptr<const Repository>& repository;
  const SharedState& state;
  std::uint32_t id = kNoNode;
  std::uint8_t update_target = 0;
};

NodeChangeState entry_node_side(const EntryNode& node) {
  if (node.record) return side(node.repository, node.state, *node.record, node.id);
  return NodeChangeState{node.repository, node.state, {}, node.id, 0};
}

Void mark_dirty(const SharedState& state, const std::shared_ptr<const Repository>& repository,
                std::uint32_t id, std::uint16_t flags, bool force) {
  return propagate_dirty_flags(*state, *repository, id, flags, force);
}

// Clears a node's dirty bits (only Dirty when Staged) under its block's write lock.
Void clear_node_dirty(const SharedState& state, const std::shared_ptr<const Repository>& repository,
                      std::uint32_t id, std::uint32_t* parent) {
  std::uint32_t index = node_block_index(id);
  auto block = ensure_state_block_loaded(*state, *repository, index);
  if (!block) return std::unexpected(std::move(block.error()));
  bool was_clear;
  {
    auto guard = (*block)->write();
    StateNode& node = guard->image->nodes[node_slot(id)];
    if (parent) *parent = node.parent;
    if (node.flags & node_flags::Staged) {
      node.flags &= static_cast<std::uint16_t>(~node_flags::Dirty);
    } else {
      node.flags &= static_cast<std::uint16_t>(~node_flags::DirtyBits);
    }
    was_clear = guard->mark_modified();
  }
  if (was_clear) {
    state_track_handle(*state, *block, index);
    state_mark_modified(*state);
  }
  return {};
}

// Ancestors from `p` up: cleared while none of their children is dirty. A looping parent
// chain fails instead of running for ever.
Void clean_ancestors(const SharedState& state, const std::shared_ptr<const Repository>& repository,
                     std::uint32_t p) {
  WalkCheckState walk = WalkCheckState::for_parent(p);
  while (valid_id(p)) {
    if (auto step = check_walk_step(p, p, p, walk); !step) return step;
    auto dirty = has_dirty_children(*state, *repository, p);
    if (!dirty) return std::unexpected(std::move(dirty.error()));
    if (*dirty) return {};
    std::uint32_t next = kNoNode;
    if (auto cleared = clear_node_dirty(state, repository, p, &next); !cleared) return cleared;
    walk.parent_id = next;
    p = next;
  }
  return {};
}

Void report_new_directory(const std::shared_ptr<const Repository>& repository,
                          const SharedState& state, const SharedPath& path, ChangeSink& sink,
                          ScanStats& stats, std::uint32_t id) {
  auto record = load_state_node(*state, *repository, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if ((record->flags & node_flags::DirtyAdd) != node_flags::DirtyAdd) {
    if (auto marked = mark_dirty(state, repository, id, node_flags::DirtyAdd, true); !marked) {
      return marked;
    }
    record = load_state_node(*state, *repository, id);
    if (!record) return std::unexpected(std::move(record.error()));
  }
  NodeChange change;
  change.action = ChangeAction::Add;
  change.flags = node_change_flags(record->flags, ChangeAction::Add, true);
  change.from = absent_side(repository, state);
  change.to = side(repository, state, *record, id);
  change.path = path;
  if (auto pushed = sink.push(std::move(change)); !pushed) return pushed;
  stats.add(scan_counter::Added);
  return {};
}

// Whether a node that the base lacks at its path, with all below it, is only what a scan or a
// stage added there: no linked repository, nothing moved or copied from a path a revision holds,
// no merge record. Gone from disk, such a node is nothing any revision holds, so it is neither
// listed nor kept. Walked off an explicit stack; each node is visited once.
std::expected<bool, StateError> holds_only_added(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const StateNode& node, std::uint32_t id) {
  constexpr std::uint16_t kFromElsewhere =
      (node_flags::DirtyMove | node_flags::DirtyCopy) & node_flags::ActionBits;
  auto added_only = [&](const StateNode& n) {
    return !(n.flags & (node_flags::Link | node_flags::MergeBits | kFromElsewhere));
  };
  if (!added_only(node)) return false;
  if (!node.is_directory()) return true;
  std::vector<std::uint32_t> folders{id};
  std::unordered_set<std::uint32_t> seen{id};
  while (!folders.empty()) {
    const std::uint32_t folder = folders.back();
    folders.pop_back();
    auto children = list_child_nodes(*state, *repository, folder);
    if (!children) return std::unexpected(std::move(children.error()));
    for (std::uint32_t child : *children) {
      if (!seen.insert(child).second) {
        return std::unexpected(StateError::from_string(
            fmt::format("scan add: node {} is listed twice below node {}", child, id)));
      }
      auto record = load_state_node(*state, *repository, child);
      if (!record) return std::unexpected(std::move(record.error()));
      if (!added_only(*record)) return false;
      if (record->is_directory()) folders.push_back(child);
    }
  }
  return true;
}

struct PendingDeletion;
std::expected<bool, StateError> report_missing_subtree(
    const StateNode& node, const SharedPath& path, std::uint32_t id, ChangeSink& sink,
    std::vector<PendingDeletion>& pending, const std::shared_ptr<const Repository>& repository,
    const SharedState& state, std::uint16_t filter, bool update_target);

// The node of a path whose kind changed on disk, with all below it: reported (and in update
// mode marked) as gone, as a node gone from disk is, so that a stage of its folder takes it.
Void report_replaced_node(const EntryNode& node, const SharedPath& path, ChangeSink& sink,
                          std::uint16_t filter);

Void apply_entry_change(const EntryNode& node, const SharedPath& path, ChangeSink& sink,
                        ScanStats& stats, std::uint16_t filter, std::uint8_t change_class,
                        const std::optional<SharedPath>& old_path, bool is_directory) {
  const PathIgnored ignored = ignored_by(filter);
  const auto& repository = node.repository;
  const auto& state = node.state;
  switch (change_class) {
    case 0:
      if (old_path) {
        if (auto e = emit_node_change(old_path, entry_node_side(node),
                                      absent_side(repository, state, node_flags::File), path, sink,
                                      ignored, ChangeAction::Move);
            !e) {
          return e;
        }
        stats.add(scan_counter::Modified);
        return {};
      }
      stats.add(scan_counter::Unchanged);
      if (node.update_target == 1 && valid_id(node.id) && node.record &&
          (node.record->flags & node_flags::Dirty)) {
        return clear_stale_dirty(state, repository, node.id);
      }
      return {};
    case 3:
    case 4:
      // A link where a plain file was, or a plain file where a link was, is still a file of
      // that path: once, as a modification, so that a revert puts the revision's file back (a
      // delete and an add of one path read as a new file to remove). Any other change of kind
      // (a folder where a file or link was, a file or link where a folder or a linked
      // repository was) is the deletion of the node with all below it, then the entry as new.
      if (!node.record || !node.record->is_file() || is_directory) {
        if (auto r = report_replaced_node(node, path, sink, filter); !r) return r;
        return emit_node_change(std::nullopt, absent_side(repository, state),
                                absent_side(repository, state, is_directory ? 0 : node_flags::File),
                                path, sink, ignored, ChangeAction::Add);
      }
      [[fallthrough]];
    case 1: {
      ChangeAction action = old_path ? ChangeAction::Move : ChangeAction::Keep;
      if (node.update_target && valid_id(node.id)) {
        auto marked = mark_dirty(state, repository, node.id,
                                 old_path ? node_flags::DirtyMove : node_flags::DirtyModify, true);
        if (!marked) return marked;
      }
      if (auto e = emit_node_change(old_path, entry_node_side(node),
                                    absent_side(repository, state, node_flags::File), path, sink,
                                    ignored, action);
          !e) {
        return e;
      }
      stats.add(scan_counter::Modified);
      return {};
    }
    case 2: {
      NodeChangeState to = absent_side(repository, state, is_directory ? 0 : node_flags::File);
      if (!is_directory && node.update_target == 1) {
        std::string_view display = path.display();
        std::size_t slash = display.rfind('/');
        std::string_view name = last_component(display);
        std::uint32_t parent = 0;
        if (node.parent) {
          parent = *node.parent;
        } else if (slash != std::string_view::npos && slash > 0) {
          auto found = es::with_context<StateError>(
              resolve_state_path(display.substr(0, slash), *state, *repository),
              "scan add: parent directory node missing for nested add");
          if (!found) return std::unexpected(std::move(found.error()));
          parent = found->node;
        }
        StateNode added;
        added.flags = node_flags::File | node_flags::DirtyAdd;
        added.name_hash = name_hash_lowercase(name);
        auto id = add_child_node(*state, *repository, parent, name, added);
        std::uint32_t new_id = id ? *id : kNoNode;
        (void)mark_dirty(state, repository, parent, node_flags::Dirty, false);
        to = NodeChangeState{repository, state, {}, new_id, added.flags};
      }
      if (auto e = emit_node_change(std::nullopt, absent_side(repository, state), to, path, sink,
                                    ignored, ChangeAction::Add);
          !e) {
        return e;
      }
      stats.add(scan_counter::Added);
      return {};
    }
    default:
      return std::unexpected(StateError::from_message("scan add: unknown change class"));
  }
}

// A file read and found equal to the base: its time, when the scan records times for its
// repository (one written in the second the scan began in or later is marked untrusted before
// the records are stored, by the rule every recorder of times uses).
void refresh_time(ScanTimeRefresh* refresh, const Repository& repository, const SharedPath& path,
                  std::int64_t last_write_ms) {
  if (!refresh || refresh->repository != &repository || last_write_ms <= 0) return;
  refresh->records.push(FileMtimeRecord{file_mtime_key_of(repository, path.display()),
                                        static_cast<std::uint64_t>(last_write_ms)});
}

std::expected<std::uint8_t, StateError> check_file_entry(const std::optional<StateNode>& target,
                                                         const std::optional<StateNode>& base,
                                                         const Repository& repository,
                                                         const ScanEntry& entry,
                                                         const SharedPath& path, ScanStats& stats,
                                                         ScanTimeRefresh* refresh) {
  if (!target) return 2;
  if (entry.symlink && target->is_symlink()) {
    // A link against a link node: compared by its text, never by what it points at.
    auto same = link_matches_node(repository.worktree / std::string(path.display()), *target);
    stats.add(scan_counter::ContentCompared);
    return same && *same && **same ? 0 : 1;
  }
  // A link where a plain file was, or a plain file where a link was: the kind changed.
  if (!entry.is_plain_file()) return (target->flags & node_flags::File) ? 4 : 0;
  if (!target->is_file() || target->is_symlink()) return 3;
  // Made executable or no longer so: modified, whatever the content says.
  if (entry.executable != ((target->mode & kModeExecutable) != 0)) return 1;
  bool same_as_base = base && std::equal(base->address.begin(), base->address.begin() + 32,
                                         target->address.begin());
  const std::int64_t last_write_ms = unix_time_millis(entry.last_write);
  auto code =
      run_file_change_check(last_write_ms, entry.size, repository, *target, path, same_as_base);
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case 0:
      stats.add(scan_counter::CheckUnchanged);
      return 0;
    case 1:
      refresh_time(refresh, repository, path, last_write_ms);
      stats.add(scan_counter::ContentCompared);
      return 0;
    case 2:
      stats.add(scan_counter::ContentCompared);
      return 0;
    case 3:
      return 1;
    default:
      stats.add(scan_counter::ContentCompared);
      return 1;
  }
}

Void report_target_only_file(const std::shared_ptr<const Repository>& repository,
                             const SharedState& state, const SharedPath& path, ChangeSink& sink,
                             ScanStats& stats, const StateNode& node, std::uint32_t id,
                             std::uint16_t filter) {
  if ((node.flags & node_flags::DirtyMove) == node_flags::DirtyMove) return {};
  if ((node.flags & node_flags::DirtyAdd) != node_flags::DirtyAdd) {
    if (auto marked = mark_dirty(state, repository, id, node_flags::DirtyAdd, true); !marked) {
      return marked;
    }
  }
  auto again = load_state_node(*state, *repository, id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (auto e = emit_node_change(std::nullopt, absent_side(repository, state),
                                side(repository, state, *again, id), path, sink, ignored_by(filter),
                                ChangeAction::Add);
      !e) {
    return e;
  }
  stats.add(scan_counter::Added);
  return {};
}

// ---- subtrees gone from disk

struct PendingDeletion {
  std::uint32_t id;
  SharedPath path;
};

Void report_deleted_node(const std::shared_ptr<const Repository>& repository,
                         const SharedState& state, const SharedPath& path, ChangeSink& sink,
                         std::uint32_t id) {
  auto record = load_state_node(*state, *repository, id);
  if (!record) return std::unexpected(std::move(record.error()));
  NodeChange change;
  change.action = ChangeAction::Delete;
  change.flags = node_change_flags(record->flags, ChangeAction::Delete, false);
  change.from = side(repository, state, *record, id);
  change.to = absent_side(repository, state);
  change.path = path;
  return sink.push(std::move(change));
}

Void flush_pending_deletions(std::vector<PendingDeletion>& pending,
                             const std::shared_ptr<const Repository>& repository,
                             const SharedState& state, ChangeSink& sink, bool update_target) {
  std::vector<PendingDeletion> taken = std::move(pending);
  pending.clear();
  for (const PendingDeletion& entry : taken) {
    if (update_target) {
      if (auto marked = mark_dirty(state, repository, entry.id, node_flags::DirtyDelete, true);
          !marked) {
        return marked;
      }
    }
    if (auto r = report_deleted_node(repository, state, entry.path, sink, entry.id); !r) return r;
  }
  return {};
}

// A node that is gone from disk with what lies below it: files and links reported deleted,
// folders queued in `pending` and reported only when something below them was or when they
// are empty and not ignored. True when anything was reported. Folders off an explicit stack:
// a chain may be as deep as the file system allows.
std::expected<bool, StateError> report_missing_subtree(
    const StateNode& node, const SharedPath& path, std::uint32_t id, ChangeSink& sink,
    std::vector<PendingDeletion>& pending, const std::shared_ptr<const Repository>& repository,
    const SharedState& state, std::uint16_t filter, bool update_target) {
  const RepositoryFilters* filters = filters_of(repository);
  // A file or link: whatever folders wait above it are reported first, then it.
  auto report_leaf = [&](const SharedPath& leaf_path, std::uint32_t leaf) {
    pending.push_back({leaf, leaf_path});
    return flush_pending_deletions(pending, repository, state, sink, update_target);
  };
  if (node.flags & (node_flags::File | node_flags::Link)) {
    if (auto r = report_leaf(path, id); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  struct Folder {
    std::uint32_t id;
    SharedPath path;
    std::size_t length;  // of `pending` with this folder in it
    WalkCheckState walk;
    std::uint32_t next;
    bool has_child = false, reported_below = false;
  };
  std::vector<Folder> stack;
  auto enter = [&](const StateNode& folder, SharedPath folder_path, std::uint32_t folder_id) {
    pending.push_back({folder_id, folder_path});
    stack.push_back({folder_id, std::move(folder_path), pending.size(),
                     WalkCheckState::for_parent(folder_id), folder.child});
  };
  enter(node, path, id);
  bool reported_root = false;
  while (!stack.empty()) {
    Folder& f = stack.back();
    if (!ends_chain(f.next)) {
      const std::uint32_t child = f.next;
      auto record = load_state_node(*state, *repository, child);
      if (!record) return std::unexpected(std::move(record.error()));
      if (auto step = check_walk_step(record->parent, child, f.id, f.walk); !step) {
        return std::unexpected(std::move(step.error()));
      }
      auto name = resolve_node_name(*state, *repository, child);
      if (!name) return std::unexpected(std::move(name.error()));
      f.has_child = true;
      f.next = record->sibling;
      SharedPath child_path = f.path.join(*name);
      if (path_is_ignored(filters, child_path, record->is_directory(), filter)) continue;
      if (record->flags & (node_flags::File | node_flags::Link)) {
        if (auto r = report_leaf(child_path, child); !r) {
          return std::unexpected(std::move(r.error()));
        }
        f.reported_below = true;
        continue;
      }
      enter(*record, std::move(child_path), child);  // `f` is not used past this
      continue;
    }
    Folder done = std::move(stack.back());
    stack.pop_back();
    bool reported = true;
    if (done.reported_below) {
      reported = true;
    } else if (done.has_child || path_is_ignored(filters, done.path, true, filter)) {
      pending.resize(done.length - 1);
      reported = false;
    } else if (auto flushed =
                   flush_pending_deletions(pending, repository, state, sink, update_target);
               !flushed) {
      return std::unexpected(std::move(flushed.error()));
    }
    if (stack.empty()) {
      reported_root = reported;
    } else {
      stack.back().reported_below |= reported;
    }
  }
  return reported_root;
}

Void report_replaced_node(const EntryNode& node, const SharedPath& path, ChangeSink& sink,
                          std::uint16_t filter) {
  if (!node.record || !valid_id(node.id)) return {};
  std::vector<PendingDeletion> pending;
  auto reported =
      report_missing_subtree(*node.record, path, node.id, sink, pending, node.repository,
                             node.state, filter, node.update_target == 1);
  if (!reported) return std::unexpected(std::move(reported.error()));
  return {};
}

// ---- one directory level

// One level of the scan (a folder, a file or an entry gone) until the child scans it queued
// ended. Their outputs go in among its own changes where each was started, as a scan that ran
// them in place merged them, and its output then goes to the level above.
struct ScanLevel final : rt::WalkJoin {
  ScanLevel(std::shared_ptr<rt::WalkJoin> parent, std::size_t slot, OutputResult* out)
      : rt::WalkJoin(std::move(parent)), slot(slot), out(out) {}

  // A child scan started once `at` changes of this level's own were made.
  std::size_t add_child(std::size_t at) {
    std::lock_guard lock(mu);
    child_at.push_back(at);
    children.emplace_back();
    return children.size() - 1;
  }
  void child_done(std::size_t at_slot, OutputResult result) {
    std::lock_guard lock(mu);
    children[at_slot] = std::move(result);
  }

  void finish() override;

  const std::size_t slot;              // place among the parent's child scans
  OutputResult* const out;             // the top level's
  OutputResult own = ScanAddOutput{};  // set by the level's own visit
  // Files of a folder that no revision holds and that are gone from disk: freed once the child
  // scans succeeded.
  std::vector<std::uint32_t> discard_ids;
  std::shared_ptr<const Repository> discard_repository;
  SharedState discard_state;
  std::mutex mu;
  std::vector<std::size_t> child_at;
  std::vector<std::optional<OutputResult>> children;
};

void ScanLevel::finish() {
  OutputResult result = [&]() -> OutputResult {
    if (!own) return std::unexpected(std::move(own.error()));
    for (auto& child : children) {
      if (child && !*child) return std::unexpected(std::move(child->error()));
    }
    if (discard_repository) {
      if (auto d =
              discard_collected_files(discard_repository, discard_state, std::move(discard_ids));
          !d)
        return std::unexpected(std::move(d.error()));
    }
    ScanAddOutput merged;
    merged.stats = own->stats;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      for (; taken < child_at[i]; ++taken) merged.changes.push_back(std::move(own->changes[taken]));
      if (!children[i]) continue;
      for (NodeChange& change : (*children[i])->changes)
        merged.changes.push_back(std::move(change));
      for (std::size_t k = 0; k < merged.stats.size(); ++k)
        merged.stats[k] += (*children[i])->stats[k];
    }
    for (; taken < own->changes.size(); ++taken)
      merged.changes.push_back(std::move(own->changes[taken]));
    return merged;
  }();
  if (auto* up = static_cast<ScanLevel*>(parent())) {
    up->child_done(slot, std::move(result));
  } else {
    *out = std::move(result);
  }
}

void scan_level(rt::WalkQueue& queue, ScanAddInput input, const std::shared_ptr<ScanLevel>& level);

struct LevelWork {
  ChildHashList target_children;
  ChildHashList base_children;
  std::vector<std::uint8_t> seen;
  rt::WalkQueue* queue = nullptr;
  std::shared_ptr<ScanLevel> level;
  std::vector<NodeChange> changes;
  ScanStats stats;
  std::vector<std::uint32_t> discard_ids;
  // Set up once the child lists are final; the base side shares the target's copies when both
  // lists are one folder of one state.
  std::optional<NodeListCopies> target_records;
  std::optional<NodeListCopies> base_records;
  ChildSide target_side;
  ChildSide base_side;
  // Both sides list one folder of one state: an entry's place in one list is its place in the
  // other.
  bool one_folder = false;
};

// The last entry whose hash is not above `hash`, when its hash is `hash`. Every listed name is
// looked up, and name hashes fall in no order a branch predictor can follow: the halving
// picks its half by a select, not a branch, which cost the scan more than the rest of an
// entry's matching.
std::optional<std::size_t> find_hash(const std::vector<ChildEntry>& entries, std::uint64_t hash) {
  if (entries.empty()) return std::nullopt;
  const ChildEntry* first = entries.data();
  for (std::size_t n = entries.size(); n > 1;) {
    const std::size_t half = n / 2;
    first = first[half].name_hash <= hash ? first + half : first;
    n -= half;
  }
  if (first->name_hash != hash) return std::nullopt;
  return static_cast<std::size_t>(first - entries.data());
}

// Queues a child scan: a job of its own, so no level waits on another however deep the tree.
Void start_child_scan(LevelWork& work, ScanAddInput child) {
  const std::size_t slot = work.level->add_child(work.changes.size());
  work.level->expect();
  work.queue->push([child = std::move(child), level = work.level, slot](rt::WalkQueue& q) {
    scan_level(q, child, std::make_shared<ScanLevel>(level, slot, nullptr));
  });
  return {};
}

ScanAddInput child_input(const ScanAddInput& input, ScanNodeRef target, ScanNodeRef base,
                         SharedPath disk_path, MountList mounts, SkipList skip_dirs) {
  return ScanAddInput{std::move(target),   std::move(base),      std::move(disk_path),
                      std::move(mounts),   std::move(skip_dirs), input.filter,
                      input.update_target, input.bound,          input.refresh_times};
}

SkipList empty_skip_list() { return std::make_shared<const std::vector<std::string>>(); }
MountList empty_mount_list() { return std::make_shared<const std::vector<MountEntry>>(); }

Void scan_add_directory(io::IoDirStream listing, const ScanAddInput& input, LevelWork& work) {
  ChangeSink sink(work.changes);
  const ChildHashList& targets = work.target_children;
  const ChildHashList& bases = work.base_children;
  const RepositoryFilters* filters = filters_of(input.target.repository);
  const bool update = input.update_target == 1;

  std::vector<ScanEntry> listed;
  // Entries passed over for their names, with whether each is a folder and why.
  std::vector<std::tuple<std::string, bool, std::uint8_t>> refused;
  while (auto item = listing.next()) {
    // A listing cut short or an entry that could not be looked up fails the level: skipping
    // it would report (and in update mode stage) its deletion.
    if (!*item) {
      return std::unexpected(
          StateError::with_context(std::move(item->error()), "scan add: failed to list directory"));
    }
    if ((*item)->error) {
      return std::unexpected(StateError::with_context(std::move(*(*item)->error),
                                                      "scan add: failed to read metadata"));
    }
    auto entry = hash_dir_entry(*item);
    if (!entry) {
      if (auto why = refused_name_reason((*item)->name))
        refused.emplace_back((*item)->name, (*item)->kind == io::FileKind::Directory, *why);
      continue;
    }
    if (entry->name == ".vorn" || entry->name == ".hvc") continue;
    listed.push_back(std::move(*entry));
  }
  listing = io::IoDirStream();
  std::vector<ScanEntry> twins;
  listed = pick_case_variants(
      std::move(listed),
      [&](std::uint64_t hash) -> std::optional<std::string> {
        auto at = find_hash(targets.entries, hash);
        if (!at) return std::nullopt;
        auto name =
            resolve_node_name(*targets.state, *targets.repository, targets.entries[*at].node);
        if (!name) return std::nullopt;
        return *name;
      },
      &twins);
  for (ScanEntry& twin : twins)
    refused.emplace_back(std::move(twin.name), twin.is_directory(), kRefusedNameCaseTwin);
  // What the filters would exclude anyway is no loss; the rest the caller is told of.
  for (const auto& [name, folder, why] : refused) {
    const SharedPath path = input.disk_path.join(name);
    if (!path_is_ignored(filters, path, folder, input.filter)) report_refused_path(path, why);
  }

  // Phase 1: entries matched with the target's children.
  const bool base_here = input.base.node_path.display() == input.disk_path.display();
  const bool target_here = input.target.node_path.display() == input.disk_path.display();
  std::vector<ScanEntry> new_entries;
  for (ScanEntry& entry : listed) {
    SharedPath path = input.disk_path.join(entry.name);
    if (check_path_not_ignored(filters, path, entry.is_directory(), input.filter)) continue;
    auto at = find_hash(targets.entries, entry.name_hash);
    if (!at) {
      new_entries.push_back(std::move(entry));
      continue;
    }
    work.seen[*at] = 1;
    std::optional<NamedNode> base;
    std::uint32_t base_id = kNoNode;
    if (auto b = work.one_folder ? at : find_hash(bases.entries, entry.name_hash)) {
      base_id = bases.entries[*b].node;
      auto loaded = work.base_side.named(*b, input.base.node_path, base_here ? &path : nullptr);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      base = std::move(*loaded);
      if (!base) base_id = kNoNode;
    }
    std::uint32_t target_id = targets.entries[*at].node;
    auto target =
        work.target_side.named(*at, input.target.node_path, target_here ? &path : nullptr);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) continue;
    const StateNode& node = (*target)->record;
    const SharedPath& node_path = (*target)->path;
    bool name_differs = entry.name != last_component(node_path.display());
    std::optional<StateNode> base_record;
    if (base) base_record = base->record;

    if (node.is_file() && (entry.is_plain_file() || entry.symlink)) {
      if (update && !base) {
        if (auto r = report_target_only_file(targets.repository, targets.state, path, sink,
                                             work.stats, node, target_id, input.filter);
            !r) {
          return r;
        }
        continue;
      }
      auto change_class = check_file_entry(node, base_record, *targets.repository, entry, path,
                                           work.stats, input.refresh_times.get());
      if (!change_class) return std::unexpected(std::move(change_class.error()));
      EntryNode entry_node{node,      input.target.node_id, targets.repository, targets.state,
                           target_id, input.update_target};
      std::optional<SharedPath> old_path;
      if (name_differs) old_path = node_path;
      if (auto r = apply_entry_change(entry_node, path, sink, work.stats, input.filter,
                                      *change_class, old_path, false);
          !r) {
        return r;
      }
      continue;
    }
    if (node.is_link() && entry.is_directory()) {
      auto linked = open_link_state(targets.repository, targets.state, LinkTarget::of(node));
      if (!linked) return std::unexpected(std::move(linked.error()));
      LinkTarget target_link = LinkTarget::of(node);
      ScanNodeRef child_target{linked->repository, linked->state, node_path, target_link.node};
      ScanNodeRef child_base{linked->repository, linked->state, base ? base->path : SharedPath(),
                             target_link.node};
      if (base && base->record.is_link()) {
        auto base_linked =
            open_link_state(bases.repository, bases.state, LinkTarget::of(base->record));
        if (!base_linked) return std::unexpected(std::move(base_linked.error()));
        child_base = ScanNodeRef{base_linked->repository, base_linked->state, base->path,
                                 LinkTarget::of(base->record).node};
      }
      if (auto r = start_child_scan(work, child_input(input, child_target, child_base, path,
                                                      input.mounts, empty_skip_list()));
          !r) {
        return r;
      }
      continue;
    }
    if (node.is_directory() && entry.is_directory()) {
      if (update && !base) {
        if (auto r = report_new_directory(targets.repository, targets.state, path, sink, work.stats,
                                          target_id);
            !r) {
          return r;
        }
      } else if (name_differs) {
        NodeChangeState to = base ? side(bases.repository, bases.state, base->record, base_id)
                                  : absent_side(bases.repository, bases.state);
        if (auto e = emit_node_change(node_path,
                                      side(targets.repository, targets.state, node, target_id), to,
                                      path, sink, ignored_by(input.filter), ChangeAction::Move);
            !e) {
          return e;
        }
      }
      ScanNodeRef child_target{targets.repository, targets.state, node_path, target_id};
      ScanNodeRef child_base{bases.repository, bases.state, base ? base->path : SharedPath(),
                             base_id};
      SkipList skip = input.skip_dirs;
      if (base && base->record.is_link()) {
        auto base_linked =
            open_link_state(bases.repository, bases.state, LinkTarget::of(base->record));
        if (!base_linked) return std::unexpected(std::move(base_linked.error()));
        child_base = ScanNodeRef{base_linked->repository, base_linked->state, base->path,
                                 LinkTarget::of(base->record).node};
        skip = empty_skip_list();
      }
      if (auto r = start_child_scan(
              work, child_input(input, child_target, child_base, path, input.mounts, skip));
          !r) {
        return r;
      }
      continue;
    }
    // A node of another kind that no revision holds here: the entry is as new as if the node
    // had never been recorded, and the node goes (in update mode) once the level ended.
    if (!base) {
      auto added = holds_only_added(targets.repository, targets.state, node, target_id);
      if (!added) return std::unexpected(std::move(added.error()));
      if (*added) {
        if (update) work.discard_ids.push_back(target_id);
        new_entries.push_back(std::move(entry));
        continue;
      }
    }
    EntryNode entry_node{node,      input.target.node_id, targets.repository, targets.state,
                         target_id, input.update_target};
    // A FIFO, socket or device where a folder was: the folder is gone, and the entry, which no
    // revision can hold, is not new.
    if (entry.is_special() && !node.is_file()) {
      if (auto r = report_replaced_node(entry_node, path, sink, input.filter); !r) return r;
      continue;
    }
    if (auto r =
            apply_entry_change(entry_node, path, sink, work.stats, input.filter,
                               entry.is_plain_file() ? 3 : 4, std::nullopt, entry.is_directory());
        !r) {
      return r;
    }
    // A folder where a file or link was: what it holds is new. Scanned without a node and
    // without editing the target, whose node of that name is the file's.
    if (entry.is_directory()) {
      ScanNodeRef child_target{targets.repository, targets.state, SharedPath(), kNoNode};
      ScanNodeRef child_base{input.base.repository, input.base.state, SharedPath(), kNoNode};
      ScanAddInput child =
          child_input(input, child_target, child_base, path, input.mounts, input.skip_dirs);
      child.update_target = 0;
      if (auto r = start_child_scan(work, std::move(child)); !r) return r;
    }
  }

  // Phase 2: target children gone from disk.
  for (std::size_t i = 0; i < targets.entries.size(); ++i) {
    if (work.seen[i]) continue;
    std::uint32_t id = targets.entries[i].node;
    auto loaded = work.target_side.named(i, input.target.node_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) continue;
    const StateNode& node = (*loaded)->record;
    const SharedPath& node_path = (*loaded)->path;
    if (check_path_not_ignored(filters, node_path, node.is_directory(), input.filter)) continue;
    if (node.flags & (node_flags::File | node_flags::Link)) {
      if (update) {
        if (node.is_file() && !find_hash(bases.entries, node.name_hash)) {
          work.discard_ids.push_back(id);
          continue;
        }
        if (auto marked =
                mark_dirty(targets.state, targets.repository, id, node_flags::DirtyDelete, true);
            !marked) {
          return marked;
        }
      }
      auto fresh = load_state_node(*targets.state, *targets.repository, id);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      if (auto e =
              emit_node_change(std::nullopt, side(targets.repository, targets.state, *fresh, id),
                               absent_side(targets.repository, targets.state), node_path, sink,
                               ignored_by(input.filter), ChangeAction::Delete);
          !e) {
        return e;
      }
      continue;
    }
    // A folder that only a scan or a stage recorded: no revision holds what it held.
    if (!find_hash(bases.entries, node.name_hash)) {
      auto added = holds_only_added(targets.repository, targets.state, node, id);
      if (!added) return std::unexpected(std::move(added.error()));
      if (*added) {
        if (update) work.discard_ids.push_back(id);
        continue;
      }
    }
    std::vector<PendingDeletion> pending;
    auto reported = report_missing_subtree(node, node_path, id, sink, pending, targets.repository,
                                           targets.state, input.filter, update);
    if (!reported) return std::unexpected(std::move(reported.error()));
  }

  // Phase 3: entries without a node.
  for (ScanEntry& entry : new_entries) {
    SharedPath path = input.disk_path.join(entry.name);
    // No node for a FIFO, socket or device: nothing of it can be staged, so it is not new
    // (git too leaves such an untracked entry out).
    if (entry.is_special()) continue;
    EntryNode none{std::nullopt, input.target.node_id, targets.repository, targets.state,
                   kNoNode,      input.update_target};
    if (!entry.is_directory()) {
      if (auto r = apply_entry_change(none, path, sink, work.stats, input.filter, 2, std::nullopt,
                                      false);
          !r) {
        return r;
      }
      continue;
    }
    std::string_view text = path.display();
    if (input.skip_dirs && std::find(input.skip_dirs->begin(), input.skip_dirs->end(), text) !=
                               input.skip_dirs->end()) {
      continue;
    }
    const MountEntry* mount = nullptr;
    if (input.mounts) {
      for (const MountEntry& m : *input.mounts) {
        if (m.path == text) mount = &m;
        if (mount) break;
      }
    }
    if (mount) {
      ScanNodeRef ref{mount->repository, mount->state, path, mount->root};
      if (auto r = start_child_scan(
              work, child_input(input, ref, ref, path, empty_mount_list(), empty_skip_list()));
          !r) {
        return r;
      }
      continue;
    }
    if (update) {
      StateNode added;
      added.flags = node_flags::DirtyAdd;
      added.name_hash = entry.name_hash;
      auto id =
          es::with_context<StateError>(add_child_node(*targets.state, *targets.repository,
                                                      input.target.node_id, entry.name, added),
                                       "scan add: failed to add new directory node");
      if (!id) return std::unexpected(std::move(id.error()));
      if (auto r =
              report_new_directory(targets.repository, targets.state, path, sink, work.stats, *id);
          !r) {
        return r;
      }
      if (auto marked = mark_dirty(targets.state, targets.repository, input.target.node_id,
                                   node_flags::Dirty, false);
          !marked) {
        return marked;
      }
      ScanNodeRef child_target{targets.repository, targets.state, path, *id};
      ScanNodeRef child_base{input.base.repository, input.base.state, SharedPath(), kNoNode};
      if (auto r = start_child_scan(work, child_input(input, child_target, child_base, path,
                                                      input.mounts, input.skip_dirs));
          !r) {
        return r;
      }
      continue;
    }
    ScanNodeRef child_target{targets.repository, targets.state, SharedPath(), kNoNode};
    ScanNodeRef child_base{input.base.repository, input.base.state, SharedPath(), kNoNode};
    if (auto r = start_child_scan(work, child_input(input, child_target, child_base, path,
                                                    input.mounts, input.skip_dirs));
        !r) {
      return r;
    }
    if (auto r =
            apply_entry_change(none, path, sink, work.stats, input.filter, 2, std::nullopt, true);
        !r) {
      return r;
    }
  }

  // The child scans end on their own; the level waits for them (ScanLevel).
  return {};
}

struct DiskProbe {
  std::optional<io::IoDirStream> listing;
  std::optional<ScanEntry> plain_file;
};

// What is at `path`: a listing, a plain file, or nothing (no entry, or a link or other special
// file: a path below
// the root is never followed through one; the working-tree root itself may be one). An entry
// that is there but cannot be read fails the scan: taking it for gone would report (and in
// update mode stage) the deletion of everything below it.
std::expected<DiskProbe, StateError> probe_disk_path(const std::filesystem::path& path,
                                                     bool is_root) {
  DiskProbe probe;
  auto metadata = is_root ? io::io_file_metadata(path) : io::io_link_metadata(path);
  if (!metadata) {
    if (metadata.error().kind() == io::IoErrorKind::NotFound) return probe;
    return std::unexpected(
        StateError::with_context(std::move(metadata.error()), "scan add: failed to read metadata"));
  }
  // A FIFO, socket or device is taken as a link (opening a FIFO would block).
  if (metadata->is_symlink() || metadata->kind == io::FileKind::Other) return probe;
  if (metadata->is_dir()) {
    auto listing = io::io_read_dir(path);
    if (!listing) {
      if (listing.error().kind() == io::IoErrorKind::NotFound) return probe;
      return std::unexpected(StateError::with_context(std::move(listing.error()),
                                                      "scan add: failed to list directory"));
    }
    probe.listing = std::move(*listing);
    return probe;
  }
  ScanEntry entry;
  entry.last_write = metadata->last_write_filetime();
  entry.size = metadata->len;
  entry.attributes = metadata->attributes;
  entry.name = facilities::text::path_to_utf8_lossy(path.filename());
  entry.name_hash = name_hash_lowercase(entry.name);
  entry.kind = DiskKind::PlainFile;
  entry.executable = executable_on_disk(*metadata);
  probe.plain_file = std::move(entry);
  return probe;
}

OutputResult scan_directory(io::IoDirStream listing, ScanAddInput& input, rt::WalkQueue& queue,
                            const std::shared_ptr<ScanLevel>& level) {
  const bool update = input.update_target == 1;
  if (update && input.target.node_id == kNoNode && !input.disk_path.empty()) {
    auto id = create_entry_directory_chain(input.target.repository, input.target.state,
                                           input.disk_path.display());
    if (!id) return std::unexpected(std::move(id.error()));
    input.target.node_id = *id;
  }
  LevelWork work;
  work.queue = &queue;
  work.level = level;
  auto by_hash = [](const ChildEntry& a, const ChildEntry& b) { return a.name_hash < b.name_hash; };
  auto targets = build_child_hash_list(input.target);
  if (!targets) return std::unexpected(std::move(targets.error()));
  work.target_children = std::move(*targets);
  std::stable_sort(work.target_children.entries.begin(), work.target_children.entries.end(),
                   by_hash);
  // A status of a tree without staged changes scans one folder of one state as both sides:
  // listed once. Not when the list followed a link (each side opens the linked state).
  const bool one_folder = input.base.repository == input.target.repository &&
                          input.base.state == input.target.state &&
                          input.base.node_id == input.target.node_id &&
                          work.target_children.state == input.target.state &&
                          work.target_children.repository == input.target.repository;
  work.one_folder = one_folder;
  if (one_folder) {
    work.base_children = work.target_children;
  } else {
    auto bases = build_child_hash_list(input.base);
    if (!bases) return std::unexpected(std::move(bases.error()));
    work.base_children = std::move(*bases);
    std::stable_sort(work.base_children.entries.begin(), work.base_children.entries.end(), by_hash);
  }
  work.seen.assign(work.target_children.entries.size(), 0);
  work.target_records.emplace(work.target_children.state.get(),
                              work.target_children.repository.get(), work.target_children.entries);
  work.target_side.list = &work.target_children;
  work.target_side.records = &*work.target_records;
  work.target_side.used.assign(work.target_children.entries.size(), 0);
  if (!one_folder)
    work.base_records.emplace(work.base_children.state.get(), work.base_children.repository.get(),
                              work.base_children.entries);
  work.base_side.list = &work.base_children;
  work.base_side.records = one_folder ? &*work.target_records : &*work.base_records;
  work.base_side.used.assign(work.base_children.entries.size(), 0);

  if (Void done = scan_add_directory(std::move(listing), input, work); !done)
    return std::unexpected(std::move(done.error()));
  level->discard_ids = std::move(work.discard_ids);
  level->discard_repository = work.target_children.repository;
  level->discard_state = work.target_children.state;
  return ScanAddOutput{std::move(work.changes), work.stats.values()};
}

// No node for ids 0 and kNoNode; a node that cannot be loaded is an error (taking it for no
// node would add a second node for the file in update mode).
std::expected<std::optional<StateNode>, StateError> load_scan_node(const ScanNodeRef& ref) {
  if (!valid_id(ref.node_id)) return std::optional<StateNode>();
  auto node = load_state_node(*ref.state, *ref.repository, ref.node_id);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<StateNode>(*node);
}

OutputResult scan_file(const ScanEntry& entry, const ScanAddInput& input) {
  const bool update = input.update_target == 1;
  std::string_view disk = input.disk_path.display();
  if (update && !valid_id(input.target.node_id)) {
    std::size_t slash = disk.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      auto chain = create_entry_directory_chain(input.target.repository, input.target.state,
                                                disk.substr(0, slash));
      if (!chain) return std::unexpected(std::move(chain.error()));
    }
  }
  ScanAddOutput out;
  ScanStats stats;
  ChangeSink sink(out.changes);
  auto loaded_target = load_scan_node(input.target);
  if (!loaded_target) return std::unexpected(std::move(loaded_target.error()));
  auto loaded_base = load_scan_node(input.base);
  if (!loaded_base) return std::unexpected(std::move(loaded_base.error()));
  const std::optional<StateNode>& target = *loaded_target;
  const std::optional<StateNode>& base = *loaded_base;
  if (update && valid_id(input.target.node_id) && !valid_id(input.base.node_id) && target &&
      (target->flags & node_flags::File)) {
    if (auto r =
            report_target_only_file(input.target.repository, input.target.state, input.disk_path,
                                    sink, stats, *target, input.target.node_id, input.filter);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else {
    auto change_class = check_file_entry(target, base, *input.target.repository, entry,
                                         input.disk_path, stats, input.refresh_times.get());
    if (!change_class) return std::unexpected(std::move(change_class.error()));
    EntryNode node{target,
                   std::nullopt,
                   input.target.repository,
                   input.target.state,
                   input.target.node_id,
                   input.update_target};
    if (auto r = apply_entry_change(node, input.disk_path, sink, stats, input.filter, *change_class,
                                    std::nullopt, false);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  out.stats = stats.values();
  return out;
}

OutputResult scan_other(const ScanAddInput& input) {
  ScanAddOutput out;
  if (!valid_id(input.target.node_id)) return out;
  auto node = load_state_node(*input.target.state, *input.target.repository, input.target.node_id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (input.update_target == 1) {
    if (auto marked = mark_dirty(input.target.state, input.target.repository, input.target.node_id,
                                 node_flags::DirtyDelete, true);
        !marked) {
      return std::unexpected(std::move(marked.error()));
    }
  }
  ChangeSink sink(out.changes);
  if (auto e = emit_node_change(
          std::nullopt,
          side(input.target.repository, input.target.state, *node, input.target.node_id),
          absent_side(input.target.repository, input.target.state), input.disk_path, sink,
          ignored_by(input.filter), ChangeAction::Delete);
      !e) {
    return std::unexpected(std::move(e.error()));
  }
  return out;
}

}  // namespace

std::expected<std::uint8_t, StateError> run_file_change_check(std::int64_t ms, std::uint64_t size,
                                                              const Repository& repository,
                                                              const StateNode& node,
                                                              const SharedPath& path,
                                                              bool same_as_base) {
  // Every file of a scan passes here from many threads: without a registered check (the
  // normal case) no lock is taken and nothing is copied.
  if (check_registered().load(std::memory_order_acquire)) {
    FileChangeCheck check;
    {
      std::lock_guard lock(check_lock());
      check = registered_check();
    }
    if (check) return check(ms, size, repository, node, path, same_as_base);
  }
  return builtin_file_change_check(ms, size, repository, node, path, same_as_base);
}

void set_file_change_check(FileChangeCheck check) {
  std::lock_guard lock(check_lock());
  check_registered().store(static_cast<bool>(check), std::memory_order_release);
  registered_check() = std::move(check);
}

namespace {

// A level's own part: its folder's entries (queuing a child scan per folder below), its file,
// or the node of an entry gone from disk.
OutputResult scan_entry(rt::WalkQueue& queue, ScanAddInput input,
                        const std::shared_ptr<ScanLevel>& level) {
  if (!input.mounts) input.mounts = empty_mount_list();
  if (!input.skip_dirs) input.skip_dirs = empty_skip_list();
  if (!input.target.repository || input.target.repository->worktree.empty()) {
    return std::unexpected(StateError::from_message("repository context has no working-tree path"));
  }
  std::filesystem::path absolute = input.target.repository->worktree;
  if (!input.disk_path.empty()) absolute /= std::string(input.disk_path.display());
  auto probed = probe_disk_path(absolute, input.disk_path.empty());
  if (!probed) return std::unexpected(std::move(probed.error()));
  DiskProbe& probe = *probed;
  if (probe.listing) return scan_directory(std::move(*probe.listing), input, queue, level);
  if (probe.plain_file) return scan_file(*probe.plain_file, input);
  return scan_other(input);
}

void scan_level(rt::WalkQueue& queue, ScanAddInput input, const std::shared_ptr<ScanLevel>& level) {
  level->own = scan_entry(queue, std::move(input), level);
  rt::WalkJoin::end(level);
}

// A scan of the whole tree looks at every node of its states but those below ignored or linked
// folders: their blocks are queued to be read side by side from the start, where the levels
// would read them one after another as they reach them, each level waiting on the reads of the
// blocks it shares with others. Not for a side under a view, which may leave most of the tree
// unscanned.
void read_whole_states_ahead(rt::WalkQueue& queue, BlockReadAhead& ahead,
                             const rt::CancellationToken& token, const ScanAddInput& input) {
  if (!input.disk_path.empty()) return;
  for (const ScanNodeRef* side : {&input.target, &input.base}) {
    if (side->node_id != 0 || !side->state || !side->repository) continue;
    const RepositoryFilters* filters = side->repository->filters.get();
    if ((input.filter & kScanViewFilter) && filters && !filters->view.empty()) continue;
    ahead.whole_state(queue, token, side->state, side->repository);
  }
}

}  // namespace

OutputResult scan_add(ScanAddInput input) {
  if (!input.bound) input.bound = std::make_shared<const TaskBound>();
  // Levels off an explicit queue, run by this thread and helpers (a slot of the bound each): no
  // level waits on another, so no width or depth can run a pool or the stack out. A check that
  // throws fails the scan as "Task failure" with its text once the other levels ended.
  OutputResult out = ScanAddOutput{};
  const auto bound = input.bound;
  BlockReadAhead ahead;
  const rt::CancellationToken token = rt::current_task_token();
  auto walked = run_tree_walk(*bound, [&](rt::WalkQueue& queue) {
    read_whole_states_ahead(queue, ahead, token, input);
    scan_level(queue, std::move(input), std::make_shared<ScanLevel>(nullptr, 0, &out));
  });
  if (!walked) return std::unexpected(task_failure<StateError>(walked.error()));
  return out;
}

std::expected<std::uint32_t, StateError> create_entry_directory_chain(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path) {
  std::uint32_t current = 0;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty()) continue;
    std::uint64_t hash = name_hash_lowercase(piece);
    if (auto found = find_child_node(*state, *repository, current, hash)) {
      current = *found;
      continue;
    }
    StateNode node;
    node.flags = node_flags::DirtyAdd;
    node.name_hash = hash;
    auto added =
        es::with_context<StateError>(add_child_node(*state, *repository, current, piece, node),
                                     "scan add: failed to create entry directory node");
    if (!added) return std::unexpected(std::move(added.error()));
    current = *added;
  }
  return current;
}

std::expected<void, StateError> clear_stale_dirty(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::uint32_t id) {
  if (!valid_id(id)) return {};
  std::uint32_t parent = kNoNode;
  if (auto cleared = clear_node_dirty(state, repository, id, &parent); !cleared) return cleared;
  return clean_ancestors(state, repository, parent);
}

namespace {
// Sets a link field of node `id` from `from` to `to` under its block's write lock; false when
// it no longer holds `from` (another task changed the chain meanwhile).
bool relink(const RevisionState& state, const NodeBlockHandle& block, std::uint32_t id,
            std::uint32_t StateNode::*field, std::uint32_t from, std::uint32_t to) {
  bool was_clear;
  {
    auto guard = block->write();
    StateNode& live = guard->image->nodes[node_slot(id)];
    if (live.*field != from) return false;
    live.*field = to;
    was_clear = guard->mark_modified();
  }
  if (was_clear) state_track_handle(state, block, node_block_index(id));
  return true;
}
}  // namespace

std::expected<void, StateError> unlink_and_free_node(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::uint32_t id) {
  std::uint32_t index = node_block_index(id);
  auto block = ensure_state_block_loaded(*state, *repository, index);
  if (!block) return std::unexpected(std::move(block.error()));
  StateNode node = read_node_record(**block, node_slot(id));
  const std::uint32_t parent = node.parent;
  for (;;) {
    auto parent_block = ensure_state_block_loaded(*state, *repository, node_block_index(parent));
    if (!parent_block) return std::unexpected(std::move(parent_block.error()));
    StateNode parent_node = read_node_record(**parent_block, node_slot(parent));
    bool found = false, changed = false;
    if (parent_node.child == id) {
      found = relink(*state, *parent_block, parent, &StateNode::child, id, node.sibling);
      changed = !found;
    } else {
      WalkCheckState walk = WalkCheckState::for_parent(parent);
      for (std::uint32_t c = parent_node.child; !ends_chain(c);) {
        auto c_block = ensure_state_block_loaded(*state, *repository, node_block_index(c));
        if (!c_block) return std::unexpected(std::move(c_block.error()));
        StateNode c_node = read_node_record(**c_block, node_slot(c));
        if (auto step = check_walk_step(c_node.parent, c, parent, walk); !step) {
          return std::unexpected(std::move(step.error()));
        }
        if (c_node.sibling == id) {
          found = relink(*state, *c_block, c, &StateNode::sibling, id, node.sibling);
          changed = !found;
          break;
        }
        c = c_node.sibling;
      }
    }
    if (changed) continue;  // a concurrent edit moved the link: walk again
    if (!found) {
      std::string chain = describe_node_chain(*state, *repository, parent);
      return std::unexpected(StateError::from_string(fmt::format(
          "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags={:#x}) not in "
          "parent.child chain (observed: {})",
          id, parent, node.sibling, node.flags, chain)));
    }
    break;
  }
  bool was_clear;
  {
    auto guard = (*block)->write();
    free_node_slot(*guard, index, node_slot(id));
    was_clear = guard->mark_modified();
  }
  if (was_clear) {
    state_track_handle(*state, *block, index);
    state_mark_modified(*state);
  }
  return {};
}

namespace {
// Frees every node below folder `id`, each after what lies below it (a freed folder's chain
// cannot be walked). Off an explicit stack of the folders being emptied; a chain that leads
// back to a folder on it fails instead of running for ever.
std::expected<void, StateError> free_nodes_below(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::uint32_t id) {
  std::vector<std::uint32_t> open{id};
  while (!open.empty()) {
    const std::uint32_t folder = open.back();
    auto record = load_state_node(*state, *repository, folder);
    if (!record) return std::unexpected(std::move(record.error()));
    if (folder != id && (!record->is_directory() || ends_chain(record->child))) {
      if (auto freed = unlink_and_free_node(repository, state, folder); !freed) return freed;
      open.pop_back();
      continue;
    }
    if (ends_chain(record->child)) {
      open.pop_back();
      continue;
    }
    const std::uint32_t child = record->child;
    auto child_record = load_state_node(*state, *repository, child);
    if (!child_record) return std::unexpected(std::move(child_record.error()));
    WalkCheckState walk = WalkCheckState::for_parent(folder);
    if (auto step = check_walk_step(child_record->parent, child, folder, walk); !step) return step;
    if (std::find(open.begin(), open.end(), child) != open.end()) {
      return std::unexpected(StateError::from_string(
          fmt::format("Discard hierarchy broken: node {} lies below itself", child)));
    }
    open.push_back(child);
  }
  return {};
}
}  // namespace

std::expected<void, StateError> discard_collected_files(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::vector<std::uint32_t> ids) {
  if (ids.size() >= 2) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  for (std::uint32_t id : ids) {
    auto node = load_state_node(*state, *repository, id);
    if (!node) continue;
    if (node->flags & node_flags::Discarded) continue;
    std::uint32_t parent = node->parent;
    if (node->is_directory()) {
      if (auto below = free_nodes_below(repository, state, id); !below) return below;
    }
    if (auto unlinked = unlink_and_free_node(repository, state, id); !unlinked) return unlinked;
    state_mark_modified(*state);
    if (auto cleaned = clean_ancestors(state, repository, parent); !cleaned) return cleaned;
  }
  return {};
}

std::expected<std::vector<std::string>, StateError> collect_link_paths(
    const SharedState& state, const std::shared_ptr<const Repository>& repository) {
  auto links = get_link_list(*state, *repository);
  if (!links) return std::unexpected(std::move(links.error()));
  std::vector<std::string> paths;
  paths.reserve(links->size());
  for (const LinkRecord& link : *links) {
    auto path = resolve_node_path(*state, *repository, load_u32(&link[64]));
    if (!path) return std::unexpected(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::expected<ScanAddOutput, StateError> scan_working_tree(
    const SharedPath& path, const std::shared_ptr<const Repository>& target_repository,
    const SharedState& target, const std::shared_ptr<const Repository>& base_repository,
    const SharedState& base, MountList mounts, std::uint32_t target_id, std::uint32_t base_id,
    std::uint16_t filter) {
  auto links = collect_link_paths(base, base_repository);
  if (!links) return std::unexpected(std::move(links.error()));
  ScanAddInput input;
  input.target = ScanNodeRef{target_repository, target, path, target_id};
  input.base = ScanNodeRef{base_repository, base, path, base_id};
  input.disk_path = path;
  input.mounts = std::move(mounts);
  input.skip_dirs = std::make_shared<const std::vector<std::string>>(std::move(*links));
  input.filter = filter;
  input.update_target = 0;
  return scan_add(std::move(input));
}

}  // namespace vorn::revision
