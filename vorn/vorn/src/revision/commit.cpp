#include <map>
#include <optional>
#include <string>

#include "../call/call_store_flush.hpp"
#include "../repository/call_path.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/runtime/context_access.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/library_start.hpp"
#include "vorn/revision_commit.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;
using facilities::text::utf8_lossy;

namespace {

constexpr std::string_view kCommand = "vorn::revision::commit";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

std::map<std::string, std::string> pair_messages(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& messages,
                                                 std::string_view what) {
  std::map<std::string, std::string> out;
  if (paths.size() != messages.size()) {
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

std::optional<std::string> optional_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return utf8_lossy(text);
}

}  // namespace

std::string debug_arguments(const VornRevisionCommitArgs& a) {
  return "VornRevisionCommitArgs { message: " + debug_text(a.message) +
         ", link: " + debug_text(a.link) + ", link_paths: " + debug_list(a.link_paths) +
         ", link_messages: " + debug_list(a.link_messages) + ", layer: " + debug_text(a.layer) +
         ", layer_paths: " + debug_list(a.layer_paths) +
         ", layer_messages: " + debug_list(a.layer_messages) +
         ", stats: " + std::to_string(a.stats) + " }";
}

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

CallStatus revision_commit(VornRevisionCommitArgs args) {
  start_library();
  auto ctx = rev::expect_execution_context();
  const VornCallGlobals& globals = ctx->globals;
  auto path = es::with_context<es::RepositoryError>(
      resolve_call_path(globals.repository_path, globals.working_directory),
      "resolving repository path");
  if (!path) return call_status_of(path.error());
  auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(*path), *path,
                                                  rev::OpenAccess::Write);
  if (!repository) return call_status_of(repository.error());
  return revision_commit_in(std::move(args), std::move(*repository));
}

CallStatus revision_commit_in(VornRevisionCommitArgs args, rev::SharedRepository repository) {
  auto ctx = rev::expect_execution_context();
  CommandFrame frame(kCommand, debug_arguments(args));
  const rev::CommitOptions options = build_commit_options(args);
  args = {};
  // Only a commit that will reach the server ends the clone's mode.
  if (ctx->globals.local == 0 && ctx->globals.offline == 0) repository->clone_mode.set(false);
  const rev::CommitCallFrame call{std::string(kCommand)};
  // A commit reported done is on disk: the new revision, the anchors and the branch head.
  CallStatus status = commit_result_to_call_status(end_with_store_flush(
      rev::commit_revision(options, repository, call, rev::CommitMetadataLists{}), *repository,
      ctx->globals.sync_data != 0));
  repository.reset();
  frame.finish();
  return status;
}

}  // namespace vorn
