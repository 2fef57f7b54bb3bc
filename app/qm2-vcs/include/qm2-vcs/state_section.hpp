#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm2::vcs {

// The sections of a project service's cached state that a refresh renews and the front end
// is told about ("vcs://state/<name>").
enum class VcsStateSection : std::uint8_t {
  history = 0,
  changes = 1,
  branches = 2,
  tree = 3,
  repo_info = 4,
  pull_state = 5,
  sparse = 6,
};

// The event that announces a section: "vcs://state/" and its name, by the section's value.
inline constexpr std::array<std::string_view, 7> kVcsStateEventNames = {
    "vcs://state/history",   "vcs://state/changes",    "vcs://state/branches", "vcs://state/tree",
    "vcs://state/repo_info", "vcs://state/pull_state", "vcs://state/sparse",
};
// A value outside the seven reads as history.
constexpr std::string_view vcs_state_event_name(VcsStateSection section) {
  const auto index = static_cast<std::uint8_t>(section);
  return index < kVcsStateEventNames.size() ? kVcsStateEventNames[index] : kVcsStateEventNames[0];
}

}  // namespace qm2::vcs
