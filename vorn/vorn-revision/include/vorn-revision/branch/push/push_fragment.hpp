#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "facilities/runtime/clock.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-storage/remote_storage.hpp"

namespace vorn::revision {

using error_set::Address;

// Gets one fragment of the local store onto the remote and marks the local entry as held by
// the remote. With `try_copy` a server-side copy from the repository's own partition is tried
// first (a refusal is logged "Copy of {address} refused ({error}), uploading instead"). The
// upload sends the stored bytes, retrying an overloaded service with 50 ms doubling to 10 s
// waits on `clock` (61 puts at most, then "Failed to store fragments, remote error" under
// "putting fragment to remote"); maintenance ends it at once ("Server is in maintenance
// mode"); other put failures come back under "Failed to store fragments, remote error" and
// "putting fragment to remote". A fragment missing locally fails with "loading raw fragment
// from store" under "loading fragment payload". A failed mark is ignored.
std::expected<void, error_set::BranchPushError> push_fragment(
    const Repository& repository, const std::shared_ptr<const storage::EndpointSession>& session,
    const Address& address, bool try_copy, PushProgressCounters& progress,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

// Rewrites the local entry of `address` with `header` plus the remote-stored mark, keeping
// its payload.
std::expected<void, error_set::StoreError> mark_fragment_pushed(const Repository& repository,
                                                                const Address& address,
                                                                const storage::Fragment& header);

}  // namespace vorn::revision
