#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn-io/io_metadata.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Where a walk or a path resolution ended: the node, the repository whose state holds it and
// that state's address. kNoNode with zero id and address: nothing was staged.
struct StateNodeRef {
  std::uint32_t node = kNoNode;
  RepositoryId repository{};
  error_set::Hash state;

  static StateNodeRef none() { return {}; }
  static StateNodeRef empty_root() { return StateNodeRef{0, {}, {}}; }
};

// What node staging does with a name that differs from the node's only in letter case.
enum class CaseChangeMode : std::uint32_t { Error = 0, Keep = 1, Rename = 2 };

struct StageOptions {
  CaseChangeMode case_change = CaseChangeMode::Error;
  std::uint16_t node_flags = 0;  // extra staged bits of every staged node; 0: the ordinary ones
  std::optional<std::array<std::uint8_t, 16>> file_id;  // address context of a new file node
  bool no_children = false;  // a directory path stages the directory node only
  bool scan = false;         // walk the working tree below each path instead of its dirty paths
};

// The counters of one stage operation, shared by all its walks; atomic, never reset.
struct StageSharedContext {
  enum Counter : std::size_t {
    DirectoryModify,
    DirectoryAdd,
    DirectoryDelete,
    DirectoryMove,
    DirectoryCopy,
    FileModify,
    FileAdd,
    FileDelete,
    FileMove,
    FileCopy,
    LinkModify,
    LinkAdd,
    LinkDelete,
    Directories,  // directories finished
    Files,        // files and links finished
    DirectoriesInProgress,
  };
  std::array<std::atomic<std::uint64_t>, 16> counters{};

  void add(Counter c, std::uint64_t n = 1) { counters[c].fetch_add(n); }
  void sub(Counter c) { counters[c].fetch_sub(1); }
  std::uint64_t get(Counter c) const { return counters[c].load(); }
};

// The counts the stage events report (VornFileStageCountData), copy counters left out.
struct FileStageCounts {
  std::uint64_t directory_modify = 0, directory_add = 0, directory_delete = 0, directory_move = 0;
  std::uint64_t file_modify = 0, file_add = 0, file_delete = 0, file_move = 0;
  std::uint64_t total = 0;
  friend bool operator==(const FileStageCounts&, const FileStageCounts&) = default;
};
FileStageCounts stage_count_snapshot(const StageSharedContext& context);
// The event payload form of the counts (field names as the events carry them).
std::string stage_counts_json(const FileStageCounts& counts);

// The linked repositories one stage operation enters, shared by all its walks; one lock per
// shard. A link is keyed by its node's own path, link id, parent repository and node.
struct LinkStateEntry {
  std::string link_path;
  SharedState state;
  std::shared_ptr<const Repository> repository;
  RepositoryId link_id{};
  RepositoryId parent_id{};
  std::uint32_t link_node = kNoNode;
  bool changed = false;
};
class LinkStateMap {
 public:
  static constexpr std::size_t kShards = 16;
  // A copy of the first entry with `link_id` (shards scanned in order, one lock at a time).
  std::optional<LinkStateEntry> find(const RepositoryId& link_id) const;
  // Adds the entry with its changed mark clear; an entry with the same key keeps its state
  // and its mark (clearing it would lose changes another walk made inside the link).
  void insert(LinkStateEntry entry);
  // Marks every entry whose linked repository is `repository_id`.
  void mark_changed(const RepositoryId& repository_id);
  bool any_changed() const;
  std::vector<LinkStateEntry> entries() const;

 private:
  struct Shard {
    mutable std::mutex lock;
    std::vector<LinkStateEntry> entries;
  };
  std::array<Shard, kShards> shards_;
};
using SharedLinkMap = std::shared_ptr<LinkStateMap>;

// Repository paths of layer targets: directory staging stages no child directory at or
// below one of them.
using ExcludedPaths = std::shared_ptr<const std::vector<std::string>>;
// Repository path prefixes and their spelling on disk.
using CasePrefixCache = std::unordered_map<std::string, std::string>;
using SharedCaseCache = std::shared_ptr<const CasePrefixCache>;

// One directory entry as staging takes it: never followed through a link (FIFOs, sockets and
// devices count as links and are never opened).
struct StageEntryMeta {
  io::FileKind kind = io::FileKind::Other;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // last write, ms since 1970
  bool executable = false;       // a regular file with its owner's execute bit

  bool is_directory() const { return kind == io::FileKind::Directory; }
  bool is_link() const { return kind != io::FileKind::Directory && kind != io::FileKind::File; }
  // A symbolic link: staged as a file whose content is the link's text, never followed.
  bool is_symlink() const { return kind == io::FileKind::Symlink; }
  static StageEntryMeta of(const io::IoMetadata& m);
};

// What node staging knows of the child node of an entry.
struct ChildHint {
  enum class Kind : std::uint8_t { Lookup, None, Node } kind = Kind::Lookup;
  std::uint32_t node = kNoNode;
  // What a walk over many entries of one folder has at hand already: the node's block (for a
  // Node hint) and the state's address. Each look-up of either takes the state's lock.
  NodeBlockHandle block;
  std::optional<error_set::Hash> state_address;
  static ChildHint lookup() { return {}; }
  static ChildHint absent() { return {Kind::None, kNoNode, nullptr, std::nullopt}; }
  static ChildHint of(std::uint32_t id) { return {Kind::Node, id, nullptr, std::nullopt}; }
};

// The walks' common arguments of one operation.
struct StageScope {
  std::shared_ptr<StageSharedContext> shared;
  SharedLinkMap links;
  ExcludedPaths excluded;
  StageOptions options;
};

// Stages one working-tree entry `name` under `parent` (repository path `parent_path`, folder
// `parent_dir` on disk): skips the repository's own files and ignored paths, replaces a node
// of the wrong kind, adds a new node, settles a letter-case difference as the options say,
// detects a modified file and marks the node staged and dirty, counting and reporting it.
std::expected<StateNodeRef, StateError> stage_node(
    const StageEntryMeta& meta, std::string name, ChildHint hint,
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const std::filesystem::path& parent_dir, const SharedPath& parent_path, const StageScope& scope,
    std::uint32_t parent);

// A listed entry with no node under `parent` yet, which node staging would add.
struct NewStageEntry {
  StageEntryMeta meta;
  std::string name;
  SharedPath path;  // the entry's repository path
};

// Whether stage_node adds a node for an entry of this name at `path` when none is there with
// nothing else to settle first: not the repository's own file, not ignored (under `force` the
// ignore patterns are not asked), not the root itself. Sends no event.
bool stages_as_new_node(std::string_view name, const SharedPath& path, bool is_directory,
                        const Repository& repository, bool force);

// What staging a run of new entries did: the node of each entry staged, in order, and the
// error of the first that could not be (none after it was tried).
struct StagedNewEntries {
  std::vector<StateNodeRef> nodes;
  std::optional<StateError> error;
};

// Stages `entries` (each one stages_as_new_node takes) as stage_node would one after another:
// their nodes added under `parent` together, marked staged and dirty, counted and reported in
// order.
StagedNewEntries stage_new_nodes(std::span<const NewStageEntry> entries,
                                 const std::shared_ptr<const Repository>& repository,
                                 const SharedState& state, const StageScope& scope,
                                 std::uint32_t parent);

// The body of a task that stages one working-tree entry: the entry at `disk_path` (repository
// path `path`, named `name`) is looked up without following a link, then staged under
// `parent` as stage_node does, with no link map. An entry gone from disk (or unreadable) fails
// with "Failed to query file system metadata for path {}" and stages nothing.
std::expected<StateNodeRef, StateError> stage_entry_task(
    std::filesystem::path disk_path, std::string name, std::shared_ptr<const Repository> repository,
    SharedState state, SharedPath path, std::shared_ptr<StageSharedContext> shared,
    StageOptions options, std::uint32_t parent);

// Stages one repository path (relative to `start`, whose path is `prefix`) against the
// working tree at `root`: the spelling found on disk, the ignore patterns, each component
// with stage_node (entering linked repositories), then a directory's children; a path gone
// from disk is staged for deletion.
std::expected<StateNodeRef, StateError> stage_path_walk(
    const std::filesystem::path& root, PathPair prefix,
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const SharedPath& path, const StageScope& scope, const SharedCaseCache& case_cache,
    std::uint32_t start);

// Stages every child of directory node `node` against folder `directory` on disk: unifies
// case variants (Keep, Rename), stages each entry, stages children gone from disk for deletion
// and descends into child folders. The folders are walked off an explicit queue (no folder
// waits on another, the stack stays flat at any depth) by the calling thread and as many helper
// tasks as the process-wide pool has permits free. The error of the earliest entry in listing
// order wins; every folder queued before it is still walked.
std::expected<void, StateError> stage_directory_children(
    PathPair path, const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const std::filesystem::path& directory, const StageScope& scope, std::uint32_t node);

// The size of the process-wide pool of stage walk helper permits (default, on first use: the
// processor count). A later call replaces the pool; permits held go back to the old one.
void set_stage_task_permits(std::size_t permits);
std::size_t stage_task_permit_count();

// How a file compares with its node: 3 size differs, 0 same size and recorded time, then by
// content 1 same, 4 differs, 2 unreadable. `consult_recorded` reads the recorded time,
// `may_record` stores it after a content match (not under dry run, not within 2 s of
// `now_ms`: a same-size rewrite within that tick would look unchanged).
struct FileCheckInputs {
  bool consult_recorded = true;
  bool may_record = true;
  std::int64_t now_ms = 0;
};
std::expected<std::uint8_t, StateError> check_file_modified(
    std::int64_t modified_ms, std::uint64_t size, const Repository& repository,
    const StateNode& node, const SharedPath& path, const FileCheckInputs& inputs);
// The recorded time of a file, when there is one.
std::optional<std::uint64_t> recorded_file_mtime(const Repository& repository,
                                                 std::string_view path);

// Makes the state hold `node_template` at `path`: updates a node of the same kind in place,
// replaces one of another kind (staged for deletion) or adds a new node under the parent.
std::expected<StateNodeRef, StateError> stage_path_from_node(
    StateNode node_template, const SharedPath& path,
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    StageSharedContext& shared, LinkStateMap* links, std::uint16_t ignore_sets);

// Bit i set when names[i] is listed in `directory` with exactly its bytes (at most 64
// names); a listing failure gives 0.
std::uint64_t filesystem_names_all_exist(const std::filesystem::path& directory,
                                         const std::vector<std::string>& names);

// The path as it is spelled on disk below `root` (each component as written when it exists,
// else its only case-insensitive match; several candidates followed to the end). Errors:
// "Matching file not found", "Ambiguous case variations for path {}", "Ambiguous case
// variations found for path {}", and listing errors.
io::IoResult<SharedPath> find_path_case_variation(const std::filesystem::path& root,
                                                  const CasePrefixCache* cache,
                                                  const SharedPath& find_path);

// Renames a case variant `from` onto `to`. When `to` does not exist a rename that never
// replaces; when both are folders the content of `from` moves into `to` entry by entry (never
// replacing; folders inside merge the same way) and `from` is removed. Two files, a file and a
// folder, or a clash inside fail with "Unable to rename file system path {} to {}: {}".
std::expected<void, StateError> rename_case_variant(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

}  // namespace vorn::revision
