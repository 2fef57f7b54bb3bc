/*
 * Parses the offset and signature parts of a revision reference and turns parse failures into a
 * not-found error. The parsers return either a value or a plain text reason. The wrappers take
 * that outcome, pass a value through, and otherwise log the reason at debug level and return an
 * error that carries the whole reference.
 */
#include "vorn-revision/revision/reference_parse.hpp"

#include <charconv>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::revision";

es::RevisionError not_found(std::string_view what, std::string_view part, const std::string& error,
                            std::string_view reference) {
  // The detail goes only to the log; the returned error holds neither the failing part nor the
  // reason. Testing the level first avoids building the message when debug logging is off.
  if (base::log_level_enabled(base::kLogDebug)) {
    base::vorn_log(
        base::kLogDebug, kTarget,
        "Malformed revision " + std::string(what) + " " + std::string(part) + ": " + error);
  }
  return es::RevisionError::make(es::kinds::RevisionNotFound{std::string(reference)});
}

}  // namespace

std::expected<std::uint64_t, es::RevisionError> revision_offset_or_not_found(
    ParsedOffset parsed, std::string_view part, std::string_view reference) {
  if (parsed) return *parsed;
  return std::unexpected(not_found("offset", part, parsed.error(), reference));
}

std::expected<es::Hash, es::RevisionError> revision_signature_or_not_found(
    ParsedSignature parsed, std::string_view part, std::string_view reference) {
  if (parsed) return *parsed;
  return std::unexpected(not_found("signature", part, parsed.error(), reference));
}

ParsedOffset parse_revision_offset(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // One leading plus is accepted and removed here because from_chars does not take one, so "+7"
  // gives 7.
  if (text.front() == '+') text.remove_prefix(1);
  // A lone sign, a second sign or a "-" is a misplaced character, as any other non-digit.
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values above the 64-bit maximum are reported separately: 18446744073709551616 is one too
  // large.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  // from_chars stops at the first non-digit and still succeeds, so "12a" would pass as 12 without
  // the end check.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

ParsedSignature parse_revision_signature(std::string_view text) {
  // Abbreviated signatures are rejected. With the length settled first, a later failure can be
  // reported as a bad character.
  if (text.size() != 64) {
    return std::unexpected("expected 64 hexadecimal digits, got " + std::to_string(text.size()));
  }
  auto hash = es::parse_hash_hex(text);
  if (!hash) return std::unexpected(std::string("invalid hexadecimal character"));
  return *hash;
}

}  // namespace vorn::revision
