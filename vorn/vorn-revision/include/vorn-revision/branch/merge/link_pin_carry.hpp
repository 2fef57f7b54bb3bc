#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

// The merge of a repository that holds links: each linked repository that takes part is
// merged inside itself first (a checkpoint after each), then the repository itself, and the
// links follow the merged pins. Log targets "vorn_revision::branch::merge" and
// "vorn_revision::link".
namespace vorn::revision {

// Why a linked repository was left out of a merge ("branchMergeLinkSkipped").
enum class LinkSkipReason : std::uint8_t {
  AutoFollowDisabled = 0,
  NotReachable = 1,
  PinMatchesSource = 2,
  NoContentDivergence = 3,
};
void emit_link_skipped(std::string_view path, const RepositoryId& repository,
                       LinkSkipReason reason);

struct LinkPinCarryArgs {
  std::string message;
  bool no_commit = false;
  SharedRepository repository;
  SharedState current_state;
  RepositoryId source_branch{};
  RepositoryId default_link_branch{};  // the branch of a link whose record names none
  SharedState resume_state;            // the staged state of an interrupted link merge, or null
};

// Merges every eligible linked repository (one checkpoint as the staged anchor after each;
// links already listed in the resumed state's link merge state are not merged again). When a
// linked merge left conflicts, they are realized in the link's folder, the merged pins are
// staged and the repository itself is not merged: the result is that conflict state's
// address. Otherwise the repository is merged, the merged pins staged and the pins the merged
// branch moved carried; the result is the commit's address when nothing conflicts and
// neither no_commit nor dry_run is set, else the merged state's.
std::expected<error_set::Hash, error_set::MergeError> carry_link_pins(LinkPinCarryArgs args);

// The merge of the one linked repository whose link lies at `path`, staged into the working
// state (the staged state, else the current state, whose own address becomes the parent).
// "Link {} has auto-follow disabled"; an unreachable link or one without content divergence
// is skipped with its event and the working state's address.
std::expected<error_set::Hash, error_set::MergeError> merge_single_link(
    std::string path, std::string message, bool no_commit, const SharedRepository& repository,
    const SharedState& current, const SharedState& staged, const RepositoryId& source_branch,
    const RepositoryId& current_branch);

}  // namespace vorn::revision
