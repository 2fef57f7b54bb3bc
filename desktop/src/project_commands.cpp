/*
 * Carries out the commands for stored projects (listing, renaming, setting a remote, deleting) and
 * smaller ones for contributions, operations, usage events and logs. Project rows live in the
 * projects database, while open services and background tasks sit in maps of the application
 * state. Setting a remote and deleting take the same per-project lock, so one finishes before the
 * other begins. Listing also checks the folders on disk and empties stored paths that are surely
 * gone.
 */
#include "desktop/project_commands.hpp"

#include <algorithm>
#include <cerrno>

#include <facilities/runtime/spawn.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-logging/log_bus.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/cmd_log.hpp"
#include "desktop/lifecycle_commands.hpp"
#include "desktop/selection.hpp"
#include "desktop/vorn_service_access.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lg = qm2::logging;
using facilities::text::Uuid;
using Result = std::expected<nlohmann::ordered_json, std::string>;

namespace {

// The row as create_project answers it, its path left empty once the folder is gone.
nlohmann::ordered_json project_entry(const qm2::core::ProjectRecord& row, bool gone,
                                     bool available) {
  nlohmann::ordered_json j = project_record_json(row);
  if (gone) j["path"] = "";
  j["folder_available"] = available;
  return j;
}

// These two errors prove that the name is not there. Others, such as a refused permission, leave
// the question open.
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// A change to a project that has no row would change nothing and answer success.
std::expected<void, std::string> known_project(qm2::core::ProjectStore& store, const Uuid& id) {
  auto row = store.get_project_by_id(id);
  if (!row) return std::unexpected(row.error().display());
  if (!*row)
    return std::unexpected("project " + facilities::text::uuid_to_string(id) + " not found");
  return {};
}

// The front end's cloud source: none in this build.
std::expected<std::vector<nlohmann::ordered_json>, std::string> fetch_workspace_projects() {
  return std::vector<nlohmann::ordered_json>{};
}

// What ends a cloud project's link once no local project names it; nothing to do here.
void release_server_project(const Uuid&, const Uuid&) {}

}  // namespace

FolderStat real_folder_stat() {
  return [](const fs::path& path, struct stat& out) {
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
  };
}

// Gone must rest on certain evidence, because clear_stale_project_paths erases the stored path on
// it. With all three state folders absent the answer is Gone; if one look fails with EACCES and
// the others are absent, it is Unknown.
ProjectFolder check_project_folder(const std::string& path, const FolderStat& stat_fn) {
  if (path.empty()) return ProjectFolder::Gone;
  struct stat st {};
  if (int err = stat_fn(path, st); err != 0)
    return absent(err) ? ProjectFolder::Gone : ProjectFolder::Unknown;
  if (!S_ISDIR(st.st_mode)) return ProjectFolder::Gone;
  bool unsure = false;
  for (const char* name : {".vorn", ".hvc", ".git"}) {
    struct stat inner {};
    int err = stat_fn(fs::path(path) / name, inner);
    // The first state folder found settles the matter, even if an earlier look failed.
    if (err == 0 && S_ISDIR(inner.st_mode)) return ProjectFolder::Usable;
    // A file of that name is no state folder; a look that failed tells nothing.
    if (err != 0 && !absent(err)) unsure = true;
  }
  return unsure ? ProjectFolder::Unknown : ProjectFolder::Gone;
}

nlohmann::ordered_json clear_stale_project_paths(qm2::core::ProjectStore& store,
                                                 const std::vector<qm2::core::ProjectRecord>& rows,
                                                 const FolderStat& stat_fn) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    const ProjectFolder found = check_project_folder(row.path, stat_fn);
    // A row whose path is already empty is also Gone but needs no write.
    if (found == ProjectFolder::Gone && !row.path.empty()) {
      // A failed write is only logged. The entry still shows an empty path, and since the row
      // keeps its old one, the next listing tries again.
      if (auto cleared = store.update_project_path(row.id, ""); !cleared) {
        lg::emit("app", lg::Level::Warn,
                 {{"message", "failed to clear stale project path: " + cleared.error().display()},
                  {"project", row.name}});
      }
    }
    // An Unknown folder keeps its path but is marked unavailable, so a passing disk error does not
    // lose the project's location.
    out.push_back(project_entry(row, found == ProjectFolder::Gone, found == ProjectFolder::Usable));
  }
  return out;
}

Result body_list_projects(Call& call) {
  auto store = call.state->projects_db;
  if (!store) return std::unexpected(std::string("projects database is not open"));
  std::vector<qm2::core::SqlError> unreadable;
  auto rows = store->list_all_projects(&unreadable);
  if (!rows) return std::unexpected(rows.error().display());
  for (const auto& e : unreadable)
    lg::emit("app", lg::Level::Warn,
             {{"message",
               "a stored project row cannot be read and is left out of the list: " + e.display()}});
  // The folder checks touch the disk once or more per project, so they run on the blocking pool.
  // The task owns its rows and its own hold on the store, and the call waits for it.
  auto task = facilities::runtime::spawn_blocking([store, rows = std::move(*rows)] {
    return clear_stale_project_paths(*store, rows, real_folder_stat());
  });
  auto entries = task.join();
  if (!entries) return std::unexpected(std::string("folder check task failed"));
  return std::move(*entries);
}

Result body_set_project_name(Call& call) {
  // Trimming comes before the check, so a name made only of white space is refused too.
  const std::string name(facilities::text::trim_white_space(text_arg(call, "name")));
  if (name.empty()) return std::unexpected(std::string("A project name cannot be empty"));
  if (!call.state->projects_db)
    return std::unexpected(std::string("projects database is not open"));
  const Uuid id = uuid_arg(call, "projectId");
  if (auto known = known_project(*call.state->projects_db, id); !known)
    return std::unexpected(std::move(known.error()));
  if (auto done = call.state->projects_db->update_project_name(id, name); !done)
    return std::unexpected(done.error().display());
  return nullptr;
}

Result body_set_project_remote_url(Call& call) {
  const std::string url(facilities::text::trim_white_space(text_arg(call, "remoteUrl")));
  if (!call.state->projects_db)
    return std::unexpected(std::string("projects database is not open"));
  const Uuid id = uuid_arg(call, "projectId");
  // A deletion waits for the wiring below, or has removed the row before it is checked.
  const auto lock = opening_lock(*call.state, id);
  // `lock` is declared before the guard so that the mutex is still held alive when the guard
  // unlocks it.
  std::lock_guard turn(*lock);
  if (auto known = known_project(*call.state->projects_db, id); !known)
    return std::unexpected(std::move(known.error()));
  // A URL that is empty after trimming is stored as no value, which clears the remote. The wiring
  // below is then skipped.
  auto done = call.state->projects_db->update_project_remote_url(
      id, url.empty() ? std::nullopt : std::optional<std::string>(url));
  if (!done) return std::unexpected(done.error().display());
  // An open Vorn project opened without a server follows its connection from now on.
  if (!url.empty()) {
    if (auto open = lookup_project(*call.state, id);
        open && (*open)->kind == ProjectKind::Vorn && (*open)->vorn) {
      if (auto service = (*open)->vorn->vorn_service())
        wire_server_connection_once(*call.state, id, [&] {
          return wire_vorn_server_connection(service, (*open)->vorn->sign_in_notice(),
                                             event_handle(call), id);
        });
    }
  }
  return nullptr;
}

Result body_delete_project(Call& call) {
  AppState& state = *call.state;
  const Uuid id = uuid_arg(call, "projectId");
  // An opening or a remote being set finishes first, so the task it starts is stopped here.
  const auto lock = opening_lock(state, id);
  std::lock_guard turn(*lock);
  // Read before the removal because the server link and the log line need it afterwards. If it
  // cannot be read, the deletion goes on without those two steps.
  std::optional<qm2::core::ProjectRecord> row;
  if (state.projects_db) {
    if (auto found = state.projects_db->get_project_by_id(id); found) row = std::move(*found);
  }
  {
    // The task is moved out under the write lock and stopped after that lock is released, so the
    // wait does not hold up other users of the task map.
    std::vector<ProjectTask> task;
    {
      auto tasks = state.project_tasks.write();
      if (auto it = tasks->find(id); it != tasks->end()) {
        task.push_back(std::move(it->second));
        tasks->erase(it);
      }
    }
    // Waited for (within a bound) so the task lets go of the project's service before the
    // project's files and rows go.
    stop_tasks(std::move(task), kProjectTaskStopLimit);
  }
  {
    // Declared outside the inner block so that, if this is the last reference, the service is
    // destroyed after the lock on the open projects is released.
    std::shared_ptr<ProjectService> service;
    {
      auto open = state.open_projects.write();
      if (auto it = open->find(id); it != open->end()) {
        service = std::move(it->second);
        open->erase(it);
      }
    }
  }
  state.terminals.remove(id);
  for (auto kind : {qm2::core::VcsType::Git, qm2::core::VcsType::Vorn}) {
    // Both kinds of cache are tried whatever the project used, and a failed removal does not stop
    // the deletion.
    std::error_code ignored;
    fs::remove(qm2::core::vcs_cache_path(state.data_dir, id, kind), ignored);
  }
  // Checked only here, so tasks, service, terminals and caches are cleaned up even when the
  // database is not open and the call ends in an error.
  if (!state.projects_db) return std::unexpected(std::string("projects database is not open"));
  auto deleted = state.projects_db->remove_project(id);
  if (!deleted) return std::unexpected(deleted.error().display());
  if (row && row->server_project_id && row->workspace_id) {
    // Asked after the removal, so the deleted row no longer counts as a user of the server
    // project. If the lookup fails, nothing is released.
    if (auto linked = state.projects_db->workspace_server_project_ids(*row->workspace_id); linked) {
      if (std::find(linked->begin(), linked->end(), *row->server_project_id) == linked->end())
        release_server_project(*row->workspace_id, *row->server_project_id);
    }
  }
  if (row)
    lg::emit("app", lg::Level::Info,
             {{"message", "deleted project"}, {"name", row->name}, {"path", row->path}});
  return *deleted;
}

Result body_list_workspace_projects(Call&) {
  auto projects = fetch_workspace_projects();
  if (!projects) return std::unexpected(projects.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& p : *projects) out.push_back(std::move(p));
  return out;
}

Result body_get_contributions(Call& call) {
  const std::string slot = text_arg(call, "slot");
  std::vector<Contribution> kept;
  for (const auto& c : call.state->contributions)
    if (c.slot == slot) kept.push_back(c);
  // The stable sort keeps equal orders in their listed sequence: a with 2, b with 1 and c with 1
  // come out as b, c, a.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Contribution& a, const Contribution& b) { return a.order < b.order; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : kept) out.push_back(contribution_json(c));
  return out;
}

Result body_list_operations(Call& call) {
  return qm2::operations::list_operations_json(*call.state->operations);
}

Result body_cancel_operation(Call& call) {
  const std::string id = facilities::text::uuid_to_string(uuid_arg(call, "id"));
  return run_with_command_log("cancel_operation", [&]() -> Result {
    auto handle = event_handle(call);
    call.state->operations->op_cancel(*handle, id);
    return nullptr;
  });
}

Result body_track_event(Call& call) {
  const std::string name = text_arg(call, "name");
  nlohmann::json props = nlohmann::json::object();
  if (auto it = call.args.find("props"); it != call.args.end() && !it->is_null()) {
    // Props are checked before the event name, so a value that is not an object is an error even
    // for an event that would be dropped.
    if (!it->is_object())
      return std::unexpected("invalid args `props` for command `track_event`: invalid type: " +
                             describe_unexpected(*it) + ", expected a map");
    props = *it;
  }
  // Only these two names are passed on. Any other is logged and answered as success, so the caller
  // sees no failure.
  if (name != "settings_opened" && name != "view_mode_changed") {
    lg::emit("app", lg::Level::Debug,
             {{"message", "track_event: unknown event dropped"}, {"event", name}});
    return nullptr;
  }
  if (call.telemetry) qm2::telemetry::telemetry_track(*call.telemetry, name, props);
  return nullptr;
}

Result body_log_frontend(Call& call) {
  const std::string level = text_arg(call, "level");
  // Any level other than "error" or "info" is logged as a warning, "debug" included.
  const lg::Level chosen = level == "error"  ? lg::Level::Error
                           : level == "info" ? lg::Level::Info
                                             : lg::Level::Warn;
  std::string detail;
  if (auto it = call.args.find("detail"); it != call.args.end() && it->is_string())
    detail = it->get<std::string>();
  lg::emit("app", chosen,
           {{"message", text_arg(call, "message")},
            {"scope", text_arg(call, "scope")},
            {"detail", detail}});
  return nullptr;
}

// Runs until the channel refuses a message or the receiver ends with an error other than Lagged.
// After a lag it sends a notice in place of the lost records and goes on reading.
void forward_log_stream(facilities::runtime::BroadcastReceiver<lg::LogRecord> receiver,
                        const facilities::webview::Channel& channel,
                        const facilities::runtime::CancellationToken& token) {
  for (;;) {
    auto next = receiver.recv(token);
    if (next) {
      if (!channel.send(lg::log_record_stream_json(*next))) return;
      continue;
    }
    if (next.error().kind != facilities::runtime::BroadcastRecvErrorKind::Lagged) return;
    if (!channel.send(lg::log_lagged_stream_json())) return;
  }
}

Result body_log_subscribe(Call& call) {
  auto it = call.channels.find("channel");
  if (it == call.channels.end())
    return std::unexpected(std::string("no channel for the log stream"));
  // Subscribing before the task starts means that records logged between this answer and the
  // task's first read still reach the receiver.
  auto receiver = lg::LogBus::instance().subscribe();
  // The pool's shutdown cancels the task's token, which ends the wait for the next record.
  facilities::runtime::spawn_blocking(
      [receiver = std::move(receiver),
       channel = it->second](const facilities::runtime::CancellationToken& token) mutable {
        forward_log_stream(std::move(receiver), channel, token);
      })
      .detach();
  return nullptr;
}

}  // namespace desktop
