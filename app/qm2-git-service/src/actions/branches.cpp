#include "qm2-git-service/actions/operations.hpp"

namespace qm2::git_service {

std::expected<void, vcs::VcsErrorKind> delete_remote_branch(GitServicePort& service,
                                                            std::string_view branch) {
  if (service.is_loading()) return std::unexpected(still_loading_error());
  if (auto r = git::delete_remote_branch_run(service.repo(), branch); !r) return r;
  return service.refresh_git_state({VcsStateSection::branches}, vcs::OperationContext{});
}

}  // namespace qm2::git_service
