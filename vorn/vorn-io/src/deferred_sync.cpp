#include "vorn-io/deferred_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "durable_rename.hpp"
#include "thread_start.hpp"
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

// How many threads flush a tree at once: up to kPoolFlushers of the syscall pool, and one
// for every kItemsPerFlusher entries up to kMostFlushers in all.
constexpr std::size_t kPoolFlushers = 16;
constexpr std::size_t kItemsPerFlusher = 16;
constexpr std::size_t kMostFlushers = 64;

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
  // Shared with the pool's jobs: one that starts after the last flush finds nothing left and
  // touches nothing of this call.
  struct Pass {
    std::vector<Item> items;
    std::vector<std::optional<IoError>> errors;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
  };
  auto pass = std::make_shared<Pass>();
  pass->items = std::move(*items);
  pass->errors.resize(pass->items.size());
  const std::size_t count = pass->items.size();
  // Flushes issued together share the file system's journal commits.
  auto worker = [pass, count] {
    for (std::size_t i; (i = pass->next.fetch_add(1)) < count;) {
      const Item& item = pass->items[i];
      auto r = item.folder ? detail::sync_folder_blocking(item.path) : sync_file(item.path);
      if (!r) pass->errors[i] = r.error();
      if (pass->done.fetch_add(1) + 1 == count) pass->done.notify_all();
    }
    return true;
  };
  // On the syscall pool's threads, which stay: a thread started and joined for each helper
  // cost more than the flushes it carried. The caller flushes too and waits only for the
  // flushes under way, never for a job still queued behind other work of the pool.
  const std::size_t helpers = std::min<std::size_t>(count, kPoolFlushers) - 1;
  for (std::size_t t = 0; t < helpers; ++t) (void)io_pool_submit(worker);
  // A large tree gets threads of its own besides: each round of flushes issued together
  // waits for one journal commit and one flush of the disk's cache, and a clone's tree (some
  // 2,000 entries) took about 130 such rounds 16 at a time; a busy disk made each of them
  // long. A thread that cannot be started leaves its share to the others.
  const std::size_t wanted = std::min(count / kItemsPerFlusher, kMostFlushers);
  const std::size_t extra = wanted > kPoolFlushers ? wanted - kPoolFlushers : 0;
  for (std::size_t t = 0; t < extra; ++t) {
    if (detail::start_detached_thread(detail::thread_name("vorn-flush-", t), worker) != 0) break;
  }
  worker();
  for (std::size_t d = pass->done.load(); d < count; d = pass->done.load()) pass->done.wait(d);
  for (auto& e : pass->errors) {
    if (e) return std::unexpected(*e);
  }
  return {};
}

}  // namespace vorn::io
