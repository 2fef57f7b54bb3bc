/*
 * Gives tests reference data made outside the code under test: raw file bytes, stored state
 * written by a Python script, and name hashes computed by Python and xxhsum. The helpers that
 * start programs check both that the program ran and that it exited with success. Either failure
 * comes back as an empty result, not as a test failure, so a caller must check for that before
 * comparing.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"

namespace vorn::revision::test {

// A file that can't be opened yields an empty vector, just as an empty file does.
inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the independent writer of the older stored forms into `folder`; returns its manifest.
inline nlohmann::json run_old_state_writer(const std::filesystem::path& folder) {
  facilities::process::Command cmd("/usr/bin/python3");
  cmd.args = {std::string(QM_TEST_DATA_DIR) + "/old_state_writer.py", folder.string()};
  auto out = facilities::process::run(cmd);
  if (!out || !out->status.success()) return {};
  std::ifstream in(folder / "manifest.json");
  // A missing or malformed manifest throws here, whereas a failed script has already returned a
  // null value.
  return nlohmann::json::parse(in);
}

// Python's str.lower() of each name and `xxhsum -H3` of it, as the reference for name hashes.
inline std::vector<std::uint64_t> reference_name_hashes(const std::vector<std::string>& names,
                                                        const std::filesystem::path& scratch) {
  std::vector<std::uint64_t> hashes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto in_file = scratch / ("name" + std::to_string(i));
    auto lower_file = scratch / ("lower" + std::to_string(i));
    { std::ofstream(in_file, std::ios::binary) << names[i]; }
    // The stream above was a temporary, so the name is flushed and closed before Python opens the
    // file.
    facilities::process::Command py("/usr/bin/python3");
    py.args = {"-c",
               "import sys; d=open(sys.argv[1],'rb').read().decode('utf-8');"
               "open(sys.argv[2],'wb').write(d.lower().encode('utf-8'))",
               in_file.string(), lower_file.string()};
    auto lowered = facilities::process::run(py);
    if (!lowered || !lowered->status.success()) return {};
    facilities::process::Command xx("xxhsum");
    xx.args = {"-H3", lower_file.string()};
    auto sum = facilities::process::run(xx);
    if (!sum || !sum->status.success()) return {};
    // The digest is the hex text after "= ", and stoull stops at the line end: "= 00ff" gives 255.
    auto eq = sum->out.find("= ");
    hashes.push_back(std::stoull(sum->out.substr(eq + 2), nullptr, 16));
  }
  return hashes;
}

}  // namespace vorn::revision::test
