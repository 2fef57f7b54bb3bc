/*
 * Works out the thread count of the I/O pool from VORN_IO_POOL_THREADS or, failing that, from the
 * hardware, and holds a process-wide ceiling that can be set once. A bad setting never stops the
 * caller: it yields the default size and one line on standard error.
 */
#include "vorn-base/io_pool_size.hpp"

#include <mutex>
#include <thread>

#include "vorn-base/env_text.hpp"

namespace vorn::base {

namespace {

std::mutex g_ceiling_mu;
std::optional<std::uint64_t> g_ceiling;

}  // namespace

std::uint64_t default_io_pool_size(unsigned hardware_threads) {
  // hardware_concurrency returns 0 when the count is unknown. Otherwise the size is twice the
  // threads, at most 16: 6 threads give 12, 8 or more give 16.
  if (hardware_threads == 0) return 4;
  std::uint64_t twice = static_cast<std::uint64_t>(hardware_threads) * 2;
  return twice < 16 ? twice : 16;
}

std::uint64_t io_pool_size_from(std::optional<std::string_view> value, unsigned hardware_threads,
                                std::string* diagnostic) {
  std::uint64_t fallback = default_io_pool_size(hardware_threads);
  // An unset variable is normal and leaves the diagnostic untouched, so nothing is printed.
  if (!value) return fallback;
  auto parsed = parse_trimmed_count(*value);
  std::string error;
  if (!parsed) {
    error = "unsupported VORN_IO_POOL_THREADS \"" + std::string(*value) +
            "\": " + std::string(parsed.error()) + " (expected a whole number of threads)";
  } else if (*parsed == 0) {
    error = "VORN_IO_POOL_THREADS must be at least 1; a pool of 0 threads runs nothing";
  } else if (*parsed > kMaxIoPoolThreads) {
    error = "VORN_IO_POOL_THREADS of " + std::to_string(*parsed) + " exceeds the " +
            std::to_string(kMaxIoPoolThreads) + "-thread ceiling";
  } else {
    return *parsed;
  }
  if (diagnostic) *diagnostic = "vorn-io: " + error + "; using the default pool size instead";
  return fallback;
}

std::uint64_t io_pool_size() {
  auto value = read_env_text("VORN_IO_POOL_THREADS");
  std::string diagnostic;
  std::uint64_t size =
      io_pool_size_from(value ? std::optional<std::string_view>(*value) : std::nullopt,
                        std::thread::hardware_concurrency(), &diagnostic);
  if (!diagnostic.empty()) write_stderr_line(diagnostic);
  return size;
}

bool set_io_pool_ceiling(std::uint64_t threads) {
  std::lock_guard lock(g_ceiling_mu);
  // The first ceiling stays for the life of the process; later calls return false and change
  // nothing. A ceiling of 0 is stored as 1.
  if (g_ceiling) return false;
  g_ceiling = threads < 1 ? 1 : threads;
  return true;
}

std::optional<std::uint64_t> io_pool_ceiling() {
  std::lock_guard lock(g_ceiling_mu);
  return g_ceiling;
}

}  // namespace vorn::base
