/*
 * Reports, at the end of a call, a repository that is still strongly referenced; it only logs and
 * frees nothing itself.
 */
#include "vorn/call_release.hpp"

#include "vorn-base/log.hpp"

namespace vorn {

void release_call_repository(std::weak_ptr<const revision::Repository> repository) {
  if (repository.use_count() != 0 && base::log_level_enabled(base::kLogError)) {
    base::vorn_log(base::kLogError, "vorn::call",
                   "Repository has strong reference remaining after completion");
  }
}

}  // namespace vorn
