#include "vorn-revision/branch/merge/merge_abort.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/merge/conflict_resolve.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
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

// Whether every folder between the working-tree root and `path`'s own folder is a real
// folder: a side file beside a path under a linked folder lies elsewhere on disk.
bool parent_folders_are_plain(const fs::path& root, const SharedPath& path) {
  const std::string text(path.display());
  fs::path at = root;
  std::size_t start = 0;
  for (std::size_t slash = text.find('/'); slash != std::string::npos;
       start = slash + 1, slash = text.find('/', start)) {
    at /= text.substr(start, slash - start);
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (ec || fs::is_symlink(status) || !fs::is_directory(status)) return false;
  }
  return true;
}

std::expected<void, MergeError> remove_side_files(const Repository& repository,
                                                  const std::vector<NodeChange>& changes) {
  for (const NodeChange& change : changes) {
    if (repository.worktree.empty())
      return std::unexpected(
          MergeError::from_message("repository context has no working-tree path"));
    auto disk = working_tree_path(repository, change.path);
    if (!disk || change.path.empty()) continue;
    if (!parent_folders_are_plain(repository.worktree, change.path)) continue;
    remove_conflict_side_files(disk->first);
  }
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

constexpr const char* kLinksRefused = "Abort of merges of linked repositories is not available";

// The link merge entries the staged state records: none may be pending for the abort to go
// on, since restoring the links' pins and files is not built.
std::expected<void, MergeError> ensure_no_link_entries(const RevisionState& staged,
                                                       const Repository& repository,
                                                       bool none_is_refused) {
  auto entries = es::with_context<MergeError>(read_link_merge_state(staged, repository),
                                              "deserializing link merge state");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) {
    if (none_is_refused)
      return std::unexpected(MergeError::from_message("No merge is in progress"));
    return {};
  }
  return std::unexpected(MergeError::from_message(kLinksRefused));
}

}  // namespace

std::expected<void, MergeError> merge_abort(const SharedRepository& repository,
                                            const std::string& link, bool ignore_links) {
  if (ignore_links) {
    auto anchor = load_staged_anchor(*repository);
    if (!anchor || !*anchor)
      return std::unexpected(MergeError::from_message("No merge is in progress"));
    auto staged = read_state(*repository, **anchor, "deserializing staged state");
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (!instance_has_pending_state(**staged))
      return std::unexpected(MergeError::from_message("No merge is in progress"));
    if (auto free = ensure_no_link_entries(**staged, *repository, false); !free) return free;
    return abort_merge(repository, MergeKind::Merge);
  }
  if (!link.empty()) {
    auto anchored = es::with_context<MergeError>(load_anchored_states(*repository),
                                                 "deserializing current and staged state");
    if (!anchored) return std::unexpected(std::move(anchored.error()));
    if (!anchored->staged)
      return std::unexpected(MergeError::from_message("No merge is in progress"));
    return ensure_no_link_entries(*anchored->staged, *repository, true);
  }
  if (auto anchor = load_staged_anchor(*repository); anchor && *anchor) {
    auto staged = read_state(*repository, **anchor, "deserializing staged state");
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (auto free = ensure_no_link_entries(**staged, *repository, false); !free) return free;
  }
  return abort_merge(repository, MergeKind::Merge);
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
  emit_context_event(
      std::string(prefix) + "AbortBegin",
      nlohmann::json{{"stateStagedRevision", es::hash_to_text(state_address(**staged))},
                     {"stateCurrentRevision", es::hash_to_text(state_address(**current))}}
          .dump());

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
