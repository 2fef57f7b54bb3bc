#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/auth.hpp"
#include "vorn/branch_archive.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/branch_merge.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/branch_reset.hpp"
#include "vorn/branch_switch.hpp"
#include "vorn/call.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/file_stage.hpp"
#include "vorn/file_write.hpp"
#include "vorn/json_writer.hpp"
#include "vorn/merge_resolve.hpp"
#include "vorn/notification.hpp"
#include "vorn/remote_message.hpp"
#include "vorn/repository_clone.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/repository_dump.hpp"
#include "vorn/repository_status.hpp"
#include "vorn/revision_commit.hpp"
#include "vorn/revision_queries.hpp"
#include "vorn/revision_sync.hpp"
#include "vorn/storage_calls.hpp"
#include "vorn/storage_get_file.hpp"
#include "vorn/storage_open.hpp"
#include "vorn/unserved_commands.hpp"

// The call table: one row per client-API call that this library runs, with the request
// variant that carries it to the Vorn service, its command name and how it runs in process.
// The same rows write a request (the caller's side) and read it (the service's side).
namespace vorn {

// The arguments of the resolve calls, one type per request variant.
template <int Tag>
struct VornResolveArgs {
  std::vector<std::string> paths;
};
using VornBranchMergeUnresolveArgs = VornResolveArgs<15>;
using VornBranchMergeResolveArgs = VornResolveArgs<17>;
using VornBranchMergeResolveMineArgs = VornResolveArgs<18>;
using VornBranchMergeResolveTheirsArgs = VornResolveArgs<19>;
using VornRevisionCherryPickUnresolveArgs = VornResolveArgs<92>;
using VornRevisionCherryPickResolveArgs = VornResolveArgs<94>;
using VornRevisionCherryPickResolveMineArgs = VornResolveArgs<95>;
using VornRevisionCherryPickResolveTheirsArgs = VornResolveArgs<96>;
using VornRevisionRevertUnresolveArgs = VornResolveArgs<99>;
using VornRevisionRevertResolveArgs = VornResolveArgs<101>;
using VornRevisionRevertResolveMineArgs = VornResolveArgs<102>;
using VornRevisionRevertResolveTheirsArgs = VornResolveArgs<103>;

// One request of the table: the argument record of its call.
using CallRequest = std::variant<
    VornAuthLoginInteractiveArgs, VornAuthListArgs, VornBranchCreateArgs, VornBranchInfoArgs,
    VornBranchArchiveArgs, VornBranchListArgs, VornBranchMergeUnresolveArgs,
    VornBranchMergeResolveArgs, VornBranchMergeResolveMineArgs, VornBranchMergeResolveTheirsArgs,
    VornBranchMergeStartArgs, VornBranchMergeAbortArgs, VornBranchSwitchArgs, VornBranchResetArgs,
    VornBranchPushArgs, VornFileResetArgs, VornFileStageArgs, VornFileUnstageArgs,
    VornFileWriteArgs, VornRepositoryCloneArgs, VornRepositoryDumpArgs, VornRepositoryStatusArgs,
    VornRepositoryCreateArgs, VornRevisionCommitArgs, VornRevisionInfoArgs, VornRevisionDiffArgs,
    VornRevisionHistoryArgs, VornRevisionCherryPickAbortArgs, VornRevisionCherryPickUnresolveArgs,
    VornRevisionCherryPickResolveArgs, VornRevisionCherryPickResolveMineArgs,
    VornRevisionCherryPickResolveTheirsArgs, VornRevisionRevertAbortArgs,
    VornRevisionRevertUnresolveArgs, VornRevisionRevertResolveArgs,
    VornRevisionRevertResolveMineArgs, VornRevisionRevertResolveTheirsArgs, VornRevisionSyncArgs,
    VornNotificationSubscribeArgs, VornNotificationUnsubscribeArgs, VornStorageOpenArgs,
    VornStorageCloseArgs, VornStorageFlushArgs, VornStorageGetFileArgs>;

struct CallRow {
  std::string_view variant;  // the request variant's name, its key on the wire
  std::uint8_t tag;          // the variant's index among the service's commands
  std::string_view command;  // the name in the frame's log records
  CallRunner runner;
};

// Every row, in the order of CallRequest's alternatives.
std::span<const CallRow> call_table();
// The row of a request.
const CallRow& call_row(const CallRequest& request);

// Writes the request's variant as {"<Variant>":{fields in order}}. Fails on a text that is
// not valid UTF-8.
std::expected<void, JsonWriteError> write_command(JsonWriter& out, const CallRequest& request);

// The command a service reads: a {"<Variant>":{...}} object of a variant of the table, every
// field present, other keys skipped. Failures read "missing field `x`", "duplicate field
// `x`", "invalid type: ..." or "unknown variant `X`", each with " at line L column C".
std::expected<CallRequest, std::string> read_command(std::string_view command);

// Any command of a request: a call of the table, or a variant the library does not run.
using RemoteCommand = std::variant<CallRequest, UnservedRequest>;

// The command of any variant, read as read_command reads the table's (which refuses the
// variants the library does not run).
std::expected<RemoteCommand, std::string> read_remote_command(std::string_view command);
std::expected<void, JsonWriteError> write_remote_command(JsonWriter& out,
                                                         const RemoteCommand& command);

struct RemoteRequest {
  VornCallGlobals globals;
  RemoteCommand command;
};

// The whole request payload: {"globals":{...},"command":{...}} with both members, in either
// order; globals that are absent keep their defaults. Read straight from the text, at most
// 127 arrays and objects deep. Every variant of the service's commands reads.
std::expected<RemoteRequest, std::string> read_remote_request(std::string_view payload);

// The request message of `request`, ready for serialize_remote_message.
VornRemoteMessage make_remote_message(VornCallGlobals globals, CallRequest request);

// Runs the request's call in this process, inside the running call's context: its frame,
// its body, its "complete" event. Returns the status.
CallStatus run_call(CallRequest request, const CallRunOptions& options = {});

}  // namespace vorn
