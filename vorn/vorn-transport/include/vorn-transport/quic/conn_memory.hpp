#pragma once

#include <cstddef>

#include <ngtcp2/ngtcp2.h>

namespace vorn::transport::quic {

// The allocator one QUIC connection's library state is made with. It keeps every block it
// handed out on a list and frees what is still there when it is destroyed, after the
// connection was deleted. The library this system links (ngtcp2 0.12) loses track of a block
// now and then: a lost STREAM frame of several pieces that is later trimmed is released to the
// library's pool as if it were a pool object, and never given back. A long-running client
// would lose a block per such loss; here they are returned with the connection.
//
// Not thread-safe: a connection's library calls are serialized (the reactor thread), and so
// are the allocations made for it. REQUIRES: destroyed only after ngtcp2_conn_del of every
// connection made with mem().
class ConnMemory {
 public:
  ConnMemory();
  ~ConnMemory();
  ConnMemory(const ConnMemory&) = delete;
  ConnMemory& operator=(const ConnMemory&) = delete;

  const ngtcp2_mem* mem() const { return &mem_; }
  // Blocks handed out and not freed yet.
  std::size_t live_blocks() const { return live_; }

 private:
  struct alignas(alignof(std::max_align_t)) Block {
    Block* prev;
    Block* next;
  };

  void* allocate(std::size_t size);
  void release(void* ptr);
  void* resize(void* ptr, std::size_t size);
  void link(Block* b);
  void unlink(Block* b);

  static void* cb_malloc(std::size_t size, void* user);
  static void cb_free(void* ptr, void* user);
  static void* cb_calloc(std::size_t nmemb, std::size_t size, void* user);
  static void* cb_realloc(void* ptr, std::size_t size, void* user);

  ngtcp2_mem mem_{};
  Block head_{&head_, &head_};
  std::size_t live_ = 0;
};

}  // namespace vorn::transport::quic
