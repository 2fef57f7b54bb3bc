#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "qm2-vorn/backend/op_frame.hpp"

// The store's own operations and the flush that ends every changing operation.
namespace qm2::vorn_backend {

// "storage-open": the repository's store, its events on success.
std::expected<EventList, vcs::VcsErrorKind> storage_open(const std::filesystem::path& repository,
                                                         vorn::VornCallGlobals globals,
                                                         const OpContext& ctx);
// "storage-flush" and "storage-close" of an open store.
std::expected<void, vcs::VcsErrorKind> storage_flush(std::uint64_t handle,
                                                     vorn::VornCallGlobals globals,
                                                     const OpContext& ctx);
std::expected<void, vcs::VcsErrorKind> storage_close(std::uint64_t handle,
                                                     vorn::VornCallGlobals globals,
                                                     const OpContext& ctx);

// The handleId of the first "storageOpened" event.
std::optional<std::uint64_t> opened_store_handle(const EventList& events);

// Keeps the repository's store open while it lives ("storage-open" when made, "storage-close"
// when dropped, under a token nothing cancels), so that the library calls made meanwhile
// share the open store instead of each opening it anew and letting it go at its end, which
// for a store of many fragments costs far more than most calls themselves. A failed open
// changes nothing: the calls then open the store each on their own and report what they find.
class StoreHold {
 public:
  explicit StoreHold(const std::filesystem::path& repository);
  ~StoreHold();
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

 private:
  std::filesystem::path repository_;
  std::optional<std::uint64_t> handle_;
};

// Opens, flushes and closes the repository's store under a token nothing cancels, so what
// the operation before it wrote is durable. Never fails toward its caller: a failed open
// ("store flush: cannot open {}: {}"), an open without handle ("store flush: open emitted no
// handle for {}") and a failed flush ("store flush: {} left undurable: {}") are logged once
// each (error, target "vorn"); a failed close only by its end record.
void store_flush(const std::filesystem::path& repository);

}  // namespace qm2::vorn_backend
