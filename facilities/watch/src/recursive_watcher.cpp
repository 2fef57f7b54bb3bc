/*
 * Watches a folder tree with one inotify watch per folder and turns kernel events into callbacks.
 * start() opens the descriptors, adds the watches and only then launches the thread, which polls
 * the inotify descriptor and a stop descriptor. Each event finds its folder by watch descriptor in
 * a map, which grows when folders appear and shrinks when they leave. The destructor signals the
 * stop descriptor and joins the thread before the state is freed.
 */
#include "facilities/watch/recursive_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace facilities::watch {

namespace fs = std::filesystem;

namespace {

// IN_DONT_FOLLOW keeps a link from being watched through to its target, and IN_EXCL_UNLINK
// silences files that are unlinked but still open.
constexpr std::uint32_t kFolderMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
    IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_DONT_FOLLOW;

WatchError os_error(int code, const std::string& what) {
  return WatchError{code, what + ": " + std::strerror(code)};
}

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself, so a link to a folder is no folder here. On an error the type is not
  // directory and the answer is false.
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Calls `on_entry(name, is_folder)` for every entry of `folder` but "." and "..", taking the
// kind from the listing where the file system gives it (a stat only where it does not), and
// building no path per entry.
template <class F>
void list_folder(const fs::path& folder, F&& on_entry) {
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened is passed over as if it were empty.
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) is_folder = is_real_folder(folder / name);
    on_entry(name, is_folder);
  }
  ::closedir(dir);
}

// The slash test keeps siblings apart: "/a/bc" starts with "/a/b" but is not below it. A path is
// not below itself.
bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

// Everything the thread needs. The callbacks, root and descriptors are set before the thread
// starts and then only read, so they need no lock. The folder map is changed by the thread and
// read by watch_count(), hence the mutex.
struct RecursiveWatcher::State {
  fs::path root;
  EventCallback on_event;
  ErrorCallback on_error;
  DescendFilter descend;
  int fd = -1;
  int stop_fd = -1;
  int root_wd = -1;
  mutable std::mutex mutex;
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> path
  std::thread thread;

  // Closes only what was opened, which also covers the early returns in start(). The thread must
  // have been joined by then, as it uses both descriptors.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void report(const WatchError& e) {
    if (on_error) on_error(e);
  }
  void emit(EventKind kind, fs::path p) {
    if (on_event) on_event(WatchEvent{kind, {std::move(p)}});
  }

  std::expected<int, WatchError> add(const fs::path& p, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, p.c_str(), mask);
    if (wd < 0) return std::unexpected(os_error(errno, "watch " + p.string()));
    std::lock_guard lock(mutex);
    // inotify returns the same descriptor for a folder it already watches, so assigning replaces
    // the stored path instead of adding a second entry.
    folders[wd] = p;
    return wd;
  }

  // Watches `top` and every folder below it that the filter lets in; with `announce`, every
  // entry met is reported as created (they may have appeared before the watch existed).
  void add_tree(const fs::path& top, bool announce) {
    std::vector<fs::path> stack{top};
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      // The watch is set before the folder is listed. An entry that appears in between is then
      // seen by the listing, by an event or by both, so it may be reported twice; the reverse
      // order could miss it.
      if (auto added = add(folder, kFolderMask | IN_ONLYDIR); !added) {
        // A folder gone again in the meantime is no error.
        if (added.error().code != ENOENT && added.error().code != ENOTDIR) report(added.error());
        continue;
      }
      list_folder(folder, [&](const char* name, bool is_folder) {
        // Without announcing, files need no work, so they are skipped before a path is built.
        if (!announce && !is_folder) return;
        fs::path entry = folder / name;
        if (announce) emit(EventKind::Create, entry);
        // A folder the filter turns down has still been announced; it is just not entered. The
        // move comes last because the entry is no longer usable after it.
        if (is_folder && (!descend || descend(entry))) stack.push_back(std::move(entry));
      });
    }
  }

  void drop_tree(const fs::path& top) {
    const std::string text = top.native();
    std::vector<int> gone;
    {
      std::lock_guard lock(mutex);
      for (auto it = folders.begin(); it != folders.end();) {
        if (it->second.native() == text || below(it->second.native(), text)) {
          gone.push_back(it->first);
          it = folders.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The entries are already out of the map, so the IN_IGNORED event that each removal causes
    // finds nothing in handle() and is ignored.
    for (int wd : gone) ::inotify_rm_watch(fd, wd);
  }

  void handle(const inotify_event& ev) {
    // Has to come before the lookup, since an overflow belongs to no watch and would be discarded
    // there.
    if (ev.mask & IN_Q_OVERFLOW) {
      emit(EventKind::Overflow, root);
      return;
    }
    fs::path folder;
    {
      std::lock_guard lock(mutex);
      auto it = folders.find(ev.wd);
      // Events still queued for a watch that drop_tree() removed end here.
      if (it == folders.end()) return;
      // The path is copied so that callbacks run without the lock; a callback that asks for
      // watch_count() would otherwise block on the same mutex.
      folder = it->second;
      if (ev.mask & IN_IGNORED) {
        // The kernel has already ended this watch, so only the map entry is left to remove.
        folders.erase(it);
        return;
      }
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder below is reported by its parent; only the root has nobody else to tell.
      if (ev.wd == root_wd) emit(EventKind::Remove, root);
      return;
    }
    // An event about the watched item itself has no name, such as a change to a watched file or to
    // a folder's own attributes.
    const fs::path path = ev.len > 0 ? folder / ev.name : folder;
    const bool is_folder = (ev.mask & IN_ISDIR) != 0;
    // Watches follow a folder when it moves, so they would go on reporting under the old path. If
    // it moved within the tree, the IN_MOVED_TO event adds it again under its new name.
    if (is_folder && (ev.mask & IN_MOVED_FROM)) drop_tree(path);
    EventKind kind = EventKind::Modify;
    if (ev.mask & IN_CREATE) kind = EventKind::Create;
    if (ev.mask & IN_DELETE) kind = EventKind::Remove;
    emit(kind, path);
    // A new or moved-in folder may already have contents that raised no event, so they are walked
    // and announced.
    if (is_folder && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && (!descend || descend(path)))
      add_tree(path, true);
  }

  void run() {
    // The events are read in place through a cast, so the buffer needs their alignment. One read
    // can return many of them.
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report(os_error(errno, "poll"));
        return;
      }
      // The stop signal is tested before reading, so events still waiting in the kernel are not
      // delivered.
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        report(os_error(errno, "read"));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*ev);
        // Records vary in size: len counts the name with its padding and is zero when there is
        // none.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

std::expected<std::unique_ptr<RecursiveWatcher>, WatchError> RecursiveWatcher::start(
    const fs::path& root, EventCallback on_event, ErrorCallback on_error, DescendFilter descend) {
  auto state = std::make_unique<State>();
  state->root = root;
  state->on_event = std::move(on_event);
  state->on_error = std::move(on_error);
  state->descend = std::move(descend);
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return std::unexpected(os_error(errno, "inotify_init1"));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return std::unexpected(os_error(errno, "eventfd"));
  // Anything but a real folder, such as a file or a link, gets a single watch and no walk.
  if (is_real_folder(root)) {
    // The root is added here and not by add_tree(), because its failure must be returned to the
    // caller and its descriptor kept for handle().
    auto wd = state->add(root, kFolderMask | IN_ONLYDIR);
    if (!wd) return std::unexpected(wd.error());
    state->root_wd = *wd;
    list_folder(root, [&](const char* name, bool is_folder) {
      if (!is_folder) return;
      const fs::path entry = root / name;
      // This walk runs on the calling thread, so failures below the root reach the error callback
      // before start() returns. Nothing is announced, as these entries were there already.
      if (!state->descend || state->descend(entry)) state->add_tree(entry, false);
    });
  } else {
    auto wd = state->add(root, kFolderMask);
    if (!wd) return std::unexpected(wd.error());
    state->root_wd = *wd;
  }
  // The state lives on the heap, so this pointer stays valid when its owner moves into the
  // watcher.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(state)));
}

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

RecursiveWatcher::~RecursiveWatcher() {
  const std::uint64_t one = 1;
  // Makes the stop descriptor readable, which wakes a poll that would otherwise wait without
  // limit.
  if (::write(state_->stop_fd, &one, sizeof one) < 0) {
    // The descriptor is ours and open: a write cannot fail short of a broken invariant.
  }
  // Waits for the events already read to be handled. Only afterwards does the state go away and
  // close the descriptors.
  if (state_->thread.joinable()) state_->thread.join();
}

std::size_t RecursiveWatcher::watch_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->folders.size();
}

}  // namespace facilities::watch
