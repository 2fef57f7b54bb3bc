#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

using RevisionListOutcome = std::expected<transport::RevisionListPage, transport::TransportError>;

// One side of the branch-point search: nothing, without a request, while that side is walked
// through the local store; else the remote's revision list at `signature`, answer or error
// unchanged. Holds its own reference to the client until the answer has come.
std::optional<RevisionListOutcome> revision_list_task(
    std::shared_ptr<transport::RevisionClient> client,
    const transport::RevisionSignature& signature, bool walked_locally);

}  // namespace vorn::revision
