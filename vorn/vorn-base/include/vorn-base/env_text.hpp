#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::base {

// The value of an environment variable, or nothing when it is unset or not valid UTF-8
// (both mean "use the default" for every variable the library reads).
std::optional<std::string> read_env_text(const char* name);

// Parses a thread count the way the I/O variables take them: surrounding white space is
// trimmed, one leading '+' is allowed, then only decimal digits. On failure the short reason
// ("empty value", "invalid digit", "number too large for 64 bits").
std::expected<std::uint64_t, std::string_view> parse_trimmed_count(std::string_view text);

// Writes one diagnostic line to standard error.
void write_stderr_line(std::string_view line);

}  // namespace vorn::base
