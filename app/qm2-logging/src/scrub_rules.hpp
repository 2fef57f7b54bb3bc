#pragma once

#include <string>
#include <string_view>

namespace qm2::logging::detail {

// The text after the first six rules only (addresses, authorization headers, token headers,
// bearer/basic, credential query parameters, credential environment assignments). The rules
// added after them must leave every output of these six alone; tests compare the two.
std::string scrub_base_rules(std::string_view text);

}  // namespace qm2::logging::detail
