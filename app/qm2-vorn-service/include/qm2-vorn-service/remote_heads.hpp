#pragma once

#include <chrono>
#include <expected>
#include <vector>

#include "qm2-vorn-service/service.hpp"

// The service's cache of the server's branch heads, renewed after a server operation.
namespace qm2::vorn_service {

// How long one fetch of the server's branch list may take.
inline constexpr auto kRemoteHeadsTimeout = std::chrono::seconds(3);

// One fetch of the server's branch list ("branch-list-remote" under the identity name, no
// progress) bounded by kRemoteHeadsTimeout on the service's clock: the list, the operation's
// error, or Internal "vorn: remote branch list timed out" (the fetch's token is cancelled, which
// ends the call, and the task is left to finish on its own). Blocking.
std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> fetch_remote_heads(
    VornProjectService& service);

// fetch_remote_heads under with_auth_retry with the auth hook alone (no sign-in is offered);
// on success the whole cache is replaced by the listed heads keyed by branch id (a later entry
// of one id wins; empty ids and empty or all-"0" revisions are dropped), and the list is the
// server's answer last heard (VornServiceState::remember_server_answer). On failure both stay as
// they were and the error is returned unexplained. Blocking.
Result refresh_remote_heads(VornProjectService& service);

}  // namespace qm2::vorn_service
