/*
 * Opens a Vorn project for the desktop shell and connects its service to the page, the sign-in,
 * the prompts and the file watcher. start_vorn_project builds the environment, has
 * open_vorn_service_for create the service with its hooks, restores a snapshot if there is one,
 * and then starts the watcher. It returns the entry with two actions for the caller to run later:
 * the background load and the server connection. VornServiceAdapter gives the shell access to the
 * service's state. Work that outlives a call holds shared pointers to the service, not references.
 */
#include "desktop/vorn_service_access.hpp"

#include <cstdio>

#include <facilities/runtime/spawn.hpp>
#include <qm2-operations/state_events.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vorn-service/external_change.hpp>
#include <qm2-vorn-service/notifications.hpp>
#include <qm2-vorn/environment/vorn_environment.hpp>

#include "desktop/git_service_access.hpp"
#include "desktop/lifecycle_commands.hpp"
#include "desktop/project_background.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/vorn_thumbnail_promotion.hpp"

namespace desktop {

namespace vs = qm2::vorn_service;
namespace vcs = qm2::vcs;

VornServiceAdapter::VornServiceAdapter(std::shared_ptr<vs::VornProjectService> service,
                                       std::optional<PromptBroker> prompts)
    : service_(std::move(service)), prompts_(std::move(prompts)) {}

std::optional<ChangesRecord> VornServiceAdapter::cached_changes() {
  return service_->state()->changes.get();
}

std::expected<void, std::string> VornServiceAdapter::load_changes() {
  auto loaded = service_->load_changes(true);
  if (!loaded) return std::unexpected(vcs::display_vcs_error(loaded.error()));
  return {};
}

bool VornServiceAdapter::tree_loaded() { return service_->tree_loaded(); }

std::expected<void, std::string> VornServiceAdapter::load_tree() {
  auto loaded = service_->load_tree();
  if (!loaded) return std::unexpected(vcs::display_vcs_error(loaded.error()));
  return {};
}

bool VornServiceAdapter::tree_load_failed() { return service_->tree_load_failed(); }

// Returns false without calling the visitor when no tree is loaded. The visitor runs under read
// locks on both tree and changes, so it must not keep the references it is given.
bool VornServiceAdapter::visit_loaded_trees(bool without_changes, const TreeVisit& visit) {
  const vs::VornServiceState& state = *service_->state();
  const auto viewed = service_->viewed_branch();
  // A branch pinned to a revision shows that revision's files, so the changes of the working
  // folder are not laid over its tree.
  const bool pinned = viewed && viewed->revision;
  auto tree = state.tree.read();
  if (!tree->has_value()) return false;
  auto changes = state.changes.read();
  // A named object, because the reference below may bind to it and has to stay valid through the
  // visit.
  const ChangesRecord empty = vcs::empty_changes_record();
  const ChangesRecord& laid =
      (without_changes || pinned || !changes->has_value()) ? empty : **changes;
  visit(**tree, {&laid.tree, &laid.changed_folders});
  // Released in the reverse of the order in which they were taken.
  changes.unlock();
  tree.unlock();
  return true;
}

// The result stays empty when no tree is loaded, since the visitor that fills it is not called
// then.
std::optional<std::vector<TreeNode>> VornServiceAdapter::list_loaded_folder(std::string_view folder,
                                                                            bool without_changes) {
  std::optional<std::vector<TreeNode>> listed;
  (void)visit_loaded_trees(without_changes,
                           [&](const vcs::ArenaTree& tree, const vcs::ChangesView& changes) {
                             listed = vcs::folder_children(tree, changes, folder);
                           });
  return listed;
}

std::shared_ptr<const SnapshotItems> VornServiceAdapter::snapshot_items() {
  // The items are copied out of the state, so the box can be used without its locks.
  return std::make_shared<VornSnapshotItemsBox>(vs::copy_vorn_snapshot_items(*service_->state()));
}

bool VornServiceAdapter::snapshot_loaded() const {
  return service_->state()->snapshot_loaded.load();
}

// The app must not be null, since the listener dereferences it unchecked; open_vorn_service_for
// installs it only when there is one.
vs::SectionListener vorn_state_event_listener(std::shared_ptr<qm2::operations::AppHandle> app,
                                              const facilities::text::Uuid& project) {
  return [app = std::move(app), project](const std::vector<vs::VcsStateSection>& sections) {
    for (auto s : sections) {
      // These two sections are held back from this listener. run_watcher_refresh has no such
      // filter and emits whatever its refresh reports.
      if (s == vs::VcsStateSection::repo_info || s == vs::VcsStateSection::sparse) continue;
      qm2::operations::emit_vcs_state_event(*app, s, project);
    }
  };
}

// The sign-in and login hooks need both a remote URL and an auth record, and each is set only if
// its adapter was installed. A project without a server is therefore opened with neither.
std::shared_ptr<VornServiceAdapter> open_vorn_service_for(const VornProjectOpening& opening) {
  auto service = vs::open_vorn_service(opening.root, opening.environment);
  if (opening.app)
    service->state()->set_section_listener(vorn_state_event_listener(opening.app, opening.project));
  // Created before the hooks because the login hook takes the adapter's sign-in notice.
  auto adapter = std::make_shared<VornServiceAdapter>(service, opening.prompts);
  if (opening.remote_url && opening.auth) {
    if (opening.auth->sign_in)
      service->set_auth_hook(std::make_shared<const vs::AuthHook>(qm2::operations::open_token_hook(
          *opening.remote_url, opening.auth->sign_in, service->provider().environment(),
          opening.share_account)));
    if (opening.auth->login)
      service->set_login_hook(
          std::make_shared<const vs::LoginHook>(qm2::operations::open_login_hook(
              opening.auth->login, *opening.remote_url, adapter->sign_in_notice())));
  }
  return adapter;
}

// Reloads after a change from outside and then announces the sections it touched. On failure one
// line goes to stderr and the page is told nothing.
void run_watcher_refresh(const facilities::text::Uuid& project,
                         const std::shared_ptr<vs::VornProjectService>& service,
                         const std::shared_ptr<qm2::operations::AppHandle>& app) {
  auto sections = vs::refresh_after_external_change(*service);
  if (!sections) {
    const std::string line =
        "vorn watcher: refresh failed: " + vcs::display_vcs_error(sections.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    return;
  }
  // Without an app the service is still refreshed; only the events are left out.
  if (!app) return;
  for (auto section : *sections) qm2::operations::emit_vcs_state_event(*app, section, project);
}

namespace {

// The watcher's fire action: one refresh job per burst, never awaited. The pause guard keeps
// what the reload itself writes from signalling again.
std::function<void()> refresh_after_outside_change(std::shared_ptr<vs::VornProjectService> service,
                                                   std::shared_ptr<qm2::operations::AppHandle> app,
                                                   facilities::text::Uuid project,
                                                   qm2::vcs::WatchPauseHook hook) {
  return [service = std::move(service), app = std::move(app), project, hook = std::move(hook)] {
    // Captured by copy, not moved: the action can fire many times, and each detached job needs its
    // own hold on the service and app.
    facilities::runtime::spawn_blocking([service, app, project, hook] {
      // Held until the job ends, so the pause covers the whole refresh and the events after it.
      auto guard = hook.pause();
      run_watcher_refresh(project, service, app);
    }).detach();
  };
}

}  // namespace

// The steps depend on each other: the identity is set before the service opens with that
// environment, and the snapshot path, watcher and hooks then work on the opened service. A missing
// snapshot, watcher or metadata provider does not make the open fail.
std::expected<OpenedVornProject, std::string> start_vorn_project(const VornOpenRequest& r) {
  const qm2::core::ProjectRecord& project = r.project;
  std::optional<PromptBroker> prompts;
  // Prompts need somewhere to be shown, so without a shell and an app there is no broker. With
  // both, the shell's sink is used.
  if (r.shell || r.app) {
    auto [broker, queue] = PromptBroker::create();
    start_prompt_bridge(std::move(queue), r.id,
                        r.shell ? shell_prompt_sink(*r.shell) : handle_prompt_sink(r.app));
    prompts = std::move(broker);
  }
  // A project counts as sharing the account when its record has a server project id. The flag goes
  // to the environment's identity and to the token hook alike.
  const bool share_account = project.server_project_id.has_value();
  std::optional<std::string> account;
  // With no auth record or no cached token the account stays empty, and the user name is worked
  // out with only the configured one to go on.
  if (r.auth) account = r.auth->cached_vorn_account_name();
  auto environment = qm2::vorn_backend::new_vorn_environment();
  environment->set_identity(qm2::vorn_backend::effective_vorn_user_name(
                                account, configured_vorn_user_name(r.state->data_dir)),
                            share_account);

  VornProjectOpening opening;
  opening.root = project.path;
  opening.project = r.id;
  opening.remote_url = project.remote_url;
  opening.share_account = share_account;
  opening.app = r.app;
  opening.auth = r.auth;
  opening.environment = environment;
  opening.prompts = std::move(prompts);
  auto adapter = open_vorn_service_for(opening);
  const auto& service = adapter->vorn_service();

  const auto snapshot =
      qm2::core::vcs_cache_path(r.state->data_dir, r.id, qm2::core::VcsType::Vorn);
  // Without a snapshot the tree comes with the background load: the open does not wait for
  // it, and a tree that fails to load is reported there, not as a failed open.
  if (auto items = vs::read_vorn_snapshot(snapshot))
    vs::restore_vorn_snapshot(*service->state(), std::move(*items));

  // One pause counter is shared by the service's operations, the watcher and its refresh jobs.
  // With separate counters, a pause taken by one would not reach the watcher.
  auto pause = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The service's own writes into the project (commit, push, sync, restore) pause the watcher.
  service->set_operation_hold([hook = qm2::vcs::WatchPauseHook(pause)]() -> std::shared_ptr<void> {
    // The guard is handed out as an untyped shared pointer; the watcher stays paused by it until
    // the last holder lets go.
    return std::make_shared<qm2::vcs::WatchPauseGuard>(hook.pause());
  });
  auto watcher = start_vorn_project_watcher(
      project.path,
      refresh_after_outside_change(service, r.app, r.id, qm2::vcs::WatchPauseHook(pause)), pause);

  // The thumbnails of each commit go over to its content addresses; what an earlier run left
  // unfinished is replayed in the background.
  if (r.state->metadata_provider) {
    // The handles share ownership of what they name, because both the hook and the detached replay
    // job use them after this function has returned.
    PromotionHandles handles{service, r.state->metadata_provider, r.state->thumbnail_scheduler,
                             r.state->projects_db};
    service->register_operation_hook(std::make_shared<ThumbnailPromotionHook>(handles));
    facilities::runtime::spawn_blocking([handles, root = project.path] {
      replay_pending_promotions(handles, root);
    }).detach();
  }

  auto entry = std::make_shared<ProjectService>();
  entry->kind = ProjectKind::Vorn;
  entry->vorn = adapter;
  entry->root = project.path;
  entry->project_text = project.name;
  entry->vorn_environment = environment;
  // The watcher is optional: if it did not start, the entry has none and outside changes are not
  // picked up through it.
  if (watcher) entry->watcher = std::make_shared<qm2::vcs::ProjectWatcher>(std::move(*watcher));
  OpenedVornProject out;
  out.service = std::move(entry);
  // Nothing is loaded yet. The caller chooses when to run this, and the job is detached, so
  // running it does not wait for the load.
  out.background_load = [app = r.app, service, id = r.id] {
    facilities::runtime::spawn_blocking([app, service, id] {
      background_vorn_load(app, service, id);
    }).detach();
  };
  // The notice is the adapter's own, the one body_vorn_login signals after a successful login, so
  // the loop started here can hear of it.
  out.wire_server_connection = [service, notice = adapter->sign_in_notice(), app = r.app,
                                id = r.id] {
    return wire_vorn_server_connection(service, notice, app, id);
  };
  return out;
}

// The returned task must be kept for as long as the connection is wanted. Without an app no
// listener is set, but the notification loop still runs.
ProjectTask wire_vorn_server_connection(std::shared_ptr<vs::VornProjectService> service,
                                        std::shared_ptr<qm2::operations::SignInNotifier> notice,
                                        std::shared_ptr<qm2::operations::AppHandle> app,
                                        const facilities::text::Uuid& id) {
  // Every change of the server connection reaches the page; a later wiring replaces this.
  if (app)
    service->set_connection_listener([app, id](std::uint8_t state) {
      qm2::operations::emit_vorn_server_connection(*app, id, state);
    });
  ProjectTask task;
  // The loop watches its own task's token, a child of the project's: cancelling either, or
  // dropping the handle, ends it, so no loop outlives its entry holding the service.
  task.handle =
      facilities::runtime::spawn(facilities::runtime::blocking_pool(), task.token,
                                 [service = std::move(service), notice = std::move(notice)](
                                     const facilities::runtime::CancellationToken& own) {
                                   // The loop occupies a thread of the blocking pool while it
                                   // runs, and its captured pointers keep the service and notice
                                   // alive until it ends.
                                   vs::run_notification_loop(service, notice, own);
                                 });
  return task;
}

}  // namespace desktop
