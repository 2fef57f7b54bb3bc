#include "vorn-storage/pack_store.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "vorn-base/log.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/writeback.hpp"
#include "vorn-storage/concurrency.hpp"
#include "vorn-storage/retry.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using io::IoBytes;
using io::IoError;
using io::IoErrorKind;
using io::IoFile;

namespace {

constexpr std::size_t kMemoryGrowStep = 4194304;
// Appended bytes are handed to the disk's writeback in steps of this size, whole pages only,
// so that the flush that makes them durable finds them written instead of writing them all
// at once. Small, because a store has hundreds of pack files whose tails wait for the flush.
constexpr std::uint64_t kWritebackStep = 256 * 1024;
constexpr std::uint64_t kPageBytes = 4096;

bool transient(const IoError& e) {
  return e.kind() == IoErrorKind::WouldBlock || e.kind() == IoErrorKind::TimedOut ||
         e.kind() == IoErrorKind::Interrupted;
}

template <class F>
auto with_io_retry(F&& f) -> decltype(f()) {
  RetryPolicy policy = RetryPolicy::local();
  for (;;) {
    auto r = f();
    if (r || !transient(r.error()) || !retry_backoff_wait(policy, rt::system_clock())) return r;
  }
}

std::string path_text(const fs::path& p) { return p.string(); }

// A pack file name: an unsigned 32-bit decimal number (a leading '+' and zeros accepted).
std::optional<std::uint32_t> parse_pack_number(const std::string& name) {
  std::string_view s = name;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

using detail::PackFileSlot;

// The process's pack file descriptors: the open ones and how many are open or being opened.
// List and count change under its lock; uses begin and end on the slots' own state, and files
// are opened and closed outside the lock.
class PackFileBudget {
 public:
  static PackFileBudget& get() {
    static auto* budget = new PackFileBudget;  // lives for the whole process, exit included
    return *budget;
  }

  void observe_limit() {
    const std::uint64_t soft = open_file_limit();
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    if (fixed_) return;
    limit_ = std::max<std::size_t>(1, static_cast<std::size_t>(soft / 4));
    trim_locked(closing);
  }

  void set_fixed(std::optional<std::size_t> files) {
    {
      std::vector<IoFile> closing;
      std::lock_guard l(mu_);
      fixed_ = files.has_value();
      if (files) limit_ = std::max<std::size_t>(1, *files);
      trim_locked(closing);
    }
    if (!files) observe_limit();
  }

  std::size_t limit() { return limit_.load(); }
  // Whether no file need be closed for the next one. A queued writeback request keeps its
  // file's descriptor open past a close: only then are requests made, so that the queue holds
  // no more descriptors than the budget.
  bool has_room() {
    return open_.load(std::memory_order_relaxed) < limit_.load(std::memory_order_relaxed);
  }
  std::size_t open() { return open_.load(); }

  // Begins a use of the slot's file when it is open.
  static const IoFile* try_use(PackFileSlot& s) {
    std::uint32_t st = s.state.load(std::memory_order_acquire);
    while (st & PackFileSlot::kOpen) {
      if (s.state.compare_exchange_weak(st, st + 1, std::memory_order_acquire)) {
        s.last_use.store(now(), std::memory_order_relaxed);
        return &*s.file;
      }
    }
    return nullptr;
  }

  void end_use(PackFileSlot& s) {
    s.state.fetch_sub(1, std::memory_order_release);
    if (open_.load(std::memory_order_relaxed) <= limit_.load(std::memory_order_relaxed)) return;
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    trim_locked(closing);
  }

  // Counts a descriptor about to be opened, closing unused files beyond the budget.
  void reserve() {
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    ++open_;
    trim_locked(closing);
  }
  void open_failed() { --open_; }
  // The file opened against a reservation, its first use begun.
  const IoFile* opened(PackFileSlot& s, IoFile f) {
    std::lock_guard l(mu_);
    s.file = std::move(f);
    link(s);
    s.last_use.store(now(), std::memory_order_relaxed);
    s.state.store(PackFileSlot::kOpen | 1, std::memory_order_release);
    return &*s.file;
  }
  // A file its store just opened, not in use.
  void adopt(PackFileSlot& s, IoFile f) {
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    s.file = std::move(f);
    link(s);
    ++open_;
    s.last_use.store(now(), std::memory_order_relaxed);
    s.state.store(PackFileSlot::kOpen, std::memory_order_release);
    trim_locked(closing);
  }

  // Closes every file not in use: the process ran out of descriptors.
  void shed() {
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    for (PackFileSlot* s = open_list_; s;) {
      PackFileSlot* next = s->next;
      close_if_unused(*s, closing);
      s = next;
    }
  }

  void forget(PackFileSlot& s) {
    std::optional<IoFile> closing;
    std::lock_guard l(mu_);
    if (!s.listed) return;
    unlink(s);
    closing = std::move(s.file);
    s.file.reset();
    s.state.store(0, std::memory_order_relaxed);
    --open_;
  }

 private:
  PackFileBudget() { observe_limit(); }

  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  void link(PackFileSlot& s) {
    s.prev = nullptr;
    s.next = open_list_;
    if (open_list_) open_list_->prev = &s;
    open_list_ = &s;
    s.listed = true;
  }
  void unlink(PackFileSlot& s) {
    (s.prev ? s.prev->next : open_list_) = s.next;
    if (s.next) s.next->prev = s.prev;
    s.prev = s.next = nullptr;
    s.listed = false;
  }
  // Takes the file from open with no use to closed; its descriptor goes to `closing`, which
  // the caller drops after the lock.
  bool close_if_unused(PackFileSlot& s, std::vector<IoFile>& closing) {
    std::uint32_t unused = PackFileSlot::kOpen;
    if (!s.state.compare_exchange_strong(unused, 0, std::memory_order_acq_rel)) return false;
    closing.push_back(std::move(*s.file));
    s.file.reset();
    unlink(s);
    --open_;
    return true;
  }
  // Closes the unused files used longest ago while more are open than the budget allows. A
  // use may begin on the one picked meanwhile: the next is looked for, a bounded number of
  // times.
  void trim_locked(std::vector<IoFile>& closing) {
    for (int tries = 0; open_ > limit_ && tries < 64; ++tries) {
      PackFileSlot* oldest = nullptr;
      std::int64_t oldest_use = 0;
      for (PackFileSlot* s = open_list_; s; s = s->next) {
        if (s->state.load(std::memory_order_relaxed) != PackFileSlot::kOpen) continue;
        const std::int64_t used = s->last_use.load(std::memory_order_relaxed);
        if (!oldest || used < oldest_use) {
          oldest = s;
          oldest_use = used;
        }
      }
      if (!oldest) return;  // every open file is in use: the budget is passed for now
      if (close_if_unused(*oldest, closing)) tries = 0;
    }
  }

  std::mutex mu_;
  PackFileSlot* open_list_ = nullptr;
  std::atomic<std::size_t> open_{0};    // changed under mu_ but for a failed open
  std::atomic<std::size_t> limit_{64};  // changed under mu_
  bool fixed_ = false;
};

// Opens a pack file. A process out of descriptors closes its unused pack files and tries once
// more.
io::IoResult<IoFile> open_pack(const fs::path& path, const io::IoOpenOptions& o) {
  auto f = io::io_open_file(path, o);
  if (!f && (f.error().raw_os_error() == EMFILE || f.error().raw_os_error() == ENFILE)) {
    PackFileBudget::get().shed();
    f = io::io_open_file(path, o);
  }
  return f;
}

// Pack files the store found are opened this way: never through a link.
io::IoOpenOptions existing_pack() {
  io::IoOpenOptions o = io::IoOpenOptions::read_write();
  o.no_follow = true;
  return o;
}

}  // namespace

std::size_t pack_file_budget() { return PackFileBudget::get().limit(); }
std::size_t pack_files_open() { return PackFileBudget::get().open(); }
void set_pack_file_budget(std::optional<std::size_t> files) {
  PackFileBudget::get().set_fixed(files);
}

detail::PackFileSlot::~PackFileSlot() { PackFileBudget::get().forget(*this); }

// One use of a pack file's descriptor; the budget may close the file once it ends.
class PackStore::FileUse {
 public:
  FileUse(PackFileSlot& slot, const IoFile& file) : slot_(&slot), file_(&file) {}
  FileUse(FileUse&& o) noexcept
      : slot_(std::exchange(o.slot_, nullptr)), file_(std::exchange(o.file_, nullptr)) {}
  FileUse& operator=(FileUse&&) = delete;
  ~FileUse() {
    if (slot_) PackFileBudget::get().end_use(*slot_);
  }
  const IoFile* operator->() const { return file_; }
  const IoFile& operator*() const { return *file_; }

 private:
  PackFileSlot* slot_;
  const IoFile* file_;
};

PackStore::PackStore(std::optional<fs::path> folder, std::shared_ptr<MaintenanceTrigger> trigger)
    : trigger_(std::move(trigger)) {
  if (folder) dir_ = *folder / "pack";
  if (dir_) PackFileBudget::get().observe_limit();
}

fs::path PackStore::packfile_path(std::uint32_t id) const { return *dir_ / std::to_string(id); }

std::expected<void, StoreError> PackStore::create_packfile(Packfile& rec) {
  const fs::path path = packfile_path(rec.id);
  // Exclusive creation: a file or link that appeared under the name is never adopted or
  // followed, and a stray file is not silently cut to length 0.
  io::IoOpenOptions o = io::IoOpenOptions::read_write();
  o.create_new = true;
  auto f = open_pack(path, o);
  if (!f)
    return std::unexpected(
        StoreError::with_context(f.error(), "Failed opening packstore file " + path_text(path)));
  auto meta = f->metadata();
  if (!meta)
    return std::unexpected(
        StoreError::with_context(meta.error(), "Failed opening packstore file " + path_text(path)));
  // The new name must reach the disk before any bucket file points into the file.
  if (auto s = io::io_sync_folder(path.parent_path()); !s)
    return std::unexpected(
        StoreError::with_context(s.error(), "Failed opening packstore file " + path_text(path)));
  rec.slot.volume = meta->volume;
  rec.slot.file_index = meta->file_index;
  PackFileBudget::get().adopt(rec.slot, std::move(*f));
  return {};
}

std::expected<PackStore::FileUse, StoreError> PackStore::use_file(Packfile& rec) {
  if (const IoFile* f = PackFileBudget::try_use(rec.slot)) return FileUse(rec.slot, *f);
  std::lock_guard opening(rec.slot.open_mu);
  if (const IoFile* f = PackFileBudget::try_use(rec.slot)) return FileUse(rec.slot, *f);
  PackFileBudget& budget = PackFileBudget::get();
  budget.reserve();
  const fs::path path = packfile_path(rec.id);
  auto failed = [&](IoError e) -> std::expected<FileUse, StoreError> {
    budget.open_failed();
    return std::unexpected(
        StoreError::with_context(std::move(e), "Failed opening packstore file " + path_text(path)));
  };
  // Only the file the store first found: never a link, nor another file put in its place.
  auto f = open_pack(path, existing_pack());
  if (!f) return failed(std::move(f.error()));
  auto meta = f->metadata();
  if (!meta) return failed(std::move(meta.error()));
  if (!meta->is_file() || meta->volume != rec.slot.volume ||
      meta->file_index != rec.slot.file_index) {
    return failed(IoError::with_kind(IoErrorKind::InvalidData, "pack file was replaced"));
  }
  return FileUse(rec.slot, *budget.opened(rec.slot, std::move(*f)));
}

std::expected<void, StoreError> PackStore::load_locked() {
  if (!packfiles_.empty()) return {};
  std::uint64_t total = 0;
  if (dir_) {
    if (!io::io_file_metadata(*dir_)) {
      if (auto c = create_folder_durable(*dir_); !c) {
        return std::unexpected(StoreError::with_context(
            c.error(), "Failed to create packstore directory " + path_text(*dir_)));
      }
    }
    std::error_code ec;
    fs::directory_iterator it(*dir_, ec);
    if (ec) {
      return std::unexpected(
          StoreError::with_context(IoError::from_errno(ec.value()),
                                   "Failed to read packstore directory " + path_text(*dir_)));
    }
    std::uint32_t highest = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Links are skipped: a pack file is a plain file of this folder, never a link elsewhere.
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec || !fs::is_regular_file(st)) continue;
      auto n = parse_pack_number(it->path().filename().string());
      if (!n || *n == 0) continue;
      if (*n > kMaxPackNumber) {
        if (base::log_level_enabled(base::kLogError)) {
          base::vorn_log(base::kLogError, "vorn_storage::packstore",
                         "Ignoring pack file number beyond the limit: " + path_text(it->path()));
        }
        continue;
      }
      highest = std::max(highest, *n);
    }
    for (std::uint32_t n = 1; n <= highest; ++n) {
      const fs::path path = *dir_ / std::to_string(n);
      std::error_code sec;
      const auto st = fs::symlink_status(path, sec);
      auto rec = std::make_unique<Packfile>();
      rec->id = n;
      std::uint64_t len = 0;
      if (sec || !fs::exists(st)) {
        if (auto c = create_packfile(*rec); !c) return std::unexpected(std::move(c.error()));
      } else if (!fs::is_regular_file(st)) {
        return std::unexpected(StoreError::with_context(
            IoError::with_kind(IoErrorKind::InvalidData, "not a regular file"),
            "Failed opening packstore file " + path_text(path)));
      } else {
        auto f = open_pack(path, existing_pack());
        if (!f)
          return std::unexpected(StoreError::with_context(
              f.error(), "Failed opening packstore file " + path_text(path)));
        auto meta = f->metadata();
        if (!meta)
          return std::unexpected(StoreError::with_context(
              meta.error(), "Failed reading packstore file size " + path_text(path)));
        len = meta->len;
        rec->slot.volume = meta->volume;
        rec->slot.file_index = meta->file_index;
        PackFileBudget::get().adopt(rec->slot, std::move(*f));
      }
      rec->size = len;
      rec->found_size = len;
      rec->writeback_from = len;
      packfiles_.push_back(std::move(rec));
      total += len;
      if (len < kPackFullThreshold) writeable_.push_back(n);
    }
  }
  (void)ensure_writeable_locked();
  if (trigger_) trigger_->note_pack_growth(total);
  return {};
}

bool PackStore::loaded() {
  std::shared_lock list(list_mu_);
  return !packfiles_.empty();
}

std::expected<void, StoreError> PackStore::load() {
  std::unique_lock list(list_mu_);
  std::lock_guard w(writeable_mu_);
  return load_locked();
}

std::expected<void, StoreError> PackStore::ensure_writeable_locked() {
  while (writeable_.size() < writeable_target_) {
    const auto n = static_cast<std::uint32_t>(packfiles_.size() + 1);
    auto rec = std::make_unique<Packfile>();
    rec->id = n;
    if (dir_) {
      if (auto c = create_packfile(*rec); !c) return std::unexpected(std::move(c.error()));
    }
    packfiles_.push_back(std::move(rec));
    writeable_.push_back(n);
  }
  return {};
}

std::expected<PackLocation, StoreError> PackStore::append(std::span<const std::uint8_t> payload) {
  const std::size_t len = payload.size();
  if (len == 0)
    return std::unexpected(StoreError::from_message("Failed to store invalid zero sized buffer"));
  std::shared_lock list(list_mu_);
  if (packfiles_.empty()) {
    list.unlock();
    if (auto l = load(); !l) return std::unexpected(std::move(l.error()));
    list.lock();
  }
  Packfile* rec = nullptr;
  std::unique_lock<std::shared_mutex> rec_lock;
  {
    std::unique_lock w(writeable_mu_);
    if (writeable_.empty()) return std::unexpected(StoreError::from_message("No more packfiles"));
    const std::size_t count = writeable_.size();
    std::size_t j = (reinterpret_cast<std::uintptr_t>(payload.data()) + len) % count;
    std::size_t last = j;
    for (std::size_t t = 0; t < count; ++t) {
      Packfile* cand = packfiles_[writeable_[j] - 1].get();
      std::unique_lock<std::shared_mutex> l(cand->mu, std::try_to_lock);
      if (l.owns_lock()) {
        rec = cand;
        rec_lock = std::move(l);
        break;
      }
      last = j;
      j = (j + 1) % count;
    }
    if (!rec) {
      rec = packfiles_[writeable_[last] - 1].get();
    }
  }
  if (!rec_lock.owns_lock()) rec_lock = std::unique_lock<std::shared_mutex>(rec->mu);
  const std::uint64_t offset = rec->size;
  const std::uint32_t id = rec->id;
  if (offset > 0xFFFFFFFFull) {
    // Locations are 32-bit; a pack file past that cannot take more (only reachable through
    // a store whose files were grown by something else).
    rec_lock.unlock();
    list.unlock();
    retire(id);
    return std::unexpected(StoreError::from_message("No more packfiles"));
  }
  bool full = false;
  if (dir_) {
    auto file = use_file(*rec);
    if (!file) return std::unexpected(std::move(file.error()));
    rec->dirty.store(true);
    auto w = with_io_retry([&] { return (*file)->write_all_at(offset, payload); });
    if (!w) {
      // A write that stopped part-way (a full disk) left bytes no entry will ever point at:
      // the file goes back to its length before the append, as the next append expects.
      (void)(*file)->set_len(offset);
      return std::unexpected(
          StoreError::with_context(w.error(), "Failed writing to packstore file"));
    }
    rec->size += len;
    full = rec->size >= kPackFullThreshold;
    const std::uint64_t whole = rec->size & ~(kPageBytes - 1);
    if (whole >= rec->writeback_from + kWritebackStep && PackFileBudget::get().has_room()) {
      io::io_start_writeback(**file, rec->writeback_from, whole - rec->writeback_from);
      rec->writeback_from = whole;
    }
  } else {
    rec->dirty.store(true);
    auto& b = rec->buffer;
    if (len > b.capacity() - b.size() && b.capacity() - b.size() < kMemoryGrowStep) {
      b.reserve(b.size() + std::max(len, kMemoryGrowStep));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    rec->size += len;
  }
  rec_lock.unlock();
  list.unlock();
  if (full) retire(id);
  return PackLocation{id, static_cast<std::uint32_t>(offset)};
}

std::expected<IoBytes, StoreError> PackStore::read(std::uint32_t pack_file,
                                                   std::uint32_t pack_offset, std::uint32_t size) {
  if (size == 0) return IoBytes{};
  if (pack_file == 0) return std::unexpected(StoreError::from_message("Invalid packfile"));
  std::shared_lock list(list_mu_);
  if (packfiles_.empty()) {
    list.unlock();
    if (auto l = load(); !l) return std::unexpected(std::move(l.error()));
    list.lock();
  }
  if (pack_file - 1 >= packfiles_.size())
    return std::unexpected(StoreError::from_message("Invalid packfile"));
  Packfile& rec = *packfiles_[pack_file - 1];
  std::shared_lock rl(rec.mu);
  if (rec.id != pack_file)
    return std::unexpected(StoreError::from_message("Packfile ID mismatch index"));
  if (dir_) {
    auto file = use_file(rec);
    if (!file) return std::unexpected(std::move(file.error()));
    auto r = with_io_retry([&] { return (*file)->read_exact_at(pack_offset, size); });
    if (!r)
      return std::unexpected(
          StoreError::with_context(r.error(), "Failed reading from packstore file"));
    return std::move(*r);
  }
  if (std::uint64_t(pack_offset) + size > rec.buffer.size()) {
    return std::unexpected(
        StoreError::from_message("Failed reading from packstore buffer, boundary violation"));
  }
  return IoBytes::copy_of(std::span<const std::uint8_t>(rec.buffer.data() + pack_offset, size));
}

void PackStore::retire(std::uint32_t id) {
  std::unique_lock list(list_mu_);
  std::lock_guard w(writeable_mu_);
  auto it = std::find(writeable_.begin(), writeable_.end(), id);
  if (it != writeable_.end()) {
    *it = writeable_.back();
    writeable_.pop_back();
  }
  (void)ensure_writeable_locked();
}

std::expected<std::uint64_t, StoreError> PackStore::total_size() {
  std::shared_lock list(list_mu_);
  if (packfiles_.empty()) {
    list.unlock();
    if (auto l = load(); !l) return std::unexpected(std::move(l.error()));
    list.lock();
  }
  std::uint64_t total = 0;
  for (auto& r : packfiles_) {
    std::shared_lock rl(r->mu);
    total += r->size;
  }
  return total;
}

std::uint64_t PackStore::packfile_size(std::uint32_t id) {
  std::shared_lock list(list_mu_);
  if (id == 0 || id > packfiles_.size()) return 0;
  std::shared_lock rl(packfiles_[id - 1]->mu);
  return packfiles_[id - 1]->size;
}

std::uint32_t PackStore::packfile_count() {
  std::shared_lock list(list_mu_);
  return static_cast<std::uint32_t>(packfiles_.size());
}

std::expected<void, StoreError> PackStore::zero_range(std::uint32_t pack_file,
                                                      std::uint32_t pack_offset,
                                                      std::uint32_t size) {
  if (size == 0) return {};
  std::shared_lock list(list_mu_);
  if (packfiles_.empty()) {
    list.unlock();
    if (auto l = load(); !l) return std::unexpected(std::move(l.error()));
    list.lock();
  }
  if (pack_file == 0 || pack_file - 1 >= packfiles_.size())
    return std::unexpected(StoreError::from_message("Invalid packfile"));
  Packfile& rec = *packfiles_[pack_file - 1];
  std::unique_lock rl(rec.mu);
  if (rec.id != pack_file)
    return std::unexpected(StoreError::from_message("Packfile ID mismatch index"));
  // A range past the end would extend the file with zeros instead of clearing a payload.
  if (std::uint64_t(pack_offset) + size > rec.size) {
    return std::unexpected(
        StoreError::from_message("Failed zeroing packstore range, boundary violation"));
  }
  rec.dirty.store(true);
  if (dir_) {
    auto file = use_file(rec);
    if (!file) return std::unexpected(std::move(file.error()));
    std::vector<std::uint8_t> zeros(size, 0);
    auto w = with_io_retry([&] { return (*file)->write_all_at(pack_offset, zeros); });
    if (!w)
      return std::unexpected(
          StoreError::with_context(w.error(), "Failed writing to packstore file"));
    if (auto s = (*file)->sync_all(); !s) {
      return std::unexpected(StoreError::with_context(s.error(), "Failed syncing packstore file"));
    }
  } else {
    std::fill_n(rec.buffer.begin() + pack_offset, size, 0);
  }
  return {};
}

std::expected<std::vector<std::uint32_t>, StoreError> PackStore::take_for_compaction() {
  std::unique_lock list(list_mu_);
  std::lock_guard w(writeable_mu_);
  if (auto l = load_locked(); !l) return std::unexpected(std::move(l.error()));
  std::vector<std::uint32_t> taken;
  for (auto& r : packfiles_) {
    std::shared_lock rl(r->mu);
    if (r->size > 0) taken.push_back(r->id);
  }
  std::erase_if(writeable_, [&](std::uint32_t id) {
    return std::find(taken.begin(), taken.end(), id) != taken.end();
  });
  (void)ensure_writeable_locked();
  return taken;
}

std::expected<void, StoreError> PackStore::truncate_packfile(std::uint32_t id) {
  std::unique_lock list(list_mu_);
  std::lock_guard w(writeable_mu_);
  if (id == 0 || id > packfiles_.size())
    return std::unexpected(StoreError::from_message("Invalid packfile"));
  // Appends may be landing in a writable file: cutting it would lose their payloads.
  if (std::find(writeable_.begin(), writeable_.end(), id) != writeable_.end()) {
    if (base::log_level_enabled(base::kLogError)) {
      base::vorn_log(base::kLogError, "vorn_storage::packstore",
                     "Tried truncating a writeable packfile " + std::to_string(id));
    }
    return std::unexpected(StoreError::from_message("Cannot truncate a writeable packfile"));
  }
  Packfile& rec = *packfiles_[id - 1];
  std::unique_lock rl(rec.mu);
  if (id == packfiles_.size() && packfiles_.size() > 1) {
    if (dir_) {
      const fs::path path = packfile_path(id);
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, "vorn_storage::packstore",
                       "Discard compacted and truncated packfile " + path.string());
      }
      if (auto r = io::io_remove_file(path); !r && r.error().kind() != IoErrorKind::NotFound) {
        return std::unexpected(
            StoreError::with_context(r.error(), "Failed removing packstore file"));
      }
    }
    rl.unlock();
    packfiles_.pop_back();
  } else {
    if (dir_) {
      auto file = use_file(rec);
      if (!file) return std::unexpected(std::move(file.error()));
      if (auto r = (*file)->set_len(0); !r) {
        return std::unexpected(
            StoreError::with_context(r.error(), "Failed truncating packstore file"));
      }
      (void)(*file)->sync_all();
    }
    rec.buffer.clear();
    rec.size = 0;
    rec.found_size = 0;
    rec.writeback_from = 0;
    rec.dirty.store(false);
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, "vorn_storage::packstore",
                     "Truncated compacted packfile " + std::to_string(id) + " to zero");
    }
    writeable_.push_back(id);
  }
  return {};
}

std::expected<void, StoreError> PackStore::sync_all() {
  std::shared_lock list(list_mu_);
  if (!dir_) return {};
  for (auto& r : packfiles_) {
    std::shared_lock rl(r->mu);
    if (!r->dirty.exchange(false)) continue;
    // A file the budget closed since its writes is opened again: its written pages are the
    // file's, whichever descriptor flushes them.
    auto file = use_file(*r);
    if (!file) {
      r->dirty.store(true);
      return std::unexpected(std::move(file.error()));
    }
    if (auto s = (*file)->sync_all(); !s) {
      r->dirty.store(true);
      return std::unexpected(StoreError::with_context(s.error(), "Failed syncing packstore file"));
    }
  }
  return {};
}

bool PackStore::grown() {
  std::shared_lock list(list_mu_);
  for (auto& r : packfiles_) {
    std::shared_lock rl(r->mu);
    if (r->size > r->found_size) return true;
  }
  return false;
}

std::expected<std::uint64_t, StoreError> PackStore::trim_tails(
    std::span<const std::uint64_t> ends) {
  std::unique_lock list(list_mu_);
  std::uint64_t cut = 0;
  for (auto& r : packfiles_) {
    std::unique_lock rl(r->mu);
    const std::uint64_t end = r->id - 1 < ends.size() ? ends[r->id - 1] : 0;
    const std::uint64_t keep = std::max(end, r->found_size);
    if (r->size <= keep) continue;
    if (dir_) {
      auto file = use_file(*r);
      if (!file) return std::unexpected(std::move(file.error()));
      if (auto t = (*file)->set_len(keep); !t)
        return std::unexpected(
            StoreError::with_context(t.error(), "Failed truncating packstore file"));
    } else {
      r->buffer.resize(keep);
    }
    cut += r->size - keep;
    r->size = keep;
    r->writeback_from = std::min(r->writeback_from, keep);
  }
  return cut;
}

}  // namespace vorn::storage
