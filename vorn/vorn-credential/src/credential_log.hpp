#pragma once

#include <string_view>

#include "vorn-base/log.hpp"

namespace vorn::credential {

inline constexpr std::string_view kStoreTarget = "vorn_credential::token_store";
inline constexpr std::string_view kJwtTarget = "vorn_credential::jwt";

// Builds the message only when the level passes the library's filter.
template <class MakeMessage>
void log_at(std::uint32_t level, std::string_view target, MakeMessage&& make) {
  if (vorn::base::log_level_enabled(level)) vorn::base::vorn_log(level, target, make());
}

}  // namespace vorn::credential
