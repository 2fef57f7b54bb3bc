#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading the value of a metadata record: {"key": ..., "value": {"tagName": <kind>, "data": ...}}.
namespace qm2::vorn_backend {

// The tagged value of a metadata record. `data` points into the record (null, with an empty
// `tag`, when "value" is not an object, lacks "tagName" or "data", or its tag is not a text);
// both live as long as the record.
struct TaggedValue {
  std::string_view tag;
  const nlohmann::json* data = nullptr;
};
TaggedValue tagged_value(const nlohmann::json& record);

// `a / b` rounded towards negative infinity (`b` not 0): a metadata timestamp's milliseconds
// before 1970 floor to the second before, as after it.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

}  // namespace qm2::vorn_backend
