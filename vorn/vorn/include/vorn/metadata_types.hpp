#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/metadata_record.hpp"

// The metadata value types of the client API: how a value text given with a `formats` entry is
// read, and the kind the library stores it under.
namespace vorn {

// A signed 32-bit value on the interface; an element of a `formats` list. No type is 0.
enum class VornMetadataType : std::int32_t {
  Binary = -1,
  Address = 1,
  Boolean = 2,
  Context = 3,
  Hash = 4,
  Numeric = 5,
  String = 6,
};

// The name in log records ("Binary" ... "String"); a value outside the enumeration renders
// as "Unknown(<n>)".
std::string metadata_type_log_name(std::int32_t value);
// The name in a service request ("binary" ... "string"); every value other than 1 to 6 is
// "binary".
std::string_view metadata_type_request_name(std::int32_t value);
// The stored kind of a type (Binary is 255, the others their own number); nothing for a value
// outside the enumeration.
std::optional<revision::MetadataValueType> metadata_type_stored_kind(std::int32_t value);
// A `formats` list as log records show it: "[String, Numeric, Binary]", "[]" when empty.
std::string metadata_formats_text(const std::vector<std::int32_t>& formats);

// The argument record of the commit-with-metadata call: keys, values and formats position by
// position.
struct VornRevisionCommitWithMetadataArgs {
  std::string message;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::int32_t> formats;
};
// "VornRevisionCommitWithMetadataArgs { message: ..., keys: [...], values: [...], formats: [...]
// }".
std::string debug_arguments(const VornRevisionCommitWithMetadataArgs& args);

}  // namespace vorn
