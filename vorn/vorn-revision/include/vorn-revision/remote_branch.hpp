#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

// The remote's record of the branch `branch` of `repository`, asked of the repository's
// revision service on `connection` (made once per repository by the connection).
// Errors: the service's absence, with "Failed to connect to remote revision service"; a
// branch the server does not know (NotFound), BranchNotFound naming the
// branch id; any other failure of the call, InvalidArguments naming the branch id (32
// lowercase hexadecimal digits, all zero for the zero id).
std::expected<transport::RemoteBranchInfo, error_set::RepositoryError> fetch_remote_branch_by_id(
    std::shared_ptr<RemoteConnection> connection, const std::array<std::uint8_t, 16>& repository,
    const std::array<std::uint8_t, 16>& branch);

struct Repository;

// The same on the repository's own connection, for its own id. Without a remote the error is
// NoRemote; a failed connect comes back as it failed.
std::expected<transport::RemoteBranchInfo, error_set::RepositoryError> fetch_remote_branch_by_id(
    const Repository& repository, const std::array<std::uint8_t, 16>& branch);
// The same, but a failure of the call other than NotFound comes back as the call failed (the
// server's error, or why it was not reached), for a caller that goes on without the server
// only when it was not reached.
std::expected<transport::RemoteBranchInfo, error_set::RepositoryError> query_remote_branch_by_id(
    const Repository& repository, const std::array<std::uint8_t, 16>& branch);

}  // namespace vorn::revision
