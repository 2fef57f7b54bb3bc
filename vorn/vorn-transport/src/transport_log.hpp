#pragma once

#include <string>
#include <string_view>

#include "vorn-base/log.hpp"

namespace vorn::transport {

inline constexpr std::string_view kGrpcTarget = "vorn_transport::grpc";
inline constexpr std::string_view kConnectionTarget = "vorn_transport::connection";

// Builds the message only when the level is enabled.
template <class MakeMessage>
void log_at(std::uint32_t level, std::string_view target, MakeMessage&& make) {
  if (vorn::base::log_level_enabled(level)) vorn::base::vorn_log(level, target, make());
}

}  // namespace vorn::transport
