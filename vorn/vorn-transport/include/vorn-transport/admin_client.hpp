#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/connection_credentials.hpp"

namespace vorn::transport {

// Skips every field of an ObliterateResponse; refuses a malformed message.
std::expected<void, DecodeError> decode_obliterate_response(std::string_view bytes);

// The admin service client of a remote connection (default 4 MiB response limit and a
// RepositoryInterceptor). Thread-safe.
class AdminClient {
 public:
  AdminClient(std::shared_ptr<SharedChannel> channel, std::string auth_url, std::string identity,
              std::shared_ptr<ConnectionCredentials> credentials, RepositoryId repository);

  // Asks the server to obliterate the data stored under `address`.
  std::expected<void, TransportError> obliterate(const vorn::error_set::Address& address);

  const std::shared_ptr<SharedChannel>& channel() const { return core_.channel(); }

 private:
  ServiceCore core_;
};

}  // namespace vorn::transport
