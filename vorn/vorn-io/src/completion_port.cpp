#include "completion_port.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "thread_start.hpp"
#include "vorn-base/fatal.hpp"
#include "vorn-base/io_pool_size.hpp"

namespace vorn::io::detail {

// A single read or write asks for at most this much; longer requests continue.
constexpr std::size_t kMaxTransfer = 0xFFFFFFFFu;
constexpr std::size_t kReapBatch = 64;
// Transfers of at least this size go to the kernel's workers (IOSQE_ASYNC): done inline they
// would all run on the submitting thread, one after another, while the positional back end
// runs them on its pool side by side.
constexpr std::size_t kAsyncTransfer = 65536;

struct UringOp {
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
};

namespace {

void post_wakeup(CompletionPortState& port);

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

// Fills an entry for the op's next chunk. REQUIRES: port.sq_mu held.
void prep_chunk(CompletionPortState& port, UringOp* op) {
  // The op's fields are read under its mutex: the kernel orders this thread's submission
  // before the reaper's completion, but that ordering is invisible to race checkers.
  // All of them: a reaper issues continuations, and the op may be released right after the
  // last one completes.
  std::size_t remaining;
  int fd;
  std::uint8_t* at;
  std::uint64_t offset;
  bool write;
  {
    std::lock_guard lock(op->mu);
    remaining = op->len - op->done;
    fd = op->file->fd;
    at = op->buf + op->done;
    offset = op->offset + op->done;
    write = op->mode == OpMode::WriteAll;
  }
  unsigned chunk = static_cast<unsigned>(remaining < kMaxTransfer ? remaining : kMaxTransfer);
  io_uring_sqe* sqe = take_sqe(port);
  if (write) {
    io_uring_prep_write(sqe, fd, at, chunk, offset);
  } else {
    io_uring_prep_read(sqe, fd, at, chunk, offset);
  }
  io_uring_sqe_set_data(sqe, op);
  if (chunk >= kAsyncTransfer) sqe->flags |= IOSQE_ASYNC;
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

void issue_chunk(UringOp* op) {
  CompletionPortState& port = *op->port;
  port.submitted.fetch_add(1, std::memory_order_relaxed);
  port.in_flight.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(port.sq_mu);
  prep_chunk(port, op);
  submit_prepared(port);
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

void reaper_loop(std::shared_ptr<CompletionPortState> port) {
  struct Done {
    std::uint64_t user_data;
    int res;
  };
  Done batch[kReapBatch];
  for (;;) {
    std::size_t n = 0;
    {
      std::lock_guard lock(port->cq_mu);
      if (port->shutting_down.load(std::memory_order_acquire) &&
          port->in_flight.load(std::memory_order_acquire) == 0) {
        // Another reaper may be blocked on the ring with nothing left to come: hand the
        // wake-up on so that each one gets to see the end.
        post_wakeup(*port);
        return;
      }
      io_uring_cqe* cqe = nullptr;
      int rc = io_uring_wait_cqe(&port->ring, &cqe);
      if (rc < 0) {
        if (rc != -EINTR && rc != -EAGAIN && rc != -ETIME)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      io_uring_cqe* cqes[kReapBatch];
      unsigned got = io_uring_peek_batch_cqe(&port->ring, cqes, kReapBatch);
      for (unsigned i = 0; i < got; ++i) batch[i] = Done{cqes[i]->user_data, cqes[i]->res};
      io_uring_cq_advance(&port->ring, got);
      n = got;
    }
    std::uint64_t handled = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (batch[i].user_data == 0) continue;  // a wake-up entry
      ++handled;
      port->in_flight.fetch_sub(1, std::memory_order_acq_rel);
      on_completion(reinterpret_cast<UringOp*>(batch[i].user_data), batch[i].res);
    }
    port->reaped.fetch_add(handled, std::memory_order_relaxed);
    // The last completion can be counted after another reaper has already gone back to
    // waiting on the ring (it saw the count before this thread lowered it) and after the
    // shutdown's wake-ups were used up: wake it, or it waits for ever.
    if (handled != 0 && port->shutting_down.load(std::memory_order_acquire) &&
        port->in_flight.load(std::memory_order_acquire) == 0)
      post_wakeup(*port);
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

void OpHandle::abandon() {
  if (!op_) return;
  {
    std::lock_guard lock(op_->mu);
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
