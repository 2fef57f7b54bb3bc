/*
 * Waits for the remote service's revision list for a signature, or returns nothing and sends no
 * request when the history was walked locally.
 */
#include "vorn-revision/revision_list_task.hpp"

namespace vorn::revision {

std::optional<RevisionListOutcome> revision_list_task(
    std::shared_ptr<transport::RevisionClient> client,
    const transport::RevisionSignature& signature, bool walked_locally) {
  if (walked_locally) return std::nullopt;
  RevisionListOutcome answer =
      transport::await_call(client->revision_list(transport::BySignature{signature}));
  client.reset();
  return answer;
}

}  // namespace vorn::revision
