#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace facilities::webview {

// Values the shell hands to commands by type: one per type, registered once, never replaced.
// Thread-safe.
class ManagedValues {
 public:
  // False (and nothing changes) when a value of this type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put(std::type_index(typeid(T)), std::move(value));
  }
  // Null when no value of this type is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  bool put(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(type, std::move(value)).second;
  }
  std::shared_ptr<void> find(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace facilities::webview
