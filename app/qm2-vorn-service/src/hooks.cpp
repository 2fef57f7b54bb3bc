#include "qm2-vorn-service/hooks.hpp"

#include <cstdio>
#include <functional>

#include "qm2-vorn-service/refresh.hpp"

namespace qm2::vorn_service {

std::vector<std::string> committed_paths(
    const std::vector<vorn_backend::StatusFileEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries)
    if (entry.staged) paths.push_back(entry.path);
  return paths;
}

Result after_commit(VornProjectService& service, const std::optional<vcs::ProgressSender>& progress,
                    const std::string& revision,
                    const std::vector<vorn_backend::StatusFileEntry>& entries) {
  if (progress) {
    vcs::progress_relay_send(progress, vcs::ProgressUpdate::cancelable(false));
    vcs::progress_relay_send(progress, vcs::ProgressUpdate::message("Updating workspace\u2026"));
  }
  if (auto tree = service.load_tree(); !tree) return tree;

  const std::vector<std::string> paths = committed_paths(entries);
  for (const auto& hook : service.operation_hooks()) {
    // A hook's failure ends the walk only: the revision is written and the refresh goes on.
    if (!hook->after(service.root(), revision, paths)) break;
  }

  // The revision moved its branch's head: the branch list is read again whether or not the
  // revision is pushed after this, with the server's side last known (a commit asks no server,
  // so it waits on none; a push reads the server's heads itself).
  std::vector<std::function<Result()>> loads;
  loads.push_back([&service] { return service.load_changes(true); });
  loads.push_back([&service] { return service.load_history(); });
  loads.push_back([&service] { return service.load_branches(ServerBranches::last_known); });
  std::vector<Result> done = join_loaders(std::move(loads));
  if (!done[2])
    std::fprintf(stderr, "vorn: load_branches after commit failed: %s\n",
                 vcs::display_vcs_error(done[2].error()).c_str());
  if (!done[0]) return std::move(done[0]);
  if (!done[1] && !failed_for_want_of_server(done[1], "history")) return std::move(done[1]);
  service.state()->notify_state_sections(
      {VcsStateSection::changes, VcsStateSection::tree, VcsStateSection::branches});
  return {};
}

}  // namespace qm2::vorn_service
