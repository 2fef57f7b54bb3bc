/*
 * Delivers one fragment to the server. push_fragment first lets the server copy it when the caller
 * allows that, and otherwise loads the stored bytes and puts them, waiting and retrying while the
 * server answers SlowDown. After a delivery the local entry is flagged as remote, and the outcome
 * of that write is ignored: it does not turn a delivered fragment into a failed push. The progress
 * counters are atomically bumped, as many fragments may be pushed at once.
 */
#include "vorn-revision/branch/push/push_fragment.hpp"

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-storage/retry.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::branch::push";

// Stored bytes as they are (neither decoded nor joined).
std::expected<storage::StoredFragment, es::StoreError> load_raw_fragment(
    const Repository& repository, const Address& address) {
  auto got = repository.immutable_store->get(repository.partition(), address);
  if (!got) {
    return std::unexpected(
        error_with_context<es::StoreError>(std::move(got.error()), "store get failed"));
  }
  // Turned into an error here so that push_fragment can dereference the payload unchecked.
  if (!got->payload) {
    return std::unexpected(error_with_context<es::StoreError>(
        es::StoreError::from_message("store reported a match but served no payload"),
        "store get failed"));
  }
  return got;
}

// The repository's own storage session on the push session's connection.
std::shared_ptr<const storage::EndpointSession> own_partition_session(
    const Repository& repository, const std::shared_ptr<const storage::EndpointSession>& push) {
  // When the push session already belongs to this partition it serves as it is. Otherwise a
  // session is opened on the same connection; a connection that is gone or refuses one gives null,
  // which the caller treats as "no copy possible".
  if (push->id == repository.partition()) return push;
  auto connection = push->connection.lock();
  if (!connection) return nullptr;
  auto session = connection->open_session({repository.partition(), "storage"});
  if (!session) return nullptr;
  return (*session)->pick();
}

// False means "upload instead", never a failed push: no counter has moved by then, so
// push_fragment can carry on as if no copy had been tried.
bool try_server_copy(const Repository& repository,
                     const std::shared_ptr<const storage::EndpointSession>& push,
                     const Address& address, PushProgressCounters& progress) {
  auto own = own_partition_session(repository, push);
  if (!own) return false;
  auto copied =
      own->endpoint->copy(own->session_id, repository.partition(), address, address.context);
  if (!copied) {
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kTarget,
                     "Copy of " + es::address_to_text(address) + " refused (" +
                         copied.error().to_string() + "), uploading instead");
    }
    return false;
  }
  auto metadata = repository.immutable_store->metadata(repository.partition(), address);
  // Only a full match is marked. A lookup that fails or matches less leaves the local entry alone,
  // and the copy still counts as done.
  if (metadata && metadata->match_level == storage::MatchFull) {
    storage::Fragment header{metadata->data.flags, metadata->data.size_payload,
                             metadata->data.size_content};
    (void)mark_fragment_pushed(repository, address, header);
  }
  // The byte counters stay untouched, since no payload left this side.
  progress.completed.fetch_add(1);
  return true;
}

}  // namespace

// Writes the header back without a payload (std::nullopt). The flag is OR-ed in, so flags already
// set survive.
std::expected<void, es::StoreError> mark_fragment_pushed(const Repository& repository,
                                                         const Address& address,
                                                         const storage::Fragment& header) {
  storage::Fragment marked = header;
  marked.flags |= storage::kFlagRemote;
  return repository.immutable_store->put(repository.partition(), address, marked, std::nullopt,
                                         true);
}

std::expected<void, es::BranchPushError> push_fragment(
    const Repository& repository, const std::shared_ptr<const storage::EndpointSession>& session,
    const Address& address, bool try_copy, PushProgressCounters& progress,
    facilities::runtime::SleepClock& clock) {
  if (try_copy && try_server_copy(repository, session, address, progress)) return {};

  auto raw = load_raw_fragment(repository, address);
  if (!raw) {
    return std::unexpected(error_with_context<es::BranchPushError>(
        error_with_context<es::StoreError>(std::move(raw.error()),
                                           "loading raw fragment from store"),
        "loading fragment payload"));
  }
  const io::IoBytes payload = *raw->payload;
  // Added once, before the retry loop, so repeated puts of the same payload do not inflate the
  // total.
  progress.bytes_total.fetch_add(payload.size());

  auto policy = storage::RetryPolicy::remote();
  for (;;) {
    auto put = session->endpoint->put(session->session_id, address, raw->header, payload);
    // The one way out of the loop that leads to success; the other branches retry or return an
    // error.
    if (put) break;
    const es::Kind kind = put.error().kind();
    if (kind == es::Kind::SlowDown) {
      // The policy is created outside the loop, so waits add up over all attempts for this
      // fragment. Once it grants no more, SlowDown becomes a plain failure.
      if (storage::retry_backoff_wait(policy, clock)) continue;
      return std::unexpected(error_with_context<es::BranchPushError>(
          es::BranchPushError::from_message("Failed to store fragments, remote error"),
          "putting fragment to remote"));
    }
    if (kind == es::Kind::Maintenance) {
      // Built afresh with no context wrapped around it, so callers can still recognise the kind.
      return std::unexpected(es::BranchPushError::make(es::kinds::Maintenance{}));
    }
    return std::unexpected(error_with_context<es::BranchPushError>(
        error_with_context<es::BranchPushError>(std::move(put.error()),
                                                "Failed to store fragments, remote error"),
        "putting fragment to remote"));
  }
  // Counted after the put succeeds: on a failed fragment bytes_transferred stays behind
  // bytes_total.
  progress.bytes_transferred.fetch_add(payload.size());
  (void)mark_fragment_pushed(repository, address, raw->header);
  progress.completed.fetch_add(1);
  return {};
}

}  // namespace vorn::revision
