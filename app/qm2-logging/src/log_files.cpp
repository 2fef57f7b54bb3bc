/*
 * Writes log events as JSON lines into one folder per route, each with its own size-limited,
 * rotating file. An event whose target names a route is formatted on the calling thread, then
 * offered to that route's bounded queue; a worker thread takes lines from the queue and is the one
 * that touches the file once the route runs. A full queue costs lines rather than making the
 * caller wait. A lock file per route keeps two holders off the same log, and setup must open the
 * routes before the pipeline that feeds them is installed.
 */
#include "qm2-logging/log_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/rfc3339.hpp"
#include "qm2-logging/command_run.hpp"
#include "qm2-logging/log_bus.hpp"
#include "qm2-logging/pipeline.hpp"
#include "qm2-logging/scrub.hpp"

namespace qm2::logging {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;

// Verbose is on only when QM2_LOG is exactly "verbose"; unset, empty or differently cased values
// leave it off.
LogConfig log_config_from_env(fs::path dir) {
  LogConfig c;
  c.dir = std::move(dir);
  const char* v = std::getenv("QM2_LOG");
  c.verbose = v != nullptr && std::string_view(v) == "verbose";
  return c;
}

std::string LoggingError::display() const {
  switch (kind) {
    case Kind::CreateLogDirectory:
      return "failed to create log directory: " + detail;
    case Kind::CreateRollingWriter:
      return "failed to create rolling writer: " + detail;
    case Kind::AlreadyInitialized:
      return "the process-wide logging pipeline is already installed";
  }
  return {};
}

namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<int, std::error_code> open_append(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}
}  // namespace

// Appends to an existing file, so the size count starts from its current end: reopening a 300-byte
// log gives written_ = 300, and the limit holds across restarts. If the seek fails, the destructor
// of w closes the descriptor.
std::expected<RollingLogWriter, std::error_code> RollingLogWriter::open(fs::path folder,
                                                                        std::string stem,
                                                                        std::uint64_t max_bytes,
                                                                        std::uint64_t max_files) {
  RollingLogWriter w;
  w.folder_ = std::move(folder);
  w.stem_ = std::move(stem);
  w.max_bytes_ = max_bytes;
  w.max_files_ = max_files;
  auto fd = open_append(w.current_path());
  if (!fd) return std::unexpected(fd.error());
  w.fd_ = *fd;
  off_t end = ::lseek(w.fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(last_error());
  w.written_ = static_cast<std::uint64_t>(end);
  return w;
}

// Taking the descriptor and leaving -1 behind gives it one owner, so the moved-from writer's
// destructor neither flushes nor closes.
RollingLogWriter::RollingLogWriter(RollingLogWriter&& o) noexcept
    : folder_(std::move(o.folder_)),
      stem_(std::move(o.stem_)),
      fd_(std::exchange(o.fd_, -1)),
      written_(o.written_),
      pending_(std::move(o.pending_)),
      max_bytes_(o.max_bytes_),
      max_files_(o.max_files_) {}

RollingLogWriter& RollingLogWriter::operator=(RollingLogWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    folder_ = std::move(o.folder_);
    stem_ = std::move(o.stem_);
    fd_ = std::exchange(o.fd_, -1);
    written_ = o.written_;
    pending_ = std::move(o.pending_);
    max_bytes_ = o.max_bytes_;
    max_files_ = o.max_files_;
  }
  return *this;
}

RollingLogWriter::~RollingLogWriter() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

fs::path RollingLogWriter::current_path() const { return folder_ / (stem_ + ".log"); }
fs::path RollingLogWriter::rotated_path(std::uint64_t k) const {
  return folder_ / (stem_ + "." + std::to_string(k) + ".log");
}

// With max_files_ = 3 this removes .3, renames .2 to .3 and .1 to .2, then the current file to .1.
// With 0 nothing is kept and the current file is deleted. An error returns early with fd_ still
// open on the old file.
std::expected<void, std::error_code> RollingLogWriter::rotate() {
  // The pending lines belong to the file being rotated out.
  if (auto r = flush(); !r) return r;
  std::error_code ec;
  if (max_files_ > 0) {
    fs::path last = rotated_path(max_files_);
    if (fs::exists(last, ec)) {
      fs::remove(last, ec);
      if (ec) return std::unexpected(ec);
    }
    // Runs from the oldest down, so each target name is already free. Stopping at 2 keeps k - 1 at
    // 1 or more, and with max_files_ = 1 the loop does not run.
    for (std::uint64_t k = max_files_; k >= 2; --k) {
      fs::path from = rotated_path(k - 1);
      if (fs::exists(from, ec)) {
        fs::rename(from, rotated_path(k), ec);
        if (ec) return std::unexpected(ec);
      }
    }
    if (fs::exists(current_path(), ec)) {
      fs::rename(current_path(), rotated_path(1), ec);
      if (ec) return std::unexpected(ec);
    }
  } else {
    fs::remove(current_path(), ec);
  }
  // The new file is opened before the old descriptor is closed, so a failed open leaves fd_ valid.
  auto fd = open_append(current_path());
  if (!fd) return std::unexpected(fd.error());
  ::close(fd_);
  fd_ = *fd;
  written_ = 0;
  return {};
}

// Checks the limit before buffering, so a line is never split over two files. With max_bytes_ =
// 100 and written_ = 90, a 10-byte line still fits and an 11-byte line rotates first. A line
// longer than the limit is written whole into a fresh file. written_ counts buffered bytes too.
std::expected<void, std::error_code> RollingLogWriter::write(std::string_view line) {
  if (written_ + line.size() > max_bytes_) {
    if (auto r = rotate(); !r) return r;
  }
  pending_.append(line);
  written_ += line.size();
  if (pending_.size() >= 65536) return flush();
  return {};
}

// Continues after short writes and retries when a signal interrupts. The buffer is emptied even on
// failure, so it cannot grow while the disk refuses data. If 60 of 100 pending bytes are taken,
// written_ goes down by 40.
std::expected<void, std::error_code> RollingLogWriter::flush() {
  std::size_t done = 0;
  std::expected<void, std::error_code> result;
  while (done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(last_error());
      break;
    }
    if (n == 0) {
      result = std::unexpected(std::make_error_code(std::errc::io_error));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // What the file did not take is lost; keep `written` to what the file holds.
  written_ -= pending_.size() - done;
  pending_.clear();
  return result;
}

LossyLineQueue::LossyLineQueue(std::size_t capacity)
    : LossyLineQueue(rt::bounded_channel<std::string>(capacity)) {}

// Both ends must come from the same channel, so the public constructor delegates here with the
// pair.
LossyLineQueue::LossyLineQueue(
    std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> channel)
    : tx_(std::move(channel.first)),
      rx_(std::move(channel.second)),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Never waits for room. A line that the channel refuses is counted in dropped_, where relaxed
// order is enough because no other data depends on the count.
bool LossyLineQueue::offer(std::string line) {
  if (tx_.try_send(std::move(line))) return true;
  dropped_->fetch_add(1, std::memory_order_relaxed);
  return false;
}

// One route's file, lock, queue and worker. The mutex guards offered, written and stopped; the
// writer has no lock of its own because only the worker uses it after the thread starts.
struct LogRoutes::Route {
  Route(RollingLogWriter w, int lock, std::string s)
      : writer(std::move(w)), lock_fd(lock), stem(std::move(s)), queue(kQueueCapacity) {}
  ~Route() {
    // Closing the queue ends the worker's loop, and the join must finish before the members it
    // uses are destroyed. The lock is released after that, so no other holder can take the name
    // while lines are still being written.
    queue.close();
    if (thread.joinable()) thread.join();
    if (lock_fd >= 0) ::close(lock_fd);
  }
  void run() {
    for (;;) {
      auto line = queue.receiver().recv();
      if (!line) break;
      // Waits for one line, then takes whatever else is queued without waiting, so a burst of
      // lines shares one flush. The count is added to written only after that flush, which is what
      // wait_written relies on.
      std::uint64_t taken = 0;
      for (;;) {
        (void)writer.write(*line);  // a failed write or rotation loses this line only
        ++taken;
        line = queue.receiver().try_recv();
        if (!line) break;
      }
      (void)writer.flush();  // the queue ran empty
      std::lock_guard lock(mu);
      written += taken;
      if (written >= offered) cv.notify_all();
    }
    (void)writer.flush();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  // Holding mu over both the send and the increment keeps the worker from counting a line as
  // written before it is counted as offered. Dropped lines are not counted, otherwise wait_written
  // would wait for lines that never arrive.
  void offer(std::string line) {
    std::lock_guard lock(mu);
    if (queue.offer(std::move(line))) ++offered;
  }
  // Lines offered during the wait extend it, as offered is read afresh on each check. Lines that
  // failed to write still count as handled, and stopped ends the wait once the worker has gone.
  void wait_written() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return written >= offered || stopped; });
  }

  RollingLogWriter writer;
  int lock_fd;
  std::string stem;
  LossyLineQueue queue;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t offered = 0;
  std::uint64_t written = 0;
  bool stopped = false;
};

namespace {
// Opens and locks `folder`/`name`.lock without waiting. Returns -1 with EWOULDBLOCK kept in
// the error when another holder has it.
std::expected<int, std::error_code> take_lock(const fs::path& folder, const std::string& name) {
  // The lock sits on a separate file that rotation never renames. It lasts as long as the returned
  // descriptor stays open, so the caller owns that descriptor.
  int fd = ::open((folder / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::error_code ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return fd;
}

bool is_contended(const std::error_code& ec) {
  return ec.value() == EWOULDBLOCK || ec.value() == EAGAIN;
}

constexpr std::string_view kRouteKeys[] = {"git", "app", "vorn"};
}  // namespace

std::expected<std::shared_ptr<LogRoutes>, LoggingError> LogRoutes::open(const LogConfig& config) {
  using K = LoggingError::Kind;
  std::error_code ec;
  fs::create_directories(config.dir, ec);
  // A path that exists but is no directory may come back without an error code, so one is supplied
  // here.
  if (ec || !fs::is_directory(config.dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(LoggingError{K::CreateLogDirectory, ec, ec.message()});
  }
  std::shared_ptr<LogRoutes> routes(new LogRoutes());
  auto fail = [](std::error_code e, std::string text) {
    return std::unexpected(LoggingError{K::CreateRollingWriter, e, std::move(text)});
  };
  for (std::string_view key : kRouteKeys) {
    fs::path folder = config.dir / key;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec, ec.message());
    std::string stem = config.base_name;
    auto lock = take_lock(folder, stem);
    if (!lock && is_contended(lock.error())) {
      // Another holder has the base name, so this one logs beside it: base "x" and pid 42 give
      // "x-42.log". flock also conflicts between two opens in one process, so a third set of
      // routes there fails.
      stem = config.base_name + "-" + std::to_string(::getpid());
      lock = take_lock(folder, stem);
      if (!lock && is_contended(lock.error())) {
        return fail(lock.error(), "both base and pid-suffixed lock files are contended");
      }
    }
    if (!lock) return fail(lock.error(), lock.error().message());
    auto writer = RollingLogWriter::open(folder, stem, config.max_bytes, config.max_files);
    // No Route owns the lock yet, so it is closed by hand here; from the next step on, ~Route
    // closes it.
    if (!writer) {
      ::close(*lock);
      return fail(writer.error(), writer.error().message());
    }
    auto route = std::make_unique<Route>(std::move(*writer), *lock, stem);
    Route* r = route.get();
    try {
      r->thread = std::thread([r] { r->run(); });
    } catch (const std::system_error& e) {
      return fail(e.code(), e.what());
    }
    routes->routes_.emplace(std::string(key), std::move(route));
  }
  return routes;
}

// Defined here because destroying the routes needs the complete Route type.
LogRoutes::~LogRoutes() = default;

std::string LogRoutes::stem(std::string_view route) const {
  auto it = routes_.find(route);
  return it == routes_.end() ? std::string() : it->second->stem;
}

std::uint64_t LogRoutes::dropped_lines(std::string_view route) const {
  auto it = routes_.find(route);
  return it == routes_.end() ? 0 : it->second->queue.dropped();
}

void LogRoutes::flush() {
  for (auto& [k, r] : routes_) r->wait_written();
}

// Keys keep the order in which they are added, with ts first; a repeated name keeps its place and
// takes the later value. Text values go through redaction, while numbers and flags are stored as
// they are.
std::string format_log_line(const Event& event) {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ts"] = facilities::text::format_rfc3339(event.time, facilities::text::FractionDigits::Millis,
                                               facilities::text::UtcMark::Z);
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
      const Field& f = event.fields[i];
      const auto& v = f.value.storage();
      if (std::holds_alternative<std::string>(v) || std::holds_alternative<DebugText>(v)) {
        j[f.name] = event.redacted_text(i);
      } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        j[f.name] = *i;
      } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        j[f.name] = *u;
      } else if (const auto* x = std::get_if<double>(&v)) {
        // JSON has no infinity or NaN, so such a field is left out.
        if (std::isfinite(*x)) j[f.name] = *x;
      } else if (const auto* b = std::get_if<bool>(&v)) {
        j[f.name] = *b;
      }
    }
    return facilities::json::dump_lossy(j);
  } catch (const std::exception&) {
    return R"({"ts":"?","error":"serialize_failed"})";
  }
}

// Events for other targets are ignored. Formatting and redaction happen before the queue, so the
// worker handles finished text only.
void LogRoutes::on_event(const Event& event) {
  auto it = routes_.find(event.target);
  if (it == routes_.end()) return;
  std::string line = format_log_line(event);
  line.push_back('\n');
  it->second->offer(std::move(line));
}

std::expected<LogGuards, LoggingError> init_logging(const LogConfig& config) {
  auto routes = LogRoutes::open(config);
  if (!routes) return std::unexpected(routes.error());
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->add(TargetFilter{{{"git", Level::Info}, {"app", Level::Debug}, {"vorn", Level::Info}}},
                *routes);
  pipeline->add(
      TargetFilter{{{"git", Level::Trace}, {"app", Level::Trace}, {"vorn", Level::Trace}}},
      std::make_shared<LogBusLayer>());
  if (!install_pipeline(pipeline)) {
    return std::unexpected(LoggingError{LoggingError::Kind::AlreadyInitialized, {}, {}});
  }
  static std::once_flag verbose_once;
  // Reached only after a successful install, so a refused second call cannot change the verbose
  // setting.
  std::call_once(verbose_once, [&] { set_verbose_logging(config.verbose); });
  return LogGuards{*routes};
}

// Tells live logs from rotated ones by an all-digit part before ".log": "desktop.1.log" is
// rotated, while "desktop.log", "desktop-4242.log" and "a.b.log" are current. An empty part, as in
// "a..log", also counts as rotated.
bool is_current_log_file(std::string_view name) {
  if (!name.ends_with(".log")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  auto dot = stem.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string_view tail = stem.substr(dot + 1);
  for (char c : tail) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

}  // namespace qm2::logging
