/*
 * Takes the working copy and its branch back to an earlier revision, and works out beforehand what
 * that would discard. checkout_revision first runs checkout_preflight, then syncs the files,
 * resets the branch, flushes the store and refreshes the service state. The preflight walks
 * history from the current revision through page_of, which also serves timeline_page. Its result
 * supplies the facts that checkout_question_text turns into the question for the user.
 */
#include "qm2-vorn-service/actions/checkout.hpp"

#include <unordered_map>
#include <unordered_set>

#include "qm2-vorn-service/lanes.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "qm2-vorn/ops/sync.hpp"
#include "vorn/branch_reset.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
namespace vb = vorn_backend;

namespace {

constexpr std::uint32_t kPreflightPage = 200;

// Folder nodes do not count: a tree that holds only folders gives false.
bool has_changed_files(const WorkingCopyChanges& changes) {
  for (const auto& node : changes.tree.nodes)
    if (node.kind == vcs::GitEntryKind::File) return true;
  return false;
}

}  // namespace

// With remote_after set and unpushed_after at 2, the text has the pull sentence in its first
// paragraph and "2 unpushed revisions" in a second. A count of 0 adds no paragraph.
std::string checkout_question_text(const CheckoutPreflight& p) {
  std::string out = "This will set all files in your project to this revision.";
  if (p.remote_after) out += " You can go back to the latest state by pulling from the remote.";
  if (p.unpushed_after == 1) {
    out += "\n\n1 unpushed revision after it will be removed from this branch.";
  } else if (p.unpushed_after > 1) {
    out += "\n\n" + std::to_string(p.unpushed_after) +
           " unpushed revisions after it will be removed from this branch.";
  }
  if (p.has_changes) out += "\n\nAll your changed files will be lost.";
  return out;
}

vcs::VcsErrorKind revision_not_on_branch_error() {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{
      "This revision is not on the current branch, so the branch cannot be reset to it."}};
}

namespace {

// The history cell can answer only a page that starts at 0. Other pages fetch skip + limit records
// and drop the first skip: skip 200 with limit 200 fetches 400 and returns entries 200 to 399. A
// skip past the end gives an empty page.
std::expected<TimelinePage, vcs::VcsErrorKind> page_of(VornProjectService& service,
                                                       std::uint32_t skip, std::uint32_t limit,
                                                       bool cell_allowed) {
  VornServiceState& state = *service.state();
  if (skip == 0 && cell_allowed) {
    auto guard = state.history.read();
    if (guard->has_value()) {
      const auto& cached = **guard;
      TimelinePage page{
          {cached.begin(), cached.begin() + std::min<std::size_t>(limit, cached.size())}, true};
      return page;
    }
  }
  const auto viewed = service.viewed_branch_name();
  const auto heads = state.remote_heads_snapshot();
  // Added in 64 bits, because skip 4294967295 plus limit 200 would wrap to 199 in 32 bits. The
  // call below clamps the sum instead.
  const std::uint64_t wanted = std::uint64_t{skip} + limit;
  auto records = service.provider().fetch_history(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, UINT32_MAX)), state.root(), heads,
      std::nullopt, viewed);
  if (!records) return std::unexpected(std::move(records.error()));
  std::optional<std::string> fetched_id;
  if (auto branches = state.branches.get())
    fetched_id = fetched_branch_id(lane_branches(*branches), viewed);
  record_remote_head(state, *records, fetched_id);
  TimelinePage page;
  for (std::size_t i = skip; i < records->size() && page.entries.size() < limit; ++i)
    page.entries.push_back(timeline_entry((*records)[i]));
  return page;
}

}  // namespace

std::expected<TimelinePage, vcs::VcsErrorKind> timeline_page(VornProjectService& service,
                                                             std::uint32_t skip,
                                                             std::uint32_t limit) {
  return page_of(service, skip, limit, true);
}

// Follows first parents from the current revision down to the chosen one, which is not counted
// itself. If C is local only, its parent B is not, and A below them is chosen, the result is
// unpushed_after 1 and remote_after true.
std::expected<CheckoutPreflight, vcs::VcsErrorKind> checkout_preflight(VornProjectService& service,
                                                                       const std::string& revision,
                                                                       const OpContext& ctx) {
  VornServiceState& state = *service.state();
  auto status = vb::branch_info(state.root(), service.identity_email(), ctx, false);
  if (!status) return std::unexpected(std::move(status.error()));
  const std::string branch_id = status->branch_id;

  std::unordered_map<std::string, TimelineEntry> seen_entries;
  // A parent chain that came back to a visited revision would otherwise loop forever.
  std::unordered_set<std::string> walked;
  std::uint32_t loaded = 0;
  bool exhausted = false;
  bool first_page = true;
  CheckoutPreflight out;
  std::string cursor = status->revision;
  for (;;) {
    auto found = seen_entries.find(cursor);
    while (found == seen_entries.end() && !exhausted) {
      auto page = page_of(service, loaded, kPreflightPage, first_page);
      // The cell may be used once only: if it were empty, loaded would stay 0 and the same empty
      // page would come back without end.
      first_page = false;
      if (!page) return std::unexpected(std::move(page.error()));
      // The cached timeline holds fewer than a page by design: only a backend page that came
      // back short says the history ends.
      if (!page->from_cell && page->entries.size() < kPreflightPage) exhausted = true;
      // Advances by what arrived, not by the page size: after 50 cached entries the next page
      // starts at 50, so no record is skipped.
      loaded += static_cast<std::uint32_t>(page->entries.size());
      for (auto& e : page->entries) seen_entries.insert_or_assign(e.commit.id, std::move(e));
      found = seen_entries.find(cursor);
    }
    if (found == seen_entries.end()) return std::unexpected(revision_not_on_branch_error());
    const TimelineEntry entry = found->second;
    if (!walked.insert(entry.commit.id).second)
      return std::unexpected(revision_not_on_branch_error());
    if (entry.commit.id == revision) {
      // Being an ancestor is not enough: the commit must carry the current branch's id, and one
      // without a branch is refused.
      if (!entry.commit.branch || *entry.commit.branch != branch_id)
        return std::unexpected(revision_not_on_branch_error());
      break;
    }
    if (entry.is_local_only)
      ++out.unpushed_after;
    else
      out.remote_after = true;
    if (entry.commit.parents.empty()) return std::unexpected(revision_not_on_branch_error());
    // Other parents are not followed, so a revision reachable only through a merge's second parent
    // is refused.
    cursor = entry.commit.parents.front();
  }

  // Unloaded or snapshot changes say nothing about the disk: without a live load the question
  // would leave out that edits are lost.
  if (!state.changes.is_loaded() || state.snapshot_loaded.load()) {
    if (!service.load_changes(true)) {
      // When the load fails, the edits are unknown, so the question warns of losing them.
      out.has_changes = true;
      return out;
    }
  }
  {
    auto guard = state.changes.read();
    out.has_changes = guard->has_value() && has_changed_files(**guard);
  }
  return out;
}

Result checkout_revision(VornProjectService& service, const std::string& revision,
                         const OpContext& ctx) {
  // Only a refusal matters here; the counts are dropped. It must come before the sync, which
  // already overwrites files.
  if (auto pre = checkout_preflight(service, revision, ctx); !pre)
    return std::unexpected(std::move(pre.error()));
  const fs::path root = service.state()->root();
  const auto& environment = *service.provider().environment();
  // One reset sync to the chosen revision sets every file to it and discards the local edits.
  auto synced = vb::sync(ctx, root, environment, revision, true, false);
  if (!synced) return std::unexpected(std::move(synced.error()));
  // Starts out as success, so only a failed reset changes it.
  Result reset;
  if (const auto& seam = service.seams().branch_reset) {
    reset = seam(root, revision, ctx);
  } else {
    vorn::VornBranchResetArgs args;
    args.revision = revision;
    auto run = vb::run_backend_op("branch-reset",
                                  vb::new_call_globals_flagged(root, service.identity_name()),
                                  std::move(args), ctx);
    if (!run) reset = std::unexpected(std::move(run.error()));
  }
  // Runs before the reset's result is looked at, so the store is flushed even when the reset
  // failed after the sync.
  vb::store_flush(root);
  if (!reset) return std::unexpected(std::move(reset.error()));
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::cancelable(false));
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::message("Updating workspace\u2026"));
  // Sync and reset are done by now, so an error returned here does not mean the checkout was
  // undone.
  return judge_refresh(run_refresh(service, RefreshPlan{}),
                       "vorn: load_branches after checkout failed: ");
}

}  // namespace qm2::vorn_service
