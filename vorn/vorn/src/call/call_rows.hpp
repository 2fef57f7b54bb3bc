/*
 * Ties each request type to its row at compile time. run_frame reads RowOf<Args>::row to pick the
 * steps around a body: whether it is logged, whether a repository is opened, and whether the write
 * token is taken. Most rows are fixed constants made by a macro; the two ByArguments rows are
 * written out because they also need a writes() function that decides for the single request.
 */
#pragma once

#include <filesystem>

#include "vorn/call_table.hpp"

// The rows of the call table, one a request type: the only place that says how a call is
// named, sent and run.
namespace vorn {

// Left without a definition, so a request type that has no row fails to compile as soon as
// run_frame is used with it.
template <class Args>
struct RowOf;

// Runner is given as a bare enumerator name, which the macro qualifies with CallRunner. The row is
// constexpr because run_frame branches on it with if constexpr, and the bodies for the different
// runners take different parameters.
#define VORN_CALL_ROW(Args, Variant, Tag, Command, Runner)                   \
  template <>                                                                \
  struct RowOf<Args> {                                                       \
    static constexpr CallRow row{Variant, Tag, Command, CallRunner::Runner}; \
  }

// ContextOnly calls are logged and run in the call's context, but no repository is opened and the
// body gets only its arguments.
VORN_CALL_ROW(VornAuthLoginInteractiveArgs, "AuthLoginInteractive", 2,
              "vorn::auth::login_interactive", ContextOnly);
VORN_CALL_ROW(VornAuthListArgs, "AuthList", 3, "vorn::auth::list", ContextOnly);
// WriteToken makes the call wait for the repository's write token unless the caller's options
// already hold one. A cancel during that wait ends the call before the body runs. After the body,
// the stores are flushed, and a failed flush fails a call that had succeeded.
VORN_CALL_ROW(VornBranchCreateArgs, "BranchCreate", 7, "vorn::branch::create", WriteToken);
// Plain opens the repository for reading and takes no write token; what the body fetched is
// flushed in the background, so the call does not wait for the disk.
VORN_CALL_ROW(VornBranchInfoArgs, "BranchInfo", 8, "vorn::branch::info", Plain);
VORN_CALL_ROW(VornBranchArchiveArgs, "BranchArchive", 12, "vorn::branch::archive", WriteToken);
VORN_CALL_ROW(VornBranchListArgs, "BranchList", 13, "vorn::branch::list", Plain);
VORN_CALL_ROW(VornBranchMergeUnresolveArgs, "BranchMergeUnresolve", 15,
              "vorn::branch::merge_unresolve", WriteToken);
VORN_CALL_ROW(VornBranchMergeResolveArgs, "BranchMergeResolve", 17, "vorn::branch::merge_resolve",
              WriteToken);
VORN_CALL_ROW(VornBranchMergeResolveMineArgs, "BranchMergeResolveMine", 18,
              "vorn::branch::merge_resolve_mine", WriteToken);
VORN_CALL_ROW(VornBranchMergeResolveTheirsArgs, "BranchMergeResolveTheirs", 19,
              "vorn::branch::merge_resolve_theirs", WriteToken);
VORN_CALL_ROW(VornBranchMergeStartArgs, "BranchMergeStart", 21, "vorn::branch::merge_start",
              WriteToken);
// The number belongs to the request, not to its place in this list: 14 stands after 21 here, and
// moving a row does not change it.
VORN_CALL_ROW(VornBranchMergeAbortArgs, "BranchMergeAbort", 14, "vorn::branch::merge_abort",
              WriteToken);
VORN_CALL_ROW(VornBranchSwitchArgs, "BranchSwitch", 22, "vorn::branch::switch", WriteToken);
VORN_CALL_ROW(VornBranchResetArgs, "BranchReset", 23, "vorn::branch::reset", WriteToken);
VORN_CALL_ROW(VornBranchPushArgs, "BranchPush", 24, "vorn::branch::push", WriteToken);
VORN_CALL_ROW(VornFileResetArgs, "FileReset", 36, "vorn::file::reset", WriteToken);
VORN_CALL_ROW(VornFileStageArgs, "FileStage", 38, "vorn::file::stage", WriteToken);
VORN_CALL_ROW(VornFileUnstageArgs, "FileUnstage", 44, "vorn::file::unstage", WriteToken);
// Clone must not be a repository runner: those need the marker folder to exist before the body
// starts, which a destination still to be filled cannot offer. The same holds for RepositoryCreate
// below.
VORN_CALL_ROW(VornRepositoryCloneArgs, "RepositoryClone", 64, "vorn::repository::clone",
              ContextOnly);
VORN_CALL_ROW(VornRepositoryDumpArgs, "RepositoryDump", 66, "vorn::repository::dump", Plain);
VORN_CALL_ROW(VornRepositoryCreateArgs, "RepositoryCreate", 67, "vorn::repository::create",
              ContextOnly);
VORN_CALL_ROW(VornRevisionCommitArgs, "RevisionCommit", 84, "vorn::revision::commit", WriteToken);
VORN_CALL_ROW(VornRevisionSyncArgs, "RevisionSync", 108, "vorn::revision::sync", WriteToken);
VORN_CALL_ROW(VornRevisionInfoArgs, "RevisionInfo", 85, "vorn::revision::info", Plain);
VORN_CALL_ROW(VornRevisionDiffArgs, "RevisionDiff", 86, "vorn::revision::diff", Plain);
VORN_CALL_ROW(VornRevisionHistoryArgs, "RevisionHistory", 88, "vorn::revision::history", Plain);
// When the caller's options carry a write token, run_on_repository uses that one instead of
// acquiring another, so a sequence of such calls can run under one token.
VORN_CALL_ROW(VornRevisionCherryPickAbortArgs, "RevisionCherryPickAbort", 91,
              "vorn::revision::cherry_pick_abort", WriteToken);
VORN_CALL_ROW(VornRevisionCherryPickUnresolveArgs, "RevisionCherryPickUnresolve", 92,
              "vorn::revision::cherry_pick_unresolve", WriteToken);
VORN_CALL_ROW(VornRevisionCherryPickResolveArgs, "RevisionCherryPickResolve", 94,
              "vorn::revision::cherry_pick_resolve", WriteToken);
VORN_CALL_ROW(VornRevisionCherryPickResolveMineArgs, "RevisionCherryPickResolveMine", 95,
              "vorn::revision::cherry_pick_resolve_mine", WriteToken);
VORN_CALL_ROW(VornRevisionCherryPickResolveTheirsArgs, "RevisionCherryPickResolveTheirs", 96,
              "vorn::revision::cherry_pick_resolve_theirs", WriteToken);
VORN_CALL_ROW(VornRevisionRevertAbortArgs, "RevisionRevertAbort", 98,
              "vorn::revision::revert_abort", WriteToken);
VORN_CALL_ROW(VornRevisionRevertUnresolveArgs, "RevisionRevertUnresolve", 99,
              "vorn::revision::revert_unresolve", WriteToken);
VORN_CALL_ROW(VornRevisionRevertResolveArgs, "RevisionRevertResolve", 101,
              "vorn::revision::revert_resolve", WriteToken);
VORN_CALL_ROW(VornRevisionRevertResolveMineArgs, "RevisionRevertResolveMine", 102,
              "vorn::revision::revert_resolve_mine", WriteToken);
VORN_CALL_ROW(VornRevisionRevertResolveTheirsArgs, "RevisionRevertResolveTheirs", 103,
              "vorn::revision::revert_resolve_theirs", WriteToken);
// Although nothing is written, this needs a repository runner because the body is handed the
// opened repository.
VORN_CALL_ROW(VornNotificationSubscribeArgs, "NotificationSubscribe", 111,
              "vorn::notification::subscribe", Plain);
VORN_CALL_ROW(VornNotificationUnsubscribeArgs, "NotificationUnsubscribe", 112,
              "vorn::notification::unsubscribe", Plain);
VORN_CALL_ROW(VornStorageOpenArgs, "StorageOpen", 116, "vorn::storage::open::open", ContextOnly);
VORN_CALL_ROW(VornStorageCloseArgs, "StorageClose", 117, "vorn::storage::close::close",
              ContextOnly);
// None skips the command log records as well as the repository, but the call still ends with its
// "complete" event. A body for such a row may take a second parameter to keep something alive
// until that event is out.
VORN_CALL_ROW(VornStorageFlushArgs, "StorageFlush", 118, "vorn::storage::flush::flush", None);
VORN_CALL_ROW(VornStorageGetFileArgs, "StorageGetFile", 125, "vorn::storage::get_file::get_file",
              None);

#undef VORN_CALL_ROW

// A status writes (and takes the write token) only when it scans, checks dirty files or resets.
template <>
struct RowOf<VornRepositoryStatusArgs> {
  // run_in_process treats this as a repository call, so the marker folder is checked before
  // writes() is asked.
  static constexpr CallRow row{"RepositoryStatus", 79, "vorn::repository::status",
                               CallRunner::ByArguments};
  // Called before the repository is opened, with the resolved path, which is empty if it could not
  // be resolved. True leads to the write token and a write open, false to a read open without the
  // token.
  static bool writes(const VornRepositoryStatusArgs& args, const std::filesystem::path& repository);
};

// A file write changes the repository only when its output lies inside it.
template <>
struct RowOf<VornFileWriteArgs> {
  static constexpr CallRow row{"FileWrite", 45, "vorn::file::write", CallRunner::ByArguments};
  // The repository path is passed in because the answer depends on where the output lies, which
  // the arguments alone do not settle.
  static bool writes(const VornFileWriteArgs& args, const std::filesystem::path& repository);
};

}  // namespace vorn
