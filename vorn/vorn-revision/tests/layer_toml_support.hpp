/*
 * Reads a layer file back without the C++ configuration code, so that the tests do not check its
 * writer against its own reader.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address.hpp"

namespace vorn::revision::test {

// "layer.toml" as python3's tomllib reads it: "target:current:staged" per layer (the first 8
// hex digits of each hash), space-separated, one line.
inline std::string python_reads_layers(const std::filesystem::path& file) {
  facilities::process::Command cmd("/usr/bin/python3");
  // A layer without a "staged" entry would raise an error in the script, so zero hashes must be
  // written out too.
  cmd.arg("-c").arg(
      "import tomllib,sys\n"
      "d=tomllib.load(open(sys.argv[1],'rb'))\n"
      "print(' '.join(l['target_path']+':'+l['current'][:8]+':'+l['staged'][:8] for l in "
      "d['layers']))\n");
  cmd.arg(file.string());
  auto out = facilities::process::run(cmd, "");
  EXPECT_TRUE(out.has_value());
  // A failed run gives empty text, which differs from the expected line and its newline.
  return out ? out->out : "";
}

inline std::string hex8(const error_set::Hash& h) {
  return facilities::text::hex_encode(h.bytes).substr(0, 8);
}

// Binary mode keeps line endings unchanged; a missing file reads as empty.
inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace vorn::revision::test
