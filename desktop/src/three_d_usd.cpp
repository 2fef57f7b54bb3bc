#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/three_d.hpp"
#include "desktop/tools_env.hpp"
#include "qm2-logging/event.hpp"

namespace desktop::three_d {
namespace fs = std::filesystem;
namespace proc = facilities::process;

namespace {

constexpr auto kTimeout = std::chrono::seconds(180);
constexpr auto kLookInterval = std::chrono::milliseconds(50);
constexpr std::size_t kTailChars = 300;
// Enough bytes for the quoted characters at four bytes each; the rest of the stream is dropped
// as it is read, so a chatty tool cannot grow our memory.
constexpr std::size_t kTailBytes = 4096;
constexpr const char* kSystemBinaryFolders = "/usr/local/bin:/usr/bin:/bin";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Reads the tool's error stream on a thread of its own until its end, or until told to stop
// (a descendant of the ended tool may still hold the pipe open).
class ErrorReader {
 public:
  explicit ErrorReader(proc::UniqueFd fd) : fd_(std::move(fd)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    stop_rd_.reset(p[0]);
    stop_wr_.reset(p[1]);
    thread_ = std::thread([this] { run(); });
  }
  ~ErrorReader() {
    stop();
    join();
  }
  bool done() const { return done_.load(std::memory_order_acquire); }
  void stop() {
    if (stop_wr_) stop_wr_.reset();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join(): the tail, or nothing when the reader failed.
  std::optional<std::string> text() const { return failed_ ? std::nullopt : std::optional(text_); }

 private:
  void run() {
    try {
      ErrorTail tail;
      char buf[8192];
      for (;;) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_rd_.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[1].revents != 0) break;
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end, or a failed read: keep what was read
        tail.append(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      text_ = tail.text();
    } catch (...) {
      failed_ = true;
    }
    done_.store(true, std::memory_order_release);
  }

  proc::UniqueFd fd_;
  proc::UniqueFd stop_rd_;
  proc::UniqueFd stop_wr_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool failed_ = false;
  std::string text_;
};

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void ErrorTail::append(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (!valid_) break;
    if (pending_ > 0) {
      if (!is_continuation(c)) {
        valid_ = false;
        break;
      }
      code_ = (code_ << 6) | (c & 0x3F);
      if (--pending_ == 0) {
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code_ < kMin[length_] || code_ > 0x10FFFF || (code_ >= 0xD800 && code_ <= 0xDFFF))
          valid_ = false;
      }
    } else if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
      pending_ = 1, length_ = 2, code_ = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      pending_ = 2, length_ = 3, code_ = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      pending_ = 3, length_ = 4, code_ = c & 0x07;
    } else {
      valid_ = false;
    }
  }
  if (!valid_) {
    tail_.clear();
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

std::string ErrorTail::text() const {
  if (!valid_ || pending_ > 0) return {};
  // Walk back over whole characters.
  std::size_t start = tail_.size();
  std::size_t chars = 0;
  while (start > 0 && chars < kTailChars) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(tail_[start]))) ++chars;
  }
  while (start < tail_.size() && is_continuation(static_cast<unsigned char>(tail_[start]))) ++start;
  return tail_.substr(start);
}

std::string exit_status_text(const proc::ExitStatus& status) {
  if (status.signal) return "signal " + std::to_string(*status.signal);
  const auto code = static_cast<std::uint32_t>(status.code.value_or(0));
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::expected<std::vector<proc::EnvChange>, std::string> usdcat_environment(
    const fs::path& usd_dir, const std::optional<std::string>& tmpdir) {
  const fs::path folders[] = {usd_dir / "bin", usd_dir / "lib", usd_dir / "python310"};
  std::string path;
  for (const auto& f : folders) {
    // A ":" cannot be escaped in a search path: the folder would split in two.
    if (f.native().find(':') != std::string::npos)
      return std::unexpected(std::string("path segment contains `:`"));
    path += f.native() + ":";
  }
  path += kSystemBinaryFolders;
  std::vector<proc::EnvChange> env{{"PATH", path}, {"LD_LIBRARY_PATH", folders[1].native()}};
  if (tmpdir) env.push_back({"TMPDIR", *tmpdir});
  return env;
}

std::expected<std::vector<std::string>, std::string> run_usd_conversion(
    const std::string& input_path, const std::string& output_path,
    const std::optional<fs::path>& usd_dir, const std::function<bool()>& cancelled,
    facilities::runtime::SleepClock& clock) {
  if (!usd_dir)
    return std::unexpected(std::string("USD sidecar is not bundled - USD conversion unavailable"));
  const char* tmp = std::getenv("TMPDIR");
  auto env = usdcat_environment(*usd_dir, tmp ? std::optional<std::string>(tmp) : std::nullopt);
  if (!env) return std::unexpected(env.error());

  proc::Command cmd(*usd_dir / "bin" / kUsdcatExecutable);
  cmd.arg(input_path).arg("--flatten").arg("-o").arg(output_path);
  cmd.clear_env = true;
  cmd.env = std::move(*env);
  cmd.stdin_mode = proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Null;
  cmd.stderr_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child) return std::unexpected("usdcat spawn: " + child.error().error.message());
  // From here every way out ends the tool's tree and reaps it (the Child's destructor, or
  // kill_tree at once), and the reader is joined.
  proc::UniqueFd err = child->take_stderr();
  if (!err) return std::unexpected(std::string("no stderr handle"));
  std::optional<ErrorReader> reader;
  try {
    reader.emplace(std::move(err));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("stderr reader: ") + e.what());
  }
  auto ended = [&](const char* text) {
    child->kill_tree();
    reader.reset();
    return std::unexpected(std::string(text));
  };

  const facilities::runtime::CancellationToken never;
  const auto start = clock.now();
  std::optional<proc::ExitStatus> exit;
  for (;;) {
    if (!exit) {
      auto state = child->try_wait();
      if (!state) {
        child->kill_tree();
        return std::unexpected(state.error().message());
      }
      exit = *state;
    }
    // After the exit the stream is still read to its end, under the same watch: a descendant
    // the tool left behind may keep the pipe open.
    if (exit && reader->done()) break;
    if (cancelled()) return ended("cancelled");
    if (clock.now() - start > kTimeout) return ended("usd conversion timed out");
    clock.sleep_for(kLookInterval, never);
  }
  reader->join();
  auto err_text = reader->text();
  if (!err_text) return std::unexpected(std::string("stderr reader panicked"));
  std::error_code ec;
  if (!exit->success() || !fs::exists(output_path, ec))
    return std::unexpected("usdcat failed (exit: " + exit_status_text(*exit) + "): " + *err_text);
  qm2::logging::emit("app", qm2::logging::Level::Info,
                     {{"message", "3d preview usd conversion"},
                      {"src", input_path},
                      {"usdcat_ms", whole_ms(clock.now() - start)}});
  if (auto fixed = fix_usd_glb(output_path); !fixed) return std::unexpected(fixed.error());
  return read_glb_animation_names(output_path);
}

}  // namespace desktop::three_d
