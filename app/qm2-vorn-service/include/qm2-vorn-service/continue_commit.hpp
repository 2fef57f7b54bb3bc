#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/branch_info.hpp"

// Concluding the operation in progress of a Vorn project (a merge or a revert) by committing
// what its working copy holds.
namespace qm2::vorn_service {

struct ContinueOutcome {
  // The front end's type names: "Done", "NewConflicts", "StillConflicted".
  enum class Kind : std::uint8_t { Done = 0, NewConflicts = 1, StillConflicted = 2 };
  Kind kind = Kind::Done;
  // StillConflicted: the files still in conflict, with forward slashes, in status order.
  std::vector<std::string> conflict_paths;
  friend bool operator==(const ContinueOutcome&, const ContinueOutcome&) = default;
};
// "Done", "NewConflicts" or "StillConflicted".
std::string_view continue_outcome_type(ContinueOutcome::Kind kind);

// The message of the revision that concludes `op`: Revert "<second text>" for a revert,
// "Merge <source>" for a merge whose source is known, else "Merge".
std::string continue_message(const std::optional<ActiveOp>& op);

// The revision's own metadata beside the message: "created-by" and "committed-by" with the
// Vorn user name, then "Quillmarrow-User" with the product user trimmed of white space when
// that leaves something. Keys and values pair by position.
struct CommitMetadata {
  std::vector<std::string> keys, values;
};
CommitMetadata continue_metadata(const std::string& vorn_user,
                                 const std::optional<std::string>& product_user);

// The branch a merge in progress brings in, as the repository records it, whichever process
// began the merge: the branch its incoming revision was written on. None without a recorded
// merge, when that cannot be read, or when it is the current branch itself. Blocking.
std::optional<std::string> recorded_merge_source(const VornProjectService& service,
                                                 const vorn_backend::VornBranchStatus& status);

// The library's own refusal of an abort when nothing is in progress; a continue with nothing to
// conclude answers the same.
inline constexpr std::string_view kNoMergeInProgressText = "No merge is in progress";

// Reads the working copy's state: files still in conflict give StillConflicted with their
// paths and nothing changes. Without a merge recorded in the repository (and without the staged
// changes of a revert in progress) there is nothing to conclude: the active operation is
// forgotten, the changes are read again and announced, and the answer is NothingToDo with
// kNoMergeInProgressText; no revision is written, whatever files are untracked or edited.
// Otherwise one revision is written ("commit" under the service's commit identity, the message
// and metadata above; a merge this service did not begin takes its source from
// recorded_merge_source) under the operation hold, the store is flushed whatever the call gave, and
// only a written revision clears the active operation, and only while it is still the one the
// message was made from (a failed or cancelled commit, or one without a revision event, leaves
// it set, and so does one set meanwhile); then after_commit runs with the staged entries
// (its failure is the result; the revision stays). Blocking.
std::expected<ContinueOutcome, vcs::VcsErrorKind> continue_commit(VornProjectService& service,
                                                                  const OpContext& ctx);

}  // namespace qm2::vorn_service
