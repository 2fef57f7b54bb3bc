/*
 * Opens, flushes and closes a repository's store through backend calls, each given its own call
 * globals. An open answers with events, and opened_store_handle finds in them the handle that
 * flush and close need. store_flush runs the three steps in one go and logs a failed open or flush
 * instead of returning it, while StoreHold keeps the store open for its own lifetime.
 */
#include "qm2-vorn/ops/store_flush.hpp"

#include <fmt/format.h>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "vorn/storage_calls.hpp"
#include "vorn/storage_open.hpp"

namespace qm2::vorn_backend {

std::expected<EventList, vcs::VcsErrorKind> storage_open(const std::filesystem::path& repository,
                                                         vorn::VornCallGlobals globals,
                                                         const OpContext& ctx) {
  vorn::VornStorageOpenArgs args;
  args.repository_path = facilities::text::path_to_utf8_lossy(repository);
  return run_backend_op("storage-open", std::move(globals), std::move(args), ctx);
}

std::expected<void, vcs::VcsErrorKind> storage_flush(std::uint64_t handle,
                                                     vorn::VornCallGlobals globals,
                                                     const OpContext& ctx) {
  auto run =
      run_backend_op("storage-flush", std::move(globals), vorn::VornStorageFlushArgs{handle}, ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

std::expected<void, vcs::VcsErrorKind> storage_close(std::uint64_t handle,
                                                     vorn::VornCallGlobals globals,
                                                     const OpContext& ctx) {
  auto run =
      run_backend_op("storage-close", std::move(globals), vorn::VornStorageCloseArgs{handle}, ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

// The first storageOpened event decides; nullopt means that the open reported no handle.
std::optional<std::uint64_t> opened_store_handle(const EventList& events) {
  for (const auto& e : events) {
    if (e.name == "storageOpened") return field_u64(event_record(e), "handleId");
  }
  return std::nullopt;
}

// A failed open is not reported: handle_ just stays empty, and the destructor then has nothing to
// close.
StoreHold::StoreHold(const std::filesystem::path& repository) : repository_(repository) {
  if (auto opened =
          storage_open(repository_, new_storage_call_globals(repository_), fresh_op_context()))
    handle_ = opened_store_handle(*opened);
}

// The close result is dropped, since a destructor has no way to return it.
StoreHold::~StoreHold() {
  if (handle_)
    (void)storage_close(*handle_, new_storage_call_globals(repository_), fresh_op_context());
}

namespace {
void log_flush_error(std::string message) {
  logging::emit("vorn", logging::Level::Error, {{"message", std::move(message)}});
}
}  // namespace

// Returns nothing, so callers cannot tell success from failure; the error log is the only trace.
// The same context serves all three calls.
void store_flush(const std::filesystem::path& repository) {
  const OpContext ctx = fresh_op_context();
  const std::string shown = facilities::text::path_to_utf8_lossy(repository);
  auto opened = storage_open(repository, new_storage_call_globals(repository), ctx);
  if (!opened) {
    log_flush_error(fmt::format("store flush: cannot open {}: {}", shown,
                                vcs::display_vcs_error(opened.error())));
    return;
  }
  // A successful run is not enough: without a handle there is nothing to flush or to close, so the
  // function stops here.
  const auto handle = opened_store_handle(*opened);
  if (!handle) {
    log_flush_error(fmt::format("store flush: open emitted no handle for {}", shown));
    return;
  }
  // A failed flush is logged without returning, so that the close below still runs and the handle
  // is not left open.
  if (auto flushed = storage_flush(*handle, new_storage_call_globals(repository), ctx); !flushed) {
    log_flush_error(fmt::format("store flush: {} left undurable: {}", shown,
                                vcs::display_vcs_error(flushed.error())));
  }
  (void)storage_close(*handle, new_storage_call_globals(repository), ctx);
}

}  // namespace qm2::vorn_backend
