#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "qm2-logging/event.hpp"

namespace qm2::logging {

// The log folders the application writes: one per kept target, under `dir`.
struct LogConfig {
  std::filesystem::path dir;
  std::string base_name = "desktop";
  std::uint64_t max_bytes = 1'048'576;
  std::uint64_t max_files = 5;
  bool verbose = false;
};

// A LogConfig for `dir` with `verbose` true exactly when QM2_LOG is "verbose".
LogConfig log_config_from_env(std::filesystem::path dir);

struct LoggingError {
  enum class Kind { CreateLogDirectory, CreateRollingWriter, AlreadyInitialized };
  Kind kind;
  std::error_code error;  // for the first two
  std::string detail;     // the underlying error's text
  std::string display() const;
};

// The current log file of one route with its rotated siblings (stem.1.log newest). Used only
// by its route's writer thread.
class RollingLogWriter {
 public:
  // Opens (creating) `folder`/`stem`.log for appending; its length becomes `written`.
  static std::expected<RollingLogWriter, std::error_code> open(std::filesystem::path folder,
                                                               std::string stem,
                                                               std::uint64_t max_bytes,
                                                               std::uint64_t max_files);
  RollingLogWriter(RollingLogWriter&& other) noexcept;
  RollingLogWriter& operator=(RollingLogWriter&& other) noexcept;
  ~RollingLogWriter();

  // Adds one complete line, rotating first when it would take the file past max_bytes.
  // Lines are kept in memory until flush() (or until 64 KiB are pending), so a burst costs
  // one system call. On a failed rotation the line is lost and the next write tries again.
  std::expected<void, std::error_code> write(std::string_view line);
  // Writes the pending lines to the file. On failure they are lost.
  std::expected<void, std::error_code> flush();
  std::uint64_t written() const { return written_; }
  std::filesystem::path current_path() const;
  std::filesystem::path rotated_path(std::uint64_t k) const;

 private:
  RollingLogWriter() = default;
  std::expected<void, std::error_code> rotate();
  std::filesystem::path folder_;
  std::string stem_;
  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes in the current file, pending ones included
  std::string pending_;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t max_files_ = 0;
};

// A bounded queue of lines that never makes the producer wait: a line offered to a full
// queue is dropped and counted. Thread-safe.
class LossyLineQueue {
 public:
  explicit LossyLineQueue(std::size_t capacity);
  // False when the line was dropped (full or closed).
  bool offer(std::string line);
  std::uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }
  const facilities::runtime::Receiver<std::string>& receiver() const { return rx_; }
  void close() { tx_.close(); }

 private:
  explicit LossyLineQueue(std::pair<facilities::runtime::Sender<std::string>,
                                    facilities::runtime::Receiver<std::string>>
                              channel);
  facilities::runtime::Sender<std::string> tx_;
  facilities::runtime::Receiver<std::string> rx_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// The three route folders ("git", "app", "vorn") with their locked files, writer threads and
// the router from target to queue. Destruction stops the writers after they wrote what was
// queued. Thread-safe.
class LogRoutes final : public EventSink {
 public:
  static constexpr std::size_t kQueueCapacity = 128'000;

  // Creates the folders, takes each folder's lock (the base name, or the base name with "-"
  // and our pid when another holder has it) and starts one writer thread a route.
  static std::expected<std::shared_ptr<LogRoutes>, LoggingError> open(const LogConfig& config);
  ~LogRoutes() override;

  // Formats the event as one JSON line and queues it for the route named by its exact target;
  // other targets are dropped. Text values are redacted first.
  void on_event(const Event& event) override;

  // The stem the route's files use ("desktop" or "desktop-<pid>"); "" for an unknown route.
  std::string stem(std::string_view route) const;
  // Lines a route dropped because its queue was full.
  std::uint64_t dropped_lines(std::string_view route) const;
  // Waits until every line queued so far has been written and flushed (tests, exit).
  void flush();

 private:
  struct Route;
  LogRoutes() = default;
  std::map<std::string, std::unique_ptr<Route>, std::less<>> routes_;
};

// One JSON log-file line (without "\n") for an event: "ts" first, then the fields.
std::string format_log_line(const Event& event);

// Keeps the writer threads alive; releasing it drains and stops them.
struct LogGuards {
  std::shared_ptr<LogRoutes> routes;
};

// Installs the process-wide pipeline once: the files (git info, app debug, vorn info) and
// the log bus (every level of the three targets), and sets the verbose flag.
std::expected<LogGuards, LoggingError> init_logging(const LogConfig& config);

// Is this file name a current log file (not a rotated one)? "desktop.log" and
// "desktop-42.log" are; "desktop.1.log" is not.
bool is_current_log_file(std::string_view name);

}  // namespace qm2::logging
