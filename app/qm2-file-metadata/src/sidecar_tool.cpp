/*
 * Runs one helper program from a given folder under a time limit. It succeeds only if the program
 * exits successfully and the expected output file exists afterwards; standard input and output are
 * closed off, and the end of standard error goes into the failure message.
 */
#include "qm2-file-metadata/sidecar_tool.hpp"

#include <cerrno>

#include "facilities/process/run.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace proc = facilities::process;
using core::ExtractError;

namespace {

constexpr std::size_t kStderrTail = 64 * 1024;

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

core::ExtractResult<void> run_sidecar_tool(const std::filesystem::path& dir,
                                           const std::string& tool,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& output,
                                           std::chrono::seconds limit,
                                           facilities::runtime::SleepClock& clock) {
  const auto path = sidecar_tool_path(dir, tool);
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined is also reported as not
  // found.
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(
        ExtractError::failed("tool not found: " + facilities::text::path_to_utf8_lossy(path)));
  }
  proc::Command cmd(path);
  cmd.args = args;
  cmd.stdin_mode = proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Null;
  cmd.stderr_mode = proc::Stdio::Pipe;
  // The time limit counts from here, so spawn retries use up part of it.
  const auto started = clock.now();
  std::optional<proc::Child> child;
  for (int attempt = 0;; ++attempt) {
    auto spawned = proc::spawn(cmd);
    if (spawned) {
      child.emplace(std::move(*spawned));
      break;
    }
    // "Text file busy" means the program file is still open for writing somewhere, which usually
    // passes quickly. Five retries 10 ms apart make at most six attempts; other errors fail at
    // once.
    if (spawned.error().error == std::errc::text_file_busy && attempt < 5) {
      clock.sleep_for(std::chrono::milliseconds(10), facilities::runtime::CancellationToken());
      continue;
    }
    return std::unexpected(
        ExtractError::failed("spawn " + tool + ": " + spawned.error().error.message()));
  }
  std::string err;
  const auto sink = [&](proc::StreamId, std::string_view chunk) {
    err.append(chunk);
    // Cutting back to 64 KiB only after passing 128 KiB bounds the memory without shifting the
    // text on every chunk.
    if (err.size() > 2 * kStderrTail) err.erase(0, err.size() - kStderrTail);
  };
  proc::Limits limits;
  limits.deadline = started + limit;
  const auto result = proc::drive(*child, {}, sink, limits);
  // A timeout is reported as a crash, apart from the other failures.
  if (result.end == proc::DriveEnd::TimedOut) return std::unexpected(ExtractError::crashed());
  if (result.end != proc::DriveEnd::Finished || !result.status) {
    return std::unexpected(ExtractError::failed("wait " + tool + ": " + result.error.message()));
  }
  if (!result.status->success()) {
    // Output that is not valid UTF-8 is left out of the message; the exit code is still given.
    const std::string text = facilities::text::is_valid_utf8(err) ? trim(err) : std::string();
    return std::unexpected(ExtractError::failed(
        tool + " exited with " + std::to_string(result.status->shell_code()) + ": " + text));
  }
  // A successful exit alone does not prove that the tool wrote its file.
  if (!std::filesystem::exists(output, ec)) {
    return std::unexpected(ExtractError::failed(tool + " produced no output at " +
                                                facilities::text::path_to_utf8_lossy(output)));
  }
  return {};
}

}  // namespace qm2::file_metadata
