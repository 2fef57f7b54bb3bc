#pragma once

#include <map>
#include <string>
#include <vector>

#include "qm2-logging/event.hpp"

namespace testing_support {

// One event as a test reads it: target, level, fields in declared order.
struct CapturedEvent {
  std::string target;
  qm2::logging::Level level;
  std::vector<std::pair<std::string, qm2::logging::FieldValue>> fields;

  // The names of the fields in order.
  std::vector<std::string> names() const;
  // The text of the first field of that name, or "<absent>".
  std::string text(std::string_view name) const;
  const qm2::logging::FieldValue* find(std::string_view name) const;
};

// Installs (once per process) a pipeline taking every target at every level into memory.
// Do not combine with init_logging in the same process.
void install_log_capture();
// Events captured since the last take, oldest first.
std::vector<CapturedEvent> take_captured_events();

}  // namespace testing_support
