#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "facilities/text/url.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

class ServiceFactory;

// A remote address: its URL (after the default scheme was added) and the protocol that serves
// it.
struct Remote {
  facilities::text::Url url;
  std::shared_ptr<ServiceFactory> protocol;
};

// Parses a remote address: an address without "://" gets "vorns://" in front; the scheme picks
// the factory from the protocol registry ("vorn", "vorns", "hvc", "hvcs": VornServiceFactory;
// "grpc", "grpcs": GrpcServiceFactory). Errors: Internal "no remote URL" for an empty text;
// Internal "remote {} is invalid" (user info masked) whose source is the URL error or
// "protocol {} was not recognized". Thread-safe; no I/O.
std::expected<Remote, TransportError> parse_remote(std::string_view text);

// Registers (or replaces) the factory of `scheme`. Thread-safe.
void register_protocol(std::string scheme, std::shared_ptr<ServiceFactory> factory);

// The factory registered for `scheme` (compared byte for byte), or null.
std::shared_ptr<ServiceFactory> lookup_protocol(std::string_view scheme);

}  // namespace vorn::transport
