/*
 * Runs the git operations that act on lists of paths, together with whole-tree resets and
 * submodule updates. Unstaging and checkout share run_with_paths, which puts a short list on the
 * command line and writes a longer one to a temporary file in the git folder for git to read.
 * PathspecFile owns that file and deletes it when destroyed, so it has to outlive the git run.
 */
#include "qm2-git/provider/paths.hpp"

#include <unistd.h>

#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "worktree_files.hpp"

namespace qm2::git {

using namespace provider_detail;

// The file held so far is deleted before the other one is taken over, and the source is left with
// an empty path so that its destructor deletes nothing. Without the self-check, assigning an
// object to itself would delete its own file.
PathspecFile& PathspecFile::operator=(PathspecFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

PathspecFile::~PathspecFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<PathspecFile, vcs::VcsErrorKind> write_pathspec_file(
    const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths,
    std::string_view stem) {
  const auto dir = git_dir(repo, vcs::CancelToken());
  if (!dir)
    return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "no git folder at " + repo.repo_dir.string()));
  std::string text;
  for (const auto& p : paths) {
    text += p.native();
    // Each path ends with a NUL, matching --pathspec-file-nul, so a newline or a quote in a name
    // needs no escaping.
    text.push_back('\0');
  }
  if (auto ec = injected_fault("pathspec", *dir)) return std::unexpected(io_error(ec));
  auto file = create_temp_file(*dir, std::string(stem) + ".", ".tmp", text);
  if (!file) return std::unexpected(io_error(file.error()));
  // Ownership passes to the PathspecFile here; from now on its destructor removes the file.
  return PathspecFile(file->release());
}

// Gives the tail of a command, so it must be appended last: what follows "--" is read as a path.
// With a file, the paths argument is not used.
std::vector<std::string> pathspec_args(const std::vector<std::filesystem::path>& paths,
                                       const PathspecFile* file) {
  std::vector<std::string> args;
  if (file) {
    args.push_back("--pathspec-from-file=" + file->path().native());
    args.emplace_back("--pathspec-file-nul");
    return args;
  }
  args.emplace_back("--");
  for (const auto& p : paths) args.push_back(p.native());
  return args;
}

namespace {

std::expected<void, vcs::VcsErrorKind> run_with_paths(
    const GitRepoHandles& repo, std::vector<std::string> head,
    const std::vector<std::filesystem::path>& paths, std::string_view stem,
    const vcs::CancelToken& token) {
  // An empty list must not reach git: "reset HEAD --" would unstage everything and "checkout
  // revision --" would switch the whole tree.
  if (paths.empty()) return {};
  std::optional<PathspecFile> file;
  // A list of exactly kPathsOnCommandLine paths still goes on the command line; one more moves it
  // to a file, which keeps the argument list within the system's length limit.
  if (paths.size() > kPathsOnCommandLine) {
    auto written = write_pathspec_file(repo, paths, stem);
    if (!written) return std::unexpected(std::move(written.error()));
    file.emplace(std::move(*written));
  }
  for (auto& a : pathspec_args(paths, file ? &*file : nullptr)) head.push_back(std::move(a));
  auto out = run(make_literal(repo, std::move(head), GitLockMode::Locked), token);
  // Git has finished reading, so the file goes now, whether the run succeeded or failed.
  file.reset();
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

}  // namespace

// With paths given, reset copies their HEAD entries into the index and leaves the working files
// alone.
std::expected<void, vcs::VcsErrorKind> unstage_paths(
    const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths) {
  return run_with_paths(repo, {"reset", "HEAD"}, paths, "qm2_unstage_paths", vcs::CancelToken());
}

// Overwrites both the index entries and the working files of these paths with the revision's
// versions. HEAD does not move.
std::expected<void, vcs::VcsErrorKind> checkout_paths(
    const GitRepoHandles& repo, std::string_view revision,
    const std::vector<std::filesystem::path>& paths, const vcs::CancelToken& token) {
  if (option_like(revision)) return std::unexpected(option_like_revision_error(revision));
  return run_with_paths(repo, {"checkout", std::string(revision)}, paths, "qm2_checkout_paths",
                        token);
}

// A soft reset moves HEAD and keeps the index and files; a hard one also overwrites both,
// discarding uncommitted changes to tracked files.
std::expected<void, vcs::VcsErrorKind> reset_head_to(const GitRepoHandles& repo,
                                                     std::string_view target, bool hard) {
  if (option_like(target)) return std::unexpected(option_like_revision_error(target));
  auto out = run_fresh(
      make(repo, {"reset", hard ? "--hard" : "--soft", std::string(target)}, GitLockMode::Locked));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

std::vector<std::string> submodule_update_args(const SubmoduleUpdate& request) {
  std::vector<std::string> args = {"submodule", "update"};
  if (request.init) args.emplace_back("--init");
  if (request.recursive) args.emplace_back("--recursive");
  if (request.force) args.emplace_back("--force");
  // Without paths git updates the submodules of the whole repository, so an empty list here means
  // all of them, unlike in run_with_paths.
  if (!request.paths.empty()) {
    args.emplace_back("--");
    for (const auto& p : request.paths) args.push_back(p.native());
  }
  return args;
}

std::expected<void, vcs::VcsErrorKind> submodule_update(const GitRepoHandles& repo,
                                                        const SubmoduleUpdate& request,
                                                        const vcs::OperationContext& control) {
  auto out = run_git_command_streaming(
      make_literal(repo, submodule_update_args(request), GitLockMode::Locked), control.token,
      control.progress);
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

}  // namespace qm2::git
