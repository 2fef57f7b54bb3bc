#include "completion_port.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <unistd.h>

#include "thread_start.hpp"
#include "vorn-base/fatal.hpp"
#include "vorn-base/io_pool_size.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io::detail {

// A single read or write asks for at most this much; longer requests continue.
constexpr std::size_t kMaxTransfer = 0xFFFFFFFFu;
constexpr std::size_t kReapBatch = 64;
// Transfers of at least this size, issued side by side with others, run on the syscall pool.
constexpr std::size_t kPoolTransfer = 65536;

struct UringOp final : PoolJob {
  enum class State { Pending, Completed, Taken, Abandoned };

  std::mutex mu;
  std::condition_variable cv;
  State state = State::Pending;
  std::optional<IoError> error;

  OpMode mode = OpMode::ReadExact;
  std::shared_ptr<CompletionPortState> port;
  std::shared_ptr<FileHandle> file;
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  std::size_t done = 0;
  std::uint64_t offset = 0;
  IoBytes payload;
  // The completion path's reference; released once the last chunk has completed.
  std::shared_ptr<UringOp> self;
  // Whether the op still counts in the port's `outstanding` (until waited for or dropped).
  bool outstanding = false;
  // The chunk a pool thread runs (see run()).
  struct {
    int fd;
    std::uint8_t* at;
    unsigned len;
    std::uint64_t offset;
    bool write;
  } pool_chunk{};

  // Runs `pool_chunk` as a positional call on the syscall pool.
  void run() override;
};

namespace {

void post_wakeup(CompletionPortState& port);

// A reaper may have used up the shutdown's wake-ups while requests were still in flight and
// gone back to waiting on the ring: whoever counts the last completion wakes it, be it a
// reaper, an issuing thread that took completions itself or a pool thread that ran a chunk
// off the ring (that one's completion never reaches the ring at all).
void wake_if_last_at_shutdown(CompletionPortState& port) {
  if (port.shutting_down.load(std::memory_order_acquire) &&
      port.in_flight.load(std::memory_order_acquire) == 0)
    post_wakeup(port);
}

// Takes a free submission entry. REQUIRES: port.sq_mu held.
io_uring_sqe* take_sqe(CompletionPortState& port) {
  io_uring_sqe* sqe = io_uring_get_sqe(&port.ring);
  while (sqe == nullptr) {
    int rc = io_uring_submit(&port.ring);
    if (rc < 0 && rc != -EAGAIN && rc != -EBUSY && rc != -EINTR)
      base::fatal_error("io_uring submission failed on a valid ring");
    if (rc <= 0) std::this_thread::yield();
    sqe = io_uring_get_sqe(&port.ring);
  }
  return sqe;
}

// The op's next transfer. Its fields are read under the op's mutex: the kernel orders this
// thread's submission before the reaper's completion, but that ordering is invisible to race
// checkers. All of them: a reaper issues continuations, and the op may be released right
// after the last one completes.
struct Chunk {
  int fd;
  std::uint8_t* at;
  unsigned len;
  std::uint64_t offset;
  bool write;
};

Chunk next_chunk(UringOp* op) {
  std::lock_guard lock(op->mu);
  std::size_t remaining = op->len - op->done;
  return Chunk{op->file->fd, op->buf + op->done,
               static_cast<unsigned>(remaining < kMaxTransfer ? remaining : kMaxTransfer),
               op->offset + op->done, op->mode == OpMode::WriteAll};
}

// Queues a chunk on the ring. REQUIRES: port.sq_mu held.
void prep_chunk(CompletionPortState& port, UringOp* op, const Chunk& c) {
  io_uring_sqe* sqe = take_sqe(port);
  if (c.write) {
    io_uring_prep_write(sqe, c.fd, c.at, c.len, c.offset);
  } else {
    io_uring_prep_read(sqe, c.fd, c.at, c.len, c.offset);
  }
  io_uring_sqe_set_data(sqe, op);
}

// Submits what is prepared. REQUIRES: port.sq_mu held.
void submit_prepared(CompletionPortState& port) {
  for (;;) {
    int rc = io_uring_submit(&port.ring);
    if (rc >= 0) return;
    // The ring is busy draining an overflowed completion queue; the entry stays queued and
    // goes with the next submission.
    if (rc == -EAGAIN || rc == -EBUSY || rc == -EINTR) {
      std::this_thread::yield();
      continue;
    }
    base::fatal_error("io_uring submission failed on a valid ring");
  }
}

void reap_ready(CompletionPortState& port);
void on_completion(UringOp* op, int res);

// Whether the callers have lately kept requests side by side: the count of requests issued
// and not yet waited for, not of those in flight, which falls whenever this thread copies
// inline and would then keep it copying inline. The hint is eight times a decaying peak of
// that count: the first request of every batch finds none outstanding, and the count alone
// would call each batch's first request a lone one.
bool side_by_side(CompletionPortState& port) {
  std::int64_t outstanding = port.outstanding.load(std::memory_order_relaxed);
  std::uint32_t hint = port.depth_hint.load(std::memory_order_relaxed);
  std::uint32_t peak = static_cast<std::uint32_t>(std::clamp<std::int64_t>(outstanding, 0, 1 << 20))
                       << 3;
  std::uint32_t next = std::max(peak, hint - (hint >> 3));
  if (next != hint) port.depth_hint.store(next, std::memory_order_relaxed);
  return next >= 16;
}

void issue_chunk(UringOp* op) {
  // The port outlives this call even when the op completes inside it.
  std::shared_ptr<CompletionPortState> keep = op->port;
  CompletionPortState& port = *keep;
  port.submitted.fetch_add(1, std::memory_order_relaxed);
  port.in_flight.fetch_add(1, std::memory_order_acq_rel);
  Chunk c = next_chunk(op);
  // A buffered transfer that the page cache serves completes inside the submission, on this
  // thread. Small ones are cheapest that way at any depth. Large ones issued side by side
  // would then be copied one after another here, and the kernel's own workers, made for
  // requests that block, run few of them at once: the syscall pool runs them in parallel, as
  // the positional back end does.
  if (c.len >= kPoolTransfer && side_by_side(port)) {
    port.pooled.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(op->mu);
      op->pool_chunk = {c.fd, c.at, c.len, c.offset, c.write};
    }
    // The op is its own pool job; `self` keeps it alive until its last chunk completes.
    io_pool().submit(op->self);
    return;
  }
  {
    std::lock_guard lock(port.sq_mu);
    prep_chunk(port, op, c);
    submit_prepared(port);
  }
  // Take what completed inside the submission here rather than waking a reaper to hand it
  // on: that saves the issuing thread two thread switches.
  reap_ready(port);
}

void finish(UringOp* op, std::optional<IoError> error) {
  std::shared_ptr<UringOp> keep = std::move(op->self);
  bool abandoned;
  {
    std::lock_guard lock(op->mu);
    abandoned = op->state == UringOp::State::Abandoned;
    op->error = std::move(error);
    op->state = UringOp::State::Completed;
    if (abandoned) {
      op->payload = IoBytes();
      op->file.reset();
    }
  }
  if (!abandoned) op->cv.notify_all();
}

void on_completion(UringOp* op, int res) {
  if (res == -EINTR || res == -EAGAIN) {
    issue_chunk(op);
    return;
  }
  if (res < 0) {
    finish(op, IoError::from_errno(-res));
    return;
  }
  if (res == 0) {
    switch (op->mode) {
      case OpMode::ReadExact:
        finish(op, IoError::with_kind(IoErrorKind::UnexpectedEof,
                                      "file ended before the requested read length"));
        return;
      case OpMode::WriteAll:
        finish(op, IoError::with_kind(IoErrorKind::WriteZero, "file refused further writes"));
        return;
      case OpMode::ReadFill:
        finish(op, std::nullopt);
        return;
    }
  }
  bool more;
  {
    std::lock_guard lock(op->mu);
    op->done += static_cast<std::size_t>(res);
    more = op->done < op->len;
  }
  if (more) {
    issue_chunk(op);
    return;
  }
  finish(op, std::nullopt);
}

struct Done {
  std::uint64_t user_data;
  int res;
};

// Takes up to kReapBatch completions off the queue. REQUIRES: port.cq_mu held.
std::size_t take_batch(CompletionPortState& port, Done* batch) {
  io_uring_cqe* cqes[kReapBatch];
  unsigned got = io_uring_peek_batch_cqe(&port.ring, cqes, kReapBatch);
  for (unsigned i = 0; i < got; ++i) batch[i] = Done{cqes[i]->user_data, cqes[i]->res};
  io_uring_cq_advance(&port.ring, got);
  return got;
}

// Runs the completion functions of a batch; returns how many were requests, not wake-ups.
std::uint64_t handle_batch(CompletionPortState& port, const Done* batch, std::size_t n) {
  std::uint64_t handled = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (batch[i].user_data == 0) continue;  // a wake-up entry
    ++handled;
    // Counted before the in-flight count drops (see UringOp::run).
    port.reaped.fetch_add(1, std::memory_order_relaxed);
    port.in_flight.fetch_sub(1, std::memory_order_acq_rel);
    on_completion(reinterpret_cast<UringOp*>(batch[i].user_data), batch[i].res);
  }
  return handled;
}

thread_local bool t_reaping = false;

void reap_ready(CompletionPortState& port) {
  // Completions run continuations, which submit again: one level of reaping is enough.
  if (t_reaping) return;
  Done batch[kReapBatch];
  std::size_t n = 0;
  std::size_t wakeups = 0;
  {
    std::unique_lock lock(port.cq_mu, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a reaper is taking them already
    n = take_batch(port, batch);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (batch[i].user_data == 0) ++wakeups;
  t_reaping = true;
  const std::uint64_t handled = handle_batch(port, batch, n);
  port.completed_inline.fetch_add(handled, std::memory_order_relaxed);
  t_reaping = false;
  if (handled != 0) wake_if_last_at_shutdown(port);
  // A wake-up meant for a reaper at shutdown: pass it on, or that reaper waits for ever.
  for (std::size_t i = 0; i < wakeups; ++i) post_wakeup(port);
}

void reaper_loop(std::shared_ptr<CompletionPortState> port) {
  Done batch[kReapBatch];
  for (;;) {
    if (port->shutting_down.load(std::memory_order_acquire) &&
        port->in_flight.load(std::memory_order_acquire) == 0) {
      // Another reaper may be blocked on the ring with nothing left to come: hand the
      // wake-up on so that each one gets to see the end.
      post_wakeup(*port);
      return;
    }
    // Waiting needs no lock, and reads nothing of the queue: the kernel returns once an entry
    // is there. Taking entries off needs the lock, since issuing threads take completions
    // that are ready at once (an entry they took leaves this thread to find none and wait
    // again).
    int rc = io_uring_enter(static_cast<unsigned>(port->ring.ring_fd), 0, 1, IORING_ENTER_GETEVENTS,
                            nullptr);
    // Depending on its build the library reports a failure as -errno or as -1 with errno.
    int err = rc >= 0 ? 0 : (rc == -1 ? errno : -rc);
    if (err != 0 && err != EINTR && err != EAGAIN && err != EBUSY && err != ETIME) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::size_t n;
    {
      std::lock_guard lock(port->cq_mu);
      n = take_batch(*port, batch);
    }
    std::uint64_t handled = handle_batch(*port, batch, n);
    // The last completion can be counted after another reaper has already gone back to
    // waiting on the ring (it saw the count before this thread lowered it) and after the
    // shutdown's wake-ups were used up: wake it, or it waits for ever.
    if (handled != 0) wake_if_last_at_shutdown(*port);
  }
}

void post_wakeup(CompletionPortState& port) {
  std::lock_guard lock(port.sq_mu);
  io_uring_sqe* sqe = io_uring_get_sqe(&port.ring);
  while (sqe == nullptr) {
    io_uring_submit(&port.ring);
    std::this_thread::yield();
    sqe = io_uring_get_sqe(&port.ring);
  }
  io_uring_prep_nop(sqe);
  io_uring_sqe_set_data64(sqe, 0);
  while (io_uring_submit(&port.ring) < 0) std::this_thread::yield();
}

}  // namespace

void UringOp::run() {
  const auto& c = pool_chunk;
  ssize_t rc = c.write ? ::pwrite(c.fd, c.at, c.len, static_cast<off_t>(c.offset))
                       : ::pread(c.fd, c.at, c.len, static_cast<off_t>(c.offset));
  int res = rc < 0 ? -errno : static_cast<int>(rc);
  // Counted before the in-flight count drops: a driver released once nothing is in flight
  // then sees every completion counted.
  port->reaped.fetch_add(1, std::memory_order_relaxed);
  // Held past on_completion, which may release this op.
  const std::shared_ptr<CompletionPortState> keep = port;
  port->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  on_completion(this, res);
  wake_if_last_at_shutdown(*keep);
}

IoResult<std::shared_ptr<CompletionPortState>> create_completion_port_backend(
    unsigned reapers, unsigned ring_entries, std::vector<unsigned long>* threads) {
  auto port = std::make_shared<CompletionPortState>();
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = ring_entries * 16;
  int rc = io_uring_queue_init_params(ring_entries, &port->ring, &params);
  if (rc < 0) return std::unexpected(IoError::from_errno(-rc));
  port->ring_ready = true;
  // File reads and writes run on the kernel's bounded workers, whose default count follows the
  // ring size and CPU count; give them as many threads as the positional back end's pool, so
  // large transfers run as many side by side. Kernels without the call keep their default.
  std::optional<std::uint64_t> ceiling = base::io_pool_ceiling();
  std::uint64_t pool = ceiling ? *ceiling : base::io_pool_size();
  unsigned workers[2] = {static_cast<unsigned>(std::min<std::uint64_t>(pool, 1024)), 0};
  (void)io_uring_register_iowq_max_workers(&port->ring, workers);
  for (unsigned i = 0; i < reapers; ++i) {
    unsigned long handle = 0;
    int err = start_joinable_thread(
        thread_name("vorn-io-iocp-", i), [port] { reaper_loop(port); }, &handle);
    if (err != 0) {
      shut_down_completion_port(port, *threads);
      return std::unexpected(IoError::from_errno(err));
    }
    threads->push_back(handle);
  }
  return port;
}

void shut_down_completion_port(const std::shared_ptr<CompletionPortState>& port,
                               std::vector<unsigned long>& threads) {
  port->shutting_down.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < threads.size(); ++i) post_wakeup(*port);
  for (unsigned long t : threads) pthread_join(static_cast<pthread_t>(t), nullptr);
  threads.clear();
}

OpHandle submit_op(const std::shared_ptr<CompletionPortState>& port,
                   std::shared_ptr<FileHandle> file, OpMode mode, std::uint8_t* buf,
                   std::size_t len, std::uint64_t offset, IoBytes payload) {
  auto op = std::make_shared<UringOp>();
  op->mode = mode;
  op->port = port;
  op->file = std::move(file);
  op->buf = buf;
  op->len = len;
  op->offset = offset;
  op->payload = std::move(payload);
  if (len == 0) {
    op->state = UringOp::State::Completed;
    return OpHandle(std::move(op));
  }
  op->self = op;
  op->outstanding = true;
  port->outstanding.fetch_add(1, std::memory_order_relaxed);
  issue_chunk(op.get());
  return OpHandle(std::move(op));
}

OpHandle& OpHandle::operator=(OpHandle&& other) noexcept {
  if (this != &other) {
    abandon();
    op_ = std::move(other.op_);
  }
  return *this;
}

OpHandle::~OpHandle() { abandon(); }

namespace {

// REQUIRES: op.mu held.
void release_outstanding(UringOp& op) {
  if (!op.outstanding) return;
  op.outstanding = false;
  op.port->outstanding.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void OpHandle::abandon() {
  if (!op_) return;
  {
    std::lock_guard lock(op_->mu);
    release_outstanding(*op_);
    if (op_->state == UringOp::State::Pending) {
      op_->state = UringOp::State::Abandoned;
    } else if (op_->state == UringOp::State::Completed) {
      op_->payload = IoBytes();
    }
  }
  op_.reset();
}

IoResult<std::size_t> OpHandle::wait() {
  std::unique_lock lock(op_->mu);
  op_->cv.wait(lock, [&] { return op_->state != UringOp::State::Pending; });
  release_outstanding(*op_);
  if (op_->state == UringOp::State::Taken)
    base::fatal_error("an overlapped operation was polled after it completed");
  op_->state = UringOp::State::Taken;
  if (op_->error) return std::unexpected(*op_->error);
  return op_->done;
}

IoBytes OpHandle::take_payload() {
  std::lock_guard lock(op_->mu);
  IoBytes out = std::move(op_->payload);
  op_->payload = IoBytes();
  return out;
}

}  // namespace vorn::io::detail
