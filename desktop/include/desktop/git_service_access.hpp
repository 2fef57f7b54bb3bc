#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <facilities/runtime/channel.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-git-service/snapshot_items.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-operations/app_handle.hpp>

#include "desktop/project_service.hpp"

namespace facilities::webview {
class App;
}

namespace desktop {

// The Git service's cached items of a project snapshot, sized once when copied.
using GitSnapshotItemsBox = EncodedSnapshotItems<qm2::git_service::GitSnapshotItems>;

// The desktop's access to a project's real Git service.
class GitServiceAdapter final : public GitServiceAccess {
 public:
  explicit GitServiceAdapter(std::shared_ptr<qm2::git_service::GitService> service,
                             bool from_snapshot = false);

  std::shared_ptr<qm2::git_service::GitService> git_service() const override { return service_; }

  std::optional<ChangesRecord> cached_changes() override;
  // The status query and its store, when the cache is still empty.
  std::expected<void, std::string> load_changes() override;
  bool tree_loaded() override;
  std::expected<void, std::string> load_tree() override;
  // The Git service keeps no listing override: always false.
  bool override_present() override { return false; }
  // The changes are left out while the view shows another branch than the checked-out one.
  std::optional<std::vector<TreeNode>> list_loaded_folder(std::string_view folder,
                                                          bool without_changes) override;
  bool visit_loaded_trees(bool without_changes, const TreeVisit& visit) override;
  std::shared_ptr<const SnapshotItems> snapshot_items() override;
  bool snapshot_loaded() const override { return from_snapshot_; }
  const PromptBroker* prompts() const override { return service_->prompts(); }

 private:
  std::shared_ptr<qm2::git_service::GitService> service_;
  bool from_snapshot_;
};

// Reads a Git project's snapshot file: none when there is no file; else the saved items, or
// "IO error: ...", "version mismatch: expected 20, found N" or "serialization error: ...".
std::expected<std::optional<qm2::git_service::GitSnapshotItems>, std::string> read_git_snapshot(
    const std::filesystem::path& path);

// The state listener of an open Git project: "vcs://state/" and the section name, with the
// project id's text as payload, once per listed section (a failed emit is skipped).
qm2::git_service::StateListener git_state_event_listener(
    std::shared_ptr<qm2::operations::AppHandle> app, const facilities::text::Uuid& project);

// Where a project's questions are shown. `to_window` sends to the window of that label and
// answers false when there is none; `to_all` sends to every window.
struct PromptSink {
  std::function<bool(const std::string& label, const std::string& payload)> to_window;
  std::function<void(const std::string& payload)> to_all;
};
// The shell's windows as a prompt sink.
PromptSink shell_prompt_sink(facilities::webview::App& app);
// Every question to every window through the handle (no window is addressed alone); a failed
// emission is ignored.
PromptSink handle_prompt_sink(std::shared_ptr<qm2::operations::AppHandle> app);

// Takes the project's questions one at a time in queue order and shows each as "vcs://prompt"
// with {"projectId","id","prompt"}: to the window its scope names (adding "origin", the scope)
// when that window exists, else to every window. Never answers itself. Runs on the blocking
// pool until the queue is closed (its broker gone) and empty.
void start_prompt_bridge(facilities::runtime::Receiver<qm2::vcs::PromptRequest> queue,
                         const facilities::text::Uuid& project, PromptSink sink);

// Opens the Git service of a project: its state on the repository's folder with the event
// listener, seeded from the snapshot file when that reads back (a file that does not is left
// alone and reported on the standard error stream), a prompt broker whose questions the bridge
// shows through `prompts` (without one, every question is answered "abort"), and the opening
// refresh started on a task of its own.
std::shared_ptr<ProjectService> open_git_project(qm2::git::GitRepoHandles repo,
                                                 const facilities::text::Uuid& project,
                                                 const std::filesystem::path& snapshot_path,
                                                 std::shared_ptr<qm2::operations::AppHandle> app,
                                                 std::optional<PromptSink> prompts = std::nullopt);

}  // namespace desktop
