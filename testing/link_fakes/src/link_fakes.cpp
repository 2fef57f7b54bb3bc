/*
 * Swaps the stage, unstage and link reset services for lambdas that capture the object, note their
 * arguments and then succeed or return a preset error. Stage and unstage both go through update(),
 * while syncs are recorded in their own lambda. One mutex guards both lists and both failure
 * messages.
 */
#include "link_fakes/link_fakes.hpp"

#include <algorithm>

namespace vorn::revision::test {

RecordingLinkServices::RecordingLinkServices() {
  StageLinkServices stage;
  stage.update_staged_links = [this](const std::shared_ptr<const Repository>&, const SharedState&,
                                     const SharedState&,
                                     LinkStateMap& links) { return update("stage", links); };
  set_stage_link_services(std::move(stage));
  UnstageLinkServices unstage;
  // The table is handed over whole, so the real resets are set beside the recording entry; without
  // these lines they would keep their defaults.
  unstage.reset_staged_add_link = reset_staged_add_link;
  unstage.reset_staged_update_link = reset_staged_update_link;
  unstage.reset_staged_remove_link = reset_staged_remove_link;
  unstage.update_staged_links = [this](const std::shared_ptr<const Repository>&, const SharedState&,
                                       const SharedState&,
                                       LinkStateMap& links) { return update("unstage", links); };
  set_unstage_link_services(std::move(unstage));
  LinkResetServices reset;
  reset.sync_link_target =
      [this](const std::shared_ptr<const Repository>& linked, const LinkRecordFields& record,
             const std::filesystem::path& folder) -> std::expected<void, StateError> {
    std::lock_guard lock(mu_);
    // A null repository is noted with a value-initialised id, and a sync that is about to fail is
    // noted too.
    syncs_.push_back({linked ? linked->repository_id : RepositoryId{}, record, folder});
    if (sync_failure_) return std::unexpected(StateError::from_message(*sync_failure_));
    return {};
  };
  set_link_reset_services(std::move(reset));
}

RecordingLinkServices::~RecordingLinkServices() {
  // The installed lambdas hold `this`, so they are replaced before the members are destroyed.
  set_stage_link_services({});
  set_unstage_link_services(
      {reset_staged_add_link, reset_staged_update_link, reset_staged_remove_link, {}});
  set_link_reset_services({});
}

// The message is not used up: every later update fails until another call replaces it or passes
// none.
void RecordingLinkServices::fail_updates(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  update_failure_ = std::move(message);
}

void RecordingLinkServices::fail_syncs(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  sync_failure_ = std::move(message);
}

std::vector<RecordingLinkServices::Update> RecordingLinkServices::updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

std::vector<RecordingLinkServices::Sync> RecordingLinkServices::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

std::expected<void, StateError> RecordingLinkServices::update(std::string operation,
                                                              LinkStateMap& links) {
  Update u;
  u.operation = std::move(operation);
  for (const LinkStateEntry& e : links.entries()) u.link_paths.push_back(e.link_path);
  // Sorted so that a test's comparison doesn't depend on the map's order.
  std::sort(u.link_paths.begin(), u.link_paths.end());
  u.any_changed = links.any_changed();
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so updates() also lists the calls that were made to fail.
  updates_.push_back(std::move(u));
  if (update_failure_) return std::unexpected(StateError::from_message(*update_failure_));
  return {};
}

}  // namespace vorn::revision::test
