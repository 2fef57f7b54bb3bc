#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace facilities::watch {

// What happened to the paths of one event. Renames (either side), content and metadata
// changes are Modify; Overflow means the kernel dropped events, so anything may have changed.
enum class EventKind : std::uint8_t { Create, Modify, Remove, Overflow };

struct WatchEvent {
  EventKind kind = EventKind::Modify;
  // Absolute paths built on the watched root as given (an overflow carries the root).
  std::vector<std::filesystem::path> paths;
};

struct WatchError {
  int code = 0;  // errno
  std::string text;
};

// Called on the watcher's own thread for every event and every error met while running.
// Must not block for long and must not release the watcher.
using EventCallback = std::function<void(const WatchEvent&)>;
using ErrorCallback = std::function<void(const WatchError&)>;
// Whether the folder below the root is watched (and walked into); the root always is.
using DescendFilter = std::function<bool(const std::filesystem::path& folder)>;

// A recursive watch of one folder tree over inotify: one watch per folder, folders that appear
// later (created or moved in) are added with everything already inside them (each reported as
// created), and folders that go away are dropped. Links are never followed. The root's own
// removal or move is reported as Remove of the root. Walks use an explicit stack.
//
// Releasing the watcher stops its thread (waiting for a callback in progress to return) and
// delivers nothing afterwards. Not copyable; thread-compatible (start, then only release).
class RecursiveWatcher {
 public:
  // Watches `root` (a folder, or a single file) and starts the thread. Errors: the inotify
  // instance cannot be made, or the root cannot be watched (it does not exist, ...). Folders
  // below the root that cannot be watched (the per-user limit) are reported to `on_error`.
  static std::expected<std::unique_ptr<RecursiveWatcher>, WatchError> start(
      const std::filesystem::path& root, EventCallback on_event, ErrorCallback on_error = {},
      DescendFilter descend = {});
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // How many folders (and files, for a file root) are watched now. Thread-safe.
  std::size_t watch_count() const;

  struct State;

 private:
  explicit RecursiveWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace facilities::watch
