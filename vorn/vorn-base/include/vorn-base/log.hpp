#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::base {

// Level numbers of library log records. A filter value admits every record whose level is
// at least the filter; kLogOff admits only records of level kLogFatal.
inline constexpr std::uint32_t kLogTrace = 0;
inline constexpr std::uint32_t kLogDebug = 1;
inline constexpr std::uint32_t kLogInfo = 2;
inline constexpr std::uint32_t kLogWarn = 3;
inline constexpr std::uint32_t kLogError = 4;
inline constexpr std::uint32_t kLogOff = 5;
// Records of this level are sent whatever the filter says.
inline constexpr std::uint32_t kLogFatal = 5;

// The embedding application's receiver of library log records. `user` is the pointer given
// at registration. Called on whatever thread logs, with no lock held; must be safe for
// concurrent calls.
using LogCallback = void (*)(std::uint32_t level, std::string_view target, std::string_view message,
                             void* user);

// Registers `cb` (null unregisters) with its `user` pointer, replacing any earlier one.
// A call of the old callback that already started may still be running when this returns, so
// the old `user` must stay valid for as long as such a call could last. Thread-safe.
void set_log_callback(LogCallback cb, void* user);

// Sets the process-wide level filter: 0 trace .. 4 error, 5 off. Values above 5 act as 5.
// The filter starts at kLogInfo. Thread-safe.
void set_max_log_level(std::uint32_t filter);

// The current filter value. Thread-safe.
std::uint32_t max_log_level();

// True when a record of `level` passes the filter: level >= filter, or level is kLogFatal.
// Callers test this before formatting a record. Thread-safe, lock-free.
bool log_level_enabled(std::uint32_t level);

// Reads the registered callback under a shared lock, releases the lock and hands it the
// record on the calling thread; drops the record when none is registered. Does not apply the filter
// (callers already did). Never fails. Thread-safe.
void vorn_log(std::uint32_t level, std::string_view target, std::string_view message);

}  // namespace vorn::base
