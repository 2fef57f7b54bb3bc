#include "desktop/builtin_commands.hpp"

#include "desktop/call.hpp"

#include <facilities/webview/app.hpp>
#include <qm2-logging/log_bus.hpp>
#include <qm2-operations/app_commands.hpp>

namespace desktop {

std::expected<nlohmann::json, std::string> body_app_capabilities(Call&) {
  // Members sort by name, which is the order the front end expects: cloud, git.
  return nlohmann::json{{"cloud", false}, {"git", false}};
}

std::expected<nlohmann::json, std::string> body_get_video_server(Call& call) {
  if (!call.video_server || !call.video_server->entry) return nullptr;
  const auto& e = *call.video_server->entry;
  return "http://127.0.0.1:" + std::to_string(e.port) + "/video?token=" + e.token + "&path=";
}

std::expected<nlohmann::json, std::string> body_app_version(Call&) { return kProductVersion; }

}  // namespace desktop

namespace desktop {

std::expected<nlohmann::json, std::string> body_log_snapshot(Call&) {
  // Kept in member order (id, ts_ms, level, target, message, fields, kind).
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : qm2::logging::LogBus::instance().snapshot())
    out.push_back(qm2::logging::log_record_json(record));
  return nlohmann::json::parse(out.dump());
}

std::expected<nlohmann::json, std::string> body_log_clear(Call&) {
  qm2::logging::LogBus::instance().clear();
  return nullptr;
}

}  // namespace desktop

namespace desktop {

std::expected<nlohmann::json, std::string> body_stop_bundled_git(Call& call) {
  std::optional<std::filesystem::path> resources;
  if (call.app) {
    if (auto dir = call.app->resource_dir()) resources = *dir;
  }
  qm2::operations::stop_bundled_git(resources);
  return nullptr;
}

}  // namespace desktop
