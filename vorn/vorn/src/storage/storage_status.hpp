#pragma once

#include <source_location>
#include <string>

#include "vorn/call_status.hpp"

namespace vorn {

// A rejected argument of a storage call: code 1, "invalid arguments: " and the text, one
// trace location without a message.
inline CallStatus invalid_storage_arguments(
    std::string text, std::source_location site = std::source_location::current()) {
  CallStatus s;
  s.code = 1;
  s.message = "invalid arguments: " + text;
  s.trace.push_back({site.file_name(), site.line(), site.column(), std::nullopt});
  return s;
}

// A failed store step of a storage call: code 4294967295, "<step>: <the error's text>", the
// error's trace and then the step's location.
template <class E>
CallStatus store_step_failed(const E& error, std::string step,
                             std::source_location site = std::source_location::current()) {
  CallStatus s = call_status_of(error);
  s.code = 4294967295u;
  s.message = step + ": " + s.message.value_or("");
  s.trace.push_back({site.file_name(), site.line(), site.column(), std::move(step)});
  return s;
}

}  // namespace vorn
