/*
 * Client for the lock service: it encodes requests with generated protobuf classes but decodes
 * replies by hand. Reply bytes are first merged into loose wire structs, then converted to the
 * fixed-size public types. The public methods differ mainly in the request they build and the
 * reply name they use for errors; all go through call, which hands a body to the shared core.
 * Decode errors become transport errors on the way out.
 */
#include "vorn-transport/lock_client.hpp"

#include <algorithm>
#include <cstring>

#include "hvc/lock/lock.pb.h"
#include "transport_log.hpp"

namespace vorn::transport {

namespace {

constexpr std::string_view kTarget = "vorn_transport::grpc::lock_client";

struct WireResource {
  std::string branch, hash, description;
};

// Holds a lock while its fields are still arriving. The optionals tell a message that was absent
// from one that was present but empty, which decides later whether LockInfo is touched.
struct WireLock {
  std::optional<WireResource> resource;
  std::string owner;
  std::optional<std::pair<std::int64_t, std::int64_t>> locked_at;
};

// Overwrites only the fields found in bytes, so calling it again on the same object merges a
// second fragment into the first. Only description is read as UTF-8 text; branch and hash are raw
// bytes.
std::expected<void, DecodeError> merge_resource(std::string_view bytes, WireResource& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        static constexpr std::string_view kNames[] = {"branch", "hash", "description"};
        if (field < 1 || field > 3) return false;
        auto v = len_field(r, wire, "Resource", kNames[field - 1], field == 3);
        if (!v) return std::unexpected(v.error());
        (field == 1 ? out.branch : field == 2 ? out.hash : out.description) = std::string(*v);
        return true;
      });
}

std::expected<void, DecodeError> merge_timestamp(std::string_view bytes,
                                                 std::pair<std::int64_t, std::int64_t>& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1 && field != 2) return false;
        auto name = field == 1 ? "seconds" : "nanos";
        auto v = varint_field(r, wire, "Timestamp", name);
        if (!v) return std::unexpected(v.error());
        // Seconds keep all 64 bits, while nanos are cut to the low 32 and then sign-extended. A
        // nanos of -1 arrives as 0xFFFFFFFFFFFFFFFF, becomes 0xFFFFFFFF and ends as -1, which
        // timestamp_millis can then reject.
        if (field == 1)
          out.first = static_cast<std::int64_t>(*v);
        else
          out.second = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        return true;
      });
}

std::expected<void, DecodeError> decode_lock(std::string_view bytes, WireLock& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        static constexpr std::string_view kNames[] = {"resource", "owner", "locked_at"};
        if (field < 1 || field > 3) return false;
        auto v = len_field(r, wire, "Lock", kNames[field - 1], field == 2);
        if (!v) return std::unexpected(v.error());
        // Starts out as success, so the owner branch, which has no nested message to decode,
        // passes the check below.
        std::expected<void, DecodeError> ok;
        if (field == 1) {
          // Created only on first sight, because protobuf merges repeated occurrences of a
          // singular message field. If one fragment carries the branch and a later one the hash,
          // both survive; a new object each time would lose the branch.
          if (!out.resource) out.resource.emplace();
          ok = merge_resource(*v, *out.resource);
        } else if (field == 2) {
          out.owner = std::string(*v);
        } else {
          if (!out.locked_at) out.locked_at.emplace(0, 0);
          ok = merge_timestamp(*v, *out.locked_at);
        }
        if (!ok) return std::unexpected(in_field(ok.error(), "Lock", kNames[field - 1]));
        return true;
      });
}

// The size checks keep memcpy inside the received string. A 15-byte branch is not copied, so the
// array stays as LockResource initialised it; of a 20-byte one, the first 16 bytes are used.
LockResource from_wire(const WireResource& w) {
  LockResource out;
  out.description = w.description;
  if (w.branch.size() >= 16) std::memcpy(out.branch.data(), w.branch.data(), 16);
  if (w.hash.size() >= 32) std::memcpy(out.hash.data(), w.hash.data(), 32);
  return out;
}

void to_wire(const LockResource& r, hvc::lock::Resource& out) {
  out.set_branch(std::string(reinterpret_cast<const char*>(r.branch.data()), r.branch.size()));
  out.set_hash(std::string(reinterpret_cast<const char*>(r.hash.data()), r.hash.size()));
  out.set_description(r.description);
}

// A template because each request class has its own add_resources with no shared base for it.
// Resources are appended, so fields set beforehand, such as the owner of an admin lock, are
// serialised along with them.
template <class Request>
std::string encode_resources(const std::vector<LockResource>& resources, Request& request) {
  for (const auto& r : resources) to_wire(r, *request.add_resources());
  return request.SerializeAsString();
}

}  // namespace

// Converts to whole milliseconds, dropping the remainder: 2 seconds and 1,500,000 nanos give 2001.
// Negative parts or nanos of a full second or more give 0.
std::uint64_t timestamp_millis(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0 || nanos < 0 || nanos > 999'999'999) return 0;
  auto s = static_cast<std::uint64_t>(seconds);
  auto extra = static_cast<std::uint64_t>(nanos) / 1'000'000;
  // Tested before multiplying, since unsigned arithmetic would wrap silently. Results too large
  // for 64 bits are clamped to the maximum.
  if (s > (UINT64_MAX - extra) / 1000) return UINT64_MAX;
  return s * 1000 + extra;
}

std::expected<LockResource, DecodeError> decode_resource(std::string_view bytes) {
  WireResource w;
  if (auto ok = merge_resource(bytes, w); !ok) return std::unexpected(ok.error());
  return from_wire(w);
}

std::expected<std::vector<LockResource>, DecodeError> decode_unlock_response(
    std::string_view bytes) {
  std::vector<LockResource> out;
  auto ok = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1) return false;
        auto v = len_field(r, wire, "UnlockResponse", "resources", false);
        if (!v) return std::unexpected(v.error());
        WireResource w;
        if (auto m = merge_resource(*v, w); !m)
          return std::unexpected(in_field(m.error(), "UnlockResponse", "resources"));
        out.push_back(from_wire(w));
        return true;
      });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// The lock-listing replies all carry their entries in field 1, so one decoder serves them; message
// and name only label errors. A single bad entry fails the whole list.
std::expected<std::vector<LockInfo>, DecodeError> decode_lock_list(std::string_view bytes,
                                                                   std::string_view message,
                                                                   std::string_view name) {
  std::vector<LockInfo> out;
  auto ok = for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1) return false;
        auto v = len_field(r, wire, message, name, false);
        if (!v) return std::unexpected(v.error());
        WireLock w;
        if (auto m = decode_lock(*v, w); !m)
          return std::unexpected(in_field(m.error(), message, name));
        LockInfo info;
        // An absent resource or timestamp leaves LockInfo's own initial value in place.
        if (w.resource) info.resource = from_wire(*w.resource);
        info.owner = std::move(w.owner);
        if (w.locked_at) info.locked_at = timestamp_millis(w.locked_at->first, w.locked_at->second);
        out.push_back(std::move(info));
        return true;
      });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

LockClient::LockClient(std::shared_ptr<SharedChannel> channel, std::string auth_url,
                       std::string identity, std::shared_ptr<ConnectionCredentials> credentials,
                       RepositoryId repository)
    : core_(std::move(channel), std::move(auth_url), std::move(identity), std::move(credentials),
            repository, kLockResponseLimit, ServiceCore::Metadata::Repository) {}

template <class T>
std::expected<T, TransportError> LockClient::call(
    std::string_view log_line, const std::string& method,
    const std::function<std::string()>& encode,
    const std::function<std::expected<T, TransportError>(std::string_view)>& decode) {
  // The body captures its arguments by reference, so it must finish running before this method
  // returns. Logging sits inside it, so the line is written whenever the core runs the body, not
  // merely when the method is entered.
  std::function<std::expected<T, TransportError>(const ServiceClient&)> body =
      [&](const ServiceClient& client) {
        log_at(vorn::base::kLogInfo, kTarget, [&] { return std::string(log_line); });
        return run_call_body<T>(client, method, encode, decode);
      };
  return core_.call<T>(body);
}

namespace {
std::function<std::expected<std::vector<LockInfo>, TransportError>(std::string_view)> lock_list(
    std::string_view message, std::string_view field) {
  // Captures the views by value because the returned function outlives this call's parameters. The
  // text behind them must outlive it too, which the string literals passed by the callers do.
  return [message,
          field](std::string_view bytes) -> std::expected<std::vector<LockInfo>, TransportError> {
    auto list = decode_lock_list(bytes, message, field);
    if (!list) return std::unexpected(decode_failure(list.error()));
    return std::move(*list);
  };
}
}  // namespace

std::expected<std::vector<LockInfo>, TransportError> LockClient::lock(
    const std::vector<LockResource>& resources, std::optional<std::string_view> owner) {
  // Having an owner selects the RPC, not its content: an empty but present owner still goes to
  // AdminLock, and only nullopt uses the plain Lock call.
  if (!owner)
    return call<std::vector<LockInfo>>(
        "Locking resources", "/hvc.lock.LockService/Lock",
        [&] {
          hvc::lock::LockRequest request;
          return encode_resources(resources, request);
        },
        lock_list("LockResponse", "locks"));
  return call<std::vector<LockInfo>>(
      "Locking resources", "/hvc.lock.LockService/AdminLock",
      [&] {
        hvc::lock::AdminLockRequest request;
        request.set_owner(std::string(*owner));
        return encode_resources(resources, request);
      },
      lock_list("AdminLockResponse", "locks"));
}

std::expected<std::vector<LockInfo>, TransportError> LockClient::query(
    std::optional<BranchId> branch, std::optional<std::string_view> owner,
    std::optional<std::string_view> path) {
  return call<std::vector<LockInfo>>(
      "Querying resources", "/hvc.lock.LockService/Query",
      [&] {
        hvc::lock::QueryRequest request;
        // Each filter is set only when given, so an omitted one stays unset in the request.
        if (branch)
          request.set_branch(
              std::string(reinterpret_cast<const char*>(branch->data()), branch->size()));
        if (owner) request.set_owner(std::string(*owner));
        if (path) request.set_path(std::string(*path));
        return request.SerializeAsString();
      },
      lock_list("QueryResponse", "result"));
}

std::expected<std::vector<LockInfo>, TransportError> LockClient::status(
    const std::vector<LockResource>& resources) {
  return call<std::vector<LockInfo>>(
      "Fetching resource lock status", "/hvc.lock.LockService/Status",
      [&] {
        hvc::lock::StatusRequest request;
        return encode_resources(resources, request);
      },
      lock_list("StatusResponse", "locks"));
}

// The result is the list of resources named in the server's reply, not an echo of the argument, so
// the two may differ.
std::expected<std::vector<LockResource>, TransportError> LockClient::unlock(
    const std::vector<LockResource>& resources) {
  return call<std::vector<LockResource>>(
      "Releasing resources", "/hvc.lock.LockService/Unlock",
      [&] {
        hvc::lock::UnlockRequest request;
        return encode_resources(resources, request);
      },
      [](std::string_view bytes) -> std::expected<std::vector<LockResource>, TransportError> {
        auto list = decode_unlock_response(bytes);
        if (!list) return std::unexpected(decode_failure(list.error()));
        return std::move(*list);
      });
}

}  // namespace vorn::transport
