#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/progress.hpp"

namespace qm2::git {

// One line of git or Git LFS progress text into nothing, a Message, or a Message and a
// Percent. Git phases map into their part of the whole range (receiving objects 10..90, ...).
// Pure; never fails; thread-safe.
std::vector<vcs::ProgressUpdate> parse_git_progress_line(std::string_view line);

// "GB" 10^9, "MB" 10^6, "KB" 10^3, anything else 1 (exact, case-sensitive).
std::uint64_t size_unit_multiplier(std::string_view unit);

// "1.2 GB", "3.5 MB", "2 KB", "512 B" (decimal units, halves to even).
std::string format_transfer_size(std::uint64_t bytes);

}  // namespace qm2::git
