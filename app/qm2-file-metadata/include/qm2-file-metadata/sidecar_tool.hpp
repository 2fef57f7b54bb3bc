#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// Runs the tool `dir`/`tool` with `args` (no shell; its own process group), draining its
// standard error while it runs (the last 64 KiB are kept), and checks that it left `output`.
// Errors: "tool not found: " + path; "spawn " + tool + ": " + cause (a busy executable is
// retried five times, 10 ms apart); tool + " exited with " + code + ": " + trimmed standard
// error; tool + " produced no output at " + output; ExtractorCrashed when `limit` passes (the
// tool's tree is killed and reaped first). Blocks the calling thread.
core::ExtractResult<void> run_sidecar_tool(
    const std::filesystem::path& dir, const std::string& tool, const std::vector<std::string>& args,
    const std::filesystem::path& output, std::chrono::seconds limit,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

}  // namespace qm2::file_metadata
