#include "qm2-vorn-service/remote_heads.hpp"

#include <filesystem>

#include "facilities/runtime/spawn.hpp"
#include "qm2-vorn-service/auth_retry.hpp"

namespace qm2::vorn_service {

namespace rt = facilities::runtime;

std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> fetch_remote_heads(
    VornProjectService& service) {
  const std::filesystem::path root = service.state()->root();
  const auto& seams = service.seams();
  // An abandoned fetch may end after the service is gone: the task holds what it reads.
  // The call runs under the task's own token: the deadline's cancel reaches the call.
  auto task = rt::spawn_blocking(
      [provider = service.shared_provider(), root, seams](const rt::CancellationToken& own) {
        auto ctx = vorn_backend::fresh_op_context();
        ctx.token = own;
        if (seams.remote_branches) return seams.remote_branches(root, ctx);
        return provider->list_remote_branches(root, ctx);
      });
  auto joined = vorn_backend::with_remote_deadline(task, seams.clock->now() + kRemoteHeadsTimeout,
                                                   *seams.clock);
  if (!joined)
    return std::unexpected(
        vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"vorn: remote branch list timed out"}});
  return std::move(*joined);
}

Result refresh_remote_heads(VornProjectService& service) {
  auto listed = with_auth_retry<std::vector<VornBranchEntry>>(
      service.auth_hook(), nullptr, [&service] { return fetch_remote_heads(service); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  service.state()->replace_remote_heads(vorn_backend::latest_by_branch_id(*listed));
  service.state()->remember_server_answer(std::move(*listed));
  return {};
}

}  // namespace qm2::vorn_service
