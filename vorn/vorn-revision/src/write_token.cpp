/*
 * Maps repository paths to locks shared by the whole process and hands out tokens that hold such a
 * lock until the last copy is gone. Write tokens and push turns live in separate registries, so
 * holding one does not block the other for the same path. The acquiring functions differ in how
 * they wait: without end, until cancelled, or not at all.
 */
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
Registry& push_turns() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

// A known path needs just the shared lock. Between that and the exclusive lock another thread may
// add the same key; try_emplace then returns the entry already there, so two callers cannot end up
// with different locks for one path. Entries are not removed.
WriteLock lock_of(Registry& r, const std::filesystem::path& path) {
  const std::string key = path_key(path);
  {
    std::shared_lock read(r.mu);
    if (auto it = r.locks.find(key); it != r.locks.end()) return it->second;
  }
  std::unique_lock write(r.mu);
  return r.locks.try_emplace(key).first->second;
}

std::expected<WriteToken, rt::WaitError> acquire(const WriteLock& lock,
                                                 const rt::CancellationToken& cancel) {
  auto guard = lock.lock(cancel);
  if (!guard) return std::unexpected(guard.error());
  return std::make_shared<const rt::MutexGuard<std::monostate>>(std::move(*guard));
}

}  // namespace

WriteLock repository_write_lock(const std::filesystem::path& path) {
  return lock_of(registry(), path);
}

WriteToken repository_acquire_write_token(const std::filesystem::path& path) {
  WriteLock lock = repository_write_lock(path);
  return std::make_shared<const rt::MutexGuard<std::monostate>>(lock.lock());
}

std::expected<WriteToken, rt::WaitError> repository_acquire_write_token(
    const std::filesystem::path& path, const rt::CancellationToken& cancel) {
  return acquire(repository_write_lock(path), cancel);
}

std::optional<WriteToken> repository_try_acquire_write_token(const std::filesystem::path& path) {
  WriteLock lock = repository_write_lock(path);
  auto guard = lock.try_lock();
  if (!guard) return std::nullopt;
  return std::make_shared<const rt::MutexGuard<std::monostate>>(std::move(*guard));
}

std::expected<WriteToken, rt::WaitError> repository_acquire_push_turn(
    const std::filesystem::path& path, const rt::CancellationToken& cancel) {
  return acquire(lock_of(push_turns(), path), cancel);
}

}  // namespace vorn::revision
