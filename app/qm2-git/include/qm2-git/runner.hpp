#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/process/child.hpp"
#include "qm2-git/command.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// A successful run: the output stream as git wrote it, the error stream as text (invalid UTF-8
// replaced) and the exit code (0 or an allowed one).
struct GitOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

// A successful byte-output run: the output stream unchanged, the error stream as text (invalid
// UTF-8 replaced).
struct GitBytesOutput {
  std::string stdout_bytes;
  std::string stderr_text;
};

// Every runner: writes the start and end events (target "git"), waits for the run lock unless
// the mode is Unlocked, starts the child and drains both streams while it waits for the exit.
// Cancellation ends the process tree, then removes an index lock the run itself may have left;
// the time-out ends the tree and leaves the lock. Every path that has not seen the child exit
// (cancel, time-out, a failed read or wait) ends and reaps the whole tree before the run lock
// is released, so no orphan writes the index unlocked; after a normal exit nothing is killed.
// Blocking: call from a thread that may wait (the blocking pool). Thread-safe.

// Success is git's exit status alone. The output stream comes back as git wrote it (paths
// are bytes, not always UTF-8: read them from "-z" forms); the error stream, and every failure
// text, is made valid UTF-8 with U+FFFD. A non-allowed exit is CommandFailed (no
// classification) whose text is the error stream when not blank, else the output when not
// blank, else the error stream.
std::expected<GitOutput, vcs::VcsErrorKind> run_git_command(GitCommand cmd,
                                                            const vcs::CancelToken& token);
// As run_git_command, writing `input` to the child's input stream and then closing it.
std::expected<GitOutput, vcs::VcsErrorKind> run_git_command_with_input(
    GitCommand cmd, std::string input, const vcs::CancelToken& token);
// Output as bytes (file contents). The failure text on a blank error stream is the output
// decoded with replacement.
std::expected<GitBytesOutput, vcs::VcsErrorKind> run_git_command_bytes(
    GitCommand cmd, const vcs::CancelToken& token);
// As run_git_command_bytes, handing the output stream to `on_output` piece by piece as it
// arrives instead of keeping it (the result's stdout_bytes stays empty).
std::expected<GitBytesOutput, vcs::VcsErrorKind> run_git_command_to_sink(
    GitCommand cmd, const vcs::CancelToken& token,
    const std::function<void(std::string_view)>& on_output);
// How run_git_command_to_file opens its file: replacing what is there (truncated), or only as
// a new file (fails when the name exists). Never through a link; mode 0600 when created.
enum class OutputFileMode { Truncate, CreateNew };
// As run_git_command_to_sink, writing the output stream into `out` as it arrives; memory does
// not grow with the output. A file that cannot be made fails before git starts; a failed write
// ends the run (git is stopped) with that error. On any failure the file keeps what was
// written: removing it is the caller's choice.
std::expected<GitBytesOutput, vcs::VcsErrorKind> run_git_command_to_file(
    GitCommand cmd, const std::filesystem::path& out, const vcs::CancelToken& token,
    OutputFileMode mode = OutputFileMode::Truncate);
// Both streams cut into lines at every "\n" and "\r" (empty lines dropped, invalid UTF-8
// replaced); each line goes through parse_git_progress_line to `progress` as it arrives. The
// texts are each stream's lines joined by "\n".
std::expected<GitOutput, vcs::VcsErrorKind> run_git_command_streaming(
    GitCommand cmd, const vcs::CancelToken& token, std::optional<vcs::ProgressSender> progress);
// As run_git_command_streaming, handing every line (both streams, in arrival order) to
// `on_line` on the calling thread instead of the progress parser.
std::expected<GitOutput, vcs::VcsErrorKind> run_git_command_lines(
    GitCommand cmd, const vcs::CancelToken& token,
    const std::function<void(const std::string&)>& on_line);

// Cuts a byte stream into progress lines: ends at "\n" or "\r", no empty lines, each line
// decoded with replacement. Keeps every line for the final text.
class LineSplitter {
 public:
  // Calls `on_line` for each line the bytes complete.
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        if (!current_.empty()) on_line(finish());
      } else {
        current_.push_back(c);
      }
    }
  }
  // Ends the stream: a last line without a line end is delivered too.
  template <class F>
  void close(F&& on_line) {
    if (!current_.empty()) on_line(finish());
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string joined() const;

 private:
  const std::string& finish();
  std::string current_;
  std::vector<std::string> lines_;
};

// Ends `child` and every process it started, returning once none of them lives. Does nothing
// for a child already reaped.
void kill_git_process_tree(facilities::process::Child& child);

// Removes `repo_dir`/.git/index.lock when it exists and was modified no earlier than
// `not_before` (a lock older than the run belongs to another git, such as a commit waiting
// in its editor). A ".git" file (linked worktree) has no such path: nothing happens.
void remove_stale_index_lock(const std::filesystem::path& repo_dir,
                             std::filesystem::file_time_type not_before);

// The failure text of a non-allowed exit, as run_git_command chooses it.
std::string git_failure_text(const std::string& stdout_text, const std::string& stderr_text);

}  // namespace qm2::git
