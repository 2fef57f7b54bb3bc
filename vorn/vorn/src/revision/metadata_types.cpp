/*
 * Translates numeric metadata types into log text, request names and stored kinds. Codes 1 to 6
 * are named and -1 means binary; the functions differ in what they make of other codes.
 */
#include "vorn/metadata_types.hpp"

#include "vorn/call_status.hpp"

namespace vorn {

namespace {

// Both tables are indexed by the code minus one and must keep the same order: 1 is Address, 6 is
// String.
constexpr std::string_view kLogNames[] = {"Address", "Boolean", "Context",
                                          "Hash",    "Numeric", "String"};
constexpr std::string_view kRequestNames[] = {"address", "boolean", "context",
                                              "hash",    "numeric", "string"};

// Must hold before a table is indexed: a 0 would reach element -1.
bool named(std::int32_t value) { return value >= 1 && value <= 6; }

}  // namespace

std::string metadata_type_log_name(std::int32_t value) {
  if (value == -1) return "Binary";
  if (named(value)) return std::string(kLogNames[value - 1]);
  return "Unknown(" + std::to_string(value) + ")";
}

// Codes without a name all become "binary": a 9 does too, while the log text shows Unknown(9) and
// the stored kind is nullopt.
std::string_view metadata_type_request_name(std::int32_t value) {
  return named(value) ? kRequestNames[value - 1] : "binary";
}

std::optional<revision::MetadataValueType> metadata_type_stored_kind(std::int32_t value) {
  if (value == -1) return revision::MetadataValueType::Bytes;
  if (named(value)) return static_cast<revision::MetadataValueType>(value);
  return std::nullopt;
}

std::string metadata_formats_text(const std::vector<std::int32_t>& formats) {
  std::string out = "[";
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i) out += ", ";
    out += metadata_type_log_name(formats[i]);
  }
  return out + "]";
}

std::string debug_arguments(const VornRevisionCommitWithMetadataArgs& a) {
  return "VornRevisionCommitWithMetadataArgs { message: " + debug_text(a.message) +
         ", keys: " + debug_text_list(a.keys) + ", values: " + debug_text_list(a.values) +
         ", formats: " + metadata_formats_text(a.formats) + " }";
}

}  // namespace vorn
