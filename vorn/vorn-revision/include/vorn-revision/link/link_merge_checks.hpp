#pragma once

#include <cstdint>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/repository.hpp"

// Whether a linked repository takes part in a merge of its parent. Log target
// "vorn_revision::link".
namespace vorn::revision {

enum class LinkEligibility : std::uint8_t {
  Eligible = 0,
  NotReachable = 1,
  AutoFollowDisabled = 2
};

// AutoFollowDisabled for a record with flag bit 0 (nothing connected); NotReachable when the
// linked repository has no remote (or the call is offline), its connection fails, or the
// remote does not answer for `source_branch`; else Eligible. Never fails.
LinkEligibility link_eligibility(const RepositoryId& source_branch, const Repository& linked,
                                 const LinkRecordFields& record);

// Whether the source revision on `source_branch` and `current` on `link_branch` differ in
// content from their common ancestor (the three-way diff lists a change or a conflict). A
// diff that fails counts as divergence, with a warning.
bool link_has_content_divergence(const SharedRepository& linked, const RepositoryId& source_branch,
                                 const error_set::Hash& source_revision,
                                 const RepositoryId& link_branch, const error_set::Hash& current);

}  // namespace vorn::revision
