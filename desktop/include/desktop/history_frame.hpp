#pragma once

// The frame of the commands that change a repository (sync, push, undo, tag deletion, the
// stash commands, the commit and branch commands).
//
// How a command uses it:
//
//   Result body_push(Call& call) {
//     return run_history_command(call, [&](HistoryRun& run) -> Result {
//       // Preconditions: a failure returned here registers no operation.
//       auto git = git_service_of(run);            // "operation not yet supported on ..."
//       if (!git) return std::unexpected(git.error());
//       HistoryOperation op{"push", "Push", "upload", /*cancelable=*/true};
//       auto pushed = run.operate<void>(op, [&](const qm2::vcs::OperationContext& control) {
//         return qm2::git_service::push_operation(**git, ..., control);
//       });
//       if (!pushed) {
//         run.track_failed(pushed.error());  // "operation_failed" (commands that send events)
//         return std::unexpected(pushed.error());
//       }
//       run.track_pushed();                 // "changes_pushed" with the duration bucket
//       return nullptr;
//     });
//   }
//
// The frame writes the start record (target "app", {ev "start", id, cmd}), binds the run id as
// the command-log id for everything the steps start (every git or Vorn run names it as its
// parent), looks the project up ("project <id> is not open"), runs the steps, and writes the
// end record ({ev "end", id, cmd, duration_ms, outcome "ok"} at info, or outcome "fail" with
// the answered error at warning). `operate` registers the operation ("op:started", the calling
// window's label as its context), relays the body's progress as "op:progress", waits until the
// last of it is out, and ends the operation ("op:finished" for every value, "op:failed" with
// the error's failure detail, which is also the text it answers). Usage events go out after
// the operation has ended, so they follow its end event.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <facilities/runtime/clock.hpp>
#include <facilities/text/uuid.hpp>
#include <nlohmann/json.hpp>
#include <qm2-operations/registered_operation.hpp>

#include "desktop/call.hpp"
#include "desktop/cmd_log.hpp"
#include "desktop/project_service.hpp"

namespace qm2::git_service {
class GitService;
}
namespace qm2::vorn_service {
class VornProjectService;
}

namespace desktop {

// The operation a history command registers; its icon is a built-in one.
struct HistoryOperation {
  std::string kind;
  std::string title;
  std::string icon;
  bool cancelable = false;
};

// Where usage events go: an event name and its string properties.
using UsageSink = std::function<void(std::string_view event, const nlohmann::json& properties)>;

// What the frame takes from outside the call. Defaults: the machine's steady clock and the
// call's analytics client (nothing when the command has none).
struct HistoryPorts {
  facilities::runtime::SleepClock* clock = nullptr;
  UsageSink usage;
};

// One run of a history command, as its steps see it. Not thread-safe; lives for the call.
class HistoryRun {
 public:
  HistoryRun(Call& call, std::string run_id, facilities::text::Uuid project_id,
             std::shared_ptr<ProjectService> project, HistoryPorts ports);

  Call& call() const { return *call_; }
  const std::string& run_id() const { return run_id_; }
  const facilities::text::Uuid& project_id() const { return project_id_; }
  ProjectService& project() const { return *project_; }
  const std::shared_ptr<ProjectService>& project_handle() const { return project_; }
  const std::string& project_name() const { return project_name_; }
  qm2::operations::AppHandle& events() const { return *app_; }

  // Registers the operation, runs `body` with its token and progress relay, and ends it. The
  // moment just before registration starts the duration bucket. Blocking.
  template <class T>
  std::expected<T, std::string> operate(
      const HistoryOperation& op, const std::function<std::expected<T, qm2::vcs::VcsErrorKind>(
                                      const qm2::vcs::OperationContext&)>& body) {
    auto spec = operation_spec(op);
    mark_operation_start();
    return qm2::operations::run_registered_operation<T>(app_, call_->state->operations, spec, body);
  }

  // "<1s", "1-5s", "5-30s" or "30s+" for the time since the operation's registration began
  // (since the run began when no operation was registered).
  std::string duration_bucket() const;
  // One usage event; its properties are strings.
  void track(std::string_view event, const nlohmann::json& properties) const;
  // "changes_pushed" with the duration bucket and, when given, `source`.
  void track_pushed(std::optional<std::string_view> source = std::nullopt) const;
  // "operation_failed" with this command's name and the category of `error_text`.
  void track_failed(std::string_view error_text) const;

  // Asks the project's broker before any operation exists and waits for the answer. No broker
  // (nobody listens), a dropped reply or a closed window is Abort. Blocking.
  qm2::vcs::PromptResponse answer(qm2::vcs::Prompt prompt) const;
  // answer() is Continue: any other answer is a refusal. Blocking.
  bool confirmed(qm2::vcs::Prompt prompt) const;

 private:
  qm2::operations::OperationSpec operation_spec(const HistoryOperation& op) const;
  void mark_operation_start();

  Call* call_;
  std::string run_id_;
  facilities::text::Uuid project_id_;
  std::shared_ptr<ProjectService> project_;
  std::string project_name_;
  std::shared_ptr<qm2::operations::AppHandle> app_;
  HistoryPorts ports_;
  facilities::runtime::Clock::time_point started_;
};

// The open project's Git service: "operation not yet supported on Vorn projects" on a Vorn
// project, the command's unavailable text when the project has no real Git service.
std::expected<std::shared_ptr<qm2::git_service::GitService>, std::string> git_service_of(
    const HistoryRun& run);

// The open project's Vorn service: "this operation is Vorn-only" on a Git project, the
// command's unavailable text when the project has no real Vorn service.
std::expected<std::shared_ptr<qm2::vorn_service::VornProjectService>, std::string>
vorn_project_service_of(const HistoryRun& run);

// A Git-only command without the frame (read commands, the sparse commands): the call's
// `projectId` looked up ("project <id> is not open"), then its Git service as git_service_of.
struct GitProjectLookup {
  facilities::text::Uuid id;
  std::shared_ptr<ProjectService> project;
  std::shared_ptr<qm2::git_service::GitService> service;
};
std::expected<GitProjectLookup, std::string> open_git_project_of(const Call& call);

// A question's wait outside any operation: a token of its own and the calling window's label,
// so that closing the window answers it.
qm2::vcs::OperationContext question_context(const Call& call);

using HistorySteps = std::function<CommandResult(HistoryRun& run)>;

// Runs one history command on the call's `projectId`: records, scope, look-up, then `steps`.
// Blocking.
CommandResult run_history_command(Call& call, const HistorySteps& steps, HistoryPorts ports = {});

}  // namespace desktop
