#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/join_handle.hpp"
#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vorn/environment/vorn_environment.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/state_dump.hpp"

// The project's gateway to the backend operations: each method reads the identity from the
// project's environment, runs one operation for the given root and returns its result as it
// came. Safe for concurrent use.
namespace qm2::vorn_backend {

class VornProvider {
 public:
  explicit VornProvider(std::shared_ptr<VornEnvironment> environment)
      : environment_(std::move(environment)) {}
  const std::shared_ptr<VornEnvironment>& environment() const { return environment_; }
  // The identity text of every call: the environment's identity name.
  std::string identity() const { return environment_->read_identity_name(); }

  // "history" under a context of its own (nothing cancels it, no progress).
  std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind> fetch_history(
      std::optional<std::uint32_t> limit, const std::filesystem::path& root,
      const std::map<std::string, std::string>& remote_heads,
      const std::optional<std::string>& revision, const std::optional<std::string>& branch) const;
  // As fetch_history, saying whether the server's own answer is in it.
  std::expected<HistoryAnswer, vcs::VcsErrorKind> fetch_history_answer(
      std::optional<std::uint32_t> limit, const std::filesystem::path& root,
      const std::map<std::string, std::string>& remote_heads,
      const std::optional<std::string>& revision, const std::optional<std::string>& branch) const;
  // The nodes of a revision ("HEAD" allowed), offline first.
  std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> fetch_tree_at_revision(
      std::string_view revision, const std::filesystem::path& root, const OpContext& ctx) const;
  // The whole content of a file at a revision ("HEAD" allowed).
  std::expected<std::vector<std::uint8_t>, vcs::VcsErrorKind> read_file_at_revision(
      const std::filesystem::path& root, std::string_view revision,
      const std::filesystem::path& path) const;

  // changed_files_between under a context of its own: the caller's cancellation does not
  // reach it and it reports no progress.
  std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind> changed_files_query(
      const std::filesystem::path& root, std::string_view from, std::string_view to) const;

  std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> list_local_branches(
      const std::filesystem::path& root, const OpContext& ctx) const;
  std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> list_remote_branches(
      const std::filesystem::path& root, const OpContext& ctx) const;

 private:
  std::shared_ptr<VornEnvironment> environment_;
};

// One tree entry per dump entry, in order: a folder has no hash; a file whose hash is only
// "0" digits has none either (still a file); a hashed file gets the key "ver:<hash>|<path>"
// with "\" turned into "/". An entry whose path is absolute or has an empty, "." or ".."
// component would land outside the tree: it is left out with a warning (target "app"). A file
// is binary by its name, or, with `files_at_hand` (the dump is the working copy's own state),
// as git::is_binary_at of its working file says.
std::vector<vcs::TreeEntry> tree_entries_from_dump(std::vector<StateDumpEntry> dump,
                                                   const std::filesystem::path& root,
                                                   bool files_at_hand = false);

// The ids of the entries, added to `ids`.
void branch_id_set(const std::vector<VornBranchEntry>& entries, std::set<std::string>& ids);
// id -> latest, a later entry of the same id replacing an earlier one.
std::map<std::string, std::string> latest_by_branch_id(const std::vector<VornBranchEntry>& entries);
// Current branches first, then by name byte for byte; stable.
void sort_branch_infos(std::vector<vcs::BranchInfo>& branches);

// The task's result when it finishes before `deadline` (checked only when the task is not yet
// finished), else "timed out" and the task's token is cancelled (the task is to read it) and
// the task left to end. Sleeps on `clock` until the task finishes or the deadline passes.
template <class T>
std::expected<T, std::string> with_remote_deadline(facilities::runtime::JoinHandle<T>& task,
                                                   facilities::runtime::Clock::time_point deadline,
                                                   facilities::runtime::SleepClock& clock) {
  const facilities::runtime::WaitSource finished[] = {task.wait_source()};
  // A task that answers at once is taken even under a clock whose sleeps jump (a test's).
  (void)facilities::runtime::wait_any_for(std::chrono::milliseconds(5), task);
  for (;;) {
    if (task.is_finished()) {
      auto joined = task.join();
      if (!joined) return std::unexpected(std::string("timed out"));
      return std::move(*joined);
    }
    const auto now = clock.now();
    if (now >= deadline) {
      task.cancel();
      task.detach();
      return std::unexpected(std::string("timed out"));
    }
    (void)clock.sleep_until_ready(deadline - now, finished);
  }
}

}  // namespace qm2::vorn_backend
