#include "qm2-vorn-service/state.hpp"

#include "qm2-vorn/backend/event_fields.hpp"

namespace qm2::vorn_service {

bool operator==(const RepositorySummary& a, const RepositorySummary& b) {
  using vorn_backend::SyncState;
  const bool counted = a.sync_state == SyncState::Behind || a.sync_state == SyncState::Ahead;
  return a.branch_name == b.branch_name && a.branch_id == b.branch_id &&
         a.sync_state == b.sync_state && (!counted || a.sync_count == b.sync_count) &&
         a.local_number == b.local_number && a.remote_number == b.remote_number &&
         a.merge_recorded == b.merge_recorded && a.off_local_head == b.off_local_head;
}

std::map<std::string, std::string> VornServiceState::remote_heads_snapshot() const {
  std::shared_lock lock(remote_heads_mu_);
  return remote_heads_;
}

std::optional<std::string> VornServiceState::remote_head(const std::string& branch_id) const {
  std::shared_lock lock(remote_heads_mu_);
  if (remote_heads_.empty()) return std::nullopt;
  auto it = remote_heads_.find(branch_id);
  if (it == remote_heads_.end()) return std::nullopt;
  return it->second;
}

void VornServiceState::set_remote_head(const std::string& branch_id, const std::string& revision) {
  if (branch_id.empty() || vorn_backend::all_zero_hex(revision)) return;
  std::unique_lock lock(remote_heads_mu_);
  remote_heads_[branch_id] = revision;
}

void VornServiceState::replace_remote_heads(std::map<std::string, std::string> heads) {
  // The same rule as one head: a snapshot or a sync must not store a null head.
  std::erase_if(heads, [](const auto& entry) {
    return entry.first.empty() || vorn_backend::all_zero_hex(entry.second);
  });
  std::unique_lock lock(remote_heads_mu_);
  remote_heads_ = std::move(heads);
}

std::optional<std::vector<HistoryRecord>> VornServiceState::cached_parent_revisions(
    const std::string& key) const {
  std::lock_guard lock(parent_mu_);
  if (!parent_revisions_ || parent_revisions_->key != key) return std::nullopt;
  return parent_revisions_->records;
}

std::optional<std::vector<HistoryRecord>> VornServiceState::parent_revisions() const {
  std::lock_guard lock(parent_mu_);
  if (!parent_revisions_) return std::nullopt;
  return parent_revisions_->records;
}

void VornServiceState::store_parent_revisions(std::string key, std::vector<HistoryRecord> records) {
  std::lock_guard lock(parent_mu_);
  parent_revisions_ = ParentRevisions{std::move(key), std::move(records)};
}

void VornServiceState::set_section_listener(SectionListener listener) {
  std::unique_lock lock(listener_mu_);
  listener_ = std::move(listener);
}

void VornServiceState::notify_state_sections(const std::vector<VcsStateSection>& sections) const {
  SectionListener listener;
  {
    std::shared_lock lock(listener_mu_);
    listener = listener_;
  }
  if (listener) listener(sections);
}

}  // namespace qm2::vorn_service
