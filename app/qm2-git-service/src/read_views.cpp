/*
 * Answers read requests about a repository: its working copy, single commits, pages of the
 * timeline, the branch behind a merge and the pull state. The functions that take the service look
 * into the cells of its state first and run git when the cell is empty or the request is for
 * something other than an unfiltered first page. Tags and branch markers are gathered beside the
 * commit list and joined to it by commit id. Where a helper task is spawned, it borrows locals of
 * its caller and is joined before the function returns.
 */
#include "qm2-git-service/read_views.hpp"

#include <algorithm>
#include <array>

#include <facilities/runtime/spawn.hpp>
#include <qm2-vcs/joined.hpp>
#include <facilities/text/white_space.hpp>

#include "qm2-git-service/tree_node.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/in_progress.hpp"
#include "qm2-git/provider/remote.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::git_service {

namespace rt = facilities::runtime;
using facilities::text::trim_white_space;

namespace {

std::expected<git::GitOutput, vcs::VcsErrorKind> run_read(const git::GitRepoHandles& repo,
                                                          std::vector<std::string> args) {
  auto cmd = git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  cmd.args = std::move(args);
  cmd.lock_mode = git::GitLockMode::Unlocked;
  return git::run_git_command(std::move(cmd), vcs::CancelToken());
}

// A failure to list tags gives an empty lookup, so the commits are still shown, just without tags.
TagLookup listed_tags(const git::GitRepoHandles& repo) {
  auto tags = git::list_tags(repo);
  return tags ? tags_by_commit(*tags) : TagLookup{};
}

// The limit is cut to the size of the list, which keeps the end iterator in range: a limit of 50
// on 20 items copies 20.
std::vector<TimelineItem> first_of(const std::vector<TimelineItem>& items, std::uint32_t limit) {
  const auto n = std::min<std::size_t>(items.size(), limit);
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n)};
}

// A filter that is blank after trimming counts as none.
std::optional<std::string> real_filter(const std::optional<std::string>& filter) {
  if (!filter) return std::nullopt;
  std::string t(trim_white_space(*filter));
  if (t.empty()) return std::nullopt;
  return t;
}

// Accepts hex digits of either case and any length, so abbreviated ids pass. The empty text needs
// its own test because all_of is true for an empty range.
bool is_hex_id(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

nlohmann::ordered_json to_json(const WorkingCopyView& view) {
  nlohmann::ordered_json j = git::to_json(view.status);
  j["conflict_metadata"] = vcs::to_json(view.conflict_metadata);
  return j;
}

// Rebuilds status entries from the tree of cached changes. Directory nodes are left out, and the
// single status of a node goes into the worktree side of the entry; the rest of the entry keeps
// its defaults.
std::vector<git::StatusEntry> status_entries_of(const vcs::ArenaTree& changes) {
  using Code = git::GitFileStatus::Code;
  std::vector<git::StatusEntry> out;
  for (const auto& node : changes.nodes) {
    if (node.kind != vcs::GitEntryKind::File) continue;
    git::StatusEntry entry;
    entry.path = node.path;
    // The cast relies on the node status using the same numeric values as Code, so the two must
    // change together.
    entry.worktree_status.code = static_cast<Code>(node.status);
    if (entry.worktree_status.code == Code::Renamed || entry.worktree_status.code == Code::Copied)
      entry.worktree_status.from = node.path;
    out.push_back(std::move(entry));
  }
  return out;
}

// With cached changes the view is put together from state alone and no status command runs.
// Otherwise git status supplies it, and conflict metadata is added only if the changes have been
// cached by then; if not, it keeps its default.
std::expected<WorkingCopyView, vcs::VcsErrorKind> working_copy_view(GitService& service) {
  GitServiceState& state = *service.state();
  WorkingCopyView view;
  if (auto cached = state.changes.get()) {
    // The files the cached changes list, as get_changed_paths answers them.
    view.status.entries = status_entries_of(cached->tree);
    view.conflict_metadata = build_conflict_metadata(cached->tree, cached->in_progress);
    view.status.branch = cached->branch;
    view.status.is_detached = cached->is_detached;
    view.status.in_progress = cached->in_progress;
    view.status.is_merging = cached->is_merging;
    view.status.is_rebasing = cached->is_rebasing;
    view.status.conflict_side_revs = git::conflict_side_revs(cached->in_progress);
    const auto info = state.repo_info.get();
    // Repository info sits in a cell of its own and may not be loaded yet, in which case the view
    // reports the branch as not unborn.
    view.status.is_unborn = info && info->is_unborn;
    return view;
  }
  auto status = git::git_status(service.repo(), vcs::CancelToken());
  if (!status) return std::unexpected(std::move(status.error()));
  view.status = std::move(*status);
  // Another task may have loaded the changes while the status ran.
  if (auto cached = state.changes.get())
    view.conflict_metadata = build_conflict_metadata(cached->tree, view.status.in_progress);
  return view;
}

nlohmann::ordered_json to_json(const CommitSummary& s) {
  nlohmann::ordered_json j;
  j["sha"] = s.sha;
  j["author"] = s.author;
  j["date"] = s.date;
  j["message"] = s.message;
  j["branch"] = s.branch;
  return j;
}

// Resolves the revision to an id first, so that the log call and the branch lookup speak of the
// same commit even if a ref moves in between.
std::expected<CommitSummary, vcs::VcsErrorKind> commit_summary(const git::GitRepoHandles& repo,
                                                               std::string_view rev) {
  auto sha = git::rev_parse(repo, rev, vcs::CancelToken());
  if (!sha) return std::unexpected(std::move(sha.error()));
  // The format puts author name, author date and subject on lines of their own, in the order in
  // which they are picked up below.
  auto out = run_read(repo, {"log", "-1", "--format=%an%n%aI%n%s", "--end-of-options", *sha});
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<std::string> lines;
  std::string_view rest = trim_white_space(out->stdout_text);
  while (!rest.empty()) {
    const auto cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // This exit must come before the prefix is removed: npos + 1 wraps to 0, so the last line
    // would be read again without end.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Guards the fixed reads of lines[0] and lines[1] and the loop that starts at index 2.
  if (lines.size() < 3)
    return std::unexpected(
        vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"unexpected git log output for " + *sha}});
  CommitSummary summary;
  summary.sha = *sha;
  summary.author = lines[0];
  summary.date = lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) summary.message += '\n';
    summary.message += lines[i];
  }
  summary.branch = git::branch_at_commit_or_short(repo, summary.sha, vcs::CancelToken());
  return summary;
}

// Lists commits of HEAD and, if there is one, its upstream, marking those that exist on one side
// only. The first page comes from the history cell when it is filled; later pages always ask git.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> timeline_commits_page(
    GitService& service, std::uint32_t skip) {
  if (skip == 0)
    if (auto cached = service.state()->history.get()) return first_of(*cached, kTimelinePageSize);
  const git::GitRepoHandles& repo = service.repo();
  const bool has_upstream = git::rev_parse_verify(repo, "@{upstream}");
  // Without an upstream a commit is local when no remote-tracking ref holds it; a repository
  // with no remote-tracking ref marks nothing.
  CommitIdSet unpushed;
  // These are the commits HEAD has and the upstream lacks. If the fallback yields nothing, the set
  // stays empty and no commit is marked as local only.
  if (has_upstream)
    unpushed = git::rev_list_set(repo, "@{upstream}..HEAD");
  else if (auto on_no_remote = git::commits_on_no_remote(repo, "HEAD"))
    unpushed = std::move(*on_no_remote);
  // The opposite range holds what the upstream has and HEAD lacks. Without an upstream there is
  // nothing to compare, so nothing is marked as remote only.
  const CommitIdSet incoming =
      has_upstream ? git::rev_list_set(repo, "HEAD..@{upstream}") : CommitIdSet{};
  // Both tips are walked together, otherwise incoming commits would not be part of the page and
  // their mark would never show.
  std::vector<std::string_view> revisions{"HEAD"};
  if (has_upstream) revisions.emplace_back("@{upstream}");
  auto commits = git::log_commits(repo, revisions, git::LogOptions{kTimelinePageSize, skip, false},
                                  vcs::CancelToken());
  if (!commits) return std::unexpected(std::move(commits.error()));
  const TagLookup tags = listed_tags(repo);
  std::vector<TimelineItem> out;
  out.reserve(commits->size());
  for (auto& c : *commits) {
    TimelineItem item;
    item.is_local_only = unpushed.contains(c.id);
    item.is_remote_only = incoming.contains(c.id);
    if (auto it = tags.find(c.id); it != tags.end()) item.tags = it->second;
    // Moved last, because the lookups above still read c.id.
    item.commit = std::move(c);
    out.push_back(std::move(item));
  }
  return out;
}

// Gives one page of the local or the remote lane. Only an unfiltered request from the start can
// use the cached timeline, and a blank filter counts as unfiltered; a filter or an offset leads to
// a fresh walk of the lane.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> timeline_section(
    GitService& service, Lane lane, const std::optional<std::string>& filter, std::uint32_t skip,
    std::uint32_t limit) {
  GitServiceState& state = *service.state();
  const auto needle = real_filter(filter);
  if (!needle && skip == 0)
    if (auto cached = state.timeline.get())
      return first_of(lane == Lane::Local ? cached->local : cached->remote, limit);
  const git::GitRepoHandles& repo = service.repo();
  const std::string viewed = state.viewed_ref();
  // The task holds repo, state and viewed by reference while this thread lists the tags. No return
  // may be placed between here and the join, or the task could outlive what it refers to.
  auto refs_task =
      rt::spawn_blocking([&] { return resolve_lane_refs(repo, state.repo_root(), viewed); });
  const TagLookup tags = listed_tags(repo);
  auto refs = vcs::joined(refs_task.join());
  if (!refs) return std::unexpected(std::move(refs.error()));
  return walk_lane(repo, *refs, lane, tags, skip, limit, needle, false);
}

// Gives one page of the commits that belong to the parent branch of the viewed ref. Without lane
// sets there is no parent to walk, and the page is empty rather than an error.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> parent_lane_page(
    GitService& service, const std::optional<std::string>& filter, std::uint32_t skip,
    std::uint32_t limit) {
  GitServiceState& state = *service.state();
  const auto needle = real_filter(filter);
  if (!needle && skip == 0)
    if (auto cached = state.timeline.get()) return first_of(cached->parent_lane, limit);
  const git::GitRepoHandles& repo = service.repo();
  auto lanes_task = rt::spawn_blocking([&] { return current_lane_sets(service); });
  auto tags_task = rt::spawn_blocking([&] { return listed_tags(repo); });
  const std::string current = state.viewed_ref();
  // Both tasks are joined before either error is examined, since an early return after the first
  // would leave the second running with references to this frame.
  auto lanes_joined = vcs::joined(lanes_task.join());
  auto tags_joined = vcs::joined(tags_task.join());
  if (!lanes_joined) return std::unexpected(std::move(lanes_joined.error()));
  if (!tags_joined) return std::unexpected(std::move(tags_joined.error()));
  const std::optional<LaneSets> lanes = std::move(*lanes_joined);
  const TagLookup tags = std::move(*tags_joined);
  if (!lanes) return std::vector<TimelineItem>{};
  // An empty parent_only means there is nothing to show only if the sets are complete and no walk
  // base is given; in the other cases the range still has to be walked.
  if (!lanes->truncated && lanes->parent_only.empty() && !lanes->parent_walk_base)
    return std::vector<TimelineItem>{};
  // With a walk base of "abc" and a parent ref of "main" the range is "abc..main"; without a base,
  // a viewed ref "topic" gives "topic..main".
  const std::string range = lanes->parent_walk_base.value_or(current) + ".." + lanes->parent_ref;
  auto page = load_timeline_page(repo, range, true, needle, skip, limit, lanes->parent_ref);
  if (!page.commits) return std::unexpected(std::move(page.commits.error()));
  return to_remote_flagged_items(*page.commits, page.remote_only, tags);
}

// Lists the commits a merge brought in, which are those reachable from its second parent but not
// from its first.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> merge_commits_page(
    const git::GitRepoHandles& repo, std::string_view merge_sha, std::uint32_t skip,
    std::uint32_t limit) {
  // The text is spliced into a revision range below, so only hex digits are let through; "main" or
  // a leading dash ends in an error here.
  if (!is_hex_id(merge_sha))
    return std::unexpected(vcs::VcsErrorKind{
        vcs::VcsErrorKind::Internal{"not a commit id: " + std::string(merge_sha)}});
  const std::string sha(merge_sha);
  const std::string range = sha + "^1.." + sha + "^2";
  auto tags_task = rt::spawn_blocking([&] { return listed_tags(repo); });
  auto commits =
      git::log_commits(repo, range, git::LogOptions{limit, skip, false}, vcs::CancelToken());
  // Joined before the result of the log is checked, so that no error path leaves the task behind
  // with its reference to repo.
  auto tags_joined = vcs::joined(tags_task.join());
  if (!tags_joined) return std::unexpected(std::move(tags_joined.error()));
  const TagLookup tags = std::move(*tags_joined);
  if (!commits) return std::unexpected(std::move(commits.error()));
  std::vector<TimelineItem> out;
  out.reserve(commits->size());
  for (auto& c : *commits) {
    TimelineItem item;
    if (auto it = tags.find(c.id); it != tags.end()) item.tags = it->second;
    item.commit = std::move(c);
    out.push_back(std::move(item));
  }
  return out;
}

// Takes the first usable ref of a listing and strips its prefix. From "refs/remotes/origin/HEAD"
// followed by "refs/remotes/origin/main" it returns "origin/main"; tags, blank lines and other
// refs are passed over.
std::optional<std::string> first_listed_branch(std::string_view listing) {
  constexpr std::string_view kHeads = "refs/heads/";
  constexpr std::string_view kRemotes = "refs/remotes/";
  while (!listing.empty()) {
    const auto cut = listing.find('\n');
    const std::string_view line = trim_white_space(listing.substr(0, cut));
    listing = cut == std::string_view::npos ? std::string_view{} : listing.substr(cut + 1);
    if (line.size() < kHeads.size()) continue;
    std::string_view name;
    if (line.starts_with(kHeads))
      name = line.substr(kHeads.size());
    else if (line.size() >= kRemotes.size() && line.starts_with(kRemotes))
      name = line.substr(kRemotes.size());
    else
      continue;
    // The HEAD entry of a remote points to another branch and is no branch name to show.
    if (name.size() >= 5 && name.ends_with("/HEAD")) continue;
    return std::string(name);
  }
  return std::nullopt;
}

// Looks for a branch that holds the second parent of the merge but not the merge itself. A branch
// that has since taken in the merge is thereby ruled out, and no match gives an empty optional,
// not an error.
std::expected<std::optional<std::string>, vcs::VcsErrorKind> merge_source_branch(
    const git::GitRepoHandles& repo, std::string_view commit_sha) {
  const std::string sha(commit_sha);
  // Each value is glued to its option, so no text of the caller stands alone as an argument.
  auto out = run_read(repo, {"for-each-ref", "--format=%(refname)", "--contains=" + sha + "^2",
                             "--no-contains=" + sha, "refs/heads/", "refs/remotes/"});
  if (!out) return std::unexpected(git::check_git_output(std::move(out.error())));
  // Git sorts by ref name unless told otherwise, so refs/heads/ comes before refs/remotes/ and a
  // local branch is preferred.
  return first_listed_branch(out->stdout_text);
}

// Returns the cached pull state or computes and stores it, so a later call can be answered from
// the cell.
std::expected<vcs::PullStateInfo, vcs::VcsErrorKind> pull_state_preview(GitService& service) {
  GitServiceState& state = *service.state();
  if (auto cached = state.pull_state.get()) return *cached;
  auto status = git::git_status(service.repo(), vcs::CancelToken());
  // A failed status does not stop the computation: it is passed on as a null list of entries.
  state.pull_state.set(
      git::compute_pull_state(service.repo(), status ? &status->entries : nullptr));
  if (auto cached = state.pull_state.get()) return *cached;
  return std::unexpected(
      vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"pull state unavailable after load"}});
}

}  // namespace qm2::git_service
