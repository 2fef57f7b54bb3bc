/*
 * Reads the tagged value out of a metadata record and offers an integer division that rounds down.
 */
#include "qm2-vorn/backend/metadata_value.hpp"

namespace qm2::vorn_backend {

TaggedValue tagged_value(const nlohmann::json& record) {
  const auto it = record.find("value");
  if (it == record.end() || !it->is_object()) return {};
  const auto tag = it->find("tagName");
  const auto data = it->find("data");
  if (tag == it->end() || data == it->end() || !tag->is_string()) return {};
  // The data pointer leads into the record, which must outlive the result.
  return {tag->get_ref<const std::string&>(), &*data};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // -7 / 2 truncates to -3 with remainder -1, so the quotient steps down to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace qm2::vorn_backend
