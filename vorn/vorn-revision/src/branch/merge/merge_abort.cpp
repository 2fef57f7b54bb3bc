#include "vorn-revision/branch/merge/merge_abort.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/merge/conflict_resolve.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/fs/stale_temporaries.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_pin_stage.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = error_set;
using es::MergeError;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vorn_revision::branch::merge";
constexpr const char* kCarryTarget = "vorn_revision::merge_carry";
// The diff of the abort applies the view filter: paths outside the view were never realized.
constexpr std::uint16_t kAbortDiffFilter = 2;

void log_at(std::uint32_t level, std::string_view target, const std::string& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, target, message);
}

std::expected<SharedState, MergeError> read_state(const Repository& repository, const es::Hash& at,
                                                  const char* context) {
  return es::with_context<MergeError>(read_state_data(state_content_address(at), repository),
                                      context);
}

std::expected<void, MergeError> remove_side_files(const Repository& repository,
                                                  const std::vector<NodeChange>& changes) {
  if (!changes.empty() && repository.worktree.empty())
    return std::unexpected(MergeError::from_message("repository context has no working-tree path"));
  std::vector<fs::path> paths;
  paths.reserve(changes.size());
  // The folder last found plain: the paths of one folder come one after another, so its
  // folders are looked at once for all of them.
  std::optional<std::string_view> plain_folder;
  for (const NodeChange& change : changes) {
    auto disk = working_tree_path(repository, change.path);
    if (!disk || change.path.empty()) continue;
    const std::string_view text = change.path.display();
    const std::size_t slash = text.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    if (plain_folder != folder) {
      if (!parent_folders_are_plain(repository.worktree, change.path)) continue;
      plain_folder = folder;
    }
    paths.push_back(std::move(disk->first));
  }
  remove_conflict_side_files_of(paths);
  return {};
}

// The carry's dirty marks back on the (now cleared) staged state, then the carry cleared.
// Neither failure undoes the abort: each is a warning.
void return_carry(const Repository& repository) {
  if (auto paths = read_merge_carry(repository); paths && !paths->empty()) {
    if (auto marked = reapply_dirty_paths(repository, *paths); !marked)
      log_at(base::kLogWarn, kCarryTarget,
             "Failed to restore merge dirty paths: " + marked.error().to_string());
  }
  if (auto cleared = clear_merge_carry(repository); !cleared)
    log_at(base::kLogWarn, kCarryTarget, cleared.error().to_string());
}

bool call_dry_run() {
  auto context = current_execution_context();
  return context && context->globals.dry_run != 0;
}

template <class T, class E>
std::expected<T, MergeError> in_context(std::expected<T, E>&& result, std::string_view context) {
  return es::with_context<MergeError>(std::move(result), es::ContextMessage(std::string(context)));
}

// A link merge entry resolved against a staged state: where the link is and what the merge
// pinned it to (the conflict link state).
struct ResolvedLinkEntry {
  std::string path;
  SharedPath shared_path;
  SharedRepository linked;
  StateNode node;
  LinkRecordFields record;
};

// Every entry's link in `state`, in entry order; the first failure ends the resolution.
std::expected<std::vector<ResolvedLinkEntry>, MergeError> resolve_link_merge_entries(
    const std::vector<LinkMergeEntry>& entries, const SharedState& state,
    const SharedRepository& repository) {
  std::vector<ResolvedLinkEntry> out;
  out.reserve(entries.size());
  for (const LinkMergeEntry& entry : entries) {
    auto path = in_context(resolve_node_path(*state, *repository, link_merge_entry_node(entry)),
                           "resolving link node path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto found = in_context(find_link(repository, state, *path), "link not found: " + *path);
    if (!found) return std::unexpected(std::move(found.error()));
    const LinkRecordFields record = LinkRecordFields::of(found->record);
    SharedRepository linked = found->target.link_repository
                                  ? found->target.link_repository
                                  : linked_repository_handle(*repository, record.link_id);
    out.push_back(ResolvedLinkEntry{*path, SharedPath::from_str(*path), std::move(linked),
                                    found->target.node, record});
  }
  return out;
}

// Moves the link at `node` from pin `from` to pin `to` in `state`; its folder follows (a local
// edit stays).
std::expected<void, MergeError> restage_link(
    const StateNode& node, const es::Hash& from, const es::Hash& to, const LinkBranchId& branch,
    const std::string& path, const SharedRepository& repository, const SharedState& state,
    const SharedRepository& linked, std::string_view context) {
  auto staged =
      in_context(stage_link_pin_at(node, from, to, branch, path, repository, state, linked),
                 std::string(context) + path);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return {};
}

// The state written and stored as the staged anchor.
std::expected<void, MergeError> store_staged(const RevisionState& state,
                                             const Repository& repository) {
  auto written = in_context(write_revision_state(state, repository), "serializing staged state");
  if (!written) return std::unexpected(std::move(written.error()));
  return in_context(store_staged_anchor(repository, *written), "storing staged anchor");
}

// The files the merge changed inside one link, written back from its pre-merge state `base`
// into the repository's working tree under the link's folder, their side files removed. A
// path `base` lacks keeps its file; a folder there is skipped.
std::expected<void, MergeError> restore_link_paths(const SharedRepository& repository,
                                                   const ResolvedLinkEntry& link,
                                                   const std::string& mount,
                                                   const std::vector<SharedPath>& paths,
                                                   const SharedState& base) {
  auto begun = filesystem_provider_for(*repository)->begin_operation(repository);
  if (!begun)
    return std::unexpected(MergeError::with_context(fs_operation_error(std::move(begun.error())),
                                                    "Failed starting filesystem operation"));
  const std::shared_ptr<FilesystemOperation> operation = std::move(*begun);
  RealizeProgress progress;
  auto restore = [&]() -> std::expected<void, MergeError> {
    for (const SharedPath& path : paths) {
      const SharedPath joined = link.shared_path.join(path.display());
      auto disk = working_tree_path(*repository, joined);
      if (!disk) return std::unexpected(es::convert<MergeError>(std::move(disk.error())));
      const bool plain = parent_folders_are_plain(repository->worktree, joined);
      if (plain) remove_conflict_side_files(disk->first);
      const std::string in_base =
          mount.empty() ? std::string(path.display()) : mount + "/" + std::string(path.display());
      auto found = resolve_state_path(in_base, *base, *link.linked);
      if (!found && found.error().kind() != es::Kind::NodeNotFound)
        return std::unexpected(
            MergeError::with_context(std::move(found.error()), "Failed resolving link node"));
      if (!found || found->node == kNoNode) continue;
      auto node = in_context(load_state_node(*base, *link.linked, found->node),
                             "Failed deserializing state node block");
      if (!node) return std::unexpected(std::move(node.error()));
      if (!(node->flags & node_flags::File)) continue;
      // Never written through a folder that is a link out of the working tree.
      if (!plain)
        return std::unexpected(MergeError::with_context(
            MergeError::from_string(
                fmt::format("Failed to sync file {}: its folder is a link out of the working tree",
                            joined.display())),
            "Failed synchronizing link changes"));
      auto written =
          realize_file_at(*operation, *node, disk->first, *link.linked, progress, joined.display());
      if (!written)
        return std::unexpected(MergeError::with_context(std::move(written.error()),
                                                        "Failed synchronizing link changes"));
      operation->record_queue().push(
          FileMtimeRecord{file_mtime_key_of(*link.linked, path.display()), written->mtime});
    }
    return {};
  };
  auto restored = restore();
  if (restored) {
    // As a realization's: no time of the restore's last second vouches for its file.
    mark_racy_file_mtimes(operation->record_queue());
    flush_file_mtimes(operation->record_queue(), *link.linked);
  }
  auto finished = operation->apply_fs_operations();
  if (!restored) return restored;
  if (!finished)
    return std::unexpected(MergeError::with_context(fs_operation_error(std::move(finished.error())),
                                                    "Failed finalizing filesystem operation"));
  return {};
}

// The linked repository's own merge, which the link merge left staged there, given up once
// the link is back at its pin. Failing to read or clear it is a warning: the link is restored.
void clear_linked_merge(const Repository& linked, const std::string& path) {
  auto anchor = load_staged_anchor(linked);
  if (anchor && (!*anchor || storage::is_zero_hash(**anchor))) return;
  std::expected<void, MergeError> cleared;
  if (!anchor) {
    cleared = std::unexpected(es::convert<MergeError>(std::move(anchor.error())));
  } else if (auto staged = read_state(linked, **anchor, "deserializing linked staged state");
             !staged) {
    cleared = std::unexpected(std::move(staged.error()));
  } else if (instance_has_pending_state(**staged)) {
    cleared = in_context(clear_staged_anchor(linked), "clearing linked staged anchor");
  }
  if (!cleared)
    log_at(
        base::kLogWarn, kTarget,
        fmt::format("Failed to clear the merge of link {}: {}", path, cleared.error().to_string()));
}

// Every link the merge moved, from the last entry to the first, each followed by a
// checkpoint listing the links still to do; then the repository itself.
std::expected<void, MergeError> abort_with_links(const SharedRepository& repository) {
  auto anchor = load_staged_anchor(*repository);
  if (anchor && *anchor && !storage::is_zero_hash(**anchor) && !call_dry_run()) {
    auto staged = read_state(*repository, **anchor, "deserializing staged state");
    if (!staged) return std::unexpected(std::move(staged.error()));
    auto entries =
        in_context(read_link_merge_state(**staged, *repository), "deserializing link merge state");
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto resolved = resolve_link_merge_entries(*entries, *staged, repository);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    for (std::size_t left = entries->size(); left > 0; --left) {
      const LinkMergeEntry& entry = (*entries)[left - 1];
      const ResolvedLinkEntry& link = (*resolved)[left - 1];
      const LinkRecordFields before = link_merge_entry_record(entry);
      auto conflict =
          read_state(*link.linked, link.record.signature, "deserializing conflict link state");
      if (!conflict) return std::unexpected(std::move(conflict.error()));
      auto mount = in_context(resolve_node_path(**conflict, *link.linked, link.node.child),
                              "resolving link node path");
      if (!mount) return std::unexpected(std::move(mount.error()));
      auto paths = collect_staged_merge_paths(*link.linked, **conflict, link.node.child, {});
      if (!paths) return std::unexpected(es::convert<MergeError>(std::move(paths.error())));
      // A killed abort may have left temporaries where these files are written again.
      std::set<std::string> folders{link.path};
      for (const SharedPath& path : *paths) {
        const std::string at = link.path + "/" + std::string(path.display());
        folders.insert(at.substr(0, at.rfind('/')));
      }
      for (const std::string& folder : folders)
        if (parent_folders_are_plain(repository->worktree, SharedPath::from_str(folder + "/x")))
          remove_stale_temporaries_in(repository->worktree / folder);
      if (auto staged_pin =
              restage_link(link.node, link.record.signature, before.signature, before.branch,
                           link.path, repository, *staged, link.linked, "staging link pin for ");
          !staged_pin)
        return staged_pin;
      if (!paths->empty()) {
        auto base = read_state(*link.linked, before.signature, "deserializing base link state");
        if (!base) return std::unexpected(std::move(base.error()));
        if (auto restored = in_context(restore_link_paths(repository, link, *mount, *paths, *base),
                                       "restoring link paths for " + link.path);
            !restored)
          return restored;
      }
      // Given up before the checkpoint that drops the link's entry is on disk: a kill between
      // the two leaves the entry, and the next abort does the link again.
      clear_linked_merge(*link.linked, link.path);
      if (left > 1) {
        if (auto written = in_context(
                write_link_merge_state(**staged, *repository, std::span(entries->data(), left - 1)),
                "serializing link merge state");
            !written)
          return std::unexpected(std::move(written.error()));
      } else {
        set_instance_link_merge_address(**staged, es::Hash{});
      }
      if (auto stored = store_staged(**staged, *repository); !stored) return stored;
      // On disk before the next link begins: a killed abort goes on after this link.
      if (auto flushed = in_context(flush_stores(*repository), "flushing checkpoint"); !flushed)
        return flushed;
    }
  }
  return abort_merge(repository, MergeKind::Merge);
}

// The link at `link` put back at its pin before the merge, its entry dropped; the merge stays
// in progress. The other links keep their entries: dropping them left their pins and files
// for no later abort to restore.
std::expected<void, MergeError> abort_one_link(const SharedRepository& repository,
                                               const std::string& link) {
  auto anchored =
      in_context(load_anchored_states(*repository), "deserializing current and staged state");
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  const SharedState& staged = anchored->staged;
  if (!staged) return std::unexpected(MergeError::from_message("No merge is in progress"));
  auto entries =
      in_context(read_link_merge_state(*staged, *repository), "deserializing link merge state");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::unexpected(MergeError::from_message("No merge is in progress"));
  auto found = in_context(find_link(repository, staged, link), "link not found: " + link);
  if (!found) return std::unexpected(std::move(found.error()));
  const LinkRecordFields record = LinkRecordFields::of(found->record);
  // A link inside a linked repository numbers its node there: no entry of this state names it.
  const bool own = found->target.repository &&
                   found->target.repository->repository_id == repository->repository_id;
  auto it = std::find_if(entries->begin(), entries->end(), [&](const LinkMergeEntry& e) {
    return own && link_merge_entry_node(e) == record.local_node;
  });
  if (it == entries->end())
    return std::unexpected(MergeError::from_string("link not found: " + link));
  if (call_dry_run()) return {};
  const LinkRecordFields before = link_merge_entry_record(*it);
  SharedRepository linked = found->target.link_repository
                                ? found->target.link_repository
                                : linked_repository_handle(*repository, record.link_id);
  if (auto staged_pin =
          restage_link(found->target.node, record.signature, before.signature, before.branch, link,
                       repository, staged, linked, "staging link pin for ");
      !staged_pin)
    return staged_pin;
  entries->erase(it);
  if (entries->empty()) {
    set_instance_link_merge_address(*staged, es::Hash{});
  } else if (auto written = in_context(write_link_merge_state(*staged, *repository, *entries),
                                       "serializing link merge state");
             !written) {
    return std::unexpected(std::move(written.error()));
  }
  return store_staged(*staged, *repository);
}

// The repository aborted; the links the merge moved keep their merged pins, staged over the
// current state.
std::expected<void, MergeError> abort_ignoring_links(const SharedRepository& repository) {
  auto anchor = load_staged_anchor(*repository);
  if (!anchor || !*anchor || storage::is_zero_hash(**anchor))
    return std::unexpected(MergeError::from_message("No merge is in progress"));
  auto staged = read_state(*repository, **anchor, "deserializing staged state");
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!instance_has_pending_state(**staged))
    return std::unexpected(MergeError::from_message("No merge is in progress"));
  auto entries =
      in_context(read_link_merge_state(**staged, *repository), "deserializing link merge state");
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto resolved = resolve_link_merge_entries(*entries, *staged, repository);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto aborted = abort_merge(repository, MergeKind::Merge); !aborted) return aborted;
  if (resolved->empty() || call_dry_run()) return {};

  auto anchored =
      in_context(load_anchored_states(*repository), "deserializing current and staged state");
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  const SharedState& current = anchored->current;
  set_state_parent_signature(*current, state_address(*current));
  state_mark_modified(*current);
  for (const ResolvedLinkEntry& link : *resolved) {
    auto found =
        in_context(find_link(repository, current, link.path), "link not found: " + link.path);
    if (!found) return std::unexpected(std::move(found.error()));
    const LinkRecordFields record = LinkRecordFields::of(found->record);
    if (auto staged_pin = restage_link(found->target.node, record.signature, link.record.signature,
                                       link.record.branch, link.path, repository, current,
                                       link.linked, "restoring link pin for ");
        !staged_pin)
      return staged_pin;
  }
  return store_staged(*current, *repository);
}

}  // namespace

std::expected<void, MergeError> merge_abort(const SharedRepository& repository,
                                            const std::string& link, bool ignore_links) {
  if (ignore_links) return abort_ignoring_links(repository);
  if (!link.empty()) return abort_one_link(repository, link);
  return abort_with_links(repository);
}

std::expected<void, MergeError> abort_merge(const SharedRepository& repository, MergeKind kind) {
  auto current_anchor = load_current_anchor(*repository);
  if (!current_anchor)
    return std::unexpected(es::convert<MergeError>(std::move(current_anchor.error())));
  es::Hash staged_at = current_anchor->revision;
  if (auto staged_anchor = load_staged_anchor(*repository); staged_anchor && *staged_anchor)
    staged_at = **staged_anchor;
  auto staged = read_state(*repository, staged_at, "deserializing staged state");
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto checked = ensure_merge_in_progress(*repository, *staged, kind); !checked) return checked;
  auto current = read_state(*repository, current_anchor->revision, "deserializing current state");
  if (!current) return std::unexpected(std::move(current.error()));

  const char* prefix = merge_event_prefix(kind);
  if (!prefix) return std::unexpected(MergeError::from_message("No merge is in progress"));
  emit_context_event(std::string(prefix) + "AbortBegin",
                     facilities::json::dump_lossy(nlohmann::json{
                         {"stateStagedRevision", es::hash_to_text(state_address(**staged))},
                         {"stateCurrentRevision", es::hash_to_text(state_address(**current))}}));

  auto diff =
      es::with_context<MergeError>(collect_state_changes(std::nullopt, repository, *current,
                                                         repository, *staged, kAbortDiffFilter),
                                   "running merge abort diff");
  if (!diff) return std::unexpected(std::move(diff.error()));
  invert_change_list(*diff);
  log_at(base::kLogDebug, kTarget,
         fmt::format("Merge abort found {} changes to revert", diff->size()));
  auto changes = std::make_shared<const std::vector<NodeChange>>(std::move(*diff));

  // A dry run reports what the abort would do and keeps everything the merge left: clearing
  // the anchor over a tree that still holds the merge would lose it with its resolutions.
  auto context = current_execution_context();
  const bool dry_run = context && context->globals.dry_run != 0;
  if (!dry_run) {
    if (auto removed = remove_side_files(*repository, *changes); !removed) return removed;
  }
  auto realized = es::with_context<MergeError>(
      realize_in_fs_operation(nullptr, repository, changes, std::make_shared<RealizeProgress>(),
                              dry_run, false),
      "realizing abort changes");
  if (!realized) return std::unexpected(std::move(realized.error()));
  emit_context_event(std::string(prefix) + "AbortEnd", R"({"unused":0})");
  if (dry_run) return {};

  // The tree is back at the current revision; until the anchor is cleared the operation is
  // still pending, so a failure here must fail the abort for a second one to finish it.
  if (auto cleared =
          es::with_context<MergeError>(clear_staged_anchor(*repository), "clearing staged anchor");
      !cleared)
    return std::unexpected(std::move(cleared.error()));
  return_carry(*repository);
  return {};
}

}  // namespace vorn::revision
