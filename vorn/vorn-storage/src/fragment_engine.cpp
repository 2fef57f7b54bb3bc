#include "vorn-storage/fragment_engine.hpp"

#include <utility>
#include <vector>

#include "facilities/runtime/task_set.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

void collect_piece_result(PieceResults& results,
                          std::expected<PieceOutcome, rt::JoinError>&& outcome) {
  if (!outcome) {
    if (!results.first_error) {
      results.first_error.emplace(
          StorageError::from_string("task failure: " + outcome.error().message));
    }
    return;
  }
  if (!*outcome) {
    if (!results.first_error) results.first_error.emplace(std::move(outcome->error()));
    return;
  }
  results.results.push_back(**outcome);
}

void SharedPieceResults::collect(std::expected<PieceOutcome, rt::JoinError>&& outcome) {
  std::lock_guard lock(mu_);
  collect_piece_result(results_, std::move(outcome));
}

PieceResults SharedPieceResults::take() {
  std::lock_guard lock(mu_);
  return std::exchange(results_, PieceResults{});
}

std::shared_ptr<SharedPieceResults> new_piece_results() {
  return std::make_shared<SharedPieceResults>();
}

namespace {

using PieceTasks = rt::TaskSet<PieceOutcome>;

void reap_finished_pieces(PieceTasks& tasks, PieceResults& results) {
  while (auto r = tasks.try_join_next()) collect_piece_result(results, std::move(*r));
}
void drain_pieces(PieceTasks& tasks, PieceResults& results) {
  while (auto r = tasks.join_next()) collect_piece_result(results, std::move(*r));
}

std::uint32_t piece_flags(const WriteRequest& r) {
  return (r.option_a ? kFlagOptionA : 0u) | (r.keep_local ? kFlagKeepLocal : 0u);
}

// One piece (or sublist): hash it and, unless only addresses are wanted, store it.
PieceOutcome store_piece(IoBytes bytes, Fragment header, std::uint64_t index, std::uint64_t offset,
                         std::optional<MemoryPermit> permit,
                         std::optional<rt::SemaphorePermit> window, const WriteRequest& request,
                         bool store_flag) {
  const Address address{content_hash(bytes.span()), request.context};
  if (request.address_only) return PieceResult{address, index, offset, false, false};
  auto stored = store_fragment(std::move(bytes), address, header, std::move(permit), request.target,
                               store_flag, std::nullopt, std::move(window));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return PieceResult{stored->address, index, offset, stored->stored_local, stored->stored_remote};
}

void spawn_piece(PieceTasks& tasks, IoBytes bytes, Fragment header, std::uint64_t index,
                 std::uint64_t offset, std::optional<MemoryPermit> permit,
                 std::optional<rt::SemaphorePermit> window,
                 const std::shared_ptr<const WriteRequest>& request, bool store_flag) {
  // The tasks hold the request themselves: a write that returns early drops its task set,
  // which cancels but does not wait for the tasks already running.
  struct Permits {
    std::optional<MemoryPermit> memory;
    std::optional<rt::SemaphorePermit> window;
  };
  auto permits = std::make_shared<Permits>(Permits{std::move(permit), std::move(window)});
  tasks.spawn(
      [bytes = std::move(bytes), header, index, offset, permits, request, store_flag]() mutable {
        return store_piece(std::move(bytes), header, index, offset, std::move(permits->memory),
                           std::move(permits->window), *request, store_flag);
      });
}

// The background write window's permit for the next piece of a tracked write (none for an
// untracked one, whose pieces are stored by their own tasks, or one that stores nothing).
// While the window is full the write's own tasks are joined first (a pool thread runs
// unstarted ones itself): its pieces waiting to be hashed may hold the permits it lacks.
std::optional<rt::SemaphorePermit> acquire_window_permit(PieceTasks& tasks, PieceResults& results,
                                                         const WriteRequest& request,
                                                         const rt::Semaphore* reserve) {
  if (!request.target.tracker || request.address_only) return std::nullopt;
  const rt::Semaphore& window = background_write_window();
  for (;;) {
    if (auto w = window.try_acquire(1)) return std::move(*w);
    if (reserve) {
      if (auto r = reserve->try_acquire(1)) return std::move(*r);
    }
    if (tasks.empty()) break;
    if (auto r = tasks.join_next()) collect_piece_result(results, std::move(*r));
  }
  // The window is never closed and no token is passed, so the wait cannot fail.
  if (!reserve) return std::move(*window.acquire(1));
  return acquire_window_or_reserve(window, *reserve);
}

// Empty content is the all-zero hash: nothing is stored, every reader answers it without a
// store, so it counts as held everywhere.
WriteOutcome empty_content(const WriteRequest& request) {
  return WriteOutcome{Address{Hash{}, request.context}, 0, true, true};
}

// Fills `list` with one entry per result (placed by index, whatever order they finished
// in), stores it, and ANDs the results' stored flags into the list's.
std::expected<WriteOutcome, StorageError> store_results_as_list(IoBytes list,
                                                                const PieceResults& results,
                                                                std::uint64_t total,
                                                                const WriteRequest& request,
                                                                MemoryPermit permit) {
  std::memset(list.writable_data(), 0, list.size());
  bool all_local = true;
  bool all_remote = true;
  for (const auto& r : results.results) {
    write_list_entry(list.writable_data(), r.index, r.address.hash, r.offset);
    all_local = all_local && r.stored_local;
    all_remote = all_remote && r.stored_remote;
  }
  auto out = store_fragment_list(std::move(list), total, request, std::move(permit));
  if (!out) return out;
  out->stored_local = out->stored_local && all_local;
  out->stored_remote = out->stored_remote && all_remote;
  return out;
}

// The permit of the next piece. While the budget is short, the write's own finished or
// not yet started tasks are joined (a pool thread runs unstarted ones itself): the permits
// they hold may be what the budget lacks, and a write running on a pool thread would
// otherwise wait for tasks queued behind itself.
MemoryPermit acquire_piece_permit(PieceTasks& tasks, PieceResults& results, std::uint64_t bytes,
                                  std::optional<MemoryPermit>& held, const rt::Semaphore* reserve) {
  const std::uint32_t p = memory_permit_count(bytes);
  if (held && held->count() >= p) {
    if (auto part = held->split(p)) return std::move(*part);
  }
  for (;;) {
    if (auto m = memory_budget().try_acquire(p)) return std::move(*m);
    if (reserve) {
      if (auto r = reserve->try_acquire(1)) return std::move(*r);
    }
    if (tasks.empty()) break;
    if (auto r = tasks.join_next()) collect_piece_result(results, std::move(*r));
  }
  return reserve ? acquire_store_task_permit(bytes, *reserve) : acquire_memory(bytes);
}

std::expected<WriteOutcome, StorageError> finish_pieces(PieceTasks& tasks, PieceResults& results,
                                                        std::uint64_t count, std::uint64_t total,
                                                        const WriteRequest& request) {
  drain_pieces(tasks, results);
  if (results.first_error) return std::unexpected(std::move(*results.first_error));
  if (count == 0) {
    return std::unexpected(StorageError::from_string("no chunks were written for " +
                                                     std::to_string(total) + " bytes of content"));
  }
  MemoryPermit list_permit = acquire_memory(count * kListEntrySize);
  IoBytes list = IoBytes::uninitialized(count * kListEntrySize);
  return store_results_as_list(std::move(list), results, total, request, std::move(list_permit));
}

}  // namespace

std::expected<WriteOutcome, StorageError> store_fragment_list(IoBytes list, std::uint64_t total,
                                                              const WriteRequest& request,
                                                              std::optional<MemoryPermit> held) {
  const std::uint32_t flags = kFlagFragmented | piece_flags(request);
  if (list.size() <= kFragmentSizeThreshold) {
    const Address address{content_hash(list.span()), request.context};
    if (request.address_only) return WriteOutcome{address, total, false, false};
    const Fragment header{flags, static_cast<std::uint32_t>(list.size()), total};
    if (!held) held = acquire_memory(list.size());
    // A tracked list is stored in the background like its pieces, so it takes a window permit
    // too: without one the list of one write and the pieces of others overfill the window.
    std::optional<rt::SemaphorePermit> window;
    if (request.target.tracker) window = *background_write_window().acquire(1);
    auto stored = store_fragment(std::move(list), address, header, std::move(held),
                                 request.target, true, std::nullopt, std::move(window));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return WriteOutcome{stored->address, total, stored->stored_local, stored->stored_remote};
  }
  list = align_payload(std::move(list));
  const FragmentListView entries(list.span());
  const std::size_t m = entries.size();
  const std::size_t sublists = (m + kMaxListEntries - 1) / kMaxListEntries;
  const auto shared = std::make_shared<const WriteRequest>(request);
  PieceTasks tasks(base::call_context_pool());
  PieceResults results;
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < sublists; ++k) {
    const std::size_t first = k * kMaxListEntries;
    const std::size_t end = std::min(m, first + kMaxListEntries);
    const std::uint64_t next = end < m ? entries.offset(end) : total;
    const std::uint64_t size = next - entries.offset(first);
    IoBytes piece = list.slice(first * kListEntrySize, (end - first) * kListEntrySize);
    const Fragment header{flags, static_cast<std::uint32_t>(piece.size()), size};
    std::optional<MemoryPermit> permit;
    if (!request.address_only) {
      permit = acquire_piece_permit(tasks, results, piece.size(), held, nullptr);
    }
    auto window = acquire_window_permit(tasks, results, request, nullptr);
    spawn_piece(tasks, std::move(piece), header, k, offset, std::move(permit), std::move(window),
                shared, true);
    offset += size;
  }
  // Joined before the parent's memory is asked for: the sublists' permits may be what the
  // budget lacks.
  drain_pieces(tasks, results);
  if (results.first_error) return std::unexpected(std::move(*results.first_error));
  held.reset();
  MemoryPermit parent_permit = acquire_memory(sublists * kListEntrySize);
  IoBytes parent = IoBytes::uninitialized(sublists * kListEntrySize);
  return store_results_as_list(std::move(parent), results, total, request,
                               std::move(parent_permit));
}

std::expected<WriteOutcome, StorageError> write_buffer_content(const IoBytes& content,
                                                               const WriteRequest& request,
                                                               std::optional<MemoryPermit> held) {
  const std::uint64_t n = content.size();
  const std::uint32_t flags = piece_flags(request);
  if (n == 0) return empty_content(request);
  if (n <= kFragmentSizeThreshold) {
    const Address address{content_hash(content.span()), request.context};
    const Fragment header{flags, static_cast<std::uint32_t>(n), n};
    if (!held) held = acquire_memory(n);
    std::optional<rt::SemaphorePermit> window;
    if (request.target.tracker) window = *background_write_window().acquire(1);
    auto stored = store_fragment(content, address, header, std::move(held), request.target,
                                 request.keep_local, std::nullopt, std::move(window));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return WriteOutcome{stored->address, n, stored->stored_local, stored->stored_remote};
  }
  const auto ranges =
      chunk_ranges(content.span(), ChunkerKind::from_option(request.fixed_size_chunk));
  const auto shared = std::make_shared<const WriteRequest>(request);
  PieceTasks tasks(base::call_context_pool());
  PieceResults results;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    IoBytes piece = content.slice(r.start, r.end - r.start);
    const Fragment header{flags, static_cast<std::uint32_t>(piece.size()), piece.size()};
    auto window = acquire_window_permit(tasks, results, request, nullptr);
    std::optional<MemoryPermit> permit;
    if (!request.address_only) {
      permit = acquire_piece_permit(tasks, results, piece.size(), held, nullptr);
    }
    spawn_piece(tasks, std::move(piece), header, i, r.start, std::move(permit), std::move(window),
                shared, request.keep_local);
  }
  held.reset();
  return finish_pieces(tasks, results, ranges.size(), n, request);
}

std::expected<WriteOutcome, StorageError> write_file_content(const io::IoFile& file,
                                                             std::uint64_t length,
                                                             const WriteRequest& request) {
  if (length == 0) return empty_content(request);
  const auto shared = std::make_shared<const WriteRequest>(request);
  PieceTasks tasks(base::call_context_pool());
  PieceResults results;
  std::uint64_t count = 0;
  const rt::Semaphore reserve(1);
  const rt::Semaphore window_reserve(1);
  Chunker chunker =
      Chunker::create(file, length, ChunkerKind::from_option(request.fixed_size_chunk));
  const std::uint32_t flags = piece_flags(request);
  for (;;) {
    auto next = chunker.next_chunk();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    reap_finished_pieces(tasks, results);
    // The cut pieces waiting for their tasks stay as many as the background window holds: a
    // chunker that outruns the hashing (a hash-only write, a busy pool) would otherwise queue
    // pieces until the memory budget stops it.
    while (tasks.size() >= background_write_window_size()) {
      if (auto r = tasks.join_next()) collect_piece_result(results, std::move(*r));
    }
    if (results.first_error) break;
    ChunkPiece piece = std::move(**next);
    const Fragment header{flags, static_cast<std::uint32_t>(piece.bytes.size()),
                          piece.bytes.size()};
    auto window = acquire_window_permit(tasks, results, request, &window_reserve);
    std::optional<MemoryPermit> none;
    MemoryPermit permit = acquire_piece_permit(tasks, results, piece.bytes.size(), none, &reserve);
    spawn_piece(tasks, std::move(piece.bytes), header, count, piece.offset, std::move(permit),
                std::move(window), shared, request.keep_local);
    ++count;
  }
  return finish_pieces(tasks, results, count, length, request);
}

EntryPosition find_entry_for_position(const FragmentListView& list, std::size_t skip,
                                      std::uint64_t position, std::uint64_t total) {
  if (skip >= list.size()) return {};
  for (std::size_t i = skip; i < list.size(); ++i) {
    const std::uint64_t start = list.offset(i);
    const std::uint64_t end = i + 1 < list.size() ? list.offset(i + 1) : total;
    if (end < start) return {};
    if (end <= position) continue;
    if (end > total) return {};
    return EntryPosition{end - start <= kFragmentSizeThreshold, start};
  }
  return {};
}

}  // namespace vorn::storage
