#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "vorn/local_service.hpp"
#include "vorn/service_request.hpp"

// The Vorn service process: listens on local_service_endpoint() and runs each request in
// its process, as the in-process path of a call would, answering with the call's events as
// Event frames and its code as the ApiResult frame. One request a connection.
namespace vorn::service {

// The reply bytes that wait for their readers, all connections together, by default: the
// service's memory for peers that read slowly or not at all stays within one path's 256 MiB.
inline constexpr std::size_t kMaxWaitingReplyBytes = std::size_t{256} << 20;

struct ServiceOptions {
  // Calls run at once; a further call waits for a place (its connection is taken and read at
  // once). A subscription holds a place only while its call runs, not while it delivers.
  std::size_t max_requests = 64;
  // Connections served at once, each on a thread of its own (idle ones and subscriptions
  // included); one more is answered "busy" (an error event and the code 1) and closed.
  std::size_t max_connections = 512;
  // How long a connection may take to send its whole request; one that is still idle or short
  // then is answered with a refusal and closed.
  std::chrono::milliseconds request_time_limit{30000};
  // How long one write of a reply may wait for its reader; a peer that takes no more of its
  // reply by then is cut and its call cancelled.
  std::chrono::milliseconds reply_time_limit{30000};
  // The bytes the replies of all connections hold for their readers together, gathered or on
  // their way to a socket; past it the reply that holds the most is cut (its call cancelled),
  // then the next, until the rest fit.
  std::size_t reply_bytes_limit = kMaxWaitingReplyBytes;
  // The payload bytes of the requests read at once, all connections together, each counted as
  // it arrives past its first 64 KiB: a request waits for room (within its time limit) past it.
  // The largest request a client may send fits.
  std::size_t request_bytes_limit = kMaxServicePayload;
  // How long the stop waits for the cancelled calls to answer before the service returns.
  std::chrono::milliseconds stop_time_limit{10000};
  // When set, a descriptor whose end (its writer closed, or an error) stops the service as
  // SIGTERM does; bytes that arrive on it are read and dropped. A parent that starts the
  // service on a pipe it alone holds takes the service with it however it ends.
  int lifeline_fd = -1;
};

// Serves until SIGTERM or SIGINT (which the caller blocks in every thread before any is
// started) or the end of the lifeline, answering them whatever its connections do; then stops
// accepting, cancels the running calls and subscriptions, waits for their answers (at most the
// stop's time limit) and removes the socket. Each connection is served on a thread of its own,
// at most max_connections at once (a further one is answered "busy" from the loop): its one
// request is read, run and answered; a peer of another user is closed unread; a peer that
// hangs up (a closed writing side alone is no hang-up) cancels its call. A connection, or a
// reply, the service has no memory or no thread for is answered "the service has no memory for
// the request" (an error event and the code 1) and closed; no peer ends the service. Refuses
// to start (returning 1) when the socket's path holds anything but a stale socket of this
// user: another service answering there, a file of another user, not a socket. The socket is
// made with no access for group and others. Returns the process's exit code.
int run_service(const ServiceOptions& options = {});

}  // namespace vorn::service
