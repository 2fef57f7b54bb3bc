#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::vorn_backend {

// The call globals of a Vorn call: the root's text and the environment's second identity
// text, each NUL-terminated, with the one flag set.
struct CallGlobals {
  std::string root;
  std::string identity;
  bool flagged = true;
};
CallGlobals new_call_globals_flagged(const std::filesystem::path& root, std::string_view identity);

// Each path joined to the root unless absolute, NUL-terminated.
std::vector<std::string> paths_to_cstring_list(const std::filesystem::path& root,
                                               const std::vector<std::string>& paths);

// What a Vorn call recorded in its event buffer that explains a failure.
struct CallEvent {
  std::string text;    // a text entry, or empty
  std::string detail;  // a detail entry, or empty
};
// The most specific message: the last text or detail recorded, else "error code <n>".
std::string error_display_message(const std::vector<CallEvent>& events, std::int32_t code);

// The Vorn library as the backend's merge-resolve op calls it; the call layer implements it,
// tests give fakes. Safe to call from the blocking pool.
class VornCalls {
 public:
  virtual ~VornCalls() = default;
  // vorn::branch::merge_resolve: the numeric result code (0 = success); the call's events are
  // appended to `events`.
  virtual std::int32_t merge_resolve(const CallGlobals& globals,
                                     const std::vector<std::string>& paths,
                                     std::vector<CallEvent>& events) = 0;
  // "storage-open", "storage-flush", "storage-close" of the project's store.
  virtual void storage_flush(const std::filesystem::path& root) = 0;
};

// The backend op "merge-resolve": resolves the listed paths with their working-tree content in
// the merge in progress, racing the call against the token ("operation cancelled"), then
// flushes the store whatever the outcome. Blocking.
std::expected<void, vcs::VcsErrorKind> merge_resolve_op(VornCalls& calls,
                                                        const std::filesystem::path& root,
                                                        std::string_view identity,
                                                        const std::vector<std::string>& paths,
                                                        const vcs::CancelToken& token);

}  // namespace qm2::vorn_backend
