#include "desktop/builtin_commands.hpp"

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "facilities/json/lossy_dump.hpp"

#include <facilities/webview/app.hpp>
#include <qm2-git-service/timeline_answer.hpp>
#include <qm2-logging/log_bus.hpp>
#include <qm2-operations/app_commands.hpp>

namespace desktop {

std::expected<nlohmann::ordered_json, std::string> body_app_capabilities(Call&) {
  // Members sort by name, which is the order the front end expects: cloud, git.
  return nlohmann::json{{"cloud", false}, {"git", false}};
}

std::expected<nlohmann::ordered_json, std::string> body_get_video_server(Call& call) {
  if (!call.video_server || !call.video_server->entry) return nullptr;
  const auto& e = *call.video_server->entry;
  return "http://127.0.0.1:" + std::to_string(e.port) + "/video?token=" + e.token + "&path=";
}

std::expected<nlohmann::ordered_json, std::string> body_app_version(Call&) {
  return kProductVersion;
}

}  // namespace desktop

namespace desktop {

std::expected<nlohmann::ordered_json, std::string> body_log_snapshot(Call&) {
  // Kept in member order (id, ts_ms, level, target, message, fields, kind).
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : qm2::logging::LogBus::instance().snapshot())
    out.push_back(qm2::logging::log_record_json(record));
  return out;
}

std::expected<nlohmann::ordered_json, std::string> body_log_clear(Call&) {
  qm2::logging::LogBus::instance().clear();
  return nullptr;
}

}  // namespace desktop

namespace desktop {

std::expected<nlohmann::ordered_json, std::string> body_stop_bundled_git(Call& call) {
  std::optional<std::filesystem::path> resources;
  if (call.app) {
    if (auto dir = call.app->resource_dir()) resources = *dir;
  }
  qm2::operations::stop_bundled_git(resources);
  return nullptr;
}

}  // namespace desktop

namespace desktop {

namespace {
std::expected<std::shared_ptr<ProjectService>, std::string> project_of(Call& call) {
  auto id = facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
  if (!id) return std::unexpected(std::string("UUID parsing failed: invalid UUID"));
  return lookup_project(*call.state, *id);
}
}  // namespace

std::expected<nlohmann::ordered_json, std::string> body_save_project_snapshot(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  auto id = *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
  auto path = qm2::core::vcs_cache_path(call.state->data_dir, id, (*project)->kind);
  if (auto written = write_snapshot(capture_snapshot(**project), path); !written)
    return std::unexpected(written.error());
  return nullptr;
}

std::expected<nlohmann::ordered_json, std::string> body_get_timeline_snapshot(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  auto access = require_git_service(**project);
  if (!access) return std::unexpected(access.error());
  auto service = (*access)->git_service();
  if (!service) return std::unexpected(command_unavailable_text(call.name()));
  auto answer = qm2::git_service::timeline_answer(*service, {});
  if (!answer) return std::unexpected(qm2::vcs::display_vcs_error(answer.error()));
  // Git's bytes that are not UTF-8 are replaced here rather than failing the whole answer.
  return nlohmann::ordered_json::parse(
      facilities::json::dump_lossy(qm2::git_service::to_json(*answer)));
}

std::expected<nlohmann::ordered_json, std::string> body_respond_to_prompt(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  // A text that is no answer is refused; the question keeps waiting for a real one.
  const std::string text = call.args.at("response").get<std::string>();
  const auto response = qm2::vcs::prompt_response_from_text(text);
  if (!response) return std::unexpected("unknown prompt response: " + text);
  const ServiceAccess* service = (*project)->service();
  if (const PromptBroker* broker = service ? service->prompts() : nullptr)
    broker->respond(call.args.at("id").get<std::uint64_t>(), *response);
  return nullptr;
}

std::expected<nlohmann::ordered_json, std::string> body_is_snapshot_loaded(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  const ServiceAccess* service = (*project)->service();
  return service != nullptr && service->snapshot_loaded();
}

}  // namespace desktop
