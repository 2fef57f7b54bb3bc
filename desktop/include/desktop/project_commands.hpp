#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <facilities/runtime/broadcast.hpp>
#include <facilities/webview/invoke.hpp>
#include <nlohmann/json.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-logging/log_bus.hpp>

namespace desktop {

class Call;

// The project registry, the workspace list, contributions, operations, usage events and the
// log view. Each body answers the JSON result or the error text the front end shows.

// Every registered project by name (byte order), each with its folder check; a project
// whose folder is gone has its stored path cleared once.
std::expected<nlohmann::ordered_json, std::string> body_list_projects(Call& call);
// Trims the name; a blank one is refused with "A project name cannot be empty".
std::expected<nlohmann::ordered_json, std::string> body_set_project_name(Call& call);
// Trims the URL; a blank one is stored as NULL. An open Vorn project given a URL that has no
// server wiring yet gets it (its connection listener and notification loop).
std::expected<nlohmann::ordered_json, std::string> body_set_project_remote_url(Call& call);
// Ends what the run holds for the project (task, open service, terminal, snapshot files),
// then deletes its row; true when a row was deleted.
std::expected<nlohmann::ordered_json, std::string> body_delete_project(Call& call);
// The cloud workspaces' projects: this build has no cloud source, so always [].
std::expected<nlohmann::ordered_json, std::string> body_list_workspace_projects(Call& call);
// The contributions of one slot (exact match), by `order`, ties in registration order.
std::expected<nlohmann::ordered_json, std::string> body_get_contributions(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_list_operations(Call& call);
// Removes the operation, cancels its token and sends "op:cancelled" (also for an unknown id).
std::expected<nlohmann::ordered_json, std::string> body_cancel_operation(Call& call);
// Passes "settings_opened" and "view_mode_changed" to usage analytics; drops other names.
std::expected<nlohmann::ordered_json, std::string> body_track_event(Call& call);
// A record of the front end's: level "error", "info", anything else warn; fields scope and
// detail.
std::expected<nlohmann::ordered_json, std::string> body_log_frontend(Call& call);
// Streams every new log record over the channel (forward_log_stream on a task of its own).
std::expected<nlohmann::ordered_json, std::string> body_log_subscribe(Call& call);

// Sends each record of `receiver` on `channel` as {"kind":"record",...}, one {"kind":"lagged"}
// for each gap the receiver fell behind by, until the bus closes, a send fails (the page is
// gone) or `token` is cancelled; then lets go of the receiver. Blocking.
void forward_log_stream(facilities::runtime::BroadcastReceiver<qm2::logging::LogRecord> receiver,
                        const facilities::webview::Channel& channel,
                        const facilities::runtime::CancellationToken& token);

// What the folder check of a project's stored path found.
enum class ProjectFolder {
  Usable,   // a folder holding a ".vorn", ".hvc" or ".git" folder
  Gone,     // absent, not a folder, or a folder without a state folder: the path is stale
  Unknown,  // the check could not tell (access refused, I/O error, a link loop): the path
            // is kept
};
// `stat(2)` as the check uses it: 0, or the errno of the failure.
using FolderStat = std::function<int(const std::filesystem::path& path, struct stat& out)>;
FolderStat real_folder_stat();
ProjectFolder check_project_folder(const std::string& path, const FolderStat& stat_fn);

// The listing's pass over the rows: checks each folder, clears the stored path of a stale
// one (a failure to clear is logged as a warning and the pass goes on) and builds the
// entries in row order. Blocking.
nlohmann::ordered_json clear_stale_project_paths(qm2::core::ProjectStore& store,
                                                 const std::vector<qm2::core::ProjectRecord>& rows,
                                                 const FolderStat& stat_fn);

}  // namespace desktop
