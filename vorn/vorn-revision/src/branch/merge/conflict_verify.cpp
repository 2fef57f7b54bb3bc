#include "vorn-revision/branch/merge/conflict_verify.hpp"

namespace vorn::revision {

std::expected<NodeChange, error_set::MergeError> verify_conflict_on_filesystem(
    const VerifyChange& verify, NodeChange conflict) {
  auto verified = verify(std::move(conflict));
  if (verified) return verified;
  // An Internal around the cause, so that the message leads the display.
  return std::unexpected(error_set::MergeError::with_context(std::move(verified.error()),
                                                             "verifying filesystem for conflict"));
}

}  // namespace vorn::revision
