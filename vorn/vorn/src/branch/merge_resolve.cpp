#include "vorn/merge_resolve.hpp"

#include "../call/call_frame.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/merge/conflict_resolve.hpp"
#include "vorn-revision/branch/merge/merge_abort.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(std::string_view record, const VornMergeResolveArgs& a) {
  // The branch records show their texts plain; the revert and cherry-pick records quoted.
  const bool plain = record == "BranchMergeResolve" || record == "BranchMergeUnresolve";
  return "Vorn" + std::string(record) +
         "Args { paths: " + (plain ? plain_text_list(a.paths) : debug_text_list(a.paths)) + " }";
}

std::string debug_arguments(const VornRevisionRevertAbortArgs&) {
  return "VornRevisionRevertAbortArgs";
}
std::string debug_arguments(const VornRevisionCherryPickAbortArgs&) {
  return "VornRevisionCherryPickAbortArgs";
}

namespace {

namespace es = vorn::error_set;

// Checks that the operation pending in the working state is `kind`, then resolves the paths
// to `side`; `context` (none: nothing) names a failure of either step.
CallStatus resolve(const rev::SharedRepository& repository, rev::MergeKind kind,
                   rev::MergeResolveSide side, const std::vector<std::string>& paths,
                   const char* context) {
  auto checked =
      es::with_context<es::MergeError>(rev::ensure_merge_in_progress(*repository, nullptr, kind),
                                       "Failed to deserialize revision state");
  if (!checked && context) checked = es::with_context<es::MergeError>(std::move(checked), context);
  if (!checked) return call_status_of(checked.error());
  auto resolved = rev::resolve_merge_paths(repository, paths, side);
  if (!resolved && context)
    return call_status_of(es::StateError::with_context(std::move(resolved.error()), context));
  return status_of(resolved);
}

template <class Args>
CallStatus run_resolve(Args args, const CallRunOptions& options, rev::MergeKind kind,
                       rev::MergeResolveSide side, const char* context = nullptr) {
  return run_frame(std::move(args), options, [&](const rev::SharedRepository& r, Args& a) {
    return resolve(r, kind, side, a.paths, context);
  });
}

// The resolve (`resolve` set) or unresolve with the working tree's content.
template <class Args>
CallStatus run_settle(Args args, const CallRunOptions& options, rev::MergeKind kind, bool resolve) {
  return run_frame(std::move(args), options, [&](const rev::SharedRepository& r, Args& a) {
    return status_of(resolve ? rev::resolve_conflicts(r, a.paths, kind)
                             : rev::unresolve_conflicts(r, a.paths, kind));
  });
}

template <class Args>
CallStatus run_abort(Args args, const CallRunOptions& options, rev::MergeKind kind) {
  return run_frame(std::move(args), options, [&](const rev::SharedRepository& r, Args&) {
    return status_of(rev::abort_merge(r, kind));
  });
}

}  // namespace

namespace branch {
CallStatus merge_resolve(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_settle(VornBranchMergeResolveArgs{std::move(args.paths)}, options,
                    rev::MergeKind::Merge, true);
}
CallStatus merge_unresolve(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_settle(VornBranchMergeUnresolveArgs{std::move(args.paths)}, options,
                    rev::MergeKind::Merge, false);
}
CallStatus merge_resolve_mine(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornBranchMergeResolveMineArgs{std::move(args.paths)}, options,
                     rev::MergeKind::Merge, rev::MergeResolveSide::Mine);
}
CallStatus merge_resolve_theirs(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornBranchMergeResolveTheirsArgs{std::move(args.paths)}, options,
                     rev::MergeKind::Merge, rev::MergeResolveSide::MergeTheirs);
}
}  // namespace branch

namespace revision {
CallStatus revert_resolve_mine(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornRevisionRevertResolveMineArgs{std::move(args.paths)}, options,
                     rev::MergeKind::Revert, rev::MergeResolveSide::Mine,
                     "resolving revert with mine");
}
CallStatus revert_resolve_theirs(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornRevisionRevertResolveTheirsArgs{std::move(args.paths)}, options,
                     rev::MergeKind::Revert, rev::MergeResolveSide::RevertTheirs,
                     "resolving revert with theirs");
}
CallStatus revert_resolve(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_settle(VornRevisionRevertResolveArgs{std::move(args.paths)}, options,
                    rev::MergeKind::Revert, true);
}
CallStatus revert_unresolve(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_settle(VornRevisionRevertUnresolveArgs{std::move(args.paths)}, options,
                    rev::MergeKind::Revert, false);
}
CallStatus revert_abort(const CallRunOptions& options) {
  return run_abort(VornRevisionRevertAbortArgs{}, options, rev::MergeKind::Revert);
}
CallStatus cherry_pick_resolve(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_settle(VornRevisionCherryPickResolveArgs{std::move(args.paths)}, options,
                    rev::MergeKind::CherryPick, true);
}
CallStatus cherry_pick_unresolve(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_settle(VornRevisionCherryPickUnresolveArgs{std::move(args.paths)}, options,
                    rev::MergeKind::CherryPick, false);
}
CallStatus cherry_pick_abort(const CallRunOptions& options) {
  return run_abort(VornRevisionCherryPickAbortArgs{}, options, rev::MergeKind::CherryPick);
}
CallStatus cherry_pick_resolve_mine(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornRevisionCherryPickResolveMineArgs{std::move(args.paths)}, options,
                     rev::MergeKind::CherryPick, rev::MergeResolveSide::Mine,
                     "resolving cherry-pick with mine");
}
CallStatus cherry_pick_resolve_theirs(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornRevisionCherryPickResolveTheirsArgs{std::move(args.paths)}, options,
                     rev::MergeKind::CherryPick, rev::MergeResolveSide::CherryPickTheirs,
                     "resolving cherry-pick with theirs");
}
}  // namespace revision

template <int Tag>
std::string debug_arguments(const VornResolveArgs<Tag>& args) {
  return debug_arguments(RowOf<VornResolveArgs<Tag>>::row.variant,
                         VornMergeResolveArgs{args.paths});
}
template std::string debug_arguments(const VornBranchMergeResolveArgs&);
template std::string debug_arguments(const VornBranchMergeUnresolveArgs&);
template std::string debug_arguments(const VornRevisionRevertResolveArgs&);
template std::string debug_arguments(const VornRevisionRevertUnresolveArgs&);
template std::string debug_arguments(const VornRevisionCherryPickResolveArgs&);
template std::string debug_arguments(const VornRevisionCherryPickUnresolveArgs&);
template std::string debug_arguments(const VornBranchMergeResolveMineArgs&);
template std::string debug_arguments(const VornBranchMergeResolveTheirsArgs&);
template std::string debug_arguments(const VornRevisionRevertResolveMineArgs&);
template std::string debug_arguments(const VornRevisionRevertResolveTheirsArgs&);
template std::string debug_arguments(const VornRevisionCherryPickResolveMineArgs&);
template std::string debug_arguments(const VornRevisionCherryPickResolveTheirsArgs&);

}  // namespace vorn
