#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "facilities/runtime/sharded_map.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

class RemoteConnection;
class AuthorizationState;

// The receive buffer budget of one channel (all its calls together): a reply that is still
// incomplete when the channel holds this much is refused. Four times the largest response limit
// of a client.
inline constexpr std::size_t kChannelBufferLimit = 128 * 1024 * 1024;

// The endpoint text of a remote address: "http://host:41337/" for a scheme not ending in "s",
// "https://host/" (port 443) for one that does; the address's own port wins, and
// VORN_GRPC_PORT, when set, replaces the port text unchecked. User information, path, query
// and fragment play no part. Errors: Internal "remote {} is invalid" (user info masked).
std::expected<std::string, TransportError> endpoint_of(std::string_view address);

// The user agent of every channel: VORN_USER_AGENT when set, else "vorn-transport/<version>";
// read once per process.
const std::string& channel_user_agent();

// One endpoint's gRPC channel, shared by every client of the process that uses the endpoint.
// The channel is replaced after a dropped connection; its generation counts replacements
// (1 at creation, 0 once reconnecting gave up, which is final). Every connection whose clients
// took the channel is marked closed when it gives up, so that no later command is handed a
// connection whose clients hold it. Thread-safe.
class SharedChannel {
 public:
  SharedChannel(std::string endpoint, std::weak_ptr<RemoteConnection> connection,
                std::shared_ptr<grpc::Channel> channel);

  const std::string& address() const { return endpoint_; }
  const std::weak_ptr<RemoteConnection>& connection() const { return connection_; }

  // A copy of the current channel handle; copies share one HTTP/2 connection.
  std::shared_ptr<grpc::Channel> read_locked_call() const;
  void replace_channel(std::shared_ptr<grpc::Channel> channel);

  std::atomic<std::uint32_t>& generation() { return generation_; }
  std::mutex& reconnect_gate() { return reconnect_gate_; }

  // Records a connection whose clients use this channel (the opener's is recorded already).
  void add_user(std::weak_ptr<RemoteConnection> connection);
  // Sets the generation to 0 and marks every connection that uses the channel closed.
  void give_up();

  // The authorization states of this endpoint, keyed by scopes, repository and whether
  // credentials were supplied.
  std::shared_ptr<AuthorizationState> find_authorization(const std::string& key) const;
  void store_authorization(const std::string& key, std::shared_ptr<AuthorizationState> state);

 private:
  std::string endpoint_;
  std::weak_ptr<RemoteConnection> connection_;
  mutable std::shared_mutex channel_lock_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex reconnect_gate_;
  std::atomic<std::uint32_t> generation_{1};
  std::mutex users_lock_;
  std::vector<std::weak_ptr<RemoteConnection>> users_;
  facilities::runtime::ShardedMap<std::string, std::shared_ptr<AuthorizationState>> auth_;
};

// Builds and connects one channel to `endpoint` (an endpoint text): keep-alive from
// VORN_HTTP2_KEEP_ALIVE_INTERVAL / _TIMEOUT (defaults 30 s and 20 s), TLS for "https://"
// with the system trust store, the user agent, a subchannel pool of its own (a new channel is
// a new TCP connection), a receive buffer budget of kChannelBufferLimit and gRPC's own
// reconnect waits capped at the reconnection back-off's ceiling. The server's set-up of the
// connection is waited for up to the seams' connect time-out (5 s; less when the running
// call's deadline is nearer), however slow the link; a refused connection fails at once, and
// a cancel of the running task ends the wait. Returns once the connection is ready.
// Errors: Disconnected with the trace message "gRPC connection to {} failed: {}" when the
// connection is refused, fails or times out ("connect timed out"); Internal "setting user
// agent for {}".
std::expected<std::shared_ptr<grpc::Channel>, TransportError> connect_channel(
    const std::string& endpoint);

// The endpoint's live shared channel, or a newly connected one published for later callers
// when `share` is true (concurrent shared opens of one endpoint make one connection: the others
// wait for the one being set up, within their own deadlines); with `share` false always a new
// private channel that leaves the cache untouched. A channel that gave up is never handed out:
// a new one replaces it in the cache. Inside a call (CallDeadline), a connection whose set-up
// the server did not send within the connect time-out is dropped and a new one tried until the
// call's deadline passes, so a server that was silent and answers again within it is reached;
// outside a call one connection is tried. Errors as connect_channel's.
std::expected<std::shared_ptr<SharedChannel>, TransportError> open_shared_channel(
    std::weak_ptr<RemoteConnection> connection, std::string_view address, bool share);

// Replaces the channel of `shared` after a dropped connection, once for every caller that
// observed `observed_generation`: a caller that finds the generation raised takes the new
// channel; otherwise it connects anew with up to ten attempts under the reconnection back-off.
// Giving up sets the generation to 0 and marks closed every connection that uses the channel.
std::expected<std::shared_ptr<grpc::Channel>, TransportError> reconnect_channel(
    SharedChannel& shared, std::uint32_t observed_generation);

// Parses a keep-alive variable's value: optional '+', digits, at most UINT64_MAX; else nothing.
std::optional<std::uint64_t> parse_keep_alive_seconds(std::string_view text);

}  // namespace vorn::transport
