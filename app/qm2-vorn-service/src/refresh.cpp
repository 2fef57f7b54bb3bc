/*
 * Reloads the chosen parts of a repository's state in parallel on the blocking pool, then decides
 * whether the outcome counts as a failure. The plan picks the loaders, their results return to
 * named slots, and the judging step forgives branch failures and loads that failed because the
 * server was not heard.
 */
#include "qm2-vorn-service/refresh.hpp"

#include <cstdio>

#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "qm2-logging/event.hpp"
#include "vorn/local_command_wait.hpp"

namespace qm2::vorn_service {

namespace rt = facilities::runtime;

// Results come back in the order of the loaders, whichever finishes first: if the second ends
// before the first, it still fills slot 1. It returns after the set has drained, so loaders may
// refer to the caller's objects.
std::vector<Result> join_loaders(std::vector<std::function<Result()>> loaders) {
  using Slot = std::pair<std::size_t, Result>;
  std::vector<std::optional<Result>> slots(loaders.size());
  {
    rt::TaskSet<Slot> set(rt::blocking_pool());
    for (std::size_t i = 0; i < loaders.size(); ++i)
      set.spawn([i, loader = std::move(loaders[i])]() -> Slot { return {i, loader()}; });
    while (auto next = set.join_next()) {
      // A task that yields no result leaves its slot empty, which becomes an internal error below.
      if (*next) slots[(*next)->first] = std::move((*next)->second);
    }
  }
  std::vector<Result> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (slot) {
      out.push_back(std::move(*slot));
    } else {
      out.push_back(std::unexpected(
          vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"vorn refresh: a loader did not run"}}));
    }
  }
  return out;
}

RefreshResults run_refresh(VornProjectService& service, const RefreshPlan& plan) {
  std::vector<std::function<Result()>> loaders;
  // Runs in step with loaders: entry i says where result i goes. Parts outside the plan stay
  // empty, which differs from a failed load.
  std::vector<std::optional<Result>*> into;
  RefreshResults results;
  if (plan.tree) {
    loaders.push_back([&service] { return service.load_tree(); });
    into.push_back(&results.tree);
  }
  if (plan.changes) {
    loaders.push_back([&service] { return service.load_changes(true); });
    into.push_back(&results.changes);
  }
  if (plan.history) {
    loaders.push_back([&service, hint = plan.lane_hint] { return service.load_history(hint); });
    into.push_back(&results.history);
  }
  if (plan.branches) {
    loaders.push_back([&service, server = plan.server] { return service.load_branches(server); });
    into.push_back(&results.branches);
  }
  auto done = join_loaders(std::move(loaders));
  for (std::size_t i = 0; i < done.size(); ++i) *into[i] = std::move(done[i]);
  return results;
}

// Logs as a side effect, so call it once per failed load.
bool failed_for_want_of_server(const Result& loaded, std::string_view what) {
  if (loaded) return false;
  const std::string text = vcs::display_vcs_error(loaded.error());
  if (!vorn::server_not_heard_text(text)) return false;
  logging::emit(
      "app", logging::Level::Warn,
      {{"message", "vorn: " + std::string(what) + " not reloaded, the server was not heard"},
       {"error", text}});
  return true;
}

Result judge_refresh(RefreshResults results, std::string_view branches_prefix) {
  if (results.branches && !*results.branches) {
    const std::string line =
        std::string(branches_prefix) + vcs::display_vcs_error(results.branches->error()) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  const std::pair<std::optional<Result>*, std::string_view> loads[] = {
      {&results.tree, "tree"}, {&results.changes, "changes"}, {&results.history, "history"}};
  // The first real failure in the order tree, changes, history is returned; later loads are then
  // neither judged nor logged.
  for (auto [slot, what] : loads)
    if (*slot && !**slot && !failed_for_want_of_server(**slot, what)) return std::move(**slot);
  return {};
}

}  // namespace qm2::vorn_service
