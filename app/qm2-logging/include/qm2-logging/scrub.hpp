#pragma once

#include <string>
#include <string_view>

namespace qm2::logging {

// The text with credentials replaced by "[REDACTED]": user names and passwords in addresses,
// authorization, token and cookie headers, bearer and basic credentials, credential query
// parameters and environment assignments, JSON authorization values. Input that is not valid
// UTF-8 is first made valid (ill-formed bytes become U+FFFD). The patterns are compiled once
// per process on first use. Safe to call from any thread at the same time.
std::string scrub(std::string_view text);

}  // namespace qm2::logging
