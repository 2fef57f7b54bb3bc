/*
 * Test doubles for the git operations: a hook and a service whose fields a test fills in
 * beforehand and inspects afterwards. Every hook step goes through one function that logs it and
 * then succeeds or fails by its flag, and several hooks can share one list to show their relative
 * order. The fake service logs refreshes and guards into one event list, so a test can check what
 * ran while a guard was held.
 */
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qm2-git-service/actions/service_port.hpp"

namespace qm2::git_service::test {

// A hook that records its calls ("before", "after", "push") and fails the steps it is told to.
struct RecordingHook : OperationHook {
  // Not owned: the list must outlive the hook.
  std::vector<std::string>* calls;
  std::string name;
  bool fail_before = false, fail_after = false, fail_push = false;
  bool fail_commit_before = false, fail_commit_after = false, fail_merge = false;
  std::vector<MergeHookRecord> merges;
  std::vector<std::string> hashes;
  RecordingHook(std::vector<std::string>* c, std::string n) : calls(c), name(std::move(n)) {}
  // The call is recorded before it can fail, so a failing step still shows up: a hook named "a"
  // with fail_before set logs "a:before" and returns the error "a says no".
  std::expected<void, std::string> step(const char* what, bool fail) {
    calls->push_back(name + ":" + what);
    if (fail) return std::unexpected(name + " says no");
    return {};
  }
  std::expected<void, std::string> before_pull(const PullHookContext&) override {
    return step("before", fail_before);
  }
  std::expected<void, std::string> after_pull(const PullHookContext&) override {
    return step("after", fail_after);
  }
  std::expected<void, std::string> after_push(const PushHookContext&) override {
    return step("push", fail_push);
  }
  std::expected<void, std::string> before(const GitHookOperation&) override {
    return step("commit-before", fail_commit_before);
  }
  std::expected<void, std::string> after(const GitHookOperation&, const std::string& hash,
                                         const std::vector<std::filesystem::path>&) override {
    // Kept even when the step is set to fail.
    hashes.push_back(hash);
    return step("commit-after", fail_commit_after);
  }
  std::expected<void, std::string> after_merge(const MergeHookRecord& record) override {
    merges.push_back(record);
    return step("merge", fail_merge);
  }
};

// The service as the operations see it: records refreshes and prompts, answers prompts from
// a script, fails refreshes on request, counts guards.
struct FakeService : GitServicePort {
  git::GitRepoHandles handles;
  bool loading = false;
  std::optional<RepoInfoFlags> info;
  std::optional<std::vector<ChangeTreeEntry>> tree;
  std::vector<std::shared_ptr<OperationHook>> hook_list;
  std::vector<std::vector<VcsStateSection>> refreshes;
  std::optional<std::size_t> fail_refresh_at;  // the index of the refresh that fails
  // Used from the front, one per prompt. An entry of nullopt and an empty queue look the same to
  // the caller.
  std::deque<std::optional<std::string>> answers;
  std::vector<Prompt> prompts;
  int guards_taken = 0;
  std::optional<RepoSummary> summary;
  std::vector<git::GitStatus> summary_updates;
  // Present but empty by default; reset it to have the service answer nullopt.
  std::optional<std::vector<std::string>> left_out = std::vector<std::string>{};
  SparseState sparse;
  std::optional<std::vector<vcs::BranchInfo>> branches;
  // When set, it replaces the base class's answer, and the sparse state passed in is ignored.
  std::function<bool(std::string_view)> outside;
  // The service's events in order: "refresh", "guard+", "guard-" (the guard's release).
  std::vector<std::string> events;

  explicit FakeService(git::GitRepoHandles h) : handles(std::move(h)) {}
  bool is_loading() const override { return loading; }
  const git::GitRepoHandles& repo() const override { return handles; }
  std::expected<void, vcs::VcsErrorKind> refresh_git_state(
      const std::vector<VcsStateSection>& sections, const vcs::OperationContext&) override {
    refreshes.push_back(sections);
    events.push_back("refresh");
    // The refresh is already in the list here, so its own index is size() - 1: a value of 0 fails
    // the first refresh, 1 the second. A failed one stays in both logs.
    if (fail_refresh_at && *fail_refresh_at == refreshes.size() - 1)
      return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"refresh failed"}});
    return {};
  }
  std::optional<RepoInfoFlags> git_repo_info() override { return info; }
  std::optional<std::vector<ChangeTreeEntry>> git_change_tree() override { return tree; }
  std::vector<std::shared_ptr<OperationHook>> hooks() override { return hook_list; }
  std::optional<std::string> prompt_broker_request(const Prompt& prompt,
                                                   const vcs::CancelToken&) override {
    prompts.push_back(prompt);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::shared_ptr<void> service_guard() override {
    ++guards_taken;
    events.push_back("guard+");
    // The deleter runs when the last copy of the pointer goes, so the release is logged at that
    // moment. It writes through this, so the fake must outlive every guard it gave out.
    return std::shared_ptr<int>(new int(0), [this](int* p) {
      events.push_back("guard-");
      delete p;
    });
  }
  // Whether a guard is held right now.
  bool guard_held() const {
    // Guards may overlap: two taken and one released still counts as held.
    return std::count(events.begin(), events.end(), "guard+") >
           std::count(events.begin(), events.end(), "guard-");
  }
  std::optional<RepoSummary> cached_repo_summary() override {
    if (summary) return summary;
    return GitServicePort::cached_repo_summary();
  }
  std::expected<bool, vcs::VcsErrorKind> update_repo_summary(const git::GitStatus& s) override {
    summary_updates.push_back(s);
    return false;
  }
  std::optional<std::vector<std::string>> staging_left_out_paths() override { return left_out; }
  SparseState load_sparse_state() override { return sparse; }
  std::optional<std::vector<vcs::BranchInfo>> cached_branch_list() override { return branches; }
  bool sparse_path_outside(const SparseState& state, std::string_view path) override {
    return outside ? outside(path) : GitServicePort::sparse_path_outside(state, path);
  }
};

}  // namespace qm2::git_service::test
