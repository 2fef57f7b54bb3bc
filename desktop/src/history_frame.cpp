/*
 * Carries one history command from project lookup to result. run_history_command finds the
 * project, builds a HistoryRun around it and passes that run to the supplied steps, all inside the
 * command log. The steps use the run to describe operations, ask the user questions and report
 * telemetry, and reach their service through git_service_of or vorn_project_service_of. Failures
 * travel back as text in std::expected. The run keeps a plain pointer to the Call, so the Call
 * must outlive it.
 */
#include "desktop/history_frame.hpp"

#include <facilities/text/uuid.hpp>
#include <qm2-logging/command_run.hpp>
#include <qm2-telemetry/telemetry.hpp>

#include "desktop/app_state.hpp"
#include "desktop/command_table.hpp"
#include "desktop/git_service_access.hpp"
#include "desktop/vorn_service_access.hpp"

namespace desktop {

namespace {

// A clock set in the ports wins, so elapsed times can be driven from outside; otherwise the system
// clock serves.
facilities::runtime::SleepClock& clock_of(const HistoryPorts& ports) {
  return ports.clock ? *ports.clock : facilities::runtime::system_clock();
}

}  // namespace

// Members initialise in the order the class declares them, so project_id_ and project_ must be
// declared before project_name_, and ports_ before started_. The timer starts here, so without a
// later mark_operation_start durations count from the run's creation.
HistoryRun::HistoryRun(Call& call, std::string run_id, facilities::text::Uuid project_id,
                       std::shared_ptr<ProjectService> project, HistoryPorts ports)
    : call_(&call),
      run_id_(std::move(run_id)),
      project_id_(project_id),
      project_(std::move(project)),
      project_name_(project_display_name(*call.state, project_id_, *project_)),
      app_(event_handle(call)),
      ports_(std::move(ports)),
      started_(clock_of(ports_).now()) {}

qm2::operations::OperationSpec HistoryRun::operation_spec(const HistoryOperation& op) const {
  auto spec = qm2::operations::new_operation_spec(op.kind, op.title, project_id_, project_name_,
                                                  qm2::operations::OperationIcon::builtin(op.icon));
  spec.cancelable = op.cancelable;
  spec.context_text = call_->window;
  return spec;
}

// Restarts the timer, so duration_bucket leaves out what came before the operation, such as
// waiting for an answer.
void HistoryRun::mark_operation_start() { started_ = clock_of(ports_).now(); }

std::string HistoryRun::duration_bucket() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_of(ports_).now() - started_);
  return std::string(qm2::telemetry::duration_bucket(elapsed));
}

// A usage port replaces the call's telemetry entirely; with neither set, the event is dropped.
void HistoryRun::track(std::string_view event, const nlohmann::json& properties) const {
  if (ports_.usage) {
    ports_.usage(event, properties);
    return;
  }
  if (call_->telemetry) qm2::telemetry::telemetry_track(*call_->telemetry, event, properties);
}

void HistoryRun::track_pushed(std::optional<std::string_view> source) const {
  nlohmann::json properties = {{"duration_bucket", duration_bucket()}};
  if (source) properties["source"] = std::string(*source);
  track("changes_pushed", properties);
}

// The error text is reduced to a category here and is not itself part of the event.
void HistoryRun::track_failed(std::string_view error_text) const {
  track("operation_failed",
        {{"operation", call_->name()},
         {"error_category", std::string(qm2::telemetry::telemetry_error_category(error_text))}});
}

qm2::vcs::OperationContext question_context(const Call& call) {
  qm2::vcs::OperationContext ctx;
  // Copies the window text into shared ownership, so the context does not depend on the call
  // staying alive.
  if (call.window) ctx.text = std::make_shared<const std::string>(*call.window);
  return ctx;
}

qm2::vcs::PromptResponse HistoryRun::answer(qm2::vcs::Prompt prompt) const {
  const ServiceAccess* service = project_->service();
  const PromptBroker* broker = service ? service->prompts() : nullptr;
  // Without a service or a broker nobody can be asked, so the question counts as answered with
  // Abort. confirmed then yields false, and a step guarded by it does not run.
  if (!broker) return qm2::vcs::PromptResponse::Abort;
  return broker->request(std::move(prompt), question_context(*call_));
}

bool HistoryRun::confirmed(qm2::vcs::Prompt prompt) const {
  return answer(std::move(prompt)) == qm2::vcs::PromptResponse::Continue;
}

namespace {

// An error from require_git_service passes through unchanged, while a null access or null service
// becomes the command's unavailable text. A success therefore never holds a null pointer.
std::expected<std::shared_ptr<qm2::git_service::GitService>, std::string> git_service_in(
    const ProjectService& project, const Call& call) {
  auto git = require_git_service(project);
  if (!git) return std::unexpected(std::move(git.error()));
  auto service = *git ? (*git)->git_service() : nullptr;
  if (!service) return std::unexpected(command_unavailable_text(call.name()));
  return service;
}

}  // namespace

std::expected<std::shared_ptr<qm2::git_service::GitService>, std::string> git_service_of(
    const HistoryRun& run) {
  return git_service_in(run.project(), run.call());
}

std::expected<std::shared_ptr<qm2::vorn_service::VornProjectService>, std::string>
vorn_project_service_of(const HistoryRun& run) {
  auto access = require_vorn_service(run.project());
  if (!access) return std::unexpected(std::move(access.error()));
  auto service = *access ? (*access)->vorn_service() : nullptr;
  if (!service) return std::unexpected(command_unavailable_text(run.call().name()));
  return service;
}

// The parsed id is dereferenced without a test, so projectId must have passed its form check
// before this is called.
std::expected<GitProjectLookup, std::string> open_git_project_of(const Call& call) {
  const auto id = *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
  auto project = lookup_project(*call.state, id);
  if (!project) return std::unexpected(std::move(project.error()));
  auto service = git_service_in(**project, call);
  if (!service) return std::unexpected(std::move(service.error()));
  return GitProjectLookup{id, std::move(*project), std::move(*service)};
}

CommandResult run_history_command(Call& call, const HistorySteps& steps, HistoryPorts ports) {
  return run_with_command_log(call.name(), [&]() -> CommandResult {
    // The dispatcher has checked the argument's form already.
    const auto id = *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
    auto project = lookup_project(*call.state, id);
    if (!project) return std::unexpected(std::move(project.error()));
    HistoryRun run(call, qm2::logging::current_parent_context_id(), id, std::move(*project),
                   std::move(ports));
    return steps(run);
  });
}

}  // namespace desktop
