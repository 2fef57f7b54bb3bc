#include "vorn/merge_resolve.hpp"

#include "../call/call_store_flush.hpp"
#include "../repository/call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_release.hpp"

namespace vorn {

namespace es = vorn::error_set;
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

struct ResolveCall {
  const char* command;
  const char* record;
  rev::MergeKind kind;
  rev::MergeResolveSide side;
};

CallStatus run_resolve(const ResolveCall& call, VornMergeResolveArgs args) {
  CommandFrame frame(call.command, debug_arguments(call.record, args));
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  std::weak_ptr<const rev::Repository> held;
  auto run = [&]() -> std::expected<void, es::TracedError> {
    auto path = es::with_context<es::RepositoryError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(*path),
                                                    *path, rev::OpenAccess::Write);
    if (!repository) return std::unexpected(std::move(repository.error()));
    held = *repository;
    auto anchored = rev::load_anchored_states(**repository);
    if (!anchored) return std::unexpected(std::move(anchored.error()));
    const rev::SharedState staged = anchored->staged ? anchored->staged : anchored->current;
    if (auto kind = rev::check_merge_kind(*staged, call.kind); !kind)
      return std::unexpected(std::move(kind.error()));
    auto done = rev::resolve_merge_paths(*repository, args.paths, call.side);
    std::expected<void, es::TracedError> resolved;
    if (!done) resolved = std::unexpected(std::move(done.error()));
    return end_with_store_flush(std::move(resolved), **repository, globals.sync_data != 0);
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  release_call_repository(std::move(held));
  frame.finish();
  return status;
}

}  // namespace

namespace branch {
CallStatus merge_resolve_mine(VornMergeResolveArgs args) {
  return run_resolve({"vorn::branch::merge_resolve_mine", "BranchMergeResolveMine",
                      rev::MergeKind::Merge, rev::MergeResolveSide::Mine},
                     std::move(args));
}
CallStatus merge_resolve_theirs(VornMergeResolveArgs args) {
  return run_resolve({"vorn::branch::merge_resolve_theirs", "BranchMergeResolveTheirs",
                      rev::MergeKind::Merge, rev::MergeResolveSide::MergeTheirs},
                     std::move(args));
}
}  // namespace branch

namespace revision {
CallStatus revert_resolve_mine(VornMergeResolveArgs args) {
  return run_resolve({"vorn::revision::revert_resolve_mine", "RevisionRevertResolveMine",
                      MergeKind::Revert, MergeResolveSide::Mine},
                     std::move(args));
}
CallStatus revert_resolve_theirs(VornMergeResolveArgs args) {
  return run_resolve({"vorn::revision::revert_resolve_theirs", "RevisionRevertResolveTheirs",
                      MergeKind::Revert, MergeResolveSide::RevertTheirs},
                     std::move(args));
}
CallStatus cherry_pick_resolve_mine(VornMergeResolveArgs args) {
  return run_resolve({"vorn::revision::cherry_pick_resolve_mine", "RevisionCherryPickResolveMine",
                      MergeKind::CherryPick, MergeResolveSide::Mine},
                     std::move(args));
}
CallStatus cherry_pick_resolve_theirs(VornMergeResolveArgs args) {
  return run_resolve(
      {"vorn::revision::cherry_pick_resolve_theirs", "RevisionCherryPickResolveTheirs",
       MergeKind::CherryPick, MergeResolveSide::CherryPickTheirs},
      std::move(args));
}
}  // namespace revision

}  // namespace vorn
