#include "vorn-revision/write_token.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vorn-revision/path_key.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

namespace {
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, WriteLock> locks;
};
Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}
}  // namespace

WriteLock repository_write_lock(const std::filesystem::path& path) {
  const std::string key = path_key(path);
  Registry& r = registry();
  {
    std::shared_lock read(r.mu);
    if (auto it = r.locks.find(key); it != r.locks.end()) return it->second;
  }
  std::unique_lock write(r.mu);
  return r.locks.try_emplace(key).first->second;
}

WriteToken repository_acquire_write_token(const std::filesystem::path& path) {
  WriteLock lock = repository_write_lock(path);
  return std::make_shared<const rt::MutexGuard<std::monostate>>(lock.lock());
}

std::expected<WriteToken, rt::WaitError> repository_acquire_write_token(
    const std::filesystem::path& path, const rt::CancellationToken& cancel) {
  WriteLock lock = repository_write_lock(path);
  auto guard = lock.lock(cancel);
  if (!guard) return std::unexpected(guard.error());
  return std::make_shared<const rt::MutexGuard<std::monostate>>(std::move(*guard));
}

std::optional<WriteToken> repository_try_acquire_write_token(const std::filesystem::path& path) {
  WriteLock lock = repository_write_lock(path);
  auto guard = lock.try_lock();
  if (!guard) return std::nullopt;
  return std::make_shared<const rt::MutexGuard<std::monostate>>(std::move(*guard));
}

}  // namespace vorn::revision
