#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/sparse_match.hpp"
#include "qm2-vcs/state_section.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// What the remote operations need of a project's Git service: its readiness, handles, cached
// records, refresh, hooks, prompt broker and guard. The service implements it; the operations
// hold it by reference for their whole run.

using vcs::VcsStateSection;

// The flags of the cached repository record that the operations check.
struct RepoInfoFlags {
  bool is_detached = false;
  bool has_conflicts = false;
  bool is_merging = false;
  bool is_rebasing = false;
};

// The cached repository summary: the current branch name, the "origin" address and the flags.
struct RepoSummary {
  std::optional<std::string> branch;
  std::optional<std::string> remote_url;
  bool has_remote = false;
  bool is_unborn = false;
  RepoInfoFlags flags;
};

// The sparse-checkout definition: its mode and patterns in git's order (disabled: none).
using SparseState = vcs::SparseState;

// What the commit hooks are told.
struct GitHookOperation {
  std::string kind = "commit";
  std::filesystem::path repo_dir;
  std::string message;
};
// What the merge hooks are told after a merge or rebase of `source` into `target_branch`.
struct MergeHookRecord {
  std::filesystem::path root;
  std::string source;
  std::string target_branch;
  bool rebase = false;
};

// One node of the cached working-tree model of changed files.
struct ChangeTreeEntry {
  std::string path;
  git::GitEntryKind kind = git::GitEntryKind::File;
};

struct PullHookContext {
  std::filesystem::path repo_dir;
  std::optional<std::string> target;
  vcs::PullStrategy mode = vcs::PullStrategy::Merge;
};
struct PushHookContext {
  std::filesystem::path repo_dir;
  std::optional<std::string> remote;
  bool force = false;
};

struct SwitchHookContext {
  std::filesystem::path repo_root;
  std::string target;
  std::optional<std::string> previous_branch;
};

// A registered hook of the Git service: one object answers every step it cares about (the
// branch switch's, the pull's and push's, and the before/after/after-merge steps of the local
// operations); each step answers success or a failure message and succeeds unless overridden.
class OperationHook {
 public:
  virtual ~OperationHook() = default;
  virtual std::expected<void, std::string> before_pull(const PullHookContext&) { return {}; }
  virtual std::expected<void, std::string> after_pull(const PullHookContext&) { return {}; }
  virtual std::expected<void, std::string> after_push(const PushHookContext&) { return {}; }
  virtual std::expected<void, std::string> before_switch(const SwitchHookContext&) { return {}; }
  virtual std::expected<void, std::string> after_switch(const SwitchHookContext&) { return {}; }
  // Around a commit: `before` may veto it; `after` sees the short hash and the stage list.
  virtual std::expected<void, std::string> before(const GitHookOperation&) { return {}; }
  virtual std::expected<void, std::string> after(const GitHookOperation&, const std::string&,
                                                 const std::vector<std::filesystem::path>&) {
    return {};
  }
  // After a merge or rebase that did not fail (conflicts included).
  virtual std::expected<void, std::string> after_merge(const MergeHookRecord&) { return {}; }
};
using GitHook = OperationHook;

// A question for the front end: type "confirm" (optional confirm label) or "pushRejected".
struct Prompt {
  std::string type;
  std::string title;
  std::string description;
  std::optional<std::string> confirm_label;
  // "fileSizeWarning": the first files over the limit (path, size) and how many there are.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::uint64_t total_count = 0;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

class GitServicePort {
 public:
  virtual ~GitServicePort() = default;
  // Set while the cached state is still being loaded from its cache.
  virtual bool is_loading() const = 0;
  virtual const git::GitRepoHandles& repo() const = 0;
  // Renews the sections (in order) and announces each to the front end.
  virtual std::expected<void, vcs::VcsErrorKind> refresh_git_state(
      const std::vector<VcsStateSection>& sections, const vcs::OperationContext& control) = 0;
  // A copy of the cached repository record's flags, nothing when there is none.
  virtual std::optional<RepoInfoFlags> git_repo_info() = 0;
  // A copy of the cached working-tree model's nodes, nothing when there is none.
  virtual std::optional<std::vector<ChangeTreeEntry>> git_change_tree() = 0;
  virtual std::vector<std::shared_ptr<OperationHook>> hooks() = 0;
  // Sends the prompt and waits: the answer ("continue", "abort", ...), nothing when nobody
  // listens or the token is triggered.
  virtual std::optional<std::string> prompt_broker_request(const Prompt& prompt,
                                                           const vcs::CancelToken& token) = 0;
  // The per-operation hook object: held by an operation while it changes the repository
  // (raising the project's Git busy count), released when the change is over.
  virtual std::shared_ptr<void> service_guard() = 0;

  // The operations below have neutral defaults until the service gives its own.
  // A copy of the cached summary; nothing before it is loaded.
  virtual std::optional<RepoSummary> cached_repo_summary() {
    auto info = git_repo_info();
    if (!info) return std::nullopt;
    return RepoSummary{std::nullopt, std::nullopt, false, false, *info};
  }
  // Rebuilds the cached summary from a fresh status; whether it changed.
  virtual std::expected<bool, vcs::VcsErrorKind> update_repo_summary(const git::GitStatus&) {
    return false;
  }
  // The path texts that staging leaves out; nothing before the repository context is loaded.
  virtual std::optional<std::vector<std::string>> staging_left_out_paths() {
    return std::vector<std::string>{};
  }
  // A copy of the cached branch records; nothing before the list is loaded.
  virtual std::optional<std::vector<vcs::BranchInfo>> cached_branch_list() { return std::nullopt; }
  // Starts, beside the caller's next git runs, the parent-branch look-up that a later history
  // refresh makes (when its cache is empty); releasing the handle waits for it. For runs that
  // create, remove and rename no branch. Nothing by default.
  virtual std::shared_ptr<void> start_parent_ref_lookup() { return nullptr; }
  // The sparse definition, loaded from git when nothing is cached (disabled when that fails).
  virtual SparseState load_sparse_state() { return {}; }
  // Whether the "/"-separated file path lies outside the definition.
  virtual bool sparse_path_outside(const SparseState& state, std::string_view path) {
    return vcs::SparseMatcher(state).is_sparse(path, false);
  }
};

}  // namespace qm2::git_service
