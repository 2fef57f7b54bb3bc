#include "desktop/vorn_service_access.hpp"

#include <qm2-operations/state_events.hpp>
#include <qm2-vcs/vcs_error.hpp>

#include "desktop/git_service_access.hpp"

namespace desktop {

namespace vs = qm2::vorn_service;
namespace vcs = qm2::vcs;

VornServiceAdapter::VornServiceAdapter(std::shared_ptr<vs::VornProjectService> service)
    : service_(std::move(service)) {}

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

std::optional<std::vector<TreeNode>> VornServiceAdapter::list_loaded_folder(std::string_view folder,
                                                                            bool without_changes) {
  const vs::VornServiceState& state = *service_->state();
  const auto viewed = service_->viewed_branch();
  const bool pinned = viewed && viewed->revision;
  auto tree = state.tree.read();
  if (!tree->has_value()) return std::nullopt;
  auto changes = state.changes.read();
  const ChangesRecord empty = vcs::empty_changes_record();
  const ChangesRecord& laid =
      (without_changes || pinned || !changes->has_value()) ? empty : **changes;
  auto listed = vcs::folder_children(**tree, {&laid.tree, &laid.changed_folders}, folder);
  changes.unlock();
  tree.unlock();
  return listed;
}

bool VornServiceAdapter::snapshot_loaded() const {
  return service_->state()->snapshot_loaded.load();
}

vs::SectionListener vorn_state_event_listener(std::shared_ptr<qm2::operations::AppHandle> app,
                                              const facilities::text::Uuid& project) {
  return [app = std::move(app), project](const std::vector<vs::VcsStateSection>& sections) {
    for (auto s : sections) {
      if (s == vs::VcsStateSection::repo_info || s == vs::VcsStateSection::sparse) continue;
      qm2::operations::emit_vcs_state_event(*app, s, project);
    }
  };
}

std::shared_ptr<VornServiceAdapter> open_vorn_service_for(const VornProjectOpening& opening) {
  auto service = vs::open_vorn_service(opening.root, opening.environment);
  if (opening.app)
    service->state()->set_section_listener(vorn_state_event_listener(opening.app, opening.project));
  auto adapter = std::make_shared<VornServiceAdapter>(service);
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

}  // namespace desktop
