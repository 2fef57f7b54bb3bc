#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// The product version the front end and the start-up record report.
inline constexpr const char* kProductVersion = "1.0.0";

// {"cloud":false,"git":false}: this build offers no cloud features and no Git projects.
std::expected<nlohmann::ordered_json, std::string> body_app_capabilities(Call& call);
// Null while the video-server slot is empty; else
// "http://127.0.0.1:{port}/video?token={token}&path=".
std::expected<nlohmann::ordered_json, std::string> body_get_video_server(Call& call);
// The log bus's ring, oldest first, each record as the front end reads it.
std::expected<nlohmann::ordered_json, std::string> body_log_snapshot(Call& call);
// Empties the ring; null.
std::expected<nlohmann::ordered_json, std::string> body_log_clear(Call& call);
// Ends the processes of the Git bundled in the resource folder; null.
std::expected<nlohmann::ordered_json, std::string> body_stop_bundled_git(Call& call);
// "1.0.0".
std::expected<nlohmann::ordered_json, std::string> body_app_version(Call& call);
// Writes the project's snapshot file now; null.
std::expected<nlohmann::ordered_json, std::string> body_save_project_snapshot(Call& call);
// A Git project's timeline as it opens: the cached snapshot's four lists, the pull preview and
// the stashes (the caches filled when empty).
std::expected<nlohmann::ordered_json, std::string> body_get_timeline_snapshot(Call& call);
// Hands the front end's answer to the question `id` of the project's broker; a text other than
// "continue", "abort" or "bringChanges" answers "abort" (it confirms nothing). Null.
std::expected<nlohmann::ordered_json, std::string> body_respond_to_prompt(Call& call);
// Whether the project's service started from its snapshot file.
std::expected<nlohmann::ordered_json, std::string> body_is_snapshot_loaded(Call& call);

}  // namespace desktop
