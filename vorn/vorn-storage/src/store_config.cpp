/*
 * Turns a store configuration into TOML text, one "name = value" line for each field that is set.
 * The field writer checks values as it goes and returns either the complete text or an error. The
 * table writer asks for that text before it touches the caller's string, so a rejected value
 * leaves no half-written table behind. The defaults are a separate starting point that neither
 * writer consults: an unset field is left out, not filled in.
 */
#include "vorn-storage/store_config.hpp"

#include <cstdio>
#include <limits>

#include "vorn-io/io_error.hpp"

namespace vorn::storage {

namespace {

// TOML integers are signed 64-bit here, so the upper half of the unsigned range cannot be written.
constexpr std::uint64_t kTomlIntegerMax =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool bare_key(std::string_view key) {
  // An empty key needs quotes in TOML; append_key then writes it as "".
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void append_key(std::string& out, std::string_view key) {
  if (bare_key(key)) {
    out += key;
    return;
  }
  out += '"';
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

StoreConfig default_store_config() {
  StoreConfig c;
  c.max_capacity = 2000000;
  c.eviction_delay = 30;
  c.max_size = 10737418240ull;
  c.compaction_delay = 50;
  return c;
}

std::expected<std::string, StoreError> store_config_toml_fields(const StoreConfig& config) {
  std::string out;
  const std::pair<const char*, const std::optional<std::uint64_t>*> numbers[] = {
      {"max_capacity", &config.max_capacity},
      {"eviction_delay", &config.eviction_delay},
      {"max_size", &config.max_size},
      {"compaction_delay", &config.compaction_delay}};
  for (const auto& [name, value] : numbers) {
    // This tests whether the field is set, not its value, so an explicit 0 is still written.
    if (!*value) continue;
    if (**value > kTomlIntegerMax) {
      return std::unexpected(StoreError::with_context(
          io::IoError::with_kind(io::IoErrorKind::InvalidInput,
                                 std::string(name) + " " + std::to_string(**value) +
                                     " is above the TOML integer range"),
          "Failed to write store config"));
    }
    out += name;
    out += " = ";
    out += std::to_string(**value);
    out += '\n';
  }
  if (config.verify_write) {
    out += "verify_write = ";
    out += *config.verify_write ? "true" : "false";
    out += '\n';
  }
  return out;
}

std::expected<void, StoreError> write_store_config(std::string& out, std::string_view key,
                                                   const std::optional<StoreConfig>& config) {
  if (!config) return {};
  auto fields = store_config_toml_fields(*config);
  if (!fields) return std::unexpected(std::move(fields.error()));
  out += '[';
  append_key(out, key);
  out += "]\n";
  out += *fields;
  return {};
}

}  // namespace vorn::storage
