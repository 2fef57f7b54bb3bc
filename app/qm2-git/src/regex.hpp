#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm2::git::detail {

// A compiled pattern (UTF, Unicode classes, "." not matching a line feed), leftmost-first.
// Immutable after construction; safe to match from every thread at once.
class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The groups of the first match (index 0 the whole match; a group that did not take part is
  // nullopt), or nothing when there is no match.
  std::optional<std::vector<std::optional<std::string_view>>> match(std::string_view text) const;
  bool search(std::string_view text) const { return match(text).has_value(); }

 private:
  void* code_ = nullptr;
};

}  // namespace qm2::git::detail
