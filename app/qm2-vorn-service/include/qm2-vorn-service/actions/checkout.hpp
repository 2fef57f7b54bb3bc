#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qm2-vorn-service/service.hpp"

// Setting the working copy and the current branch back to an older revision of the branch.
namespace qm2::vorn_service {

// What a checkout of an older revision would throw away.
struct CheckoutPreflight {
  std::uint64_t unpushed_after = 0;  // local-only revisions after the chosen one
  bool remote_after = false;         // a revision after it is on the server
  bool has_changes = false;          // changed files would be discarded
  friend bool operator==(const CheckoutPreflight&, const CheckoutPreflight&) = default;
};

// The question the user confirms.
std::string checkout_question_text(const CheckoutPreflight& preflight);
// "This revision is not on the current branch, so the branch cannot be reset to it."
vcs::VcsErrorKind revision_not_on_branch_error();

// A page of the viewed branch's timeline: the cached timeline for a first page when one is
// loaded (`from_cell` then), else the history asked for skip + limit revisions with the first
// skip dropped. The first server-held record names its branch's server head. Blocking.
struct TimelinePage {
  std::vector<TimelineEntry> entries;
  bool from_cell = false;
};
std::expected<TimelinePage, vcs::VcsErrorKind> timeline_page(VornProjectService& service,
                                                             std::uint32_t skip,
                                                             std::uint32_t limit);

// Proves that `revision` was made on the current branch and lies on the first-parent chain
// back from the working copy's revision, and counts what moving back to it drops. The
// changes are loaded first when they are not (or only from the snapshot); a failed load
// counts as changes. A chain that meets a revision twice is refused. Blocking.
std::expected<CheckoutPreflight, vcs::VcsErrorKind> checkout_preflight(VornProjectService& service,
                                                                       const std::string& revision,
                                                                       const OpContext& ctx);

// The preflight again, the sync of the working copy to the revision with reset (local
// changes discarded), "branch-reset" to it, the store flush, then the four loaders. A
// failed branch load is written to the standard error stream only. Blocking.
Result checkout_revision(VornProjectService& service, const std::string& revision,
                         const OpContext& ctx);

}  // namespace qm2::vorn_service
