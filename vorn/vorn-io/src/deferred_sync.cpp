#include "vorn-io/deferred_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "durable_rename.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_metadata.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {

namespace fs = std::filesystem;

namespace {

struct Deferrals {
  std::atomic<int> live{0};
  std::mutex mu;
  std::vector<fs::path> roots;
};

Deferrals& deferrals() {
  static Deferrals* d = new Deferrals();  // flushes may run on threads that outlive main
  return *d;
}

// A new tree is shallow; far deeper than this is no tree of ours.
constexpr std::size_t kMaxDepth = 64;

struct Item {
  fs::path path;
  bool folder = false;
};

// Every entry below `root` (and the root itself), folders and files; links and other kinds
// are not flushed and not followed. Walked with an explicit stack.
IoResult<std::vector<Item>> list_tree(const fs::path& root) {
  std::vector<Item> out;
  std::vector<std::pair<fs::path, std::size_t>> stack{{root, 0}};
  out.push_back({root, true});
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    auto listing = io_read_dir(folder);
    if (!listing) {
      // A folder removed meanwhile holds nothing left to flush.
      if (listing.error().kind() == IoErrorKind::NotFound) continue;
      return std::unexpected(listing.error());
    }
    while (auto entry = listing->next()) {
      if (!*entry) return std::unexpected(entry->error());
      const fs::path path = folder / (*entry)->name;
      if ((*entry)->kind == FileKind::Directory) {
        out.push_back({path, true});
        if (depth + 1 >= kMaxDepth) return std::unexpected(IoError::from_errno(ELOOP));
        stack.emplace_back(path, depth + 1);
      } else if ((*entry)->kind == FileKind::File) {
        out.push_back({path, false});
      }
    }
  }
  return out;
}

IoResult<void> sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Renamed or removed since the listing: the folder's flush carries that change.
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  auto synced = detail::sync_fd_blocking(fd, path);
  ::close(fd);
  return synced;
}

}  // namespace

namespace detail {

bool sync_deferred(const fs::path& path) {
  Deferrals& d = deferrals();
  if (d.live.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard l(d.mu);
  return std::any_of(d.roots.begin(), d.roots.end(),
                     [&](const fs::path& root) { return io_path_within(path, root); });
}

}  // namespace detail

DeferredSync::DeferredSync(fs::path root) : root_(std::move(root).lexically_normal()) {
  // The root's own folder always: a root removed and made again has a new name there.
  for (fs::path p = root_; p.has_relative_path() && p.has_parent_path();) {
    const fs::path parent = p.parent_path();
    holders_.push_back(parent);
    if (parent == p || io_file_metadata(parent)) break;
    p = parent;
  }
  Deferrals& d = deferrals();
  std::lock_guard l(d.mu);
  d.roots.push_back(root_);
  d.live.fetch_add(1, std::memory_order_release);
}

DeferredSync::~DeferredSync() { end(); }

void DeferredSync::end() {
  if (!active_) return;
  active_ = false;
  Deferrals& d = deferrals();
  std::lock_guard l(d.mu);
  auto it = std::find(d.roots.begin(), d.roots.end(), root_);
  if (it != d.roots.end()) d.roots.erase(it);
  d.live.fetch_sub(1, std::memory_order_release);
}

IoResult<void> DeferredSync::finish() {
  // From here on every flush below the root reaches the disk itself; what is listed next
  // was written before, and is flushed here.
  end();
  auto items = list_tree(root_);
  if (!items) return std::unexpected(items.error());
  for (const auto& f : holders_) items->push_back({f, true});
  std::vector<std::optional<IoError>> errors(items->size());
  std::atomic<std::size_t> next{0};
  // Flushes issued together share the file system's journal commits.
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < items->size();) {
      const Item& item = (*items)[i];
      auto r = item.folder ? detail::sync_folder_blocking(item.path) : sync_file(item.path);
      if (!r) errors[i] = r.error();
    }
  };
  // On the syscall pool's threads, which stay: a thread started and joined for each helper
  // cost more than the flushes it carried. The caller takes items too, so the flushes go on
  // while the pool is busy with other work.
  const std::size_t helpers = std::min<std::size_t>(items->size(), 16) - 1;
  std::vector<PoolTask<bool>> jobs;
  jobs.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t)
    jobs.push_back(io_pool_submit([&worker] {
      worker();
      return true;
    }));
  worker();
  for (auto& job : jobs) (void)job.wait();
  for (auto& e : errors) {
    if (e) return std::unexpected(*e);
  }
  return {};
}

}  // namespace vorn::io
