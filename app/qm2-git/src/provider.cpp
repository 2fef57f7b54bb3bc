/*
 * Answers questions about a repository by running git and turning its output into sets, lists or
 * file contents. The short queries go through run, which uses the unlocked mode and a fresh token
 * that no caller can cancel. Revisions arrive as text, so a function that builds its own command
 * first refuses one that starts with '-', which git could take for an option.
 * read_file_at_revision drives the process itself, because it has to stop git once the content
 * passes a limit.
 */
#include "qm2-git/provider.hpp"

#include "facilities/process/run.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/runner.hpp"
#include "qm2-logging/command_run.hpp"
#include "qm2-vcs/command_run_log.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

using vcs::VcsErrorKind;

// Meant for commands that only read, as it sets the Unlocked mode for whatever arguments it gets.
GitCommand query(const GitRepoHandles& repo, std::vector<std::string> args) {
  auto cmd = git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  cmd.args = std::move(args);
  cmd.lock_mode = GitLockMode::Unlocked;
  return cmd;
}

std::expected<GitOutput, VcsErrorKind> run(const GitRepoHandles& repo,
                                           std::vector<std::string> args) {
  return run_git_command(query(repo, std::move(args)), vcs::CancelToken());
}

bool option_like(std::string_view revision) { return revision.starts_with('-'); }

}  // namespace

VcsErrorKind option_like_revision_error(std::string_view revision) {
  return VcsErrorKind{VcsErrorKind::Internal{"refused a revision that starts with \"-\": " +
                                             std::string(revision)}};
}

// Adds to what the set already holds without clearing it; a repeated line counts once.
void lines_to_set(std::string_view text, std::unordered_set<std::string>& set) {
  for (auto line : detail::split_lines(text)) {
    if (line.empty()) continue;
    set.emplace(detail::trim_unicode_space(line));
  }
}

// Any failure, also one to start git, gives false. Git accepts a hash of full length by its form
// alone, so true does not prove that such an object exists.
bool rev_parse_verify(const GitRepoHandles& repo, std::string_view revision) {
  if (option_like(revision)) return false;
  return run(repo, {"rev-parse", "--verify", std::string(revision)}).has_value();
}

// An empty set can mean no commits, a refused range or a failed run; the caller cannot tell these
// apart.
std::unordered_set<std::string> rev_list_set(const GitRepoHandles& repo, std::string_view range) {
  std::unordered_set<std::string> set;
  if (option_like(range)) return set;
  if (auto out = run(repo, {"rev-list", "--end-of-options", std::string(range)}))
    lines_to_set(out->stdout_text, set);
  return set;
}

// Gives nullopt for a refused revision, a failed listing of refs or a repository without
// remote-tracking refs. In the last case nothing would be excluded, and every commit reachable
// from the revision would be reported.
std::optional<std::unordered_set<std::string>> commits_on_no_remote(const GitRepoHandles& repo,
                                                                   std::string_view revision) {
  if (option_like(revision)) return std::nullopt;
  // One ref is enough to answer the question, so the listing stops at the first.
  auto listed = run(repo, {"for-each-ref", "--count=1", "--format=%(refname)", "refs/remotes"});
  if (!listed || detail::trim_unicode_space(listed->stdout_text).empty()) return std::nullopt;
  std::unordered_set<std::string> set;
  // The first "--not" excludes what the remote-tracking refs reach, the second ends it.
  if (auto out = run(repo, {"rev-list", "--not", "--remotes", "--not", "--end-of-options",
                            std::string(revision)}))
    lines_to_set(out->stdout_text, set);
  return set;
}

std::expected<std::vector<vcs::CommitInfo>, VcsErrorKind> git_log_page(
    const GitRepoHandles& repo, std::string_view revision, bool first_parent,
    std::optional<std::uint32_t> max_count, std::optional<std::uint32_t> skip) {
  return log_commits(repo, revision, LogOptions{max_count, skip, first_parent}, vcs::CancelToken());
}

std::vector<FirstParentMerge> first_parent_merges(const GitRepoHandles& repo,
                                                  std::string_view revision) {
  std::vector<FirstParentMerge> merges;
  if (option_like(revision)) return merges;
  auto out =
      run(repo, {"log", "--first-parent", "--merges", "--format=%H %P", std::string(revision)});
  if (!out) return merges;
  for (auto line : detail::split_lines(out->stdout_text)) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) words.emplace_back(line.substr(i, j - i));
      i = j;
    }
    // A line is the hash of the merge and then its parents, so three words mean at least two
    // parents. Parents after the second are dropped: "m a b c" gives m, a and b.
    if (words.size() >= 3) merges.push_back({words[0], words[1], words[2]});
  }
  return merges;
}

// Returns the file as a checkout would write it, since --filters applies the conversions set for
// its path, such as line endings. The bytes are not converted to UTF-8. Once the command is logged
// as started, each way out ends that log entry once.
std::expected<std::string, VcsErrorKind> read_file_at_revision(
    const GitRepoHandles& repo, std::string_view revision, std::string_view path,
    std::optional<std::uint64_t> max_bytes) {
  // Checking the revision is enough, because the path follows the colon and cannot begin the
  // argument.
  if (option_like(revision)) return std::unexpected(option_like_revision_error(revision));
  auto cmd = git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  cmd.args = {"cat-file", "--filters", std::string(revision) + ":" + std::string(path)};
  auto ctx = logging::log_git_command_start(cmd.repo_dir, cmd.args, logging::verbose_logging());
  auto spec = apply_git_environment(cmd);
  // Locked mode without the lock: the variable that the read-only mode sets stays unset.
  auto spawn_failed = [&](const std::string& message) {
    VcsErrorKind e{VcsErrorKind::CommandFailed{-1, "spawn failed: " + message, nullptr}};
    // This moves ctx away, so the lambda may run only once; both places that call it return at
    // once.
    vcs::log_git_command_end_error(std::move(ctx), e);
    return std::unexpected(std::move(e));
  };
  auto child = facilities::process::spawn(spec);
  if (!child) return spawn_failed(child.error().message);
  std::string out, err_bytes;
  bool too_large = false;
  // limits keeps only a pointer to this token, so it must live until drive returns. The callback
  // cancels it to stop git.
  const facilities::runtime::CancellationToken stop;
  facilities::process::Limits limits;
  limits.cancel = &stop;
  const auto driven = facilities::process::drive(
      *child, {},
      [&](facilities::process::StreamId id, std::string_view bytes) {
        if (id == facilities::process::StreamId::Stderr) {
          err_bytes.append(bytes);
          return;
        }
        // Drops any chunk that still arrives after the limit was passed.
        if (too_large) return;
        // The sum is tested before the append, so out never grows past the limit. With a limit of
        // 10, 6 + 4 bytes pass and 6 + 5 stop the read.
        if (max_bytes && out.size() + bytes.size() > *max_bytes) {
          too_large = true;
          out.clear();
          out.shrink_to_fit();
          stop.cancel();
          return;
        }
        out.append(bytes);
      },
      limits);
  // Has to come before the test of driven.end, or a read stopped by the limit could be reported as
  // a failed spawn.
  if (too_large) {
    VcsErrorKind e{VcsErrorKind::Internal{"file too large to read: more than " +
                                          std::to_string(*max_bytes) + " bytes"}};
    vcs::log_git_command_end_error(std::move(ctx), e);
    return std::unexpected(std::move(e));
  }
  if (driven.end != facilities::process::DriveEnd::Finished)
    return spawn_failed(driven.error ? driven.error.message() : std::string("git did not finish"));
  std::string err = facilities::text::utf8_lossy(err_bytes);
  if (driven.status->success()) {
    // The log gets empty text in place of the content, which may be large or binary.
    logging::log_git_command_end_ok(std::move(ctx), {0, std::string(), err});
    return out;
  }
  // A process that ended without an exit code is reported as -1.
  VcsErrorKind e{
      VcsErrorKind::CommandFailed{driven.status->code.value_or(-1), std::move(err), nullptr}};
  vcs::log_git_command_end_error(std::move(ctx), e);
  return std::unexpected(std::move(e));
}

}  // namespace qm2::git
