#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qm2-vorn-service/service.hpp"

// Bringing a Vorn project's cached state up to date after its working copy changed outside the
// application (the file watcher saw a burst of changes).
namespace qm2::vorn_service {

// Where the working copy's head points: the branch id and the local revision number of the
// cached summary.
struct HeadMarker {
  std::string text;
  std::uint64_t number = 0;
  friend bool operator==(const HeadMarker&, const HeadMarker&) = default;
};

// The cached head; none until the changes were loaded once. Copies under the cell's lock.
std::optional<HeadMarker> current_head(const VornProjectService& service);
// The cached summary's branch name; none until the changes were loaded once.
std::optional<std::string> current_branch_name(const VornProjectService& service);

// Whether the head moved between two looks: never when the first look found no head; else when
// the second found none or either field differs.
bool head_moved(const std::optional<HeadMarker>& before, const std::optional<HeadMarker>& after);

// Reloads the changes (scanned) and, when that moved the head, the history (of the current
// branch, or the service's choice without one) and the branches through the gate. Returns the
// sections to announce: changes, pull_state, and after a head move history, branches (also when
// the branch reload failed: that is one warning, "vorn: load_branches after an external head move
// failed" with repo and error). Error: the first failure of the changes or the history. Blocking.
std::expected<std::vector<VcsStateSection>, vcs::VcsErrorKind> refresh_after_external_change(
    VornProjectService& service);

}  // namespace qm2::vorn_service
