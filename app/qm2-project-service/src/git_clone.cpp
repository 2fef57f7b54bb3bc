/*
 * Makes a project's Git working copy by running git commands, either as a clone of a remote or as
 * a fresh repository. The clone starts in the target's parent folder, and the steps after it run
 * inside the target: sparse checkout, LFS hooks and content, then submodules. A failed clone or
 * sparse checkout ends the work with an error, while the later steps can end it only by being
 * cancelled. Nothing is removed here on failure; create_project wraps the clone in marked_clone
 * for that.
 */
#include "qm2-project-service/git_clone.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/paths.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::project_service {

namespace fs = std::filesystem;

namespace {

bool cancelled(const vcs::VcsErrorKind& e) {
  return std::holds_alternative<vcs::VcsErrorKind::Cancelled>(e.value);
}

// A bare name such as "game" has an empty parent path, so git runs in "." instead; "/w/game" gives
// "/w".
fs::path working_parent(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

git::GitCommand command(const GitRunContext& git, const fs::path& dir,
                        std::vector<std::string> args) {
  git::GitCommand cmd = git::git_command_new(git.context, dir, git.run_lock);
  for (auto& a : args) cmd = git::git_command_arg_owned(std::move(cmd), std::move(a));
  return cmd;
}

}  // namespace

// With depth 1, branch "main" and target "/w/game" the result is: clone --progress --depth 1
// --branch main -- <url> game. The last argument is only the folder's name, so the command must
// run in working_parent(target).
std::vector<std::string> git_clone_args(const GitCloneOptions& options, std::string_view url,
                                        const fs::path& target) {
  std::vector<std::string> args = {"clone", "--progress"};
  if (options.depth) {
    args.emplace_back("--depth");
    args.push_back(std::to_string(*options.depth));
  }
  if (options.branch) {
    args.emplace_back("--branch");
    args.push_back(*options.branch);
  }
  if (options.sparse) args.emplace_back("--sparse");
  // Ends the options, so an address that starts with a dash is not read as one.
  args.emplace_back("--");
  args.emplace_back(url);
  args.push_back(target.has_filename() ? facilities::text::path_to_utf8_lossy(target.filename())
                                       : std::string());
  return args;
}

std::expected<void, vcs::VcsErrorKind> clone_git_project(const GitCloneOptions& options,
                                                         const GitRunContext& git,
                                                         std::string_view url,
                                                         const fs::path& target,
                                                         const vcs::OperationContext& ctx) {
  const vcs::ProgressScope whole = vcs::progress_scope_full(ctx);
  // The two numbers are a start and a length: the clone fills 0 to 0.1, LFS 0.1 to 0.9, submodules
  // 0.95 to 1.
  vcs::OperationContext clone_relay =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(whole, 0.0f, 0.1f), ctx.token);
  vcs::OperationContext lfs_relay =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(whole, 0.1f, 0.8f), ctx.token);
  vcs::OperationContext submodule_relay =
      vcs::spawn_progress_forwarder(vcs::progress_scope_sub(whole, 0.95f, 0.05f), ctx.token);

  {
    auto cmd = command(git, working_parent(target), git_clone_args(options, url, target));
    // Checkout leaves LFS pointer files in place, so the content comes in the separate pull below,
    // under its own progress share.
    cmd = git::git_command_env(std::move(cmd), "GIT_LFS_SKIP_SMUDGE", "1");
    auto cloned = git::run_git_command_streaming(std::move(cmd), ctx.token, clone_relay.progress);
    // Released before the result is checked, so that success and failure both let go of the
    // sender.
    clone_relay.progress.reset();
    if (!cloned) return std::unexpected(git::check_git_output(std::move(cloned.error())));
  }
  if (options.sparse) {
    auto narrowed = git::run_git_command(
        command(git, target, {"sparse-checkout", "set", "--sparse-index", ".qm"}), ctx.token);
    if (!narrowed) return std::unexpected(git::check_git_output(std::move(narrowed.error())));
  }
  if (auto hooks = git::run_git_command(
          command(git, target, {"lfs", "install", "--local", "--force"}), ctx.token);
      !hooks && cancelled(hooks.error()))
    return std::unexpected(std::move(hooks.error()));
  // A sparse clone skips the pull even when pull_lfs is set. A pull that fails without a cancel
  // still leaves a successful clone, and the result of the add after it is ignored.
  if (options.pull_lfs && !options.sparse) {
    auto pulled = git::run_git_command_streaming(command(git, target, {"lfs", "pull"}), ctx.token,
                                                 lfs_relay.progress);
    lfs_relay.progress.reset();
    if (!pulled && cancelled(pulled.error())) return std::unexpected(std::move(pulled.error()));
    (void)git::run_git_command(command(git, target, {"add", "--sparse", "."}), ctx.token);
  }
  git::SubmoduleUpdate request;
  request.init = true;
  request.recursive = true;
  auto updated = git::submodule_update(git::GitRepoHandles{git.context, git.run_lock, target},
                                       request, submodule_relay);
  // Submodules that could not be fetched do not fail the clone; only a cancel does.
  if (!updated && cancelled(updated.error())) return std::unexpected(std::move(updated.error()));
  return {};
}

std::expected<void, vcs::VcsErrorKind> init_git_project(const GitRunContext& git,
                                                        const fs::path& target,
                                                        const vcs::OperationContext& ctx) {
  // A target without a last name part, such as one ending in a slash, is passed to git whole.
  const std::string name = target.has_filename()
                               ? facilities::text::path_to_utf8_lossy(target.filename())
                               : facilities::text::path_to_utf8_lossy(target);
  auto done =
      git::run_git_command(command(git, working_parent(target), {"init", "--", name}), ctx.token);
  if (!done) return std::unexpected(git::check_git_output(std::move(done.error())));
  return {};
}

}  // namespace qm2::project_service
