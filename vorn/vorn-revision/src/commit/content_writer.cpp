/*
 * Commits one file of the staged tree: its content goes to the immutable store and its node takes
 * the new address, size and mode. commit_file_content() reads the node, turns down unsettled
 * merges, stores a link's text or a file's bytes, and then decides whether the node counts as
 * changed. Changed nodes get a delta entry, and the state block is locked for writing only for
 * that last update. Semaphores and memory permits bound what concurrent calls hold open, and
 * shared gauges and counters record their progress.
 */
#include "vorn-revision/commit/content_writer.hpp"

#include <algorithm>
#include <cstring>

#include "facilities/runtime/semaphore.hpp"
#include "facilities/text/uuid.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/infer/conflict_markers.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/runtime/context_access.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-storage/concurrency.hpp"
#include "vorn-storage/fragment_engine.hpp"
#include "vorn-storage/metadata_keys.hpp"
#include "vorn-storage/retry.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;
namespace nf = node_flags;

namespace {

// Bits 0, 1, 2 and 15 stay in a node once it is committed and the rest are cleared: 0x8017 becomes
// 0x8007.
constexpr std::uint16_t kCommittedFlagsMask = 0x8007;  // File, Link, the old name bit, Discarded

// A flag may consist of several bits, and a plain non-zero test would also match a node that has
// just one of them.
bool has_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

std::string display(const WriteRequest& r) { return std::string(r.path.display()); }

// Whether the execute bit of the committed node of `id` differs from `mode`'s; nothing when
// that node cannot be read or is no plain file.
std::optional<bool> execute_bit_moved(const ContentWriterShared& s, std::uint32_t id,
                                      std::uint16_t mode) {
  auto committed = load_state_node(*s.committed, *s.repository, id);
  if (!committed || !committed->is_file() || committed->is_symlink()) return std::nullopt;
  // XOR leaves the bits in which the two modes differ; the mask then ignores all but the execute
  // bit.
  return ((committed->mode ^ mode) & kModeExecutable) != 0;
}

StateError conflict_error(const WriteRequest& r) {
  return StateError::make(es::kinds::Conflict{display(r)});
}

const rt::Semaphore& open_file_cap() {
  static rt::Semaphore cap(static_cast<std::size_t>(commit_open_file_cap()));
  return cap;
}

// Milliseconds since 1970, floored; a time before 1970 is 0.
std::uint64_t unix_millis(std::int64_t ns) {
  // Integer division rounds towards zero, which is the floor only from 0 upwards: 1,999,999 ns
  // gives 1.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / 1000000);
}

// The address is the 32-byte content hash followed by the 16-byte context. The defaults, a zero
// hash and size 0, stand for an empty file.
struct Content {
  std::array<std::uint8_t, 48> address{};
  std::uint64_t size = 0;
};

ContentWriteGauges& gauges() {
  static ContentWriteGauges g;
  return g;
}

// Counts one content write in flight for its lifetime and raises the peak to the new count.
struct InFlight {
  InFlight() {
    const std::uint64_t now = gauges().in_flight.fetch_add(1) + 1;
    std::uint64_t seen = gauges().peak.load();
    // A failed exchange reloads seen, so the loop ends once this count is stored or another writer
    // has stored a peak at least as high.
    while (seen < now && !gauges().peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~InFlight() { gauges().in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Links and files both build their request here, so they go to the same stores, partition and
// tracker.
storage::WriteRequest content_request(const ContentWriterShared& s, const es::Context& context) {
  storage::WriteRequest request;
  request.context = context;
  request.keep_local = true;
  request.target.local = s.repository->immutable_store;
  request.target.remote = s.repository->remote_storage;
  request.target.tracker = s.tracker;
  request.target.partition = s.repository->partition();
  request.target.clock = s.clock;
  return request;
}

// A content write's outcome as the writer's result; a failure carries the writer's contexts.
std::expected<Content, StateError> stored_content(
    std::expected<storage::WriteOutcome, es::StorageError> written, const WriteRequest& r,
    const es::Context& context) {
  if (!written) {
    auto inner = error_with_context<ImmutableDataError>(std::move(written.error()),
                                                        "writing immutable content from file");
    return std::unexpected(error_with_context<StateError>(
        std::move(inner), "Failed writing file " + display(r) + " to immutable store"));
  }
  Content out;
  std::memcpy(out.address.data(), written->address.hash.bytes.data(), 32);
  std::memcpy(out.address.data() + 32, context.bytes.data(), 16);
  out.size = written->size_content;
  return out;
}

// A symbolic link's content is its text, read from the link itself: what it points at (maybe
// nothing, maybe outside the working tree) is never opened.
std::expected<Content, StateError> store_link(const WriteRequest& r, const ContentWriterShared& s,
                                              const es::Context& context) {
  auto text = io::io_read_link(r.file);
  if (!text) {
    return std::unexpected(
        StateError::with_context(std::move(text.error()), "read file: " + r.file.string()));
  }
  // The permit is moved into the write along with the bytes, so this function no longer decides
  // when that memory counts as free.
  storage::MemoryPermit memory = storage::acquire_memory(text->size());
  auto written = storage::write_buffer_content(io::IoBytes::copy_of(std::string_view(*text)),
                                               content_request(s, context), std::move(memory));
  return stored_content(std::move(written), r, context);
}

// Step 7 of the writer: the file's content stored, or the error of the failing step.
std::expected<Content, StateError> store_file(const WriteRequest& r, const ContentWriterShared& s,
                                              const es::Context& context) {
  // Both permits last until the function returns, so they cover the content write as well as the
  // open. Each call takes them in this order, so two calls cannot each hold the one the other
  // waits for.
  auto permit = storage::acquire_file_permit();
  if (!permit)
    return std::unexpected(
        error_with_context<StateError>(std::move(permit.error()), "permit failed"));
  rt::SemaphorePermit cap = *open_file_cap().acquire(1);

  storage::RetryPolicy policy = storage::RetryPolicy::short_local();
  rt::SleepClock& clock = s.clock ? *s.clock : rt::system_clock();
  io::IoFile file;
  std::uint64_t length = 0;
  // Opening and asking for the length count as one try: if the length fails, the file is opened
  // afresh. When the policy allows no further wait, the error of the last try is returned.
  for (;;) {
    std::optional<io::IoError> last;
    auto opened = io::io_open_file(r.file, io::IoOpenOptions::read_only());
    if (opened) {
      auto len = opened->len();
      if (len) {
        file = std::move(*opened);
        length = *len;
        break;
      }
      last.emplace(std::move(len.error()));
    } else {
      last.emplace(std::move(opened.error()));
    }
    if (!storage::retry_backoff_wait(policy, clock)) {
      return std::unexpected(
          StateError::with_context(std::move(*last), "open file: " + r.file.string()));
    }
  }

  Content out;
  std::memcpy(out.address.data() + 32, context.bytes.data(), 16);
  // An empty file is not sent to the store: its address keeps the zero hash and carries only the
  // context.
  if (length == 0) return out;

  const storage::WriteRequest request = content_request(s, context);
  std::expected<storage::WriteOutcome, es::StorageError> written;
  if (length <= kWholeFileLimit) {
    // Taken before the read, so the buffer is accounted for before it exists. Files above the
    // limit skip this and are written from the open file.
    storage::MemoryPermit memory = storage::acquire_memory(length);
    auto bytes = file.read_exact_at(0, static_cast<std::size_t>(length));
    if (!bytes) {
      return std::unexpected(
          StateError::with_context(std::move(bytes.error()), "read file: " + r.file.string()));
    }
    written = storage::write_buffer_content(std::move(*bytes), request, std::move(memory));
  } else {
    written = storage::write_file_content(file, length, request);
  }
  return stored_content(std::move(written), r, context);
}

}  // namespace

const ContentWriteGauges& content_write_gauges() { return gauges(); }

// Half of the storage limit, but at least 1: a limit of 1024 gives 512, a limit of 1 gives 1 and
// not 0. The value is fixed by the first call.
std::uint64_t commit_open_file_cap() {
  static const std::uint64_t cap = std::max<std::uint64_t>(1, storage::open_file_limit() / 2);
  return cap;
}

// The path must lie in the staged tree under r.node. An error before the node update leaves the
// node as staged, although the content may already be in the store.
std::expected<void, StateError> commit_file_content(WriteRequest r, const ContentWriterShared& s) {
  const Repository& repository = *s.repository;
  const RevisionState& state = *s.state;
  const std::uint32_t index = node_block_index(r.node);
  auto block = ensure_state_block_loaded(state, repository, index);
  if (!block) {
    return std::unexpected(error_with_context<StateError>(std::move(block.error()),
                                                          "Failed deserializing state block"));
  }
  // A copy: the decisions below rest on it, and the block is not locked for writing while content
  // is being stored.
  const StateNode node = read_node_record(**block, node_slot(r.node));

  // An unsettled merge is never committed; a settled one must have lost its markers.
  if (has_all(node.flags, nf::StagedMergeConflict)) {
    if (!has_all(node.flags, nf::StagedMergeResolved)) return std::unexpected(conflict_error(r));
    auto markers = file_has_conflict_markers(r.file);
    if (!markers) {
      return std::unexpected(StateError::with_context(std::move(markers.error()),
                                                      "Failed reading file " + display(r)));
    }
    if (*markers) return std::unexpected(conflict_error(r));
    // Reached only for a resolved merge whose file has no markers left. A dry run makes the same
    // checks but leaves the side files on disk.
    if (expect_execution_context()->globals.dry_run == 0) remove_conflict_side_files(r.file);
  }

  std::array<std::uint8_t, 48> address = node.address;
  std::uint64_t size = node.size;
  std::uint16_t mode = node.mode;
  std::optional<std::uint64_t> mtime;
  // An excluded file is not read: it keeps the node's address, size and mode, gets no time record
  // and counts as having the same content. An empty path is not put to the filter.
  const bool excluded =
      !r.path.empty() && repository.filters != nullptr &&
      filter_excludes(repository.filters->view, r.path.display(), r.path.lower(), false);
  if (!excluded) {
    es::Context context;
    std::memcpy(context.bytes.data(), node.address.data() + 32, 16);
    // A context already in the node is kept, so new content of the same file stays under it; only
    // a node without one gets a new id.
    if (context == es::Context{}) context.bytes = facilities::text::uuid_v7().bytes;

    // The kind of the path itself: a link is never followed for it.
    auto meta = io::io_link_metadata(r.file);
    if (!meta) {
      return std::unexpected(StateError::with_context(
          std::move(meta.error()), "Failed to get metadata for file " + r.file.string()));
    }
    // The gauge counts only this inner call, so it drops as soon as the content is stored and
    // before the node is updated.
    auto content = [&] {
      InFlight counted;
      return meta->is_symlink() ? store_link(r, s, context) : store_file(r, s, context);
    }();
    if (!content) return std::unexpected(std::move(content.error()));
    address = content->address;
    size = content->size;
    s.counts->bytes_transferred.fetch_add(size);
    mode = meta->is_symlink() ? kModeSymlink : executable_on_disk(*meta) ? kModeExecutable : 0;
    // This time was read before the content, so an edit made during the write normally leaves the
    // file with a later time than its record.
    mtime = unix_millis(meta->modified_ns);
  }

  // Only the 32 hash bytes are compared, so a new context alone is no change. A link and a plain
  // file with equal bytes do differ, through the mode.
  const bool same_content = ((mode ^ node.mode) & kModeSymlink) == 0 && size == node.size &&
                            std::memcmp(address.data(), node.address.data(), 32) == 0;
  // Staging already put the bit it saw into the node: the committed node tells whether the
  // bit on disk now is a change (the staged node only when there is no committed one).
  std::optional<bool> bit_moved;
  if (same_content && !excluded && s.committed) bit_moved = execute_bit_moved(s, r.node, mode);
  // Say the execute bit is off in the committed node and on in both the staged node and the disk:
  // bit_moved is true and the file counts as changed. Comparing with the staged node alone would
  // miss it.
  const bool unchanged =
      same_content && !bit_moved.value_or(((mode ^ node.mode) & kModeExecutable) != 0);
  // These nodes need their delta entry even if the bytes are the same, since the merge, copy, add
  // or move is itself the change.
  const bool special = has_all(node.flags, nf::StagedMerge) ||
                       has_all(node.flags, nf::StagedCopy) || has_all(node.flags, nf::StagedAdd) ||
                       has_all(node.flags, nf::StagedMove);
  bool was_clear = false;
  if (unchanged && !special) {
    // Nothing goes into the delta here. A node that was not staged is left alone, so its block is
    // not marked modified on its account.
    if (node.flags & nf::Staged) {
      auto guard = (*block)->write();
      StateNode& live = guard->image->nodes[node_slot(r.node)];
      live.flags &= kCommittedFlagsMask;
      live.mode = mode;  // a bit staged and then set back is the committed one again
      was_clear = guard->mark_modified();
    }
  } else {
    s.counts->file_modify_count.fetch_add(1);
    // Takes the flags from the copy read at the start, because the mask below clears the staged
    // bits that tell what kind of change this was.
    append_delta_entry(s.delta, r.node, node.flags);
    auto guard = (*block)->write();
    StateNode& live = guard->image->nodes[node_slot(r.node)];
    live.address = address;
    live.size = size;
    live.mode = mode;
    live.child = 0;
    live.flags &= kCommittedFlagsMask;
    was_clear = guard->mark_modified();
  }
  // Only the writer that turned a clean block into a modified one registers it, so several files
  // in one block register it once. The block's guard has been released by now.
  if (was_clear) {
    state_track_handle(state, *block, index);
    state_mark_modified(state);
  }

  // Keyed as staging reads it back.
  if (mtime && s.file_records)
    s.file_records->push(FileMtimeRecord{file_mtime_key_of(repository, r.path.display()), *mtime});
  // Counts each file that gets this far, excluded and unchanged ones too; file_modify_count covers
  // only those with a delta entry.
  s.counts->file_count.fetch_add(1);
  return {};
}

}  // namespace vorn::revision
