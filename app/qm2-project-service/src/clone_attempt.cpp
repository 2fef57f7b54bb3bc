#include "qm2-project-service/clone_attempt.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "facilities/process/proc_stat.hpp"
#include "vorn-revision/path_key.hpp"

namespace qm2::project_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFolders[] = {".git", ".vorn", ".hvc"};
// The line naming the attempt's process: the word, its id and its start time.
constexpr std::string_view kProcessWord = "process";

// What names the target in a marker: its absolute, normalised spelling, as the write token
// keys a repository, so that "/x/y" and "/x/y/" are one attempt's folder in every process.
std::string target_key(const fs::path& target) { return vorn::revision::path_key(target); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

vcs::VcsErrorKind io_error(std::string text, int err) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Io{
      vcs::IoFailure{std::error_code(err, std::generic_category()), std::move(text)}}};
}

vcs::VcsErrorKind in_progress() {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{kCloneInProgressText}};
}

bool sync_fd_of(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Replaces `path` with `text` durably: a temporary file beside it, synced, renamed, the folder
// synced.
std::expected<void, vcs::VcsErrorKind> write_durably(const fs::path& path,
                                                     const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return std::unexpected(io_error("clone marker write: " + temp.string(), EIO));
  }
  if (!sync_fd_of(temp, O_RDONLY) || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(io_error("clone marker write: " + path.string(), err ? err : EIO));
  }
  sync_fd_of(path.parent_path(), O_RDONLY | O_DIRECTORY);
  return {};
}

void remove_marker(const fs::path& marker) {
  std::error_code ec;
  fs::remove(marker, ec);
  sync_fd_of(marker.parent_path(), O_RDONLY | O_DIRECTORY);
}

// A process's start time in clock ticks since boot, none when it is not running (gone, or a
// zombie waiting to be reaped).
std::optional<std::uint64_t> process_start(pid_t pid) {
  auto stat = facilities::process::read_proc_stat(pid);
  if (!stat || !facilities::process::proc_state_alive(stat->state)) return std::nullopt;
  return stat->start_ticks;
}

struct OwnProcess {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

// Read at each use: a forked child is a process of its own.
OwnProcess own_process() {
  const pid_t pid = ::getpid();
  return OwnProcess{pid, process_start(pid).value_or(0)};
}

// The markers this process's attempts hold: one of ours that is not listed was left by an
// attempt whose removal failed, and is stale.
std::mutex g_held_mutex;
std::set<fs::path> g_held;

bool held_here(const fs::path& marker) {
  std::lock_guard lock(g_held_mutex);
  return g_held.contains(marker);
}

void hold(const fs::path& marker, bool held) {
  std::lock_guard lock(g_held_mutex);
  if (held) {
    g_held.insert(marker);
  } else {
    g_held.erase(marker);
  }
}

// The folder of markers locked against every other attempt's look at it (flock: other
// processes and other descriptors of this one alike), for the few file steps of a begin or a
// settle.
class MarkerFolderLock {
 public:
  explicit MarkerFolderLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~MarkerFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MarkerFolderLock(const MarkerFolderLock&) = delete;
  MarkerFolderLock& operator=(const MarkerFolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct MarkerText {
  bool ours = false;  // names the target
  std::optional<pid_t> pid;
  std::uint64_t start = 0;
  std::vector<std::string> created;
};

std::optional<MarkerText> read_marker(const fs::path& marker, const fs::path& target) {
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  MarkerText text;
  std::string line;
  if (!std::getline(in, line) || line != target_key(target)) return text;  // another path's
  text.ours = true;
  while (std::getline(in, line)) {
    if (line.starts_with(kProcessWord)) {
      std::istringstream words(line.substr(kProcessWord.size()));
      long long pid = 0;
      std::uint64_t start = 0;
      if (words >> pid >> start && pid > 0) {
        text.pid = static_cast<pid_t>(pid);
        text.start = start;
      }
    } else if (line == "-") {
      text.created.emplace_back();
    } else {
      for (const char* name : kStateFolders)
        if (line == name) text.created.emplace_back(name);
    }
  }
  return text;
}

// Whether the marker's attempt still runs: its process, started when the marker says, and in
// this process only while an attempt holds the marker. A marker without a process (written by
// an older build) has no attempt that runs.
bool attempt_runs(const MarkerText& text, const fs::path& marker) {
  if (!text.pid) return false;
  const OwnProcess own = own_process();
  if (*text.pid == own.pid && text.start == own.start) return held_here(marker);
  const auto start = process_start(*text.pid);
  return start && *start == text.start;
}

// The target, when the attempt made it and nothing is in it: a plain rmdir, which leaves a
// folder anything was put in.
void remove_made_target(const fs::path& target, const std::vector<std::string>& created) {
  for (const std::string& name : created) {
    if (!name.empty()) continue;
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() == fs::file_type::directory) ::rmdir(target.c_str());
    return;
  }
}

// Under the folder lock: refuses a live attempt's marker, settles a stale one.
std::expected<void, vcs::VcsErrorKind> settle_locked(const fs::path& marker,
                                                     const fs::path& target) {
  auto text = read_marker(marker, target);
  if (!text || !text->ours) return {};
  if (attempt_runs(*text, marker)) return std::unexpected(in_progress());
  remove_made_target(target, text->created);
  remove_marker(marker);
  return {};
}

}  // namespace

fs::path clone_marker_path(const fs::path& marker_dir, const fs::path& target) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : target_key(target)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.clone", static_cast<unsigned long long>(h));
  return marker_dir / name;
}

std::expected<void, vcs::VcsErrorKind> settle_clone_marker(const fs::path& marker_dir,
                                                           const fs::path& target) {
  const fs::path marker = clone_marker_path(marker_dir, target);
  if (!present(marker)) return {};
  MarkerFolderLock lock(marker_dir);
  if (!lock.held())
    return std::unexpected(io_error("clone marker folder: " + marker_dir.string(), errno));
  return settle_locked(marker, target);
}

std::expected<CloneAttempt, vcs::VcsErrorKind> CloneAttempt::begin(const fs::path& marker_dir,
                                                                   const fs::path& target) {
  std::error_code ec;
  fs::create_directories(marker_dir, ec);
  if (ec)
    return std::unexpected(io_error("clone marker folder: " + marker_dir.string(), ec.value()));
  CloneAttempt attempt;
  attempt.marker_ = clone_marker_path(marker_dir, target);
  attempt.target_ = target;
  // A path with a line break cannot be marked, and is cloned unmarked.
  const bool markable = target.native().find('\n') == std::string::npos;
  MarkerFolderLock lock(marker_dir);
  if (!lock.held())
    return std::unexpected(io_error("clone marker folder: " + marker_dir.string(), errno));
  if (markable) {
    if (auto settled = settle_locked(attempt.marker_, target); !settled)
      return std::unexpected(std::move(settled.error()));
  }
  if (!present(target)) attempt.created_.emplace_back();
  for (const char* name : kStateFolders)
    if (!present(target / name)) attempt.created_.emplace_back(name);
  // The target's path, the process line, then one created name a line ("-" for the target).
  const OwnProcess own = own_process();
  std::string text = target_key(target) + "\n" + std::string(kProcessWord) + " " +
                     std::to_string(own.pid) + " " + std::to_string(own.start) + "\n";
  for (const auto& name : attempt.created_) text += (name.empty() ? "-" : name) + "\n";
  if (markable) {
    if (auto written = write_durably(attempt.marker_, text); !written)
      return std::unexpected(std::move(written.error()));
    hold(attempt.marker_, true);
  }
  attempt.open_ = true;
  return attempt;
}

CloneAttempt::CloneAttempt(CloneAttempt&& other) noexcept
    : marker_(std::move(other.marker_)),
      target_(std::move(other.target_)),
      created_(std::move(other.created_)),
      open_(std::exchange(other.open_, false)) {}

CloneAttempt::~CloneAttempt() {
  if (!open_) return;
  std::error_code ec;
  for (const std::string& name : created_)
    if (!name.empty()) fs::remove_all(target_ / name, ec);
  remove_made_target(target_, created_);
  hold(marker_, false);
  remove_marker(marker_);
}

void CloneAttempt::finish() {
  if (!open_) return;
  open_ = false;
  hold(marker_, false);
  remove_marker(marker_);
}

}  // namespace qm2::project_service
