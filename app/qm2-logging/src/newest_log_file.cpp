/*
 * Picks the most recently written current log in a folder, passing over rotated files by name; the
 * choice itself works on a plain list, apart from the directory scan that fills it.
 */
#include "qm2-logging/newest_log_file.hpp"

#include <chrono>
#include <vector>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-logging/log_files.hpp"

namespace qm2::logging {

bool is_current_log_file_name(std::string_view name) {
  return is_current_log_file(facilities::text::utf8_lossy(name));
}

std::optional<std::size_t> newest_log_file(std::span<const LogFolderEntry> entries) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_current_log_file_name(entries[i].name)) continue;
    // On equal times the later entry wins, because of >=.
    if (!best || entries[i].last_write >= entries[*best].last_write) best = i;
  }
  return best;
}

std::optional<std::filesystem::path> newest_log_file_in(const std::filesystem::path& folder) {
  std::vector<LogFolderEntry> entries;
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  // An unreadable folder gives no entries, and an error midway ends the scan with those found so
  // far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code time_ec;
    const auto t = it->last_write_time(time_ec);
    if (time_ec) continue;
    // The file clock's count, moved to start at zero so that it compares as unsigned.
    const auto ticks =
        static_cast<std::uint64_t>(t.time_since_epoch().count()) ^ (std::uint64_t{1} << 63);
    entries.push_back({it->path().filename().native(), ticks});
    // Kept in step with entries, so the index chosen there also selects the path.
    paths.push_back(it->path());
  }
  const auto best = newest_log_file(entries);
  if (!best) return std::nullopt;
  return paths[*best];
}

}  // namespace qm2::logging
