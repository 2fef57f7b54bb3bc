/*
 * Turns each reported allocation or free into a heap node, queues it under a mutex and lets one
 * background thread write it to the dump. The record_* entries build nodes through record, and
 * enqueue appends them and starts the writer on first use. The writer detaches the whole list at
 * once and writes it with the mutex released. A per-thread flag keeps work done while recording
 * from being recorded itself. The counters queued_ and done_ let flush wait for a point in the
 * queue.
 */
#include "vorn-alloc/allocation_tracking.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorn::alloc {

namespace {

// Constant initialisation lets the flag be read at any moment of a thread's life without set-up
// code. It is shared by all recorders, so a thread busy in one is not recorded by another.
constinit thread_local bool tracking_active = false;

struct UnwindState {
  std::array<std::uint64_t, kReturnAddressSlots>* out;
  unsigned skip;
  unsigned filled;
  std::uintptr_t last_ip;
  std::uintptr_t last_cfa;
  bool first;
};

// Called once per frame, innermost first. A frame with the same address and frame position as the
// one before means the walk makes no progress, so it ends there; skipped frames take part in that
// comparison too. Stopping once 8 slots are filled keeps the index inside the array.
_Unwind_Reason_Code unwind_step(_Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  std::uintptr_t ip = _Unwind_GetIP(context);
  std::uintptr_t cfa = _Unwind_GetCFA(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!state->first && ip == state->last_ip && cfa == state->last_cfa) return _URC_END_OF_STACK;
  state->first = false;
  state->last_ip = ip;
  state->last_cfa = cfa;
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  (*state->out)[state->filled++] = ip;
  return state->filled == kReturnAddressSlots ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Shifting gives the same bytes on any host: 0x0102 is stored as 02 01 followed by six zero bytes.
void put_le64(std::byte* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

// Resets the thread's flag on every way out of a recording.
struct TrackingScope {
  TrackingScope() { tracking_active = true; }
  // Clearing, not restoring, is enough because record creates a scope only when the flag was
  // clear.
  ~TrackingScope() { tracking_active = false; }
};

}  // namespace

// Comes from std::malloc and is returned with std::free. The recorder owns it from enqueue on.
struct AllocationRecorder::Node {
  Node* next;
  AllocationRecord record;
};

std::uint64_t tracking_clock_micros() noexcept {
  static const timespec start = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
  }();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::int64_t seconds = now.tv_sec - start.tv_sec;
  std::int64_t nanos = now.tv_nsec - start.tv_nsec;
  // Borrows a second so that the unsigned division below gets a value that is not negative. From 5
  // s 900,000,000 ns to 7 s 100,000,000 ns gives 2 s and -800,000,000 ns, then 1 s and 200,000,000
  // ns, so 1,200,000 microseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return static_cast<std::uint64_t>(seconds) * 1000000 + static_cast<std::uint64_t>(nanos) / 1000;
}

__attribute__((noinline)) void capture_return_addresses(
    std::array<std::uint64_t, kReturnAddressSlots>& out, unsigned skip) noexcept {
  out.fill(0);
  UnwindState state{&out, skip, 0, 0, 0, true};
  _Unwind_Backtrace(unwind_step, &state);
}

std::array<std::byte, kDumpRecordBytes> encode_dump_record(
    const AllocationRecord& record) noexcept {
  std::array<std::byte, kDumpRecordBytes> bytes{};
  put_le64(bytes.data(), record.timestamp);
  put_le64(bytes.data() + 8, record.address);
  put_le64(bytes.data() + 16, record.size);
  put_le64(bytes.data() + 24, kReturnAddressSlots);
  for (std::size_t i = 0; i < kReturnAddressSlots; ++i) {
    // The last slot starts at 32 + 8 * 7 = 88 and ends the record at byte 96.
    put_le64(bytes.data() + 32 + 8 * i, record.return_addresses[i]);
  }
  return bytes;
}

bool inside_tracking() noexcept { return tracking_active; }

AllocationRecorder::AllocationRecorder(const char* path) noexcept {
  std::size_t length = std::strlen(path);
  if (length >= sizeof(path_)) length = sizeof(path_) - 1;
  std::memcpy(path_, path, length);
  path_[length] = '\0';
}

AllocationRecorder::~AllocationRecorder() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the writer cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer uses this object until it returns, so it must be joined before the members go away.
  if (joinable_) pthread_join(static_cast<pthread_t>(writer_), nullptr);
  while (head_ != nullptr) {
    Node* node = head_;
    head_ = node->next;
    std::free(node);
  }
}

void AllocationRecorder::record_allocation(const void* address, std::uint64_t size) noexcept {
  record(address, size, nullptr, 0);
}

void AllocationRecorder::record_free(const void* address) noexcept {
  record(address, kFreeRecordSize, nullptr, 0);
}

void AllocationRecorder::record_reallocation(const void* old_address, const void* new_address,
                                             std::uint64_t new_size) noexcept {
  if (old_address == nullptr) {
    if (new_address != nullptr) record(new_address, new_size, nullptr, 0);
    return;
  }
  record(old_address, kFreeRecordSize, new_address, new_size);
}

// Frames skipped: the capture routine, this routine and the record_* entry. A second record
// (of a reallocation) shares the first one's return addresses.
__attribute__((noinline)) void AllocationRecorder::record(const void* first,
                                                          std::uint64_t first_size,
                                                          const void* second,
                                                          std::uint64_t second_size) noexcept {
  // Building a record may itself allocate; without this test such an allocation could come back
  // here and recurse.
  if (tracking_active) return;
  TrackingScope scope;
  auto* node = static_cast<Node*>(std::malloc(sizeof(Node)));
  if (node == nullptr) return;
  node->next = nullptr;
  node->record.address = reinterpret_cast<std::uintptr_t>(first);
  node->record.size = first_size;
  node->record.timestamp = tracking_clock_micros();
  capture_return_addresses(node->record.return_addresses, 3);
  Node* next = nullptr;
  if (second != nullptr) {
    next = static_cast<Node*>(std::malloc(sizeof(Node)));
    // Without memory for the second node only the allocation half is lost; the free is still
    // queued.
    if (next != nullptr) {
      next->next = nullptr;
      next->record.address = reinterpret_cast<std::uintptr_t>(second);
      next->record.size = second_size;
      next->record.timestamp = tracking_clock_micros();
      next->record.return_addresses = node->record.return_addresses;
    }
  }
  enqueue(node, next);
}

// Takes ownership of both nodes; `second` may be null. Both are appended under one hold of the
// mutex, so no other thread's record falls between the halves of a reallocation.
void AllocationRecorder::enqueue(Node* first, Node* second) noexcept {
  std::unique_lock lock(mutex_);
  if (!started_) start_writer();
  // Rejected nodes are not counted in queued_, so flush never waits for them.
  if (writer_gone_ || stopping_) {
    lock.unlock();
    std::free(first);
    std::free(second);
    return;
  }
  for (Node* node : {first, second}) {
    if (node == nullptr) continue;
    if (tail_ != nullptr) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    ++queued_;
  }
  lock.unlock();
  wake_.notify_one();
}

// Runs with mutex_ held, which makes the start happen once. The new thread blocks on that mutex
// until enqueue has appended its nodes.
void AllocationRecorder::start_writer() noexcept {
  started_ = true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_create(&thread, &attr, &AllocationRecorder::writer_main, this) != 0) {
    std::fputs("allocation tracking: cannot start the dump writer thread\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  writer_ = static_cast<unsigned long>(thread);
  joinable_ = true;
}

void* AllocationRecorder::writer_main(void* arg) noexcept {
  tracking_active = true;
  auto* self = static_cast<AllocationRecorder*>(arg);
  // Opened before the mutex is taken, so slow file creation does not hold up recording threads. An
  // existing dump is emptied.
  int fd = open(self->path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::unique_lock lock(self->mutex_);
  if (fd < 0) {
    // Later enqueue calls see this and free their nodes. Those already queued count as done, and
    // flush is woken.
    self->writer_gone_ = true;
    while (self->head_ != nullptr) {
      Node* node = self->head_;
      self->head_ = node->next;
      std::free(node);
      ++self->done_;
    }
    self->tail_ = nullptr;
    lock.unlock();
    self->progress_.notify_all();
    return nullptr;
  }
  self->dump_open_.store(true, std::memory_order_release);
  for (;;) {
    self->wake_.wait(lock, [self] { return self->head_ != nullptr || self->stopping_; });
    // Stopping alone does not end the loop: the list must be empty too, so what was queued is
    // written first.
    if (self->head_ == nullptr) break;
    Node* batch = self->head_;
    self->head_ = self->tail_ = nullptr;
    lock.unlock();
    std::uint64_t count = 0;
    while (batch != nullptr) {
      Node* node = batch;
      batch = node->next;
      auto bytes = encode_dump_record(node->record);
      std::size_t written = 0;
      // A short write continues where it stopped: after 40 of 96 bytes, 56 remain. Interrupted
      // calls are repeated; another failure gives up this record.
      while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      std::free(node);
      ++count;
    }
    lock.lock();
    // Counts failed records as well, otherwise flush could wait forever.
    self->done_ += count;
    self->progress_.notify_all();
  }
  lock.unlock();
  close(fd);
  return nullptr;
}

void AllocationRecorder::flush() noexcept {
  std::unique_lock lock(mutex_);
  // Records queued after this point do not prolong the wait. Before the first record both counters
  // are 0 and the call returns at once.
  std::uint64_t target = queued_;
  progress_.wait(lock, [&] { return done_ >= target || writer_gone_; });
}

bool AllocationRecorder::dump_open() const noexcept {
  return dump_open_.load(std::memory_order_acquire);
}

AllocationRecorder& process_recorder() noexcept {
  // Static storage avoids a heap allocation for the recorder, and holding it by pointer means no
  // destructor runs at exit, so late frees can still be recorded.
  alignas(AllocationRecorder) static std::byte storage[sizeof(AllocationRecorder)];
  static AllocationRecorder* recorder = new (storage) AllocationRecorder(kAllocationDumpName);
  return *recorder;
}

}  // namespace vorn::alloc
