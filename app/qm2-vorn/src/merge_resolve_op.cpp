/*
 * Runs a merge-resolve call on a blocking task while the calling thread waits for its end or for a
 * cancel. The call's globals, paths and events sit in one shared object, so the task can keep
 * using them after a cancel has ended the wait. Storage is flushed after success, failure and
 * cancel alike.
 */
#include "qm2-vorn/merge_resolve_op.hpp"

#include <chrono>
#include <memory>

#include "facilities/runtime/spawn.hpp"

namespace qm2::vorn_backend {

CallGlobals new_call_globals_flagged(const std::filesystem::path& root, std::string_view identity) {
  return CallGlobals{root.string(), std::string(identity), true};
}

std::vector<std::string> paths_to_cstring_list(const std::filesystem::path& root,
                                               const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    const std::filesystem::path path(p);
    out.push_back(path.is_absolute() ? path.string() : (root / path).string());
  }
  return out;
}

// Searches from the newest event back, taking text before detail within each event, so a newer
// detail wins over an older text. With nothing to show, code 7 gives "error code 7".
std::string error_display_message(const std::vector<CallEvent>& events, std::int32_t code) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!it->text.empty()) return it->text;
    if (!it->detail.empty()) return it->detail;
  }
  return "error code " + std::to_string(code);
}

std::expected<void, vcs::VcsErrorKind> merge_resolve_op(VornCalls& calls,
                                                        const std::filesystem::path& root,
                                                        std::string_view identity,
                                                        const std::vector<std::string>& paths,
                                                        const vcs::CancelToken& token) {
  struct Call {
    CallGlobals globals;
    std::vector<std::string> paths;
    std::vector<CallEvent> events;
  };
  auto call = std::make_shared<Call>(
      Call{new_call_globals_flagged(root, identity), paths_to_cstring_list(root, paths), {}});
  // The task shares ownership of the call data but holds `calls` by reference, so `calls` must
  // outlive the task, even after a cancelled return.
  auto task = facilities::runtime::spawn_blocking(
      [&calls, call] { return calls.merge_resolve(call->globals, call->paths, call->events); });
  std::expected<void, vcs::VcsErrorKind> result;
  bool cancelled = false;
  // The first of the token and the call's end decides.
  while (!task.wait_for(std::chrono::milliseconds(2))) {
    if (token.is_cancelled()) {
      // Cancelling ends the wait without a join or a signal to the call. The events stay unread on
      // this path, since the task may still be writing them.
      cancelled = true;
      result = std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}});
      break;
    }
  }
  if (!cancelled) {
    auto code = task.join();
    if (!code) {
      result = std::unexpected(
          vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"merge-resolve task lost"}});
    } else if (*code != 0) {
      result = std::unexpected(vcs::VcsErrorKind{
          vcs::VcsErrorKind::Internal{error_display_message(call->events, *code)}});
    } else {
      result = {};
    }
  }
  calls.storage_flush(root);
  return result;
}

}  // namespace qm2::vorn_backend
