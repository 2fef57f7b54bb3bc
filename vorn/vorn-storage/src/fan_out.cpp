#include "vorn-storage/fan_out.hpp"
#include "vorn-storage/store_close.hpp"

#include <exception>
#include <string>
#include <thread>

#include "vorn-base/log.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;

void report_loss_on_close(const fs::path& root, const char* target,
                          const std::function<bool(std::uint32_t)>& changed) {
  std::uint32_t lost = 0;
  for (std::uint32_t g = 0; g < 256; ++g) lost += changed(g) ? 1 : 0;
  if (lost == 0) return;
  base::vorn_log(base::kLogError, target,
                 "Store " + root.string() + " closed with unwritten changes: " +
                     std::to_string(lost) + " group(s) lost their changes");
}

std::expected<std::vector<LevelMarker>, StoreError> read_group_levels(const fs::path& root) {
  std::vector<LevelMarker> levels(256);
  std::vector<std::optional<StoreError>> errors(256);
  std::atomic<std::uint32_t> next{0};
  auto worker = [&] {
    for (std::uint32_t g; (g = next.fetch_add(1)) < 256;) {
      // A group whose reading throws fails the open like one whose reading fails; on a plain
      // thread the exception would end the process.
      try {
        const fs::path folder = group_folder(root, g);
        // Only a group folder that is not there is an empty group: one that cannot be looked
        // at may hold records, and opening without them would lose them.
        if (auto present = io::io_file_metadata(folder); !present) {
          if (present.error().kind() == io::IoErrorKind::NotFound) continue;
          errors[g] = StoreError::with_context(std::move(present.error()), "level marker task");
          continue;
        }
        auto rec = recover_pending_level(folder);
        if (!rec) {
          errors[g] = StoreError::with_context(
              std::move(rec.error()), "Failed to recover pending level transition for group");
          continue;
        }
        auto m = read_level_marker(folder);
        if (!m) {
          errors[g] = std::move(m.error());
          continue;
        }
        levels[g] = *m;
      } catch (const std::exception& e) {
        errors[g] = StoreError::with_context(error_set::StringError(e.what()), "level marker task");
      } catch (...) {
        errors[g] = StoreError::with_context(error_set::StringError("unknown exception"),
                                             "level marker task");
      }
    }
  };
  // A few at a time: each group is a handful of small file-system calls.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return levels;
}

}  // namespace vorn::storage
