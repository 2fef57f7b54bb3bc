#pragma once

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

// The revision service of the repository's remote connection for the repository's
// partition: NoRemote without a remote, the connect error, or "no revision service".
std::expected<std::shared_ptr<transport::RevisionClient>, error_set::TransportError>
repository_revision_service(const Repository& repository);

// At most this many entries of the remote service's answer complete a history.
inline constexpr std::size_t kRemoteHistoryLimit = 100000;

// The history back from `start`, newest first: up to 100 signatures from the local store
// and, when the chain goes on beyond them, one page from the remote revision service (its
// first kRemoteHistoryLimit entries), whose records are stored (each checked against its
// signature) and whose metadata is made local. Never fails: without a remote, or when the
// request fails, the list is empty.
std::vector<error_set::Hash> load_revision_history(const SharedRepository& repository,
                                                   const error_set::Hash& start);

// Stores each remote revision whose record is 320 bytes and hashes to its signature; others
// are skipped silently, as are failed writes.
void store_remote_state_data(const Repository& repository,
                             std::span<const transport::RemoteRevision> entries);

}  // namespace vorn::revision
