/*
 * Loads a Vorn project's state in steps and refreshes a Git project's state in one go, announcing
 * sections to the application as they become ready. Both functions return nothing; failures are
 * printed to stderr. Each ends by refreshing the file stats of the tree, which can call for one
 * more tree event.
 */
#include "desktop/project_background.hpp"

#include <cstdio>
#include <string>

#include "qm2-operations/state_events.hpp"
#include "qm2-vcs/file_stats.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace desktop {

namespace vcs = qm2::vcs;
using vcs::VcsStateSection;

namespace {

void print_failure(const std::string& prefix, const vcs::VcsErrorKind& error) {
  const std::string line = prefix + vcs::display_vcs_error(error) + "\n";
  std::fputs(line.c_str(), stderr);
}

// Without an application handle the loading still runs and only the events are left out.
void announce(const std::shared_ptr<qm2::operations::AppHandle>& app, VcsStateSection section,
              const facilities::text::Uuid& project) {
  if (app) qm2::operations::emit_vcs_state_event(*app, section, project);
}

}  // namespace

void background_vorn_load(const std::shared_ptr<qm2::operations::AppHandle>& app,
                          const std::shared_ptr<qm2::vorn_service::VornProjectService>& service,
                          const facilities::text::Uuid& project) {
  if (auto loaded = service->load_tree(); loaded) {
    announce(app, VcsStateSection::tree, project);
  } else {
    print_failure("background vorn load_tree failed: ", loaded.error());
  }
  // A failure here ends the whole load, so history, branches and file stats are not tried.
  // Failures of the tree, history or branches are printed and the next step still runs.
  if (auto loaded = service->load_changes(true); !loaded) {
    print_failure("background vorn load_changes failed: ", loaded.error());
    return;
  }
  announce(app, VcsStateSection::changes, project);
  announce(app, VcsStateSection::pull_state, project);
  if (auto loaded = service->load_history(); loaded) {
    announce(app, VcsStateSection::history, project);
  } else {
    print_failure("background vorn load_history failed: ", loaded.error());
  }
  if (auto loaded = service->load_branches(); loaded) {
    announce(app, VcsStateSection::branches, project);
  } else {
    print_failure("background vorn load_branches failed: ", loaded.error());
  }
  // The tree was announced before its file stats were refreshed, so it is announced again, but
  // only if the refresh changed something.
  if (vcs::refresh_tree_file_stats(service->state()->tree, service->state()->root()))
    announce(app, VcsStateSection::tree, project);
}

void git_background_refresh(const std::shared_ptr<qm2::operations::AppHandle>& app,
                            const std::shared_ptr<qm2::git_service::GitService>& service,
                            const std::shared_ptr<std::atomic<bool>>& file_stats_running,
                            const facilities::text::Uuid& project) {
  const std::vector<VcsStateSection> every = {
      VcsStateSection::history, VcsStateSection::changes,   VcsStateSection::branches,
      VcsStateSection::tree,    VcsStateSection::repo_info, VcsStateSection::pull_state,
      VcsStateSection::sparse};
  if (auto refreshed = service->refresh_git_state(every, vcs::OperationContext{}); !refreshed) {
    print_failure("background refresh failed: ", refreshed.error());
    return;
  }
  bool expected = false;
  // Only one run at a time may refresh file stats. A second run arriving meanwhile has already
  // refreshed the Git state and leaves the stats to the first. Any new return between here and the
  // store below must clear the flag, or later runs would skip the stats for good.
  if (!file_stats_running->compare_exchange_strong(expected, true)) return;
  const auto& state = *service->state();
  const bool changed = vcs::refresh_tree_file_stats(state.tree, state.repo_root());
  file_stats_running->store(false);
  if (changed) announce(app, VcsStateSection::tree, project);
}

}  // namespace desktop
