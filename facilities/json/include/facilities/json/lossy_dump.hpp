#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace facilities::json {

// The JSON text of `value` (compact; every non-ASCII character escaped when `ascii_only`), with
// each byte sequence of its strings that is not valid UTF-8 written as U+FFFD. Names, paths and
// texts from outside may hold such bytes, and the plain dump() throws on them: every JSON text
// the system writes from a document goes through here.
template <class Json>
std::string dump_lossy(const Json& value, bool ascii_only = false) {
  return value.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

}  // namespace facilities::json
