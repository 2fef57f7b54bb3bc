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

// Opens, flushes and closes the repository's store under a token nothing cancels, so what
// the operation before it wrote is durable. Never fails toward its caller: a failed open
// ("store flush: cannot open {}: {}"), an open without handle ("store flush: open emitted no
// handle for {}") and a failed flush ("store flush: {} left undurable: {}") are logged once
// each (error, target "vorn"); a failed close only by its end record.
void store_flush(const std::filesystem::path& repository);

}  // namespace qm2::vorn_backend
