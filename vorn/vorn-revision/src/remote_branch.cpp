/*
 * Asks the remote's revision service for a branch by its 16-byte id and turns failures into
 * repository errors. The public functions differ in where the connection comes from, given
 * directly or taken from the repository, and in whether a failed call keeps its own error. Both
 * ways end in the same call, which waits for the answer.
 */
#include "vorn-revision/remote_branch.hpp"

#include "facilities/text/hex.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-transport/call_frame.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

using BranchAnswer = std::expected<transport::RemoteBranchInfo, es::RepositoryError>;

// `keep_cause`: a failure other than NotFound comes back as the call gave it, not as an
// argument error naming the branch.
BranchAnswer ask_by_id(std::shared_ptr<RemoteConnection> connection,
                       const std::array<std::uint8_t, 16>& repository,
                       const std::array<std::uint8_t, 16>& branch, bool keep_cause) {
  // The service is bound to one partition, whose bytes are the repository id.
  storage::Partition partition;
  partition.bytes = repository;
  auto service = connection->revision_service(partition);
  // This function's reference to the connection goes before the wait below, so only the service is
  // held while the call runs.
  connection.reset();
  if (!service) {
    return std::unexpected(
        es::RepositoryError::with_context(es::TransportError::from_message("no revision service"),
                                          "Failed to connect to remote revision service"));
  }
  auto got = transport::await_call(service->branch_get(branch, std::nullopt));
  service.reset();
  if (got) return std::move(*got);
  const std::string id = facilities::text::hex_encode(branch);
  // A branch the server lacks stays a missing branch: the branch loading, status and switch
  // take it as "no remote branch yet", which an argument error would turn into a failure.
  if (got.error().kind() == es::Kind::NotFound)
    return std::unexpected(es::RepositoryError::make(es::kinds::BranchNotFound{id}));
  // With `keep_cause` a lost connection, for instance, comes back as that; without it the caller
  // sees InvalidArguments carrying the branch id in hex.
  if (keep_cause) return std::unexpected(es::convert<es::RepositoryError>(std::move(got.error())));
  return std::unexpected(es::RepositoryError::make(es::kinds::InvalidArguments{id}));
}

BranchAnswer ask_by_id(const Repository& repository, const std::array<std::uint8_t, 16>& branch,
                       bool keep_cause) {
  // A repository with no connection object and one without a remote give the same NoRemote error,
  // before any call is tried.
  if (!repository.connection || !repository.connection->has_remote())
    return std::unexpected(
        es::convert<es::RepositoryError>(es::TransportError::make(es::kinds::NoRemote{})));
  // A failure to get the connection keeps its cause whatever `keep_cause` says; the flag governs
  // only the branch call itself.
  auto connection = repository.connection->connection();
  if (!connection)
    return std::unexpected(es::convert<es::RepositoryError>(std::move(connection.error())));
  return ask_by_id(std::move(*connection), repository.repository_id, branch, keep_cause);
}

}  // namespace

BranchAnswer fetch_remote_branch_by_id(std::shared_ptr<RemoteConnection> connection,
                                       const std::array<std::uint8_t, 16>& repository,
                                       const std::array<std::uint8_t, 16>& branch) {
  return ask_by_id(std::move(connection), repository, branch, false);
}

BranchAnswer fetch_remote_branch_by_id(const Repository& repository,
                                       const std::array<std::uint8_t, 16>& branch) {
  return ask_by_id(repository, branch, false);
}

// For callers that must tell why the query failed, since the fetch variants fold failures other
// than NotFound into an argument error.
BranchAnswer query_remote_branch_by_id(const Repository& repository,
                                       const std::array<std::uint8_t, 16>& branch) {
  return ask_by_id(repository, branch, true);
}

}  // namespace vorn::revision
