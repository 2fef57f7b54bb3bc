#include "qm2-operations/conversion_cancel.hpp"

#include <utility>

namespace qm2::operations {

void ConversionCancelRegistry::cancel(const facilities::text::Uuid& id) {
  std::lock_guard lock(mutex_);
  if (auto it = flags_.find(id); it != flags_.end()) {
    it->second.flag->store(true, std::memory_order_release);
    it->second.token.cancel();
  }
}

std::size_t ConversionCancelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return flags_.size();
}

ConversionCancelGuard register_conversion(const std::shared_ptr<ConversionCancelRegistry>& registry,
                                          const facilities::text::Uuid& id) {
  ConversionCancelRegistry::Entry entry{std::make_shared<std::atomic<bool>>(false), {}};
  ConversionCancelRegistry::Entry previous;
  {
    std::lock_guard lock(registry->mutex_);
    auto [it, inserted] = registry->flags_.try_emplace(id, entry);
    if (!inserted) previous = std::exchange(it->second, entry);
  }
  return ConversionCancelGuard(registry, std::move(entry.flag), std::move(entry.token), id);
}

ConversionCancelGuard::~ConversionCancelGuard() {
  if (!registry_) return;
  ConversionCancelRegistry::Entry removed;
  {
    std::lock_guard lock(registry_->mutex_);
    if (auto it = registry_->flags_.find(id_); it != registry_->flags_.end()) {
      removed = std::move(it->second);
      registry_->flags_.erase(it);
    }
  }
}

}  // namespace qm2::operations
