#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/mutex.hpp"
#include "facilities/runtime/wait_error.hpp"

namespace vorn::revision {

// The in-process write lock of one repository path: at most one changing operation at a time.
// Copies share one lock; waiters are served first come, first served.
using WriteLock = facilities::runtime::Mutex<std::monostate>;

// The held write lock, shared: released when the last reference is dropped.
using WriteToken = std::shared_ptr<const facilities::runtime::MutexGuard<std::monostate>>;

// The write lock of a path from the process-wide registry (made on first use, never
// removed). Paths are filed by path_key. Never fails; thread-safe.
WriteLock repository_write_lock(const std::filesystem::path& path);

// Waits for the path's write lock and returns it as a token. A holder that asks again for
// the same path waits forever.
WriteToken repository_acquire_write_token(const std::filesystem::path& path);
// The same; Cancelled when `cancel` fires first.
std::expected<WriteToken, facilities::runtime::WaitError> repository_acquire_write_token(
    const std::filesystem::path& path, const facilities::runtime::CancellationToken& cancel);
// The path's write lock as a token when no one holds it or waits for it; nothing else, never
// waits.
std::optional<WriteToken> repository_try_acquire_write_token(const std::filesystem::path& path);

}  // namespace vorn::revision
