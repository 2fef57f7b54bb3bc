/*
 * Lets tests watch file operations, make them fail and simulate a power loss. While an IoSeam
 * exists, operations reported to the seam pass through pass_call, which asks the fault rules and
 * records the call. After hold_until_sync, successful calls below the chosen root are also noted
 * before they run, so that lose_power can put the files on disk back to what had been flushed. The
 * installed state is shared by pool threads and the test thread and is used only under g_mutex.
 */
#include "vorn-io/io_seam.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "seam_check.hpp"

namespace vorn::io {

namespace {

// A rule is either a fixed fault, where seen counts the matching calls so far, or a decide
// function, in which case fault and seen are not used.
struct Rule {
  IoFault fault;
  std::uint32_t seen = 0;
  std::function<std::optional<int>(const IoCall&)> decide;
};

// What the disk holds of a file that a change replaced or removed.
struct Prior {
  bool existed = false;
  std::string bytes;
};

// The changes below the root that have not reached the disk yet. Raw system calls only:
// this runs with the seam locked, and must not pass the seam itself.
struct PowerLoss {
  std::filesystem::path root;
  // Files changed since their last flush: the bytes of that flush (none: never flushed,
  // so nothing of the file is on the disk).
  std::map<std::string, std::optional<std::string>> content;
  struct NameChange {
    IoOp op;  // OpenWrite (a file created), Rename, RemoveFile, CreateDir
    std::string path;
    std::string target;
    Prior prior;                    // Rename: the file it replaced; RemoveFile: the file
    std::set<std::string> folders;  // folders still to be flushed for the change to count
  };
  std::vector<NameChange> names;
  std::uint64_t seen = 0;
  std::optional<std::uint64_t> crash_at;
  int exit_code = 0;
};

struct SeamState {
  std::vector<IoCall> calls;
  std::vector<Rule> rules;
  std::optional<PowerLoss> power;
};

// Normalises the text only: "/a/./b" and "/a/b" share a key, but links are not resolved and a
// relative path differs from its absolute form.
std::string key_of(const std::filesystem::path& p) { return p.lexically_normal().string(); }

std::string folder_key(const std::string& k) {
  return std::filesystem::path(k).parent_path().string();
}

// lstat makes a dangling symbolic link count as existing.
bool exists_raw(const std::string& k) {
  struct stat st {};
  return ::lstat(k.c_str(), &st) == 0;
}

std::optional<std::string> read_raw(const std::string& k) {
  int fd = ::open(k.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_raw(const std::string& k, const std::string& bytes) {
  int fd = ::open(k.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Returns what the disk would hold of a file, which may differ from its present bytes. A noted
// flush takes precedence, and a file never flushed comes back as existing but empty.
Prior prior_of(PowerLoss& pl, const std::string& k) {
  Prior p;
  if (!exists_raw(k)) return p;
  p.existed = true;
  if (auto it = pl.content.find(k); it != pl.content.end()) {
    p.bytes = it->second.value_or(std::string());
  } else {
    p.bytes = read_raw(k).value_or(std::string());
  }
  return p;
}

// Only the first change after a flush takes a copy; a later one would capture bytes that never
// reached the disk.
void note_content(PowerLoss& pl, const std::string& k) {
  if (!pl.content.contains(k)) pl.content[k] = read_raw(k);
}

// Notes what a call is about to change, before it reaches the system.
void track(PowerLoss& pl, const IoCall& call) {
  const std::string k = key_of(call.path);
  switch (call.op) {
    case IoOp::OpenWrite:
    case IoOp::Copy: {
      const std::string f = call.op == IoOp::Copy ? key_of(call.target) : k;
      if (!exists_raw(f)) {
        // A new file has two separate things to lose: its bytes until it is synced, and its name
        // until its folder is.
        pl.content[f] = std::nullopt;
        pl.names.push_back({IoOp::OpenWrite, f, {}, {}, {folder_key(f)}});
      } else {
        // The open may truncate, so the old bytes are saved now even though nothing has been
        // written yet.
        note_content(pl, f);
      }
      break;
    }
    case IoOp::Write:
    case IoOp::SetLen:
      note_content(pl, k);
      break;
    // Flushes the bytes alone. A new file's name stays pending until SyncFolder, so a synced file
    // can still vanish.
    case IoOp::Sync:
      pl.content.erase(k);
      break;
    case IoOp::SyncFolder:
      // A change becomes durable once its last folder is flushed; a rename between two folders
      // needs both.
      for (auto& n : pl.names) n.folders.erase(k);
      std::erase_if(pl.names, [](const PowerLoss::NameChange& n) { return n.folders.empty(); });
      break;
    case IoOp::Rename: {
      const std::string t = key_of(call.target);
      if (!exists_raw(k)) break;  // the rename fails
      // Must be read before the entry of the target is overwritten or erased below.
      Prior replaced = prior_of(pl, t);
      // The unflushed state moves along with the file. A source without pending changes leaves the
      // target without any, whatever the replaced file had. Inserting into the map does not
      // invalidate the iterator.
      if (auto it = pl.content.find(k); it != pl.content.end()) {
        pl.content[t] = it->second;
        pl.content.erase(k);
      } else {
        pl.content.erase(t);
      }
      pl.names.push_back({IoOp::Rename, k, t, std::move(replaced), {folder_key(k), folder_key(t)}});
      break;
    }
    case IoOp::RemoveFile: {
      if (!exists_raw(k)) break;
      Prior removed = prior_of(pl, k);
      pl.content.erase(k);
      pl.names.push_back({IoOp::RemoveFile, k, {}, std::move(removed), {folder_key(k)}});
      break;
    }
    case IoOp::CreateDir: {
      // Walks down from the top because one call may create several levels: for /a/b/c with only
      // /a present, /a/b is noted under /a and /a/b/c under /a/b.
      std::filesystem::path prefix;
      for (const auto& part : std::filesystem::path(k)) {
        prefix /= part;
        const std::string pk = prefix.string();
        // Each new folder's name lives in its parent, flushed with it.
        if (!exists_raw(pk)) pl.names.push_back({IoOp::CreateDir, pk, {}, {}, {folder_key(pk)}});
      }
      break;
    }
    // Changes pending inside the folder are forgotten, so nothing is written back there later. The
    // removal itself is not noted and is not undone by a power loss.
    case IoOp::RemoveDir: {
      const std::filesystem::path dir(k);
      std::erase_if(pl.content, [&](const auto& e) {
        return io_path_within(std::filesystem::path(e.first), dir);
      });
      std::erase_if(pl.names, [&](const PowerLoss::NameChange& n) {
        return io_path_within(std::filesystem::path(n.path), dir);
      });
      break;
    }
    default:
      break;
  }
}

// Restores contents first, since they are keyed by the present names, and undoes the name changes
// afterwards. A file that was never flushed is left empty if its name survives.
void lose_power_locked(PowerLoss& pl) {
  for (const auto& [k, bytes] : pl.content) {
    struct stat st {};
    if (::lstat(k.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    write_raw(k, bytes.value_or(std::string()));
  }
  pl.content.clear();
  // Newest first, as later changes build on earlier ones: after creating a and renaming it to b, b
  // goes back to a and then a is deleted.
  for (auto it = pl.names.rbegin(); it != pl.names.rend(); ++it) {
    std::error_code ec;
    switch (it->op) {
      case IoOp::OpenWrite:
        ::unlink(it->path.c_str());
        break;
      case IoOp::Rename:
        ::rename(it->target.c_str(), it->path.c_str());
        // Written after the rename back, which has just freed the target name for the file
        // replaced earlier.
        if (it->prior.existed) write_raw(it->target, it->prior.bytes);
        break;
      case IoOp::RemoveFile:
        write_raw(it->path, it->prior.bytes);
        break;
      case IoOp::CreateDir:
        std::filesystem::remove_all(it->path, ec);
        break;
      default:
        break;
    }
  }
  pl.names.clear();
}

bool below_root(const PowerLoss& pl, const IoCall& call) {
  return io_path_within(call.path, pl.root) ||
         (!call.target.empty() && io_path_within(call.target, pl.root));
}

// One lock guards the installed state: a call on a pool thread and the seam's destruction
// on the test thread can never overlap.
std::mutex g_mutex;
SeamState* g_state = nullptr;

// An empty root matches any call, so a fault or a count without a path applies everywhere.
bool touches(const IoCall& call, const std::filesystem::path& root) {
  if (root.empty()) return true;
  return io_path_within(call.path, root) ||
         (!call.target.empty() && io_path_within(call.target, root));
}

// Returns the errno to inject, if any. With skip 2 and times 1, matching calls 0 and 1 pass, call
// 2 fails and call 3 passes again. A decide function overrides the operation, path, skip and times
// checks.
std::optional<int> decide(Rule& rule, const IoCall& call) {
  if (rule.decide) return rule.decide(call);
  if (rule.fault.op != call.op || !touches(call, rule.fault.path)) return std::nullopt;
  std::uint32_t index = rule.seen++;
  if (index < rule.fault.skip) return std::nullopt;
  if (index - rule.fault.skip >= rule.fault.times) return std::nullopt;
  return rule.fault.error;
}

}  // namespace

namespace detail {

std::atomic<bool> g_seam_active{false};

namespace {
std::optional<IoError> pass_call(IoOp op, const std::filesystem::path& path,
                                 const std::filesystem::path& target, bool* simulated) {
  std::lock_guard lock(g_mutex);
  // The seam may have been destroyed between the caller's check of the flag and this lock.
  if (g_state == nullptr) return std::nullopt;
  IoCall call{op, path, target};
  std::optional<int> error;
  // The first rule with an error ends the search, so later rules do not count this call.
  for (auto& rule : g_state->rules) {
    error = decide(rule, call);
    if (error) break;
  }
  if (g_state->power && below_root(*g_state->power, call)) {
    auto& pl = *g_state->power;
    // Calls below the root are counted from 0, and the chosen one never happens: it is neither
    // tracked nor carried out. _Exit then ends the process without running destructors or flushing
    // stdio buffers.
    if (pl.crash_at && pl.seen++ == *pl.crash_at) {
      lose_power_locked(pl);
      std::_Exit(pl.exit_code);
    }
    // A call that is made to fail changes nothing on disk, so there is nothing to note.
    if (!error) track(pl, call);
    // Tells a sync caller that the flush exists in the bookkeeping only and the real one can be
    // skipped.
    if (simulated) *simulated = !error;
  }
  // Calls that were made to fail are recorded too.
  g_state->calls.push_back(std::move(call));
  if (error) return IoError::from_errno(*error);
  return std::nullopt;
}
}  // namespace

std::optional<IoError> seam_call_slow(IoOp op, const std::filesystem::path& path,
                                      const std::filesystem::path& target) {
  return pass_call(op, path, target, nullptr);
}

SyncVerdict seam_sync_call_slow(IoOp op, const std::filesystem::path& path) {
  SyncVerdict v;
  v.error = pass_call(op, path, {}, &v.skip);
  return v;
}

}  // namespace detail

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself. Only
// the text is compared; links are not resolved.
bool io_path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::filesystem::path p = path.lexically_normal();
  std::filesystem::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    // A trailing separator of the root is an empty last component.
    if (ri->empty() && std::next(ri) == r.end()) return true;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

IoSeam::IoSeam() {
  std::lock_guard lock(g_mutex);
  // Two seams at once would record into each other: a broken test, not a runtime condition.
  if (g_state != nullptr) std::abort();
  g_state = new SeamState();
  // Raised only once the state is in place.
  detail::g_seam_active.store(true, std::memory_order_release);
}

IoSeam::~IoSeam() {
  std::lock_guard lock(g_mutex);
  // Lowered before the state goes; a call already waiting for the lock then finds a null g_state
  // and passes through.
  detail::g_seam_active.store(false, std::memory_order_release);
  delete std::exchange(g_state, nullptr);
}

void IoSeam::fail(IoFault fault) {
  std::lock_guard lock(g_mutex);
  g_state->rules.push_back(Rule{std::move(fault), 0, {}});
}

// The function runs with g_mutex held, so it must not call IoSeam methods or do I/O that passes
// the seam; either would deadlock.
void IoSeam::fail_when(std::function<std::optional<int>(const IoCall&)> decide) {
  std::lock_guard lock(g_mutex);
  // The operation named here is a filler, since decide asks the function first.
  g_state->rules.push_back(Rule{IoFault{IoOp::OpenRead}, 0, std::move(decide)});
}

void IoSeam::clear_faults() {
  std::lock_guard lock(g_mutex);
  g_state->rules.clear();
}

std::vector<IoCall> IoSeam::calls() const {
  std::lock_guard lock(g_mutex);
  return g_state->calls;
}

std::vector<IoCall> IoSeam::calls(IoOp op) const {
  std::lock_guard lock(g_mutex);
  std::vector<IoCall> out;
  for (const auto& c : g_state->calls)
    if (c.op == op) out.push_back(c);
  return out;
}

std::size_t IoSeam::count(IoOp op, const std::filesystem::path& path) const {
  std::lock_guard lock(g_mutex);
  std::size_t n = 0;
  for (const auto& c : g_state->calls)
    if (c.op == op && touches(c, path)) ++n;
  return n;
}

// Starts afresh: earlier pending changes and a planned crash are dropped, and whatever is on disk
// now counts as flushed.
void IoSeam::hold_until_sync(const std::filesystem::path& root) {
  std::lock_guard lock(g_mutex);
  g_state->power.emplace();
  g_state->power->root = root.lexically_normal();
}

// Tracking stays on afterwards, with nothing pending.
void IoSeam::lose_power() {
  std::lock_guard lock(g_mutex);
  if (g_state->power) lose_power_locked(*g_state->power);
}

// Needs hold_until_sync first and does nothing without it. Counting restarts here: with call 3,
// three calls below the root go through and the fourth ends the process.
void IoSeam::lose_power_at(std::uint64_t call, int exit_code) {
  std::lock_guard lock(g_mutex);
  if (!g_state->power) return;
  g_state->power->seen = 0;
  g_state->power->crash_at = call;
  g_state->power->exit_code = exit_code;
}

// Empties the record alone; fault rules keep their counters, and pending changes stay tracked.
void IoSeam::clear_calls() {
  std::lock_guard lock(g_mutex);
  g_state->calls.clear();
}

}  // namespace vorn::io
