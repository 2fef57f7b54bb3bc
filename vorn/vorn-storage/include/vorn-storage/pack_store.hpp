#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_bytes.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/maintenance_trigger.hpp"
#include "vorn-storage/storage_utils.hpp"

namespace vorn::storage {

using error_set::StoreError;

// A pack file at or above this length takes no further appends.
inline constexpr std::uint64_t kPackFullThreshold = 3221225472ull;
// The highest pack file number a folder listing is believed: numbers are dense from 1, so a
// stray name such as "4000000000" must not make the load create billions of files.
inline constexpr std::uint32_t kMaxPackNumber = 65536;

// Pack files open at once over all the pack stores of the process. A store keeps a pack
// file or more for each of its 256 index groups; held open for the store's life they alone
// would pass an open-file limit of 256. The budget is a quarter of the soft open-file limit
// (raised to the hard one, `open_file_limit`), read again whenever a pack store is made: the
// working-tree files of a clone or commit take up to half, and folders, flushes and sockets
// the rest. Over the budget, the unused pack file
// used longest ago is closed and opened again at its next use; a file in use is never closed
// (the budget is passed rather than a use refused).
std::size_t pack_file_budget();
// Pack file descriptors open now (or being opened).
std::size_t pack_files_open();
// A fixed budget instead of the limit's share (tests); none returns to the share.
void set_pack_file_budget(std::optional<std::size_t> files);

namespace detail {
// One pack file's descriptor as the budget keeps it. `state` holds whether the file is open
// and how many uses it has: a use begins by counting itself in while the file is open, and the
// budget closes only a file it takes from open with no use to closed, so the file stays while
// a use lasts and no lock is taken on the way. The other fields but `last_use` and `open_mu`
// belong to the budget's lock. Leaving the budget (destruction) closes the file; no use may
// be under way.
struct PackFileSlot {
  static constexpr std::uint32_t kOpen = 1u << 31;

  PackFileSlot() = default;
  PackFileSlot(const PackFileSlot&) = delete;
  PackFileSlot& operator=(const PackFileSlot&) = delete;
  ~PackFileSlot();

  std::atomic<std::uint32_t> state{0};
  std::atomic<std::int64_t> last_use{0};  // steady clock ticks
  std::optional<io::IoFile> file;         // set while open
  PackFileSlot* next = nullptr;           // the open files, in no order
  PackFileSlot* prev = nullptr;
  bool listed = false;
  // The file as first opened: a reopen must find the same one.
  std::uint64_t volume = 0;
  std::uint64_t file_index = 0;
  std::mutex open_mu;  // one opener at a time
};
}  // namespace detail

struct PackLocation {
  std::uint32_t pack_file = 0;
  std::uint32_t pack_offset = 0;
  friend bool operator==(const PackLocation&, const PackLocation&) = default;
};

// The numbered pack files of one folder ("<folder>/pack/1", "2", ...): payloads appended
// back to back without framing, found again only through the locations the index records.
// Without a folder the same layout lives in memory. Thread-safe: appends to different pack
// files run in parallel, reads of one pack file in parallel with each other. The files'
// descriptors are held within the process's pack file budget (above).
class PackStore {
 public:
  // `folder` is the folder the "pack" folder lives in; none keeps everything in memory.
  // `trigger`, when given, hears the bytes the folder holds when it is first read.
  explicit PackStore(std::optional<std::filesystem::path> folder,
                     std::shared_ptr<MaintenanceTrigger> trigger = nullptr);
  PackStore(const PackStore&) = delete;
  PackStore& operator=(const PackStore&) = delete;

  // Reads the pack folder once (creating it when missing); later calls do nothing.
  std::expected<void, StoreError> load();
  std::expected<PackLocation, StoreError> append(std::span<const std::uint8_t> payload);
  // Exactly `size` bytes at the location; size 0 gives an empty buffer.
  std::expected<io::IoBytes, StoreError> read(std::uint32_t pack_file, std::uint32_t pack_offset,
                                              std::uint32_t size);
  // Takes a pack file out of the writable set, creating a new one when none is left.
  void retire(std::uint32_t id);

  // Sum of the pack files' lengths.
  std::expected<std::uint64_t, StoreError> total_size();
  // Overwrites a payload's bytes with zeros and flushes the file. The range must lie inside
  // the pack file.
  std::expected<void, StoreError> zero_range(std::uint32_t pack_file, std::uint32_t pack_offset,
                                             std::uint32_t size);
  // Takes the pack files that hold bytes out of the writable set (a fresh one is created)
  // and returns their numbers; appends no longer reach them.
  std::expected<std::vector<std::uint32_t>, StoreError> take_for_compaction();
  // Cuts a pack file to length 0 and makes it writable again; the highest-numbered of more
  // than one is deleted instead. The file is flushed before the call returns.
  std::expected<void, StoreError> truncate_packfile(std::uint32_t id);
  // Flushes every pack file changed since its last flush.
  std::expected<void, StoreError> sync_all();
  // Cuts each pack file back to `ends[id - 1]` (0 past the span's end), never below the
  // length it had when the folder was read, and returns the bytes cut. For a store whose
  // index changes went with a failed flush: `ends` are the furthest bytes its bucket files
  // on disk point at, and what lies past them no entry will ever name. No append may run.
  std::expected<std::uint64_t, StoreError> trim_tails(std::span<const std::uint64_t> ends);
  // Whether a pack file is longer than when the folder was read.
  bool grown();
  // Length of one pack file as counted (0 when unknown).
  std::uint64_t packfile_size(std::uint32_t id);
  std::uint32_t packfile_count();
  // Whether the folder has been read (by load or a first append or read).
  bool loaded();

  const std::optional<std::filesystem::path>& dir() const { return dir_; }

 private:
  struct Packfile {
    std::shared_mutex mu;
    std::vector<std::uint8_t> buffer;  // memory-only stores
    std::uint64_t size = 0;
    std::uint64_t found_size = 0;      // the length when the folder was read; trims keep it
    std::uint64_t writeback_from = 0;  // the bytes before it were handed to the disk's writeback
    detail::PackFileSlot slot;         // folder stores
    std::uint32_t id = 0;
    std::atomic<bool> dirty{false};
  };

  // Both list locks held by the caller.
  std::expected<void, StoreError> ensure_writeable_locked();
  std::expected<void, StoreError> load_locked();
  // Creates pack file `rec.id` and puts it in the budget.
  std::expected<void, StoreError> create_packfile(Packfile& rec);
  // The record's file for one use under the record's lock, opened again when the budget had
  // closed it. The file stays open while the returned use lives.
  class FileUse;
  std::expected<FileUse, StoreError> use_file(Packfile& rec);
  std::filesystem::path packfile_path(std::uint32_t id) const;

  std::optional<std::filesystem::path> dir_;
  std::shared_ptr<MaintenanceTrigger> trigger_;
  std::size_t writeable_target_ = 1;
  std::shared_mutex list_mu_;  // packfiles_
  std::vector<std::unique_ptr<Packfile>> packfiles_;
  std::mutex writeable_mu_;  // writeable_, taken after list_mu_
  std::vector<std::uint32_t> writeable_;
};

}  // namespace vorn::storage
