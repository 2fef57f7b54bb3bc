#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "facilities/runtime/channel.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/concurrency.hpp"
#include "vorn-storage/fragment_list.hpp"
#include "vorn-storage/read.hpp"

namespace vorn::storage {

// The writable output of the in-memory reassembly: one allocation that is split from its
// tail into disjoint pieces, each writable by its own task. Every piece keeps the allocation
// alive; the whole is taken back as bytes once the pieces are done with.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  static OutputBuffer allocate(std::size_t size);
  // Moves the last `k` bytes (at most size()) into a piece of their own.
  OutputBuffer split_tail(std::size_t k);
  std::uint8_t* data() { return storage_.get() + offset_; }
  std::size_t size() const { return size_; }
  // The whole allocation as bytes. REQUIRES: no piece is written any more.
  IoBytes whole() const { return IoBytes::adopt(storage_, total_); }
  // The whole allocation as bytes, once no piece of it is alive any more; none before.
  std::optional<IoBytes> reclaim() const {
    if (!storage_ || storage_.use_count() != 1) return std::nullopt;
    return whole();
  }

 private:
  std::shared_ptr<std::uint8_t[]> storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  std::size_t total_ = 0;
};

// Fills `buffer` with [start, end) of the content of `list` (a loaded list fragment with
// address `list_address`), fanning out one task per overlapping entry, recursively for
// sublists (depth 0 for the root, lists accepted down to depth 16). Every entry's window is
// checked, sublists against their parent entry and leaves against their window, and a
// range left partly unwritten is an error.
std::expected<void, StorageError> defragment_into_buffer(
    const ReadContext& context, const Address& list_address, const LoadedFragment& list,
    std::uint64_t start, std::uint64_t end, OutputBuffer& buffer, std::uint64_t depth = 0);

// A whole content (or [start, end) of it) in memory: reads the root, and reassembles it
// when it is a list. A range past the content is cut at its end.
std::expected<IoBytes, StorageError> read_content(const ReadContext& context,
                                                  const Address& address,
                                                  std::optional<std::uint64_t> start = std::nullopt,
                                                  std::optional<std::uint64_t> end = std::nullopt);

// One leaf of a range, as the ordered tree walk names it.
struct LeafRequest {
  Address address;
  std::uint64_t start = 0;  // the piece inside the leaf's content
  std::uint64_t end = 0;
  std::uint64_t output_offset = 0;  // from the first byte of the range
  std::uint64_t size = 0;           // the content size the leaf must have
};

// Sends the leaf requests of [start, end) of the root list's content in content order. A
// closed receiver ends the walk with success.
std::expected<void, StorageError> stream_fragment_tree(
    const ReadContext& context, const Address& root_address, const LoadedFragment& root,
    std::uint64_t start, std::uint64_t end, facilities::runtime::Sender<LeafRequest> requests);

// The piece a leaf request names, checked against the request.
std::expected<IoBytes, StorageError> check_leaf_payload(const LoadedFragment& leaf,
                                                        const LeafRequest& request);

// Where defragment_into_target delivers: the pieces in content order on the caller's
// channel (the caller drops its receiver to stop early), or positional writes into a file
// that must receive exactly `length` bytes.
struct StreamTarget {
  facilities::runtime::Sender<IoBytes> output;
};
struct FileTarget {
  io::IoFile file;
  std::uint64_t length = 0;
};
using DefragmentTarget = std::variant<StreamTarget, FileTarget>;

// The leaf loads of one file read that run at once.
inline constexpr std::size_t kFileLeafLoads = 8;

// Reassembles [start, end) of the content of a loaded root list into `target` with the
// walk, the loader and the writer running side by side; memory in flight is bounded by the
// memory budget, and a file's leaf loads by kFileLeafLoads. The first error in the order walk,
// loader, writer is the result.
std::expected<void, StorageError> defragment_into_target(const ReadContext& context,
                                                         const Address& root_address,
                                                         const LoadedFragment& root,
                                                         std::uint64_t start, std::uint64_t end,
                                                         DefragmentTarget target);

// Options of a read into a file.
struct FileReadOptions {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  bool write_in_place = false;  // write the target itself, no temporary file
  bool sync_file = false;
};

// Writes the content under `address` into `target` through a temporary file beside it
// (io_create_temp_beside; renamed over the target at the end, removed on failure), or into
// `target` itself with write_in_place: a plain fragment in one whole-file write, a list in
// positional writes. Opens and writes are retried on the context's clock, except for a full
// disk or an exhausted quota, which fails at once. Returns the root fragment's header.
std::expected<Fragment, StorageError> read_to_file(const ReadContext& context,
                                                   const Address& address,
                                                   const std::filesystem::path& target,
                                                   const FileReadOptions& options);

// Writes the whole content under `address` into `file`, open for writing and empty (a new
// temporary the caller renames over its target): a plain fragment in one positional write, a
// list in positional writes, each retried on the context's clock as read_to_file's are.
// `shown` names the file in failures. Returns the root fragment's header.
std::expected<Fragment, StorageError> read_into_file(const ReadContext& context,
                                                     const Address& address, const io::IoFile& file,
                                                     const std::filesystem::path& shown);

}  // namespace vorn::storage
