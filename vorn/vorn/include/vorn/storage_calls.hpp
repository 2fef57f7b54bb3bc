#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vorn-revision/store_selection.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

// The storage flush and close calls on a handle that a storage open registered, and the
// closing of every open handle at shutdown.
namespace vorn {

struct VornStorageFlushArgs {
  std::uint64_t handle = 0;  // the handle_id of the VornStore
};
struct VornStorageCloseArgs {
  std::uint64_t handle = 0;
};

// "VornStorageFlushArgs { handle: VornStore { handle_id: 3 } }", and the same for close.
std::string debug_arguments(const VornStorageFlushArgs& args);
std::string debug_arguments(const VornStorageCloseArgs& args);

// vorn::storage::flush::flush: the handle's immutable store, then its mutable store, flushed
// with the call's sync_data. An unknown or closing handle is code 1 "invalid arguments:
// storage handle is unknown or has been closed" without the frame's log records; a failed
// flush is code 4294967295 "immutable store flush: <text>" (the mutable store is then left) or
// "mutable store flush: <text>". The handle counts this call as a user until its "complete"
// event was sent.
CallStatus storage_flush(VornStorageFlushArgs args, const CallRunOptions& options = {});

// vorn::storage::close::close: takes the handle out of the registry, waits until its running
// calls have left, and hands its stores to close_stores with the call's sync_data; code 0
// whatever their closing gives. An id that names no open handle is code 1 "invalid
// arguments: storage handle is unknown or already closed".
CallStatus storage_close(VornStorageCloseArgs args, const CallRunOptions& options = {});

// Closes two stores in a task the library's shutdown waits for, under a context of its own:
// the immutable store's maintenance is stopped, then both stores are flushed with `sync`,
// each whatever the other gave; a failed flush is logged at error level. Returns at once.
void close_stores(revision::ImmutableStoreHandle immutable,
                  revision::MutableStoreHandle mutable_store, bool sync);

// Every handle open now taken out of the registry and closed as storage_close does (sync
// off), all at once. True when all were handed over within `timeout`.
bool close_all_stores(std::chrono::milliseconds timeout);

// Installs the library shutdown's storage step: close_all_stores, then a wait for the
// closing store flushes of the calls' repositories. Called by start_library.
void install_storage_shutdown();

}  // namespace vorn
