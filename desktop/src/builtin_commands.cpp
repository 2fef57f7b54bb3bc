#include "desktop/builtin_commands.hpp"

#include "desktop/call.hpp"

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
