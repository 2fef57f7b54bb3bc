/*
 * Serves a fragment by its address, trying a prefetch first, then the local store, then the remote
 * endpoint. What the stores return is decoded and hashed as the context asks. A local copy that
 * fails this check counts as a miss, and the remote copy that replaces it overwrites it. A remote
 * copy that fails leads to one heal request to the server and one more fetch. Slow-down answers
 * are waited out under a retry policy, and store and transport errors reach the caller as
 * StorageError.
 */
#include "vorn-storage/read.hpp"

#include <atomic>
#include <string>

#include "facilities/runtime/spawn.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/fragment_prefetch.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/in_flight.hpp"
#include "vorn-storage/retry.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;
namespace ek = error_set::kinds;
using error_set::Kind;

namespace {
constexpr std::string_view kTarget = "vorn_storage::read";
// Counts fetch_remote calls now running, including the time they spend in back-off waits.
std::atomic<std::uint64_t> g_remote_fetches{0};

// Tied to scope so that each return path of fetch_remote lowers the count again. A copy would
// lower it twice for one raise, hence the deleted constructor.
struct FetchGauge {
  FetchGauge() { g_remote_fetches.fetch_add(1); }
  ~FetchGauge() { g_remote_fetches.fetch_sub(1); }
  FetchGauge(const FetchGauge&) = delete;
};

std::string hash_hex(const Address& a) { return error_set::hash_to_text(a.hash); }

StorageError address_not_found(const Address& a) {
  return StorageError::make(ek::AddressNotFound{a});
}
}  // namespace

std::uint64_t remote_fetches_in_progress() { return g_remote_fetches.load(); }

// A missing remote is reported like a missing fragment. Kinds without a case, an authorization
// failure for example, become NotConnected, which fetch_remote takes as a reason to reset the
// session and try again.
StorageError storage_error_from_transport(TransportError&& error, const Address& address) {
  switch (error.kind()) {
    case Kind::Disconnected:
      return StorageError::make(ek::Disconnected{});
    case Kind::SlowDown:
      return StorageError::make(ek::SlowDown{});
    case Kind::NotFound:
    case Kind::NoRemote:
      return address_not_found(address);
    default:
      return StorageError::make(ek::NotConnected{error.to_string()});
  }
}

// The address is the hash of the decompressed content, so a compressed payload is decoded even
// when only verify is set. In that case the decoded form is used for the hash and dropped, and the
// caller gets the fragment as it was stored.
std::expected<LoadedFragment, StorageError> verify_fragment(bool decompress, bool verify,
                                                            LoadedFragment fragment,
                                                            const Address& address) {
  if (!decompress && !verify) return fragment;
  std::optional<LoadedFragment> decoded;
  if (fragment.header.compressed()) {
    auto d = decompress_fragment(fragment.header, fragment.payload.span());
    if (!d) {
      // Passed on without added context, because read_fragment looks at this kind to tell a format
      // it cannot decode from damaged data.
      if (d.error().kind() == Kind::NotSupported) return std::unexpected(std::move(d.error()));
      return error_set::with_context<StorageError>(
          std::expected<LoadedFragment, StorageError>(std::unexpected(std::move(d.error()))),
          "failed to decompress fragment");
    }
    decoded.emplace(std::move(*d));
  }
  if (verify) {
    const IoBytes& content = decoded ? decoded->payload : fragment.payload;
    // An uncompressed payload may be longer than its content: with 4096 bytes held and
    // size_payload 1000, only the first 1000 are hashed. The minimum keeps the range inside the
    // buffer when the payload is shorter than its header says.
    const Hash h = content_hash(content.span().first(std::min<std::size_t>(
        content.size(), decoded ? content.size() : fragment.header.size_payload)));
    if (h != address.hash) {
      return std::unexpected(
          StorageError::from_string("fragment hash mismatch, got " + error_set::hash_to_text(h)));
    }
  }
  if (decompress && decoded) return std::move(*decoded);
  return fragment;
}

// Only SlowDown is tried again, until the policy or a cancellation ends the waiting. A match
// without a payload is an error here, since the caller needs the bytes.
std::expected<LoadedFragment, StorageError> store_get_with_retry(LocalStore& store,
                                                                 const Partition& partition,
                                                                 const Address& address,
                                                                 rt::SleepClock& clock) {
  RetryPolicy policy = RetryPolicy::remote();
  for (;;) {
    auto found = store.get(partition, address);
    if (found) {
      if (found->payload) return LoadedFragment{found->header, std::move(*found->payload)};
      auto inner = StorageError::from_message("store reported a match but served no payload");
      return error_set::with_context<StorageError>(
          std::expected<LoadedFragment, StorageError>(std::unexpected(std::move(inner))),
          "store get failed");
    }
    const Kind k = found.error().kind();
    if (k == Kind::SlowDown) {
      if (retry_backoff_wait(policy, clock)) continue;
      return std::unexpected(StorageError::make(ek::SlowDown{}));
    }
    // An address without its payload is as much a miss to the reader as an unknown address, so
    // both give the same error.
    if (k == Kind::AddressNotFound || k == Kind::PayloadNotFound) {
      return std::unexpected(address_not_found(address));
    }
    return error_set::with_context<StorageError>(
        std::expected<LoadedFragment, StoreError>(std::unexpected(std::move(found.error()))),
        "store get failed");
  }
}

namespace {

std::expected<LoadedFragment, StorageError> fetch_remote(const ReadContext& ctx,
                                                         const Address& address,
                                                         rt::SleepClock& clock) {
  FetchGauge gauge;
  RetryPolicy policy = RetryPolicy::remote();
  // Counts session resets apart from slow-down waits, though both draw on the same policy. The
  // test below passes for 0 to 4, so at most five resets happen before the error is returned.
  std::uint32_t resets = 0;
  for (;;) {
    auto session = ctx.remote->get_session();
    std::expected<RemoteFragment, TransportError> got =
        session
            ? (ctx.streaming ? (*session)->endpoint->get_streaming((*session)->session_id, address)
                             : (*session)->endpoint->get((*session)->session_id, address))
            : std::expected<RemoteFragment, TransportError>(
                  std::unexpected(std::move(session.error())));
    if (got) return LoadedFragment{got->header, std::move(got->payload)};
    if (got.error().kind() == Kind::SlowDown) {
      if (retry_backoff_wait(policy, clock)) continue;
      return std::unexpected(StorageError::make(ek::SlowDown{}));
    }
    // A call out of time is final: a new session and a back-off would only run past the
    // deadline the caller was promised.
    const bool timed_out = error_set::is_call_timeout(got.error());
    StorageError converted = storage_error_from_transport(std::move(got.error()), address);
    // A cancelled caller is not served by a new session either.
    if (!timed_out && converted.kind() == Kind::NotConnected && resets <= 4 &&
        !rt::current_task_token().is_cancelled()) {
      ++resets;
      // The reset comes before the wait, so the next get_session starts from a cleared state. If
      // the wait is refused, control falls through and the converted error is returned.
      ctx.remote->reset_session();
      if (retry_backoff_wait(policy, clock)) continue;
    }
    return std::unexpected(std::move(converted));
  }
}

}  // namespace

std::expected<LoadedFragment, StorageError> read_fragment(const ReadContext& ctx,
                                                          const Address& address) {
  // A zero hash is answered with a default fragment before any store or remote is asked.
  if (is_zero_hash(address.hash)) return LoadedFragment{};
  if (ctx.prefetch) {
    // Returned as the prefetch delivered it; none of the checks below are applied here.
    if (auto fetched = ctx.prefetch->take(ctx, address)) return std::move(*fetched);
  }
  // Let a write of the same address finish first, so the local lookup below can find its result
  // instead of going to the remote.
  if (auto writing = lookup_in_flight(ctx.partition, address)) writing->wait();
  rt::SleepClock& clock = ctx.clock ? *ctx.clock : rt::system_clock();

  bool corrupt = false;
  if (ctx.use_local && ctx.local) {
    auto found = store_get_with_retry(*ctx.local, ctx.partition, address, clock);
    // Any failed local lookup, not only a miss, falls through to the remote. Without a remote the
    // caller then sees address-not-found.
    if (found) {
      auto verified = verify_fragment(ctx.decompress, ctx.verify, std::move(*found), address);
      if (verified) return verified;
      if (verified.error().kind() == Kind::NotSupported) return verified;
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, kTarget,
                       "Fragment " + hash_hex(address) +
                           " failed decompression/verification: " + verified.error().to_string());
      }
      corrupt = true;
    }
  }
  if (!ctx.use_remote || !ctx.remote) return std::unexpected(address_not_found(address));
  // After a bad local copy the hash is checked even if the caller did not ask, because the fetched
  // fragment will overwrite the local one.
  const bool verify = ctx.verify || corrupt;
  bool healed = false;
  for (;;) {
    auto fetched = fetch_remote(ctx, address, clock);
    if (!fetched) return fetched;
    fetched->header.flags |= kFlagRemote;
    // Kept before verify_fragment consumes the fetched fragment: the store receives the form that
    // came over the wire, perhaps still compressed, while the caller may get the decoded one. The
    // remote flag is already set in this header.
    const LoadedFragment stored_form{fetched->header, fetched->payload};
    auto verified = verify_fragment(ctx.decompress, verify, std::move(*fetched), address);
    if (verified) {
      bool write = false;
      bool overwrite = false;
      // The caller's cache setting or a bad local copy is enough for a write; otherwise the header
      // must carry kFlagKeepLocal. An existing entry is overwritten only when it was found corrupt
      // in this call.
      if (ctx.local_cache == 1) {
        write = true;
        overwrite = corrupt;
      } else if (corrupt) {
        write = true;
        overwrite = true;
      } else if (stored_form.header.flags & kFlagKeepLocal) {
        write = true;
      }
      // Nothing enters the content-addressed local store unchecked against its address: a read
      // that skipped verification checks before it caches (the caller still gets what it asked
      // for, unverified).
      if (write && ctx.local && !verify &&
          !verify_fragment(false, true, stored_form, address).has_value()) {
        write = false;
        if (base::log_level_enabled(base::kLogInfo)) {
          base::vorn_log(
              base::kLogInfo, kTarget,
              "Fragment " + hash_hex(address) + " does not match its address: not cached locally");
        }
      }
      // The result is ignored on purpose: the fragment is already in hand, so a failed cache write
      // must not fail the read.
      if (write && ctx.local) {
        (void)ctx.local->put(ctx.partition, address, stored_form.header, stored_form.payload,
                             overwrite);
      }
      return verified;
    }
    if (verified.error().kind() == Kind::NotSupported) return verified;
    const std::string text = verified.error().to_string();
    // One heal per read. Without this flag, a server that keeps reporting success while serving
    // bad bytes would keep the loop going for good.
    if (healed) {
      base::vorn_log(base::kLogFatal, kTarget,
                     "Fragment " + hash_hex(address) + " still corrupt after heal: " + text);
      return verified;
    }
    if (base::max_log_level() != base::kLogOff) {
      base::vorn_log(base::kLogError, kTarget,
                     "Fragment " + hash_hex(address) + ": " + text + ". Attempting heal.");
    }
    bool did_heal = false;
    if (auto session = ctx.remote->get_session()) {
      auto answer = (*session)->endpoint->verify((*session)->session_id, address, true);
      // Only an explicit Healed answer earns another fetch. A missing session, a failed call or
      // another heal state ends the read with the verification error.
      did_heal = answer && answer->healed == HealState::Healed;
    }
    if (!did_heal) {
      base::vorn_log(base::kLogFatal, kTarget, "Server did not heal fragment " + hash_hex(address));
      return verified;
    }
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kTarget,
                     "Server healed fragment " + hash_hex(address) + ", retrying fetch");
    }
    healed = true;
  }
}

}  // namespace vorn::storage
