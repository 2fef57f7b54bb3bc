/*
 * Runs commits for two API calls, a plain one with link and layer messages and one that carries
 * metadata lists. Both convert their message texts with utf8_lossy, fill CommitOptions and end in
 * commit_in, which prepares the server wait and the clone mode before calling the library. The
 * plain commit can also be entered with a repository already at hand through revision_commit_in.
 * The metadata commit can be entered with a handler and globals, from which an execution context
 * is made first.
 */
#include <map>
#include <optional>
#include <string>

#include "../call/call_frame.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/runtime/context_access.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/revision_commit.hpp"

namespace vorn {

// No request variant carries this call: it always runs in process.
template <>
struct RowOf<VornRevisionCommitWithMetadataArgs> {
  // commit_in receives its command name for the metadata call from this row, so the frame and the
  // commit report the same text.
  static constexpr CallRow row{"", 0, "vorn::revision::commit_with_metadata",
                               CallRunner::WriteToken};
};

namespace es = vorn::error_set;
namespace rev = vorn::revision;
using facilities::text::utf8_lossy;

namespace {

constexpr std::string_view kCommand = "vorn::revision::commit";

// Pairs the lists by index: paths {a, b} with messages {x, y} give a to x and b to y. When the
// lengths differ, say 2 and 1, there is no telling which message belongs where, so the whole map
// stays empty and the commit goes on without these messages.
std::map<std::string, std::string> pair_messages(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& messages,
                                                 std::string_view what) {
  std::map<std::string, std::string> out;
  if (paths.size() != messages.size()) {
    // The level is checked first so that the long text is not built when errors are not logged.
    if (base::log_level_enabled(base::kLogError)) {
      base::vorn_log(base::kLogError, "vorn::revision",
                     std::string(what) + "_paths length (" + std::to_string(paths.size()) +
                         ") does not match " + std::string(what) + "_messages length (" +
                         std::to_string(messages.size()) + "), ignoring per-" + std::string(what) +
                         " messages");
    }
    return out;
  }
  // A path named twice keeps its later message.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out.insert_or_assign(utf8_lossy(paths[i]), utf8_lossy(messages[i]));
  }
  return out;
}

// Empty text stands for "not given", so a caller cannot ask for an empty link or layer message as
// such.
std::optional<std::string> optional_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return utf8_lossy(text);
}

}  // namespace

std::string debug_arguments(const VornRevisionCommitArgs& a) {
  return "VornRevisionCommitArgs { message: " + debug_text(a.message) +
         ", link: " + debug_text(a.link) + ", link_paths: " + debug_text_list(a.link_paths) +
         ", link_messages: " + debug_text_list(a.link_messages) +
         ", layer: " + debug_text(a.layer) + ", layer_paths: " + debug_text_list(a.layer_paths) +
         ", layer_messages: " + debug_text_list(a.layer_messages) +
         ", stats: " + std::to_string(a.stats) + " }";
}

// Reads the arguments without changing them; the options hold converted texts of their own, which
// lets revision_commit_in clear the arguments right afterwards.
rev::CommitOptions build_commit_options(const VornRevisionCommitArgs& args) {
  rev::CommitOptions o;
  o.message = utf8_lossy(args.message);
  o.link = optional_text(args.link);
  o.layer = optional_text(args.layer);
  o.link_messages = pair_messages(args.link_paths, args.link_messages, "link");
  o.layer_messages = pair_messages(args.layer_paths, args.layer_messages, "layer");
  o.stats = args.stats != 0;
  return o;
}

CallStatus commit_result_to_call_status(const std::expected<void, es::CommitError>& result) {
  if (result) return CallStatus{};
  return call_status_of(result.error());
}

CallStatus revision_commit(VornRevisionCommitArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornRevisionCommitArgs& a) {
                     return revision_commit_in(std::move(a), r);
                   });
}

namespace {

// The shared last step of both commit calls. An execution context must be current, because its
// globals decide whether clone mode ends: with local or offline set, the mode is left as it is.
// The server wait is a local object and so covers the whole commit.
CallStatus commit_in(const rev::CommitOptions& options, const rev::CommitMetadataLists& metadata,
                     std::string_view command, const rev::SharedRepository& repository) {
  auto ctx = rev::expect_execution_context();
  // The uploads of a commit are early copies, within one short bound: the push sends what they
  // leave.
  vorn::transport::LocalServerWait server_wait(vorn::transport::ServerWaitPurpose::EarlyCopies);
  // Only a commit that will reach the server ends the clone's mode.
  if (ctx->globals.local == 0 && ctx->globals.offline == 0) repository->clone_mode.set(false);
  const rev::CommitCallFrame call{std::string(command)};
  return commit_result_to_call_status(rev::commit_revision(options, repository, call, metadata));
}

}  // namespace

CallStatus revision_commit_in(VornRevisionCommitArgs args, rev::SharedRepository repository) {
  const rev::CommitOptions options = build_commit_options(args);
  // Drops the request's texts now that the options are built, so they are not held a second time
  // during a long commit.
  args = {};
  return commit_in(options, rev::CommitMetadataLists{}, kCommand, repository);
}

CallStatus revision_commit_with_metadata(VornRevisionCommitWithMetadataArgs args,
                                         const CallRunOptions& options) {
  return run_frame(
      std::move(args), options,
      [](const rev::SharedRepository& r, VornRevisionCommitWithMetadataArgs& a) -> CallStatus {
        // The commit's metadata setter stops at the shortest list: a longer one would lose
        // entries without a word.
        if (a.keys.size() != a.values.size() || a.keys.size() != a.formats.size()) {
          // The check runs before the lists are moved, so the sizes can still be quoted: 3 keys, 3
          // values and 2 formats give "(3, 3, 2)".
          return call_status_of(es::CommitError::make(es::kinds::InvalidArguments{
              "keys, values and formats differ in length (" + std::to_string(a.keys.size()) + ", " +
              std::to_string(a.values.size()) + ", " + std::to_string(a.formats.size()) + ")"}));
        }
        // Only the message is set: link, layer and stats keep their defaults in this call.
        rev::CommitOptions commit;
        commit.message = utf8_lossy(a.message);
        // Keys and values can be moved, but the formats need a new list because they change from
        // signed to unsigned. A -1 becomes 4294967295, with the same bits.
        rev::CommitMetadataLists metadata{std::move(a.keys), std::move(a.values), {}};
        metadata.formats.reserve(a.formats.size());
        for (std::int32_t f : a.formats) metadata.formats.push_back(static_cast<std::uint32_t>(f));
        a = {};
        return commit_in(commit, metadata, RowOf<VornRevisionCommitWithMetadataArgs>::row.command,
                         r);
      });
}

// Only the numeric code comes back, either from the failed preparation or from the commit's
// status.
std::uint32_t call_commit_with_metadata(EventHandler handler, VornCallGlobals globals,
                                        VornRevisionCommitWithMetadataArgs args,
                                        const CallRunOptions& options) {
  auto prepared = resolve_repository_markers(std::move(handler), std::move(globals));
  if (!prepared) return prepared.error();
  // The context has to be current while the commit runs, since commit_in expects one. The lambda
  // may capture by reference because its result is returned from here, while args and options
  // still exist.
  return rev::with_execution_context(
      std::shared_ptr<const rev::ExecutionContext>(prepared->context),
      [&] { return revision_commit_with_metadata(std::move(args), options).code; });
}

}  // namespace vorn
