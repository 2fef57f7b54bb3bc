/*
 * Rebuilds content from a tree of fragments whose inner nodes list their children by content
 * offset. For reads into memory, a recursive pass splits one output buffer among child tasks. For
 * files and streams, a walk turns the tree into leaf requests, loaders fetch the leaves in
 * parallel, and the pieces go out in order or to their file offsets. The stages are joined by
 * bounded channels: closing one end stops the stage at the other, and a stage stopped this way
 * reports no error of its own. The file functions add permits, retries and the final rename.
 */
#include "vorn-storage/defragment.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/retry.hpp"
#include "vorn-storage/store_files.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;
using error_set::Kind;

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

StorageError msg(std::string text) { return StorageError::from_string(std::move(text)); }

template <class T>
std::expected<T, StorageError> fail(std::string text) {
  return std::unexpected(msg(std::move(text)));
}

// The first error of a group of results; later ones are dropped.
struct FirstError {
  std::optional<StorageError> error;
  bool empty() const { return !error; }
  void merge(std::expected<void, StorageError>&& r) {
    if (!r && !error) error.emplace(std::move(r.error()));
  }
  // The outer result tells whether the task ran to its end, the inner one is what it returned.
  // `join_text` is used only for the outer failure.
  void merge_joined(std::expected<std::expected<void, StorageError>, rt::JoinError>&& r,
                    std::string_view join_text) {
    if (!r) {
      if (!error) error.emplace(StorageError::from_message(join_text));
      return;
    }
    merge(std::move(*r));
  }
  // Moves the error out, so it is called once, at the very end.
  std::expected<void, StorageError> take() {
    if (error) return std::unexpected(std::move(*error));
    return {};
  }
};

}  // namespace

OutputBuffer OutputBuffer::allocate(std::size_t size) {
  OutputBuffer b;
  // One byte is allocated even for size 0, so the buffer always has a real block behind it.
  b.storage_ = std::make_shared_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size);
  b.size_ = size;
  b.total_ = size;
  return b;
}

// Cuts the last `k` bytes off this buffer and returns them as a buffer over the same storage. With
// size 100 and k = 30 the piece covers bytes 70 to 100 and this one keeps 0 to 70. The parts never
// overlap, so tasks can fill them at the same time without a lock. A `k` above the size takes
// everything.
OutputBuffer OutputBuffer::split_tail(std::size_t k) {
  if (k > size_) k = size_;
  OutputBuffer piece;
  piece.storage_ = storage_;
  piece.total_ = total_;
  piece.offset_ = offset_ + size_ - k;
  piece.size_ = k;
  size_ -= k;
  return piece;
}

namespace {

using ChildResult = std::expected<void, StorageError>;

// Loads one child and fills `slice` with its part of the range. `start` and `end` count from the
// child's first byte, while `window` is the child's place in the offsets used by the parent list.
ChildResult defragment_child(const ReadContext& ctx, const Address& address, std::uint64_t start,
                             std::uint64_t end, OutputBuffer slice, std::uint64_t depth,
                             Window window) {
  auto loaded = read_fragment(ctx, address);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::uint64_t want = end > start ? end - start : 0;
  if (!loaded->header.fragmented()) {
    const std::uint64_t len = loaded->payload.size();
    // A leaf of any other length than its window would mean that the list and the data disagree,
    // so nothing of it is copied.
    if (len != window.end - window.start) {
      return fail<void>("leaf fragment content size " + num(len) + " does not match expected " +
                        num(window.end - window.start));
    }
    if (len < end)
      return fail<void>("unexpected size: buffer " + num(len) + " vs range end " + num(end));
    if (slice.size() < want) {
      return fail<void>("unexpected size: target " + num(slice.size()) + " vs range " + num(want));
    }
    if (want > 0) std::memcpy(slice.data(), loaded->payload.data() + start, want);
    return {};
  }
  // A sublist must sit exactly in its parent entry's window.
  const IoBytes sub = align_payload(loaded->payload.slice(0, loaded->header.size_payload));
  const FragmentListView view(sub.span());
  if (view.empty()) {
    return fail<void>("fragment sublist at offset " + num(window.start) + " is empty");
  }
  // Offsets in a sublist continue those of its parent instead of starting at 0, so the first entry
  // has to equal the window's start.
  if (view.offset(0) != window.start) {
    return fail<void>("fragment sublist starts at " + num(view.offset(0)) +
                      " but its parent entry places it at " + num(window.start));
  }
  if (loaded->header.size_content != window.end - window.start) {
    return fail<void>("fragment sublist at content offset " + num(window.start) + " expands to " +
                      num(loaded->header.size_content) + " bytes but its parent's list gives it " +
                      num(window.end - window.start));
  }
  return defragment_into_buffer(ctx, address, *loaded, start, end, slice, depth);
}

}  // namespace

// Writes the bytes `start` to `end` of the list's content into `buffer`, one task per child, and
// uses the buffer up while doing so. A range longer than the buffer is cut to the buffer's size.
std::expected<void, StorageError> defragment_into_buffer(
    const ReadContext& ctx, const Address& list_address, const LoadedFragment& list,
    std::uint64_t start, std::uint64_t end, OutputBuffer& buffer, std::uint64_t depth) {
  // Bounds the recursion when corrupt lists nest too deeply.
  if (depth >= kMaxDefragmentDepth) return fail<void>("defragment recursion depth exceeded");
  if (list.payload.size() < list.header.size_payload) return fail<void>("insufficient buffer");
  const IoBytes payload = align_payload(list.payload.slice(0, list.header.size_payload));
  // From here on the list has at least one entry, which the n - 1 below depends on.
  if (payload.size() < kListEntrySize) {
    return fail<void>("Defragmenting malformed fragment list, size " + num(payload.size()) +
                      " is too small");
  }
  const FragmentListView entries(payload.span());
  const std::size_t n = entries.size();
  std::uint64_t abs_start = 0;
  // `start` counts from the list's own first byte, but its entries count from the base offset. For
  // a list with base 1000, start 50 becomes 1050.
  if (__builtin_add_overflow(start, entries.base_offset(), &abs_start)) {
    return fail<void>("fragment offset overflow");
  }
  std::uint64_t list_end = 0;
  if (__builtin_add_overflow(entries.base_offset(), list.header.size_content, &list_end)) {
    return fail<void>("fragment list base_offset + total_content_size overflows u64");
  }
  // Every window is checked before anything is loaded, so a corrupt list cannot place
  // bytes outside their slice.
  if (auto all = find_overlapping_entries(entries, list_end, 0, 0); !all) {
    return std::unexpected(std::move(all.error()));
  }
  std::uint64_t len = end > start ? end - start : 0;
  if (len > buffer.size()) len = buffer.size();
  const std::uint64_t abs_end = abs_start + len;
  // Narrows the entries to i..j. With entries at 0, 100, 200 and 300 and a range of 150 to 250, i
  // becomes 1 (the next entry, 200, is past the start) and j becomes 3 (200 is the last offset not
  // above 250). At exact boundaries a neighbour that adds no bytes can be included.
  std::size_t i = n - 1;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (entries.offset(k + 1) >= abs_start) {
      i = k;
      break;
    }
  }
  std::size_t j = i + 1;
  for (std::size_t k = n - 1; k > i; --k) {
    if (entries.offset(k) <= abs_end) {
      j = k + 1;
      break;
    }
  }
  rt::TaskSet<ChildResult> tasks(base::call_context_pool());
  FirstError first;
  std::uint64_t remaining = len;
  // The tasks share a copy of the context, so they do not depend on the caller's object.
  const auto shared_ctx = std::make_shared<const ReadContext>(ctx);
  // Goes from the last entry to the first, because split_tail gives out the buffer from its end.
  // In the example above, entry 2 gets d = 50 and fills the last 50 bytes from its own start;
  // entry 1 gets d = 100 with 50 bytes remaining, so it supplies its bytes 50 to 100.
  for (std::size_t k = j; k-- > i;) {
    // After an error no more children are started; those already running are still waited for
    // below.
    if (remaining == 0 || !first.empty()) break;
    const std::uint64_t off = entries.offset(k);
    const std::uint64_t u = abs_start + remaining;
    // Keeps the unsigned subtraction below from wrapping.
    if (u < off) break;
    const std::uint64_t d = u - off;
    std::uint64_t piece = remaining;
    std::uint64_t child_start = 0;
    if (d < remaining) {
      piece = d;
    } else if (d > remaining) {
      child_start = abs_start - off;
    }
    auto w = entry_window(entries, k, list_end);
    if (!w) return std::unexpected(std::move(w.error()));
    OutputBuffer slice = buffer.split_tail(piece);
    const Address child = entries.child(k, list_address.context);
    const Window window = *w;
    if (is_zero_hash(child.hash)) {
      first.error.emplace(msg("fragment list entry " + num(k) + " at content offset " +
                              num(window.start) + " has a zero hash"));
      break;
    }
    tasks.spawn([shared_ctx, child, child_start, piece, slice = std::move(slice), depth,
                 window]() mutable -> ChildResult {
      return defragment_child(*shared_ctx, child, child_start, child_start + piece,
                              std::move(slice), depth + 1, window);
    });
    remaining -= piece;
    while (auto r = tasks.try_join_next()) first.merge_joined(std::move(*r), "task failure");
  }
  while (auto r = tasks.join_next()) first.merge_joined(std::move(*r), "task failure");
  // The buffer's storage starts uninitialised, so a gap has to be an error and must not be
  // returned as content.
  if (first.empty() && remaining > 0) {
    return fail<void>("defragment left " + num(remaining) + " of " + num(len) +
                      " bytes of the range unwritten");
  }
  return first.take();
}

// Returns the requested part of the content, clamped to its size. For 100 bytes, a start of 120 or
// an end before the start gives an empty result, not an error. Unfragmented content is answered
// with a slice of the root's payload.
std::expected<IoBytes, StorageError> read_content(const ReadContext& ctx, const Address& address,
                                                  std::optional<std::uint64_t> start,
                                                  std::optional<std::uint64_t> end) {
  auto root = read_fragment(ctx, address);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::uint64_t size = root->header.size_content;
  const std::uint64_t s = std::min(start.value_or(0), size);
  const std::uint64_t e = std::max(s, std::min(end.value_or(size), size));
  if (!root->header.fragmented()) return root->payload.slice(s, e - s);
  OutputBuffer out = OutputBuffer::allocate(e - s);
  // `work` covers the whole range and shrinks as it is split among the children, while `out` still
  // shares the storage and knows the total size for the result.
  OutputBuffer work = out.split_tail(e - s);
  auto r = defragment_into_buffer(ctx, address, *root, s, e, work);
  if (!r) return std::unexpected(std::move(r.error()));
  return out.whole();
}

// Returns the requested part of a loaded leaf. `size` is the length the list gave the whole leaf,
// and `start` and `end` count within it. A list arriving here means that siblings lie on different
// levels, which the walk does not allow.
std::expected<IoBytes, StorageError> check_leaf_payload(const LoadedFragment& leaf,
                                                        const LeafRequest& request) {
  if (leaf.header.fragmented()) {
    return fail<IoBytes>("expected leaf fragment but peer returned an intermediate fragment list");
  }
  if (leaf.payload.size() != request.size) {
    return fail<IoBytes>("leaf fragment content size " + num(leaf.payload.size()) +
                         " does not match expected " + num(request.size));
  }
  return leaf.payload.slice(request.start, request.end - request.start);
}

namespace {

using LeafSender = rt::Sender<LeafRequest>;
constexpr std::uint64_t kMaxWalkDepth = 8;

// Sends one request for each leaf that shares bytes with the range, in content order. For range
// 150 to 250 and a leaf at 100 to 200, the request asks for the leaf's bytes 50 to 100 at output
// offset 0; the next leaf, at 200 to 300, gives its bytes 0 to 50 at output offset 50.
std::expected<void, StorageError> send_leaf_requests(const FragmentListView& list,
                                                     std::uint64_t total, std::uint64_t range_start,
                                                     std::uint64_t range_end,
                                                     const LeafSender& sender,
                                                     const Context& context) {
  std::uint64_t list_end = 0;
  if (__builtin_add_overflow(list.base_offset(), total, &list_end)) {
    return fail<void>("fragment list base_offset + total_content_size overflows u64");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto w = entry_window(list, i, list_end);
    if (!w) return std::unexpected(std::move(w.error()));
    // Comes before the range test, so a malformed entry is refused even when the range does not
    // touch it.
    if (auto c = check_leaf_entry(list, i, *w); !c) return c;
    const std::uint64_t lo = std::max(w->start, range_start);
    const std::uint64_t hi = std::min(w->end, range_end);
    if (lo >= hi) continue;
    LeafRequest req{list.child(i, context), lo - w->start, hi - w->start, lo - range_start,
                    w->end - w->start};
    // A closed channel means the loading stage has stopped and reports its own reason, so this is
    // no error here.
    if (!sender.send(std::move(req))) return {};
  }
  return {};
}

using LoadResult = std::expected<LoadedFragment, StorageError>;

// Declared ahead because descend and walk_fragment_tree call each other.
std::expected<void, StorageError> walk_fragment_tree(const ReadContext& ctx,
                                                     const FragmentListView& list,
                                                     std::uint64_t total, std::uint64_t range_start,
                                                     std::uint64_t range_end,
                                                     const LeafSender& sender,
                                                     const Context& context, std::uint64_t depth);

// Checks a loaded sublist against entry `index` of its parent and walks it by the level
// answer.
std::expected<void, StorageError> descend(const ReadContext& ctx, const FragmentListView& parent,
                                          std::size_t index, std::uint64_t parent_end,
                                          LoadedFragment sub, bool leaves,
                                          std::uint64_t range_start, std::uint64_t range_end,
                                          const LeafSender& sender, const Context& context,
                                          std::uint64_t depth, IoBytes& keep) {
  if (sub.payload.size() < sub.header.size_payload) return fail<void>("insufficient buffer");
  // `keep` belongs to the caller and owns the bytes that `s` looks at, so they outlive the walk
  // below.
  keep = align_payload(sub.payload.slice(0, sub.header.size_payload));
  const FragmentListView s(keep.span());
  auto w = entry_window(parent, index, parent_end);
  if (!w) return std::unexpected(std::move(w.error()));
  if (auto c = check_sublist(parent, index, s, sub.header.size_content, *w); !c) return c;
  // With the level known from the first sublist, no child has to be read here just to learn what
  // it is.
  if (leaves) {
    return send_leaf_requests(s, sub.header.size_content, range_start, range_end, sender, context);
  }
  return walk_fragment_tree(ctx, s, sub.header.size_content, range_start, range_end, sender,
                            context, depth + 1);
}

// Finds the leaves under `list` that overlap the range and sends requests for them in content
// order. It reads the first overlapping child: if that is a leaf, the whole list is taken as a
// list of leaves. If it is a sublist, one of its children is read as well, to tell whether the
// sublists hold leaves or further lists. The range uses the same offsets as the list entries.
std::expected<void, StorageError> walk_fragment_tree(const ReadContext& ctx,
                                                     const FragmentListView& list,
                                                     std::uint64_t total, std::uint64_t range_start,
                                                     std::uint64_t range_end,
                                                     const LeafSender& sender,
                                                     const Context& context, std::uint64_t depth) {
  // The receiver has gone, so further reads would serve nobody; its own stage tells why it
  // stopped.
  if (sender.is_closed()) return {};
  if (depth > kMaxWalkDepth) {
    return fail<void>("fragment tree recursion depth exceeded " + num(kMaxWalkDepth));
  }
  if (list.empty()) {
    return fail<void>("fragment list is empty, claiming " + num(total) + " bytes of content");
  }
  std::uint64_t list_end = 0;
  if (__builtin_add_overflow(list.base_offset(), total, &list_end)) {
    return fail<void>("fragment list base_offset + total_content_size overflows u64");
  }
  auto overlap = find_overlapping_entries(list, list_end, range_start, range_end);
  if (!overlap) return std::unexpected(std::move(overlap.error()));
  if (!overlap->found) return {};
  const std::size_t f = overlap->first;
  const std::size_t g = overlap->last_plus_one;
  auto probe = read_fragment(ctx, list.child(f, context));
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (!probe->header.fragmented()) {
    // Drops the leaf's bytes before sending, which can wait a long time on a full channel. The
    // loader reads this leaf again for its own request.
    probe->payload = IoBytes();
    return send_leaf_requests(list, total, range_start, range_end, sender, context);
  }
  // The first sublist decides the level of every sibling.
  LoadedFragment first_sub = std::move(*probe);
  if (first_sub.payload.size() < first_sub.header.size_payload) {
    return fail<void>("insufficient buffer");
  }
  IoBytes first_payload = align_payload(first_sub.payload.slice(0, first_sub.header.size_payload));
  const FragmentListView s(first_payload.span());
  auto w = entry_window(list, f, list_end);
  if (!w) return std::unexpected(std::move(w.error()));
  if (auto c = check_sublist(list, f, s, first_sub.header.size_content, *w); !c) return c;
  auto inner = find_overlapping_entries(s, w->end, range_start, range_end);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // The sublist was chosen because its window overlaps the range, so finding nothing inside means
  // its entries contradict that window.
  if (!inner->found) {
    return fail<void>("fragment sublist at content offset " + num(w->start) +
                      " holds none of the range it was entered for");
  }
  // For a root whose sublists hold leaves, this reads a leaf, and every sublist of `list` is then
  // sent directly as leaf requests.
  auto level_probe = read_fragment(ctx, s.child(inner->first, context));
  if (!level_probe) return std::unexpected(std::move(level_probe.error()));
  const bool leaves = !level_probe->header.fragmented();
  level_probe->payload = IoBytes();
  FirstError first;
  {
    IoBytes keep;
    // The first sublist is already loaded and goes first, which keeps the requests in content
    // order.
    first.merge(descend(ctx, list, f, list_end, std::move(first_sub), leaves, range_start,
                        range_end, sender, context, depth, keep));
  }
  if (first.empty() && g > f + 1) {
    using Loaded = std::pair<std::size_t, rt::JoinHandle<LoadResult>>;
    // Holds the handles of running loads in entry order. When it is full the prefetch task waits,
    // which limits how many sublists are read ahead.
    auto [queue_tx, queue_rx] = rt::bounded_channel<Loaded>(8);
    // Copied out, so the prefetch task does not refer to the caller's list.
    std::vector<Hash> hashes;
    for (std::size_t k = f + 1; k < g; ++k) hashes.push_back(list.hash(k));
    const auto shared_ctx = std::make_shared<const ReadContext>(ctx);
    auto prefetch = rt::spawn_blocking([tx = std::move(queue_tx), hashes = std::move(hashes),
                                        first_index = f + 1, shared_ctx, context]() mutable {
      for (std::size_t p = 0; p < hashes.size(); ++p) {
        const Address a{hashes[p], context};
        auto handle = rt::spawn(base::call_context_pool(),
                                [shared_ctx, a]() { return read_fragment(*shared_ctx, a); });
        auto sent = tx.send(Loaded{first_index + p, std::move(handle)});
        // On a closed queue the handle comes back in the error; it is detached so that its load
        // can finish unobserved.
        if (!sent) {
          sent.error().value.second.detach();
          return;
        }
      }
    });
    for (;;) {
      auto item = queue_rx.recv();
      if (!item) break;
      if (sender.is_closed()) {
        item->second.detach();
        break;
      }
      // Joined in entry order, whichever load finishes first, so the requests stay in content
      // order.
      auto joined = item->second.join();
      if (!joined) {
        if (first.empty()) first.error.emplace(StorageError::from_message("load task join"));
        continue;
      }
      if (!*joined) {
        if (first.empty()) first.error.emplace(std::move(joined->error()));
        continue;
      }
      // After an error the loop goes on joining the remaining loads but descends into none of
      // them.
      if (!first.empty()) continue;
      IoBytes keep;
      first.merge(descend(ctx, list, item->first, list_end, std::move(**joined), leaves,
                          range_start, range_end, sender, context, depth, keep));
    }
    // Must come before the join below: a prefetch task waiting on the full queue is released only
    // by the close.
    queue_rx.close();
    // Loads still queued finish unobserved.
    while (auto rest = queue_rx.try_recv()) rest->second.detach();
    if (auto pj = prefetch.join(); !pj && first.empty()) {
      first.error.emplace(StorageError::from_message("stream queue join"));
    }
  }
  return first.take();
}

}  // namespace

// Turns `start` and `end`, counted from the root's first byte, into list offsets and starts the
// walk. `root` must be a fragment list. The sender is taken by value, so returning from here gives
// it up and lets the loading stage see the end of the requests.
std::expected<void, StorageError> stream_fragment_tree(const ReadContext& ctx,
                                                       const Address& root_address,
                                                       const LoadedFragment& root,
                                                       std::uint64_t start, std::uint64_t end,
                                                       LeafSender requests) {
  if (root.payload.size() < root.header.size_payload) return fail<void>("insufficient buffer");
  const IoBytes payload = align_payload(root.payload.slice(0, root.header.size_payload));
  if (payload.size() < kListEntrySize) {
    return fail<void>("fragment list is empty, claiming " + num(root.header.size_content) +
                      " bytes of content");
  }
  const FragmentListView list(payload.span());
  std::uint64_t s = 0;
  std::uint64_t e = 0;
  if (__builtin_add_overflow(start, list.base_offset(), &s) ||
      __builtin_add_overflow(end, list.base_offset(), &e)) {
    return fail<void>("content range offset overflow");
  }
  return walk_fragment_tree(ctx, list, root.header.size_content, s, e, requests,
                            root_address.context, 0);
}

namespace {

// The next request, or nullopt when the requests ended or the downstream channel closed.
template <class Downstream>
std::optional<LeafRequest> next_leaf_request(const rt::Receiver<LeafRequest>& requests,
                                             const Downstream& downstream) {
  for (;;) {
    if (downstream.is_closed()) return std::nullopt;
    // Waits in short steps, because a plain receive would not notice that the downstream channel
    // has closed while no request arrives.
    auto r = requests.recv_until(rt::Clock::now() + std::chrono::milliseconds(5));
    if (r) return std::move(*r);
    if (r.error() != rt::RecvError::TimedOut) return std::nullopt;
  }
}

// A loaded piece together with the memory permit that accounts for its bytes.
struct LoadedPiece {
  IoBytes piece;
  MemoryPermit permit;
};
using PieceLoad = std::expected<LoadedPiece, StorageError>;

// Loads leaves in parallel but sends them in request order. The producer starts a load for each
// request and queues its handle; this thread joins the handles in the same order, so a slow leaf
// holds back the ones after it.
std::expected<void, StorageError> stream_leaf_pieces(std::shared_ptr<const ReadContext> ctx,
                                                     rt::Receiver<LeafRequest> requests,
                                                     rt::Sender<IoBytes> output) {
  using Handle = rt::JoinHandle<PieceLoad>;
  // So long that in practice the memory budget, not the queue, limits the loads under way.
  auto [queue_tx, queue_rx] = rt::bounded_channel<Handle>(262144);
  auto producer =
      rt::spawn_blocking([ctx, requests = std::move(requests),
                          tx = std::move(queue_tx)]() mutable -> std::expected<void, StorageError> {
        for (;;) {
          auto req = next_leaf_request(requests, tx);
          if (!req) return {};
          // Taken before the load starts and for the whole leaf, since all of it is read even when
          // only a part is wanted.
          MemoryPermit permit = acquire_memory(req->size);
          // The wait for memory can be long, so the channel is checked again before a load is
          // started in vain.
          if (tx.is_closed()) return {};
          // The task's lambda is not mutable, but it can still move the permit out through the
          // shared pointer and pass it on with the piece.
          auto permit_box = std::make_shared<MemoryPermit>(std::move(permit));
          auto handle =
              rt::spawn(base::call_context_pool(), [ctx, r = *req, permit_box]() -> PieceLoad {
                auto leaf = read_fragment(*ctx, r.address);
                if (!leaf) return std::unexpected(std::move(leaf.error()));
                auto piece = check_leaf_payload(*leaf, r);
                if (!piece) return std::unexpected(std::move(piece.error()));
                return LoadedPiece{std::move(*piece), std::move(*permit_box)};
              });
          if (auto sent = tx.send(std::move(handle)); !sent) {
            sent.error().value.detach();
            return {};
          }
        }
      });
  FirstError first;
  for (;;) {
    auto handle = queue_rx.recv();
    if (!handle) break;
    auto joined = handle->join();
    if (!joined) {
      first.error.emplace(StorageError::from_message("load task join"));
      break;
    }
    if (!*joined) {
      first.error.emplace(std::move(joined->error()));
      break;
    }
    LoadedPiece loaded = std::move(**joined);
    const bool sent = output.send(std::move(loaded.piece)).has_value();
    // Released only after the send returns, so a piece waiting for a slow receiver still counts
    // against the budget.
    loaded.permit.release();
    // A receiver that stops early ends the stream without an error.
    if (!sent) break;
  }
  // Releases a producer that is waiting in send and ends its request loop, so the join below can
  // return.
  queue_rx.close();
  while (auto rest = queue_rx.try_recv()) rest->detach();
  auto pj = producer.join();
  if (!first.empty()) return first.take();
  if (!pj) return fail<void>("stream queue join");
  return std::move(*pj);
}

// A piece with its place in the output, which lets pieces arrive in any order.
struct FilePiece {
  IoBytes piece;
  std::uint64_t offset = 0;
  MemoryPermit permit;
};

// Loads leaves for the file writer, at most kFileLeafLoads at a time, and passes each piece on as
// soon as it is ready. After the first error no further loads start, but the running ones are
// waited for.
std::expected<void, StorageError> load_leaves_to_writer(std::shared_ptr<const ReadContext> ctx,
                                                        rt::Receiver<LeafRequest> requests,
                                                        rt::Sender<FilePiece> writer) {
  rt::TaskSet<ChildResult> tasks(base::call_context_pool());
  FirstError first;
  for (;;) {
    auto req = next_leaf_request(requests, writer);
    if (!req) break;
    // A load waits for one of the file's loads to end before it starts: each holds a thread
    // of the pool and its leaf's bytes, and with the memory budget alone to stop them the
    // files of a clone filled the whole blocking pool with loads at once.
    while (tasks.size() >= kFileLeafLoads) {
      auto done = tasks.join_next();
      if (!done) break;
      first.merge_joined(std::move(*done), "task failure");
    }
    if (!first.empty()) break;
    MemoryPermit permit = acquire_memory(req->size);
    if (writer.is_closed()) break;
    auto permit_box = std::make_shared<MemoryPermit>(std::move(permit));
    // Each task has its own copy of `writer`, so the writer sees the end of the pieces only after
    // the last load has finished.
    tasks.spawn([ctx, r = *req, permit_box, writer]() -> ChildResult {
      auto leaf = read_fragment(*ctx, r.address);
      if (!leaf) return std::unexpected(std::move(leaf.error()));
      auto piece = check_leaf_payload(*leaf, r);
      if (!piece) return std::unexpected(std::move(piece.error()));
      (void)writer.send(FilePiece{std::move(*piece), r.output_offset, std::move(*permit_box)});
      return {};
    });
    while (auto r = tasks.try_join_next()) first.merge_joined(std::move(*r), "task failure");
    if (!first.empty()) break;
  }
  // Makes a walk blocked on the full request channel stop, since nobody reads its requests any
  // more.
  requests.close();
  while (auto r = tasks.join_next()) first.merge_joined(std::move(*r), "task failure");
  return first.take();
}

// Each piece is written here as it arrives, one after the other: buffered writes to one file
// take the file's lock in the kernel, so pieces written from tasks side by side only waited
// there for each other (spinning, a fifth of a clone's processor time), and the pieces
// queued for those tasks held their permits meanwhile.
std::expected<void, StorageError> write_pieces_to_file(io::IoFile file, std::uint64_t expected,
                                                       rt::Receiver<FilePiece> pieces) {
  FirstError first;
  // A plain sum of lengths. It proves that the file is complete only because the walk checks that
  // the entries do not overlap.
  std::uint64_t covered = 0;
  while (first.empty()) {
    auto p = pieces.recv();
    if (!p) break;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(p->offset, p->piece.size(), &end)) {
      first.error.emplace(
          StorageError::from_message("file write offset + data length overflows usize"));
      break;
    }
    // Keeps a bad offset from making the file longer: with 100 bytes expected, a piece of 20 at
    // offset 90 ends at 110 and is refused.
    if (end > expected) {
      first.error.emplace(msg("file write out of bounds: offset " + num(p->offset) + " + " +
                              num(p->piece.size()) + " > " + num(expected)));
      break;
    }
    covered += p->piece.size();
    auto w = file.write_all_at(p->offset, p->piece.span());
    p->permit.release();
    if (!w) {
      first.merge(error_set::with_context<StorageError>(
          std::expected<void, io::IoError>(std::unexpected(w.error())),
          error_set::context::foreign::write_to_file));
    }
  }
  // After a failed write, loader tasks may still be waiting to send; closing lets them end, and
  // the loader's join depends on that.
  pieces.close();
  // Catches missing pieces. A failed walk or load leaves the sum short as well, so this error can
  // be a mere consequence of an earlier one.
  if (first.empty() && covered != expected) {
    return fail<void>("defragmented content covers " + num(covered) + " of " + num(expected) +
                      " bytes");
  }
  return first.take();
}

using StageResult = std::expected<void, StorageError>;

// Always waits for the stage, even when an error is already known, so no stage is still running
// when the caller returns.
void merge_stage(FirstError& first, rt::JoinHandle<StageResult>& handle) {
  auto r = handle.join();
  if (!r) {
    if (first.empty()) first.error.emplace(StorageError::from_message("task failure"));
    return;
  }
  first.merge(std::move(*r));
}

}  // namespace

// Runs the pipeline for one fragmented root and returns when all stages have ended. The walk fills
// the request channel; then either a stream stage sends the pieces in order, or a loader passes
// them to the writer by offset. For a file, `length` must equal the number of bytes in the range,
// or the writer's final count fails.
std::expected<void, StorageError> defragment_into_target(const ReadContext& ctx,
                                                         const Address& root_address,
                                                         const LoadedFragment& root,
                                                         std::uint64_t start, std::uint64_t end,
                                                         DefragmentTarget target) {
  // Shared with the stages on other threads, each of which keeps it alive while it runs.
  const auto shared_ctx = std::make_shared<const ReadContext>(ctx);
  auto [req_tx, req_rx] = rt::bounded_channel<LeafRequest>(512);
  auto walk = rt::spawn_blocking([shared_ctx, root_address, root, start, end,
                                  tx = std::move(req_tx)]() mutable -> StageResult {
    return stream_fragment_tree(*shared_ctx, root_address, root, start, end, std::move(tx));
  });
  FirstError first;
  if (auto* stream = std::get_if<StreamTarget>(&target)) {
    auto consumer = rt::spawn_blocking([shared_ctx, rx = std::move(req_rx),
                                        out = std::move(stream->output)]() mutable -> StageResult {
      return stream_leaf_pieces(shared_ctx, std::move(rx), std::move(out));
    });
    // The walk is merged first, so its error wins over what the consumer reports.
    merge_stage(first, walk);
    merge_stage(first, consumer);
    return first.take();
  }
  auto& file_target = std::get<FileTarget>(target);
  auto [piece_tx, piece_rx] = rt::bounded_channel<FilePiece>(128);
  auto loader = rt::spawn_blocking(
      [shared_ctx, rx = std::move(req_rx), tx = std::move(piece_tx)]() mutable -> StageResult {
        return load_leaves_to_writer(shared_ctx, std::move(rx), std::move(tx));
      });
  // The writer runs on this thread, never as a task of the pool: the piece tasks wait on it
  // when its channel is full, and with many files read at once they could fill every thread
  // of the pool while the writer they waited for was still queued behind them (a clone then
  // hung for good).
  StageResult written =
      write_pieces_to_file(file_target.file, file_target.length, std::move(piece_rx));
  // The writer's result is merged last on purpose: when the walk or a load fails, the writer often
  // only sees too few bytes, and that message would hide the cause.
  merge_stage(first, walk);
  merge_stage(first, loader);
  first.merge(std::move(written));
  return first.take();
}

namespace {

// Whether a failed file write may pass when tried again: a full disk or an exhausted quota
// stays so however long the write waits, and is answered at once.
bool worth_retrying(const io::IoError& error) { return !error.is_no_space(); }

// The root fragment of a content that goes into a file, read (decompressed) under one of the
// file permits, which the caller holds until the file is written.
struct RootRead {
  MemoryPermit permit;
  // The caller's context with decompression switched on, used for the root and for the fragments
  // below it.
  ReadContext decoded;
  LoadedFragment root;
};
std::expected<RootRead, StorageError> read_root_for_file(const ReadContext& ctx,
                                                         const Address& address) {
  // Taken before the root is read, so callers waiting for a file permit hold no content.
  auto permit = acquire_file_permit();
  if (!permit) {
    return error_set::with_context<StorageError>(
        std::expected<RootRead, StorageError>(std::unexpected(std::move(permit.error()))),
        "permit failed");
  }
  ReadContext decoded = ctx;
  decoded.decompress = true;
  auto root = read_fragment(decoded, address);
  if (!root) return std::unexpected(std::move(root.error()));
  return RootRead{std::move(*permit), std::move(decoded), std::move(*root)};
}

}  // namespace

// Writes the content, or the clamped range of it, to `target` and returns the root's header, which
// describes the whole content even when only a range was written. Unfragmented content is written
// in one call; fragmented content goes through the pipeline into a file sized beforehand.
std::expected<Fragment, StorageError> read_to_file(const ReadContext& ctx, const Address& address,
                                                   const std::filesystem::path& target,
                                                   const FileReadOptions& options) {
  auto read = read_root_for_file(ctx, address);
  if (!read) return std::unexpected(std::move(read.error()));
  // The waits between retries go through this clock, so a context can bring its own.
  rt::SleepClock& clock = ctx.clock ? *ctx.clock : rt::system_clock();
  const ReadContext& decoded = read->decoded;
  const LoadedFragment* root = &read->root;
  const std::uint64_t size = root->header.size_content;
  const std::uint64_t s = std::min(options.start.value_or(0), size);
  const std::uint64_t e = std::max(s, std::min(options.end.value_or(size), size));

  // Both paths write a sibling temporary file renamed over the target, so a failed or cut
  // write never leaves a partly written target (unless the caller asked for in-place writes).
  std::filesystem::path temp = target;
  std::optional<TempFileGuard> guard;
  if (!options.write_in_place) {
    auto made = io::io_create_temp_beside(target);
    if (!made) {
      return error_set::with_context<StorageError>(
          std::expected<Fragment, io::IoError>(std::unexpected(std::move(made.error()))),
          "failed to open file: " + target.string());
    }
    temp = std::move(*made);
    guard.emplace(temp);
  }
  auto rename_into_place = [&]() -> std::expected<void, StorageError> {
    if (options.write_in_place) return {};
    const std::string rename_text = "rename " + temp.string() + " -> " + target.string();
    if (auto mv = io::io_rename(temp, target); !mv) {
      return error_set::with_context<StorageError>(
          std::expected<void, io::IoError>(std::unexpected(std::move(mv.error()))), rename_text);
    }
    // Only after the rename has succeeded; on every earlier exit the guard still owns the
    // temporary file.
    guard->release();
    return {};
  };

  if (!root->header.fragmented()) {
    const IoBytes bytes = root->payload.slice(s, e - s);
    RetryPolicy outer = RetryPolicy::short_local();
    for (;;) {
      // The inner policy handles the three short-lived error kinds and starts afresh in each outer
      // round. The outer one covers other failures too, except a full disk or quota.
      RetryPolicy inner{10, 10000, 0, 100, 0.1f};
      io::IoResult<io::IoMetadata> w = io::io_write_file(temp, bytes.span(), options.sync_file);
      while (!w &&
             (w.error().kind() == io::IoErrorKind::WouldBlock ||
              w.error().kind() == io::IoErrorKind::TimedOut ||
              w.error().kind() == io::IoErrorKind::Interrupted) &&
             retry_backoff_wait(inner, clock)) {
        w = io::io_write_file(temp, bytes.span(), options.sync_file);
      }
      if (w) {
        if (auto moved = rename_into_place(); !moved)
          return std::unexpected(std::move(moved.error()));
        return root->header;
      }
      if (!worth_retrying(w.error()) || !retry_backoff_wait(outer, clock)) {
        return error_set::with_context<StorageError>(
            std::expected<Fragment, io::IoError>(std::unexpected(std::move(w.error()))),
            "write to file: " + target.string());
      }
    }
  }

  // No truncation is asked for, because set_len below gives the file its exact length, also when
  // an existing target is written in place.
  io::IoOpenOptions open_options = io::IoOpenOptions::read_write();
  open_options.create = true;
  RetryPolicy open_policy = RetryPolicy::short_local();
  io::IoFile file;
  for (;;) {
    auto opened = io::io_open_file(temp, open_options);
    // Sized before any piece arrives, so pieces can be written at any offset in any order. Opening
    // and sizing are retried together.
    io::IoResult<void> sized =
        opened ? opened->set_len(e - s) : io::IoResult<void>(std::unexpected(opened.error()));
    if (sized) {
      file = std::move(*opened);
      break;
    }
    if (!worth_retrying(sized.error()) || !retry_backoff_wait(open_policy, clock)) {
      return error_set::with_context<StorageError>(
          std::expected<Fragment, io::IoError>(std::unexpected(std::move(sized.error()))),
          "failed to open file: " + target.string());
    }
  }
  auto r = defragment_into_target(decoded, address, *root, s, e, FileTarget{file, e - s});
  if (!r) return std::unexpected(std::move(r.error()));
  // Flushed before the rename, so the final name never points to content that has not reached the
  // disk when the caller asked for that.
  if (options.sync_file) {
    if (auto f = file.sync_all(); !f) {
      return error_set::with_context<StorageError>(
          std::expected<Fragment, io::IoError>(std::unexpected(std::move(f.error()))),
          error_set::context::foreign::flush_file);
    }
  }
  file = io::IoFile();
  if (auto moved = rename_into_place(); !moved) return std::unexpected(std::move(moved.error()));
  return root->header;
}

// Writes the whole content into a file the caller has already opened; `shown` serves only the
// error texts. There is no temporary file, so a failure can leave part of the content behind. The
// file permit is held until the return.
std::expected<Fragment, StorageError> read_into_file(const ReadContext& ctx, const Address& address,
                                                     const io::IoFile& file,
                                                     const std::filesystem::path& shown) {
  auto read = read_root_for_file(ctx, address);
  if (!read) return std::unexpected(std::move(read.error()));
  const Fragment& header = read->root.header;
  const bool plain = !header.fragmented();
  RetryPolicy policy = RetryPolicy::short_local();
  for (;;) {
    // Both cases share one retry loop: unfragmented content is written here in full, while for a
    // fragmented one only the length is set and the pieces follow below. Writing at offset 0 does
    // not shorten a file, so the caller must not pass one longer than the content.
    io::IoResult<void> w =
        plain ? file.write_all_at(0, read->root.payload.slice(0, header.size_content).span())
              : file.set_len(header.size_content);
    if (w) break;
    if (!worth_retrying(w.error()) ||
        !retry_backoff_wait(policy, ctx.clock ? *ctx.clock : rt::system_clock())) {
      return error_set::with_context<StorageError>(
          std::expected<Fragment, io::IoError>(std::unexpected(std::move(w.error()))),
          (plain ? "write to file: " : "failed to open file: ") + shown.string());
    }
  }
  if (!plain) {
    auto r = defragment_into_target(read->decoded, address, read->root, 0, header.size_content,
                                    FileTarget{file, header.size_content});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return header;
}

}  // namespace vorn::storage
