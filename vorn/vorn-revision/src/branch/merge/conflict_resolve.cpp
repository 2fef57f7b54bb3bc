/*
 * Marks merge conflicts as resolved or unresolved in the staged state of a merge, cherry-pick or
 * revert. Both entry points load the working state, check that the expected operation is under way
 * with conflicts, change node flags path by path, then write the state and point the staged anchor
 * at it. Events report each changed file and finally the new revision. Resolving also reaches into
 * directly linked repositories, whose states are written and pinned before the main state is
 * stored.
 */
#include "vorn-revision/branch/merge/conflict_resolve.hpp"

#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/infer/conflict_markers.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = error_set;
using es::MergeError;
namespace nf = node_flags;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vorn_revision::branch::merge";
constexpr const char* kLinkedRefused =
    "Conflict resolution inside linked repositories is not yet supported";

// The message is a callable, so formatting is skipped when the level is off.
template <class F>
void log_at(std::uint32_t level, F&& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message());
}

// Requires all of `bits`, not just one: flags 0b01 against bits 0b11 gives 0b01, which differs
// from 0b11, so the answer is false.
bool holds(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

// The kind's event `what` ("ResolveFile", "UnresolveRevision", ...); kind none is refused.
std::expected<void, MergeError> emit_kind_event(MergeKind kind, std::string_view what,
                                                const nlohmann::json& payload) {
  const char* prefix = merge_event_prefix(kind);
  if (!prefix) return std::unexpected(MergeError::from_message("No merge is in progress"));
  // The event name is the prefix followed by `what`, so CherryPick with "ResolveFile" gives
  // "cherryPickResolveFile".
  emit_context_event(std::string(prefix) + std::string(what),
                     facilities::json::dump_lossy(payload));
  return {};
}

// Tells both the event listener and the log that a path was skipped. It returns no error, so
// callers go on with their next path.
void ignore_path(const std::string& text, std::uint32_t level, std::string_view why) {
  emit_context_event("pathIgnore", facilities::json::dump_lossy(nlohmann::json{{"path", text}}));
  log_at(level, [&] { return fmt::format("{}{}", why, text); });
}

std::string repository_name(const Repository& repository) {
  return repository.worktree.empty() ? std::string("<unset>") : repository.worktree.string();
}

std::expected<std::filesystem::path, MergeError> working_tree_root(const Repository& repository) {
  if (repository.worktree.empty())
    return std::unexpected(MergeError::from_message("repository context has no working-tree path"));
  return repository.worktree;
}

std::expected<StateNode, MergeError> read_node(const RevisionState& state,
                                               const Repository& repository, std::uint32_t id) {
  // A node id splits into a block index and a slot in that block. The block has to be loaded
  // before the slot can be read.
  auto block = es::with_context<MergeError>(
      ensure_state_block_loaded(state, repository, node_block_index(id)), "deserializing block");
  if (!block) return std::unexpected(std::move(block.error()));
  return read_node_record(**block, node_slot(id));
}

// The working state (the staged state, else the current one) once it records an operation
// of `kind` with unresolved conflicts (`no_conflict` otherwise).
std::expected<SharedState, MergeError> load_conflicted_state(const Repository& repository,
                                                             MergeKind kind,
                                                             const char* no_conflict) {
  auto anchored = es::with_context<MergeError>(load_anchored_states(repository),
                                               "deserializing current and staged state");
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  // The staged state carries the progress of the operation, so the current one is used only when
  // nothing is staged.
  SharedState state = anchored->staged ? anchored->staged : anchored->current;
  // The kind is checked before the conflicts, so a call for the wrong operation fails for that
  // reason and not with `no_conflict`.
  if (auto checked = ensure_merge_in_progress(repository, state, kind); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!instance_has_conflicts(*state))
    return std::unexpected(MergeError::from_message(no_conflict));
  return state;
}

std::expected<es::Hash, MergeError> store_working_state(const RevisionState& state,
                                                        const Repository& repository) {
  // The state is written first because the anchor needs the hash this yields. If writing fails,
  // the staged anchor keeps its earlier value.
  auto written = es::with_context<MergeError>(write_revision_state(state, repository),
                                              "serializing staged state");
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto stored = es::with_context<MergeError>(store_staged_anchor(repository, *written),
                                                 "storing staged anchor");
      !stored)
    return std::unexpected(std::move(stored.error()));
  return *written;
}

nlohmann::json revision_payload(const Repository& repository, const es::Hash& written) {
  return nlohmann::json{{"repository", facilities::text::hex_encode(repository.repository_id)},
                        {"revision", es::hash_to_text(written)}};
}

// The repository path of a path text the caller gave; nothing (after "pathIgnore" and a
// record at `level`) for one that names no place in the working tree.
std::expected<std::optional<SharedPath>, MergeError> repository_path_of(
    const Repository& repository, const std::string& text, std::uint32_t level) {
  auto root = working_tree_root(repository);
  if (!root) return std::unexpected(std::move(root.error()));
  // A path that cannot be resolved is a skip, not a failure: the outer result is a success holding
  // an empty optional. Callers therefore test twice, first for an error and then for a path.
  auto path = resolve_input_paths(*root, text);
  if (!path) {
    ignore_path(text, level, "Ignoring invalid path: ");
    return std::nullopt;
  }
  log_at(base::kLogDebug, [&] {
    return fmt::format("User path [{}] transformed to relative path [{}] in repository {}", text,
                       path->display(), repository_name(repository));
  });
  return *path;
}

// Sets or clears the resolved bit of one node and marks its folders staged.
std::expected<void, MergeError> set_node_flags(const RevisionState& state,
                                               const Repository& repository, std::uint32_t id,
                                               std::uint16_t flags) {
  return es::with_context<MergeError>(propagate_staged_flags(state, repository, id, flags, true),
                                      "marking node");
}

// One file's conflict: resolved unless its working-tree file still holds marker lines. The
// file of a resolved one goes to `settled` (when given) unless a linked folder lies on its way.
std::expected<void, MergeError> resolve_conflict_node(const Repository& repository,
                                                      const RevisionState& state, std::uint32_t id,
                                                      const std::string& path, MergeKind kind,
                                                      std::vector<fs::path>* settled) {
  auto node = read_node(state, repository, id);
  if (!node) return std::unexpected(std::move(node.error()));
  // This check and the ones below return success without changing the node, so one unsuitable file
  // does not stop the others in the same call.
  if (!holds(node->flags, nf::StagedMerge)) {
    log_at(base::kLogWarn, [&] {
      return fmt::format("Ignoring invalid path, node is not a staged merge: {}", path);
    });
    return {};
  }
  if (!holds(node->flags, nf::StagedMergeConflict)) {
    log_at(base::kLogWarn, [&] {
      return fmt::format("Ignoring invalid path, node is not a staged merge conflict: {}", path);
    });
    return {};
  }
  auto root = working_tree_root(repository);
  if (!root) return std::unexpected(std::move(root.error()));
  auto on_disk = es::with_context<MergeError>(
      working_tree_path(repository, SharedPath::from_str(path)), "locating conflict file");
  if (!on_disk) return std::unexpected(std::move(on_disk.error()));
  auto markers = file_has_conflict_markers(on_disk->first);
  // A file that could be opened but not read may still hold markers: the conflict stays.
  if (!markers || *markers) {
    log_at(base::kLogWarn, [&] {
      return fmt::format("Cannot resolve path with conflict markers still present: {}", path);
    });
    // The node keeps its unresolved conflict, and neither a settled entry nor a ResolveFile event
    // is produced for it.
    return {};
  }
  // The resolved bit is added next to the conflict bit, which stays set. unresolve_conflicts
  // depends on that, as it accepts only nodes that still carry the conflict flag.
  const std::uint16_t flags = node->flags | nf::StagedMergeResolved;
  log_at(base::kLogDebug, [&] { return fmt::format("Resolved {}, node flags {}", path, flags); });
  if (auto set = set_node_flags(state, repository, id, flags); !set) return set;
  // Only recorded once the flags are set, so a file whose marking failed does not lose its
  // conflict copies.
  if (settled && parent_folders_are_plain(*root, SharedPath::from_str(path)))
    settled->push_back(on_disk->first);
  return emit_kind_event(kind, "ResolveFile", nlohmann::json{{"path", path}});
}

// Every conflict at or below `path` (node `id` of `state`); `mount` is the link's folder in
// the main repository when `state` is a linked one (empty otherwise).
std::expected<void, MergeError> resolve_conflict_path(const Repository& repository,
                                                      const RevisionState& state, std::uint32_t id,
                                                      const SharedPath& path,
                                                      const std::string& mount, MergeKind kind,
                                                      std::vector<fs::path>* settled) {
  auto node = read_node(state, repository, id);
  if (!node) return std::unexpected(std::move(node.error()));
  // This refuses a path that names the link node itself; paths below a link arrive here with the
  // linked state instead.
  if (node->is_link()) return std::unexpected(MergeError::from_message(kLinkedRefused));
  // A file is handled directly, while a folder has to be expanded into the staged merge paths
  // below it.
  if (node->flags & nf::File)
    return resolve_conflict_node(repository, state, id, std::string(path.display()), kind, settled);
  // The folder's path as the linked state knows it: the lookups below are relative to it.
  auto collected = collect_staged_merge_paths(repository, state, id, path);
  if (!collected) return std::unexpected(es::convert<MergeError>(std::move(collected.error())));
  StatePathResolver paths(state, repository);
  for (const SharedPath& c : *collected) {
    std::string shown(c.display());
    std::string lookup = shown;
    // Strips the link's folder from the path: with mount "libs/a", "libs/a/src/x.c" becomes
    // "src/x.c". The slash in the comparison keeps "libs/ab/x.c" from matching, and the extra 1
    // removes that slash too.
    if (!mount.empty() && lookup.starts_with(mount + "/")) lookup.erase(0, mount.size() + 1);
    auto found = paths.resolve(lookup);
    // A collected path with no usable node in this state is passed over and the rest still get
    // their turn.
    if (!found || found->node == 0 || found->node == kNoNode) continue;
    // The node comes from the stripped path, but messages and events carry the full one.
    if (auto done = resolve_conflict_node(repository, state, found->node, shown, kind, settled);
        !done)
      return done;
  }
  return {};
}

// A linked repository in which named paths lie, kept for the whole call.
struct LinkedResolve {
  std::shared_ptr<const Repository> repository;
  // Flag changes for all paths in this repository go through this one state, which is written once
  // at the end.
  SharedState state;
  std::string mount;  // the link node's path in the working state
  // Taken from the link record and handed back when the link is pinned to the new state.
  LinkBranchId branch{};
};

}  // namespace

// Gives the first part of the event names for a kind. Null means that no operation is running, and
// emit_kind_event turns that into an error.
const char* merge_event_prefix(MergeKind kind) {
  switch (kind) {
    case MergeKind::Merge:
      return "branchMerge";
    case MergeKind::CherryPick:
      return "cherryPick";
    case MergeKind::Revert:
      return "revert";
    case MergeKind::None:
      break;
  }
  return nullptr;
}

// Checks that the state records an operation of the expected kind. A caller that already has the
// state passes it in; a null one makes the function read it through the anchors.
std::expected<void, MergeError> ensure_merge_in_progress(const Repository& repository,
                                                         const SharedState& state,
                                                         MergeKind expected) {
  SharedState checked = state;
  if (!checked) {
    auto current =
        es::with_context<MergeError>(load_current_anchor(repository), "loading current anchor");
    if (!current) return std::unexpected(std::move(current.error()));
    es::Hash at = current->revision;
    // The staged revision replaces the current one when there is one. A staged anchor that fails
    // to load is treated like an absent one, so the check then runs on the current revision.
    if (auto staged = load_staged_anchor(repository); staged && *staged) at = **staged;
    auto read = es::with_context<MergeError>(read_state_data(state_content_address(at), repository),
                                             "deserializing staged state");
    if (!read) return std::unexpected(std::move(read.error()));
    checked = *read;
  }
  return check_merge_kind(*checked, expected);
}

// Resolves the conflicts at or below the given paths and stores the result as the new staged
// state. An error inside the path loop returns before store_working_state is reached, but
// ResolveFile events sent up to then are not taken back.
std::expected<void, MergeError> resolve_conflicts(const SharedRepository& repository,
                                                  const std::vector<std::string>& paths,
                                                  MergeKind kind) {
  auto working = load_conflicted_state(*repository, kind, "No conflict to resolve");
  if (!working) return std::unexpected(std::move(working.error()));
  const SharedState& S = *working;
  // An empty list means the whole working tree, written as the path ".".
  const std::vector<std::string> named = paths.empty() ? std::vector<std::string>{"."} : paths;

  // Listed on the first path that leads into a linked repository and kept for later ones, so calls
  // that stay in the main repository skip this read.
  std::optional<std::vector<LinkRecord>> links;
  // Keyed by repository id so that several paths in one linked repository share a state. A fresh
  // state per path would make each write lack the marks of the others.
  std::map<RepositoryId, LinkedResolve> linked;
  // The resolved files of this repository: their conflict copies go once the resolution is
  // stored. A linked repository's go with its commit.
  std::vector<fs::path> settled;
  for (const std::string& text : named) {
    auto path = repository_path_of(*repository, text, base::kLogWarn);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) continue;
    const SharedPath& named_path = **path;
    auto found = resolve_state_path(named_path.display(), *S, *repository);
    // Only kNoNode is rejected, so node 0 is accepted here, while unresolve_conflicts ignores it.
    if (!found || found->node == kNoNode) {
      ignore_path(text, base::kLogWarn, "Ignoring invalid path, does not exist in staged state: ");
      continue;
    }
    // The path lies in the main repository, so it needs no mount, and its file may join `settled`.
    if (found->repository_id == repository->repository_id) {
      if (auto done =
              resolve_conflict_path(*repository, *S, found->node, named_path, "", kind, &settled);
          !done)
        return done;
      continue;
    }
    if (!links) {
      auto read = es::with_context<MergeError>(get_link_list(*S, *repository), "listing links");
      if (!read) return std::unexpected(std::move(read.error()));
      links = std::move(*read);
    }
    auto entry = linked.find(found->repository_id);
    if (entry == linked.end()) {
      LinkedResolve made;
      made.repository = open_linked_repository(repository, found->repository_id);
      // The linked state is read at the revision the path lookup ended in, so that found->node is
      // valid in it.
      auto state = es::with_context<MergeError>(
          read_state_data(state_content_address(found->state), *made.repository),
          "deserializing link state");
      if (!state) return std::unexpected(std::move(state.error()));
      made.state = *state;
      for (const LinkRecord& record : *links) {
        const LinkRecordFields fields = LinkRecordFields::of(record);
        // The first record for this repository supplies mount and branch, and the search stops
        // there.
        if (fields.link_id != found->repository_id) continue;
        auto mount = es::with_context<MergeError>(
            resolve_node_path(*S, *repository, fields.local_node), "resolving link mount path");
        if (!mount) return std::unexpected(std::move(mount.error()));
        made.mount = std::move(*mount);
        made.branch = fields.branch;
        break;
      }
      // A repository linked further down has no link of its own here to carry the result:
      // resolving in it would be dropped at the end.
      if (made.mount.empty()) return std::unexpected(MergeError::from_message(kLinkedRefused));
      // Added only when state and mount are both known, so an entry in the map is complete.
      entry = linked.emplace(found->repository_id, std::move(made)).first;
    }
    const LinkedResolve& link = entry->second;
    if (auto done = resolve_conflict_path(*link.repository, *link.state, found->node, named_path,
                                          link.mount, kind, nullptr);
        !done)
      return done;
  }

  // Each linked state is written first, as its hash is what the pin in `S` must name. Storing `S`
  // before this loop would leave the new pins out of the staged revision.
  for (const auto& [id, link] : linked) {
    auto written = es::with_context<MergeError>(write_revision_state(*link.state, *link.repository),
                                                "serializing link state");
    if (!written) return std::unexpected(std::move(written.error()));
    if (auto pinned = es::with_context<MergeError>(
            update_link_pin(repository, S, link.mount, *written, link.branch),
            "serializing link state");
        !pinned)
      return std::unexpected(std::move(pinned.error()));
  }
  auto written = store_working_state(*S, *repository);
  if (!written) return std::unexpected(std::move(written.error()));
  // Conflict copies are removed only after the state is stored, so a failed store leaves them in
  // place. A dry run keeps them too; a missing context counts as a normal run.
  if (const auto context = current_execution_context(); !context || context->globals.dry_run == 0)
    remove_conflict_side_files_of(settled);
  return emit_kind_event(kind, "ResolveRevision", revision_payload(*repository, *written));
}

// Puts resolved conflicts back to unresolved, for the named paths only. An empty list is not
// widened to the whole tree as in resolve_conflicts: the loop is skipped, and the state is still
// stored and the event sent.
std::expected<void, MergeError> unresolve_conflicts(const SharedRepository& repository,
                                                    const std::vector<std::string>& paths,
                                                    MergeKind kind) {
  auto working = load_conflicted_state(*repository, kind, "No conflict to unresolve");
  if (!working) return std::unexpected(std::move(working.error()));
  const SharedState& S = *working;

  for (const std::string& text : paths) {
    auto path = repository_path_of(*repository, text, base::kLogDebug);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) continue;
    const SharedPath& named_path = **path;
    auto found = resolve_state_path(named_path.display(), *S, *repository);
    // A failed lookup is folded into id 0, so the next test covers it together with kNoNode.
    const std::uint32_t id = found ? found->node : 0;
    if (id == 0 || id == kNoNode) {
      ignore_path(text, base::kLogDebug, "Ignoring invalid path, does not exist in staged state: ");
      continue;
    }
    // Unlike an unknown path, one in a linked repository ends the call with an error, before the
    // state is stored.
    if (found->repository_id != repository->repository_id)
      return std::unexpected(MergeError::from_message(kLinkedRefused));
    auto node = read_node(*S, *repository, id);
    if (!node) return std::unexpected(std::move(node.error()));
    // The flags of the named node itself decide; conflicts below a folder are not collected here.
    if (!holds(node->flags, nf::StagedMerge)) {
      ignore_path(text, base::kLogDebug, "Ignoring invalid path, node is not a staged merge: ");
      continue;
    }
    if (!holds(node->flags, nf::StagedMergeConflict)) {
      ignore_path(text, base::kLogDebug,
                  "Ignoring invalid path, node is not a staged merge conflict: ");
      continue;
    }
    const std::string shown(named_path.display());
    // The bit operation is done in int, so the result is cast back to the width of the flags. The
    // merge and conflict flags tested above are needed again by a later resolve.
    const auto flags = static_cast<std::uint16_t>(node->flags & ~std::uint16_t{0x1000});
    log_at(base::kLogDebug,
           [&] { return fmt::format("Conflicted {}, node flags {}", shown, flags); });
    if (auto set = set_node_flags(*S, *repository, id, flags); !set) return set;
    if (auto sent = emit_kind_event(kind, "UnresolveFile", nlohmann::json{{"path", shown}}); !sent)
      return sent;
  }
  // One store covers all paths of the call, so the staged anchor moves once and the closing event
  // names that revision.
  auto written = store_working_state(*S, *repository);
  if (!written) return std::unexpected(std::move(written.error()));
  return emit_kind_event(kind, "UnresolveRevision", revision_payload(*repository, *written));
}

}  // namespace vorn::revision
