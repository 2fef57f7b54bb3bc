#pragma once

#include <cstddef>
#include <string>

#include "vorn/local_service.hpp"

// The Vorn service process: listens on local_service_endpoint() and runs each request in
// its process, as the in-process path of a call would, answering with the call's events as
// Event frames and its code as the ApiResult frame. One request a connection.
namespace vorn::service {

struct ServiceOptions {
  // Requests served at once; a further connection waits to be accepted.
  std::size_t max_requests = 64;
  // When set, a descriptor whose end (its writer closed, or an error) stops the service as
  // SIGTERM does; bytes that arrive on it are read and dropped. A parent that starts the
  // service on a pipe it alone holds takes the service with it however it ends.
  int lifeline_fd = -1;
};

// Serves until SIGTERM or SIGINT (which the caller blocks in every thread before any is
// started) or the end of the lifeline, then stops accepting, lets the running requests finish and
// removes the socket. Refuses to start (returning 1) when the socket's path holds anything but a
// stale socket of this user: another service answering there, a file of another user, not a socket.
// The socket is made with no access for group and others. Returns the process's exit code.
int run_service(const ServiceOptions& options = {});

// Serves one accepted connection: a peer of another user is closed unread; else one request
// is read, run and answered. A peer that hangs up cancels its call's waits.
void serve_connection(LocalSocket connection);

}  // namespace vorn::service
