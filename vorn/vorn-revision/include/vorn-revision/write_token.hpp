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

// The in-process write lock of one repository path: at most one changing operation at a time
// (a push holds it only while it opens the repository, see repository_acquire_push_turn).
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

// The in-process push turn of one repository path: one push of it at a time, in arrival order.
// A push holds its turn, not the write lock, while it waits on the server: the other changing
// operations of the path run meanwhile. The turn stands in as the write token of the push's
// instance, whose writes (branch heads by compare-and-swap, sync records, content) are the
// stores' own atomic ones. Cancelled when `cancel` fires first. Thread-safe.
std::expected<WriteToken, facilities::runtime::WaitError> repository_acquire_push_turn(
    const std::filesystem::path& path, const facilities::runtime::CancellationToken& cancel);

}  // namespace vorn::revision
