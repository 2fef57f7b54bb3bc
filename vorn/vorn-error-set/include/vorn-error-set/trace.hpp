#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>

#include "vorn-error-set/shared_text.hpp"

namespace vorn::error_set {

// One call site an error passed. `file` is the build's static text for the source file and is
// never copied or freed; `context` is the message the call site attached, or none.
struct Location {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  SharedText context;

  static Location at(const std::source_location& site, SharedText context = {}) {
    return Location{site.file_name(), site.line(), site.column(), std::move(context)};
  }
};

// The newest call sites an error passed, oldest first, at most kMaxLocations of them.
// Appending to a full trace drops the oldest entry (the origin goes first) and sets
// overflow(), which is never reset. Owned by one error value; not thread-safe.
class Trace {
 public:
  static constexpr std::size_t kMaxLocations = 16;

  void push(Location location);
  std::span<const Location> locations() const { return {entries_.data(), size_}; }
  bool overflow() const { return overflow_; }
  // Context of the newest entry that has one; none when no entry has a context.
  const SharedText* newest_context() const;

 private:
  std::array<Location, kMaxLocations> entries_{};
  std::uint8_t size_ = 0;
  bool overflow_ = false;
};

}  // namespace vorn::error_set
