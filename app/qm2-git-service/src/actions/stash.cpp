/*
 * Saves, applies, pops, drops and inspects git stash entries. The changing operations differ only
 * in the step they pass to run_stash_step, which checks readiness, holds the service guard around
 * the git command and then refreshes the cached state. Listing an entry's files changes nothing
 * and skips that path: it joins the tracked changes from "stash show" with the untracked files,
 * which git stores in a separate parent commit. Stashes are addressed by position, with 0 as the
 * newest.
 */
#include "qm2-git-service/actions/stash.hpp"

#include <filesystem>
#include <functional>
#include <unordered_map>

#include "facilities/runtime/spawn.hpp"
#include "local_common.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git/binary_detector.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/stash.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::git_service {

namespace {

using vcs::VcsErrorKind;
using Step = std::function<std::expected<void, vcs::VcsErrorKind>(const git::GitRepoHandles&)>;

// The inner block releases the guard before the refresh begins. A failed step returns its own
// error at once, and the refresh is then skipped.
std::expected<void, vcs::VcsErrorKind> run_stash_step(GitServicePort& service, const Step& step,
                                                      const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  {
    const auto guard = service.service_guard();
    if (auto r = step(service.repo()); !r) return r;
  }
  return service.refresh_git_state(kStashRefreshSections, control);
}

// Index 2 gives "stash@{2}", the form git accepts as a revision.
std::string stash_ref(std::uint64_t index) { return "stash@{" + std::to_string(index) + "}"; }

// Runs with a cancel token of its own, so a cancel of the surrounding operation does not reach the
// command. Errors pass through check_git_output on the way out.
std::expected<git::GitOutput, vcs::VcsErrorKind> run_checked(git::GitCommand cmd) {
  auto out = git::run_git_command(std::move(cmd), vcs::CancelToken());
  if (!out) return std::unexpected(git::check_git_output(std::move(out.error())));
  return out;
}

// The untracked files a stash saved (its third parent), none when it saved none.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> stash_untracked_paths(
    const git::GitRepoHandles& repo, const std::string& name) {
  // For index 0 this is "stash@{0}^3". Parents one and two are the base commit and the saved
  // index, so a failed lookup of the third is the usual case and yields an empty list instead of
  // an error.
  const std::string third = name + "^3";
  if (!git::run_git_command(local_detail::command(repo, {"rev-parse", "--verify", "--quiet", third},
                                                  git::GitLockMode::Unlocked),
                            vcs::CancelToken()))
    return std::vector<std::string>{};
  // NUL-ended names: a tab, quote or line feed in a name stays itself.
  auto listed = run_checked(local_detail::command(
      repo, {"ls-tree", "-r", "-z", "--name-only", third}, git::GitLockMode::Unlocked));
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> out;
  std::string_view rest = listed->stdout_text;
  // Output "a\0b\0" gives "a", then "b", then an empty rest that ends the loop. If the last name
  // lacks its NUL, cut is npos and the name is the whole rest. The break is needed then: npos + 1
  // wraps to 0, so nothing would be removed and the loop would not end.
  while (!rest.empty()) {
    const auto cut = rest.find('\0');
    auto name_part = rest.substr(0, cut);
    if (!name_part.empty()) out.emplace_back(name_part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace

std::expected<void, vcs::VcsErrorKind> git_stash_save(GitServicePort& service,
                                                      const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& message,
                                                      bool include_untracked,
                                                      const vcs::OperationContext& control) {
  git::StashPushRequest request;
  request.paths.assign(paths.begin(), paths.end());
  request.message = message;
  request.include_untracked = include_untracked;
  // Staged changes leave the index along with the rest, so the saved paths do not remain staged.
  request.keep_index = false;
  return run_stash_step(
      service, [&](const git::GitRepoHandles& repo) { return git::stash_push(repo, request); },
      control);
}

std::expected<void, vcs::VcsErrorKind> git_stash_apply(GitServicePort& service, std::uint64_t index,
                                                       const vcs::OperationContext& control) {
  return run_stash_step(
      service, [&](const git::GitRepoHandles& repo) { return git::stash_apply(repo, index); },
      control);
}

std::expected<void, vcs::VcsErrorKind> git_stash_pop(GitServicePort& service, std::uint64_t index,
                                                     const vcs::OperationContext& control) {
  return run_stash_step(
      service, [&](const git::GitRepoHandles& repo) { return git::stash_pop(repo, index); },
      control);
}

std::expected<void, vcs::VcsErrorKind> git_stash_drop(GitServicePort& service, std::uint64_t index,
                                                      const vcs::OperationContext& control) {
  // Dropping renumbers the entries behind it: after index 1 is dropped, the former stash@{2} is
  // stash@{1}. Callers must not reuse indexes they read before the drop.
  return run_stash_step(
      service,
      [&](const git::GitRepoHandles& repo) -> std::expected<void, vcs::VcsErrorKind> {
        auto out = run_checked(local_detail::command(repo, {"stash", "drop", stash_ref(index)},
                                                     git::GitLockMode::Unlocked));
        if (!out) return std::unexpected(std::move(out.error()));
        return {};
      },
      control);
}

std::expected<void, vcs::VcsErrorKind> git_checkout_stash_files(
    GitServicePort& service, std::uint64_t index, const std::vector<std::string>& paths,
    const vcs::OperationContext& control) {
  // Without a name git would check the stash commit itself out, leaving HEAD detached.
  if (paths.empty()) return {};
  return run_stash_step(
      service,
      [&](const git::GitRepoHandles& repo) -> std::expected<void, vcs::VcsErrorKind> {
        // The "--" makes git read what follows as paths, even where a file is named like a branch
        // or an option.
        std::vector<std::string> args = {"checkout", stash_ref(index), "--"};
        args.insert(args.end(), paths.begin(), paths.end());
        auto cmd = local_detail::command(repo, std::move(args));
        // Literal names: as patterns, "a[b].psd" would write the stash's "ab.psd".
        cmd = git::git_command_env(std::move(cmd), "GIT_LITERAL_PATHSPECS", "1");
        auto out = run_checked(std::move(cmd));
        if (!out) return std::unexpected(std::move(out.error()));
        return {};
      },
      control);
}

// Lists what a stash holds, tracked changes first and untracked files after them. The two git
// queries run side by side, and an error in either fails the whole call, so a caller does not get
// a partial list.
std::expected<std::vector<StashFile>, vcs::VcsErrorKind> git_stash_files(
    const git::GitRepoHandles& repo, std::uint64_t index) {
  const std::string name = stash_ref(index);
  // The task holds repo by reference, so it has to be joined before this function returns.
  auto untracked_task = facilities::runtime::spawn_blocking(
      [&repo, name] { return stash_untracked_paths(repo, name); });
  auto shown = run_checked(
      local_detail::command(repo, {"stash", "show", "--raw", "--numstat", "--no-abbrev", name},
                            git::GitLockMode::Unlocked));
  // Joined before shown is checked: an early return on a failed "stash show" would otherwise leave
  // the task using a reference whose owner may be gone.
  auto joined = untracked_task.join();
  std::expected<std::vector<std::string>, vcs::VcsErrorKind> untracked =
      joined ? std::move(*joined)
             : std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"background task failed"}});
  if (!shown) return std::unexpected(std::move(shown.error()));
  // Raw and numstat output describe the same files separately. The counts are keyed by unquoted
  // path, because git puts unusual names in quotes and the lookup below uses the plain name.
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  for (const auto& c : git::parse_numstat(shown->stdout_text))
    counts[unquote_c_path(c.path)] = {c.additions, c.deletions};
  std::vector<StashFile> out;
  using Code = git::ChangeKind::Code;
  for (auto& change : git::parse_raw_diff(shown->stdout_text)) {
    StashFile f;
    // Each side of a rename or copy is quoted on its own, so a tab only separates them.
    if (change.kind.code == Code::Renamed || change.kind.code == Code::Copied) {
      // For "old.txt\tnew.txt" the part before the tab becomes old_path and "new.txt" stays as the
      // path. The split comes before unquoting, since an unquoted name may itself contain a tab.
      if (const auto tab = change.path.find('\t'); tab != std::string::npos) {
        f.old_path = unquote_c_path(change.path.substr(0, tab));
        change.path = change.path.substr(tab + 1);
      }
    }
    change.path = unquote_c_path(change.path);
    change.is_binary = git::is_binary_extension(change.path);
    // A file with no count entry keeps the numbers the raw parser gave it.
    if (auto it = counts.find(change.path); it != counts.end())
      std::tie(change.additions, change.deletions) = it->second;
    f.change = std::move(change);
    out.push_back(std::move(f));
  }
  if (!untracked) return std::unexpected(std::move(untracked.error()));
  for (auto& path : *untracked) {
    StashFile f;
    f.change.kind.code = Code::Added;
    // The extension is checked before the path is moved out on the next line; afterwards path no
    // longer holds the name.
    f.change.is_binary = git::is_binary_extension(path);
    f.change.path = std::move(path);
    // To the reader these look like added files; the flag tells them apart from files added to the
    // index. No line counts are set for them.
    f.untracked = true;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qm2::git_service
