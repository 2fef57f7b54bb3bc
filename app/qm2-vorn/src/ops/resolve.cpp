/*
 * Marks conflicted files as resolved or unresolved, and aborts a pending merge, revert or
 * cherry-pick. A table ties each kind of resolution to its operation key, its request type and
 * whether it runs offline; resolve_files looks up the row and runs it. Aborts take their key and
 * request from two separate choices and run offline. Both flush the store after the run, before
 * they look at its result.
 */
#include "qm2-vorn/ops/resolve.hpp"

#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/store_flush.hpp"

namespace qm2::vorn_backend {

namespace {

struct ResolveRow {
  ResolveKind kind;
  std::string_view key;
  bool offline;
  vorn::CallRequest (*request)(std::vector<std::string> paths);
};

// Gives the differing argument types one function signature, so that the table can hold a plain
// function pointer for each. The paths are the first member of each type.
template <class Args>
vorn::CallRequest make(std::vector<std::string> paths) {
  return Args{std::move(paths)};
}

// The third column picks the globals: true runs offline with the flagged ones, false with the
// plain ones. A new kind needs a row here, as row_of otherwise falls back to the first.
constexpr ResolveRow kRows[] = {
    {ResolveKind::MergeMine, "merge-resolve-mine", false,
     &make<vorn::VornBranchMergeResolveMineArgs>},
    {ResolveKind::MergeTheirs, "merge-resolve-theirs", false,
     &make<vorn::VornBranchMergeResolveTheirsArgs>},
    {ResolveKind::RevertMine, "revert-resolve-mine", false,
     &make<vorn::VornRevisionRevertResolveMineArgs>},
    {ResolveKind::RevertTheirs, "revert-resolve-theirs", false,
     &make<vorn::VornRevisionRevertResolveTheirsArgs>},
    {ResolveKind::CherryPickMine, "cherry-pick-resolve-mine", false,
     &make<vorn::VornRevisionCherryPickResolveMineArgs>},
    {ResolveKind::CherryPickTheirs, "cherry-pick-resolve-theirs", false,
     &make<vorn::VornRevisionCherryPickResolveTheirsArgs>},
    {ResolveKind::MergeUnresolve, "merge-unresolve", false,
     &make<vorn::VornBranchMergeUnresolveArgs>},
    {ResolveKind::RevertUnresolve, "revert-unresolve", true,
     &make<vorn::VornRevisionRevertUnresolveArgs>},
    {ResolveKind::CherryPickUnresolve, "cherry-pick-unresolve", true,
     &make<vorn::VornRevisionCherryPickUnresolveArgs>},
    {ResolveKind::Merge, "merge-resolve", false, &make<vorn::VornBranchMergeResolveArgs>},
    {ResolveKind::Revert, "revert-resolve", true, &make<vorn::VornRevisionRevertResolveArgs>},
    {ResolveKind::CherryPick, "cherry-pick-resolve", true,
     &make<vorn::VornRevisionCherryPickResolveArgs>},
};

// The reference is to the constant table and stays valid for the whole run of the program.
const ResolveRow& row_of(ResolveKind kind) {
  for (const auto& row : kRows)
    if (row.kind == kind) return row;
  return kRows[0];
}

}  // namespace

std::string_view resolve_key(ResolveKind kind) { return row_of(kind).key; }

std::expected<void, vcs::VcsErrorKind> resolve_files(ResolveKind kind,
                                                     const std::filesystem::path& root,
                                                     std::string_view identity,
                                                     const std::vector<std::string>& paths,
                                                     const OpContext& ctx) {
  const ResolveRow& row = row_of(kind);
  auto globals =
      row.offline ? new_call_globals_flagged(root, identity) : new_call_globals(root, identity);
  auto run = run_backend_op(row.key, std::move(globals),
                            row.request(paths_to_cstring_list(root, paths)), ctx);
  // A failed run may have changed some files already, so the flush does not wait for the check.
  store_flush(root);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

// The last kind leaves the switch and shares the final return, so the function has a value on
// every path.
std::string_view abort_key(AbortKind kind) {
  switch (kind) {
    case AbortKind::Merge:
      return "merge-abort";
    case AbortKind::Revert:
      return "revert-abort";
    case AbortKind::CherryPick:
      break;
  }
  return "cherry-pick-abort";
}

std::expected<void, vcs::VcsErrorKind> abort_pending(AbortKind kind,
                                                     const std::filesystem::path& root,
                                                     std::string_view identity,
                                                     const OpContext& ctx) {
  // This choice has to agree with abort_key: both treat whatever is neither merge nor revert as a
  // cherry-pick.
  vorn::CallRequest request;
  if (kind == AbortKind::Merge)
    request = vorn::VornBranchMergeAbortArgs{};
  else if (kind == AbortKind::Revert)
    request = vorn::VornRevisionRevertAbortArgs{};
  else
    request = vorn::VornRevisionCherryPickAbortArgs{};
  auto run = run_backend_op(abort_key(kind), new_call_globals_flagged(root, identity),
                            std::move(request), ctx);
  store_flush(root);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

}  // namespace qm2::vorn_backend
