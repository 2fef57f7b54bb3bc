/*
 * Runs git as a child process and turns its exit, its output, a cancellation or a time-out into a
 * result or a typed error. The text, sink and line forms open a log record, pass the command to
 * run_child with a sink of their own, judge the exit code and close the record with the outcome.
 * The bytes and file forms are built on the sink form, the progress form on the line form. Unless
 * a command is Unlocked, its run lock is held from before the child starts until it has ended.
 */
#include "qm2-git/runner.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "facilities/process/run.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/progress_parser.hpp"
#include "qm2-logging/command_run.hpp"
#include "qm2-vcs/command_run_log.hpp"
#include "text_util.hpp"

namespace qm2::git {
namespace {

namespace proc = facilities::process;
namespace rt = facilities::runtime;
using vcs::VcsErrorKind;

// The text names the step that failed, for callers that have one; by default it is empty and the
// code speaks alone.
VcsErrorKind io_error(std::error_code code, std::string text = {}) {
  return VcsErrorKind{VcsErrorKind::Io{vcs::IoFailure{code, std::move(text)}}};
}

// Git's messages are shown to the user: invalid UTF-8 (a path git echoes) becomes U+FFFD.
std::string shown_text(std::string bytes) {
  // Valid text goes back as it came, so the replacing copy is made just for output that needs it.
  if (facilities::text::is_valid_utf8(bytes)) return bytes;
  return facilities::text::utf8_lossy(bytes);
}

// The file-system clock as the kernel stamps files (its coarse clock), so a lock written by
// our child is never older than this.
std::filesystem::file_time_type coarse_file_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // The system clock may tick coarser than a nanosecond. The cast then cuts digits off, so the
  // result can be a little early but not later than the time that was read.
  const auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  return std::chrono::file_clock::from_sys(sys);
}

// Zero passes whatever the list holds; the list only adds codes. The -1 that run_child gives for
// an end without an exit code becomes 4294967295 in the cast, so it fails unless the list has that
// very number.
bool exit_allowed(std::int32_t code, const std::vector<std::uint32_t>& allowed) {
  return code == 0 || std::find(allowed.begin(), allowed.end(), static_cast<std::uint32_t>(code)) !=
                          allowed.end();
}

// A child that ended by itself, whatever its code: judging the code is left to the caller, which
// knows the allowed ones.
struct Exited {
  std::int32_t exit_code;
};

// Starts and drives one run under the lock rules; `sink` receives the output as it arrives.
std::expected<Exited, VcsErrorKind> run_child(const GitCommand& cmd, const vcs::CancelToken& token,
                                              std::optional<std::string_view> input,
                                              const proc::ChunkSink& sink,
                                              proc::Stdio output = proc::Stdio::Pipe) {
  std::optional<facilities::runtime::MutexGuard<std::monostate>> guard;
  // The lock is taken before the clock is read and the deadline is set, so waiting for another run
  // uses up none of this run's time.
  if (cmd.lock_mode != GitLockMode::Unlocked) guard.emplace(cmd.run_lock.lock());
  auto spec = apply_git_environment(cmd);
  // Without input, stdin stays as apply_git_environment set it.
  if (input) spec.stdin_mode = proc::Stdio::Pipe;
  spec.stdout_mode = output;
  // Read with the lock held and before the child exists: an index.lock with an earlier stamp
  // belongs to someone else and must survive a cancellation of this run.
  const auto started = coarse_file_now();
  // Declared after the guard: should anything below leave early, the child's tree is ended
  // and reaped before the lock goes.
  auto child = proc::spawn(spec);
  if (!child) return std::unexpected(io_error(child.error().error, child.error().message));
  proc::Limits limits{&token, std::nullopt};
  // Without a timeout there is no deadline, and only the token can end the run from outside.
  if (cmd.timeout) {
    limits.deadline =
        rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(*cmd.timeout);
  }
  const auto r = proc::drive(*child, input.value_or(std::string_view()), sink, limits);
  // The reason for the end counts only when the child was really killed. A Cancelled end with
  // `killed` false goes on to the exit status below.
  if (r.killed) {
    if (r.end == proc::DriveEnd::Cancelled) {
      // A git that is killed midway cannot remove its own index.lock, and one left behind makes
      // later commands that write the index fail. For a locked run the guard is still held here,
      // so the next run starts after the removal.
      remove_stale_index_lock(cmd.repo_dir, started);
      return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
    }
    if (r.end == proc::DriveEnd::TimedOut)
      return std::unexpected(VcsErrorKind{VcsErrorKind::Timeout{}});
    return std::unexpected(io_error(r.error));
  }
  if (!r.status) return std::unexpected(io_error(r.error));
  // A cancellation or time-out after the child's own exit (a grandchild held a pipe) ends
  // the wait; the exit decides the result.
  return Exited{r.status->code ? *r.status->code : -1};
}

// Takes the context by value and moves it on, so that one start record is matched by one end
// record.
void log_end(logging::CommandRunContext ctx, const std::expected<GitOutput, VcsErrorKind>& result) {
  if (result) {
    logging::log_git_command_end_ok(std::move(ctx),
                                    {result->exit_code, result->stdout_text, result->stderr_text});
  } else {
    vcs::log_git_command_end_error(std::move(ctx), result.error());
  }
}

logging::CommandRunContext log_start(const GitCommand& cmd) {
  return logging::log_git_command_start(cmd.repo_dir, cmd.args, logging::verbose_logging());
}

// Shared body of the two collecting forms. The work sits in a lambda so that each early return in
// it still passes through log_end, which sees the same result as the caller.
std::expected<GitOutput, VcsErrorKind> run_text(GitCommand cmd,
                                                std::optional<std::string_view> input,
                                                const vcs::CancelToken& token) {
  auto ctx = log_start(cmd);
  std::expected<GitOutput, VcsErrorKind> result = [&]() -> std::expected<GitOutput, VcsErrorKind> {
    std::string out, err;
    // The streams are collected apart, so each keeps its own order but the order between the two
    // is lost.
    auto exited = run_child(cmd, token, input, [&](proc::StreamId id, std::string_view bytes) {
      (id == proc::StreamId::Stdout ? out : err).append(bytes);
    });
    if (!exited) return std::unexpected(std::move(exited.error()));
    // Success is git's exit status; the output stays as git wrote it (paths are bytes).
    err = shown_text(std::move(err));
    // With allowed codes {1}, an exit of 1 gives a GitOutput that carries 1, while an exit of 2
    // gives CommandFailed.
    if (!exit_allowed(exited->exit_code, cmd.allowed_exit_codes)) {
      // Stdout is made valid UTF-8 only for this message; on success its bytes are moved out
      // unchanged.
      return std::unexpected(VcsErrorKind{VcsErrorKind::CommandFailed{
          exited->exit_code, git_failure_text(shown_text(out), err), nullptr}});
    }
    return GitOutput{std::move(out), std::move(err), exited->exit_code};
  }();
  log_end(std::move(ctx), result);
  return result;
}

}  // namespace

// Git explains some failures on stdout, such as a commit with nothing to commit, so stdout is used
// when stderr is blank. When both are blank the stderr text is returned as it is, which may be
// white space and not empty.
std::string git_failure_text(const std::string& stdout_text, const std::string& stderr_text) {
  if (!detail::is_blank(stderr_text)) return stderr_text;
  if (!detail::is_blank(stdout_text)) return stdout_text;
  return stderr_text;
}

std::expected<GitOutput, VcsErrorKind> run_git_command(GitCommand cmd,
                                                       const vcs::CancelToken& token) {
  return run_text(std::move(cmd), std::nullopt, token);
}

std::expected<GitOutput, VcsErrorKind> run_git_command_with_input(GitCommand cmd, std::string input,
                                                                  const vcs::CancelToken& token) {
  // The view points into the `input` parameter, which lives until run_text has returned.
  return run_text(std::move(cmd), std::string_view(input), token);
}

std::expected<GitBytesOutput, VcsErrorKind> run_git_command_bytes(GitCommand cmd,
                                                                  const vcs::CancelToken& token) {
  std::string out;
  // Stdout is gathered here and not in the result of the sink form, whose stdout_bytes stays empty
  // until it is filled below.
  auto r = run_git_command_to_sink(std::move(cmd), token,
                                   [&](std::string_view bytes) { out.append(bytes); });
  if (!r) {
    // The sink form knows only stderr when it builds the error. If that is blank, the output
    // gathered here is the one explanation left, decoded because it will be shown.
    if (auto* f = std::get_if<VcsErrorKind::CommandFailed>(&r.error().value);
        f && detail::is_blank(f->stderr_text))
      f->stderr_text = facilities::text::utf8_lossy(out);
    return r;
  }
  r->stdout_bytes = std::move(out);
  return r;
}

// `on_output` gets stdout in pieces as they arrive, before the exit code is known. A caller must
// therefore be ready to discard what it took when the result is an error. A piece may end
// anywhere, even inside a character.
std::expected<GitBytesOutput, VcsErrorKind> run_git_command_to_sink(
    GitCommand cmd, const vcs::CancelToken& token,
    const std::function<void(std::string_view)>& on_output) {
  auto ctx = log_start(cmd);
  auto result = [&]() -> std::expected<GitBytesOutput, VcsErrorKind> {
    std::string err;
    // A streamed output may be large (a blob): through a socket git hands it over with about
    // half the kernel work per byte that a pipe costs it.
    auto exited = run_child(
        cmd, token, std::nullopt,
        [&](proc::StreamId id, std::string_view bytes) {
          if (id == proc::StreamId::Stdout) {
            on_output(bytes);
          } else {
            err.append(bytes);
          }
        },
        proc::Stdio::Socket);
    if (!exited) return std::unexpected(std::move(exited.error()));
    err = shown_text(std::move(err));
    if (!exit_allowed(exited->exit_code, cmd.allowed_exit_codes)) {
      return std::unexpected(
          VcsErrorKind{VcsErrorKind::CommandFailed{exited->exit_code, err, nullptr}});
    }
    return GitBytesOutput{std::string(), std::move(err)};
  }();
  if (result) {
    // The output has gone to the sink and was not kept, so the record has an empty stdout text.
    logging::log_git_command_end_ok(std::move(ctx), {0, std::string(), result->stderr_text});
  } else {
    vcs::log_git_command_end_error(std::move(ctx), result.error());
  }
  return result;
}

std::expected<GitBytesOutput, VcsErrorKind> run_git_command_to_file(
    GitCommand cmd, const std::filesystem::path& out, const vcs::CancelToken& token,
    OutputFileMode mode) {
  // O_NOFOLLOW refuses a link as the last part of the path, so the output cannot land in the
  // link's target. O_CLOEXEC keeps the descriptor out of the git child.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // CreateNew fails when the path exists; the other mode empties the existing file.
  flags |= mode == OutputFileMode::CreateNew ? O_EXCL : O_TRUNC;
  // The mode counts only for a file created here, which only its owner can read or write; an
  // existing file keeps its own mode.
  const int fd = ::open(out.c_str(), flags, 0600);
  if (fd < 0) {
    // errno is saved before the message is put together, since building strings may change it. Git
    // has not been started at this point.
    const std::error_code code(errno, std::generic_category());
    return std::unexpected(io_error(code, "cannot create " + out.string()));
  }
  // A failed write stops git through a token of the run's own; the file keeps what was
  // written and the caller decides what to do with it.
  const vcs::CancelToken run_token = token.child_token();
  // Holds the first failure. Pieces that still arrive before git has stopped find it set and are
  // skipped, so nothing is written after a gap.
  std::optional<std::error_code> write_failure;
  auto result = run_git_command_to_sink(std::move(cmd), run_token, [&](std::string_view bytes) {
    // One write may take only part of a piece: if 4096 of 65536 bytes are taken, the loop goes on
    // with the remaining 61440.
    while (!bytes.empty() && !write_failure) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      // A signal came before anything was written, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so a general I/O error stands in for it; without this case
      // the loop would not end.
      if (n <= 0) {
        write_failure = n < 0 ? std::error_code(errno, std::generic_category())
                              : std::make_error_code(std::errc::io_error);
        run_token.cancel();
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  // The descriptor is closed before the outcome is looked at, so no return below can leak it. The
  // answer is kept because close can report a write error that came late.
  const bool closed = ::close(fd) == 0;
  // Checked first: the run was cancelled because of this failure, and its own result would then
  // read as a cancellation the caller did not ask for.
  if (write_failure) return std::unexpected(io_error(*write_failure, "write " + out.string()));
  // A failed close matters only when git succeeded; otherwise git's error is the one to report.
  if (result && !closed)
    return std::unexpected(
        io_error(std::error_code(errno, std::generic_category()), "close " + out.string()));
  return result;
}

std::expected<GitOutput, VcsErrorKind> run_git_command_lines(
    GitCommand cmd, const vcs::CancelToken& token,
    const std::function<void(const std::string&)>& on_line) {
  auto ctx = log_start(cmd);
  std::expected<GitOutput, VcsErrorKind> result = [&]() -> std::expected<GitOutput, VcsErrorKind> {
    // One splitter for each stream, so half a line of stdout is not joined to a piece of stderr.
    LineSplitter out, err;
    auto exited =
        run_child(cmd, token, std::nullopt, [&](proc::StreamId id, std::string_view bytes) {
          (id == proc::StreamId::Stdout ? out : err).feed(bytes, on_line);
        });
    // Both are closed before the outcome is checked, so this also happens after a failed or
    // cancelled run.
    out.close(on_line);
    err.close(on_line);
    if (!exited) return std::unexpected(std::move(exited.error()));
    // Put together from decoded lines and not from the raw bytes: invalid UTF-8 is already
    // replaced, and no line end follows the last line.
    std::string out_text = out.joined();
    std::string err_text = err.joined();
    if (!exit_allowed(exited->exit_code, cmd.allowed_exit_codes)) {
      return std::unexpected(VcsErrorKind{VcsErrorKind::CommandFailed{
          exited->exit_code, git_failure_text(out_text, err_text), nullptr}});
    }
    return GitOutput{std::move(out_text), std::move(err_text), exited->exit_code};
  }();
  log_end(std::move(ctx), result);
  return result;
}

std::expected<GitOutput, VcsErrorKind> run_git_command_streaming(
    GitCommand cmd, const vcs::CancelToken& token, std::optional<vcs::ProgressSender> progress) {
  // Lines of both streams are parsed, and a line may give no update or several. The result still
  // holds the full text, progress lines included.
  auto result = run_git_command_lines(std::move(cmd), token, [&](const std::string& line) {
    for (auto& u : parse_git_progress_line(line)) vcs::progress_relay_send(progress, std::move(u));
  });
  // The callback uses `progress` by reference, so it may be given up only now that the run has
  // returned.
  progress.reset();
  return result;
}

// Decodes the collected bytes as one line, so a character cut between two reads is whole again by
// then: C3 followed by A9 gives one letter and not two U+FFFD. The returned reference points into
// `lines_`; use it before another line is added.
const std::string& LineSplitter::finish() {
  lines_.push_back(facilities::text::utf8_lossy(current_));
  current_.clear();
  return lines_.back();
}

// "a" and "b" give "a\nb", and no lines give an empty text.
std::string LineSplitter::joined() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += lines_[i];
  }
  return out;
}

void kill_git_process_tree(facilities::process::Child& child) { child.kill_tree(); }

// Failures are ignored here: the caller is already reporting a cancellation, and a lock that stays
// is no worse than before.
void remove_stale_index_lock(const std::filesystem::path& repo_dir,
                             std::filesystem::file_time_type not_before) {
  const auto lock = repo_dir / ".git" / "index.lock";
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(lock, ec);
  // A missing lock is the usual case and ends here through `ec`. Equal times count as the child's,
  // because the coarse clock may not have moved between the reading and the lock's creation.
  if (ec || written < not_before) return;
  std::filesystem::remove(lock, ec);
}

}  // namespace qm2::git
