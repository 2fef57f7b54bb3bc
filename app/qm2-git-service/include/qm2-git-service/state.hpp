#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <facilities/runtime/clock.hpp>
#include <facilities/runtime/rw_lock.hpp>

#include "qm2-git-service/actions/local_operations.hpp"
#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-git-service/timeline.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-vcs/prompt_broker.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/service_records.hpp"
#include "qm2-vcs/sparse_match.hpp"
#include "qm2-vcs/watched_cell.hpp"

namespace qm2::git_service {

using vcs::ArenaTree;
using vcs::ChangesRecord;
using vcs::LaneSets;
using vcs::RepoInfo;

// The timeline of the viewed branch: its local and remote lanes, the lane sets against its
// parent reference (absent without one) and the parent's commits beyond the branch.
struct TimelineSnapshot {
  std::vector<TimelineItem> local;
  std::vector<TimelineItem> remote;
  std::optional<LaneSets> lanes;
  std::vector<TimelineItem> parent_lane;
  friend bool operator==(const TimelineSnapshot&, const TimelineSnapshot&) = default;
};
// {"local":[..],"remote":[..],"lanes":{..}|null,"parent_lane":[..]}.
nlohmann::ordered_json to_json(const TimelineSnapshot& snapshot);

// The last question of the parent-reference lookup and its answer (one entry).
struct ParentRefCache {
  std::optional<std::string> key;
  std::optional<std::string> value;
};
// Not looked up, looked up and absent, or a name.
struct DefaultBranchCache {
  bool looked_up = false;
  std::optional<std::string> name;
};

// Told which sections really changed, once per refresh.
using StateListener = std::function<void(const std::vector<VcsStateSection>&)>;

// The cached picture of one Git project, shared by every task that works on it. Each section
// is a watched cell with its own fair lock; no operation here holds two cell locks.
class GitServiceState {
 public:
  explicit GitServiceState(std::string repo_root, facilities::runtime::SleepClock& clock =
                                                      facilities::runtime::system_clock());

  const std::string& repo_root() const { return repo_root_; }

  vcs::WatchedCell<std::vector<TimelineItem>> history;
  vcs::WatchedCell<TimelineSnapshot> timeline;
  vcs::WatchedCell<ChangesRecord> changes;
  vcs::WatchedCell<std::vector<vcs::BranchInfo>> branches;
  vcs::WatchedCell<ArenaTree> tree;
  vcs::WatchedCell<RepoInfo> repo_info;
  vcs::WatchedCell<vcs::PullStateInfo> pull_state;
  vcs::WatchedCell<SparseState> sparse;

  facilities::runtime::RwLock<std::optional<std::string>> viewed_branch;
  facilities::runtime::RwLock<ParentRefCache> parent_ref_cache;
  facilities::runtime::RwLock<DefaultBranchCache> default_branch_cache;

  // Set while the cells hold values seeded from the saved snapshot and no refresh completed.
  std::atomic<bool> loading_from_cache{false};

  // The viewed branch, or "HEAD".
  std::string viewed_ref() const;
  void clear_parent_ref_cache();
  // A refresh completed fewer than 15 whole seconds ago (by the state's clock).
  bool refreshed_recently() const;
  void stamp_refresh();
  void set_listener(StateListener listener);
  // Calls the listener once with the whole list; nothing for an empty list or no listener.
  void notify_state_listener(const std::vector<VcsStateSection>& sections) const;

 private:
  std::string repo_root_;
  facilities::runtime::SleepClock* clock_;
  mutable std::mutex refresh_mu_;
  std::optional<facilities::runtime::Clock::time_point> last_refresh_;
  mutable std::shared_mutex listener_mu_;
  StateListener listener_;
};

// A project's Git service: its state, the repository handles every git run builds from, the
// hooks of its operations, the prompt broker and the local operations. The operation guard
// counts the actions that rewrite the working copy ("busy") while they hold it. Thread-safe.
class GitService final : public GitServicePort {
 public:
  GitService(git::GitRepoHandles repo, std::shared_ptr<GitServiceState> state,
             std::shared_ptr<GitLocalOperations> local_ops = nullptr,
             std::optional<vcs::PromptBroker> prompts = std::nullopt);

  const std::shared_ptr<GitServiceState>& state() const { return state_; }
  const git::GitRepoHandles& repo() const override { return repo_; }
  GitLocalOperations* local_operations() const { return local_ops_.get(); }
  const vcs::PromptBroker* prompts() const { return prompts_ ? &*prompts_ : nullptr; }

  void register_hook(std::shared_ptr<OperationHook> hook);
  std::vector<std::shared_ptr<OperationHook>> hooks() override;

  // Held while git rewrites the working copy; raises busy_count() until released.
  std::shared_ptr<void> operation_guard();
  std::uint64_t busy_count() const { return busy_->load(); }

  // GitServicePort.
  bool is_loading() const override { return state_->loading_from_cache.load(); }
  std::expected<void, vcs::VcsErrorKind> refresh_git_state(
      const std::vector<VcsStateSection>& sections, const vcs::OperationContext& control) override;
  std::optional<RepoInfoFlags> git_repo_info() override;
  std::optional<std::vector<ChangeTreeEntry>> git_change_tree() override;
  std::optional<std::string> prompt_broker_request(const Prompt& prompt,
                                                   const vcs::CancelToken& token) override;
  std::shared_ptr<void> service_guard() override { return operation_guard(); }
  std::optional<RepoSummary> cached_repo_summary() override;
  std::expected<bool, vcs::VcsErrorKind> update_repo_summary(const git::GitStatus& status) override;
  std::optional<std::vector<vcs::BranchInfo>> cached_branch_list() override {
    return state_->branches.get();
  }
  std::shared_ptr<void> start_parent_ref_lookup() override;
  SparseState load_sparse_state() override;
  bool sparse_path_outside(const SparseState& state, std::string_view path) override;

 private:
  git::GitRepoHandles repo_;
  std::shared_ptr<GitServiceState> state_;
  std::shared_ptr<GitLocalOperations> local_ops_;
  std::optional<vcs::PromptBroker> prompts_;
  std::mutex hooks_mu_;
  std::vector<std::shared_ptr<OperationHook>> hooks_;
  std::shared_ptr<std::atomic<std::uint64_t>> busy_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The refresh after something may have changed the repository: loads the named sections side
// by side, stores only real changes and tells the listener which sections changed. Blocking;
// holds no lock across a git run.
std::expected<void, vcs::VcsErrorKind> refresh_git_state(
    GitService& service, const std::vector<VcsStateSection>& sections,
    const vcs::OperationContext& control);

// The sections a project's opening refreshes: history, changes, tree, repository info, pull
// preview.
const std::vector<VcsStateSection>& open_refresh_sections();

// The refresh a project's opening starts on a task of its own (the sections above; a fresh
// token, no progress, its error dropped), unless the last refresh completed fewer than 15
// seconds before. Whether one was started.
bool start_open_refresh(const std::shared_ptr<GitService>& service);

// What each of the four parts of a snapshot load came to: its "changed" flags or its error.
struct SnapshotLoadResult {
  std::expected<bool, vcs::VcsErrorKind> history = false;
  std::expected<std::array<bool, 3>, vcs::VcsErrorKind> status =
      std::array<bool, 3>{};  // changes, repo_info, pull_state
  std::expected<bool, vcs::VcsErrorKind> branches = false;
  std::expected<std::array<bool, 2>, vcs::VcsErrorKind> tree =
      std::array<bool, 2>{};  // sparse, tree
};
// The four parts (history; status with changes, repo info and pull preview; branches; sparse
// then tree) as blocking-pool tasks joined together.
SnapshotLoadResult load_snapshot(GitService& service, const std::vector<VcsStateSection>& sections,
                                 const vcs::OperationContext& control);

// The loaders of the cells. Each stores through `set` (only a real change raises the signal)
// and answers whether its cell changed.
std::expected<bool, vcs::VcsErrorKind> load_branches(GitService& service);
std::expected<bool, vcs::VcsErrorKind> load_tree(GitService& service,
                                                 const vcs::OperationContext& control);
bool update_changes(GitService& service, const git::GitStatus& status);
bool refresh_sparse_state(GitService& service);
bool refresh_repo_info(GitService& service, const git::GitStatus& status);
// The sparse cell, loaded first when empty.
SparseState sparse_state(GitService& service);
// The changes cell, loaded once (status under a token of its own) when empty.
std::expected<ChangesRecord, vcs::VcsErrorKind> ensure_changes(GitService& service);

// Whether the view shows another branch than the checked-out one; never waits (a writer holding
// the viewed branch counts as no).
bool viewing_other_branch(const GitServiceState& state);
// Copies sizes and times read from disk (when the stored node has an mtime) and the labels of
// the stored tree onto the new nodes of the same paths.
void carry_over_metadata(std::vector<vcs::TreeNode>& nodes, const ArenaTree& stored);
// Paths whose change is staged and not changed further in the working copy.
vcs::PathSet collect_staged_paths(const std::vector<git::StatusEntry>& entries);
std::optional<vcs::TreeEntry> status_entry_to_tree_entry(const git::StatusEntry& entry,
                                                         const std::string& folder);
std::vector<vcs::TreeEntry> status_to_tree_entries(const std::vector<git::StatusEntry>& entries,
                                                   const std::string& folder);
// A name git C-quoted in a listing ("\"a\\tb\"") back to its bytes; other texts unchanged.
std::string unquote_c_path(std::string_view text);

// The refusal of a branch or revision text that is empty or starts with "-".
bool is_unsafe_ref_text(std::string_view text);

}  // namespace qm2::git_service
