#pragma once

#include <atomic>
#include <memory>

#include "facilities/text/uuid.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-operations/app_handle.hpp"
#include "qm2-vorn-service/service.hpp"

// The loads an opening starts and nobody awaits. Each reports a failure as one line on the
// standard error stream and never to the front end; every event carries the project id.
namespace desktop {

// A newly opened Vorn project's state, step by step: the tree ("vcs://state/tree"), the changes
// (changes, then pull_state; a failure here ends the load), the history (history), the branches
// (branches), then the file statistics pass over the tree ("vcs://state/tree" once when a file's
// size or time changed). A failed step prints "background vorn <step> failed: " and its text.
// Blocking.
void background_vorn_load(const std::shared_ptr<qm2::operations::AppHandle>& app,
                          const std::shared_ptr<qm2::vorn_service::VornProjectService>& service,
                          const facilities::text::Uuid& project);

// A newly opened Git project's refresh of every section (a failure prints "background refresh
// failed: " and its text and ends it), then, unless another holder of `file_stats_running` runs
// one, the file statistics pass over its tree ("vcs://state/tree" once when a file's size or
// time changed); the flag is held for the pass only. Blocking.
void git_background_refresh(const std::shared_ptr<qm2::operations::AppHandle>& app,
                            const std::shared_ptr<qm2::git_service::GitService>& service,
                            const std::shared_ptr<std::atomic<bool>>& file_stats_running,
                            const facilities::text::Uuid& project);

}  // namespace desktop
