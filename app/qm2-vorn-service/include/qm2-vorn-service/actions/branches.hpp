#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm2-vorn-service/revision_details.hpp"
#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"

// The branch list's metadata cache, the branch switch and create, and the merge of a branch.
namespace qm2::vorn_service {

// Who made a revision and when (seconds), as its metadata said.
struct RevisionMetadata {
  std::optional<std::string> author;
  std::optional<std::int64_t> timestamp;
  friend bool operator==(const RevisionMetadata&, const RevisionMetadata&) = default;
};

// The branch load's entry of the revision-details cache, and back.
RevisionDetails revision_details_of(const RevisionMetadata& metadata);
RevisionMetadata revision_metadata_of(const RevisionDetails& details);

// The metadata phase of one branch load asks the library for at most this many uncached
// revisions and for at most this long; later branches keep their listed creator and time.
inline constexpr std::size_t kMaxMetadataRuns = 256;
inline constexpr auto kMetadataDeadline = std::chrono::seconds(3);

// The "timestamp" (milliseconds, floored to seconds) and "created-by" (not empty) metadata
// of a revision-info run; later events replace earlier ones.
RevisionMetadata revision_metadata(const vorn_backend::EventList& events);

// Checks out `branch` ("branch-switch"), stops following a viewed branch and refreshes the
// four loaders (the history with `branch` as its lane hint). A failed branch load is written
// to the standard error stream only; the first failure of tree, changes or history is the
// result. Blocking.
Result switch_branch(VornProjectService& service, const std::string& branch, const OpContext& ctx);

// Creates the branch `name` ("branch-create", then the store flush whatever it gave) and
// leaves the working copy on `name` when `checkout` is set, else on the branch it was on: the
// current branch is read before and after the create (byte for byte) and the copy is switched
// (see switch_branch's seam) only when it is not where it should be. The service's operation
// hold is kept from the first read until the switch has ended. Then the four loaders run
// together (the history with the wanted branch as its lane hint): the first failure of tree,
// changes and history is the result; a failed branch load alone is success with one line
// "vorn: load_branches after branch op failed: <error>" on the standard error stream. A
// failed read, create or switch is returned at once, without the loads (a created branch
// stays). Announces nothing. Blocking. An empty name, or one with a NUL byte, is refused
// before any of it: kInvalidBranchNameText and the name. The create tells the library whether
// the last server answer (last_server_answer) listed the name: a server it cannot reach then
// refuses it as one it holds.
inline constexpr std::string_view kInvalidBranchNameText = "invalid branch name: ";
Result branch_create_op(VornProjectService& service, const OpContext& ctx, const std::string& name,
                        bool checkout);

// The first cached branch of that name (a copy), none when the branch list is not loaded or
// holds none.
std::optional<vcs::BranchInfo> find_cached_branch(const VornProjectService& service,
                                                  const std::string& name);
// The first listed branch of that name that has an id; none.
const VornBranchEntry* find_listed_branch(const std::vector<VornBranchEntry>& listing,
                                          const std::string& name);

// The revision a merge of `source` takes: its local head (the cached list's, when that names a
// local branch with a head, else the local listing's, not the null revision), or the head the
// service remembers for it on the server when that one already holds the local head among its
// ancestors (the revisions themselves or their second parents). A branch only the server lists
// gives its listed head at once ("branch `{}` has no revision" when that is the null revision,
// "branch `{}` not found" when the server has none either). A failed listing of the local head
// or of the server is the result; a failed walk of the server head is a debug record (target
// "app", with `branch` and `error`) and the local head. Changes nothing. Blocking.
std::expected<std::string, vcs::VcsErrorKind> resolve_merge_source_head(VornProjectService& service,
                                                                        const std::string& source,
                                                                        const OpContext& ctx);

// The common ancestor of two revisions from their ancestries ("ancestors-from" each): among
// the second's ancestors that the first's also hold, the one with the greatest number (of
// equal numbers, the later in the second's order); none when they share none. Blocking.
// The choice of find_merge_base over the two ancestries.
std::optional<std::string> pick_merge_base(const std::vector<vorn_backend::HistoryRecord>& first,
                                           const std::vector<vorn_backend::HistoryRecord>& second);
std::expected<std::optional<std::string>, vcs::VcsErrorKind> find_merge_base(
    const std::filesystem::path& root, std::string_view identity, std::string_view first,
    std::string_view second, const OpContext& ctx);

// What a merge of a branch came to.
enum class MergeStartOutcome : std::uint8_t {
  Merged = 0,     // merged without conflicts and committed
  Conflicts = 1,  // in progress, waiting for its conflicts to be resolved
  UpToDate = 2,   // the source brings nothing: nothing changed
};

// Merges `source` into the current branch. Up to date without a change when the source's head
// (resolve_merge_source_head) is the current revision, their merge base, or the second parent
// of a revision of the current one's ancestry (a branch merged before). Otherwise the
// merge is recorded as the active operation (source, current branch), "merge-start" runs with
// "Merge <source>" and without commit (offline unless `online`) under the operation hold, and
// the store is flushed. A failed start (a staged state reads "Commit or revert your changed
// files before merging") clears the active operation. Then the tree, the changes and the
// history are reloaded together (their first failure, in that order, is the result); a file
// in conflict leaves the merge in progress (Conflicts), else the continue commit concludes it
// (Merged). Announces nothing. Blocking.
std::expected<MergeStartOutcome, vcs::VcsErrorKind> merge_start_op(VornProjectService& service,
                                                                   const OpContext& ctx,
                                                                   const std::string& source,
                                                                   bool online);

}  // namespace qm2::vorn_service
