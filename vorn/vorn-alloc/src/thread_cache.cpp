/*
 * Allocates and frees fixed-size blocks carved from pages, which are carved from large spans. A
 * request pops the heap's list for its size class; when that is empty, page_path refills it from a
 * page with room, a free page or a new span, and sizes past the largest class go to the huge block
 * code. A free finds the page from the address: the owning thread puts the block on the page's
 * local list, while another thread queues it atomically for later collection. The plain lists and
 * counters belong to whoever holds the heap; threads meet at the atomic lists and the owner word.
 */
#include "vorn-alloc/thread_cache.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "heap_layout.hpp"

namespace vorn::alloc::detail {

namespace {

// Stores the log2 of the system page size in the flags from bit 7 up: 4096 bytes gives a shift of
// 12, and 12 << 7 is 1536. The page size must be a power of two for its trailing zeros to be its
// log2.
std::uint32_t page_shift_bits() noexcept {
  std::uint32_t shift = static_cast<std::uint32_t>(__builtin_ctzll(allocator_page_size));
  return (shift << 7) & kFlagPageShiftBits;
}

void* block_at(Page* page, std::uint32_t index) noexcept {
  return block_area(page) + std::size_t{index} * page->block_size;
}

// The division rounds down, so an address inside a block gives that block's index: with 80-byte
// blocks, offset 200 gives index 2.
std::uint32_t block_index(Page* page, const void* block) noexcept {
  auto offset = static_cast<std::size_t>(static_cast<const std::byte*>(block) - block_area(page));
  return static_cast<std::uint32_t>(offset / page->block_size);
}

// The link to the next free block lives in the first word of the block itself. The list must not
// be empty, as its head is read without a test.
void* pop(void*& list) noexcept {
  void* block = list;
  list = *static_cast<void**>(block);
  return block;
}

void push(void*& list, void* block) noexcept {
  *static_cast<void**>(block) = list;
  list = block;
}

// The page goes to the head, which is where page_path looks, so it is the next one used. Its
// size_class must be set before the call because it picks the list.
void link_available(Heap* heap, Page* page) noexcept {
  Page*& head = heap->available[page->size_class];
  page->prev = nullptr;
  page->next = head;
  if (head != nullptr) head->prev = page;
  head = page;
}

// Both links are cleared at the end so that the page carries no stale pointer into the next list
// it joins.
void unlink_available(Heap* heap, Page* page) noexcept {
  if (page->prev != nullptr) {
    page->prev->next = page->next;
  } else if (heap->available[page->size_class] == page) {
    heap->available[page->size_class] = page->next;
  }
  if (page->next != nullptr) page->next->prev = page->prev;
  page->next = page->prev = nullptr;
}

// Bytes of large blocks that other threads freed into pages whose owner has not taken them
// back yet (see kPendingFreeBudget). Signed: a block counted on one path may come back on
// another, and the figure only steers when frees give their memory back.
constinit std::atomic<std::int64_t> pending_free_bytes{0};

bool pending_counted(const Page* page) noexcept { return page->block_size >= kPurgedBlockSize; }

// Mirrors the addition in remote_free_release. Both sides use the same size test, so smaller
// blocks leave the shared counter alone.
void pending_taken(const Page* page, std::uint64_t count) noexcept {
  if (pending_counted(page)) {
    pending_free_bytes.fetch_sub(static_cast<std::int64_t>(count * page->block_size),
                                 std::memory_order_relaxed);
  }
}

// A large block freed by a thread that does not own its page: while the process holds more
// than the budget of such blocks waiting for their owners, its memory goes back now (all but
// the first system page, which holds the list link), and the owner's next use of it faults in
// zero-filled pages.
void remote_free_release(const Page* page, void* block) noexcept {
  if (!pending_counted(page)) return;
  const std::int64_t size = page->block_size;
  // fetch_add returns the total before the addition, so the size is added once more to test the
  // total with this block in it.
  if (pending_free_bytes.fetch_add(size, std::memory_order_relaxed) + size <=
      static_cast<std::int64_t>(kPendingFreeBudget)) {
    return;
  }
  const std::uintptr_t os_page = allocator_page_size;
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  // The start is rounded up past the link and the end is rounded down, so system pages shared with
  // neighbouring blocks are left alone. With 4 KiB system pages, a block of 0x10000 bytes at
  // 0x10080 gives back 0x11000 up to 0x20000.
  const std::uintptr_t from = (at + sizeof(void*) + os_page - 1) & ~(os_page - 1);
  const std::uintptr_t to = (at + static_cast<std::uintptr_t>(size)) & ~(os_page - 1);
  if (to > from) (void)memory_ops.decommit(reinterpret_cast<void*>(from), to - from);
}

// Takes over the blocks other threads freed into the page. Only while its local list is
// empty, since the remote list becomes the local list as it stands.
void adopt_thread_free(Page* page) noexcept {
  // The word packs a whole list: the low 32 bits hold the index of its first block, the bits from
  // 32 up hold the block count, and one mark says that the page is full.
  std::uint64_t word = page->thread_free.load(std::memory_order_relaxed);
  if ((word & ~kThreadFreeFullMark) == 0) return;
  // Takes the list in one step and keeps the mark. A block freed since the load above is either
  // part of what is taken or starts the next list. Acquire pairs with the release in remote_free,
  // which makes the links written by other threads visible here.
  word = page->thread_free.exchange(word & kThreadFreeFullMark, std::memory_order_acquire);
  auto count = static_cast<std::uint32_t>((word >> 32) & kThreadFreeCountMask);
  if (count == 0) return;
  pending_taken(page, count);
  page->local_free = block_at(page, static_cast<std::uint32_t>(word));
  page->local_free_count = count;
  // Until this point the remotely freed blocks counted as used, which kept the page from becoming
  // free with a list still pending.
  page->blocks_used -= count;
}

// The committed free pages a heap keeps of a type before it decommits: the fixed limit plus
// what the heap added after taking back pages it had decommitted.
std::uint32_t free_limit(Heap* heap, std::uint32_t type) noexcept {
  // UINT32_MAX stands for no limit; adding the extra to it would wrap round to a small number.
  std::uint32_t base = committed_free_limit[type];
  return base == UINT32_MAX ? base : base + heap->retain_extra[type];
}

// The budget's state changes only where the total crosses a mark, so the flag is written
// once a crossing, not on every page.
void count_committed_free(Heap* heap, std::uint32_t type) noexcept {
  ++heap->committed_free[type];
  std::uint64_t total =
      committed_free_bytes.fetch_add(kPageSizes[type], std::memory_order_relaxed) +
      kPageSizes[type];
  // The flag goes up above the high mark and comes down below the low one. Between the two it
  // keeps its value, so a total that hovers near one mark does not toggle it.
  if (total > kCommittedFreeHigh && !over_free_budget.load(std::memory_order_relaxed)) {
    over_free_budget.store(true, std::memory_order_relaxed);
  }
}

void uncount_committed_free(Heap* heap, std::uint32_t type) noexcept {
  --heap->committed_free[type];
  std::uint64_t total =
      committed_free_bytes.fetch_sub(kPageSizes[type], std::memory_order_relaxed) -
      kPageSizes[type];
  if (total < kCommittedFreeLow && over_free_budget.load(std::memory_order_relaxed)) {
    over_free_budget.store(false, std::memory_order_relaxed);
  }
}

// Decommits the heap's committed free pages of a type past the first `keep` on its list.
// Committed pages sit at the head of the list, decommitted ones behind them.
void decommit_past(Heap* heap, std::uint32_t type, std::uint32_t keep) noexcept {
  Page* page = heap->free_pages[type];
  for (std::uint32_t kept = 0; page != nullptr && kept < keep; ++kept) {
    page = page->next;
  }
  std::size_t page_size = kPageSizes[type];
  for (; page != nullptr; page = page->next) {
    if (page->flags & kFlagDecommitted) break;
    // The first system page of a free page stays committed because the header with its links and
    // flags is there. A page no larger than one system page therefore has nothing to give back.
    if (page_size <= allocator_page_size) break;
    auto* start = reinterpret_cast<std::byte*>(page) + allocator_page_size;
    if (!memory_ops.decommit(start, page_size - allocator_page_size)) break;
    page->flags |= kFlagDecommitted;
    uncount_committed_free(heap, type);
  }
}

void decommit_surplus(Heap* heap, std::uint32_t type) noexcept {
  decommit_past(heap, type, kCommittedFreeKeep[type] + heap->retain_extra[type]);
}

// Runs when blocks_used reaches zero. Blocks waiting in the thread-free word still count as used,
// so no pending list can be lost here. A full page is not on the available list and its word holds
// just the full mark, which is why it is reset instead of unlinked.
void page_becomes_free(Heap* heap, Page* page) noexcept {
  if (page->flags & kFlagFull) {
    page->thread_free.store(0, std::memory_order_relaxed);
  } else {
    unlink_available(heap, page);
  }
  // Dropping kFlagZero matters: the blocks have been in use and no longer read as zero. The page
  // shift bits must survive, since the first page's header is also the span's and get_page copies
  // the bits from there for later pages.
  page->flags = (page->flags & (kFlagDecommitted | kFlagPageShiftBits)) | kFlagFree;
  std::uint32_t type = page->page_type;
  page->prev = nullptr;
  page->next = heap->free_pages[type];
  if (page->next != nullptr) page->next->prev = page;
  heap->free_pages[type] = page;
  count_committed_free(heap, type);
  // A heap that no thread owns keeps nothing for later. One that does keeps its pages here
  // whatever the other heaps hold: it is at work and would fault them in again at once. The
  // budget is met by the heaps that tidy or wait (give_back_surplus, thread_collect).
  if (heap->owner.load(std::memory_order_relaxed) == kReclaimingOwner) {
    decommit_free_pages(heap);
    return;
  }
  if (heap->committed_free[type] >= free_limit(heap, type)) {
    // More pages came back than the heap's recent rounds needed: keep a little less.
    if (heap->retain_extra[type] > 0) --heap->retain_extra[type];
    decommit_surplus(heap, type);
  }
}

// A full page gets a block back from its own heap: it is available again and remote frees
// may go into its thread-free word again.
void page_leaves_full(Heap* heap, Page* page) noexcept {
  page->flags &= ~kFlagFull;
  // kFlagGenericFree is set for two reasons, a full page and offset blocks. A page with offset
  // blocks must keep it, or the short path in free_block would push an address that is not a block
  // start.
  if (!(page->flags & kFlagOffsetBlocks)) page->flags &= ~kFlagGenericFree;
  page->thread_free.fetch_and(~kThreadFreeFullMark, std::memory_order_relaxed);
  link_available(heap, page);
}

// Takes a block start and must run for the heap's holder. The zero test comes first because a page
// with a single block goes straight from full to free, and page_becomes_free deals with the full
// mark itself.
void local_free(Heap* heap, Page* page, void* block) noexcept {
  push(page->local_free, block);
  ++page->local_free_count;
  if (--page->blocks_used == 0) {
    page_becomes_free(heap, page);
  } else if (page->flags & kFlagFull) {
    page_leaves_full(heap, page);
  }
}

void push_heap_list(std::atomic<void*>& head, void* block, std::memory_order order) noexcept {
  std::uint32_t attempts = 0;
  // A failed exchange reloads `old` with the current head, so the block's link is written again in
  // each round before the next try.
  void* old = head.load(std::memory_order_relaxed);
  for (;;) {
    *static_cast<void**>(block) = old;
    if (head.compare_exchange_weak(old, block, order, std::memory_order_relaxed)) return;
    back_off(attempts);
  }
}

// Sequentially consistent loads, to pair with the push in remote_free; reclaim_released depends on
// that order.
bool heap_lists_pending(Heap* heap) noexcept {
  for (std::atomic<void*>& head : heap->thread_free) {
    if (head.load(std::memory_order_seq_cst) != nullptr) return true;
  }
  return false;
}

void drain_heap_lists(Heap* heap) noexcept {
  for (std::atomic<void*>& head : heap->thread_free) {
    if (head.load(std::memory_order_relaxed) == nullptr) continue;
    // Detaches the whole list at once, so other threads can go on pushing meanwhile. Its blocks
    // can come from different pages of one type, hence the page lookup for each.
    void* list = head.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
      void* block = pop(list);
      Page* page = page_of(span_of(block), block);
      pending_taken(page, 1);
      local_free(heap, page, block);
    }
  }
}

// Returns the blocks other threads freed into the page's thread-free word to its local list.
void harvest_page_word(Heap* heap, Page* page) noexcept {
  std::uint64_t word = page->thread_free.load(std::memory_order_relaxed);
  if ((word & ~kThreadFreeFullMark) == 0) return;
  word = page->thread_free.exchange(word & kThreadFreeFullMark, std::memory_order_acquire);
  auto count = static_cast<std::uint32_t>((word >> 32) & kThreadFreeCountMask);
  if (count == 0) return;
  pending_taken(page, count);
  void* block = block_at(page, static_cast<std::uint32_t>(word));
  // Going through local_free block by block means the page's local list need not be empty, unlike
  // in adopt_thread_free. The link is read first because the push overwrites it. The page cannot
  // become free before the last round, since the blocks still to come count as used.
  for (std::uint32_t i = 0; i < count; ++i) {
    void* next = *static_cast<void**>(block);
    local_free(heap, page, block);
    block = next;
  }
}

// Expects a block start, since the link is written there and block_index names it. With no thread
// owning the heap, or with the page full, the block goes to a list of the heap; otherwise it joins
// the page's own word, which the owner adopts when its local list runs out.
void remote_free(Page* page, void* block) noexcept {
  // Must come before the block is queued: once it is on a list the owner may hand it out again,
  // and dropping its memory then would wipe live data.
  remote_free_release(page, block);
  Heap* heap = page->heap;
  std::uintptr_t owner = heap->owner.load(std::memory_order_seq_cst);
  if (owner == kReleasedOwner || owner == kReclaimingOwner) {
    // No thread will drain this heap's pages soon: queue the block where a claim finds it
    // without searching the pages, and reclaim it now unless someone else is at it.
    push_heap_list(heap->thread_free[page->page_type], block, std::memory_order_seq_cst);
    reclaim_released(heap);
    return;
  }
  std::uint32_t attempts = 0;
  std::uint64_t word = page->thread_free.load(std::memory_order_relaxed);
  for (;;) {
    // The owner does not look into the word of a full page, because that page is off the available
    // list. The heap's list for the page type is what get_page and tidy_heap drain, so the block
    // goes there.
    if (word & kThreadFreeFullMark) {
      std::atomic<void*>& head = page->heap->thread_free[page->page_type];
      void* old = head.load(std::memory_order_relaxed);
      for (;;) {
        *static_cast<void**>(block) = old;
        if (head.compare_exchange_weak(old, block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
          return;
        }
        back_off(attempts);
      }
    }
    auto count = static_cast<std::uint32_t>((word >> 32) & kThreadFreeCountMask);
    *static_cast<void**>(block) =
        count == 0 ? nullptr : block_at(page, static_cast<std::uint32_t>(word));
    // The new block becomes the head and the count rises with it in one exchange. Freeing block 5
    // and then block 9 gives count 1 with index 5, then count 2 with index 9, and block 9 links to
    // block 5.
    std::uint64_t next = (std::uint64_t{count + 1} << 32) | block_index(page, block);
    if (page->thread_free.compare_exchange_weak(word, next, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      return;
    }
    back_off(attempts);
  }
}

// Links the rest of the allocator page after `block` into the page's local list, so fresh
// memory is touched one allocator page at a time.
void* init_next_block(Page* page) noexcept {
  // Needs an empty local list, since the list may be overwritten below, and a block not yet
  // initialised. page_path ensures both: it comes here when nothing could be adopted, and a page
  // on the available list has fewer blocks used than it holds.
  void* block = block_at(page, page->blocks_initialised);
  ++page->blocks_initialised;
  ++page->blocks_used;
  if (page->page_type == 0 && page->block_size < allocator_page_size / 2) {
    // A block is linked when it starts before the end of this system page, even if it runs past
    // it. With 4 KiB system pages and 512-byte blocks, a block at offset 0x080 is followed by
    // seven linked ones, from 0x280 to 0xE80.
    auto limit = (reinterpret_cast<std::uintptr_t>(block) & ~(allocator_page_size - 1)) +
                 allocator_page_size;
    void* first = nullptr;
    void** tail = &first;
    std::uint32_t linked = 0;
    while (page->blocks_initialised < page->block_count) {
      void* next = block_at(page, page->blocks_initialised);
      if (reinterpret_cast<std::uintptr_t>(next) >= limit) break;
      *tail = next;
      tail = static_cast<void**>(next);
      ++page->blocks_initialised;
      ++linked;
    }
    *tail = nullptr;
    page->local_free = first;
    page->local_free_count = linked;
  }
  return block;
}

// Prepares a page for a size class; its page_type must already be set. It returns false when the
// memory cannot be recommitted, and the page is then unchanged.
bool init_page(Heap* heap, Page* page, std::uint32_t size_class) noexcept {
  std::size_t block_size = class_block_size(size_class);
  std::size_t page_size = kPageSizes[page->page_type];
  if (page->flags & kFlagDecommitted) {
    auto* rest = reinterpret_cast<std::byte*>(page) + allocator_page_size;
    if (page_size > allocator_page_size &&
        !memory_ops.recommit(rest, page_size - allocator_page_size)) {
      return false;
    }
    // The decommit left the first system page alone, so the part after the header still holds old
    // data. Clearing it here makes the whole block area read as zero, which is what kFlagZero
    // promises to page_path.
    std::memset(block_area(page), 0, allocator_page_size - kPageHeaderSize);
    page->flags = (page->flags & ~kFlagDecommitted) | kFlagZero;
  }
  page->size_class = size_class;
  page->block_size = static_cast<std::uint32_t>(block_size);
  page->block_count = static_cast<std::uint32_t>((page_size - kPageHeaderSize) / block_size);
  page->flags &= ~(kFlagFull | kFlagFree | kFlagOffsetBlocks | kFlagGenericFree);
  page->blocks_initialised = 0;
  page->blocks_used = 0;
  page->local_free_count = 0;
  page->local_free = nullptr;
  page->thread_free.store(0, std::memory_order_relaxed);
  page->heap = heap;
  link_available(heap, page);
  return true;
}

// Reserves a whole span but commits just its first page, where the span header lives. get_page
// commits the others as it carves them.
Span* map_span(Heap* heap, std::uint32_t type) noexcept {
  std::uint32_t map_offset = 0;
  std::uint64_t mapped_size = 0;
  void* memory = memory_ops.map(kSpanSize, kSpanSize, &map_offset, &mapped_size);
  if (memory == nullptr) return nullptr;
  std::size_t page_size = kPageSizes[type];
  if (!memory_ops.commit(memory, page_size)) {
    memory_ops.unmap(memory, map_offset, mapped_size);
    return nullptr;
  }
  auto* span = static_cast<Span*>(memory);
  span->span_heap = heap;
  span->span_page_type = type;
  span->page_count = static_cast<std::uint32_t>(kSpanSize / page_size);
  span->page_size = static_cast<std::uint32_t>(page_size);
  // The mask clears the offset within a page: for 64 KiB pages it drops the low 16 bits of an
  // address.
  span->page_mask = ~(std::uint64_t{page_size} - 1);
  span->map_offset = map_offset;
  span->mapped_size = mapped_size;
  span->pages_initialised = 0;
  span->flags = page_shift_bits();
  span->next_span = nullptr;
  return span;
}

// Finds a page with room for the class, trying the sources in order of cost: blocks that other
// threads returned to full pages, then free pages, then the next uncarved page of the partial
// span. Null means that the system refused memory.
Page* get_page(Heap* heap, std::uint32_t size_class) noexcept {
  std::uint32_t type = page_type_of_class(size_class);
  for (;;) {
    if (heap->thread_free[type].load(std::memory_order_relaxed) != nullptr) {
      void* list = heap->thread_free[type].exchange(nullptr, std::memory_order_acquire);
      while (list != nullptr) {
        void* block = pop(list);
        Page* page = page_of(span_of(block), block);
        pending_taken(page, 1);
        local_free(heap, page, block);
      }
      // The returned blocks may belong to another class of the same page type. The loop then
      // starts over, as they may have left a whole page free for the next step.
      if (heap->available[size_class] != nullptr) return heap->available[size_class];
      continue;
    }
    if (Page* page = heap->free_pages[type]; page != nullptr) {
      heap->free_pages[type] = page->next;
      if (page->next != nullptr) page->next->prev = nullptr;
      page->next = page->prev = nullptr;
      if (!(page->flags & kFlagDecommitted)) {
        uncount_committed_free(heap, type);
      } else if (heap->retain_extra[type] < kRetainExtraCap[type]) {
        // Decommitted pages sit behind the committed ones, so none was left: this page is
        // faulted in again. Keep one more committed next time.
        ++heap->retain_extra[type];
      }
      if (!init_page(heap, page, size_class)) {
        // init_page fails when the recommit does, so the page still carries kFlagDecommitted and
        // was not subtracted from the committed count. Decommitted pages are last, so those behind
        // it are decommitted too and the head is its right place.
        page->next = heap->free_pages[type];
        if (page->next != nullptr) page->next->prev = page;
        heap->free_pages[type] = page;
        return nullptr;
      }
      return page;
    }
    Span* span = heap->partial[type];
    if (span == nullptr) {
      span = map_span(heap, type);
      if (span == nullptr) return nullptr;
      heap->partial[type] = span;
    }
    std::size_t page_size = span->page_size;
    // Pages lie side by side from the span's start: with 64 KiB pages, the fourth begins 3 * 65536
    // = 196608 bytes in.
    auto* page = reinterpret_cast<Page*>(reinterpret_cast<std::byte*>(span) +
                                         std::size_t{span->pages_initialised} * page_size);
    // The first page shares its address with the span header and was committed by map_span. The
    // count goes up after a successful commit, so a failed one is tried again by the next call.
    if (page != span && !memory_ops.commit(page, page_size)) return nullptr;
    ++span->pages_initialised;
    page->page_type = type;
    page->flags = (span->flags & kFlagPageShiftBits) | kFlagZero;
    page->heap = heap;
    // A span whose pages are all carved leaves the partial slot, and the next request that needs a
    // new page maps another span.
    if (span->pages_initialised == span->page_count) {
      heap->partial[type] = nullptr;
      span->next_span = heap->used[type];
      heap->used[type] = span;
    }
    if (!init_page(heap, page, size_class)) return nullptr;
    return page;
  }
}

// The slow path, taken when the heap's list for the class is empty. It takes one block from a
// page, hands the rest of that page's local list to the heap, and takes the page off the available
// list if nothing is left in it.
void* page_path(Heap* heap, std::uint32_t size_class, bool zero) noexcept {
  if (heap == &empty_heap) {
    heap = bind_thread_heap();
    if (heap == &empty_heap) return nullptr;
    // The heap just bound may already have blocks of this class on its list, so that list is tried
    // before a page.
    if (void* block = heap->local_free[size_class]; block != nullptr) {
      pop(heap->local_free[size_class]);
      if (zero) std::memset(block, 0, class_block_size(size_class));
      return block;
    }
  }
  Page* page = heap->available[size_class];
  if (page == nullptr) {
    page = get_page(heap, size_class);
    if (page == nullptr) return nullptr;
  }
  // Read now because the code below clears the flag when this very allocation fills the page.
  bool had_zero = (page->flags & kFlagZero) != 0;
  bool fresh = false;
  void* block;
  if (page->local_free == nullptr) adopt_thread_free(page);
  if (page->local_free != nullptr) {
    block = pop(page->local_free);
    --page->local_free_count;
    ++page->blocks_used;
  } else {
    block = init_next_block(page);
    fresh = true;
  }
  // Handing over the list makes the next allocations of this class a plain pop. Its blocks are
  // counted as used, so the page cannot become free while the heap still lists them: after a fresh
  // block with seven linked behind it, blocks_used goes from 1 to 8.
  if (page->local_free != nullptr && heap->local_free[size_class] == nullptr) {
    heap->local_free[size_class] = page->local_free;
    page->blocks_used += page->local_free_count;
    page->local_free_count = 0;
    page->local_free = nullptr;
  }
  if (page->blocks_used == page->block_count) {
    // The mark may be set just while the word is empty. If another thread frees a block between
    // the adoption and the exchange, the exchange fails and the loop adopts that block, so it is
    // not left behind in a page nobody looks at.
    for (;;) {
      adopt_thread_free(page);
      if (page->blocks_used != page->block_count) break;
      std::uint64_t empty = 0;
      if (page->thread_free.compare_exchange_strong(empty, kThreadFreeFullMark,
                                                    std::memory_order_acq_rel)) {
        unlink_available(heap, page);
        page->flags = (page->flags | kFlagFull | kFlagGenericFree) & ~kFlagZero;
        break;
      }
    }
  }
  if (zero) {
    // A block not handed out before, from a page that reads as zero, needs no full clearing. A
    // block that came off a list may hold old data, so all of it is cleared.
    if (fresh && had_zero) {
      *static_cast<void**>(block) = nullptr;
    } else {
      std::memset(block, 0, page->block_size);
    }
  }
  return block;
}

// Counts from the address to the end of its block, so an address moved up for alignment gets less
// than the block size: 32 bytes into an 80-byte block leaves 48. A huge block ends where the pages
// in use of its mapping end.
std::size_t usable_from(const void* address, Span* span, Page* page) noexcept {
  auto* at = static_cast<const std::byte*>(address);
  if (page->page_type == kHugePageType) {
    return static_cast<std::size_t>(reinterpret_cast<const std::byte*>(span) +
                                    std::uint64_t{span->page_count} * span->page_size - at);
  }
  std::size_t offset = static_cast<std::size_t>(at - block_area(page)) % page->block_size;
  return page->block_size - offset;
}

void free_block(void* address) noexcept {
  Span* span = span_of(address);
  Page* page = page_of(span, address);
  Heap* heap = page->heap;
  std::uintptr_t owner = heap->owner.load(std::memory_order_relaxed);
  // An owner of 0 counts as local for whichever thread calls, so users of such a heap must keep
  // each other out themselves, as the plain lists are changed without atomics.
  bool local = owner == 0 || owner == current_thread_identity();
  // Full pages, pages with offset blocks and huge blocks carry kFlagGenericFree. Without it the
  // address is known to be a block start in a page that is not full, so a push and two counters
  // are enough.
  if (local && !(page->flags & kFlagGenericFree)) {
    push(page->local_free, address);
    ++page->local_free_count;
    if (--page->blocks_used == 0) page_becomes_free(heap, page);
    return;
  }
  // Tested before ownership matters: a huge block goes back directly from whichever thread frees
  // it, since huge_free guards its cache with a lock of its own.
  if (page->page_type == kHugePageType) {
    huge_free(span);
    return;
  }
  // Moving back to the block start is a no-op for a block start, so it is safe without
  // reading the owner's flags from another thread.
  auto* at = static_cast<std::byte*>(address);
  at -= static_cast<std::size_t>(at - block_area(page)) % page->block_size;
  if (!local) {
    remote_free(page, at);
    return;
  }
  local_free(heap, page, at);
}

}  // namespace

// A block popped here needs no page bookkeeping, because page_path counted it as used when it
// moved it to the heap's list. Clearing covers the whole class size, as the block may hold old
// data and its list link.
void* heap_allocate(Heap* heap, std::size_t size, bool zero) noexcept {
  std::uint32_t size_class = size_class_of(size);
  if (size_class > kLargestClass) return huge_alloc(heap, size, zero);
  if (void* block = heap->local_free[size_class]; block != nullptr) {
    pop(heap->local_free[size_class]);
    if (zero) std::memset(block, 0, class_block_size(size_class));
    return block;
  }
  return page_path(heap, size_class, zero);
}

void* heap_allocate_aligned(Heap* heap, std::size_t alignment, std::size_t size,
                            bool zero) noexcept {
  if (alignment <= 16) return heap_allocate(heap, size, zero);
  if (alignment >= kAlignmentLimit || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (size > SIZE_MAX - alignment) return nullptr;
  // Asking for the alignment on top of the size leaves room to move the start up. With alignment
  // 64, a raw block at 0x1010 is returned as 0x1040, which uses 48 of the 64 spare bytes.
  void* raw = heap_allocate(heap, alignment + size, zero);
  if (raw == nullptr) return nullptr;
  auto address = reinterpret_cast<std::uintptr_t>(raw);
  if ((address & (alignment - 1)) == 0) return raw;
  address = (address + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  Span* span = span_of(raw);
  Page* page = page_of(span, raw);
  // From now on frees in this page must first work back from the address to the block start. The
  // flag is set on the page, so it applies to its other blocks as well.
  page->flags |= kFlagOffsetBlocks | kFlagGenericFree;
  return reinterpret_cast<void*>(address);
}

// Resizes in place where it can and otherwise allocates, copies and frees, in that order, so a
// failed allocation leaves the old block intact. An old_size of 0 means unknown and is replaced by
// the room from the address to the block's end. With kReallocInPlace it returns null instead of
// moving to another block, and with kReallocNoPreserve it skips the copying.
void* heap_reallocate(Heap* heap, void* address, std::size_t alignment, std::size_t size,
                      std::size_t old_size, unsigned flags) noexcept {
  if (alignment > 16 && address != nullptr) {
    Span* span = span_of(address);
    Page* page = page_of(span, address);
    std::size_t usable = usable_from(address, span, page);
    bool aligned = (reinterpret_cast<std::uintptr_t>(address) & (alignment - 1)) == 0;
    // A fitting block is kept while at least half of it stays in use; below that it moves to a
    // smaller one, unless the caller forbids moving.
    if (usable >= size && aligned && ((flags & kReallocInPlace) || size >= usable / 2)) {
      return address;
    }
    if (flags & kReallocInPlace) return nullptr;
    void* moved = heap_allocate_aligned(heap, alignment, size, false);
    if (moved == nullptr) return nullptr;
    if (!(flags & kReallocNoPreserve)) {
      std::size_t keep = old_size != 0 ? old_size : usable;
      std::memcpy(moved, address, keep < size ? keep : size);
    }
    free_block(address);
    return moved;
  }
  if (alignment > 16) {
    if (flags & kReallocInPlace) return nullptr;
    return heap_allocate_aligned(heap, alignment, size, false);
  }
  if (address != nullptr) {
    Span* span = span_of(address);
    Page* page = page_of(span, address);
    auto* at = static_cast<std::byte*>(address);
    if (page->page_type != kHugePageType) {
      std::size_t block_size = page->block_size;
      // Rounds the address down to its block start. An earlier aligned allocation may have
      // returned an address inside the block, and starting from the front again makes the whole
      // block available.
      std::byte* start = block_area(page) +
                         static_cast<std::size_t>(at - block_area(page)) / block_size * block_size;
      if (old_size == 0) old_size = static_cast<std::size_t>(start + block_size - at);
      // A size that fits the block stays, however small it is. The contents slide down if the
      // address was offset, and memmove is needed because the two ranges can overlap.
      if (block_size >= size) {
        if (at != start && !(flags & kReallocNoPreserve)) std::memmove(start, at, old_size);
        return start;
      }
      // A block growing past the classes' small sizes moves once into a mapping of its own,
      // from which later growth needs no copy.
      if (!(flags & kReallocInPlace) && size > old_size && size > kGrowInMappingSize) {
        if (void* moved = huge_alloc_growable(heap, size); moved != nullptr) {
          if (!(flags & kReallocNoPreserve)) std::memcpy(moved, address, old_size);
          free_block(address);
          return moved;
        }
      }
    } else {
      std::size_t rest = usable_from(address, span, page);
      if (old_size == 0) old_size = rest;
      std::byte* start = reinterpret_cast<std::byte*>(span) + kPageHeaderSize;
      // A shrink to no less than half keeps the mapping, provided the size is still too large for
      // the classes. Smaller requests fall through, so that a large mapping is not held for a
      // small rest.
      if (size < old_size && size >= old_size / 2 && size > kLargestClassSize &&
          size <= rest + static_cast<std::size_t>(at - start)) {
        if (at != start && !(flags & kReallocNoPreserve)) std::memmove(start, at, size);
        return start;
      }
      // Growth that still fits the mapping needs nothing at all, nor does a size that keeps at
      // least half of a growable mapping in use.
      if (size <= rest &&
          (size >= old_size || ((page->flags & kFlagGrowable) && size >= rest / 2))) {
        return address;
      }
      // Growing works from the span and returns the address right behind its header, so it is
      // tried just for a block that starts there; the contents of an offset block would no longer
      // match the returned address.
      if (size > rest && at == start) {
        if (void* grown = huge_grow(span, size, !(flags & kReallocInPlace)); grown != nullptr) {
          return grown;
        }
      }
    }
  }
  if (flags & kReallocInPlace) return nullptr;
  // Small growth is rounded up to three eighths more than the old size, so a buffer that grows
  // step by step does not move each time. From 1000 to 1100 bytes, the request becomes 1000 + 125
  // + 250 = 1375.
  if (size > old_size && size <= old_size + old_size / 8 + old_size / 4) {
    size = old_size + old_size / 8 + old_size / 4;
  }
  void* moved = heap_allocate(heap, size, false);
  if (moved == nullptr) return nullptr;
  if (address != nullptr) {
    if (!(flags & kReallocNoPreserve))
      std::memcpy(moved, address, old_size < size ? old_size : size);
    free_block(address);
  }
  return moved;
}

// Keeps no committed page of any type, whatever retain_extra says; page_becomes_free uses it for a
// heap without an owning thread.
void decommit_free_pages(Heap* heap) noexcept {
  for (std::uint32_t type = 0; type < kPageTypeCount; ++type) decommit_past(heap, type, 0);
}

// Does nothing until the process-wide total has raised over_free_budget. It then trims this heap
// to what it may keep, including its learned extra.
void give_back_surplus(Heap* heap) noexcept {
  if (!over_free_budget.load(std::memory_order_relaxed)) return;
  for (std::uint32_t type = 0; type < kPageTypeCount; ++type) decommit_surplus(heap, type);
}

// Returns loose blocks to their pages so that empty pages can be recognised. It changes plain
// lists, so the caller must hold the heap.
void tidy_heap(Heap* heap) noexcept {
  for (std::uint32_t size_class = 0; size_class < kClassCount; ++size_class) {
    // The heap's own lists go first: their blocks count as used, and their pages could not become
    // free while they are listed here. The list is detached before the walk.
    void* list = heap->local_free[size_class];
    heap->local_free[size_class] = nullptr;
    while (list != nullptr) {
      void* block = pop(list);
      local_free(heap, page_of(span_of(block), block), block);
    }
  }
  for (Page*& head : heap->available) {
    for (Page* page = head; page != nullptr;) {
      Page* next = page->next;  // the page may leave the list
      harvest_page_word(heap, page);
      page = next;
    }
  }
  // This covers the full pages, which the loop above does not visit: blocks that other threads
  // free into them are queued on the heap's lists and not in the page's word.
  drain_heap_lists(heap);
}

namespace {

constinit std::atomic<std::uint32_t> active_claims{0};
constinit std::atomic<bool> fork_pending{false};

}  // namespace

// Raises the count first and tests the flag second, while claim_gate_close sets the flag first and
// reads the count second. In that sequentially consistent order at least one side sees the other,
// so no claim slips past a closing gate. Without `wait` it gives up at once and returns false; a
// caller that got true must call claim_gate_leave.
bool claim_gate_enter(bool wait) noexcept {
  std::uint32_t attempts = 0;
  for (;;) {
    active_claims.fetch_add(1, std::memory_order_seq_cst);
    if (!fork_pending.load(std::memory_order_seq_cst)) return true;
    active_claims.fetch_sub(1, std::memory_order_seq_cst);
    if (!wait) return false;
    while (fork_pending.load(std::memory_order_acquire)) back_off(attempts);
  }
}

void claim_gate_leave() noexcept { active_claims.fetch_sub(1, std::memory_order_release); }

// Returns once no claim is active, so a fork after it does not catch a heap halfway through a
// reclaim. Must be followed by claim_gate_open, or claimers that wait stay blocked.
void claim_gate_close() noexcept {
  fork_pending.store(true, std::memory_order_seq_cst);
  std::uint32_t attempts = 0;
  while (active_claims.load(std::memory_order_seq_cst) != 0) back_off(attempts);
}

void claim_gate_open() noexcept { fork_pending.store(false, std::memory_order_release); }

// The forking thread alone exists in the child. Another thread may have raised the count for a
// moment to test the gate, and it is not there to lower it again, so the count is set to zero
// outright.
void claim_gate_reset_in_child() noexcept {
  active_claims.store(0, std::memory_order_relaxed);
  fork_pending.store(false, std::memory_order_relaxed);
}

void reclaim_released(Heap* heap) noexcept {
  // While a fork is pending the block waits in the list for the next free or the next owner.
  if (!claim_gate_enter(false)) return;
  for (;;) {
    // Reset in each round, because a failed exchange overwrites it with the owner it found.
    std::uintptr_t expected = kReleasedOwner;
    if (!heap->owner.compare_exchange_strong(expected, kReclaimingOwner,
                                             std::memory_order_seq_cst)) {
      break;  // adopted by a thread, or claimed by one that will look again after us
    }
    drain_heap_lists(heap);
    // The owner word is released before the lists are checked, while remote_free pushes before it
    // tries to claim. So either the pushing thread gets the claim or this loop sees its block, and
    // none is stranded between the two.
    heap->owner.store(kReleasedOwner, std::memory_order_seq_cst);
    // A free that found the claim taken queued its block before trying to claim: look again.
    if (!heap_lists_pending(heap)) break;
  }
  claim_gate_leave();
}

}  // namespace vorn::alloc::detail

namespace vorn::alloc {

using namespace detail;

std::uint32_t size_class_of(std::size_t n) noexcept {
  // Up to the small limit the classes are 16 bytes apart: 17 to 32 bytes is class 2. Zero bytes
  // gives class 0, to which class_block_size assigns a block of 16 bytes.
  if (n <= kSmallLimit) return static_cast<std::uint32_t>((n + 15) >> 4);
  if (n > kLargestClassSize) return kLargestClass + 1;
  // Above that, each power of two is split into four classes. For 1281 bytes m is 80, e is 6 and s
  // is 1, which gives class 24 + 1 + 41 = 66. Subtracting one keeps a size that fits exactly in
  // its class: 1280 bytes gives m = 79 and class 65.
  std::uint64_t m = ((n + 15) >> 4) - 1;
  auto e = static_cast<std::uint32_t>(63 - __builtin_clzll(m));
  auto s = static_cast<std::uint32_t>((m >> (e - 2)) & 3);
  return 4 * e + s + 41;
}

// The inverse of size_class_of, giving the largest size a class holds. Class 66 has e = 6 and s =
// 1, so its blocks are (5 + 1) << 4 << 4 = 1536 bytes; class 65 gives 1280. The two functions must
// change together, or blocks come out smaller than the request.
std::size_t class_block_size(std::uint32_t size_class) noexcept {
  if (size_class <= 64) return size_class == 0 ? 16 : std::size_t{16} * size_class;
  std::uint32_t e = (size_class - 41) / 4;
  std::uint32_t s = (size_class - 41) % 4;
  return (std::size_t{5} + s) << (e - 2) << 4;
}

// Repeats the pop of heap_allocate for small sizes with the class computed inline, which saves the
// general class lookup. An empty list leads to page_path, which also binds a heap to a thread that
// has none yet.
void* thread_malloc(std::size_t size) noexcept {
  Heap* heap = current_heap;
  if (size <= kSmallLimit) {
    auto size_class = static_cast<std::uint32_t>((size + 15) >> 4);
    void*& list = heap->local_free[size_class];
    if (void* block = list; block != nullptr) {
      list = *static_cast<void**>(block);
      return block;
    }
    return page_path(heap, size_class, false);
  }
  return heap_allocate(heap, size, false);
}

void* thread_calloc(std::size_t size) noexcept { return heap_allocate(current_heap, size, true); }

// Alignments up to 16 need no extra room, so they take the short path of thread_malloc.
void* thread_aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= 16) return thread_malloc(size);
  return heap_allocate_aligned(current_heap, alignment, size, false);
}

void* thread_aligned_calloc(std::size_t alignment, std::size_t size) noexcept {
  return heap_allocate_aligned(current_heap, alignment, size, true);
}

void* thread_aligned_realloc(void* address, std::size_t alignment, std::size_t size,
                             std::size_t old_size, unsigned flags) noexcept {
  return heap_reallocate(current_heap, address, alignment, size, old_size, flags);
}

void free(void* address) noexcept {
  if (address != nullptr) free_block(address);
}

// Takes the address of a live block; unlike free, it does not test for null.
std::size_t usable_size(const void* address) noexcept {
  Span* span = span_of(address);
  return usable_from(address, span, page_of(span, address));
}

void* heap_alloc(Heap* heap, std::size_t alignment, std::size_t size) noexcept {
  return heap_allocate_aligned(heap, alignment, size, false);
}

void* heap_calloc(Heap* heap, std::size_t alignment, std::size_t size) noexcept {
  return heap_allocate_aligned(heap, alignment, size, true);
}

// Passes 0 for the old size, so heap_reallocate takes the contents to reach to the end of the
// block.
void* heap_realloc(Heap* heap, void* address, std::size_t alignment, std::size_t size,
                   unsigned flags) noexcept {
  return heap_reallocate(heap, address, alignment, size, 0, flags);
}

// The heap argument is not needed, because free reaches the owning heap through the block's page.
void heap_free(Heap*, void* address) noexcept { free(address); }

}  // namespace vorn::alloc
