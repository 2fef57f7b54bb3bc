#include "vorn/merge_resolve.hpp"

#include "../call/call_frame.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(std::string_view record, const VornMergeResolveArgs& a) {
  std::string paths = "[";
  for (std::size_t i = 0; i < a.paths.size(); ++i) {
    if (i) paths += ", ";
    paths += debug_text(a.paths[i]);
  }
  return std::string(record) + " { paths: " + paths + "] }";
}

namespace {

// Checks that the operation pending in the staged state is `kind`, then resolves the paths.
CallStatus resolve(const rev::SharedRepository& repository, rev::MergeKind kind,
                   rev::MergeResolveSide side, const std::vector<std::string>& paths) {
  auto anchored = rev::load_anchored_states(*repository);
  if (!anchored) return call_status_of(anchored.error());
  const rev::SharedState staged = anchored->staged ? anchored->staged : anchored->current;
  if (auto checked = rev::check_merge_kind(*staged, kind); !checked)
    return call_status_of(checked.error());
  return status_of(rev::resolve_merge_paths(repository, paths, side));
}

template <class Args>
CallStatus run_resolve(Args args, const CallRunOptions& options, rev::MergeKind kind,
                       rev::MergeResolveSide side) {
  return run_frame(std::move(args), options, [&](const rev::SharedRepository& r, Args& a) {
    return resolve(r, kind, side, a.paths);
  });
}

}  // namespace

namespace branch {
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
                     rev::MergeKind::Revert, rev::MergeResolveSide::Mine);
}
CallStatus revert_resolve_theirs(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornRevisionRevertResolveTheirsArgs{std::move(args.paths)}, options,
                     rev::MergeKind::Revert, rev::MergeResolveSide::RevertTheirs);
}
CallStatus cherry_pick_resolve_mine(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornRevisionCherryPickResolveMineArgs{std::move(args.paths)}, options,
                     rev::MergeKind::CherryPick, rev::MergeResolveSide::Mine);
}
CallStatus cherry_pick_resolve_theirs(VornMergeResolveArgs args, const CallRunOptions& options) {
  return run_resolve(VornRevisionCherryPickResolveTheirsArgs{std::move(args.paths)}, options,
                     rev::MergeKind::CherryPick, rev::MergeResolveSide::CherryPickTheirs);
}
}  // namespace revision

template <int Tag>
std::string debug_arguments(const VornResolveArgs<Tag>& args) {
  return debug_arguments(RowOf<VornResolveArgs<Tag>>::row.variant,
                         VornMergeResolveArgs{args.paths});
}
template std::string debug_arguments(const VornBranchMergeResolveMineArgs&);
template std::string debug_arguments(const VornBranchMergeResolveTheirsArgs&);
template std::string debug_arguments(const VornRevisionRevertResolveMineArgs&);
template std::string debug_arguments(const VornRevisionRevertResolveTheirsArgs&);
template std::string debug_arguments(const VornRevisionCherryPickResolveMineArgs&);
template std::string debug_arguments(const VornRevisionCherryPickResolveTheirsArgs&);

}  // namespace vorn
