#pragma once

// Small helpers the service's tests share.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/vcs_error.hpp"
#include "testing/log_capture.hpp"

namespace qm2::vorn_service::test {

inline std::string error_text(const vcs::VcsErrorKind& e) { return vcs::display_vcs_error(e); }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The backend operations started since the last call, by key, in order.
inline std::vector<std::string> runs_started() {
  std::vector<std::string> out;
  for (const auto& e : testing_support::take_captured_events())
    if (e.target == "vorn" && e.text("ev") == "start") out.push_back(e.text("cmd"));
  return out;
}
inline std::size_t count(const std::vector<std::string>& runs, std::string_view cmd) {
  return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), cmd));
}

}  // namespace qm2::vorn_service::test
