#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git_service {

// What the remote operations need of a project's Git service: its readiness, handles, cached
// records, refresh, hooks, prompt broker and guard. The service implements it; the operations
// hold it by reference for their whole run.

// The sections of the cached state a refresh renews.
enum class VcsStateSection : std::uint8_t {
  history = 0,
  changes = 1,
  branches = 2,
  tree = 3,
  repo_info = 4,
  pull_state = 5,
  sparse = 6,
};

// The flags of the cached repository record that the operations check.
struct RepoInfoFlags {
  bool is_detached = false;
  bool has_conflicts = false;
  bool is_merging = false;
  bool is_rebasing = false;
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
struct GitOperationHookContext {
  std::filesystem::path repo_root;
  std::string operation;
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
  virtual std::expected<void, std::string> before(const GitOperationHookContext&) { return {}; }
  virtual std::expected<void, std::string> after(const GitOperationHookContext&) { return {}; }
  virtual std::expected<void, std::string> after_merge(const GitOperationHookContext&) {
    return {};
  }
};
using GitHook = OperationHook;

// A question for the front end: type "confirm" (optional confirm label) or "pushRejected".
struct Prompt {
  std::string type;
  std::string title;
  std::string description;
  std::optional<std::string> confirm_label;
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
  // Held by the pull from before git runs until after the LFS restoration.
  virtual std::shared_ptr<void> service_guard() = 0;
};

}  // namespace qm2::git_service
