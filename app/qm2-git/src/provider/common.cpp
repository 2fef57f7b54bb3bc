/*
 * Builds the git commands the provider code runs, and turns failures into VcsErrorKind values. A
 * command comes from make or make_literal and is then handed to run or, where nothing can cancel
 * it, to run_fresh. Names that come from a caller are meant to pass option_like or
 * refused_ref_text before they are put into an argument list.
 */
#include "common.hpp"

#include "../text_util.hpp"

namespace qm2::git::provider_detail {

GitCommand make(const GitRepoHandles& repo, std::vector<std::string> args, GitLockMode mode) {
  auto cmd = git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  cmd.args = std::move(args);
  cmd.lock_mode = mode;
  return cmd;
}

GitCommand make_literal(const GitRepoHandles& repo, std::vector<std::string> args,
                        GitLockMode mode) {
  // The setting is an environment variable, so it holds for the whole command, including paths git
  // reads from a pathspec file.
  return git_command_env(make(repo, std::move(args), mode), "GIT_LITERAL_PATHSPECS", "1");
}

std::expected<GitOutput, VcsErrorKind> run(GitCommand cmd, const vcs::CancelToken& token) {
  return run_git_command(std::move(cmd), token);
}

std::expected<GitOutput, VcsErrorKind> run_fresh(GitCommand cmd) {
  return run_git_command(std::move(cmd), vcs::CancelToken());
}

const std::string* first_option_like(std::initializer_list<const std::string*> texts) {
  for (const auto* t : texts)
    if (t && option_like(*t)) return t;
  return nullptr;
}

std::optional<VcsErrorKind> refused_ref_text(std::string_view text) {
  if (text.empty()) return message_error("refused an empty branch, tag or revision name");
  if (option_like(text)) return option_like_revision_error(text);
  return std::nullopt;
}

std::optional<std::filesystem::path> git_dir(const GitRepoHandles& repo,
                                             const vcs::CancelToken& token) {
  auto out = run(make(repo, {"rev-parse", "--git-dir"}, GitLockMode::Unlocked), token);
  if (!out) return std::nullopt;
  // Git ends the line with a newline, which would otherwise become part of the path.
  std::filesystem::path p(std::string(detail::trim_unicode_space(out->stdout_text)));
  if (p.empty()) return std::nullopt;
  // A relative answer such as ".git" becomes repo_dir/.git, because the process itself may run in
  // another folder.
  return p.is_absolute() ? p : repo.repo_dir / p;
}

VcsErrorKind io_error(std::error_code ec, std::string text) {
  return VcsErrorKind{VcsErrorKind::Io{vcs::IoFailure{ec, std::move(text)}}};
}

VcsErrorKind message_error(std::string text) {
  return VcsErrorKind{VcsErrorKind::Internal{std::move(text)}};
}

}  // namespace qm2::git::provider_detail
