/*
 * Answers questions about a repository by running git and parsing what it prints: status, history,
 * branches, tags and diffs. A revision or name from the caller is refused if git would read it as
 * an option; otherwise the command is built, run, and its text handed to a parser. git_status and
 * list_git_branches run a second git command on a thread and join it before they use its result.
 * The to_json functions turn a status into the JSON form handed out.
 */
#include "qm2-git/provider/queries.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "../text_util.hpp"
#include "common.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/lfs.hpp"

namespace qm2::git {

using namespace provider_detail;
using detail::split_lines;
using detail::split_max;
using detail::trim_unicode_space;

namespace {

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Reads a whole text as a decimal number. from_chars accepts a minus but no plus, so a leading
// plus is removed first. "12x", an empty text and a value beyond 64 bits all give nullopt.
std::optional<std::int64_t> read_i64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Tells a bare commit id from a branch name by its form alone. The minimum of seven digits keeps
// short words made of hex letters, such as "facade", from counting as ids.
bool is_hex_commitish(std::string_view s) {
  if (s.size() < 7) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A full object name: 40 (SHA-1) or 64 (SHA-256) hexadecimal digits.
bool is_object_name(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && is_hex_commitish(s);
}

}  // namespace

// Resolves a revision to object names. The result can hold several lines: a range "a..b" gives the
// id of b and then the id of a with a leading "^".
std::expected<std::string, vcs::VcsErrorKind> rev_parse(const GitRepoHandles& repo,
                                                        std::string_view revision,
                                                        const vcs::CancelToken& token) {
  if (option_like(revision)) return std::unexpected(option_like_revision_error(revision));
  auto out = run(make(repo, {"rev-parse", std::string(revision)}, GitLockMode::Unlocked), token);
  if (!out) return std::unexpected(std::move(out.error()));
  // Git writes a text that names a file of the working tree back as it is, and succeeds: only
  // object names (a range's excluded side with its "^") are an answer.
  std::string names(trim_unicode_space(out->stdout_text));
  for (auto line : split_lines(names))
    if (!is_object_name(line.starts_with('^') ? line.substr(1) : line))
      return std::unexpected(vcs::VcsErrorKind{
          vcs::VcsErrorKind::Internal{"revision not found: " + std::string(revision)}});
  return names;
}

// True for a repository before its first commit: HEAD names a branch, but that branch has no
// commit yet. The first run fails for other reasons too, such as a folder that is no repository,
// so the second one confirms that HEAD is a symbolic ref.
bool head_is_unborn(const GitRepoHandles& repo) {
  if (run_fresh(make(repo, {"rev-parse", "--verify", "--quiet", "HEAD"}, GitLockMode::Unlocked)))
    return false;
  return run_fresh(make(repo, {"symbolic-ref", "--quiet", "HEAD"}, GitLockMode::Unlocked))
      .has_value();
}

// nullopt covers an unknown remote, a failed run and an empty answer alike.
std::optional<std::string> remote_url(const GitRepoHandles& repo, std::string_view remote) {
  if (option_like(remote)) return std::nullopt;
  auto out =
      run_fresh(make(repo, {"remote", "get-url", std::string(remote)}, GitLockMode::Unlocked));
  if (!out) return std::nullopt;
  return non_empty(trim_unicode_space(out->stdout_text));
}

// An empty result stands for a failed lookup as well as for a commit without a subject, so it
// suits display and not a test for existence.
std::string read_commit_subject(const GitRepoHandles& repo, std::string_view revision) {
  if (option_like(revision)) return {};
  auto out = run_fresh(
      make(repo, {"log", "-1", "--format=%s", std::string(revision)}, GitLockMode::Unlocked));
  if (!out) return {};
  return std::string(trim_unicode_space(out->stdout_text));
}

// Expects a full name such as "refs/heads/main". For a short "main" git would also search tags and
// remotes, and the answer would no longer be about one ref.
bool ref_exists(const GitRepoHandles& repo, std::string_view full_ref) {
  if (option_like(full_ref)) return false;
  return run_fresh(make(repo, {"rev-parse", "--verify", "--quiet", std::string(full_ref)},
                        GitLockMode::Unlocked))
      .has_value();
}

// A plain state becomes a string such as "Modified". A rename or copy becomes an object that also
// carries the old path, as in {"Renamed": {"from": "old.txt"}}, so readers must accept both
// shapes.
nlohmann::ordered_json to_json(const GitFileStatus& status) {
  using C = GitFileStatus::Code;
  // Indexed by the numeric value of the code, so the order must follow GitFileStatus::Code; a new
  // code needs its name at the same position.
  static constexpr const char* kNames[] = {"Unchanged", "Modified", "Added",
                                           "Deleted",   "Renamed",  "Copied",
                                           "Untracked", "Ignored",  "Conflicted"};
  const char* name = kNames[static_cast<int>(status.code)];
  if (status.code == C::Renamed || status.code == C::Copied) {
    nlohmann::ordered_json inner;
    inner["from"] = status.from;
    nlohmann::ordered_json j;
    j[name] = std::move(inner);
    return j;
  }
  return name;
}

// Optional parts that are absent are written as null and not left out, so the set of keys stays
// the same for each entry.
nlohmann::ordered_json to_json(const StatusEntry& entry) {
  nlohmann::ordered_json j;
  j["path"] = entry.path;
  j["index_status"] = to_json(entry.index_status);
  j["worktree_status"] = to_json(entry.worktree_status);
  if (entry.submodule_state) {
    nlohmann::ordered_json sub;
    sub["commit_changed"] = entry.submodule_state->commit_changed;
    sub["has_tracked_changes"] = entry.submodule_state->has_tracked_changes;
    sub["has_untracked_changes"] = entry.submodule_state->has_untracked_changes;
    j["submodule_state"] = std::move(sub);
  } else {
    j["submodule_state"] = nullptr;
  }
  j["head_oid"] = entry.head_oid ? nlohmann::ordered_json(*entry.head_oid) : nullptr;
  return j;
}

nlohmann::ordered_json to_json(const GitStatus& status) {
  nlohmann::ordered_json j;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : status.entries) j["entries"].push_back(to_json(e));
  j["branch"] = status.branch ? nlohmann::ordered_json(*status.branch) : nullptr;
  j["is_detached"] = status.is_detached;
  j["is_unborn"] = status.is_unborn;
  j["in_progress"] = to_json(status.in_progress);
  j["is_merging"] = status.is_merging;
  j["is_rebasing"] = status.is_rebasing;
  j["conflict_metadata"] = nlohmann::ordered_json::object();
  if (status.conflict_side_revs) {
    nlohmann::ordered_json revs;
    revs["ours_rev"] = status.conflict_side_revs->ours_rev;
    revs["theirs_rev"] = status.conflict_side_revs->theirs_rev;
    j["conflict_side_revs"] = std::move(revs);
  } else {
    j["conflict_side_revs"] = nullptr;
  }
  j["needs_sync"] = status.needs_sync;
  return j;
}

std::expected<GitStatus, vcs::VcsErrorKind> git_status(const GitRepoHandles& repo,
                                                       const vcs::CancelToken& token,
                                                       bool untracked) {
  // The git folder is asked beside the status: neither run needs the other.
  std::optional<std::expected<GitOutput, vcs::VcsErrorKind>> dir_out;
  // The thread writes dir_out and uses repo and token by reference, so nothing may read dir_out or
  // leave the function before the join.
  std::thread dir_run([&] {
    dir_out = run(make(repo, {"rev-parse", "--git-dir"}, GitLockMode::Unlocked), token);
  });
  // With -z the records end in NUL and paths come unquoted, so unusual names survive. "all" lists
  // the files inside an untracked folder one by one, where git would otherwise name just the
  // folder.
  auto out = run(make(repo,
                      {"status", "--porcelain=v2", "-z",
                       untracked ? "--untracked-files=all" : "--untracked-files=no",
                       "--ignore-submodules=none", "--branch"},
                      GitLockMode::LockedReadOnly),
                 token);
  // Joined before the first return: destroying a thread that is still joinable ends the process.
  dir_run.join();
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  auto parsed = parse_status_v2(out->stdout_text);
  // If both runs failed, the error of the status run has already been returned, so this one is
  // reported only when the status itself succeeded.
  if (!*dir_out) return std::unexpected(check_git_output(std::move(dir_out->error())));
  std::filesystem::path dir(std::string(trim_unicode_space((*dir_out)->stdout_text)));
  if (!dir.is_absolute()) dir = repo.repo_dir / dir;

  GitStatus status;
  status.entries = std::move(parsed.entries);
  status.branch = std::move(parsed.branch);
  status.is_detached = parsed.is_detached;
  status.is_unborn = parsed.is_unborn;
  // Works on status.entries because the parsed list has already been moved from.
  status.in_progress = detect_in_progress(dir, status.entries);
  // A reference into the result, so the changes made in the switch end up in the returned status.
  auto& op = status.in_progress;
  using T = InProgressOperation::Type;
  switch (op.type) {
    case T::Merge:
      // A merge source that is a bare id is replaced by the name of a branch at that commit, if
      // there is one, and by its first seven digits otherwise. A source that is already a name
      // stays as it is.
      if (is_hex_commitish(op.source_branch)) {
        if (auto name = branch_at_commit(repo, "MERGE_HEAD", vcs::CancelToken()))
          op.source_branch = std::move(*name);
        else
          op.source_branch = op.source_branch.substr(0, 7);
      }
      break;
    case T::Rebase:
      // REBASE_HEAD is the commit git stopped at while replaying. If it cannot be read, the
      // subject is left empty and the status still succeeds.
      op.commit_subject = read_commit_subject(repo, "REBASE_HEAD");
      break;
    case T::CherryPick:
    case T::Revert:
      op.commit_subject = read_commit_subject(repo, op.commit_sha);
      break;
    case T::None:
    case T::Stale:
      break;
  }
  status.is_merging = op.type == T::Merge;
  status.is_rebasing = op.type == T::Rebase;
  // Computed after the switch, so that it sees the operation in its final form.
  status.conflict_side_revs = conflict_side_revs(op);
  return status;
}

std::expected<std::vector<ConflictEntry>, vcs::VcsErrorKind> list_conflicts(
    const GitRepoHandles& repo) {
  auto out = run_fresh(make(repo, {"status", "--porcelain=v2", "-z"}, GitLockMode::LockedReadOnly));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return parse_conflicts(out->stdout_text);
}

// Wraps the one revision in an array for the overload below; the array lives until that call
// returns.
std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> log_commits(
    const GitRepoHandles& repo, std::string_view revision, const LogOptions& options,
    const vcs::CancelToken& token) {
  const std::string_view revisions[] = {revision};
  return log_commits(repo, std::span<const std::string_view>(revisions), options, token);
}

// Lists the commits reachable from the revisions, with children before their parents. An
// option-like revision is refused before git runs.
std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> log_commits(
    const GitRepoHandles& repo, std::span<const std::string_view> revisions,
    const LogOptions& options, const vcs::CancelToken& token) {
  for (auto revision : revisions)
    if (option_like(revision)) return std::unexpected(option_like_revision_error(revision));
  std::vector<std::string> args = {"log", "--topo-order",
                                   "--format=" + std::string(COMMIT_LOG_FORMAT)};
  if (options.first_parent) args.emplace_back("--first-parent");
  // git reads both numbers as signed 32-bit values; no history is longer than that.
  constexpr std::uint32_t kMost = 2147483647;
  // An unset limit adds no option and leaves the log unbounded, while 0 is passed on and yields no
  // commits. A request for 3000000000 is sent as 2147483647.
  if (options.max_count)
    args.push_back("--max-count=" + std::to_string(std::min(*options.max_count, kMost)));
  if (options.skip) args.push_back("--skip=" + std::to_string(std::min(*options.skip, kMost)));
  // The revisions come last, where git cannot read one as an option.
  args.emplace_back("--end-of-options");
  for (auto revision : revisions) args.emplace_back(revision);
  auto out = run(make(repo, std::move(args), GitLockMode::Unlocked), token);
  if (out) return parse_log_records(out->stdout_text);
  // git log fails where there is no commit yet, but for callers that is an empty history. The
  // question is asked only after a failure, so a normal log costs a single run.
  if (head_is_unborn(repo)) return std::vector<vcs::CommitInfo>{};
  return std::unexpected(check_git_output(std::move(out.error())));
}

// Returns the first usable name in git's listing of branches that point exactly at the commit.
// Local branches are listed before remote ones, so a local name wins.
std::optional<std::string> branch_at_commit(const GitRepoHandles& repo, std::string_view commit,
                                            const vcs::CancelToken& token) {
  if (option_like(commit)) return std::nullopt;
  auto out =
      run(make(repo, {"branch", "-a", "--points-at", std::string(commit)}, GitLockMode::Unlocked),
          token);
  if (!out) return std::nullopt;
  for (auto raw : split_lines(out->stdout_text)) {
    auto line = trim_unicode_space(raw);
    // During a rebase git lists an entry like "* (no branch, rebasing main)", which names no
    // branch.
    if (line.empty() || line.find("no branch") != std::string_view::npos) continue;
    // "remotes/origin/HEAD -> origin/main" is reduced to the branch it points to, "origin/main".
    if (const auto arrow = line.rfind("->"); arrow != std::string_view::npos)
      line = trim_unicode_space(line.substr(arrow + 2));
    // "remotes/origin/main" becomes "origin/main", and the marker of the current branch is cut
    // off, so "* main" becomes "main".
    if (line.starts_with("remotes/")) line.remove_prefix(8);
    if (line.starts_with("* ")) line.remove_prefix(2);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::string branch_at_commit_or_short(const GitRepoHandles& repo, std::string_view commit,
                                      const vcs::CancelToken& token) {
  if (auto name = branch_at_commit(repo, commit, token)) return std::move(*name);
  // substr takes what there is, so a text shorter than seven characters is returned whole.
  return std::string(commit.substr(0, 7));
}

std::expected<std::vector<FileChange>, vcs::VcsErrorKind> diff_numstat(
    const GitRepoHandles& repo, const NumstatOptions& options) {
  if (options.revision && option_like(*options.revision))
    return std::unexpected(option_like_revision_error(*options.revision));
  std::vector<std::string> args = {"diff", "--numstat"};
  // Compares the index with HEAD, or with the given revision; without this option the working tree
  // is what gets compared.
  if (options.staged) args.emplace_back("--staged");
  if (options.revision) args.push_back(*options.revision);
  if (options.path || !options.paths.empty()) {
    args.emplace_back("--");
    if (options.path) args.push_back(options.path->native());
    for (const auto& p : options.paths) args.push_back(p.native());
  }
  auto out = run_fresh(make_literal(repo, std::move(args), GitLockMode::Locked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return parse_numstat(out->stdout_text);
}

std::expected<std::vector<FileChange>, vcs::VcsErrorKind> commit_changed_files(
    const GitRepoHandles& repo, std::string_view commit) {
  if (option_like(commit)) return std::unexpected(option_like_revision_error(commit));
  // --root shows the files of a first commit as added, where diff-tree would otherwise print
  // nothing. A merge is compared with its first parent, -r descends into folders, and
  // --no-commit-id drops the leading id line, which is no file record.
  auto out = run_fresh(make(repo,
                            {"diff-tree", "--raw", "--root", "--no-commit-id",
                             "--diff-merges=first-parent", "-r", std::string(commit)},
                            GitLockMode::Unlocked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return parse_raw_diff(out->stdout_text);
}

// Takes the same view of a commit as commit_changed_files, but with line counts in place of the
// kind of change. The two option lists should stay alike so that both describe the same files.
std::expected<std::vector<FileChange>, vcs::VcsErrorKind> commit_numstat(const GitRepoHandles& repo,
                                                                         std::string_view commit) {
  if (option_like(commit)) return std::unexpected(option_like_revision_error(commit));
  auto out = run_fresh(make(repo,
                            {"diff-tree", "--numstat", "--root", "--no-commit-id",
                             "--diff-merges=first-parent", "-r", std::string(commit)},
                            GitLockMode::Unlocked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return parse_numstat(out->stdout_text);
}

// Lists the paths that differ across a range such as "main..topic". Surrounding blanks are trimmed
// from each line, and lines left empty are dropped.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> diff_name_only(
    const GitRepoHandles& repo, std::string_view range) {
  if (option_like(range)) return std::unexpected(option_like_revision_error(range));
  auto out =
      run_fresh(make(repo, {"diff", "--name-only", std::string(range)}, GitLockMode::Unlocked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  std::vector<std::string> paths;
  for (auto line : split_lines(out->stdout_text)) {
    const auto t = trim_unicode_space(line);
    if (!t.empty()) paths.emplace_back(t);
  }
  return paths;
}

// Best effort: the result of the prefetch is dropped, so callers learn nothing of a failure. An
// empty list returns at once.
void lfs_prefetch_paths(const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths,
                        vcs::OperationContext control) {
  if (paths.empty()) return;
  (void)lfs_prefetch(std::move(control), repo.repo_dir, paths, repo.context, false);
}

// Ten fields separated by tabs, numbered 0 to 9 in parse_branch_records, which reads them by
// position. A field added, removed or moved here must be changed there as well.
const std::string_view BRANCH_FORMAT =
    "%(refname:short)\t%(objectname:short)\t%(upstream:short)\t%(upstream:track)\t%(HEAD)\t%("
    "committerdate:unix)\t%(committeremail)\t%(committername)\t%(refname)\t%(worktreepath)";

// Turns the listing into branch records in the order git gave them. merged holds short names in
// the same form as field 0, since the two are compared as text.
std::vector<vcs::BranchInfo> parse_branch_records(std::string_view listing,
                                                  const std::vector<std::string>& merged) {
  std::vector<vcs::BranchInfo> out;
  for (auto line : split_max(listing, '\n', static_cast<std::size_t>(-1))) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto f = split_max(line, '\t', 10);
    // Nine fields are enough, because the last one, the worktree path, is optional; a shorter line
    // is skipped.
    if (f.size() < 9) continue;
    // "refs/remotes/origin/HEAD" only points at the remote's default branch, which has a line of
    // its own. The full ref is tested because the short name need not end in "/HEAD".
    if (f[8].size() >= 5 && f[8].ends_with("/HEAD")) continue;
    vcs::BranchInfo b;
    b.name = std::string(f[0]);
    b.is_current = f[4] == "*";
    b.is_remote = f[8].starts_with("refs/remotes/");
    b.upstream = non_empty(f[2]);
    // "[ahead 2, behind 1]" gives 2 and 1. Both counts stay unset when there is no upstream, and
    // also when git prints no tracking text because the branch is level with it.
    if (!f[2].empty() && !f[3].empty()) {
      if (auto ab = parse_ahead_behind(f[3])) {
        b.ahead = ab->ahead;
        b.behind = ab->behind;
      } else {
        // A tracking text git gives but no count ("[gone]": the upstream was deleted).
        b.ahead = 0;
        b.behind = 0;
      }
    }
    b.last_commit_date = read_i64(f[5]);
    auto email = trim_unicode_space(f[6]);
    if (!email.empty()) {
      // Git prints the address in angle brackets, which are removed here. A bare "<>" therefore
      // gives an empty string, while a blank field leaves the value unset.
      while (!email.empty() && (email.front() == '<' || email.front() == '>'))
        email.remove_prefix(1);
      while (!email.empty() && (email.back() == '<' || email.back() == '>')) email.remove_suffix(1);
      b.last_commit_email = std::string(email);
    }
    b.last_commit_name = non_empty(trim_unicode_space(f[7]));
    if (f.size() == 10) b.worktree_path = non_empty(trim_unicode_space(f[9]));
    out.push_back(std::move(b));
  }
  // The current branch is trivially merged into itself, so it is excluded and not offered as
  // merged.
  for (auto& b : out)
    b.is_merged_to_current =
        !b.is_current && std::find(merged.begin(), merged.end(), b.name) != merged.end();
  return out;
}

std::expected<std::vector<vcs::BranchInfo>, vcs::VcsErrorKind> list_git_branches(
    const GitRepoHandles& repo) {
  std::optional<std::expected<GitOutput, vcs::VcsErrorKind>> merged_out;
  // Runs beside the main listing and writes only merged_out, which is read after the join.
  std::thread merged_run([&] {
    merged_out = run_fresh(make(repo,
                                {"for-each-ref", "--format=%(refname:short)", "--merged=HEAD",
                                 "refs/heads/", "refs/remotes/"},
                                GitLockMode::Unlocked));
  });
  // Sorted with the latest commit first, an order that parse_branch_records keeps.
  auto list = run_fresh(make(repo,
                             {"for-each-ref", "--format=" + std::string(BRANCH_FORMAT),
                              "--sort=-committerdate", "refs/heads/", "refs/remotes/"},
                             GitLockMode::Unlocked));
  merged_run.join();
  if (!list) return std::unexpected(check_git_output(std::move(list.error())));
  std::vector<std::string> merged;
  // A failed run is tolerated: with HEAD on a branch without commits, for instance, the list stays
  // empty and no branch is marked as merged.
  if (*merged_out) {
    for (auto line : split_max((*merged_out)->stdout_text, '\n', static_cast<std::size_t>(-1))) {
      while (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) merged.emplace_back(line);
    }
  }
  return parse_branch_records(list->stdout_text, merged);
}

std::expected<std::vector<TagInfo>, vcs::VcsErrorKind> list_tags(const GitRepoHandles& repo) {
  auto out = run_fresh(
      make(repo, {"tag", "-l", "--format=" + std::string(TAG_FORMAT)}, GitLockMode::Unlocked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return parse_tag_list(out->stdout_text);
}

// Decides what a name given by the user refers to. A local branch wins, so "feature/x" is found as
// local in spite of its slash. "origin/main" gives the local "main" if that exists, and otherwise
// a remote-only target with the short name "main" and the full "origin/main".
BranchTarget resolve_branch_ref(const GitRepoHandles& repo, std::string_view name) {
  const std::string n(name);
  if (option_like(name)) return {BranchTarget::Missing{n}};
  if (ref_exists(repo, "refs/heads/" + n)) return {BranchTarget::Local{n}};
  if (!ref_exists(repo, "refs/remotes/" + n)) return {BranchTarget::Missing{n}};
  const auto slash = n.find('/');
  if (slash == std::string::npos) return {BranchTarget::Missing{n}};
  // The text up to the first slash is taken as the remote's name, so "origin/feature/x" gives
  // "feature/x".
  const std::string short_name = n.substr(slash + 1);
  if (ref_exists(repo, "refs/heads/" + short_name)) return {BranchTarget::Local{short_name}};
  return {BranchTarget::RemoteOnly{short_name, n}};
}

}  // namespace qm2::git
