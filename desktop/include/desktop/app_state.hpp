#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <facilities/runtime/cancellation_token.hpp>
#include <facilities/runtime/clock.hpp>
#include <facilities/runtime/join_handle.hpp>
#include <facilities/runtime/rw_lock.hpp>
#include <facilities/runtime/semaphore.hpp>
#include <facilities/text/uuid.hpp>
#include <nlohmann/json.hpp>
#include <qm2-core/file_metadata.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-file-metadata/extractors/spine_export.hpp>
#include <qm2-file-metadata/provider.hpp>
#include <qm2-file-metadata/scheduler.hpp>
#include <qm2-logging/log_files.hpp>
#include <qm2-operations/app_handle.hpp>
#include <qm2-operations/conversion_cancel.hpp>
#include <qm2-operations/operation_registry.hpp>

#include "desktop/commit_files.hpp"
#include "desktop/media_cache.hpp"
#include "desktop/project_service.hpp"
#include "desktop/terminal.hpp"

namespace facilities::webview {
class App;
}

namespace desktop {

// The optional folders of the 3D toolchain, as tool discovery found them.
struct ToolchainDirs {
  std::optional<std::filesystem::path> f3d_dir;
  std::optional<std::filesystem::path> usd_dir;
  std::shared_ptr<qm2::operations::ConversionCancelRegistry> conversions =
      std::make_shared<qm2::operations::ConversionCancelRegistry>();
};

// One entry of the user-interface contribution list.
struct Contribution {
  std::string slot;
  std::string id;
  std::string label;
  std::string component;
  std::int32_t order = 0;
  std::optional<std::string> path;
};
// {"slot":..,"id":..,"label":..,"component":..,"order":..,"path":..|null}, in that order.
nlohmann::ordered_json contribution_json(const Contribution& c);

// The three built-in entries: Timeline, Locked Files, Project Settings.
std::vector<Contribution> builtin_contributions();

struct UuidLess {
  bool operator()(const facilities::text::Uuid& a, const facilities::text::Uuid& b) const {
    return a.bytes < b.bytes;
  }
};

// A project's background task and the token that cancels it.
struct ProjectTask {
  facilities::runtime::CancellationToken token;
  facilities::runtime::JoinHandle<void> handle;
};

struct AppState;
class VornAuthState;

// What opening a Vorn project needs of the project's Vorn service: the service built for the
// project (its environment, cached state restored from the snapshot or loaded live, sign-in
// hooks, prompt forwarding, watcher and leftover promotions), and the work that starts once it
// is registered. Installed by the Vorn project service; while absent, Vorn projects do not open.
struct VornOpenRequest {
  facilities::text::Uuid id;
  qm2::core::ProjectRecord project;
  std::shared_ptr<AppState> state;
  std::shared_ptr<qm2::operations::AppHandle> app;
  std::shared_ptr<VornAuthState> auth;  // the shell's sign-in record, when it exists
  // The shell whose windows the project's questions go to; null without one (the questions
  // then go to every window through `app`).
  facilities::webview::App* shell = nullptr;
};
struct OpenedVornProject {
  std::shared_ptr<ProjectService> service;  // kind Vorn
  // The first background load of the service's sections, started once registered.
  std::function<void()> background_load;
  // With a remote: installs the state-change hook and the connection listener, then starts the
  // server-notification loop (returning its token and handle). Called at most once per project
  // while its loop runs.
  std::function<ProjectTask()> wire_server_connection;
};
using VornProjectStarter =
    std::function<std::expected<OpenedVornProject, std::string>(const VornOpenRequest& request)>;
inline constexpr const char* kNoVornStarterText =
    "Vorn projects cannot be opened in this build yet";

// The application state the shell holds for the whole run.
struct AppState {
  std::shared_ptr<qm2::core::ProjectStore> projects_db;
  std::vector<Contribution> contributions;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> usd_dir;
  std::shared_ptr<std::atomic<bool>> performance_optimizations =
      std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<qm2::file_metadata::MetadataProvider> metadata_provider;
  std::shared_ptr<const qm2::core::ExtractorRegistry> extractors;
  std::shared_ptr<qm2::file_metadata::ExtractionScheduler> thumbnail_scheduler;
  facilities::runtime::RwLock<
      std::map<facilities::text::Uuid, std::shared_ptr<ProjectService>, UuidLess>>
      open_projects;
  facilities::runtime::RwLock<std::map<facilities::text::Uuid, ProjectTask, UuidLess>>
      project_tasks;
  std::shared_ptr<qm2::operations::OperationRegistry> operations =
      std::make_shared<qm2::operations::OperationRegistry>();
  VornProjectStarter start_vorn_project;
  // Openings of one project run one at a time (never two services, watchers or loops).
  std::mutex openings_mutex;
  std::map<facilities::text::Uuid, std::weak_ptr<std::mutex>, UuidLess> openings;
  // The files changed by the commit lists loaded last.
  std::shared_ptr<CommitFilesCache> commit_files = std::make_shared<CommitFilesCache>();
  // One lock per cache entry being made: a media extraction, a skeletal-animation or a 3D
  // preview.
  std::shared_ptr<KeyedLockRegistry> media_locks = std::make_shared<KeyedLockRegistry>();
  // The 3D conversions: at most two at a time in the whole application, each cancelled by the
  // front end through the request id it chose.
  facilities::runtime::Semaphore conversion_permits{2};
  std::shared_ptr<qm2::operations::ConversionCancelRegistry> conversion_cancels =
      std::make_shared<qm2::operations::ConversionCancelRegistry>();
  // Where the preview command finds the installed Spine editor (its standard places unless a
  // test names its own), and the export's time limit.
  qm2::file_metadata::SpineExportOptions spine_export;
  // What the commands' waits read the time from (a test's manual clock).
  facilities::runtime::SleepClock* clock = &facilities::runtime::system_clock();
  // The integrated terminals: closed all together when the last window is gone.
  TerminalManager terminals;
  // Last, so the log writers outlive everything else in the state.
  std::optional<qm2::logging::LogGuards> log_guards;
};

// Builds the state once at set-up. The error is the failing step's display text.
std::expected<std::shared_ptr<AppState>, std::string> init_app_state(
    ToolchainDirs toolchain, std::optional<std::filesystem::path> mediainfo_dir);

// $QM2_DEFAULT_SERVER when set (even empty), else the built-in address of the cloud service.
std::string default_server_url();

// Six characters from a process-wide counter: aaaaaa, baaaaa, ... (low 30 bits, 5 bits a
// character, lowest first, alphabet a-z then 2-7). Unique within a run. Thread-safe.
std::string new_short_id();
// The encoding of one counter value, for tests.
std::string short_id_for(std::uint64_t n);

// The operation framework's view of the shell: events to every window.
class ShellHandle final : public qm2::operations::AppHandle {
 public:
  explicit ShellHandle(facilities::webview::App& app) : app_(app) {}
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override;
  std::optional<std::filesystem::path> resource_dir() const override;

 private:
  facilities::webview::App& app_;
};

// Sends an event to every window; fails without sending when the name is not a valid event
// name. Thread-safe.
std::expected<void, std::string> emit_app_event(facilities::webview::App& app,
                                                const std::string& event,
                                                const nlohmann::json& payload);

// The "project {id} is not open" look-up of a command's project.
std::expected<std::shared_ptr<ProjectService>, std::string> lookup_project(
    AppState& state, const facilities::text::Uuid& id);

// The name an open project's operations show: the projects database's name, else the
// project's own text.
std::string project_display_name(const AppState& state, const facilities::text::Uuid& id,
                                 const ProjectService& project);

// Answers "abort" to every question that waits for the window `label`, in every open project.
// Questions for other windows, or for none, stay pending.
void release_window_prompts(AppState& state, std::string_view label);

// Cancels every project background task and waits for them in order until `timeout` has passed
// in all; leaves `project_tasks` empty. Returns how many were still running at the deadline.
std::size_t stop_project_tasks(AppState& state, std::chrono::milliseconds timeout);
// The same for tasks already taken out of the state.
std::size_t stop_tasks(std::vector<ProjectTask> tasks, std::chrono::milliseconds timeout);
// How long deleting a project waits for its background task to end.
inline constexpr std::chrono::milliseconds kProjectTaskStopLimit{5000};

}  // namespace desktop
