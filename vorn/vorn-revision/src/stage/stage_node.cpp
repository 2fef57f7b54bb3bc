/*
 * Brings state nodes in line with entries on disk, marking what differs as staged and dirty and
 * reporting it through counters and events. One route handles a single entry: it finds the node,
 * replaces it when file and directory have swapped, settles a name that differs in letter case,
 * and then checks the content. The other adds a run of new entries at once, with the marks and
 * counts the first route would give. Content checks record modification times in the mutable
 * store, so an untouched file can later be passed without reading it.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "facilities/json/json_writer.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/uuid.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/stage/stage_delete.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/fs/symlink_node.hpp"
#include "vorn-storage/file_compare.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;

namespace stage_detail {

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo))
    base::vorn_log(base::kLogInfo, kStageTarget, message);
}

bool call_forced() {
  auto context = current_execution_context();
  return context && context->globals.force;
}

bool call_dry_run() {
  auto context = current_execution_context();
  return context && context->globals.dry_run;
}

StateNodeRef ref_of(std::uint32_t node, const Repository& repository, const RevisionState& state) {
  return StateNodeRef{node, repository.repository_id, state_address(state)};
}

// The event texts are built only for a call that takes events, through the exact writer: a
// JSON document of three fields was most of the cost of reporting a file. A text that is not
// UTF-8 goes through the document, which writes such bytes replaced.
void emit_stage_file(std::uint8_t action, std::string_view path,
                     const std::optional<std::string>& from) {
  auto context = current_execution_context();
  if (!context || !context->emit) return;
  // The action number is a position in the wire names, so the callers' numbers must follow the
  // order of that table.
  const std::string_view name = es::WireNames<es::VornChangeAction>::names.at(action);
  const std::string_view from_path = from ? std::string_view(*from) : std::string_view();
  facilities::json::JsonWriter w;
  // Actions by name and `fromPath` always present: the record's readers require both.
  w.begin_object();
  w.key("fromPath");
  bool exact = w.string(from_path).has_value();
  w.key("path");
  // The write stands before the test of exact, so path goes into the document even when fromPath
  // has failed. The other way round, && would skip it.
  exact = w.string(path).has_value() && exact;
  w.key("action");
  (void)w.string(name);
  w.end_object();
  if (exact) return context->emit("fileStageFile", w.text());
  // The keys follow the same order as above and ordered_json keeps it, so both routes give the
  // same layout.
  nlohmann::ordered_json event{
      {"fromPath", std::string(from_path)}, {"path", std::string(path)}, {"action", name}};
  context->emit("fileStageFile", facilities::json::dump_lossy(event));
}

// The arguments run path first and then action, the reverse of emit_stage_file.
void emit_unstage_file(std::string_view path, std::uint8_t action) {
  auto context = current_execution_context();
  if (!context || !context->emit) return;
  const std::string_view name = es::WireNames<es::VornChangeAction>::names.at(action);
  facilities::json::JsonWriter w;
  w.begin_object();
  w.key("path");
  const bool exact = w.string(path).has_value();
  w.key("action");
  (void)w.string(name);
  w.end_object();
  if (exact) return context->emit("fileUnstageFile", w.text());
  nlohmann::ordered_json event{{"path", std::string(path)}, {"action", name}};
  context->emit("fileUnstageFile", facilities::json::dump_lossy(event));
}

// True means the path is to be passed over. A true result of check_path_not_ignored is used in
// that sense throughout this code, despite its name.
bool excluded(const Repository& repository, const SharedPath& path, bool is_directory) {
  return check_path_not_ignored(repository.filters.get(), path, is_directory,
                                kScanIgnoreFilter | kScanViewFilter);
}

// When the resolved node lies in the repository at hand, the given state is returned and nothing
// is opened. Otherwise the node, repository and state address are packed as a link target and that
// state is opened, with context as the error text.
std::expected<OpenedState, StateError> open_resolved_owner(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const ResolvedNode& resolved, std::string_view context) {
  if (resolved.repository_id == repository->repository_id) return OpenedState{repository, state};
  LinkTarget target;
  target.node = resolved.node;
  target.repository = resolved.repository_id;
  target.state_address = resolved.state;
  return es::with_context<StateError>(open_link_state(repository, state, target), context);
}

}  // namespace stage_detail

using namespace stage_detail;

namespace {

// The values are positions in the kDir and kFile tables of stage_node and in the wire names used
// for events, so a change to one has to be made in all of them.
constexpr std::uint8_t kActionKeep = 0, kActionAdd = 1, kActionMove = 3;
constexpr std::int64_t kRecordGuardMs = 2000;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The repository's own files: never staged.
bool own_file(std::string_view name) {
  // The test looks at the name alone, so "map.txt~base" is passed over whatever directory it lies
  // in. Both stage_node and stages_as_new_node ask this before they look at force, so a forced
  // call does not stage these names either.
  return name == ".hvc" || name == ".vorn" || io::is_temp_beside_name(name) ||
         ends_with(name, "~base") || ends_with(name, "~theirs");
}

// Zero means the caller asked for nothing special. Non-zero flags replace the ordinary ones rather
// than joining them.
std::uint16_t staged_or(std::uint16_t node_flags, std::uint16_t ordinary) {
  return node_flags ? node_flags : ordinary;
}

// A conflict stays open until the resolved bits are set as well. While it is open, stage_node
// stages the node even if its content is unchanged.
bool unresolved_conflict(std::uint16_t flags) {
  return has_all(flags, nf::StagedMergeConflict) && !has_all(flags, nf::StagedMergeResolved);
}

std::expected<void, StateError> mark_staged(const Repository& repository,
                                            const RevisionState& state, std::uint32_t id,
                                            std::uint16_t flags) {
  return es::with_context<StateError>(mark_node_staged(state, repository, id, flags, true),
                                      "Failed to mark node as staged");
}

// The mode bits a file node records for the entry on disk: a link's, else the execute bit.
std::uint16_t entry_mode(const StageEntryMeta& meta) {
  // A link is tested first, so an execute bit reported for it is not recorded.
  if (meta.is_symlink()) return kModeSymlink;
  return meta.executable ? kModeExecutable : 0;
}

// A regular file on disk over a plain file node whose execute bit differs from the file's.
bool execute_bit_changed(const StageEntryMeta& meta, const StateNode& node) {
  // Both sides are reduced to a bool before comparing: mode 0 against an executable file gives
  // false != true, which is a change. Links are left out on either side, since entry_mode gives
  // them a mode of their own.
  return meta.kind == io::FileKind::File && !node.is_symlink() &&
         ((node.mode & kModeExecutable) != 0) != meta.executable;
}

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::uint64_t> recorded_file_mtime(const Repository& repository,
                                                 std::string_view path) {
  // A missing store and a missing entry look the same to the caller: both give nullopt and lead to
  // a content comparison.
  if (!repository.mutable_store) return std::nullopt;
  auto v =
      repository.mutable_store->get(repository.partition(), file_mtime_key_of(repository, path), 0);
  if (!v) return std::nullopt;
  std::uint64_t ms = 0;
  // The time sits in the first 8 bytes of the value, in the machine's own byte order, just as
  // check_file_modified writes it. The two copies must change together.
  std::memcpy(&ms, v->bytes.data(), 8);
  return ms;
}

// Returns 0 when the recorded time matches, 1 when the content was compared and is equal, 2 when
// it could not be compared, 3 when the size differs and 4 when the content differs. stage_node
// takes 3 and 4 as an edit.
std::expected<std::uint8_t, StateError> check_file_modified(
    std::int64_t modified_ms, std::uint64_t size, const Repository& repository,
    const StateNode& node, const SharedPath& path, const FileCheckInputs& inputs) {
  if (size != node.size) return 3;
  // The size test has to come first: a matching time returns without reading the file, so a
  // resized file with the same time would otherwise pass as unchanged.
  if (inputs.consult_recorded) {
    auto recorded = recorded_file_mtime(repository, path.display());
    if (recorded && static_cast<std::int64_t>(*recorded) == modified_ms) return 0;
  }
  const fs::path disk = repository.worktree / std::string(path.display());
  // The answer is nested. An empty outer value means the entry is not compared as a link and goes
  // on to the file comparison, an empty inner one means the comparison failed, and the bool tells
  // whether the two match.
  if (auto link = link_matches_node(disk, node)) {
    // A link is compared by its text, never by what it points at.
    if (!*link) return 2;
    if (!**link) return 4;
  } else {
    // Compared with the node's stored list where the local store has it: an edited file is
    // read up to its first differing piece, and an unchanged one is hashed at the stored cuts
    // without being chunked again. Without the list the file is chunked and hashed whole.
    storage::ReadContext context;
    context.use_remote = false;
    context.local = repository.immutable_store;
    context.partition = repository.partition();
    auto same = storage::compare_file_with_stored(context, disk, size, node_address(node));
    if (!same) return 2;
    if (!*same) return 4;
  }
  // Zero for now_ms means the clock is read here. A time is recorded only when it is at least 2000
  // ms old, since a second write soon after the first could leave the same time and be missed. A
  // file modified at 10000 is not recorded at 11500 but is at 12000. The result of the store is
  // ignored, as a lost record costs only another comparison later.
  const std::int64_t now = inputs.now_ms ? inputs.now_ms : wall_clock_ms();
  if (inputs.may_record && !call_dry_run() && repository.mutable_store &&
      now - modified_ms >= kRecordGuardMs) {
    es::Hash value;
    std::uint64_t ms = static_cast<std::uint64_t>(modified_ms);
    std::memcpy(value.bytes.data(), &ms, 8);
    (void)repository.mutable_store->store(repository.partition(),
                                          file_mtime_key_of(repository, path.display()), value, 0);
  }
  return 1;
}

bool stages_as_new_node(std::string_view name, const SharedPath& path, bool is_directory,
                        const Repository& repository, bool force) {
  // An empty name or "." stands for the directory itself rather than for an entry in it. force
  // lifts the filters below but not this line.
  if (name.empty() || name == "." || own_file(name)) return false;
  return force || !path_is_ignored(repository.filters.get(), path, is_directory,
                                   kScanIgnoreFilter | kScanViewFilter);
}

// Neither existing nodes nor ignore rules are checked here, so the caller must have settled both
// for the entries it passes. The result can carry nodes and an error together; nodes then covers
// the entries added before the failure, in order.
StagedNewEntries stage_new_nodes(std::span<const NewStageEntry> entries,
                                 const std::shared_ptr<const Repository>& repository,
                                 const SharedState& state, const StageScope& scope,
                                 std::uint32_t parent) {
  const Repository& repo = *repository;
  const RevisionState& st = *state;
  const StageOptions& options = scope.options;
  StageSharedContext& shared = *scope.shared;
  using C = StageSharedContext;
  StagedNewEntries out;
  if (entries.empty()) return out;

  // Each node is stored with the flags marking it staged and dirty would give it.
  const std::uint16_t staged = staged_or(options.node_flags, nf::StagedAdd);
  // This is the merge rule of mark_staged_node_dirty, applied once for the whole run.
  const bool dirty = !has_all(options.node_flags, nf::StagedMerge);
  // The files' ids made for the run together: one by one, each took the generator's lock and a
  // read of the kernel's random source.
  std::vector<facilities::text::Uuid> ids;
  if (!options.file_id) {
    // Only entries that are not directories need an id, so the run is sized by them. A file_id
    // from the options is used for all files instead, and then no ids are made.
    ids.resize(static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(),
        [](const NewStageEntry& e) { return !e.meta.is_directory(); })));
    facilities::text::uuid_v7_run(ids);
  }
  std::size_t next_id = 0;
  std::vector<NewChildNode> nodes;
  nodes.reserve(entries.size());
  for (const NewStageEntry& entry : entries) {
    StateNode fresh;
    fresh.name_hash = name_hash_lowercase(entry.name);
    if (!entry.meta.is_directory()) {
      fresh.flags = nf::File;
      fresh.mode = entry_mode(entry.meta);
      fresh.size = entry.meta.size;
      // next_id moves on for files alone. In a run of directory, file, directory, file, the files
      // take ids 0 and 1, which matches the count made above.
      const auto context = options.file_id ? *options.file_id : ids[next_id++].bytes;
      // The 16 id bytes go to bytes 32 to 47 of the address; the bytes before them stay as a fresh
      // node has them.
      std::memcpy(fresh.address.data() + 32, context.data(), 16);
    }
    // The staged flags are worked out first and the dirty step builds on their result, the same
    // order as the marking calls in stage_node.
    fresh.flags = staged_flags_after(fresh.flags, staged);
    if (dirty) fresh.flags = dirty_flags_after(fresh.flags, nf::DirtyAdd);
    nodes.push_back({entry.name, fresh});
  }
  AddedChildNodes added = add_child_nodes(st, repo, parent, nodes);
  // Adding can stop part way, so the parent is marked as soon as at least one node went in. A
  // failed mark returns before nodes is filled, and the result then holds just the error.
  if (!added.ids.empty()) {
    // The ancestors' marks, as the first node's marking would have set them.
    if (auto s = mark_node_staged(st, repo, parent, nf::Staged, false); !s) {
      out.error = StateError::with_context(std::move(s.error()), "Failed to mark node as staged");
      return out;
    }
    if (dirty) {
      if (auto d = mark_node_dirty(st, repo, parent, nf::Dirty, false); !d) {
        out.error =
            StateError::with_context(std::move(d.error()), "Failed to mark staged node as dirty");
        return out;
      }
    }
    if (scope.links) scope.links->mark_changed(repo.repository_id);
  }
  out.nodes.reserve(added.ids.size());
  // The state's address, read once for the run: each read takes the state's lock.
  const es::Hash address = added.ids.empty() ? es::Hash{} : state_address(st);
  // The ids run in step with entries from the front, so k picks the entry that belongs to the
  // node. With five entries and three ids, three are counted and reported and the last two are
  // not.
  for (std::size_t k = 0; k < added.ids.size(); ++k) {
    if (entries[k].meta.is_directory()) {
      shared.add(C::Directories);
      shared.add(C::DirectoryAdd);
    } else {
      shared.add(C::Files);
      shared.add(C::FileAdd);
      emit_stage_file(kActionAdd, entries[k].path.display(), std::nullopt);
    }
    out.nodes.push_back(StateNodeRef{added.ids[k], repo.repository_id, address});
  }
  // The nodes are already listed by now, so those added before the failure are returned beside the
  // error.
  if (added.error) {
    out.error =
        StateError::with_context(std::move(*added.error), "Failed to add a node to revision tree");
  }
  return out;
}

// Returns a reference to the entry's node, or none() when the entry is passed over. A new node is
// added and returned early; the steps after that deal with one that already exists. They share
// action: a revival or a move sets it first, and the content check fills it only if it is still
// empty. An error can come after the state has been changed, and this function does not undo those
// changes.
std::expected<StateNodeRef, StateError> stage_node(
    const StageEntryMeta& meta, std::string name, ChildHint hint,
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const fs::path& parent_dir, const SharedPath& parent_path, const StageScope& scope,
    std::uint32_t parent) {
  const Repository& repo = *repository;
  const RevisionState& st = *state;
  const StageOptions& options = scope.options;
  StageSharedContext& shared = *scope.shared;
  using C = StageSharedContext;

  auto ref = [&](std::uint32_t id) {
    return hint.state_address ? StateNodeRef{id, repo.repository_id, *hint.state_address}
                              : ref_of(id, repo, st);
  };
  // This is the top directory itself: there is no name to look up, so parent is the answer.
  if (parent_path.empty() && (name.empty() || name == ".")) return ref(parent);
  if (own_file(name)) return StateNodeRef::none();
  const bool force = call_forced();
  SharedPath child_path = parent_path.join(name);
  // A name a node cannot hold, asked for by path: passed over, as the listing passes it over.
  if (auto why = refused_name_reason(name)) {
    info(fmt::format("Skipping entry whose name a node cannot hold: {}",
                     facilities::text::utf8_lossy(child_path.display())));
    report_refused_path(child_path, *why);
    return StateNodeRef::none();
  }
  const bool entry_is_dir = meta.is_directory();
  if (!force && excluded(repo, child_path, entry_is_dir)) return StateNodeRef::none();
  const std::uint64_t hash = name_hash_lowercase(name);

  // Lookup searches under parent and Node takes the id given. Another kind of hint leaves kNoNode,
  // so the entry is added without a search; the caller must then know that no such child exists.
  std::uint32_t node = kNoNode;
  if (hint.kind == ChildHint::Kind::Lookup) {
    auto found = find_child_node(st, repo, parent, hash);
    if (found) {
      node = *found;
    } else if (found.error().kind() != es::Kind::NodeNotFound) {
      return std::unexpected(
          StateError::with_context(std::move(found.error()), "Failed to find subnode"));
    }
  } else if (hint.kind == ChildHint::Kind::Node) {
    node = hint.node;
  }

  // The found node's block, looked up once: each look-up takes the state's shared lock.
  NodeBlockHandle found_block;
  if (node != kNoNode) {
    auto block = hint.kind == ChildHint::Kind::Node && hint.block
                     ? std::expected<NodeBlockHandle, StateError>(hint.block)
                     : es::with_context<StateError>(
                           ensure_state_block_loaded(st, repo, node_block_index(node)),
                           "Failed deserializing state node block");
    if (!block) return std::unexpected(std::move(block.error()));
    found_block = *block;
    const StateNode record = read_node_record(**block, node_slot(node));
    // Link outweighs File here: a link node is expected to be a directory on disk, even with the
    // File bit set.
    const bool wants_dir = !(record.flags & nf::File) || (record.flags & nf::Link);
    if (wants_dir != entry_is_dir) {
      info(fmt::format("Directory/file different, stage delete of node {} and recreate new node",
                       node));
      if (auto deleted = stage_delete_walk(repository, state, shared, scope.links.get(), node,
                                           options.node_flags);
          !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      // Clearing the id sends control to the add below, which returns before found_block is used
      // again. The walk has only marked the old node as deleted; the entry gets a node of its own.
      node = kNoNode;
    }
  }

  if (node == kNoNode) {
    StateNode fresh;
    fresh.name_hash = hash;
    if (!entry_is_dir) {
      fresh.flags = nf::File;
      fresh.mode = entry_mode(meta);
      fresh.size = meta.size;
      const auto context = options.file_id ? *options.file_id : facilities::text::uuid_v7().bytes;
      std::memcpy(fresh.address.data() + 32, context.data(), 16);
    }
    auto added = es::with_context<StateError>(add_child_node(st, repo, parent, name, fresh),
                                              "Failed to add a node to revision tree");
    if (!added) return std::unexpected(std::move(added.error()));
    if (auto s = mark_staged(repo, st, *added, staged_or(options.node_flags, nf::StagedAdd)); !s)
      return std::unexpected(std::move(s.error()));
    // node_flags is passed as the caller gave it, not as staged_or filled it in, since only a
    // merge asked for by the caller skips the dirty mark.
    if (auto d = mark_staged_node_dirty(repo, st, *added, nf::DirtyAdd, options.node_flags); !d)
      return std::unexpected(std::move(d.error()));
    if (scope.links) scope.links->mark_changed(repo.repository_id);
    if (entry_is_dir) {
      shared.add(C::Directories);
      shared.add(C::DirectoryAdd);
    } else {
      shared.add(C::Files);
      shared.add(C::FileAdd);
      emit_stage_file(kActionAdd, child_path.display(), std::nullopt);
    }
    return ref(*added);
  }

  // Existing node.
  auto block = found_block ? std::expected<NodeBlockHandle, StateError>(found_block)
                           : es::with_context<StateError>(
                                 ensure_state_block_loaded(st, repo, node_block_index(node)),
                                 "Failed deserializing state node block");
  if (!block) return std::unexpected(std::move(block.error()));
  // This is a copy, so what the steps below write to the block is not seen in it. Later tests of
  // record.flags judge the node as it was on entry, before a revival or a move.
  StateNode record = read_node_record(**block, node_slot(node));
  std::optional<std::uint8_t> action;
  std::optional<std::string> from_path;

  // The entry is on disk although its node was staged for deletion, so that node is revived
  // instead of a second one being added.
  if (has_all(record.flags, nf::StagedDelete)) {
    {
      auto guard = (*block)->write();
      std::uint16_t& f = guard->image->nodes[node_slot(node)].flags;
      // Both masks keep bits 0 to 2 and bit 15; a dirty node also keeps bit 3 and bits 5 to 9. The
      // two lowest bits, which stage_path_from_node compares to tell kinds apart, survive either
      // way. The clearing must come before the marks below, or it would wipe flags they had just
      // set.
      f &= (f & nf::Dirty) ? 0x83EF : 0x8007;
      if (guard->mark_modified()) {
        state_track_handle(st, *block, node_block_index(node));
        state_mark_modified(st);
      }
    }
    if (auto s = mark_staged(repo, st, node, staged_or(options.node_flags, nf::StagedModify)); !s)
      return std::unexpected(std::move(s.error()));
    if (auto d = mark_staged_node_dirty(repo, st, node, nf::DirtyModify, options.node_flags); !d)
      return std::unexpected(std::move(d.error()));
    if (scope.links) scope.links->mark_changed(repo.repository_id);
    // Counter and event will say add, although the flags default to StagedModify.
    action = kActionAdd;
  }

  // Name case.
  std::string node_name;
  if (auto names = load_block_names(repo, **block); names) {
    auto guard = (*block)->read();
    auto n = block_node_name(*guard, node_slot(node));
    if (!n)
      return std::unexpected(
          StateError::with_context(std::move(n.error()), "Failed to resolve node name"));
    // Copied into a string because the name is read from the block under a read guard that ends
    // with this scope.
    node_name = std::string(*n);
  } else {
    return std::unexpected(
        StateError::with_context(std::move(names.error()), "Failed to resolve node name"));
  }
  // A lookup goes by the hash of the lowercase name, so "Readme" in the state and "README" on disk
  // meet in the same node and differ only here.
  if (node_name != name) {
    const fs::path entry_disk = parent_dir / name, node_disk = parent_dir / node_name;
    switch (options.case_change) {
      case CaseChangeMode::Error:
        base::vorn_log(
            base::kLogFatal, "vorn_revision::error",
            fmt::format("Node name {} does not match file system name {} in path {} - use case "
                        "rename if you want to rename the repository to match the file system, "
                        "or case keep if you want to update the file system to match the "
                        "repository",
                        node_name, name, parent_path.display()));
        return std::unexpected(StateError::from_message("A name case mismatch was detected"));
      case CaseChangeMode::Keep: {
        info(fmt::format("Case mismatch handling, keep node and update file system to match {}",
                         node_name));
        // A result of 3 means both spellings exist side by side. Two files stop the staging, as
        // one would have to give way to the other; directories go on to the rename.
        const std::uint64_t both = filesystem_names_all_exist(parent_dir, {node_name, name});
        if (both == 3 && !entry_is_dir) {
          base::vorn_log(base::kLogFatal, "vorn_revision::error",
                         fmt::format("Files {} and {} differ only in letter case - remove one "
                                     "before staging",
                                     entry_disk.string(), node_disk.string()));
          return std::unexpected(StateError::from_message("A name case mismatch was detected"));
        }
        if (auto moved = rename_case_variant(entry_disk, node_disk); !moved)
          return std::unexpected(std::move(moved.error()));
        // The content check and the event build on child_path, so it has to follow the spelling
        // now on disk. This must come after the rename, or the check could look for a file that is
        // not there yet.
        name = node_name;
        child_path = parent_path.join(name);
        break;
      }
      case CaseChangeMode::Rename: {
        info(fmt::format("Case mismatch handling, staging a move of node from {} to {}", node_name,
                         name));
        // The direction is the reverse of Keep: the state takes its name from the disk. The disk
        // is touched only when both spellings exist as directories, which are then brought under
        // the new one.
        const std::uint64_t both = filesystem_names_all_exist(parent_dir, {node_name, name});
        if (both == 3) {
          if (!entry_is_dir) {
            base::vorn_log(base::kLogFatal, "vorn_revision::error",
                           fmt::format("Files {} and {} differ only in letter case - remove one "
                                       "before staging",
                                       node_disk.string(), entry_disk.string()));
            return std::unexpected(StateError::from_message("A name case mismatch was detected"));
          }
          info(
              fmt::format("Case rename: old path {} still exists alongside {}, unifying file "
                          "system",
                          node_disk.string(), entry_disk.string()));
          if (auto moved = rename_case_variant(node_disk, entry_disk); !moved)
            return std::unexpected(std::move(moved.error()));
        }
        {
          auto guard = (*block)->write();
          StateNode& slot = guard->image->nodes[node_slot(node)];
          // Offset and length together say where the block holds the name, so both are replaced
          // under the same write guard. A failure returns before the new values are assigned.
          auto stored = store_node_name(*guard, name, slot.name_offset, slot.name_length);
          if (!stored) {
            return std::unexpected(StateError::with_context(std::move(stored.error()),
                                                            "storing node name on stage move"));
          }
          slot.name_offset = stored->first;
          slot.name_length = stored->second;
          slot.name_hash = hash;
          if (guard->mark_modified()) {
            state_track_handle(st, *block, node_block_index(node));
            state_mark_modified(st);
          }
        }
        if (auto s = mark_staged(repo, st, node, staged_or(options.node_flags, nf::StagedMove)); !s)
          return std::unexpected(std::move(s.error()));
        if (scope.links) scope.links->mark_changed(repo.repository_id);
        // This replaces an add set by a revival, so a node both revived and renamed is reported as
        // a move. from_path holds the old spelling in the same directory.
        action = kActionMove;
        from_path = std::string(parent_path.join(node_name).display());
        break;
      }
    }
  }

  const bool merge = has_all(options.node_flags, nf::StagedMerge);
  const bool conflict = unresolved_conflict(record.flags);
  // A node that was staged on entry is not checked again unless the call is forced, is a merge, or
  // meets an open conflict. It still reaches the counters at the end.
  const bool already = (record.flags & nf::Staged) && !force && !merge && !conflict;
  if (!already) {
    // DirtyAdd tells an added node from an edited one. Such a node has to go on being staged as an
    // add, even if its content has changed since.
    const bool was_added = has_all(record.flags, nf::DirtyAdd);
    bool changed = false;
    if (entry_is_dir) {
      // A directory has no content to compare. It counts as changed when it carries a mode, which
      // is reset to 0, or when it was added earlier.
      if (record.mode != 0) {
        record.mode = 0;
        changed = true;
      } else {
        changed = was_added;
      }
    } else {
      FileCheckInputs inputs;
      // A node that was staged on entry gets no recorded time from this check.
      inputs.may_record = !(record.flags & nf::Staged);
      auto outcome = es::with_context<StateError>(
          check_file_modified(meta.modified_ms, meta.size, repo, record, child_path, inputs),
          "Failed to determine if file is modified");
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      // Outcomes 0, 1 and 2 go on to the execute bit test instead. For an edit the node takes the
      // new size and mode, a link becomes a plain file and child is cleared; the address is not
      // touched here.
      if (*outcome == 3 || *outcome == 4) {
        record.flags = static_cast<std::uint16_t>((record.flags & ~nf::Link) | nf::File);
        record.child = 0;
        record.mode = entry_mode(meta);
        record.size = meta.size;
        changed = true;
      } else if (execute_bit_changed(meta, record)) {
        // Same content, but made executable or no longer so: a change of its own.
        record.mode = entry_mode(meta);
        changed = true;
      } else {
        changed = was_added;
      }
    }
    // A forced call, a merge or an open conflict stages the node even when the check found nothing
    // new.
    if (!changed && (force || merge || conflict)) changed = true;
    if (changed) {
      {
        auto guard = (*block)->write();
        StateNode& slot = guard->image->nodes[node_slot(node)];
        // Only the fields the change detection set; the flags a move or re-add set stay.
        slot.mode = record.mode;
        slot.size = record.size;
        // A directory's child starts the chain of its entries and must survive, while a file takes
        // the value from record.
        slot.child = entry_is_dir ? slot.child : record.child;
        if (!entry_is_dir)
          slot.flags = static_cast<std::uint16_t>((slot.flags & ~nf::Link) | nf::File);
        if (guard->mark_modified()) {
          state_track_handle(st, *block, node_block_index(node));
          state_mark_modified(st);
        }
      }
      // Flags from the caller win. Without them an added file that is edited again gets StagedAdd
      // and DirtyAdd, not the modify pair, so it does not turn into a change of something that
      // never existed before.
      if (auto s = mark_staged(
              repo, st, node,
              staged_or(options.node_flags, was_added ? nf::StagedAdd : nf::StagedModify));
          !s) {
        return std::unexpected(std::move(s.error()));
      }
      if (auto d = mark_staged_node_dirty(
              repo, st, node, was_added ? nf::DirtyAdd : nf::DirtyModify, options.node_flags);
          !d) {
        return std::unexpected(std::move(d.error()));
      }
      if (scope.links) scope.links->mark_changed(repo.repository_id);
      // A move or revival set earlier is kept. kActionKeep is 0, the position of the modify
      // counters.
      if (!action) action = was_added ? kActionAdd : kActionKeep;
    }
  }

  const bool dir_node = record.is_directory();
  // The total grows for an existing node that gets this far, changed or not. Without an action
  // there is no further counter and no event.
  shared.add(dir_node ? C::Directories : C::Files);
  if (action) {
    // The order is modify 0, add 1, delete 2, move 3, copy 4, and this function sets 0, 1 or 3. An
    // edited file has action 0 and counts as FileModify; a directory renamed in case has 3 and
    // counts as DirectoryMove.
    static constexpr C::Counter kDir[] = {C::DirectoryModify, C::DirectoryAdd, C::DirectoryDelete,
                                          C::DirectoryMove, C::DirectoryCopy};
    static constexpr C::Counter kFile[] = {C::FileModify, C::FileAdd, C::FileDelete, C::FileMove,
                                           C::FileCopy};
    shared.add(dir_node ? kDir[*action] : kFile[*action]);
    if (!dir_node) emit_stage_file(*action, child_path.display(), from_path);
  }
  return ref(node);
}

}  // namespace vorn::revision
