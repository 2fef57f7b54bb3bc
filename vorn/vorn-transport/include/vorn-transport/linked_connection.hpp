#pragma once

#include <expected>
#include <memory>

#include "facilities/runtime/cancellation_token.hpp"
#include "vorn-transport/remote_connection.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

// A connection for the linked repository `linked` at the remote of `connection`, under its
// identity and with copies of its two credential texts (read under the credentials' lock, so a
// concurrent replacement gives either the old pair or the new one, never a mix). A connection
// the registry already holds for that remote and identity is returned as connect() would.
std::expected<std::shared_ptr<RemoteConnection>, TransportError> open_linked_connection(
    const RemoteConnection& connection, const RepositoryId& linked,
    const facilities::runtime::CancellationToken& cancel = {});

}  // namespace vorn::transport
