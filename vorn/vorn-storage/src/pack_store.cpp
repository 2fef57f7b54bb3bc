#include "vorn-storage/pack_store.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include <sys/resource.h>

#include "vorn-base/log.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/writeback.hpp"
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

// The process's pack file descriptors: the open ones in the order of their last use, and how
// many are open or being opened. Only list and count changes happen under its lock; files are
// opened and closed outside it.
class PackFileBudget {
 public:
  static PackFileBudget& get() {
    static auto* budget = new PackFileBudget;  // lives for the whole process, exit included
    return *budget;
  }

  void observe_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const std::uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : limit.rlim_cur;
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    if (fixed_) return;
    limit_ = std::max<std::size_t>(1, static_cast<std::size_t>(soft / 4));
    trim_locked(closing);
  }

  void set_fixed(std::optional<std::size_t> files) {
    std::vector<IoFile> closing;
    {
      std::lock_guard l(mu_);
      fixed_ = files.has_value();
      if (files) limit_ = std::max<std::size_t>(1, *files);
      trim_locked(closing);
    }
    if (!files) observe_limit();
  }

  std::size_t limit() {
    std::lock_guard l(mu_);
    return limit_;
  }
  std::size_t open() {
    std::lock_guard l(mu_);
    return open_;
  }

  // One more use of the slot's file, when it is open.
  std::optional<IoFile> take_open(PackFileSlot& s) {
    std::lock_guard l(mu_);
    return take_open_locked(s);
  }

  // A descriptor for an opener of `s` (who holds s.open_mu): unused files beyond the budget
  // are closed to make room. Returns the use when another opener was first.
  std::optional<IoFile> reserve(PackFileSlot& s) {
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    if (auto f = take_open_locked(s)) return f;
    ++open_;
    trim_locked(closing);
    return std::nullopt;
  }
  // Closes every unused file: the process ran out of descriptors.
  void shed() {
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    const std::size_t keep = limit_;
    limit_ = 0;
    trim_locked(closing);
    limit_ = keep;
  }
  void opened(PackFileSlot& s, IoFile f) {
    std::lock_guard l(mu_);
    s.file = std::move(f);
    ++s.users;
    link_newest(s);
  }
  void open_failed() {
    std::lock_guard l(mu_);
    --open_;
  }

  // A file its store just opened, unused.
  void adopt(PackFileSlot& s, IoFile f) {
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    s.file = std::move(f);
    ++open_;
    link_newest(s);
    trim_locked(closing);
  }

  void release(PackFileSlot& s) {
    std::vector<IoFile> closing;
    std::lock_guard l(mu_);
    --s.users;
    trim_locked(closing);
  }

  void forget(PackFileSlot& s) {
    std::optional<IoFile> closing;
    std::lock_guard l(mu_);
    if (s.listed) unlink(s);
    if (s.file) {
      closing = std::move(s.file);
      s.file.reset();
      --open_;
    }
  }

 private:
  PackFileBudget() { observe_limit(); }

  std::optional<IoFile> take_open_locked(PackFileSlot& s) {
    if (!s.file) return std::nullopt;
    ++s.users;
    unlink(s);
    link_newest(s);
    return *s.file;
  }
  void link_newest(PackFileSlot& s) {
    s.older = newest_;
    s.newer = nullptr;
    if (newest_) newest_->newer = &s;
    newest_ = &s;
    if (!oldest_) oldest_ = &s;
    s.listed = true;
  }
  void unlink(PackFileSlot& s) {
    (s.older ? s.older->newer : oldest_) = s.newer;
    (s.newer ? s.newer->older : newest_) = s.older;
    s.older = s.newer = nullptr;
    s.listed = false;
  }
  // The files to close go to `closing`, which the caller drops after the lock.
  void trim_locked(std::vector<IoFile>& closing) {
    for (PackFileSlot* s = oldest_; s && open_ > limit_;) {
      PackFileSlot* next = s->newer;
      if (s->users == 0) {
        closing.push_back(std::move(*s->file));
        s->file.reset();
        unlink(*s);
        --open_;
      }
      s = next;
    }
  }

  std::mutex mu_;
  PackFileSlot* newest_ = nullptr;
  PackFileSlot* oldest_ = nullptr;
  std::size_t open_ = 0;
  std::size_t limit_ = 64;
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
  FileUse(PackFileSlot& slot, IoFile file) : slot_(&slot), file_(std::move(file)) {}
  FileUse(FileUse&& o) noexcept
      : slot_(std::exchange(o.slot_, nullptr)), file_(std::move(o.file_)) {}
  FileUse& operator=(FileUse&&) = delete;
  ~FileUse() {
    if (slot_) PackFileBudget::get().release(*slot_);
  }
  const IoFile* operator->() const { return &file_; }
  const IoFile& operator*() const { return file_; }

 private:
  PackFileSlot* slot_;
  IoFile file_;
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
  PackFileBudget& budget = PackFileBudget::get();
  if (auto f = budget.take_open(rec.slot)) return FileUse(rec.slot, std::move(*f));
  std::lock_guard opening(rec.slot.open_mu);
  if (auto f = budget.reserve(rec.slot)) return FileUse(rec.slot, std::move(*f));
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
  budget.opened(rec.slot, *f);
  return FileUse(rec.slot, std::move(*f));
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
    if (!w)
      return std::unexpected(
          StoreError::with_context(w.error(), "Failed writing to packstore file"));
    rec->size += len;
    full = rec->size >= kPackFullThreshold;
    const std::uint64_t whole = rec->size & ~(kPageBytes - 1);
    if (whole >= rec->writeback_from + kWritebackStep) {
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

}  // namespace vorn::storage
