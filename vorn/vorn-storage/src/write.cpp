/*
 * Stores a fragment locally and, when the target has a remote, there too, while avoiding work that
 * is already done or in progress. store_fragment validates the input, checks what the store holds
 * and may register the write as in flight, so that one writer leads and others for the same
 * address wait for it. The leader's upload_fragment tries a remote copy, then compression and a
 * remote put, and last the local put that records where the data went. With a tracker, the upload
 * or the wait runs as a spawned task whose errors surface through the tracker; without one, the
 * caller blocks for the outcome.
 */
#include "vorn-storage/write.hpp"

#include <string>
#include <variant>

#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/retry.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;
namespace ek = error_set::kinds;
using error_set::Kind;

rt::SleepClock& StoreTarget::wait_clock() const { return clock ? *clock : rt::system_clock(); }

std::expected<FragmentState, StoreError> immutable_store_call_poll(LocalStore& local,
                                                                   const Partition& partition,
                                                                   const Address& address) {
  FragmentState state;
  // The batch query is used with spans of length one over the two single objects, so the answer
  // lands directly in state.
  auto r = local.query_state(partition, std::span<const Address>(&address, 1),
                             std::span<FragmentState>(&state, 1));
  if (!r) return std::unexpected(std::move(r.error()));
  return state;
}

FragmentState resolve_local_fragment(LocalStore& local, const Partition& partition,
                                     const Address& address) {
  auto r = immutable_store_call_poll(local, partition, address);
  // A failed query is turned into a default state instead of an error. Callers that must tell the
  // two apart use immutable_store_call_poll.
  return r ? *r : FragmentState{};
}

namespace {

StorageError leader_failed(const Address& address) {
  return StorageError::from_string("leader upload failed for " +
                                   error_set::address_to_text(address));
}

bool shows_present(const FragmentState& r, bool keep_local, bool has_remote) {
  // Each copy is demanded only if the caller wants it. With keep_local false and a remote, a full
  // match held by the remote alone is enough; with keep_local true it is not, and the upload runs
  // to add the local copy.
  return r.kind == MatchFull && (!keep_local || r.locally_present) &&
         (!has_remote || r.held_by_remote);
}

rt::SleepClock& clock_of(const std::shared_ptr<rt::SleepClock>& c) {
  return c ? *c : rt::system_clock();
}

// The remote put, retried on SlowDown; true when it landed.
template <class Put>
bool remote_put_with_retry(SessionCell& cell, rt::SleepClock& clock, Put&& put) {
  // The policy lives outside the loop so that its backoff state carries over from one attempt to
  // the next.
  RetryPolicy policy = RetryPolicy::remote();
  for (;;) {
    // The session is requested anew for every attempt. A failure to get one goes through the same
    // error path as a failed put, so SlowDown is retried from either source.
    auto session = cell.get_session();
    std::expected<void, TransportError> r =
        session ? put(**session)
                : std::expected<void, TransportError>(std::unexpected(std::move(session.error())));
    if (r) return true;
    if (r.error().kind() == Kind::SlowDown && retry_backoff_wait(policy, clock)) continue;
    // The error itself is dropped: upload_fragment reacts to a failed remote put by keeping the
    // payload locally.
    return false;
  }
}

}  // namespace

std::expected<void, StorageError> leader_wait_task(const std::shared_ptr<LocalStore>& local,
                                                   const CompletionSignal& signal,
                                                   const Partition& partition,
                                                   const Address& address) {
  signal.wait();
  // The signal says that the leader has ended, not that it succeeded, so the store is asked before
  // success is reported.
  auto state = immutable_store_call_poll(*local, partition, address);
  if (state && state->holds_fragment()) return {};
  return std::unexpected(leader_failed(address));
}

std::expected<UploadOutcome, StorageError> upload_fragment(UploadRequest req) {
  rt::SleepClock& clock = clock_of(req.clock);
  const FragmentState& hint = req.hint;
  bool stored_locally = hint.locally_present;
  bool on_remote = false;
  bool resolved_stored = false;
  Fragment header = req.header;
  IoBytes payload = std::move(req.payload);

  // The remote holds these bytes under another partition or context, so it is asked to copy them,
  // which saves sending the payload. If a session or the copy fails, on_remote stays false and the
  // normal put below takes over.
  if (req.remote && hint.held_by_remote &&
      (hint.kind == MatchHash || hint.kind == MatchPartition) &&
      !is_zero_context(hint.source_partition)) {
    auto session = req.remote->session_for(hint.source_partition);
    if (session) {
      auto own = req.remote->get_session();
      if (own) {
        auto copied = (*own)->endpoint->copy((*own)->session_id, hint.source_partition,
                                             Address{req.address.hash, hint.source_context},
                                             req.address.context);
        on_remote = copied.has_value();
      }
    }
  } else {
    on_remote = hint.held_by_remote && hint.kind == MatchFull;
  }

  // When the remote has the fragment and no local copy is wanted, reading, compressing and
  // uploading are all skipped, and just the header goes to the local store.
  const bool need_payload = on_remote ? req.keep_local : true;
  if (need_payload) {
    if (stored_locally) {
      auto found = req.local->get(req.partition, req.address);
      if (found && found->payload) {
        // Bytes read back from the store are hashed again before they replace the caller's. On a
        // mismatch or failed read, stored_locally turns false and the caller's payload is
        // compressed and used instead.
        auto h = hash_fragment(found->header, found->payload->span());
        if (h && *h == req.address.hash) {
          header = found->header;
          payload = std::move(*found->payload);
        } else {
          stored_locally = false;
        }
      } else {
        stored_locally = false;
      }
    }
    if (!stored_locally) {
      // The permit bounds concurrent compression and is released at the end of this block, before
      // the remote put. If acquiring it fails, compression goes ahead without one.
      std::optional<rt::SemaphorePermit> compress_permit;
      if (const auto& limit = compress_task_limit()) {
        if (auto p = limit->acquire(1)) compress_permit.emplace(std::move(*p));
      } else if (auto p = compression_slots().acquire(1)) {
        compress_permit.emplace(std::move(*p));
      }
      auto outcome = compress_fragment(header, payload, CompressionMode::Zstd);
      // For other outcomes the header and payload stay as the caller gave them. They are replaced
      // together because the header must describe the bytes it travels with.
      if (auto* compressed = std::get_if<LoadedFragment>(&outcome)) {
        header = compressed->header;
        payload = std::move(compressed->payload);
      }
    }
    if (!on_remote && req.remote) {
      const Fragment h = header;
      const IoBytes p = payload;
      const Address a = req.address;
      if (req.resolved_hash) {
        const Hash resolved = *req.resolved_hash;
        if (remote_put_with_retry(*req.remote, clock, [&](const EndpointSession& s) {
              return s.endpoint->put_resolved(s.session_id, resolved, a, h, p);
            })) {
          on_remote = true;
          // Set on this path alone, so the caller can tell a put under the resolved hash from a
          // plain put or a copy.
          resolved_stored = true;
        }
      } else if (remote_put_with_retry(*req.remote, clock, [&](const EndpointSession& s) {
                   return s.endpoint->put(s.session_id, a, h, p);
                 })) {
        on_remote = true;
      }
    }
  }

  std::optional<IoBytes> local_payload;
  if (on_remote) {
    header.flags |= kFlagRemote;
    if (!req.keep_local) {
      // The remote has the data, so the payload and its memory permit are let go before the local
      // put, which may have to back off.
      payload = IoBytes();
      req.permit.reset();
    } else {
      local_payload = payload;
    }
  } else {
    // Without a remote copy the payload is kept locally even if keep_local is false; otherwise the
    // local put would record a fragment whose bytes this upload had stored nowhere.
    header.flags &= kNotRemoteMask;
    local_payload = payload;
  }
  if (local_payload) stored_locally = true;

  // A fresh policy gives the local put its own backoff, whatever the remote attempts used up.
  RetryPolicy policy = RetryPolicy::remote();
  for (;;) {
    auto put = req.local->put(req.partition, req.address, header, local_payload, false);
    if (put) break;
    if (put.error().kind() == Kind::SlowDown) {
      if (retry_backoff_wait(policy, clock)) continue;
      // Running out of retries keeps the SlowDown kind, so the caller can still recognise
      // overload; other errors are wrapped with context.
      return std::unexpected(StorageError::make(ek::SlowDown{}));
    }
    return error_set::with_context<StorageError>(
        std::expected<UploadOutcome, StoreError>(std::unexpected(std::move(put.error()))),
        "store put failed");
  }
  return UploadOutcome{stored_locally, on_remote, resolved_stored};
}

std::expected<FragmentStoreResult, StorageError> store_fragment(
    IoBytes payload, const Address& address, const Fragment& header,
    std::optional<MemoryPermit> permit, const StoreTarget& target, bool keep_local,
    std::optional<Hash> resolved_hash, std::optional<rt::SemaphorePermit> window) {
  // All three input checks run before the write is registered or spawned, so a rejected fragment
  // leaves nothing to undo.
  if (is_zero_hash(address.hash) || payload.empty() || header.size_payload == 0) {
    return std::unexpected(
        StorageError::from_message("zero size or zero hash buffers can not be stored"));
  }
  if (header.size_payload > kFragmentSizeThreshold) {
    return std::unexpected(
        StorageError::from_string("fragment size_payload " + std::to_string(header.size_payload) +
                                  " exceeds FRAGMENT_SIZE_THRESHOLD " +
                                  std::to_string(kFragmentSizeThreshold) + " on store_fragment"));
  }
  if (payload.size() != header.size_payload) {
    return std::unexpected(StorageError::from_string(
        "store_fragment buffer length mismatch: buffer " + std::to_string(payload.size()) +
        " vs size_payload " + std::to_string(header.size_payload)));
  }
  const bool has_remote = target.remote != nullptr;
  FragmentStoreResult result{address, header.size_content, false, false, false, false};

  if (target.tracker) {
    const WriteTracker& tracker = *target.tracker;
    // Registering comes before the state query. If another leader finishes just before, this call
    // becomes leader and the query can see the stored fragment; in the reverse order it could act
    // on an outdated answer and upload again.
    auto reg = register_in_flight(target.partition, address);
    if (reg.follower) {
      // A follower needs none of the data, so its memory and permits are released before the wait
      // is queued.
      payload = IoBytes();
      permit.reset();
      window.reset();
      tracker.spawn([local = target.local, signal = *reg.follower, partition = target.partition,
                     address]() { return leader_wait_task(local, signal, partition, address); });
      // This is reported before the leader has finished. If the leader fails, the error arrives
      // through the tracker, not in this result.
      result.known_before = true;
    } else {
      FragmentState r = resolve_local_fragment(*target.local, target.partition, address);
      if (shows_present(r, keep_local, has_remote)) {
        // Nothing will be uploaded, so leadership is given up here instead of being handed to a
        // task.
        reg.leader.reset();
        window.reset();
        result.stored_local = r.locally_present;
        result.stored_remote = r.held_by_remote;
        result.known_before = true;
      } else {
        // A partial match also counts as known, although the upload still runs.
        result.known_before = r.kind != MatchNone;
        // Holding the request through a shared_ptr keeps the lambda copyable while the request
        // carries guards and permits that are handed over by move.
        auto request = std::make_shared<UploadRequest>(
            UploadRequest{r, target.local, std::move(payload), target.partition, address, header,
                          target.remote, std::move(permit), keep_local, std::nullopt,
                          std::move(reg.leader), target.clock, std::move(window)});
        tracker.spawn([request]() -> std::expected<void, StorageError> {
          auto r = upload_fragment(std::move(*request));
          if (!r) return std::unexpected(std::move(r.error()));
          return {};
        });
      }
    }
    if (const auto& observer = tracker.observer()) {
      Fragment reported = header;
      // For an upload just spawned, both result fields are still false, so the observer is told of
      // the write without either storage flag being added.
      reported.flags |=
          (result.stored_local ? kFlagStoredLocally : 0) | (result.stored_remote ? kFlagRemote : 0);
      observer->fragment_stored(reported, result.known_before);
    }
    return result;
  }

  FragmentState r = resolve_local_fragment(*target.local, target.partition, address);
  if (shows_present(r, keep_local, has_remote)) {
    result.stored_local = r.locally_present;
    result.stored_remote = r.held_by_remote;
    result.known_before = true;
    return result;
  }
  std::optional<InFlightGuard> guard;
  // Local-only writes and writes with a resolved hash do not register, so two of them for one
  // address can run side by side.
  if (has_remote && !resolved_hash) {
    auto reg = register_in_flight(target.partition, address);
    if (reg.follower) {
      payload = IoBytes();
      permit.reset();
      reg.follower->wait();
      // The leader may have failed: only a fragment the store now holds counts as written.
      auto after = immutable_store_call_poll(*target.local, target.partition, address);
      if (!after || !after->holds_fragment()) return std::unexpected(leader_failed(address));
      result.stored_local = after->locally_present;
      result.stored_remote = after->held_by_remote;
      result.known_before = true;
      return result;
    }
    guard.emplace(std::move(*reg.leader));
  }
  // The guard moves into the request and therefore lasts through the upload and its final local
  // put; followers that wake afterwards can find the fragment in the store.
  auto outcome = upload_fragment(UploadRequest{
      r, target.local, std::move(payload), target.partition, address, header, target.remote,
      std::move(permit), keep_local, has_remote ? resolved_hash : std::nullopt, std::move(guard),
      target.clock, std::move(window)});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  result.stored_local = outcome->stored_locally;
  result.stored_remote = outcome->on_remote;
  // This uses the state from before the upload, which would otherwise make every new fragment look
  // known.
  result.known_before = r.kind != MatchNone;
  result.resolved_stored = outcome->resolved_stored;
  return result;
}

}  // namespace vorn::storage
