/*
 * Keeps task-local values in an immutable linked list per thread, so capturing them copies one
 * pointer and later pushes leave the snapshot unchanged.
 */
#include "facilities/runtime/task_local.hpp"

namespace facilities::runtime {
namespace detail {

struct LocalNode {
  std::uint64_t key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const LocalNode> next;
};

namespace {
thread_local std::shared_ptr<const LocalNode> tls_head;
std::atomic<std::uint64_t> key_counter{1};
}  // namespace

std::shared_ptr<const LocalNode> current_locals() noexcept { return tls_head; }

std::shared_ptr<const LocalNode> swap_locals(std::shared_ptr<const LocalNode> head) noexcept {
  // After the swap the parameter holds the previous head, which push_local passes on so its caller
  // can restore it.
  tls_head.swap(head);
  return head;
}

std::shared_ptr<const LocalNode> push_local(std::uint64_t key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<const LocalNode>(LocalNode{key, std::move(value), tls_head});
  return swap_locals(std::move(node));
}

const void* find_local(std::uint64_t key) noexcept {
  // Searches newest first, so a later push of the same key hides the earlier value.
  for (const LocalNode* n = tls_head.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::uint64_t next_local_key() noexcept {
  // Relaxed order suffices: keys need only be distinct.
  return key_counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

TaskLocalSnapshot capture_task_locals() noexcept {
  return TaskLocalSnapshot(detail::current_locals());
}

}  // namespace facilities::runtime
