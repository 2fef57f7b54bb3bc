#include "qm2-vorn-service/state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn/backend/event_fields.hpp"

namespace qm2::vorn_service {

namespace {

bool head_ignored(const std::string& branch_id, const std::string& revision) {
  return branch_id.empty() || vorn_backend::all_zero_hex(revision);
}

// Best effort, written whole beside and renamed over: a reader sees the old map or the new one.
// Failing to write only loses what a later open would have known.
void write_known_remote_heads(const std::filesystem::path& root,
                              const std::map<std::string, std::string>& heads) {
  const auto path = known_remote_heads_path(root);
  if (!path) return;
  auto partial = *path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return;
    for (const auto& [branch, revision] : heads) out << branch << ' ' << revision << '\n';
    if (!out.flush()) return;
  }
  std::error_code ec;
  std::filesystem::rename(partial, *path, ec);
  if (ec) std::filesystem::remove(partial, ec);
}

}  // namespace

std::optional<std::filesystem::path> known_remote_heads_path(const std::filesystem::path& root) {
  auto marker = vcs::find_workspace_marker(root);
  if (!marker) return std::nullopt;
  return *marker / "qm-remote-heads";
}

std::map<std::string, std::string> read_known_remote_heads(const std::filesystem::path& root) {
  std::map<std::string, std::string> heads;
  const auto path = known_remote_heads_path(root);
  if (!path) return heads;
  std::ifstream in(*path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string branch, revision, rest;
    if (!(fields >> branch >> revision) || (fields >> rest)) continue;
    if (head_ignored(branch, revision)) continue;
    heads.insert_or_assign(std::move(branch), std::move(revision));
  }
  return heads;
}

VornServiceState::VornServiceState(std::filesystem::path root)
    : root_(std::move(root)), remote_heads_(read_known_remote_heads(root_)) {}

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

void VornServiceState::set_remote_head(const std::string& branch_id, const std::string& revision,
                                       bool record) {
  if (head_ignored(branch_id, revision)) return;
  {
    std::unique_lock lock(remote_heads_mu_);
    auto [at, added] = remote_heads_.try_emplace(branch_id, revision);
    if (!added && at->second == revision) return;
    at->second = revision;
    ++remote_heads_changes_;
  }
  if (record) record_remote_heads();
}

void VornServiceState::replace_remote_heads(std::map<std::string, std::string> heads) {
  // The same rule as one head: a snapshot or a sync must not store a null head.
  std::erase_if(heads, [](const auto& entry) { return head_ignored(entry.first, entry.second); });
  {
    std::unique_lock lock(remote_heads_mu_);
    if (remote_heads_ == heads) return;
    remote_heads_ = std::move(heads);
    ++remote_heads_changes_;
  }
  record_remote_heads();
}

void VornServiceState::record_remote_heads() {
  std::lock_guard file(heads_file_mu_);
  std::map<std::string, std::string> heads;
  std::uint64_t changes = 0;
  {
    std::shared_lock lock(remote_heads_mu_);
    if (remote_heads_changes_ == remote_heads_recorded_) return;
    heads = remote_heads_;
    changes = remote_heads_changes_;
  }
  write_known_remote_heads(root_, heads);
  remote_heads_recorded_ = changes;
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
