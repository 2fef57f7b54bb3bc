/*
 * Flushes the two stores behind a storage handle inside a call frame, the immutable store first
 * and the mutable one after it.
 */
#include "../../call/call_frame.hpp"
#include "../storage_status.hpp"
#include "vorn/storage_calls.hpp"
#include "vorn/storage_handles.hpp"

namespace vorn {

std::string debug_arguments(const VornStorageFlushArgs& a) {
  return "VornStorageFlushArgs { handle: VornStore { handle_id: " + std::to_string(a.handle) +
         " } }";
}

namespace {

CallStatus flush_handle(VornStorageFlushArgs& args, std::shared_ptr<void>& keep) {
  auto use = acquire_store(args.handle);
  // Answered before the log is opened, so a call with an unknown handle leaves no log records from
  // here.
  if (!use) return invalid_storage_arguments("storage handle is unknown or has been closed");
  CallLog log(RowOf<VornStorageFlushArgs>::row.command, [&] { return debug_arguments(args); });
  // Read once so that both flushes run with the same setting.
  const bool sync = sync_data();
  CallStatus status;
  // The mutable store is flushed only if this flush succeeds; the first failure decides the status
  // and names its step.
  if (auto done = (*use)->immutable_store->flush(sync); !done) {
    status = store_step_failed(done.error(), "immutable store flush");
  } else if (auto stored = (*use)->mutable_store->flush(sync); !stored) {
    status = store_step_failed(stored.error(), "mutable store flush");
  }
  log.finish();
  // The use lasts until the frame has sent "complete": a close waits for it.
  keep = std::make_shared<StorageUse>(std::move(*use));
  return status;
}

}  // namespace

CallStatus storage_flush(VornStorageFlushArgs args, const CallRunOptions& options) {
  return run_frame(args, options, flush_handle);
}

}  // namespace vorn
