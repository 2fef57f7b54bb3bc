#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include "vorn-io/io_error.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::io::detail {

extern std::atomic<bool> g_seam_active;

std::optional<IoError> seam_call_slow(IoOp op, const std::filesystem::path& path,
                                      const std::filesystem::path& target);

// Passes one call through the seam: records it and returns the injected error, if any.
// Without an installed seam this is one atomic load.
inline std::optional<IoError> seam_call(IoOp op, const std::filesystem::path& path,
                                        const std::filesystem::path& target = {}) {
  if (!g_seam_active.load(std::memory_order_acquire)) return std::nullopt;
  return seam_call_slow(op, path, target);
}

// A flush as the seam sees it: failed, or (while power loss is simulated below its root,
// where the seam itself decides what is on the disk) done without reaching the system.
struct SyncVerdict {
  std::optional<IoError> error;
  bool skip = false;
};
SyncVerdict seam_sync_call_slow(IoOp op, const std::filesystem::path& path);
inline SyncVerdict seam_sync_call(IoOp op, const std::filesystem::path& path) {
  if (!g_seam_active.load(std::memory_order_acquire)) return {};
  return seam_sync_call_slow(op, path);
}

}  // namespace vorn::io::detail
