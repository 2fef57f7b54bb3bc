#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <facilities/text/uuid.hpp>
#include <facilities/webview/invoke.hpp>
#include <facilities/webview/managed_values.hpp>
#include <nlohmann/json.hpp>
#include <qm2-operations/app_handle.hpp>
#include <qm2-operations/conversion_cancel.hpp>

#include "desktop/command_table.hpp"
#include "desktop/managed.hpp"
#include "desktop/selection.hpp"

namespace facilities::webview {
class App;
}

namespace desktop {

struct AppState;

// One decoded call, as a command body sees it.
class Call {
 public:
  explicit Call(const CommandSpec& spec) : spec_(&spec) {}
  const CommandSpec& spec() const { return *spec_; }
  const std::string& name() const { return spec_->name; }

  // Decoded JSON arguments by key; an absent optional argument has no member.
  nlohmann::json args = nlohmann::json::object();
  std::map<std::string, facilities::webview::Channel> channels;
  std::optional<CommitSelection> selection;
  std::optional<HighlightSelection> highlight;

  std::shared_ptr<AppState> state;
  std::shared_ptr<Telemetry> telemetry;
  std::shared_ptr<VornAuthState> vorn_auth;
  std::shared_ptr<RegionCaptureSlot> session;
  std::shared_ptr<VideoServerSlot> video_server;
  std::optional<std::string> window;
  facilities::webview::App* app = nullptr;  // null when dispatched without a shell (tests)
  // The shell's registry of managed values, for bodies that look one up only when present.
  facilities::webview::ManagedValues* managed = nullptr;
  // Where the call's operation and state events go: the shell's windows, or a test's handle.
  std::shared_ptr<qm2::operations::AppHandle> handle;
  // For the one command whose error is a record: the value the call is rejected with in place
  // of the body's error text (which the command log keeps).
  std::optional<nlohmann::ordered_json> error_value;
  // CommandSpec::registers_conversion: the cancel registration the dispatcher made for the
  // call's request id when it arrived; the body takes it over.
  std::optional<qm2::operations::ConversionCancelGuard> conversion;

 private:
  const CommandSpec* spec_;
};

// Argument readers for bodies: the dispatcher has checked each argument's form already, so a
// required argument is present and of its type. An optional one absent or null reads as none.
facilities::text::Uuid uuid_arg(const Call& call, const char* key);
std::string text_arg(const Call& call, const char* key);
std::optional<std::string> optional_text_arg(const Call& call, const char* key);
std::optional<bool> optional_bool_arg(const Call& call, const char* key);
// A path the page sent, checked before any work: the system calls would read it only up to a
// NUL byte, another file than the page named. "invalid path: <path>". The dispatcher applies it
// to every argument of the path kinds, before the body runs.
std::expected<void, std::string> check_path_text(std::string_view path);
// A folder path the page sent: check_path_text, and a relative one (refused when `absolute`)
// would be the process's folder's, whatever that is. "invalid path: <path>".
std::expected<void, std::string> check_folder_path(const std::string& path, bool absolute);
// The folder of a project the projects database keeps: check_folder_path (absolute), and text
// the list of projects can write (valid UTF-8): one that is not would fail every later list of
// every project. "A project folder's path must be valid UTF-8" for that.
std::expected<void, std::string> check_project_folder_path(const std::string& path);
// A list of texts with every repeat left out (first occurrences, in their order): a page can
// send one id many thousand times, and each would cost a run of its own.
std::vector<std::string> distinct_texts_arg(const Call& call, const char* key);

// Where a call's events go: its handle, or, for a call dispatched without a shell, a handle
// that drops them.
std::shared_ptr<qm2::operations::AppHandle> event_handle(const Call& call);

}  // namespace desktop
