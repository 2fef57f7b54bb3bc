#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "facilities/runtime/join_error.hpp"

#include "vorn-io/io_file.hpp"
#include "vorn-storage/chunker.hpp"
#include "vorn-storage/fragment_list.hpp"
#include "vorn-storage/write.hpp"

namespace vorn::storage {

// What a content write needs besides the content.
struct WriteRequest {
  Context context;                     // the context of every address written
  bool option_a = false;               // flag bit 17 of every fragment
  bool keep_local = false;             // flag bit 16; also the store flag of store_fragment
  std::uint64_t fixed_size_chunk = 0;  // 0: content-defined chunking
  bool address_only = false;           // compute the addresses, store nothing
  StoreTarget target;
};

// The root address of a content and the AND of the stored flags of every fragment written.
struct WriteOutcome {
  Address address;
  std::uint64_t size_content = 0;
  bool stored_local = false;
  bool stored_remote = false;
};

// The outcome of one piece's store task: where the piece sits in its list and what it was
// stored as (both flags false when only addresses were computed).
struct PieceResult {
  Address address;
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
  bool stored_local = false;
  bool stored_remote = false;
};
using PieceOutcome = std::expected<PieceResult, StorageError>;

// The outcomes of one write's store tasks, in completion order, and the first error.
struct PieceResults {
  std::vector<PieceResult> results;
  std::optional<StorageError> first_error;
};

// Adds one task outcome: a task that did not complete becomes "task failure" with its
// reason; a result is appended; an error is kept when it is the first.
void collect_piece_result(PieceResults& results,
                          std::expected<PieceOutcome, facilities::runtime::JoinError>&& outcome);

// A collector that several writes share. Thread-safe.
class SharedPieceResults {
 public:
  void collect(std::expected<PieceOutcome, facilities::runtime::JoinError>&& outcome);
  // What was collected so far; the collector starts empty again.
  PieceResults take();

 private:
  std::mutex mu_;
  PieceResults results_;
};

// An empty collector for outcomes gathered across several writes.
std::shared_ptr<SharedPieceResults> new_piece_results();

// Stores a content held in memory: one fragment up to 262144 bytes (stored even with
// address_only), else its pieces and a fragment list (tree) of them. Empty content is the
// all-zero address and stores nothing. `held` is memory the
// caller already holds for the content; pieces draw their permits from it first.
std::expected<WriteOutcome, StorageError> write_buffer_content(
    const IoBytes& content, const WriteRequest& request,
    std::optional<MemoryPermit> held = std::nullopt);

// Stores a file of known length without holding it in memory: its pieces as the streaming
// chunker cuts them, under a fragment list even for a single piece. An empty file is the
// all-zero address and stores nothing. Errors: the chunker's, the first store error.
std::expected<WriteOutcome, StorageError> write_file_content(const io::IoFile& file,
                                                             std::uint64_t length,
                                                             const WriteRequest& request);

// Stores a list buffer (entries of the content's pieces) for a content of `total` bytes,
// splitting it into sublists under parent lists while it is longer than one fragment.
std::expected<WriteOutcome, StorageError> store_fragment_list(IoBytes list, std::uint64_t total,
                                                              const WriteRequest& request,
                                                              std::optional<MemoryPermit> held);

struct EntryPosition {
  bool found = false;
  std::uint64_t offset_content = 0;
};
// The entry (after `skip`) whose window holds `position`; found only when its window is at
// most one fragment long and lies inside `total`.
EntryPosition find_entry_for_position(const FragmentListView& list, std::size_t skip,
                                      std::uint64_t position, std::uint64_t total);

}  // namespace vorn::storage
