#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/connection_credentials.hpp"

namespace vorn::transport {

using BranchId = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

// A lockable resource: description, branch id, hash.
struct LockResource {
  std::string description;
  BranchId branch{};
  Hash32 hash{};
  friend bool operator==(const LockResource&, const LockResource&) = default;
};

// One lock as the service reports it; `locked_at` in milliseconds since the Unix epoch, 0 when
// the service sent no time (or one outside the timestamp's range).
struct LockInfo {
  LockResource resource;
  std::string owner;
  std::uint64_t locked_at = 0;
  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// Response decoders, exposed for the notification client and tests. `message` names the
// response in decode errors ("StatusResponse", "QueryResponse", "LockResponse", ...).
std::expected<std::vector<LockResource>, DecodeError> decode_unlock_response(
    std::string_view bytes);
std::expected<std::vector<LockInfo>, DecodeError> decode_lock_list(std::string_view bytes,
                                                                   std::string_view message,
                                                                   std::string_view field);
// One Resource message (a notification carries one too).
std::expected<LockResource, DecodeError> decode_resource(std::string_view bytes);

// Milliseconds of a timestamp: seconds * 1000 + nanos / 1e6; a negative second count or nanos
// outside 0..999,999,999 give 0, and a value past 64 bits saturates.
std::uint64_t timestamp_millis(std::int64_t seconds, std::int64_t nanos);

// The lock service client of a remote connection. Thread-safe; calls may run at once.
class LockClient {
 public:
  LockClient(std::shared_ptr<SharedChannel> channel, std::string auth_url, std::string identity,
             std::shared_ptr<ConnectionCredentials> credentials, RepositoryId repository);

  // Lock without an owner, AdminLock with one (also an empty one).
  std::expected<std::vector<LockInfo>, TransportError> lock(
      const std::vector<LockResource>& resources, std::optional<std::string_view> owner);
  std::expected<std::vector<LockInfo>, TransportError> query(std::optional<BranchId> branch,
                                                             std::optional<std::string_view> owner,
                                                             std::optional<std::string_view> path);
  std::expected<std::vector<LockInfo>, TransportError> status(
      const std::vector<LockResource>& resources);
  std::expected<std::vector<LockResource>, TransportError> unlock(
      const std::vector<LockResource>& resources);

  const std::shared_ptr<SharedChannel>& channel() const { return core_.channel(); }

 private:
  template <class T>
  std::expected<T, TransportError> call(
      std::string_view log_line, const std::string& method,
      const std::function<std::string()>& encode,
      const std::function<std::expected<T, TransportError>(std::string_view)>& decode);

  ServiceCore core_;
};

}  // namespace vorn::transport
