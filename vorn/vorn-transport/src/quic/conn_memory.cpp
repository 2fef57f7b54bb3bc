/*
 * Supplies ngtcp2 with an allocator that keeps each block on a circular list around head_, so that
 * blocks still live are freed with the object. The cb_ functions pass ngtcp2's calls to
 * allocate(), release() and resize(). The object must stay at its address and outlive whatever
 * uses mem_.
 */
#include "vorn-transport/quic/conn_memory.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorn::transport::quic {

ConnMemory::ConnMemory() {
  mem_.user_data = this;
  mem_.malloc = cb_malloc;
  mem_.free = cb_free;
  mem_.calloc = cb_calloc;
  mem_.realloc = cb_realloc;
}

ConnMemory::~ConnMemory() {
  while (head_.next != &head_) {
    Block* b = head_.next;
    unlink(b);
    std::free(b);
  }
}

void ConnMemory::link(Block* b) {
  b->prev = &head_;
  b->next = head_.next;
  head_.next->prev = b;
  head_.next = b;
  ++live_;
}

void ConnMemory::unlink(Block* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
  --live_;
}

void* ConnMemory::allocate(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Block)) return nullptr;
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (b == nullptr) return nullptr;
  link(b);
  // The caller gets the bytes after the Block header; release() and resize() step back by one
  // Block to find it, so they accept just pointers handed out here.
  return b + 1;
}

void ConnMemory::release(void* ptr) {
  if (ptr == nullptr) return;
  Block* b = static_cast<Block*>(ptr) - 1;
  unlink(b);
  std::free(b);
}

void* ConnMemory::resize(void* ptr, std::size_t size) {
  if (ptr == nullptr) return allocate(size);
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Block)) return nullptr;
  Block* b = static_cast<Block*>(ptr) - 1;
  // realloc may move the block, which would leave its neighbours pointing at freed memory, so it
  // leaves the list first and rejoins at its new address.
  unlink(b);
  auto* moved = static_cast<Block*>(std::realloc(b, sizeof(Block) + size));
  if (moved == nullptr) {
    link(b);  // realloc failed: the old block stands
    return nullptr;
  }
  link(moved);
  return moved + 1;
}

void* ConnMemory::cb_malloc(std::size_t size, void* user) {
  return static_cast<ConnMemory*>(user)->allocate(size);
}

void ConnMemory::cb_free(void* ptr, void* user) { static_cast<ConnMemory*>(user)->release(ptr); }

void* ConnMemory::cb_calloc(std::size_t nmemb, std::size_t size, void* user) {
  // Refuses a product that would wrap around; the test for zero guards the division.
  if (size != 0 && nmemb > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = static_cast<ConnMemory*>(user)->allocate(nmemb * size);
  if (p != nullptr) std::memset(p, 0, nmemb * size);
  return p;
}

void* ConnMemory::cb_realloc(void* ptr, std::size_t size, void* user) {
  return static_cast<ConnMemory*>(user)->resize(ptr, size);
}

}  // namespace vorn::transport::quic
