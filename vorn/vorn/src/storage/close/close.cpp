#include "../../call/call_frame.hpp"
#include "../storage_status.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn/storage_calls.hpp"
#include "vorn/storage_handles.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornStorageCloseArgs& a) {
  return "VornStorageCloseArgs { handle: VornStore { handle_id: " + std::to_string(a.handle) +
         " } }";
}

void close_stores(rev::ImmutableStoreHandle immutable, rev::MutableStoreHandle mutable_store,
                  bool sync) {
  // The task belongs to no call: it runs under a context of its own.
  auto context = std::make_shared<const rev::ExecutionContext>();
  rev::with_execution_context(context, [&] {
    base::track_background_task(base::main_runtime_handle().spawn_blocking(
        [immutable = std::move(immutable), mutable_store = std::move(mutable_store), sync] {
          // Nobody waits for the close: a failed flush is dropped, and the mutable store is
          // flushed whatever the immutable one gave.
          if (immutable) {
            immutable->stop_maintenance();
            (void)immutable->flush(sync);
          }
          if (mutable_store) (void)mutable_store->flush(sync);
        }));
  });
}

CallStatus storage_close(VornStorageCloseArgs args, const CallRunOptions& options) {
  return run_frame(args, options, [](VornStorageCloseArgs& a) {
    auto handle = take_storage_handle(a.handle);
    if (!handle) return invalid_storage_arguments("storage handle is unknown or already closed");
    close_stores(handle->immutable_store, handle->mutable_store, sync_data());
    return CallStatus{};
  });
}

namespace {

bool close_all_stores_until(std::chrono::steady_clock::time_point until,
                            const facilities::runtime::CancellationToken* stop) {
  std::vector<std::shared_ptr<StorageHandle>> handles;
  for (const std::uint64_t id : storage_handle_ids())
    if (auto handle = remove_storage_handle(id)) handles.push_back(std::move(handle));
  // Each handle is closed once its own users left; one that stays busy holds up no other.
  bool in_time = true;
  while (!handles.empty()) {
    std::erase_if(handles, [&](const std::shared_ptr<StorageHandle>& h) {
      if (!h->wait_idle(std::chrono::steady_clock::now())) return false;
      close_stores(h->immutable_store, h->mutable_store, false);
      return true;
    });
    if (handles.empty()) break;
    if (std::chrono::steady_clock::now() >= until || (stop && stop->is_cancelled())) {
      // Out of time: each busy handle's stores are closed by its last user instead.
      for (const auto& h : handles)
        h->run_when_idle([immutable = h->immutable_store, mutable_store = h->mutable_store] {
          close_stores(immutable, mutable_store, false);
        });
      in_time = false;
      break;
    }
    (void)handles.front()->wait_idle(
        std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  return in_time;
}

}  // namespace

bool close_all_stores(std::chrono::milliseconds timeout) {
  return close_all_stores_until(std::chrono::steady_clock::now() + timeout, nullptr);
}

void install_storage_shutdown() {
  base::set_shutdown_hook(
      base::ShutdownStage::StorageHandles,
      base::ShutdownHook{[]() -> std::optional<base::CloseOperation> {
                           return [](const facilities::runtime::CancellationToken& token) {
                             // The step's own time limit cancels the token.
                             (void)close_all_stores_until(
                                 std::chrono::steady_clock::time_point::max(), &token);
                             // The closing flushes of the calls' repositories reach the disk
                             // before the process ends.
                             rev::wait_background_store_flushes();
                           };
                         },
                         nullptr});
}

}  // namespace vorn
