#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"
#include "vorn/metadata_types.hpp"

namespace vorn {

// The argument record of vorn::revision::commit. Texts are raw bytes; invalid UTF-8 is
// replaced when the options are built.
struct VornRevisionCommitArgs {
  std::string message;
  std::string link;  // empty: none
  std::vector<std::string> link_paths;
  std::vector<std::string> link_messages;
  std::string layer;  // empty: none
  std::vector<std::string> layer_paths;
  std::vector<std::string> layer_messages;
  std::uint8_t stats = 0;
};

// The "Command arguments: " rendering: the eight fields in declaration order.
std::string debug_arguments(const VornRevisionCommitArgs& args);

// The pipeline's options from the argument record. Paths and messages pair by position; when
// a list's lengths differ an error-level record is logged under `vorn::revision` and that map
// stays empty (every link or layer then commits with the main message).
revision::CommitOptions build_commit_options(const VornRevisionCommitArgs& args);

// The final status of a commit: code 0 without text on success, else the error's.
CallStatus commit_result_to_call_status(const std::expected<void, error_set::CommitError>& result);

// vorn::revision::commit on the call frame, inside the running call's context (whose globals
// name the path and the local and offline flags). A call that is neither local nor offline
// clears the repository's clone mode before the pipeline runs.
CallStatus revision_commit(VornRevisionCommitArgs args, const CallRunOptions& options = {});

// The frame's body: the commit on a repository already open, without the frame's steps (the
// stores are flushed by the frame).
CallStatus revision_commit_in(VornRevisionCommitArgs args, revision::SharedRepository repository);

// vorn::revision::commit_with_metadata on the call frame, inside the running call's context:
// as revision_commit with the message alone (lossy UTF-8) and the entries handed to the
// commit in list order. Lists of unequal length are refused (code 1) before anything is
// committed; a type the commit cannot read fails "Unsupported metadata type".
CallStatus revision_commit_with_metadata(VornRevisionCommitWithMetadataArgs args,
                                         const CallRunOptions& options = {});

// The whole call: always in this process, whatever VORN_USE_SERVICE says (no service request
// carries it): the repository preparation, the call's context with `handler`, then the frame
// under it. Returns the status code.
std::uint32_t call_commit_with_metadata(EventHandler handler, VornCallGlobals globals,
                                        VornRevisionCommitWithMetadataArgs args,
                                        const CallRunOptions& options = {});

}  // namespace vorn
