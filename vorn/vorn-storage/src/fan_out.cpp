#include "vorn-storage/fan_out.hpp"
#include "vorn-storage/store_close.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-io/dir_stream.hpp"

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

namespace {

// The groups whose folder the index listing names, in group order; `all` when the listing
// cannot be read to its end: such a group is then looked at on its own, as before.
std::vector<std::uint32_t> listed_groups_or_throw(const fs::path& root,
                                                  const std::vector<std::uint32_t>& all) {
  auto listing = io::io_read_dir(root / "index");
  if (!listing) {
    if (listing.error().kind() == io::IoErrorKind::NotFound) return {};
    return all;
  }
  std::vector<bool> seen(256, false);
  while (auto entry = listing->next()) {
    if (!*entry) return all;
    const std::string& name = (*entry)->name;
    std::uint8_t group = 0;
    if (name.size() != 2 || !facilities::text::hex_decode_into(name, {&group, 1})) continue;
    seen[group] = true;
  }
  std::vector<std::uint32_t> groups;
  for (std::uint32_t g = 0; g < 256; ++g) {
    if (seen[g]) groups.push_back(g);
  }
  return groups;
}

// The groups to read: those of the listing, or all of them when it could not be read.
std::vector<std::uint32_t> listed_groups(const fs::path& root) {
  std::vector<std::uint32_t> all(256);
  for (std::uint32_t g = 0; g < 256; ++g) all[g] = g;
  try {
    return listed_groups_or_throw(root, all);
  } catch (...) {
    // The groups' own reads report what the listing could not.
    return all;
  }
}

// What one listing of a group folder tells about its level files.
struct GroupListing {
  bool pending = false;
  bool marker = false;
  bool bucket_files = false;
  std::vector<fs::path> stale;
};

std::optional<GroupListing> list_group(const fs::path& folder) {
  auto names = io::io_read_dir_names(folder);
  if (!names) return std::nullopt;
  GroupListing out;
  for (const std::string& name : *names) {
    if (name == "level.pending") {
      out.pending = true;
    } else if (name == "level") {
      out.marker = true;
    } else if (is_stale_bucket_file_name(name)) {
      out.stale.push_back(folder / name);
    } else if (is_bucket_file_name(name)) {
      out.bucket_files = true;
    }
  }
  return out;
}

// The level state of a group whose folder is there. One listing says whether a transition
// is pending, whether there is a marker and which stale files to remove, in place of a failed
// open of "level.pending", a listing for the stale files and, without marker, another one. A
// pending transition, or a folder that cannot be listed, takes the full recovery path.
std::expected<LevelMarker, StoreError> read_group_level(const fs::path& folder) {
  std::optional<GroupListing> listed = list_group(folder);
  if (!listed || listed->pending) {
    auto rec = recover_pending_level(folder);
    if (!rec) {
      return std::unexpected(StoreError::with_context(
          std::move(rec.error()), "Failed to recover pending level transition for group"));
    }
    return read_level_marker(folder);
  }
  for (const auto& p : listed->stale) (void)io::io_remove_file(p);
  if (listed->marker) return read_level_marker(folder);
  if (listed->bucket_files) return LevelMarker{LevelState::BucketFilesWithoutMarker, 0};
  return LevelMarker{};
}

}  // namespace

std::expected<std::vector<LevelMarker>, StoreError> read_group_levels(const fs::path& root) {
  std::vector<LevelMarker> levels(256);
  std::vector<std::optional<StoreError>> errors(256);
  // One listing of the index folder in place of a look at each of the 256 group folders: a
  // new or small store has few of them, and opening one is on every call's path.
  const std::vector<std::uint32_t> groups = listed_groups(root);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < groups.size();) {
      const std::uint32_t g = groups[i];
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
        auto m = read_group_level(folder);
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
  // A few at a time: each group is a handful of small file-system calls. The helpers are tasks
  // of the elastic pool, whose threads stay for the next open: a store open started (and ended)
  // threads of its own, twice per repository open. The caller takes groups too, so a helper
  // that has not started when the groups are all taken is cancelled, not waited for.
  const std::size_t helpers = std::min<std::size_t>(8, groups.size() / 16);
  std::vector<facilities::runtime::JoinHandle<void>> started;
  started.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i)
    started.push_back(facilities::runtime::spawn_blocking(worker));
  worker();
  for (auto& helper : started) {
    helper.cancel();
    (void)helper.join();
  }
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return levels;
}

}  // namespace vorn::storage
