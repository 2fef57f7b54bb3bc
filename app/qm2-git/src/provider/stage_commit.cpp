/*
 * Stages given paths and creates commits, reporting each staged file as progress. Both operations
 * put a short path list on the command line and a long one in a temporary pathspec file, which has
 * to last until git has ended. Staging first tries a command with newer options and falls back to
 * a plain add if git does not know them. Committing returns the hash parsed from git's output.
 */
#include "qm2-git/provider/stage_commit.hpp"

#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/provider/paths.hpp"

namespace qm2::git {

using namespace provider_detail;

namespace {

// The last normal component of a "/"-separated path; empty when it ends in "..".
std::string_view last_component(std::string_view path) {
  // Each round drops trailing slashes and then one "." component, so "src/lib/./" shrinks to
  // "src/lib" and the name is "lib".
  while (!path.empty()) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  return name;
}

// Recognises the refusal by git's wording. A negative exit code is never taken for one, so such a
// run is not repeated.
bool refuses_an_option(const VcsErrorKind& error) {
  const auto* failed = std::get_if<VcsErrorKind::CommandFailed>(&error.value);
  if (!failed || failed->exit_code < 0) return false;
  return failed->stderr_text.find("unknown option") != std::string::npos ||
         failed->stderr_text.find("invalid option") != std::string::npos;
}

}  // namespace

std::optional<std::string> staged_path_progress_text(std::string_view line) {
  // The length test rejects the bare text "add '", whose one quote would otherwise serve as both
  // the opening and the closing one.
  if (line.size() <= 5 || !line.starts_with("add '") || !line.ends_with('\'')) return std::nullopt;
  // Five characters go in front and one quote behind: "add 'a/b.txt'" has 13, so 7 are kept,
  // "a/b.txt", and the text becomes "Staging b.txt".
  const auto path = line.substr(5, line.size() - 6);
  return "Staging " + std::string(last_component(path));
}

std::expected<void, vcs::VcsErrorKind> stage_paths(const GitRepoHandles& repo,
                                                   const std::vector<std::filesystem::path>& paths,
                                                   const StagingRunContext& staging) {
  std::optional<PathspecFile> file;
  // A list of exactly kPathsOnCommandLine entries still goes on the command line.
  if (paths.size() > kPathsOnCommandLine) {
    auto written = write_pathspec_file(repo, paths, "qm2_stage_paths");
    if (!written) return std::unexpected(std::move(written.error()));
    file.emplace(std::move(*written));
  }
  std::vector<std::string> args = {"add", "--verbose", "--sparse"};
  for (auto& a : pathspec_args(paths, file ? &*file : nullptr)) args.push_back(std::move(a));
  auto out = run_git_command_lines(
      make_literal(repo, std::move(args)), staging.token, [&](const std::string& line) {
        if (auto text = staged_path_progress_text(line))
          vcs::progress_relay_send(staging.progress, vcs::ProgressUpdate::message(*text));
      });
  // Released only after git has ended, since git reads the paths from it.
  file.reset();
  if (out) return {};
  if (!refuses_an_option(out.error()))
    return std::unexpected(check_git_output(std::move(out.error())));
  // The second try drops --verbose and --sparse, so it reports no progress. The paths go as plain
  // arguments, because the option naming the file may be the one that was refused.
  std::vector<std::string> plain = {"add"};
  for (auto& a : pathspec_args(paths, nullptr)) plain.push_back(std::move(a));
  auto second = run(make_literal(repo, std::move(plain)), staging.token);
  if (!second) return std::unexpected(check_git_output(std::move(second.error())));
  return {};
}

std::expected<std::string, vcs::VcsErrorKind> commit_paths(
    const GitRepoHandles& repo, const std::string& message,
    const std::vector<std::filesystem::path>& stage_list, const vcs::CancelToken& token) {
  std::vector<std::string> args;
  if (repo.context && repo.context->disable_signing) {
    // A -c setting is an option of git itself and must come before "commit".
    args.emplace_back("-c");
    args.emplace_back("commit.gpgsign=false");
  }
  args.emplace_back("commit");
  args.emplace_back("-m");
  args.push_back(message);
  std::optional<PathspecFile> file;
  if (!stage_list.empty()) {
    if (stage_list.size() > kPathsOnCommandLine) {
      auto written = write_pathspec_file(repo, stage_list, "qm2_stage_paths");
      if (!written) return std::unexpected(std::move(written.error()));
      file.emplace(std::move(*written));
    }
    // Commits the listed paths as they stand in the working tree and leaves other staged changes
    // out of the commit. Git must already know these paths, so a new file has to be staged first.
    // With an empty list the index is committed as it is.
    args.emplace_back("--only");
    for (auto& a : pathspec_args(stage_list, file ? &*file : nullptr)) args.push_back(std::move(a));
  }
  auto out = run(make_literal(repo, std::move(args)), token);
  file.reset();
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return parse_commit_hash(out->stdout_text);
}

}  // namespace qm2::git
