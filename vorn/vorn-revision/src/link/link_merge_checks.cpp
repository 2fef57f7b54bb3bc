/*
 * Answers two questions about a link: whether its tracked branch can be followed now, and whether
 * two revisions of the linked repository differ in content. Neither function returns an error to
 * its caller. A missing connection or failed fetch becomes NotReachable, and a failed diff is
 * answered as divergence, with a warning when that log level is enabled.
 */
#include "vorn-revision/link/link_merge_checks.hpp"

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/branch_diff.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-revision/remote_connection.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using facilities::text::hex_encode;

namespace {
constexpr const char* kTarget = "vorn_revision::link";
constexpr std::uint32_t kAutoFollowDisabled = 0x1;
}  // namespace

LinkEligibility link_eligibility(const RepositoryId& source_branch, const Repository& linked,
                                 const LinkRecordFields& record) {
  // The flag is tested first, so a link with auto-follow disabled is reported as such even when
  // offline, and costs no remote call. Only bit 0 counts: flags 0x3 match, 0x2 do not.
  if (record.flags & kAutoFollowDisabled) return LinkEligibility::AutoFollowDisabled;
  auto context = current_execution_context();
  if ((context && context->globals.offline != 0) || !linked.connection ||
      !linked.connection->has_remote()) {
    return LinkEligibility::NotReachable;
  }
  auto connection = linked.connection->connection();
  if (!connection || !*connection) return LinkEligibility::NotReachable;
  // The fetched revision is not used; the call only has to show that the remote answers for this
  // branch.
  auto latest = fetch_remote_branch_latest(**connection, linked.repository_id, source_branch);
  if (!latest) return LinkEligibility::NotReachable;
  return LinkEligibility::Eligible;
}

bool link_has_content_divergence(const SharedRepository& linked, const RepositoryId& source_branch,
                                 const es::Hash& source_revision, const RepositoryId& link_branch,
                                 const es::Hash& current) {
  auto diff = collect_branch_diff(
      branch_diff_producer(linked, source_branch, source_revision, link_branch, current, {}, true),
      false);
  if (!diff) {
    if (base::log_level_enabled(base::kLogWarn)) {
      base::vorn_log(
          base::kLogWarn, kTarget,
          fmt::format("link_has_content_divergence: diff3 failed for repo {}, source revision {} "
                      "on branch {}, current revision {} on branch {}. Assuming divergence. "
                      "Cause: {}",
                      hex_encode(linked->repository_id), es::hash_to_text(source_revision),
                      hex_encode(source_branch), es::hash_to_text(current), hex_encode(link_branch),
                      diff.error().to_string()));
    }
    // Without a diff the two sides cannot be shown to be equal, so the answer is the one that
    // claims a difference.
    return true;
  }
  return !diff->changes.empty() || !diff->conflicts.empty();
}

}  // namespace vorn::revision
