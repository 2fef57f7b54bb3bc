/*
 * Holds one process-wide clone body and forwards each clone request to it, failing while none, or
 * an empty one, is installed.
 */
#include "vorn-revision/clone/clone_options.hpp"

#include <mutex>

namespace vorn::revision {

namespace {

std::mutex& body_mutex() {
  static std::mutex mu;
  return mu;
}
CloneBody& installed_body() {
  static CloneBody body;
  return body;
}

}  // namespace

void set_clone_body(CloneBody body) {
  std::lock_guard lock(body_mutex());
  installed_body() = std::move(body);
}

std::expected<void, error_set::RepositoryCloneError> clone_repository(const CloneOptions& options) {
  CloneBody body;
  {
    // Copied under the lock but run outside it, so a long clone never blocks set_clone_body.
    std::lock_guard lock(body_mutex());
    body = installed_body();
  }
  if (!body) {
    return std::unexpected(error_set::traced_error_from_message<error_set::RepositoryCloneError>(
        "Repository clone is not available"));
  }
  return body(options);
}

}  // namespace vorn::revision
