/*
 * Opens a storage for a call, either in memory or from a repository folder on disk, and registers
 * it under a new id. The call's globals and arguments are checked against each other, the cache
 * limits are worked out, both stores are opened and an optional remote is attached. Only a
 * complete handle is registered, so a failure on the way leaves nothing in the table. The id
 * reaches the caller through the storageOpened event.
 */
#include <filesystem>

#include "../../call/call_frame.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/storage_rows.hpp"
#include "vorn/storage_handles.hpp"
#include "vorn/storage_open.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultCacheBytes = 1073741824;
constexpr std::uint64_t kEvictorFloor = 1048576;

// A check of the call: code 1, the text, one location without a message.
CallStatus check_failed(std::string text,
                        std::source_location site = std::source_location::current()) {
  CallStatus s;
  s.code = 1;
  s.message = std::move(text);
  // The default argument is evaluated where check_failed is called, so the trace points at the
  // check that refused and not at this helper.
  s.trace.push_back({site.file_name(), site.line(), site.column(), std::nullopt});
  return s;
}

// A failed step: the inner error kept whole under a new trace starting at the step.
template <class E>
CallStatus step_failed(E&& inner, const char* step,
                       std::source_location site = std::source_location::current()) {
  return call_status_of(es::RepositoryError::with_context(std::forward<E>(inner), step, site));
}

}  // namespace

// Builds the argument text by hand in a struct-like form; flags and sizes appear as plain numbers,
// so in_memory shows as 0 or 1.
std::string debug_arguments(const VornStorageOpenArgs& a) {
  return "VornStorageOpenArgs { repository_path: " + debug_text(a.repository_path) +
         ", in_memory: " + std::to_string(a.in_memory) +
         ", remote_config: VornStorageRemoteConfig { remote_url: " +
         debug_text(a.remote_config.remote_url) +
         " }, has_remote_config: " + std::to_string(a.has_remote_config) +
         ", cache_target_bytes: " + std::to_string(a.cache_target_bytes) +
         ", cache_target_fragments: " + std::to_string(a.cache_target_fragments) + " }";
}

storage::MaintenanceSettings storage_open_limits(const VornStorageOpenArgs& a, bool no_gc) {
  storage::MaintenanceSettings s;
  // With garbage collection off, or with neither target given, the settings keep their own
  // defaults.
  if (no_gc || (a.cache_target_bytes == 0 && a.cache_target_fragments == 0)) return s;
  // One target is enough to turn limits on, and the other then takes its default: bytes 0 with
  // fragments 5000 gives max_size 1073741824 and max_capacity 5000.
  s.max_size = a.cache_target_bytes ? a.cache_target_bytes : kDefaultCacheBytes;
  s.max_capacity = a.cache_target_fragments ? a.cache_target_fragments : kEvictorFloor;
  // This only reports. max_capacity keeps the requested value, 5000 in the example above, and the
  // floor is left to the evictor. A target of 0 was already replaced by the floor, so it is not
  // reported.
  if (a.cache_target_fragments >= 1 && a.cache_target_fragments < kEvictorFloor &&
      base::log_level_enabled(base::kLogError)) {
    base::vorn_log(base::kLogError, "vorn::storage::open",
                   "cache_target_fragments=" + std::to_string(a.cache_target_fragments) +
                       " is below the evictor's internal floor of " +
                       std::to_string(kEvictorFloor) +
                       "; the effective fragment cap will be the floor");
  }
  return s;
}

namespace {

CallStatus open_storage(const VornStorageOpenArgs& a) {
  auto ctx = rev::current_execution_context();
  // Without a context the globals fall back to a default-constructed set, so the checks below work
  // the same way.
  const VornCallGlobals g = ctx ? ctx->globals : VornCallGlobals{};
  if (g.local && g.remote) {
    return check_failed(
        "open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state "
        "cannot be both local-only and remote-only");
  }
  if (g.remote && !a.has_remote_config) {
    return check_failed("`globals.remote=1` requires `has_remote_config != 0`");
  }
  const storage::MaintenanceSettings limits = storage_open_limits(a, g.no_gc);
  auto handle = std::make_shared<StorageHandle>();
  handle->identity = g.identity;
  const bool memory = a.in_memory != 0;
  // Exactly one of path and in-memory must be chosen. The path "/r" with in_memory 1 compares
  // false with true and is refused, and so is an empty path with in_memory 0.
  if (a.repository_path.empty() != memory) {
    return check_failed(
        "`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty "
        "requires `in_memory == 1`");
  }
  if (memory) {
    auto immutable = rev::create_in_memory_immutable_store(limits);
    if (!immutable)
      return step_failed(std::move(immutable.error()), "creating in-memory immutable store");
    // Passing no folder is what makes this mutable store live in memory.
    auto mutable_store =
        storage::LocalMutableStore::open(std::nullopt, rev::repository_mutable_options());
    if (!mutable_store) {
      return step_failed(std::move(mutable_store.error()), "creating in-memory mutable store");
    }
    handle->immutable_store = std::move(*immutable);
    handle->mutable_store = std::move(*mutable_store);
  } else {
    fs::path root(a.repository_path);
    if (root.is_relative()) {
      std::error_code ec;
      // A relative path is taken against the call's own working directory when it has one, and
      // otherwise against that of the process. If the latter cannot be read, root stays relative.
      const fs::path base =
          g.working_directory.empty() ? fs::current_path(ec) : fs::path(g.working_directory);
      if (!ec) root = base / root;
    }
    // Normalising is purely textual: "../r" under "/w/a" becomes "/w/r" without looking at the
    // disk or following links.
    root = root.lexically_normal();
    // A repository may keep its data under either of two folder names; the one picked here is also
    // the one named in the error below.
    const std::string_view name = rev::is_not_hvc_dir(root) ? rev::kVornFolder : rev::kHvcFolder;
    const fs::path folder = root / name;
    std::error_code ec;
    // The overload with an error code does not throw; a folder that cannot be examined yields
    // false and takes the same path as a missing one.
    if (!fs::is_directory(folder, ec)) {
      return check_failed("no vorn repository at " + facilities::text::path_to_utf8_lossy(root) +
                          " (missing " + std::string(name) + ")");
    }
    // Loaded before the stores because both of them are opened from it.
    auto config = rev::load_repository_config(folder / "config.toml");
    if (!config) return step_failed(std::move(config.error()), "loading repository config");
    auto immutable = rev::open_repository_immutable_store(limits, *config, folder, false);
    if (!immutable) return step_failed(std::move(immutable.error()), "opening immutable store");
    auto mutable_store = rev::open_repository_mutable_store(*config, folder);
    if (!mutable_store)
      return step_failed(std::move(mutable_store.error()), "opening mutable store");
    handle->immutable_store = std::move(*immutable);
    handle->mutable_store = std::move(*mutable_store);
  }
  if (a.has_remote_config) {
    // The stores are already open by now, but the handle has no id yet, so returning here simply
    // drops it.
    if (a.remote_config.remote_url.empty()) {
      return check_failed(
          "`remote_config.remote_url` must be non-empty when `has_remote_config != 0`");
    }
    auto remote = std::make_shared<RemoteStorage>();
    remote->remote_url = a.remote_config.remote_url;
    // An empty identity is left unset; remote_storage_connection later turns an unset one into
    // empty text for the connect options.
    if (!g.identity.empty()) remote->identity = g.identity;
    handle->remote = std::move(remote);
  }
  handle->offline = g.offline;
  handle->local = g.local;
  handle->remote_only = g.remote;
  // Registration comes last because from this point other calls can acquire the handle by its id.
  const std::uint64_t id = register_storage_handle(std::move(handle));
  // The returned status has no field set for the id, so the event is what tells the caller which
  // id to use.
  if (auto payload = event::encode_record(base::VornStorageOpenedEventData{id}))
    rev::emit_context_event("storageOpened", *payload);
  return {};
}

}  // namespace

CallStatus storage_open(VornStorageOpenArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](VornStorageOpenArgs& a) { return open_storage(a); });
}

}  // namespace vorn
