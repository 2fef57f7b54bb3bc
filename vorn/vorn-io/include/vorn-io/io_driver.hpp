#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-io/io_error.hpp"

namespace vorn::io {

namespace detail {
struct CompletionPortState;
}

// The requested back end. `Auto` is the probed default and builds the same driver as
// `Psync`. `Iocp` is the completion back end, on io_uring here.
enum class IoBackend { Auto, Psync, Iocp };

std::string_view io_backend_name(IoBackend backend);  // "auto", "psync", "iocp"

// The back end a VORN_IO_BACKEND value asks for (nullopt: unset or not UTF-8 -> Auto).
// ASCII letters are compared without case, nothing is trimmed, empty means Auto. Any other
// text fails with kind InvalidInput:
// "unsupported VORN_IO_BACKEND \"<lower-cased value>\" (supported: auto, psync, iocp)".
IoResult<IoBackend> parse_io_backend(std::optional<std::string_view> value);

// The reaper count a VORN_IO_IOCP_REAPERS value asks for: 1 to 64 after trimming (one '+'
// allowed); unset gives 1. A bad value gives 1 and sets `diagnostic` to the line to print.
unsigned parse_reaper_count(std::optional<std::string_view> value, std::string* diagnostic);

inline constexpr unsigned kMaxReapers = 64;

struct IoDriverOptions {
  IoBackend backend = IoBackend::Auto;
  unsigned reapers = 1;
  // Submission ring size of the completion back end; 0 makes the ring creation fail, which
  // tests use to reach the fallback.
  unsigned ring_entries = 256;
};

// Statistics of the completion back end.
struct PortStats {
  std::int64_t in_flight = 0;
  std::uint64_t submitted = 0;
  std::uint64_t completed_inline = 0;  // taken off the ring by the issuing thread
  std::uint64_t reaped = 0;            // every completed chunk, however it ran
  std::uint64_t pooled = 0;            // large chunks run on the syscall pool
};

// Decides how positional reads and writes of open files are carried: with a completion
// port (an io_uring ring completed by reaper threads "vorn-io-iocp-<n>") or by blocking
// positional calls on the syscall pool. Every other operation runs on the syscall pool in
// both cases. Shared by reference counting; every open file keeps a reference. Releasing
// the last reference of a driver with a port waits for the requests still in flight and
// joins the reapers. Thread-safe.
class IoDriver {
 public:
  // Builds a driver. Auto and Psync never fail; Iocp fails when the ring or a reaper thread
  // cannot be created.
  static IoResult<std::shared_ptr<IoDriver>> create(const IoDriverOptions& options);

  ~IoDriver();
  IoDriver(const IoDriver&) = delete;
  IoDriver& operator=(const IoDriver&) = delete;

  bool has_port() const { return port_ != nullptr; }
  IoBackend backend() const { return backend_; }
  unsigned reaper_count() const;
  PortStats port_stats() const;

  // The completion back end's state; null without a port.
  const std::shared_ptr<detail::CompletionPortState>& port() const { return port_; }

 private:
  IoDriver() = default;
  IoBackend backend_ = IoBackend::Auto;
  std::shared_ptr<detail::CompletionPortState> port_;
  mutable std::mutex reapers_mu_;
  std::vector<unsigned long> reapers_;
};

// The once-only choice with its inputs as arguments: parses the two variable values, builds
// the requested driver, and on any failure falls back to Auto. Each diagnostic line that
// should go to stderr is appended to `diagnostics`
// ("vorn-io: <error>; using the probed backend instead", the reaper-count line). Never fails.
// `ring_entries` is passed to IoDriverOptions (0 forces the ring creation to fail).
std::shared_ptr<IoDriver> choose_io_driver(std::optional<std::string_view> backend_value,
                                           std::optional<std::string_view> reapers_value,
                                           std::vector<std::string>* diagnostics,
                                           unsigned ring_entries = 256);

// The process-wide driver, created on first use from VORN_IO_BACKEND and
// VORN_IO_IOCP_REAPERS (diagnostics go to stderr) and never replaced. Thread-safe.
const std::shared_ptr<IoDriver>& io_driver();

}  // namespace vorn::io
