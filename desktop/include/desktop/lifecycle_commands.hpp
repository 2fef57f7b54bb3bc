#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-operations/folder_probe.hpp>
#include <qm2-project-service/create.hpp>

#include "desktop/app_state.hpp"
#include "desktop/project_service.hpp"

namespace desktop {

class Call;

// The project lifecycle's bodies: folder probes, relinking and the drag-out check. Each answers
// the JSON result or the error text the front end shows.

// Creates a project as a registered operation ("clone", titled "Cloning" when the folder holds
// no repository and a remote is given, else "Creating project") and answers its stored row:
// {"id","name","path","remote_url","created_at" (RFC 3339, "Z"),"vcs_type","server_project_id",
// "workspace_id"}. Runs without a Git run context.
std::expected<nlohmann::ordered_json, std::string> body_create_project(Call& call);
// The row as create_project answers it, its texts that are not UTF-8 (a row another program
// wrote) with the replacement character: list_projects writes every row with it.
nlohmann::ordered_json project_record_json(const qm2::core::ProjectRecord& row);

// Opens a registered project: checks its row and folder, settles its kind (stored when it was
// unknown), refuses Git projects, a Vorn folder a clone cut short and one without a readable
// repository identity (kUnreadableVornIdText), starts the Vorn project through the state's starter,
// registers it and starts its background load and, with a remote, its server wiring. An open
// project answers at once (a Git one refreshes when its state is stale). Openings of one
// project run one at a time.
std::expected<nlohmann::ordered_json, std::string> body_open_project(Call& call);
// The lock that gives one project's opening, the setting of its remote and its deletion one
// turn each: a server task started for a project that is being deleted would run until exit.
// Shared while any of them holds it.
std::shared_ptr<std::mutex> opening_lock(AppState& state, const facilities::text::Uuid& id);
// Runs `wire` and keeps the task it returns as the project's server task, unless the project
// has one already (then nothing runs). Checked and stored under the tasks' lock, so that one
// project never gets two. True when it wired.
bool wire_server_connection_once(AppState& state, const facilities::text::Uuid& id,
                                 const std::function<ProjectTask()>& wire);
inline constexpr const char* kGitGateText =
    "This build of Quillmarrow does not support Git projects.";

// The watcher of an open Vorn project: the folder, and of its metadata folder (".hvc" when that
// is a folder, else ".vorn") only the files "current" and "staged" directly in it.
std::expected<qm2::vcs::ProjectWatcher, std::string> start_vorn_project_watcher(
    const std::filesystem::path& root, std::function<void()> on_change,
    qm2::vcs::PauseCount pause_count);

// {"vcs_type":"git"|"vorn"|null,"remote_url":..|null,"empty":bool}, in that order. Never fails;
// a Git folder's remote is not looked up (no Git run context here).
std::expected<nlohmann::ordered_json, std::string> body_detect_local_repo(Call& call);
nlohmann::ordered_json probe_json(const qm2::operations::FolderProbe& probe);

// Points a project at another folder holding a repository of its kind (and, where the stored
// remote tells, the same repository); stores the path as given and the probed kind. A Vorn
// folder whose repository identity ("id" in its metadata folder) is missing, empty or cannot be
// read as a file is refused with kUnreadableVornIdText.
std::expected<nlohmann::ordered_json, std::string> body_relink_project_folder(Call& call);
using qm2::project_service::kUnreadableVornIdText;
// Whether a Vorn remote's last path segment names the repository whose id `repository_id`
// is (ASCII case ignored); a remote that tells nothing matches.
bool vorn_remote_names_repository(const std::optional<std::string>& remote_url,
                                  const std::optional<std::string>& repository_id);

// Which files of an open project may be dragged out: {"status":"ok","absolute_paths":[..]} or
// {"status":"forbidden","reason":"not_on_disk"|"outdated_version"}.
std::expected<nlohmann::ordered_json, std::string> body_resolve_drag_paths(Call& call);
// The drag check on a project folder; `outdated` answers whether a relative path differs from
// its version at the revision (only asked when a revision was given), or the failure text.
// An entry that is absolute or climbs out of the folder ("..") is never on disk: nothing
// outside the project is looked at or handed out.
using OutdatedCheck = std::function<std::expected<bool, std::string>(const std::string& path)>;
std::expected<nlohmann::ordered_json, std::string> resolve_drag_paths(
    const std::filesystem::path& root, const std::vector<std::string>& paths,
    const std::function<std::expected<OutdatedCheck, std::string>()>& revision_check);

}  // namespace desktop
