/*
 * Decides which I/O backend a driver uses and keeps the chosen driver for the whole process. Two
 * optional text settings are parsed into options, and IoDriver::create turns these into a driver;
 * just the Iocp choice gets a completion port with reapers, which the destructor shuts down again.
 * When parsing or creation fails, the choice falls back to a driver with default options and
 * leaves a diagnostic line. The shared driver is built from environment variables on first use.
 */
#include "vorn-io/io_driver.hpp"

#include "completion_port.hpp"
#include "env_value.hpp"
#include "vorn-base/log.hpp"

namespace vorn::io {

std::string_view io_backend_name(IoBackend backend) {
  switch (backend) {
    case IoBackend::Auto:
      return "auto";
    case IoBackend::Psync:
      return "psync";
    case IoBackend::Iocp:
      return "iocp";
  }
  return "auto";
}

// Unset and empty text both mean Auto. Case is ignored but blanks are not trimmed, so "IOCP" is
// accepted while " iocp" is an error.
IoResult<IoBackend> parse_io_backend(std::optional<std::string_view> value) {
  if (!value) return IoBackend::Auto;
  std::string lower(*value);
  for (char& c : lower) {
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty() || lower == "auto") return IoBackend::Auto;
  if (lower == "psync") return IoBackend::Psync;
  if (lower == "iocp") return IoBackend::Iocp;
  return std::unexpected(IoError::with_kind(
      IoErrorKind::InvalidInput,
      "unsupported VORN_IO_BACKEND \"" + lower + "\" (supported: auto, psync, iocp)"));
}

// Never fails: text that is no number or lies out of range yields 1 and fills the diagnostic if
// one was passed. "0" gives 1 with a message, an unset value gives 1 without.
unsigned parse_reaper_count(std::optional<std::string_view> value, std::string* diagnostic) {
  if (!value) return 1;
  auto parsed = detail::parse_trimmed_count(*value);
  if (parsed && *parsed >= 1 && *parsed <= kMaxReapers) return static_cast<unsigned>(*parsed);
  if (diagnostic) {
    *diagnostic = "vorn-io: unsupported VORN_IO_IOCP_REAPERS \"" + std::string(*value) +
                  "\" (expected 1 to 64); using the default reaper count instead";
  }
  return 1;
}

IoResult<std::shared_ptr<IoDriver>> IoDriver::create(const IoDriverOptions& options) {
  std::shared_ptr<IoDriver> driver(new IoDriver());
  driver->backend_ = options.backend;
  // Without Iocp the driver has no port, and the reaper and ring settings have no effect.
  if (options.backend != IoBackend::Iocp) return driver;
  unsigned reapers = options.reapers;
  // Options can be filled in without parse_reaper_count, so the range is enforced here again.
  if (reapers < 1) reapers = 1;
  if (reapers > kMaxReapers) reapers = kMaxReapers;
  std::vector<unsigned long> threads;
  auto port = detail::create_completion_port_backend(reapers, options.ring_entries, &threads);
  if (!port) return std::unexpected(port.error());
  driver->port_ = std::move(*port);
  driver->reapers_ = std::move(threads);
  return driver;
}

IoDriver::~IoDriver() {
  if (!port_) return;
  std::vector<unsigned long> threads;
  {
    // The lock covers the swap alone and is released before the shutdown runs.
    std::lock_guard lock(reapers_mu_);
    threads.swap(reapers_);
  }
  detail::shut_down_completion_port(port_, threads);
}

unsigned IoDriver::reaper_count() const {
  std::lock_guard lock(reapers_mu_);
  return static_cast<unsigned>(reapers_.size());
}

// Each counter is loaded separately, so under load the numbers need not add up to one moment in
// time.
PortStats IoDriver::port_stats() const {
  PortStats s;
  if (!port_) return s;
  s.in_flight = port_->in_flight.load();
  s.submitted = port_->submitted.load();
  s.completed_inline = port_->completed_inline.load();
  s.reaped = port_->reaped.load();
  s.pooled = port_->pooled.load();
  return s;
}

std::shared_ptr<IoDriver> choose_io_driver(std::optional<std::string_view> backend_value,
                                           std::optional<std::string_view> reapers_value,
                                           std::vector<std::string>* diagnostics,
                                           unsigned ring_entries) {
  auto note = [&](std::string line) {
    if (diagnostics) diagnostics->push_back(std::move(line));
  };
  IoResult<std::shared_ptr<IoDriver>> built = std::unexpected(IoError::other(""));
  auto requested = parse_io_backend(backend_value);
  if (requested) {
    IoDriverOptions options;
    options.backend = *requested;
    options.ring_entries = ring_entries;
    // The reaper setting is looked at for Iocp alone; a bad value next to "psync" goes unreported.
    if (*requested == IoBackend::Iocp) {
      std::string line;
      options.reapers = parse_reaper_count(reapers_value, &line);
      if (!line.empty()) note(std::move(line));
    }
    built = IoDriver::create(options);
  } else {
    built = std::unexpected(requested.error());
  }
  if (built) return std::move(*built);
  std::string line = "vorn-io: " + built.error().to_string() + "; using the probed backend instead";
  // A ring the kernel refused is worth a log record too: the choice itself was valid.
  if (requested && base::log_level_enabled(base::kLogWarn))
    base::vorn_log(base::kLogWarn, "vorn_io::driver", line);
  note(std::move(line));
  // Dereferenced without a check: create fails for Iocp alone, so the default options must not
  // name that backend.
  return std::move(*IoDriver::create(IoDriverOptions{}));
}

const std::shared_ptr<IoDriver>& io_driver() {
  // Initialised once even when threads race here; later changes to the environment have no effect.
  static const std::shared_ptr<IoDriver> driver = [] {
    auto backend = detail::read_env_text("VORN_IO_BACKEND");
    auto reapers = detail::read_env_text("VORN_IO_IOCP_REAPERS");
    std::vector<std::string> lines;
    // The views point into the two local strings, which outlive the call.
    auto d = choose_io_driver(backend ? std::optional<std::string_view>(*backend) : std::nullopt,
                              reapers ? std::optional<std::string_view>(*reapers) : std::nullopt,
                              &lines);
    for (const auto& line : lines) detail::write_stderr_line(line);
    return d;
  }();
  return driver;
}

}  // namespace vorn::io
