#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vorn-service/service.hpp"

// The refresh after an action: the loaders run side by side on the blocking pool and are
// awaited together; nothing of it can be cancelled and it reports no progress.
namespace qm2::vorn_service {

// Runs every loader as one task of a task set and returns their results in slot order once
// the last has finished. A loader that could not run (its task failed) gives an internal
// error. Blocking.
std::vector<Result> join_loaders(std::vector<std::function<Result()>> loaders);

// Which loaders an action runs (in this slot order) and the history's lane hint.
struct RefreshPlan {
  bool tree = true;
  bool changes = true;
  bool history = true;
  bool branches = true;
  // A local action asks no server: its branch list waits on none.
  ServerBranches server = ServerBranches::last_known;
  std::optional<std::string> lane_hint;
};
struct RefreshResults {
  std::optional<Result> tree, changes, history, branches;
};
RefreshResults run_refresh(VornProjectService& service, const RefreshPlan& plan);

// Whether a load after an action failed only for want of the server (the history of a copy
// that does not hold every revision's details locally, the server not heard within the
// action's bound): the action did what it did and answers so; the load's cell keeps what it
// held. Such a failure is logged as a warning naming `what`.
bool failed_for_want_of_server(const Result& loaded, std::string_view what);

// The first failure among tree, changes and history, in that order, leaving out those that
// failed for want of the server. A failed branch load is written to the standard error stream
// as `branches_prefix` and its text, never to the log, and fails nothing.
Result judge_refresh(RefreshResults results, std::string_view branches_prefix);

}  // namespace qm2::vorn_service
