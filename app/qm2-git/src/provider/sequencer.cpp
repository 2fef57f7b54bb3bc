/*
 * Continues, quits or aborts a merge, rebase, cherry-pick or revert that git has left in progress.
 * A continuation ends in one of three ways: completed, stopped again with a list of conflicts, or
 * an error. Rebase and cherry-pick share one helper that reads git's error text to tell a conflict
 * from a failure, while revert asks for the conflict list and has an extra case for an empty
 * result. The aborts share another helper, which separates an abort git refused from other errors.
 * Nothing is kept between calls; the state lives in the repository.
 */
#include "qm2-git/provider/sequencer.hpp"

#include "common.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-logging/event.hpp"

namespace qm2::git {

using namespace provider_detail;

namespace {

namespace log = qm2::logging;

// The message goes in as the first field, with the extra fields after it in the order given.
void log_info(const std::string& message, std::initializer_list<log::Field> extra = {}) {
  std::vector<log::Field> fields = {{"message", message}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  log::emit("app", log::Level::Info, fields);
}
void log_warn(const std::string& message, std::initializer_list<log::Field> extra) {
  std::vector<log::Field> fields = {{"message", message}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  log::emit("app", log::Level::Warn, fields);
}

std::string repo_text(const GitRepoHandles& repo) { return repo.repo_dir.string(); }

// The logged outcome of a continuation step named `step`.
std::expected<ContinueStep, VcsErrorKind> logged(const std::string& step,
                                                 std::expected<ContinueStep, VcsErrorKind> r) {
  if (!r) {
    log_warn(step + ": error", {{"error", vcs::display_vcs_error(r.error())}});
  } else if (r->stopped) {
    log_info(step + ": more conflicts",
             {{"count", static_cast<std::uint64_t>(r->conflicts.size())}});
  } else {
    log_info(step + ": completed");
  }
  return r;
}

// Null for errors other than a failed command. The pointer reaches into `e`, so it must be used
// before that error is moved from.
const std::string* failure_text(const VcsErrorKind& e) {
  const auto* f = std::get_if<VcsErrorKind::CommandFailed>(&e.value);
  return f ? &f->stderr_text : nullptr;
}

// Rebase and cherry-pick: a failure that mentions a conflict stopped on one.
std::expected<ContinueStep, VcsErrorKind> continue_step(const GitRepoHandles& repo,
                                                        const std::string& step,
                                                        std::vector<std::string> args,
                                                        const vcs::CancelToken& token) {
  log_info(step + ": start", {{"repo", repo_text(repo)}});
  auto out = run(make(repo, std::move(args)), token);
  // Starts out as completed, which is what stands when git succeeds.
  std::expected<ContinueStep, VcsErrorKind> r = ContinueStep{};
  if (!out) {
    const auto* text = failure_text(out.error());
    if (text && output_mentions_conflict(*text)) {
      auto listed = list_conflicts(repo);
      // If the listing itself fails, the step is still reported as stopped, with an empty list:
      // git's text has already shown that there is a conflict.
      r = ContinueStep{true, listed ? std::move(*listed) : std::vector<ConflictEntry>{}};
    } else {
      r = std::unexpected(check_git_output(std::move(out.error())));
    }
  }
  return logged(step, std::move(r));
}

// Goes through run_fresh, so cancelling the operation being aborted does not also stop its abort.
// `blocked_text` only words the log line; the caller gets the AbortBlocked error itself.
std::expected<void, VcsErrorKind> abort_step(const GitRepoHandles& repo, const std::string& step,
                                             std::vector<std::string> args,
                                             std::string_view blocked_text) {
  log_info(step + ": start", {{"repo", repo_text(repo)}});
  auto out = run_fresh(make(repo, std::move(args)));
  std::expected<std::string, VcsErrorKind> text_result =
      out ? std::expected<std::string, VcsErrorKind>(std::move(out->stdout_text))
          : std::unexpected(std::move(out.error()));
  auto r = map_abort_failure(std::move(text_result));
  if (r) {
    log_info(step + ": ok");
  } else if (const auto* blocked = std::get_if<VcsErrorKind::AbortBlocked>(&r.error().value)) {
    log_warn(step + ": " + std::string(blocked_text), {{"stderr", blocked->stderr_text}});
  } else {
    log_warn(step + ": error", {{"error", vcs::display_vcs_error(r.error())}});
  }
  return r;
}

}  // namespace

// Concludes a merge with the message git has prepared, which --no-edit accepts without opening an
// editor. The error goes back as it came, without check_git_output and without a log line.
std::expected<void, vcs::VcsErrorKind> continue_merge_commit(const GitRepoHandles& repo,
                                                             const vcs::CancelToken& token) {
  auto out = run(make(repo, {"-c", "commit.gpgsign=false", "commit", "--no-edit"}), token);
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

std::expected<ContinueStep, vcs::VcsErrorKind> continue_rebase(const GitRepoHandles& repo,
                                                               const vcs::CancelToken& token) {
  // Setting core.editor to the command "true" makes git accept each commit message as it is; a
  // real editor would leave the run waiting for input. The -c options are git's own and have to
  // stand before the subcommand.
  return continue_step(
      repo, "continue_rebase",
      {"-c", "commit.gpgsign=false", "-c", "core.editor=true", "rebase", "--continue"}, token);
}

std::expected<ContinueStep, vcs::VcsErrorKind> continue_cherry_pick(const GitRepoHandles& repo) {
  // Takes no token from its caller and passes a new one, so the caller cannot cancel this step as
  // it can a rebase.
  return continue_step(repo, "continue_cherry_pick",
                       {"-c", "commit.gpgsign=false", "cherry-pick", "--continue", "--no-edit"},
                       vcs::CancelToken());
}

std::expected<ContinueStep, vcs::VcsErrorKind> continue_revert(const GitRepoHandles& repo) {
  const std::string step = "continue_revert";
  log_info(step + ": start", {{"repo", repo_text(repo)}});
  auto out =
      run_fresh(make(repo, {"-c", "commit.gpgsign=false", "revert", "--continue", "--no-edit"}));
  std::expected<ContinueStep, VcsErrorKind> r = ContinueStep{};
  if (!out) {
    const auto* text = failure_text(out.error());
    if (!text) {
      r = std::unexpected(check_git_output(std::move(out.error())));
    } else {
      // Read now, because `text` points into the error that the last branch below moves away.
      const bool empty = is_nothing_to_commit(*text);
      auto listed = list_conflicts(repo);
      std::vector<ConflictEntry> conflicts =
          listed ? std::move(*listed) : std::vector<ConflictEntry>{};
      // Conflicts are tested before emptiness, so a revert with unresolved files is never quit as
      // an empty one. A failed listing counts as no conflicts here, and git's own error then
      // decides.
      if (!conflicts.empty()) {
        r = ContinueStep{true, std::move(conflicts)};
      } else if (empty) {
        // The changes are already undone, so there is nothing to commit and git would stay in the
        // revert. Quitting ends it, and `r` keeps its completed value unless the quit fails.
        if (auto quit = revert_quit(repo); !quit) r = std::unexpected(std::move(quit.error()));
      } else {
        r = std::unexpected(check_git_output(std::move(out.error())));
      }
    }
  }
  return logged(step, std::move(r));
}

// Forgets the revert in progress but leaves HEAD, the index and the working tree as they are,
// unlike abort_revert, which goes back to the state before it.
std::expected<void, vcs::VcsErrorKind> revert_quit(const GitRepoHandles& repo) {
  auto out = run_fresh(make(repo, {"revert", "--quit"}));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

std::expected<void, vcs::VcsErrorKind> abort_merge(const GitRepoHandles& repo) {
  return abort_step(repo, "abort_merge", {"merge", "--abort"}, "blocked");
}
std::expected<void, vcs::VcsErrorKind> abort_rebase(const GitRepoHandles& repo) {
  return abort_step(repo, "abort_rebase", {"rebase", "--abort"}, "blocked");
}
std::expected<void, vcs::VcsErrorKind> abort_cherry_pick(const GitRepoHandles& repo) {
  return abort_step(repo, "abort_cherry_pick", {"cherry-pick", "--abort"}, "blocked");
}
std::expected<void, vcs::VcsErrorKind> abort_revert(const GitRepoHandles& repo) {
  return abort_step(repo, "abort_revert", {"revert", "--abort"}, "blocked");
}
// Without a commit named, the reset goes to HEAD: it clears unmerged and staged entries but keeps
// edits that were not staged. It needs no operation in progress, which the --abort commands do.
// Git refuses when a file has both staged and further unstaged changes.
std::expected<void, vcs::VcsErrorKind> reset_stale(const GitRepoHandles& repo) {
  return abort_step(repo, "reset_stale", {"reset", "--merge"}, "abort blocked");
}

}  // namespace qm2::git
