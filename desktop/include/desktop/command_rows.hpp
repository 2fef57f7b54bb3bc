#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/project_service.hpp"
#include "desktop/selection.hpp"

namespace desktop {

class Call;

// The paths a selection stands for in a project: "paths" as listed, in their order; "all"
// every changed file (folders, submodules and links skipped) in the order of the changes,
// less the excluded paths (exact, case-sensitive), narrowed first by a non-empty filter to
// the files whose name, display name or object class holds it (both lower-cased). The error
// is the change loader's text.
std::expected<std::vector<std::string>, std::string> resolve_filtered_selection(
    const ProjectService& project, const CommitSelection& selection,
    const std::optional<std::string>& filter);

// The table's bodies over the Git commands built so far. Each finds its open project, refuses
// a Vorn project where the command is Git-only, and runs as its registered operation where the
// command has one (events through the call's application handle).
// "Fetch" (cancelable, icon "refresh"); after success the branch list is refreshed, and a
// failure of that refresh is dropped.
std::expected<nlohmann::ordered_json, std::string> body_fetch(Call& call);
// "Pull" (icon "download"). Git (cancelable): the strategy of the user's, else the project's
// settings: {"type":"success"}, {"type":"mergeConflicts"} or {"type":"potentialConflicts",
// "conflictingPaths":[...]}. Vorn (not cancelable): the service's sync, then
// "vcs://state/history", "changes", "tree" and "pull_state" (payload null) before the operation
// ends; "mergeConflicts" when it left files in conflict, else "success". One usage event
// ("changes_pulled", or "operation_failed" with operation "pull" after a failed operation; none
// for potential conflicts).
std::expected<nlohmann::ordered_json, std::string> body_merge_or_rebase(Call& call);
// {"base_oid","ours_oid","theirs_oid"}; one "conflict_resolved" usage event on success.
std::expected<nlohmann::ordered_json, std::string> body_resolve_conflict(Call& call);

}  // namespace desktop
