/*
 * Creates a repository on disk for a clone, lets go of the created instance, and opens the same
 * worktree again as a cloning repository, which is what the caller receives. Each of the two steps
 * reports failure under its own message, and a failed creation skips the reopen.
 */
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/repository_clone.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

RepositoryResult<SharedRepository> clone_initialize_local(const CloneInitializeInputs& in) {
  {
    auto made = es::with_context<es::RepositoryError>(create_repository(in.create, in.token),
                                                      "Failed to initialize repository on disk");
    if (!made) return std::unexpected(std::move(made.error()));
  }  // the created repository is dropped here, before the reopen
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, "vorn_revision::repository::clone",
                   "Initialized repository on disk in " +
                       facilities::text::path_to_utf8_lossy(in.create.worktree));
  }
  // The reopen must match how the stores were created: `call_only_stores` asks for NoDisk access,
  // anything else for Write.
  return es::with_context<es::RepositoryError>(
      open_cloning_repository_instance(in.token, in.create.worktree,
                               in.create.call_only_stores ? OpenAccess::NoDisk : OpenAccess::Write),
      "Failed to load revision state");
}

}  // namespace vorn::revision
