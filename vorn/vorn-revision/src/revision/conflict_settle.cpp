/*
 * Decides which pairs of changes conflict and sorts walked conflicts into changes to apply and
 * conflicts left over. A pair is first tested for conflict; its history walk later yields a result
 * whose index points back into the conflict list. Settling uses the flags of each result to drop
 * the source change, rebase it onto the target, or keep the pair as a conflict.
 */
#include "vorn-revision/revision/conflict_settle.hpp"

#include <algorithm>
#include <string>

#include "vorn-base/log.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::revision";

bool debug_on() { return base::log_level_enabled(base::kLogDebug); }
void debug(const std::string& message) { base::vorn_log(base::kLogDebug, kTarget, message); }

}  // namespace

std::expected<bool, es::StateError> is_conflicting_pair(const NodeChange& source,
                                                        const NodeChange& target) {
  // Two deletions agree whatever was deleted, so this answers before the directory lookups, which
  // can fail.
  if (source.action == ChangeAction::Delete && target.action == ChangeAction::Delete) return false;
  auto source_directory = is_directory_change(source);
  if (!source_directory) return std::unexpected(std::move(source_directory.error()));
  auto target_directory = is_directory_change(target);
  if (!target_directory) return std::unexpected(std::move(target_directory.error()));
  if (*source_directory && *target_directory) return false;
  // Two files conflict only if their resulting content hashes differ. A file against a directory
  // falls through to true.
  if (!*source_directory && !*target_directory)
    return source.to.address.hash != target.to.address.hash;
  return true;
}

void settle_conflicts(std::vector<HistoryWalkResult> results,
                      const std::vector<ChangePair>& conflicts, std::vector<NodeChange>& changes,
                      std::vector<ChangePair>& remaining) {
  // Ordering by index makes the output follow the conflict list whatever order the walks finished
  // in. Both output lists are appended to, not cleared.
  std::stable_sort(
      results.begin(), results.end(),
      [](const HistoryWalkResult& a, const HistoryWalkResult& b) { return a.index < b.index; });
  for (const HistoryWalkResult& result : results) {
    if (result.index >= conflicts.size()) continue;
    const ChangePair& pair = conflicts[result.index];
    // This is tested before resolved, so when both flags are set the source change is dropped, as
    // the target already holds it.
    if (result.merged) {
      if (debug_on()) debug("Conflict resolved, source change merged: " + change_pair_text(pair));
      continue;
    }
    if (result.resolved) {
      if (debug_on()) debug("Conflict resolved: " + change_pair_text(pair));
      NodeChange rebased = pair.first;
      // The change now starts from the target's result. An Add against a target Add becomes Keep,
      // because the path already exists there; against a target Delete it stays an Add.
      rebased.from = pair.second.to;
      if (rebased.action == ChangeAction::Add && pair.second.action != ChangeAction::Delete)
        rebased.action = ChangeAction::Keep;
      changes.push_back(std::move(rebased));
      continue;
    }
    if (debug_on()) debug("Conflict remains: " + change_pair_text(pair));
    remaining.push_back(pair);
  }
  if (!remaining.empty() && debug_on())
    debug("Final " + std::to_string(remaining.size()) + " conflicts");
}

}  // namespace vorn::revision
