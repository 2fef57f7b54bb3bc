#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-io/dir_stream.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/task_bound.hpp"

namespace vorn::revision {

// A directory node in one state; node_id kNoNode when the directory has none there.
struct ScanNodeRef {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  SharedPath node_path;
  std::uint32_t node_id = kNoNode;
};

// A directory whose content belongs to another state (`root` is its node there).
struct MountEntry {
  std::string path;
  std::shared_ptr<const Repository> repository;
  SharedState state;
  std::uint32_t root = 0;
};
using MountList = std::shared_ptr<const std::vector<MountEntry>>;
using SkipList = std::shared_ptr<const std::vector<std::string>>;

// Filter selector bits.
inline constexpr std::uint16_t kScanIgnoreFilter = 0x1;
inline constexpr std::uint16_t kScanViewFilter = 0x2;

// The times a scan records: of the files of `repository` whose content it read and found
// equal to the base, so that the next scan trusts them instead of reading them again. A file
// written in the second in which the scan began (`read_from_ms`) or later may change again
// without its time moving: its record is stored untrusted.
struct ScanTimeRefresh {
  const Repository* repository = nullptr;
  std::uint64_t read_from_ms = 0;
  FileMtimeQueue records;
};

// One scan: the working tree below `disk_path` against `target` (reported on, and edited
// with `update_target`) and `base` (the reference).
struct ScanAddInput {
  ScanNodeRef target;
  ScanNodeRef base;
  SharedPath disk_path;
  MountList mounts;
  SkipList skip_dirs;
  std::uint16_t filter = 0;
  std::uint8_t update_target = 0;
  // Shared by every child scan of one scan; made by the first scan when absent.
  std::shared_ptr<const TaskBound> bound;
  // Shared by every child scan of one scan; none: no time is recorded.
  std::shared_ptr<ScanTimeRefresh> refresh_times;
};

// Counter positions of ScanStats.
namespace scan_counter {
inline constexpr std::size_t Added = 0;
inline constexpr std::size_t Carried = 1;  // no scan step changes it
inline constexpr std::size_t Unchanged = 2;
inline constexpr std::size_t Modified = 3;
inline constexpr std::size_t ContentCompared = 4;
inline constexpr std::size_t CheckUnchanged = 5;
}  // namespace scan_counter

// The six counters of one scan, added to from any task.
struct ScanStats {
  std::array<std::atomic<std::uint64_t>, 6> counters{};
  void add(std::size_t at, std::uint64_t n = 1) { counters[at].fetch_add(n); }
  std::array<std::uint64_t, 6> values() const;
};

struct ScanAddOutput {
  std::vector<NodeChange> changes;
  std::array<std::uint64_t, 6> stats{};
};

// What an entry is on disk, never followed through a link.
enum class DiskKind : std::uint8_t { PlainFile, Directory, SymbolicLink };

// One directory entry as the scan sees it.
struct ScanEntry {
  std::uint64_t last_write = 0;  // 100 ns intervals since 1601
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::string name;
  std::uint64_t name_hash = 0;
  DiskKind kind = DiskKind::PlainFile;
  bool symlink =
      false;  // a symbolic link (kind SymbolicLink): compared with file nodes by its text
  bool executable = false;  // a plain file with its owner's execute bit (kModeExecutable)

  bool is_directory() const { return kind == DiskKind::Directory; }
  bool is_plain_file() const { return kind == DiskKind::PlainFile; }
  // A FIFO, socket or device: taken as a link that is no symbolic link.
  bool is_special() const { return kind == DiskKind::SymbolicLink && !symlink; }
};

// Why the scan passes over an entry whose name a node cannot hold. The values go out as the
// `reason` of a "filterExclude" event, after the two filters' 0 and 1, so that the caller of a
// status learns of every path it will never version.
inline constexpr std::uint8_t kRefusedNameNotUtf8 = 2;
inline constexpr std::uint8_t kRefusedNameBackslash = 3;
inline constexpr std::uint8_t kRefusedNameCaseTwin = 4;  // another entry differs only in case

// Why a node cannot hold `name` (kRefusedNameNotUtf8 or kRefusedNameBackslash); none when it
// can.
std::optional<std::uint8_t> refused_name_reason(std::string_view name);
// Sends the "filterExclude" event of a path passed over for `reason` to the running call.
void report_refused_path(const SharedPath& path, std::uint8_t reason);

// A listing item as a ScanEntry: nothing for an error item, an entry that vanished, or a
// name a node cannot hold (not UTF-8, or holding "\": logged at warn level; such a name
// would be stored under another name and realize as another file). A link is a link whatever
// it points at, a dangling one too; a FIFO, socket or device counts as a link (`is_special`),
// never opened: where a node was it is a change of kind, where none was it is left out, as
// no revision can hold it. Callers fail on
// error items and on entries whose lookup failed (`IoDirEntry::error`) before asking.
std::optional<ScanEntry> hash_dir_entry(const io::IoResult<io::IoDirEntry>& item);

// Which disk entries of a directory the scan looks at: one per case-insensitive name. Of
// names that differ only in letter case the one equal to `node_name(lower name)` (the target
// node's name, when there is one) is kept, else the byte-wise smallest; the others are logged
// and left out (moved to `dropped` when given). Listing order is kept.
std::vector<ScanEntry> pick_case_variants(
    std::vector<ScanEntry> entries,
    const std::function<std::optional<std::string>(std::uint64_t name_hash)>& node_name,
    std::vector<ScanEntry>* dropped = nullptr);

// The children of one directory node that disk entries are matched against.
struct ChildHashList {
  std::vector<ChildEntry> entries;
  std::shared_ptr<const Repository> repository;
  SharedState state;
};
// kNoNode: empty; a file or a link: the node itself; a folder: its children (through links,
// without staged deletes).
std::expected<ChildHashList, StateError> build_child_hash_list(const ScanNodeRef& node);

// Whether the selected filters of `filters` exclude the path (empty paths never are); when
// one does, a "filterExclude" event (reason 0 for the ignore filter, 1 for the view filter,
// and the path) goes to the running call.
bool check_path_not_ignored(const RepositoryFilters* filters, const SharedPath& path,
                            bool is_directory, std::uint16_t selector);
// The same test without the event.
bool path_is_ignored(const RepositoryFilters* filters, const SharedPath& path, bool is_directory,
                     std::uint16_t selector);

// How a plain file compares with its File node: 0 unchanged (size and recorded time agree),
// 3 size differs, after reading the content 1 or 2 (same content; 1 lets the caller refresh
// the recorded time when `same_as_base`) or 4 (differs). Supplied by the staging code; tests
// register their own.
using FileChangeCheck = std::function<std::expected<std::uint8_t, StateError>(
    std::int64_t last_write_ms, std::uint64_t size, const Repository& repository,
    const StateNode& node, const SharedPath& path, bool same_as_base)>;
// Registers the check every scan uses (null restores the built-in one, which compares the
// size, then the file's recorded modification time, then the content hash).
void set_file_change_check(FileChangeCheck check);

// 100 ns intervals since 1601 as milliseconds since 1970.
std::int64_t unix_time_millis(std::uint64_t filetime);

// Compares the working tree below `input.disk_path` with the two states. Report-only scans
// return the differences; update scans also add nodes for new entries, mark dirty bits and
// discard target files that are gone from disk and absent from the base. Sibling folders are
// scanned in parallel tasks within the input's bound; a folder for which no task slot is
// free is scanned in the running task. Links on disk are never descended.
std::expected<ScanAddOutput, StateError> scan_add(ScanAddInput input);

// The report-only scan of `path` (empty for the whole tree, with node ids 0) that working-
// tree status and restore use; folders at which the base state mounts a linked repository
// are neither reported nor scanned as new.
std::expected<ScanAddOutput, StateError> scan_working_tree(
    const SharedPath& path, const std::shared_ptr<const Repository>& target_repository,
    const SharedState& target, const std::shared_ptr<const Repository>& base_repository,
    const SharedState& base, MountList mounts, std::uint32_t target_id, std::uint32_t base_id,
    std::uint16_t filter);

// The paths of the state's link mount points, in registry order.
std::expected<std::vector<std::string>, StateError> collect_link_paths(
    const SharedState& state, const std::shared_ptr<const Repository>& repository);

// The node at the end of `path` below the root, adding DirtyAdd folders for missing pieces.
std::expected<std::uint32_t, StateError> create_entry_directory_chain(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path);

// Unlinks each listed node (sorted, each once) from its parent's chain and frees it (a folder
// with all below it), then clears the Dirty marks of ancestors that no longer have a dirty child. Nodes that cannot be
// loaded or are already discarded are passed over.
std::expected<void, StateError> discard_collected_files(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::vector<std::uint32_t> ids);
// Unlinks node `id` from its parent's child chain and frees its slot. A concurrent add under
// the same parent is not lost (the link is re-checked under the block's write lock); a node
// its parent does not list fails with "Discard hierarchy broken: ...", a looping chain with
// InvalidNodeHierarchy.
std::expected<void, StateError> unlink_and_free_node(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::uint32_t id);

// Clears the dirty bits of node `id` (only Dirty on a Staged node) and of each ancestor that
// has no other dirty child; the root never changes.
std::expected<void, StateError> clear_stale_dirty(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::uint32_t id);

}  // namespace vorn::revision
