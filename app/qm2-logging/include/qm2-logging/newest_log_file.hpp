#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm2::logging {

// One entry of a folder listing: its name and its last-write time.
struct LogFolderEntry {
  std::string name;
  std::uint64_t last_write = 0;
};

// A current log file's name (lossy UTF-8): ends in ".log" and its stem does not end in "."
// and digits only (the rotated backups) or in a bare ".".
bool is_current_log_file_name(std::string_view name);

// The index of the passing entry with the latest time; of equal times the last listed wins.
std::optional<std::size_t> newest_log_file(std::span<const LogFolderEntry> entries);

// The same over the folder's listing; entries that cannot be read are skipped.
std::optional<std::filesystem::path> newest_log_file_in(const std::filesystem::path& folder);

}  // namespace qm2::logging
