#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace vorn::io {

// The system calls of this component's file operations, as the seam sees them. Every
// operation of vorn-io (whole-file helpers, IoFile, path operations, folder listings, file
// locks) passes each of these calls through the seam before it reaches the system.
enum class IoOp {
  OpenRead,       // open without write access
  OpenWrite,      // open with write access (create and truncate included)
  Read,           // a positional read on an open file
  Write,          // a positional write on an open file
  SetLen,         // truncating or extending an open file
  Sync,           // flushing an open file to stable storage
  SyncFolder,     // flushing a folder (after a rename or create in it)
  Rename,         // `path` is the source, `target` the destination
  RemoveFile,     // removing one file or link
  CreateDir,      // creating a folder (with its parents)
  RemoveDir,      // removing an empty folder, or a whole tree
  Copy,           // `path` is the source, `target` the destination
  Metadata,       // metadata of a path or an open file
  SetAttributes,  // changing permission bits
  ReadDir,        // opening a folder listing
  ReadDirNext,    // reading the next entry of an open listing (`path` is the folder); its
                  // own metadata lookup passes as a Metadata call on the entry's path
  Lock,           // opening a lock file
};

// One call that passed the seam.
struct IoCall {
  IoOp op;
  std::filesystem::path path;    // the file or folder the call works on
  std::filesystem::path target;  // Rename and Copy: the destination; else empty

  friend bool operator==(const IoCall&, const IoCall&) = default;
};

// A fault to inject: matching calls fail with `error` (an errno value, so the error keeps
// its kind and code as a real failure would) without reaching the system.
struct IoFault {
  IoOp op;
  // Empty: any path. Else the call's path (or a Rename's or Copy's target) is this path or
  // lies below it, compared by lexical components.
  std::filesystem::path path = {};
  int error = EIO;
  std::uint32_t skip = 0;  // matching calls let through before the first failure
  std::uint32_t times = std::numeric_limits<std::uint32_t>::max();  // failures, then pass
};

// The fault-injection and recording seam of the file layer, for tests. While an IoSeam
// lives, every call listed in IoOp is recorded in order and checked against its faults;
// without one, calls go straight to the system at the cost of one atomic load. Tests use it
// to see that the flushes a durable write promises happen, and to fail calls that running
// as root would never fail (permission errors, a full disk).
// REQUIRES: at most one IoSeam lives at a time. Thread-safe: calls from any thread are
// recorded, and faults may be added while operations run.
class IoSeam {
 public:
  IoSeam();
  ~IoSeam();
  IoSeam(const IoSeam&) = delete;
  IoSeam& operator=(const IoSeam&) = delete;

  // Adds a fault; faults are checked in the order added, the first that matches decides.
  void fail(IoFault fault);
  // Adds a fault decided by `decide`: it returns the errno to fail the call with, or
  // nothing to let it through. Called with the seam locked: it must not do file I/O.
  void fail_when(std::function<std::optional<int>(const IoCall&)> decide);
  // Removes every fault; recording goes on.
  void clear_faults();

  // Every call since the seam was installed (or last cleared), in the order made.
  std::vector<IoCall> calls() const;
  // The calls of one kind, in order.
  std::vector<IoCall> calls(IoOp op) const;
  // How many calls of `op` touched `path` (or a path below it; empty: any).
  std::size_t count(IoOp op, const std::filesystem::path& path = {}) const;
  void clear_calls();

  // Power-loss simulation, for crash tests. From now on, below `root`, a file's content
  // counts as on the disk only once the file was flushed (Sync), and a name that was
  // created, renamed or removed only once its folder was flushed (SyncFolder); until then
  // the system holds both as usual. lose_power() then puts every file and folder below
  // `root` back to what the disk holds: unflushed contents return to their last flushed
  // bytes (a file never flushed is left empty), unflushed name changes are undone, newest
  // first. Removing a whole folder counts as flushed at once. Flushes below `root` are
  // recorded but not passed to the system: the seam decides what the disk holds.
  void hold_until_sync(const std::filesystem::path& root);
  // Drops every change below the root that did not reach the disk (see hold_until_sync).
  void lose_power();
  // Counts the calls below the root from now on; the one numbered `call` (0: the next)
  // does not reach the system: power is lost instead, and the process ends at once with
  // `exit_code` (no exit handlers run).
  void lose_power_at(std::uint64_t call, int exit_code);
};

// Whether `path` is `root` or lies below it, comparing lexically normal components.
bool io_path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vorn::io
