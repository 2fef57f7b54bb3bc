#pragma once

#include <liburing.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "file_handle.hpp"
#include "vorn-io/io_bytes.hpp"
#include "vorn-io/io_error.hpp"

namespace vorn::io::detail {

// One ring per driver. Submissions from any thread are serialised by `sq_mu`; reapers take
// turns on the completion queue under `cq_mu` and run completion functions outside it.
struct CompletionPortState {
  io_uring ring{};
  bool ring_ready = false;
  std::mutex sq_mu;
  std::mutex cq_mu;
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::uint64_t> completed_inline{0};
  std::atomic<std::uint64_t> reaped{0};
  std::atomic<std::uint64_t> pooled{0};  // large chunks handed to the syscall pool
  std::atomic<std::uint32_t> depth_hint{0};
  std::atomic<std::int64_t> outstanding{0};
  std::atomic<std::int64_t> pool_in_flight{0};  // chunks queued on or running in the pool  //
                                                // issued requests not yet waited for or dropped
  std::atomic<bool> shutting_down{false};

  ~CompletionPortState() {
    if (ring_ready) io_uring_queue_exit(&ring);
  }
};

// Builds the ring and starts `reapers` threads; `threads` receives their handles.
IoResult<std::shared_ptr<CompletionPortState>> create_completion_port_backend(
    unsigned reapers, unsigned ring_entries, std::vector<unsigned long>* threads);

// Sets shutting_down, wakes the reapers and joins them; they first drain what is in flight.
void shut_down_completion_port(const std::shared_ptr<CompletionPortState>& port,
                               std::vector<unsigned long>& threads);

enum class OpMode {
  ReadExact,  // end of file before the length is an error
  ReadFill,   // end of file ends the request without error
  WriteAll,   // a zero-byte write is an error
};

struct UringOp;

// The issuing side of one request. Dropping it before completion abandons the request: the
// buffer it owns stays alive until the kernel is done with it.
class OpHandle {
 public:
  OpHandle() = default;
  explicit OpHandle(std::shared_ptr<UringOp> op) : op_(std::move(op)) {}
  OpHandle(OpHandle&&) noexcept = default;
  OpHandle& operator=(OpHandle&& other) noexcept;
  ~OpHandle();

  // Blocks until the request is complete; the byte count or the error.
  IoResult<std::size_t> wait();
  // The buffer the request owned (reads into an owned buffer). Valid after wait().
  IoBytes take_payload();
  bool valid() const { return op_ != nullptr; }

 private:
  void abandon();
  std::shared_ptr<UringOp> op_;
};

// Issues a request over [buf, buf+len) at `offset`, continued until `len` bytes are
// transferred (or, for ReadFill, the file ends). `payload` is kept alive with the request
// when the buffer belongs to it.
OpHandle submit_op(const std::shared_ptr<CompletionPortState>& port,
                   std::shared_ptr<FileHandle> file, OpMode mode, std::uint8_t* buf,
                   std::size_t len, std::uint64_t offset, IoBytes payload = {});

}  // namespace vorn::io::detail
