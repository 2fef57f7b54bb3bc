#include "qm2-vorn-service/actions/undo.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "facilities/runtime/spawn.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/file_reset.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/store_flush.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
namespace vb = vorn_backend;
using vcs::VcsErrorKind;

namespace {

struct UndoTarget {
  std::string revision;
  std::uint64_t number = 0;
  std::string parent;
};

struct PathChange {
  std::uint8_t kind = 0;
  std::string restore_to;
  std::string last_revision;
  std::string path;  // as the diff named it
};

// Sorts by path, compared component by component (the separator never as a character), each
// text made a path once rather than twice at every comparison.
void sort_by_path(std::vector<UndoFile>& files) {
  std::vector<std::pair<fs::path, UndoFile>> keyed;
  keyed.reserve(files.size());
  for (UndoFile& file : files) keyed.emplace_back(fs::path(file.path), std::move(file));
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  files.clear();
  for (auto& entry : keyed) files.push_back(std::move(entry.second));
}

// A path's key: two texts give the same key exactly when they are the same path (a doubled
// separator counts as one). A text key hashes in one pass where a path key splits and
// compares components at every step, and a plan meets each changed path once per revision.
// A path without a doubled separator is its own key, and is looked up without a copy.
class PathKey {
 public:
  explicit PathKey(std::string_view path) : path_(path) {
    if (path.find("//") == std::string_view::npos) return;
    made_.reserve(path.size());
    for (const char c : path)
      if (c != '/' || made_.empty() || made_.back() != '/') made_ += c;
    path_ = made_;
  }
  PathKey(const PathKey&) = delete;
  PathKey& operator=(const PathKey&) = delete;
  std::string_view view() const { return path_; }

 private:
  std::string_view path_;
  std::string made_;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using PathChanges = std::unordered_map<std::string, PathChange, KeyHash, std::equal_to<>>;

using ChangedPaths = std::expected<std::vector<vcs::ChangedPathRecord>, VcsErrorKind>;

// Most diffs running at once. A diff reads its two states on many threads, then sends its
// records from one: side by side, one diff's reading overlaps another's sending.
constexpr std::size_t kDiffsAtOnce = 4;

// Hands each target's diff to `use` in the targets' order, the diffs read side by side (each
// is a call of its own that only reads). The first failure in that order is the answer; the
// diffs after it that have not started never do, and none is left running on return.
std::expected<void, VcsErrorKind> each_target_diff(
    VornProjectService& service, const fs::path& root, const std::vector<UndoTarget>& targets,
    const std::function<void(const UndoTarget&, std::vector<vcs::ChangedPathRecord>&)>& use) {
  std::vector<facilities::runtime::JoinHandle<ChangedPaths>> running;
  auto start = [&](const UndoTarget& target) {
    running.push_back(facilities::runtime::spawn_blocking(
        [provider = service.shared_provider(), root, from = target.parent, to = target.revision] {
          return provider->changed_files_query(root, from, to);
        }));
  };
  auto stop_after = [&](std::size_t i) {
    for (std::size_t j = i + 1; j < running.size(); ++j) running[j].cancel();
    for (std::size_t j = i + 1; j < running.size(); ++j) (void)running[j].join();
  };
  for (std::size_t i = 0; i < targets.size() && i < kDiffsAtOnce; ++i) start(targets[i]);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto joined = running[i].join();
    if (!joined || !*joined) {
      stop_after(i);
      if (!joined)
        return std::unexpected(
            VcsErrorKind{VcsErrorKind::Internal{"undo plan: a diff ended without its answer"}});
      return std::unexpected(std::move(joined->error()));
    }
    if (i + kDiffsAtOnce < targets.size()) start(targets[i + kDiffsAtOnce]);
    use(targets[i], **joined);
  }
  return {};
}

}  // namespace

std::expected<UndoPlan, VcsErrorKind> plan_undo(VornProjectService& service,
                                                const std::vector<std::string>& revisions,
                                                const OpContext& ctx) {
  UndoPlan plan;
  if (revisions.empty()) return plan;
  const fs::path root = service.state()->root();
  const std::string identity = service.identity_name();
  // Every query below reads the same store: it is opened once for all of them.
  const vb::StoreHold store(root);
  auto status = vb::branch_info(root, service.identity_email(), vb::fresh_op_context(), false);
  if (!status) return std::unexpected(std::move(status.error()));
  // A reset of the merge's staged paths would take them out of the merge half-way: the merge
  // is finished or aborted first.
  if (status->merge_staged) return std::unexpected(VcsErrorKind{VcsErrorKind::MergeInProgress{}});
  std::vector<UndoTarget> targets;
  for (const auto& revision : revisions) {
    auto info = vb::revision_info(root, identity, revision, ctx);
    if (!info) return std::unexpected(std::move(info.error()));
    if (vb::all_zero_hex(info->parent))
      return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{
          "The first revision has no earlier state to restore, so it cannot be undone."}});
    targets.push_back({revision, info->number, info->parent});
  }
  std::stable_sort(targets.begin(), targets.end(),
                   [](const UndoTarget& a, const UndoTarget& b) { return a.number < b.number; });

  PathChanges changes;
  auto diffed = each_target_diff(
      service, root, targets,
      [&](const UndoTarget& target, std::vector<vcs::ChangedPathRecord>& changed) {
        changes.reserve(changes.size() + changed.size());
        for (auto& entry : changed) {
          const PathKey key(entry.path);
          if (auto at = changes.find(key.view()); at != changes.end()) {
            at->second.last_revision = target.revision;
            continue;
          }
          std::string text(key.view());  // before the path it may view is moved
          changes.emplace(std::move(text), PathChange{entry.change, target.parent, target.revision,
                                                      std::move(entry.path)});
        }
      });
  if (!diffed) return std::unexpected(std::move(diffed.error()));
  if (changes.empty())
    return std::unexpected(VcsErrorKind{VcsErrorKind::NothingToDo{
        revisions.size() == 1 ? "This revision changed no files, so there is nothing to undo."
                              : "These revisions changed no files, so there is nothing to undo."}});

  const std::string& current = status->revision;
  std::map<std::string, std::vector<const PathChange*>> by_last;
  for (const auto& [key, change] : changes) by_last[change.last_revision].push_back(&change);
  for (const auto& [last, group] : by_last) {
    if (last == current) continue;
    auto later = service.provider().changed_files_query(root, last, current);
    if (!later) return std::unexpected(std::move(later.error()));
    std::set<std::string> touched;
    for (const auto& entry : *later) touched.insert(entry.path);
    for (const PathChange* change : group)
      if (touched.contains(change->path))
        plan.changed_since.push_back({change->path, change->kind});
  }
  sort_by_path(plan.changed_since);

  {
    auto cached = service.state()->changes.read();
    if (*cached)
      for (const auto& node : (*cached)->tree.nodes)
        if (node.kind != vcs::GitEntryKind::Directory && !node.path.empty() &&
            changes.contains(PathKey(node.path).view()))
          plan.local_changes.push_back({node.path, static_cast<std::uint8_t>(node.status)});
  }
  sort_by_path(plan.local_changes);

  std::map<std::string, std::vector<UndoFile>> by_restore;
  for (const auto& [key, change] : changes)
    by_restore[change.restore_to].push_back({change.path, change.kind});
  for (auto& [revision, files] : by_restore) {
    sort_by_path(files);
    plan.restore_groups.push_back({revision, std::move(files)});
  }
  return plan;
}

Result run_undo(VornProjectService& service, const std::vector<std::string>& revisions,
                const OpContext& ctx, operations::AppHandle& app) {
  auto plan = plan_undo(service, revisions, ctx);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->restore_groups.empty()) return {};
  const auto whole = vcs::progress_scope_full(ctx);
  const auto n = static_cast<float>(plan->restore_groups.size());
  const fs::path root = service.state()->root();
  {
    auto hold = service.take_operation_hold();
    for (std::size_t i = 0; i < plan->restore_groups.size(); ++i) {
      const auto& group = plan->restore_groups[i];
      const auto scope = vcs::progress_scope_sub(whole, static_cast<float>(i) / n, 1.0f / n);
      const auto group_ctx = vcs::spawn_progress_forwarder(scope, ctx.token);
      std::vector<std::string> paths;
      for (const auto& file : group.files) paths.push_back(file.path);
      auto reset = vb::file_reset(root, service.identity_name(), paths, group.revision, group_ctx);
      if (!reset) return std::unexpected(std::move(reset.error()));
    }
  }
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::cancelable(false));
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::message("Updating workspace\u2026"));
  Result tree = service.load_tree();
  Result changes = service.load_changes(true);
  Result history = service.load_history();
  for (Result* loaded : {&tree, &changes, &history})
    if (!*loaded) return std::move(*loaded);
  for (const char* event : {"vcs://state/history", "vcs://state/changes", "vcs://state/tree"})
    (void)operations::emit_empty_event(app, event);
  return {};
}

}  // namespace qm2::vorn_service
