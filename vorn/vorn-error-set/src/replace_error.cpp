/*
 * Holds a process-wide probe that tells whether an error was already seen, and logs an error that
 * is being replaced by another.
 */
#include "vorn-error-set/replace_error.hpp"

#include <atomic>

#include "vorn-base/log.hpp"

namespace vorn::error_set {

namespace {
std::atomic<ErrorSeenProbe> g_probe{nullptr};
}  // namespace

void set_error_seen_probe(ErrorSeenProbe probe) { g_probe.store(probe); }

bool call_has_seen_error() {
  ErrorSeenProbe probe = g_probe.load();
  // With no probe set, the answer is false.
  return probe != nullptr && probe();
}

namespace detail {

void log_replaced_error(const TracedError& replacement, const TracedError& step_error,
                        bool debug_as_set_value, bool info_level) {
  // A disabled info level returns before any text is built; the fatal path has no such check.
  if (info_level && !base::log_level_enabled(base::kLogInfo)) return;
  std::string text;
  replacement.display(text);
  text += ": ";
  step_error.display(text);
  text += " | ";
  step_error.debug(text, false, debug_as_set_value);
  base::vorn_log(info_level ? base::kLogInfo : base::kLogFatal, "vorn_revision::error", text);
}

}  // namespace detail
}  // namespace vorn::error_set
