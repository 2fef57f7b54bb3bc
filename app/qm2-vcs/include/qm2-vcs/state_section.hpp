#pragma once

#include <cstdint>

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

}  // namespace qm2::vcs
