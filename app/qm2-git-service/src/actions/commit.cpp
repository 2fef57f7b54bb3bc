/*
 * Commits chosen paths with automatic LFS tracking, and fetches from remotes. A commit refreshes
 * the repository summary, refuses in states where committing is wrong, runs the before hooks,
 * tracks large files and may ask the user about them; then, under the service guard, it stages,
 * checks that something is staged and commits. Afterwards it runs the after hooks, widens a sparse
 * checkout to cover the committed paths and refreshes the cached state. Errors up to the commit
 * end the operation, while a failed widening is only logged.
 */
#include "qm2-git-service/actions/commit.hpp"
#include "local_common.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "qm2-git-service/sparse.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/remote.hpp"
#include "qm2-git/provider/sparse.hpp"
#include "qm2-git/provider/stage_commit.hpp"
#include "qm2-logging/event.hpp"

namespace qm2::git_service {

namespace {

using namespace local_detail;
using vcs::VcsErrorKind;
using Code = git::GitFileStatus::Code;

// The entry's path lies inside `prefix` component-wise ("a/b" holds "a/b" and "a/b/c").
bool inside(std::string_view path, std::string_view prefix) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  // An empty prefix, or one made of slashes alone, holds all paths.
  if (prefix.empty()) return true;
  if (!path.starts_with(prefix)) return false;
  // The character after the prefix must be a slash: "a/bc" starts with "a/b", but its next
  // character is "c", so it lies outside.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Gives the first reason not to commit, or nothing. The order decides which one is reported: a
// detached HEAD that also has conflicts is reported as detached. A missing summary refuses
// nothing.
std::optional<VcsErrorKind> summary_refusal(const std::optional<RepoSummary>& summary) {
  if (!summary) return std::nullopt;
  if (summary->flags.is_detached) return VcsErrorKind{VcsErrorKind::DetachedHead{}};
  if (summary->flags.has_conflicts) return VcsErrorKind{VcsErrorKind::ConflictsInIndex{}};
  if (summary->flags.is_merging) return VcsErrorKind{VcsErrorKind::MergeInProgress{}};
  if (summary->flags.is_rebasing) return VcsErrorKind{VcsErrorKind::RebaseInProgress{}};
  return std::nullopt;
}

// The chosen paths without the FIFOs, sockets and devices among them: git can add none (it
// fails the whole add), and opening one to look inside would block. One that stands in a
// committed file's place stays a change of that file, as git reports it.
std::vector<std::filesystem::path> without_special_files(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& chosen) {
  std::vector<std::filesystem::path> out;
  out.reserve(chosen.size());
  for (const auto& p : chosen) {
    struct stat st {};
    const std::filesystem::path on_disk = root / p;
    // lstat looks at the link itself, so a symlink that points to a device is kept as a link. A
    // path that no longer exists makes lstat fail and is kept too, which lets a deletion be
    // committed.
    if (::lstat(on_disk.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
        !S_ISLNK(st.st_mode)) {
      logging::emit("app", logging::Level::Info,
                    {{"message", "commit: special file left out"}, {"path", p.string()}});
      continue;
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace

// Counts all files above the limit but lists only the first three: five such files give a total of
// 5 and three entries. A file of exactly the limit is accepted, and with none above it there is no
// prompt.
std::optional<Prompt> large_files_prompt(const std::vector<git::LargeFile>& large_files) {
  Prompt p;
  p.type = "fileSizeWarning";
  p.title = "Large files detected";
  p.description = "These files exceed GitHub's 2 GB LFS file size limit and will be rejected.";
  for (const auto& f : large_files) {
    if (f.size <= kGitHubLfsLimit) continue;
    ++p.total_count;
    if (p.files.size() < 3)
      p.files.emplace_back(facilities::text::path_to_utf8_lossy(f.path), f.size);
  }
  if (p.total_count == 0) return std::nullopt;
  return p;
}

// Asks only when the cached remote URL names the GitHub host, since the limit in the prompt is
// that host's. With no summary or no remote the commit goes on unasked; a request that is not
// confirmed becomes Cancelled.
std::expected<void, vcs::VcsErrorKind> warn_about_large_files(
    GitServicePort& service, const std::vector<git::LargeFile>& large_files,
    const vcs::CancelToken& token) {
  auto prompt = large_files_prompt(large_files);
  if (!prompt) return {};
  const auto summary = service.cached_repo_summary();
  if (!summary || !summary->remote_url) return {};
  if (summary->remote_url->find(kGitHubHost) == std::string::npos) return {};
  if (!service.prompt_broker_request(*prompt, token))
    return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
  return {};
}

// Returns whether the sparse definition was changed, which tells the commit whether the sparse
// section needs a refresh. False means sparse checkout is off or there was nothing to add.
std::expected<bool, vcs::VcsErrorKind> widen_sparse_for_commit(
    GitServicePort& service, const std::vector<std::string>& committed) {
  const SparseState state = service.load_sparse_state();
  if (state.mode == vcs::SparseMode::disabled) return false;
  std::vector<std::filesystem::path> outside;
  for (const auto& p : committed)
    if (service.sparse_path_outside(state, p)) outside.emplace_back(p);
  if (outside.empty()) return false;
  // Cone mode selects whole folders, so the parent folders of the outside files are added rather
  // than the files themselves.
  if (state.mode == vcs::SparseMode::cone) {
    const auto folders = distinct_parent_folders(outside);
    if (folders.empty()) return false;
    if (auto r = git::sparse_checkout_add(service.repo(), folders); !r)
      return std::unexpected(r.error());
    return true;
  }
  // Other patterns can name single files. The list is set as a whole, so it is built from the
  // existing patterns plus the outside paths, with one true flag for each path.
  const auto patterns = include_sparse_paths(git::SparseMode::noncone, state.patterns, outside,
                                             std::vector<bool>(outside.size(), true));
  if (auto r = git::sparse_checkout_set(service.repo(), patterns, false); !r)
    return std::unexpected(r.error());
  return true;
}

std::expected<std::string, vcs::VcsErrorKind> commit_with_lfs_tracking(
    GitServicePort& service, const vcs::OperationContext& control, const std::string& message,
    const std::vector<std::filesystem::path>& chosen) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  // The refusal check below reads the cached summary, so the summary is refreshed first; otherwise
  // a merge begun outside the service could be overlooked.
  if (auto r = service.refresh_git_state({VcsStateSection::repo_info}, control); !r)
    return std::unexpected(r.error());
  // The staging step consults the left-out paths, so the changes section is refreshed first when
  // they are not available.
  if (!service.staging_left_out_paths()) {
    if (auto r = service.refresh_git_state({VcsStateSection::changes}, control); !r)
      return std::unexpected(r.error());
  }
  if (auto refusal = summary_refusal(service.cached_repo_summary()))
    return std::unexpected(std::move(*refusal));

  const auto& repo = service.repo();
  // An empty choice commits what is staged; a choice of special files alone commits nothing.
  const std::vector<std::filesystem::path> files = without_special_files(repo.repo_dir, chosen);
  if (!chosen.empty() && files.empty())
    return std::unexpected(VcsErrorKind{VcsErrorKind::NothingToCommit{}});
  const GitHookOperation hook_op{"commit", repo.repo_dir, message};
  const auto hooks = service.hooks();
  // These hooks run before tracking and staging. The first one that fails ends the commit, and its
  // error is passed on as an internal error.
  for (const auto& h : hooks) {
    if (auto r = h->before(hook_op); !r)
      return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{r.error()}});
  }

  const auto full = vcs::progress_scope_full(control);
  const auto scan_band =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(full, 0.0f, 0.1f), control.token);
  const auto stage_band =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(full, 0.1f, 0.8f), control.token);
  auto tracked = git::auto_track_lfs(repo, files, scan_band.progress, control.token);
  if (!tracked) return std::unexpected(std::move(tracked.error()));
  std::vector<std::filesystem::path> stage_list = files;
  // Tracking may have edited .gitattributes. The edit joins the same commit, so that the LFS files
  // and the rule covering them arrive together; the search avoids naming the file twice.
  if (tracked->gitattributes_changed &&
      std::find(stage_list.begin(), stage_list.end(), std::filesystem::path(".gitattributes")) ==
          stage_list.end())
    stage_list.emplace_back(".gitattributes");
  // The question comes before staging and before the guard is taken, so the guard is not held
  // while the user makes up their mind.
  if (auto r = warn_about_large_files(service, tracked->large_files, control.token); !r)
    return std::unexpected(r.error());

  std::string short_hash;
  std::vector<git::StatusEntry> status_entries;
  std::shared_ptr<void> parent_lookup;
  {
    auto guard = service.service_guard();
    std::vector<std::filesystem::path> staging = stage_list;
    // Left-out paths are dropped from the staging step only, by exact comparison of the path text.
    // They remain in the list given to the commit and the after hooks.
    if (auto left = service.staging_left_out_paths()) {
      std::erase_if(staging, [&](const std::filesystem::path& p) {
        return std::find(left->begin(), left->end(), p.native()) != left->end();
      });
    }
    if (!staging.empty()) {
      if (auto r = git::stage_paths(repo, staging,
                                    git::StagingRunContext{control.token, stage_band.progress});
          !r)
        return std::unexpected(r.error());
    }
    // Untracked files are neither staged nor committed, so the walk for them would change
    // neither the check nor the list of committed paths.
    auto status = git::git_status(repo, control.token, false);
    if (!status) return std::unexpected(std::move(status.error()));
    if (std::none_of(status->entries.begin(), status->entries.end(), is_staged))
      return std::unexpected(VcsErrorKind{VcsErrorKind::NothingToCommit{}});
    // Kept from before the commit: afterwards the index matches HEAD and no longer shows which
    // paths went in.
    status_entries = std::move(status->entries);
    // The history refresh below looks up the parent branch again (the repository refresh above
    // emptied its cache). A commit on a branch that exists already adds and removes no branch,
    // so the look-up runs beside the commit; the first commit of a branch creates it.
    if (!status->is_unborn) parent_lookup = service.start_parent_ref_lookup();
    auto hash = git::commit_paths(repo, message, stage_list, control.token);
    if (!hash) return std::unexpected(std::move(hash.error()));
    short_hash = std::move(*hash);
  }
  for (const auto& h : hooks) {
    // The commit already exists here, so a failing hook only stops the hooks after it and does not
    // turn the result into an error.
    if (!h->after(hook_op, short_hash, stage_list)) break;
  }

  std::vector<std::string> committed;
  for (const auto& e : status_entries) {
    const auto c = e.index_status.code;
    // Deleted files are skipped, because they need no place in the sparse checkout.
    if (c != Code::Modified && c != Code::Added && c != Code::Renamed && c != Code::Copied)
      continue;
    // An empty list committed the whole index, so each staged entry counts. Otherwise a chosen
    // folder "src" also covers "src/a.cpp".
    const bool named = stage_list.empty() ||
                       std::any_of(stage_list.begin(), stage_list.end(),
                                   [&](const auto& p) { return inside(e.path, p.native()); });
    if (named) committed.push_back(e.path);
  }
  bool widened = false;
  if (auto w = widen_sparse_for_commit(service, committed)) {
    widened = *w;
  } else {
    logging::emit("app", logging::Level::Warn,
                  {{"message", "commit: could not widen the sparse checkout definition to cover " +
                                   std::to_string(committed.size()) +
                                   " committed path(s): " + vcs::display_vcs_error(w.error())}});
  }
  std::vector<VcsStateSection> sections = {VcsStateSection::history, VcsStateSection::changes,
                                           VcsStateSection::tree, VcsStateSection::pull_state};
  if (widened) sections.push_back(VcsStateSection::sparse);
  parent_lookup.reset();
  if (auto r = service.refresh_git_state(sections, control); !r) return std::unexpected(r.error());
  return short_hash;
}

// Tries at most twice: the second fetch runs only when recovery from the first error answers
// Retry, and its own failure is final. Fetched refs can change the pull state and the history, so
// both are refreshed before the fetch result is returned.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> git_fetch(
    GitServicePort& service, const std::optional<std::string>& remote, bool prune, bool tags,
    const vcs::OperationContext& control) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  auto first = git::fetch_remote(service.repo(), remote, prune, tags, control);
  if (!first) {
    if (try_recover(service, first.error(), control) != RecoveryOutcome::Retry)
      return std::unexpected(std::move(first.error()));
    first = git::fetch_remote(service.repo(), remote, prune, tags, control);
    if (!first) return std::unexpected(std::move(first.error()));
  }
  if (auto r = service.refresh_git_state({VcsStateSection::pull_state, VcsStateSection::history},
                                         control);
      !r)
    return std::unexpected(r.error());
  return std::move(*first);
}

}  // namespace qm2::git_service
