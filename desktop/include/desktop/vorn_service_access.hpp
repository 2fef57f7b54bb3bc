#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <facilities/text/uuid.hpp>
#include <qm2-operations/app_handle.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn-service/snapshot.hpp>

#include "desktop/app_state.hpp"
#include "desktop/project_service.hpp"
#include "desktop/vorn_auth.hpp"

namespace desktop {

// The Vorn service's cached items of a project snapshot, sized once when copied.
using VornSnapshotItemsBox = EncodedSnapshotItems<qm2::vorn_service::VornSnapshotItems>;

// The desktop's access to a project's real Vorn service.
class VornServiceAdapter final : public VornServiceAccess {
 public:
  explicit VornServiceAdapter(std::shared_ptr<qm2::vorn_service::VornProjectService> service,
                              std::optional<PromptBroker> prompts = std::nullopt);

  std::shared_ptr<qm2::vorn_service::VornProjectService> vorn_service() const override {
    return service_;
  }
  std::optional<ChangesRecord> cached_changes() override;
  std::expected<void, std::string> load_changes() override;
  bool tree_loaded() override;
  std::expected<void, std::string> load_tree() override;
  bool tree_load_failed() override;
  bool override_present() override { return false; }
  // The changes are left out while the view is pinned to a revision.
  std::optional<std::vector<TreeNode>> list_loaded_folder(std::string_view folder,
                                                          bool without_changes) override;
  // As list_loaded_folder: the changes are left out while the view is pinned to a revision.
  bool visit_loaded_trees(bool without_changes, const TreeVisit& visit) override;
  // The Vorn snapshot's items are not written by this build: none.
  std::shared_ptr<const SnapshotItems> snapshot_items() override;
  bool snapshot_loaded() const override;
  const PromptBroker* prompts() const override { return prompts_ ? &*prompts_ : nullptr; }
  std::shared_ptr<qm2::operations::SignInNotifier> sign_in_notice() const override {
    return notice_;
  }

 private:
  std::shared_ptr<qm2::vorn_service::VornProjectService> service_;
  // Its queue closes, ending the bridge that shows its questions, when the adapter goes.
  std::optional<PromptBroker> prompts_;
  std::shared_ptr<qm2::operations::SignInNotifier> notice_ =
      std::make_shared<qm2::operations::SignInNotifier>();
};

// The section listener of an open Vorn project: "vcs://state/" and the section name with the
// project id's text as payload, for every listed section but repo_info and sparse (a failed
// emit is skipped).
qm2::vorn_service::SectionListener vorn_state_event_listener(
    std::shared_ptr<qm2::operations::AppHandle> app, const facilities::text::Uuid& project);

// What opening a Vorn project hands its service.
struct VornProjectOpening {
  std::filesystem::path root;
  facilities::text::Uuid project{};
  std::optional<std::string> remote_url;
  bool share_account = false;  // the project's record names a server project
  std::shared_ptr<qm2::operations::AppHandle> app;
  std::shared_ptr<VornAuthState> auth;
  std::shared_ptr<qm2::vorn_backend::VornEnvironment> environment;  // a new one when null
  // The project's questions; without a broker every question is answered "abort".
  std::optional<PromptBroker> prompts;
};

// The project's service with every cell not loaded, its section listener and, with a remote
// and the sign-in record, its auth and login hooks (a completed login gives the adapter's
// sign-in notice); wrapped for the desktop with the opening's prompt broker.
std::shared_ptr<VornServiceAdapter> open_vorn_service_for(const VornProjectOpening& opening);

// One refresh after a burst of outside changes: refresh_after_external_change, then each of its
// sections announced in order with the project id; a failure is one standard-error line "vorn
// watcher: refresh failed: " and its text, with nothing announced. Without `app` nothing is
// announced. Blocking.
void run_watcher_refresh(const facilities::text::Uuid& project,
                         const std::shared_ptr<qm2::vorn_service::VornProjectService>& service,
                         const std::shared_ptr<qm2::operations::AppHandle>& app);

// The opening of a Vorn project (installed as the state's starter at set-up): its environment
// with the user's name (and the signed-in account, shared in the identity only when the project
// has a server project), its service through open_vorn_service_for, its cached state from the
// snapshot file (a file that does not read back is passed over silently; without one the tree
// is left to the background load, which reports a failure to list it), and its watcher (none
// when it cannot start), each burst of outside changes starting run_watcher_refresh on a task of
// its own under a pause guard, and the start of its server-notification loop (the adapter's sign-in
// notice ends its reconnect waits) and its background load (background_vorn_load) on a task of
// its own. First of all the project's prompt broker, whose questions the prompt bridge shows
// in the request's shell windows (through its handle without a shell; with neither, every
// question is answered "abort"); the bridge outlives a failed start until the broker is gone.
std::expected<OpenedVornProject, std::string> start_vorn_project(const VornOpenRequest& request);

// The server wiring of an open Vorn project: its connection listener, which tells the page each
// change of the connection as "vorn-server-connection" through `app` (nothing without `app`;
// a later wiring replaces it), and its server-notification loop on a task of its own, whose
// reconnect waits `notice` ends. Returns the loop's token and handle.
ProjectTask wire_vorn_server_connection(
    std::shared_ptr<qm2::vorn_service::VornProjectService> service,
    std::shared_ptr<qm2::operations::SignInNotifier> notice,
    std::shared_ptr<qm2::operations::AppHandle> app, const facilities::text::Uuid& id);

}  // namespace desktop
