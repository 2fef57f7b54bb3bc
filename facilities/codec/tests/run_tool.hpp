#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"

namespace facilities::codec::test {

// Runs a tool with the contents of `stdin_file` on its input (none: the null device) and returns
// its output, or nothing when it cannot be started or exits non-zero.
inline std::optional<std::string> run_tool(
    const std::vector<std::string>& argv,
    const std::optional<std::filesystem::path>& stdin_file = {}) {
  process::Command cmd(argv.at(0));
  cmd.args.assign(argv.begin() + 1, argv.end());
  std::optional<std::string> input;
  if (stdin_file) {
    std::ifstream in(*stdin_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    input = ss.str();
  }
  auto r = process::run(cmd, input);
  if (!r || !r->status.success()) return std::nullopt;
  return std::move(r->out);
}

}  // namespace facilities::codec::test
