/*
 * Compares a branch's local history with the remote's to find what a push must send.
 * reconcile_push_history starts at the pushed revision and, while a branch has no remote latest,
 * collects its revisions down to the branch point and moves on to the parent. It stops at a branch
 * with a remote latest, at the default branch, or at a parent whose head status says nothing is
 * ahead. Steps are appended to one local history across branches, so the order of the walk is the
 * order of the result.
 */
#include <set>

#include "facilities/text/hex.hpp"
#include "push_text.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/push/branch_push.hpp"
#include "vorn-revision/find/branch_point.hpp"
#include "vorn-revision/repository/repository_status.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

PushResult<BranchInfo> load_walk_metadata(const Repository& repository,
                                          const RepositoryId& branch) {
  auto blob = es::with_context<es::BranchPushError>(load_branch_metadata(repository, branch),
                                                    "loading branch metadata");
  if (!blob) return std::unexpected(std::move(blob.error()));
  return es::with_context<es::BranchPushError>(branch_info_from_metadata(repository, branch, *blob),
                                               "loading branch metadata");
}

}  // namespace

// The result of `lookup` has two layers: an outer error aborts the push, while an inner one counts
// as "not on the remote" and leaves the remote latest zero. BranchNotFound is the expected inner
// error and is not logged.
PushResult<PushReconciliation> reconcile_push_history(const SharedRepository& repository,
                                                      const RemoteBranchLookup& lookup,
                                                      const RevisionState& state,
                                                      const RepositoryId& branch,
                                                      const es::Hash& revision,
                                                      const RepositoryId& default_branch) {
  PushReconciliation out;
  auto looked = lookup(branch);
  if (!looked) return std::unexpected(std::move(looked.error()));
  if (const auto& remote = *looked) {
    out.deleted = remote->archived;
    out.remote_latest = remote->latest;
    out.remote_metadata = remote->metadata;
  } else if (remote.error().kind() != es::Kind::BranchNotFound) {
    push_text::info([&] {
      return "Failed to load remote branch info, assuming branch does not exist on remote: " +
             remote.error().to_string();
    });
  }
  // Stays fixed for the whole walk: the parent comparison further down is against the revision
  // being pushed, even when the walk has reached another branch.
  const StateData pushed = state_data_copy(state);
  RepositoryId at_branch = branch;
  es::Hash at_revision = revision;
  std::set<RepositoryId> walked;
  for (;;) {
    // A parent chain that comes back to a branch would walk for ever.
    if (!walked.insert(at_branch).second) {
      return std::unexpected(es::traced_error_from_message<es::BranchPushError>(
          "Invalid branch data, unknown branch point"));
    }
    // The pushed branch reuses the lookup made above; each parent gets its own, starting from zero
    // so that a missing parent is not given the first branch's latest.
    es::Hash remote_latest = out.remote_latest;
    if (at_branch != branch) {
      remote_latest = {};
      auto parent = lookup(at_branch);
      if (!parent) return std::unexpected(std::move(parent.error()));
      if (const auto& remote = *parent) {
        remote_latest = remote->latest;
      } else if (remote.error().kind() != es::Kind::BranchNotFound) {
        push_text::info([&] {
          return "Failed to load remote branch info for " + push_text::hex(at_branch) +
                 ", assuming branch does not exist on remote: " + remote.error().to_string();
        });
      }
    }
    auto metadata = load_walk_metadata(*repository, at_branch);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    push_text::info([&] {
      return "Walking history for branch " + push_text::hex(at_branch) + " at revision " +
             push_text::hex(at_revision);
    });

    // The default branch is excluded because the walk ends there: with a zero remote latest it
    // goes on to find_branch_point instead of looking for a parent.
    if (storage::is_zero_hash(remote_latest) && at_branch != default_branch) {
      push_text::info(
          [] { return std::string("Remote latest is zero, collect revisions and continue"); });
      if (metadata->stack.empty() || storage::is_zero_hash(metadata->stack.front().point)) {
        return std::unexpected(es::traced_error_from_message<es::BranchPushError>(
            "Invalid branch data, unknown branch point"));
      }
      // Copied out of the metadata, as the link names both where this branch's own revisions end
      // and where the walk resumes.
      const BranchParent link = metadata->stack.front();
      auto point_state = es::with_context<es::BranchPushError>(
          read_state_data(Address{link.point, {}}, *repository),
          "deserializing branch point state");
      if (!point_state) return std::unexpected(std::move(point_state.error()));
      const std::uint64_t point_number = state_revision_number(**point_state);
      std::set<std::array<std::uint8_t, 32>> seen;
      // Collects this branch's revisions, excluding the branch point. For r5, r4, r3 with the
      // point at r3, r5 and r4 are appended and the walk resumes on the parent at r3. Reaching a
      // zero hash or a revision already seen means the point is not on this chain; without that
      // check a cycle would never end.
      for (es::Hash walk = at_revision; !(walk == link.point);) {
        if (storage::is_zero_hash(walk) || !seen.insert(walk.bytes).second) {
          return std::unexpected(es::traced_error_from_message<es::BranchPushError>(
              "Local branch metadata is out of date"));
        }
        auto walked_state = es::with_context<es::BranchPushError>(
            read_state_data(Address{walk, {}}, *repository), "deserializing revision state");
        if (!walked_state) return std::unexpected(std::move(walked_state.error()));
        // Going below the point's number proves the point was missed. With the point at number 3,
        // a different revision also numbered 3 passes, and the one before it, numbered 2, stops
        // the walk.
        if (state_revision_number(**walked_state) < point_number) {
          return std::unexpected(es::traced_error_from_message<es::BranchPushError>(
              "Local branch metadata is out of date"));
        }
        out.local_history.push_back(walk);
        walk = current_revision_signature(**walked_state);
      }
      at_branch = link.branch;
      at_revision = link.point;
      auto ahead = load_branch_head_status(*repository, at_branch);
      // A status that cannot be loaded does not end the walk; the parent is then examined like any
      // other branch. When this does break, remote_latest_found keeps its initial value.
      if (ahead && !*ahead) {
        push_text::info([] {
          return std::string(
              "Parent branch is known to be convergent, stop iterating revisions to push");
        });
        break;
      }
      continue;
    }

    // Shortcut for a remote latest that is a direct parent of the pushed revision: one step
    // separates them, so the search for a common point is skipped and the remote history stays as
    // it is. The zero test keeps an absent remote from matching an empty parent slot.
    if (!storage::is_zero_hash(remote_latest) &&
        (remote_latest == pushed.parent() || remote_latest == pushed.other_parent())) {
      push_text::info([] { return std::string("Only single revision to push"); });
      out.local_history.push_back(at_revision);
      out.remote_latest_found = remote_latest;
      break;
    }

    push_text::info([] { return std::string("Found remote latest or reached initial branch"); });
    // The argument order fixes the pair: `first` holds the remote side's revisions and `second`
    // the local side's.
    auto split = es::with_context<es::BranchPushError>(
        find_branch_point(repository, remote_latest, at_revision), "reconciling branch history");
    if (!split) return std::unexpected(std::move(split.error()));
    out.local_history.insert(out.local_history.end(), split->second.begin(), split->second.end());
    out.remote_history.insert(out.remote_history.end(), split->first.begin(), split->first.end());
    // Set only when the split was found on the pushed branch itself; revisions on a parent's
    // remote go into remote_history alone.
    if (at_branch == branch) out.remote_changes = split->first;
    if (!storage::is_zero_hash(remote_latest)) {
      out.remote_latest_found = remote_latest;
      push_text::info([&] { return "Found remote latest " + push_text::hex(out.remote_latest); });
    } else {
      push_text::info([] { return std::string("Remote latest is zero, reached initial branch"); });
    }
    break;
  }
  // Uses the pushed branch's own remote latest, not a parent's, so a non-zero revision on a branch
  // the remote lacks is never reported as pushed.
  out.already_pushed = revision == out.remote_latest;
  // Loaded again for the pushed branch, because the walk may have ended on a parent.
  auto metadata = load_walk_metadata(*repository, branch);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  out.metadata = std::move(*metadata);
  return out;
}

}  // namespace vorn::revision
