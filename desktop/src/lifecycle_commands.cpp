/*
 * Answers the commands that create, open, probe and relink projects, and turns project paths into
 * absolute ones for a drag. The command bodies read their arguments from the Call, check them, and
 * return JSON or an error text. Opening builds a running Vorn service, lists it among the open
 * projects in AppState and may start its connection loop. A per-project mutex, taken before the
 * row is read, keeps two opens of the same project from overlapping.
 */
#include "desktop/lifecycle_commands.hpp"

#include <sys/stat.h>

#include <facilities/text/rfc3339.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-core/url_match.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/provider/queries.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-operations/operation_error.hpp>
#include <qm2-operations/operation_registry.hpp>
#include <qm2-project-service/create.hpp>
#include <qm2-telemetry/telemetry.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vcs/vcs_kind.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lg = qm2::logging;
using facilities::text::Uuid;
using nlohmann::ordered_json;
using Result = std::expected<ordered_json, std::string>;

namespace {

std::string not_found_text(const Uuid& id) {
  return "project " + facilities::text::uuid_to_string(id) + " not found";
}

// An unset kind stays unset, so callers can tell a folder without a repository from either kind.
std::optional<qm2::core::VcsType> core_kind(std::optional<qm2::vcs::VcsKind> kind) {
  if (!kind) return std::nullopt;
  return *kind == qm2::vcs::VcsKind::Git ? qm2::core::VcsType::Git : qm2::core::VcsType::Vorn;
}

// An unset kind names both, because a project row without a kind may be relinked to either.
std::string kind_name(std::optional<qm2::core::VcsType> kind) {
  if (!kind) return "Git or Vorn";
  return *kind == qm2::core::VcsType::Git ? "Git" : "Vorn";
}

// True when the entry names something below the folder: relative, and no ".." step.
bool stays_inside(const std::string& entry) {
  if (!entry.empty() && entry.front() == '/') return false;
  std::size_t start = 0;
  // The bound includes size() so that the empty part after a trailing slash is visited too. For
  // "a/../b" the parts are "a" (0 to 1) and ".." (2 to 4), and the second returns false. A name
  // such as "..x" is three characters long and passes. An empty entry also passes and stands for
  // the root itself.
  while (start <= entry.size()) {
    std::size_t end = entry.find('/', start);
    if (end == std::string::npos) end = entry.size();
    if (entry.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// A refusal is a successful answer with a status and a reason, not an error, so the caller can
// branch on it.
ordered_json forbidden(const char* reason) {
  ordered_json j;
  j["status"] = "forbidden";
  j["reason"] = reason;
  return j;
}

}  // namespace

// Unset values are written as null instead of being left out, so the answer has the same keys for
// every folder.
ordered_json probe_json(const qm2::operations::FolderProbe& probe) {
  ordered_json j;
  const auto kind = core_kind(probe.vcs);
  j["vcs_type"] =
      kind ? ordered_json(std::string(qm2::core::vcs_type_text(*kind))) : ordered_json(nullptr);
  j["remote_url"] = probe.remote_url ? ordered_json(facilities::text::utf8_lossy(*probe.remote_url))
                                     : ordered_json(nullptr);
  j["empty"] = probe.empty;
  return j;
}

ordered_json project_record_json(const qm2::core::ProjectRecord& row) {
  auto optional_uuid = [](const std::optional<Uuid>& id) -> ordered_json {
    if (!id) return nullptr;
    return facilities::text::uuid_to_string(*id);
  };
  // A stored text that is not UTF-8 (another program's or a damaged row) is shown with the
  // replacement character: the row stays listed, and so removable, and fails no answer.
  using facilities::text::utf8_lossy;
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the answer.
  ordered_json j;
  j["id"] = facilities::text::uuid_to_string(row.id);
  j["name"] = utf8_lossy(row.name);
  j["path"] = utf8_lossy(row.path);
  j["remote_url"] =
      row.remote_url ? ordered_json(utf8_lossy(*row.remote_url)) : ordered_json(nullptr);
  j["created_at"] = facilities::text::format_rfc3339(
      row.created_at, facilities::text::FractionDigits::Shortest, facilities::text::UtcMark::Z);
  j["vcs_type"] = row.vcs_type ? ordered_json(std::string(qm2::core::vcs_type_text(*row.vcs_type)))
                               : ordered_json(nullptr);
  j["server_project_id"] = optional_uuid(row.server_project_id);
  j["workspace_id"] = optional_uuid(row.workspace_id);
  return j;
}

Result body_create_project(Call& call) {
  namespace ps = qm2::project_service;
  AppState& state = *call.state;
  const std::string name = text_arg(call, "name");
  const std::string path = text_arg(call, "path");
  if (auto checked = check_project_folder_path(path); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto remote = optional_text_arg(call, "remoteUrl");
  std::optional<qm2::core::VcsType> vcs;
  if (auto kind = optional_text_arg(call, "vcs"))
    vcs = *kind == "git" ? qm2::core::VcsType::Git : qm2::core::VcsType::Vorn;

  // A failed refresh does not stop the creation. It is logged, and the request still carries
  // sign_in, which can offer an interactive login.
  if (remote && qm2::core::is_vorn_remote_address(*remote)) {
    if (auto fresh = vorn_ensure_fresh(call.vorn_auth, *remote, true); !fresh)
      lg::emit(
          "app", lg::Level::Warn,
          {{"message", "vorn ensure_fresh before create failed (continuing): " + fresh.error()}});
  }
  // Probed before the operation starts, because the title and the telemetry event depend on it. A
  // remote together with a folder that holds no repository means a clone; a remote given for a
  // folder that already has one still counts as creating.
  const auto probe = qm2::operations::probe_folder(path, nullptr);
  const bool cloning = !probe.vcs && remote;

  ps::CreateProjectRequest request;
  request.projects = state.projects_db;
  request.name = name;
  request.path = path;
  request.remote_url = remote;
  request.sparse = optional_bool_arg(call, "sparse").value_or(false);
  if (auto workspace = optional_text_arg(call, "workspaceId"))
    if (auto parsed = facilities::text::parse_uuid(*workspace)) request.workspace_id = *parsed;
  request.provision = optional_bool_arg(call, "provisionVorn").value_or(false);
  request.vcs = vcs;
  request.clone_marker_dir = state.data_dir / "clones";
  // Copies the shared pointer into the callback, which then keeps the sign-in record alive without
  // referring to the Call.
  request.sign_in = [auth =
                         call.vorn_auth](std::string_view url) -> std::expected<void, std::string> {
    auto done = vorn_interactive_login(auth, url, qm2::operations::LoginOfferMode::OncePerIdentity);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  };

  auto app = event_handle(call);
  auto spec = qm2::operations::new_operation_spec(
      "clone", cloning ? "Cloning" : "Creating project", Uuid{}, name,
      qm2::operations::OperationIcon::builtin("download"));
  // Only an explicit choice of Vorn turns cancelling off; Git and an unset kind leave it on.
  spec.cancelable = vcs != qm2::core::VcsType::Vorn;
  spec.context_text = call.window;
  auto [sender, receiver] = qm2::vcs::new_progress_relay();
  auto [op_id, token] = state.operations->op_start(*app, spec);
  auto forwarder =
      qm2::operations::spawn_relay_forwarder(app, std::move(receiver), state.operations, op_id);
  // The lambda bounds the life of the progress sender. The forwarder reads until the relay closes,
  // so request.op must be cleared before forwarder.join(), or the join would go on waiting.
  // Joining before op_finish or op_fail lets the last progress arrive while the operation is still
  // running.
  auto created = [&] {
    request.op = qm2::vcs::OperationContext{token, std::move(sender), nullptr};
    auto out = ps::create_project(request);
    request.op = {};  // the relay's last sender goes with it
    return out;
  }();
  (void)forwarder.join();
  if (!created) {
    // The operation shows the underlying cause when there is one, while the command's caller gets
    // the display text of the whole creation error.
    const auto* cause = created.error().cause();
    state.operations->op_fail(
        *app, op_id,
        cause ? qm2::operations::operation_error_text(*cause) : created.error().display());
    return std::unexpected(created.error().display());
  }
  state.operations->op_finish(*app, op_id);
  lg::emit("app", lg::Level::Info,
           {{"message", "created project"}, {"name", name}, {"path", path}});
  if (call.telemetry) {
    // A clone is reported as joining a project, everything else as creating one. Neither event
    // carries the name, the path or the remote address.
    if (cloning) {
      qm2::telemetry::telemetry_track(*call.telemetry, "project_joined", nlohmann::json::object());
    } else {
      const std::string kind =
          created->vcs_type ? std::string(qm2::core::vcs_type_text(*created->vcs_type)) : "unknown";
      qm2::telemetry::telemetry_track(*call.telemetry, "project_created",
                                      nlohmann::json{{"vcs", kind}});
    }
  }
  return project_record_json(*created);
}

std::expected<qm2::vcs::ProjectWatcher, std::string> start_vorn_project_watcher(
    const fs::path& root, std::function<void()> on_change, qm2::vcs::PauseCount pause_count) {
  qm2::vcs::WatchFilter filter{qm2::vcs::vorn_state_folder(root), {"current", "staged"}, {}};
  return qm2::vcs::start_project_watcher(root, std::move(filter), std::move(on_change),
                                         std::move(pause_count));
}

// Hands out one mutex per project id. The map holds weak pointers, so a mutex lives only while
// some caller keeps the returned pointer, and a later call puts a new one into the expired slot.
// Callers must therefore hold the pointer for as long as they hold the lock. openings_mutex covers
// just this lookup, so a long open of one project does not block the lookup for another.
std::shared_ptr<std::mutex> opening_lock(AppState& state, const Uuid& id) {
  std::lock_guard guard(state.openings_mutex);
  auto& slot = state.openings[id];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

namespace {

// An empty path, a missing folder and a folder without a detectable repository all count as
// unavailable. The error_code form makes a failed look at the folder false instead of an
// exception.
bool folder_available(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec) && qm2::vcs::detect_vcs(path).has_value();
}

}  // namespace

Result body_open_project(Call& call) {
  AppState& state = *call.state;
  const Uuid id = uuid_arg(call, "projectId");
  if (!state.projects_db) return std::unexpected(std::string("projects database is not open"));
  // Taken before the row is read: a deletion that ran meanwhile has removed it.
  const auto lock = opening_lock(state, id);
  std::unique_lock opening(*lock);
  auto row = state.projects_db->get_project_by_id(id);
  if (!row) return std::unexpected(row.error().display());
  if (!*row) return std::unexpected(not_found_text(id));
  qm2::core::ProjectRecord project = std::move(**row);
  if (!folder_available(project.path))
    return std::unexpected("project folder is not available for " + project.name);

  // Opening a project that is already open succeeds without starting it again. For a Git project
  // with a live service it also starts a refresh.
  if (auto open = lookup_project(state, id)) {
    if ((*open)->kind == ProjectKind::Git && (*open)->git) {
      if (auto service = (*open)->git->git_service()) qm2::git_service::start_open_refresh(service);
    }
    return nullptr;
  }
  // A row without a kind takes it from the folder. The kind is stored at once, so it is kept even
  // when a later check refuses the open.
  if (!project.vcs_type) {
    auto kind = qm2::vcs::detect_vcs(project.path);
    if (!kind) return std::unexpected(qm2::vcs::display_vcs_error(kind.error()));
    project.vcs_type =
        *kind == qm2::vcs::VcsKind::Git ? qm2::core::VcsType::Git : qm2::core::VcsType::Vorn;
    if (auto stored = state.projects_db->update_project_vcs_type(id, *project.vcs_type); !stored)
      return std::unexpected(stored.error().display());
  }
  // Only Vorn projects get past this point. A Git project that is not already open is answered
  // with kGitGateText, even when its kind was stored just above.
  if (*project.vcs_type == qm2::core::VcsType::Git)
    return std::unexpected(std::string(kGitGateText));
  // A folder a clone cut short holds part of the tree and never loads: the open says so, and
  // no project is shown whose every load would fail.
  if (qm2::project_service::cut_vorn_clone(project.path))
    return std::unexpected(std::string(qm2::project_service::cut_vorn_clone_text()));
  if (!state.start_vorn_project) return std::unexpected(std::string(kNoVornStarterText));
  // The identity is read only to learn whether it can be read; its value is not used. An
  // unreadable working copy is thus refused before any service is started.
  if (auto identity = qm2::project_service::readable_vorn_identity(project.path); !identity)
    return std::unexpected(std::move(identity.error()));

  auto app = event_handle(call);
  // open_project does not name the sign-in record among its managed values.
  std::shared_ptr<VornAuthState> auth = call.vorn_auth;
  if (!auth && call.managed) auth = call.managed->get<VornAuthState>();
  auto opened =
      state.start_vorn_project(VornOpenRequest{id, project, call.state, app, auth, call.app});
  if (!opened) return std::unexpected(std::move(opened.error()));
  {
    // The inner block ends the write access before the background load and the connection start,
    // so neither runs while it is held. By then the project is already listed.
    auto services = state.open_projects.write();
    services->insert_or_assign(id, opened->service);
  }
  if (opened->background_load) opened->background_load();
  // A project works against the server its working copy names even while its row names none
  // (made here, then published): its connection is followed as well.
  if (opened->wire_server_connection &&
      (project.remote_url || qm2::operations::read_vorn_server_url(project.path)))
    wire_server_connection_once(state, id, opened->wire_server_connection);
  // Released only once the project is listed and its connection loop started, so an open of the
  // same id that waited here finds it through lookup_project and returns early. Logging and
  // telemetry need no lock.
  opening.unlock();
  lg::emit("app", lg::Level::Info,
           {{"message", "opened project"}, {"name", project.name}, {"path", project.path}});
  if (call.telemetry)
    qm2::telemetry::telemetry_track(*call.telemetry, "project_opened", nlohmann::json::object());
  return nullptr;
}

// Returns true only when this call started the loop. wire runs while the write access to
// project_tasks is held, so it must not ask for that access itself.
bool wire_server_connection_once(AppState& state, const Uuid& id,
                                 const std::function<ProjectTask()>& wire) {
  // Checked and started under the loops' lock: one loop per project.
  auto loops = state.project_tasks.write();
  if (loops->contains(id)) return false;
  loops->insert_or_assign(id, wire());
  return true;
}

Result body_detect_local_repo(Call& call) {
  const std::string path = text_arg(call, "path");
  if (auto checked = check_folder_path(path, false); !checked)
    return std::unexpected(std::move(checked.error()));
  // A folder without a repository is a normal answer here, with vcs_type set to null, and not an
  // error.
  return probe_json(qm2::operations::probe_folder(path, nullptr));
}

bool vorn_remote_names_repository(const std::optional<std::string>& remote_url,
                                  const std::optional<std::string>& repository_id) {
  if (!remote_url) return true;
  std::string_view rest = facilities::text::trim_white_space(*remote_url);
  bool vorn = false;
  // Each entry includes "://", so none is a prefix of another and their order does not matter. The
  // match is case-sensitive, and an address with any other scheme is not judged.
  for (std::string_view scheme : {"vorn://", "vorns://", "grpc://", "grpcs://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      vorn = true;
      break;
    }
  }
  if (!vorn) return true;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const auto last = path.rfind('/'); last != std::string_view::npos)
    path = path.substr(last + 1);
  if (path.empty() || !repository_id) return true;
  const std::string_view id = facilities::text::trim_white_space(*repository_id);
  if (id.size() != path.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale: 'A' is 65, and 65 + 32 is
    // 97, which is 'a'. Other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(id[i]) != lower(path[i])) return false;
  }
  return true;
}

// Points an existing project at another folder. All checks come before the first write, so a
// refused folder leaves the row as it was.
Result body_relink_project_folder(Call& call) {
  const Uuid id = uuid_arg(call, "projectId");
  const std::string path = text_arg(call, "path");
  if (auto checked = check_project_folder_path(path); !checked)
    return std::unexpected(std::move(checked.error()));
  auto& store = call.state->projects_db;
  if (!store) return std::unexpected(std::string("projects database is not open"));
  auto row = store->get_project_by_id(id);
  if (!row) return std::unexpected(row.error().display());
  if (!*row) return std::unexpected(not_found_text(id));
  // Refers into row, which must stay alive to the end. The name in the log line is the one read
  // here.
  const qm2::core::ProjectRecord& project = **row;

  const auto probe = qm2::operations::probe_folder(path, nullptr);
  const auto probed = core_kind(probe.vcs);
  // A row without a kind accepts either sort of repository; a row with one accepts only the same
  // kind.
  if (!probed || (project.vcs_type && *project.vcs_type != *probed))
    return std::unexpected("This folder is not a " + kind_name(project.vcs_type) + " repository");
  if (*probed == qm2::core::VcsType::Vorn) {
    const auto repository_id = qm2::project_service::readable_vorn_identity(path);
    if (!repository_id) return std::unexpected(repository_id.error());
    if (!vorn_remote_names_repository(project.remote_url, *repository_id))
      return std::unexpected(std::string("This is not the right Vorn repository"));
  } else if (qm2::core::remote_mismatch_message(project.remote_url, probe.remote_url)) {
    // The mismatch text is used only as a yes or no, and the user gets this fixed sentence
    // instead.
    return std::unexpected(std::string("This is not the right Git repository"));
  }
  if (auto done = store->update_project_path(id, path); !done)
    return std::unexpected(done.error().display());
  // This fills in the kind for a row that had none; for other rows it writes the value already
  // there.
  if (auto done = store->update_project_vcs_type(id, *probed); !done)
    return std::unexpected(done.error().display());
  lg::emit("app", lg::Level::Info,
           {{"message", "relinked project folder"}, {"name", project.name}, {"path", path}});
  return nullptr;
}

// All or nothing: the first entry that fails decides the whole answer, and no partial list is
// returned. Every path is checked on disk before revision_check is called, so a list already
// refused never causes a service lookup or a comparison.
Result resolve_drag_paths(
    const fs::path& root, const std::vector<std::string>& paths,
    const std::function<std::expected<OutdatedCheck, std::string>()>& revision_check) {
  ordered_json absolute = ordered_json::array();
  for (const std::string& entry : paths) {
    if (!stays_inside(entry)) return forbidden("not_on_disk");
    const fs::path joined = root / entry;
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as not on disk.
    if (::stat(joined.c_str(), &st) != 0) return forbidden("not_on_disk");
    absolute.push_back(facilities::text::path_to_utf8_lossy(joined));
  }
  // An empty function skips the comparison, and the files are accepted as they are on disk.
  // Otherwise it is called once, and the check it yields serves every path. A check that cannot
  // run is an error, while a file that differs gives a forbidden answer.
  if (revision_check) {
    auto outdated = revision_check();
    if (!outdated) return std::unexpected(std::move(outdated.error()));
    for (const std::string& entry : paths) {
      auto changed = (*outdated)(entry);
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (*changed) return forbidden("outdated_version");
    }
  }
  ordered_json j;
  j["status"] = "ok";
  j["absolute_paths"] = std::move(absolute);
  return j;
}

Result body_resolve_drag_paths(Call& call) {
  auto project = lookup_project(*call.state, uuid_arg(call, "projectId"));
  if (!project) return std::unexpected(std::move(project.error()));
  const auto paths = call.args.at("paths").get<std::vector<std::string>>();
  const auto revision = optional_text_arg(call, "commitId");
  std::function<std::expected<OutdatedCheck, std::string>()> check;
  if (revision) {
    // Capturing by reference works because resolve_drag_paths calls this before the enclosing
    // function returns. The inner check outlives this lambda's own scope, so it copies service and
    // revision instead.
    check = [&]() -> std::expected<OutdatedCheck, std::string> {
      auto git = require_git_service(**project);
      if (!git) return std::unexpected(std::move(git.error()));
      auto service = (*git) ? (*git)->git_service() : nullptr;
      if (!service)
        return std::unexpected("project " +
                               facilities::text::uuid_to_string(uuid_arg(call, "projectId")) +
                               " is not open");
      return OutdatedCheck(
          [service, revision](const std::string& path) -> std::expected<bool, std::string> {
            qm2::git::NumstatOptions options;
            options.revision = *revision;
            options.path = fs::path(path);
            auto changes = qm2::git::diff_numstat(service->repo(), options);
            if (!changes) return std::unexpected(qm2::vcs::display_vcs_error(changes.error()));
            // Any row in the result, which is limited to this one path, means the file differs
            // from the revision.
            return !changes->empty();
          });
    };
  }
  return resolve_drag_paths((*project)->root, paths, check);
}

}  // namespace desktop
