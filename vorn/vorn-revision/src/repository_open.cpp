/*
 * Opens a repository folder, or creates a new one, and returns a Repository that owns the handles
 * to its stores, its connection slot and its write token. An open locks the folder, settles an
 * interrupted tree update, reads the ids and the config, starts the remote connection and only
 * then opens the stores, because upgrading an old store needs that connection. Creation writes the
 * ids, the stores, the first branch and its anchor, and saves the config last. Folder locks,
 * in-memory stores and branch services live in process-wide tables that the calls share.
 */
#include "vorn-revision/repository_open.hpp"

#include "vorn-io/deferred_sync.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/path_key.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/shared_store.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;
using facilities::text::path_to_utf8_lossy;

namespace {

constexpr std::string_view kTarget = "vorn_revision::repository";
void info(const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, m);
}

// Guards services_slot(). branch_services() hands out a copy, so the callbacks run without this
// mutex held.
std::mutex g_services_mu;
// Starts with the bodies over the branch records; tests put their own in.
BranchServices& services_slot() {
  // Allocated once and not deleted, so code that runs while the process shuts down can still use
  // it.
  static auto* s = new BranchServices(record_branch_services());
  return *s;
}

// The process-wide table of held repository locks (weakly, so the last Repository releases
// the file) and the mutexes that serialise the first locking of each folder. Only grows.
struct LockRegistry {
  // Guards both maps, and is not held during the wait for a folder's file lock.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::weak_ptr<RepositoryLock>> held;
  // One mutex for each path key. It stays in the map after the folder's lock is released, so later
  // openers serialise on the same one.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> opening;
};
LockRegistry& lock_registry() {
  static auto* r = new LockRegistry;
  return *r;
}

// An entry whose last Repository is gone gives nullptr, just like a folder that was not opened
// before.
std::shared_ptr<RepositoryLock> live_lock(LockRegistry& r, const std::string& key) {
  std::shared_lock lock(r.mu);
  auto it = r.held.find(key);
  return it == r.held.end() ? nullptr : it->second.lock();
}

// Gives openers in this process the same lock object while one is alive. It therefore keeps other
// processes out, but not other threads of this one; writers among those are told apart by the
// write token.
RepositoryResult<std::shared_ptr<RepositoryLock>> exclusive_access(
    const std::filesystem::path& folder) {
  LockRegistry& r = lock_registry();
  const std::string key = path_key(folder);
  if (auto held = live_lock(r, key)) return held;
  std::shared_ptr<std::mutex> opening;
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.opening.find(key); it != r.opening.end()) opening = it->second;
  }
  if (!opening) {
    // Another thread may have added the mutex since the shared lock was dropped, so the slot is
    // looked at again before one is made.
    std::unique_lock lock(r.mu);
    auto& slot = r.opening[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    opening = slot;
  }
  std::lock_guard serialise(*opening);
  // A thread that waited on the mutex finds the lock its predecessor made. Without this second
  // look it would try to lock a folder that its own process already holds.
  if (auto held = live_lock(r, key)) return held;
  // Waits while another process holds the folder.
  auto file = io::lock_dir(folder);
  if (!file) {
    return std::unexpected(es::RepositoryError::with_context(
        file.error(), "Failed to get exclusive access to repository"));
  }
  auto made = std::make_shared<RepositoryLock>(RepositoryLock{std::move(*file)});
  // The table is locked only to record the result, so a long wait for one folder does not hold up
  // opens of others.
  std::unique_lock lock(r.mu);
  r.held[key] = made;
  return made;
}

// Exactly the first 16 bytes of an identity file.
io::IoResult<std::array<std::uint8_t, 16>> read_16(const std::filesystem::path& path) {
  auto head = io::io_read_head(path, 16);
  if (!head) return std::unexpected(head.error());
  // A short file gives UnexpectedEof rather than NotFound, so open_instance fails on a truncated
  // instance file instead of taking it for a missing one. Bytes after the first 16 are ignored.
  if (head->bytes.size() < 16) {
    return std::unexpected(
        io::IoError::with_kind(io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  std::array<std::uint8_t, 16> out;
  std::memcpy(out.data(), head->bytes.data(), 16);
  return out;
}

// The in-memory stores of folders opened with the in-memory option; never emptied.
struct MemoryStores {
  std::mutex mu;
  // Keyed by the path key of the repository folder. The handles are copied out, so later in-memory
  // opens in this process work on the same stores.
  std::unordered_map<std::string, std::pair<ImmutableStoreHandle, MutableStoreHandle>> stores;
};
MemoryStores& memory_stores() {
  static auto* m = new MemoryStores;
  return *m;
}

std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// Replaces the whole set. An operation that has already taken its copy goes on with the earlier
// services.
void set_branch_services(BranchServices services) {
  std::lock_guard lock(g_services_mu);
  services_slot() = std::move(services);
}

BranchServices branch_services() {
  std::lock_guard lock(g_services_mu);
  return services_slot();
}

RepositoryResult<void> flush_stores(const Repository& r) {
  return es::with_context<es::RepositoryError>(
      flush_stores_in_order(r.immutable_store, r.mutable_store, true),
      "Failed to flush stores to disk");
}

namespace {

// Declared ahead because settle_before_read and open_instance call each other.
RepositoryResult<SharedRepository> open_instance(std::optional<WriteToken> token,
                                                 const std::filesystem::path& worktree,
                                                 OpenAccess access, bool admit_incomplete);

// A read of the tree must not meet an update that a killed run left half done: it would list
// that update's files as the user's changes. A write open settles it; a read open opens for
// writing first when the write token is free. The folder lock, held by the caller, keeps
// other processes out; a run of this process that holds the token is a writer that may be the
// update itself, and its record is left to it.
void settle_before_read(const std::filesystem::path& worktree, const std::filesystem::path& folder,
                        bool admit_incomplete) {
  if (worktree.empty() || !tree_update_recorded(folder)) return;
  auto ctx = current_execution_context();
  // A dry run must not change the tree, and an in-memory call does not work on the stores on disk,
  // so both leave the record alone.
  if (ctx && (ctx->globals.dry_run || ctx->globals.in_memory)) return;
  // Does not insist on the token: when it cannot be had, the read goes on and the record stays for
  // the writer.
  auto token = repository_try_acquire_write_token(worktree);
  if (!token) return;
  // The recursion ends here, since a write open does not call settle_before_read. The nested open
  // takes the folder lock that the caller holds from the registry, so it does not wait for itself.
  auto opened = open_instance(std::move(*token), worktree, OpenAccess::Write, admit_incomplete);
  // A failure is only logged, so that a repository that cannot be written can still be read.
  if (!opened) {
    info("Not settling an interrupted update before a read: " + opened.error().to_string());
    return;
  }
  // The nested repository goes away when this function returns, and the read open that follows
  // opens the stores anew, so the result is flushed first.
  if (auto flushed = flush_stores(**opened); !flushed)
    info("Failed to flush the settled update: " + flushed.error().to_string());
}

// Common body of the two public opens, which differ only in admit_incomplete. The lock and the
// handles are held by locals until the Repository takes them over, so an early return releases
// what was acquired so far.
RepositoryResult<SharedRepository> open_instance(std::optional<WriteToken> token,
                                                 const std::filesystem::path& worktree,
                                                 OpenAccess access, bool admit_incomplete) {
  const bool vorn = is_not_hvc_dir(worktree);
  const std::filesystem::path folder = worktree / (vorn ? kVornFolder : kHvcFolder);
  std::shared_ptr<RepositoryLock> lock;
  // NoDisk takes no folder lock, so the Repository it returns has a null lock.
  if (access != OpenAccess::NoDisk) {
    auto held = exclusive_access(folder);
    if (!held) return std::unexpected(std::move(held.error()));
    lock = std::move(*held);
  }
  // A clone that never finished holds only part of its tree: working on it would take the
  // missing files for deletions.
  if (!admit_incomplete && io::io_link_metadata(folder / kCloneIncompleteMarker)) {
    return std::unexpected(
        es::traced_error_from_message<es::RepositoryError>(kCloneIncompleteText));
  }
  // Runs before the ids, the config and the stores are read, so this open sees what the nested
  // write open changed.
  if (access == OpenAccess::Read) settle_before_read(worktree, folder, admit_incomplete);
  auto id = es::with_context<es::RepositoryError>(read_16(folder / "id"), "Repository not found");
  if (!id) return std::unexpected(std::move(id.error()));
  InstanceId instance;
  // A missing instance file leaves the id zero for settle_instance_id further down. Other read
  // errors end the open, since replacing an id that exists but could not be read would give the
  // folder a second identity.
  if (auto read = read_16(folder / "instance")) {
    instance.bytes = *read;
  } else if (read.error().kind() == io::IoErrorKind::NotFound) {
    // Settling a new instance id needs the folder's own stores, which a NoDisk open does not have.
    if (access == OpenAccess::NoDisk) {
      return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
          "Repository requires migration, open with disk access first"));
    }
  } else {
    return std::unexpected(es::RepositoryError::with_context(read.error(), "Repository not found"));
  }

  auto ctx = current_execution_context();
  const VornCallGlobals options = ctx ? ctx->globals : VornCallGlobals{};
  auto loaded = es::with_context<es::RepositoryError>(
      load_repository_config(folder / "config.toml"), "Failed to load config file");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  RepositoryConfig config = std::move(*loaded);

  // The first source that has an identity wins: the one given for this call, then the repository
  // config, then a connection that already exists for the remote. The last is skipped when
  // offline.
  std::optional<std::string> identity;
  if (!options.identity.empty()) {
    info("Using given identity: " + options.identity);
    identity = options.identity;
  } else if (config.identity) {
    info("Using repository config identity: " + *config.identity);
    identity = config.identity;
  } else if (!options.offline && config.remote()) {
    const RemoteConnector connector = remote_connector();
    if (connector.cached) {
      // Only looks for an existing connection; no new one is made just to learn an identity.
      if (auto c = connector.cached(*config.remote(), *id); c && !c->identity().empty()) {
        info("Using cached auth identity: " + c->identity());
        identity = c->identity();
        // Only a write open may change the config file. Other opens use the identity for this run
        // and look it up again next time.
        if (access == OpenAccess::Write) {
          config.identity = identity;
          (void)save_repository_config(folder / "config.toml", config);  // best effort
        }
      }
    }
  }
  // An identity setting that the call already has is left as it is.
  if (ctx && identity && ctx->read_identity_setting().empty()) {
    ctx->write_identity_setting(*identity);
  }

  // Given the identity chosen above, so it has to come after that choice. The result goes into the
  // connection slot once the stores are open.
  ConnectionDecision decision =
      start_remote_connection(*id, options.offline, config, identity.value_or(""));
  // Read and NoDisk opens pass true for the first argument, and a dry run counts the same as
  // no_gc.
  const auto limits = store_maintenance_limits(access != OpenAccess::Write,
                                               options.no_gc || options.dry_run, config.store);
  ImmutableStoreHandle immutable;
  MutableStoreHandle mutable_store;
  // The stores are new and empty at each NoDisk open and are not put in the cache. The ids and the
  // config above are still read from the folder.
  if (access == OpenAccess::NoDisk) {
    auto stores = create_in_memory_stores();
    if (!stores) return std::unexpected(std::move(stores.error()));
    std::tie(immutable, mutable_store) = std::move(*stores);
  } else if (options.in_memory) {
    MemoryStores& cache = memory_stores();
    const std::string key = path_key(folder);
    {
      std::lock_guard l(cache.mu);
      if (auto it = cache.stores.find(key); it != cache.stores.end()) {
        std::tie(immutable, mutable_store) = it->second;
      }
    }
    // Both handles are set together from the cache, so testing one is enough to know that the
    // entry was found.
    if (immutable) {
      info("Reusing cached in-memory stores");
    } else {
      auto stores = create_in_memory_stores();
      if (!stores) return std::unexpected(std::move(stores.error()));
      std::tie(immutable, mutable_store) = *stores;
      std::lock_guard l(cache.mu);
      cache.stores[key] = std::move(*stores);
    }
  } else {
    auto i = open_repository_immutable_store(limits, config, folder, store_verify_write(config));
    if (!i) return std::unexpected(std::move(i.error()));
    immutable = std::move(*i);
    auto m = open_repository_mutable_store(config, folder);
    if (!m) return std::unexpected(std::move(m.error()));
    mutable_store = std::move(*m);
  }
  auto filters = load_repository_filters(worktree);

  // The pending connection goes into the slot as it is; only the upgrade below asks for the
  // connection during the open.
  std::shared_ptr<ConnectionSlot> slot =
      decision.no_remote ? ConnectionSlot::none()
                         : ConnectionSlot::pending(decision.pending, decision.endpoint);
  // An old store cannot be upgraded without the server, so opening it with no connection fails
  // here, for reads as well.
  if (mutable_store->needs_upgrade()) {
    info("Upgrading local mutable store");
    auto connection = slot->connection();
    if (!connection) {
      return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
          "Unable to upgrade local store to current client, need a connection to server"));
    }
    const BranchServices services = branch_services();
    // The handle is dropped before the store is opened again, and the upgraded one likewise before
    // the third open. The Repository thus gets a store that was opened after the upgrade finished,
    // and the folder's store is not held open twice by this function.
    mutable_store.reset();
    auto reopened = open_repository_mutable_store(config, folder);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    if (auto up = es::with_context<es::RepositoryError>(
            upgrade_mutable_store(*reopened, immutable, *connection, *id, services.upgrade_probes),
            "Failed to create local store");
        !up) {
      return std::unexpected(std::move(up.error()));
    }
    reopened->reset();
    auto third = open_repository_mutable_store(config, folder);
    if (!third) return std::unexpected(std::move(third.error()));
    mutable_store = std::move(*third);
    info("Upgraded local mutable store");
    const std::string url = (*connection)->remote_url();
    const std::string who = (*connection)->identity();
    // Takes over the address and identity of the connection that did the upgrade when either
    // differs from the config. An empty identity does not replace a configured one, and without
    // write access only the copy in memory changes.
    if (!url.empty() &&
        (url != config.remote_url.value_or("") || who != config.identity.value_or(""))) {
      config.remote_url = url;
      if (!who.empty()) config.identity = who;
      if (access == OpenAccess::Write) (void)save_repository_config(folder / "config.toml", config);
    }
    // The connection is already at hand, so the slot is replaced by one that has nothing left to
    // wait for.
    slot = ConnectionSlot::established(*connection);
  }

  // Covers the folder without an instance file. It comes this late because it needs both stores,
  // in their upgraded form.
  if (instance.is_zero()) {
    auto settled = settle_instance_id(worktree, folder, *id, immutable, mutable_store);
    if (!settled) return std::unexpected(std::move(settled.error()));
    instance = *settled;
  }
  auto repository = std::make_shared<Repository>();
  repository->worktree = worktree;
  repository->immutable_store = std::move(immutable);
  repository->mutable_store = std::move(mutable_store);
  repository->connection = std::move(slot);
  repository->filters = std::move(filters);
  repository->repository_id = *id;
  repository->instance_id = instance;
  repository->vorn_folder = vorn;
  // From here the lock lives as long as the Repository. The registry holds it weakly, so the
  // folder is released with the last one that shares it.
  repository->lock = std::move(lock);
  repository->write_token = std::move(token);
  repository->flag_c = true;
  repository->no_cache = !options.cache;
  repository->direct_write = config.direct_write();
  // Depends on the token, not on the access mode, and a failure here fails the open.
  if (repository->write_token) {
    if (auto done = complete_write_open(*repository); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  SharedRepository opened(std::move(repository));
  // An update of the tree that a killed or failed run left half done is finished or undone
  // before anything reads the tree. Only with the write token: no other run of this process
  // holds it, and no other process holds the folder.
  if (opened->write_token && !opened->worktree.empty() && !options.dry_run && !options.in_memory &&
      access == OpenAccess::Write) {
    settle_interrupted_update(opened);
  }
  return opened;
}

}  // namespace

// Refuses a folder that still has the incomplete-clone marker.
RepositoryResult<SharedRepository> open_repository_instance(std::optional<WriteToken> token,
                                                            const std::filesystem::path& worktree,
                                                            OpenAccess access) {
  return open_instance(std::move(token), worktree, access, false);
}

// For the clone itself: create_repository leaves the marker in the folder, so
// open_repository_instance would refuse it until the marker is gone.
RepositoryResult<SharedRepository> open_cloning_repository_instance(
    std::optional<WriteToken> token, const std::filesystem::path& worktree, OpenAccess access) {
  return open_instance(std::move(token), worktree, access, true);
}

// Stops at the first failure and removes nothing that it has written, so a later try in the same
// worktree meets RepositoryAlreadyExists. The exception is an empty folder left by a clone, which
// is cleared first.
RepositoryResult<SharedRepository> create_repository(const CreateRepositoryInputs& in,
                                                     const WriteToken& token) {
  // Asked between steps, so a cancellation takes effect after the step in progress, not within it.
  auto stopped = [&]() -> std::optional<es::RepositoryError> {
    if (!in.stop.is_cancelled()) return std::nullopt;
    return es::traced_error_from_message<es::RepositoryError>("repository create stopped");
  };
  if (in.mark_clone_incomplete) {
    // A clone killed after it made the folder and before its incomplete mark was in it left an
    // empty folder and nothing else: it holds nothing of anybody's, and rmdir takes it only
    // while it is empty.
    std::error_code ec;
    const auto left = in.worktree / kVornFolder;
    // symlink_status does not follow links, so a link to an empty directory is left alone. The
    // result of the removal is ignored because the check below reports a folder that is still
    // there.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(left, ec)) &&
        std::filesystem::is_empty(left, ec) && !ec) {
      (void)io::io_remove_dir(left);
    }
  }
  // An entry under either name refuses the create, whatever its type. This must come before the
  // folder is made below, or it would find its own.
  for (std::string_view name : {kHvcFolder, kVornFolder}) {
    if (io::io_file_metadata(in.worktree / name)) {
      return std::unexpected(es::RepositoryError::make(
          es::kinds::RepositoryAlreadyExists{path_to_utf8_lossy(in.worktree)}));
    }
  }
  const std::filesystem::path folder = in.worktree / kVornFolder;
  if (in.mark_clone_incomplete) {
    if (auto made = io::io_create_dir_all(folder); !made) {
      return std::unexpected(es::RepositoryError::with_context(
          made.error(),
          "Failed to create repository, unable to create directory " + path_to_utf8_lossy(folder)));
    }
    // Synced with both folders before the next write: no crash leaves a folder without it.
    io::IoResult<void> marked;
    if (auto w = io::io_write_file(folder / kCloneIncompleteMarker, std::span<const std::uint8_t>(),
                                   true);
        !w) {
      marked = std::unexpected(std::move(w.error()));
    }
    // The order runs from the inside out: the marker file, then the folder that lists it, then the
    // worktree that lists the folder. Each sync is tried only if the one before it succeeded.
    if (marked) marked = io::io_sync_folder(folder);
    if (marked) marked = io::io_sync_folder(in.worktree);
    if (!marked) {
      return std::unexpected(es::RepositoryError::with_context(
          marked.error(), "Failed to create repository, unable to mark the clone in " +
                              path_to_utf8_lossy(folder)));
    }
  }
  // Nothing of a new repository is promised before its end: its files are flushed in one
  // pass there, side by side, instead of each in turn as it is written.
  std::optional<io::DeferredSync> deferred;
  // Begun only after the marker is in place, so that the marker's own syncs are not put off with
  // the rest.
  if (in.flush) deferred.emplace(folder);
  // A marked clone has the folder by now; for other creates this is where it is made.
  if (auto made = io::io_create_dir_all(folder); !made) {
    return std::unexpected(es::RepositoryError::with_context(
        made.error(),
        "Failed to create repository, unable to create directory " + path_to_utf8_lossy(folder)));
  }
  if (auto w = io::io_write_file(folder / "id", in.repository_id, true); !w) {
    return std::unexpected(es::RepositoryError::with_context(
        w.error(), "Failed to write local repository state in created tracking directory " +
                       path_to_utf8_lossy(folder / "id")));
  }
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  // Each create draws a new instance id, while the repository id comes from the caller. Two clones
  // of one repository thus share the first and differ in the second.
  const InstanceId instance = InstanceId::generate();
  if (auto w = write_instance_file(folder / "instance", instance); !w) {
    return std::unexpected(es::RepositoryError::with_context(
        w.error(), "Failed to write local repository state: failed to write instance ID"));
  }
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  auto ctx = current_execution_context();
  const bool call_in_memory = ctx && ctx->globals.in_memory;
  ImmutableStoreHandle immutable;
  MutableStoreHandle mutable_store;
  if (in.call_only_stores || call_in_memory) {
    auto stores = create_in_memory_stores();
    if (!stores) return std::unexpected(std::move(stores.error()));
    std::tie(immutable, mutable_store) = *stores;
    // Stores for this call only go away with their Repository. Those of an in-memory call are
    // cached under the folder, where a later in-memory open finds them. With both set, the
    // call-only rule wins.
    if (!in.call_only_stores) {
      MemoryStores& cache = memory_stores();
      std::lock_guard l(cache.mu);
      cache.stores[path_key(folder)] = std::move(*stores);
    }
  } else {
    // The shared store has to be there before the repository's stores are opened from the same
    // config.
    if (auto shared = es::with_context<es::RepositoryError>(ensure_shared_store(in.config),
                                                            "Failed to create shared store");
        !shared) {
      return std::unexpected(std::move(shared.error()));
    }
    auto i =
        open_repository_immutable_store(storage::MaintenanceSettings{}, in.config, folder, true);
    if (!i) return std::unexpected(std::move(i.error()));
    immutable = std::move(*i);
    auto m = open_repository_mutable_store(in.config, folder);
    if (!m) return std::unexpected(std::move(m.error()));
    mutable_store = std::move(*m);
  }
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  auto repository = std::make_shared<Repository>();
  repository->worktree = in.worktree;
  repository->immutable_store = std::move(immutable);
  repository->mutable_store = std::move(mutable_store);
  // The new Repository starts without a connection and with empty filters; an open reads these
  // from the config and the worktree.
  repository->connection = ConnectionSlot::none();
  repository->filters = std::make_shared<RepositoryFilters>();
  repository->repository_id = in.repository_id;
  repository->instance_id = instance;
  repository->write_token = token;
  // Works from the Repository itself, so the ids and both stores must be set before this call.
  if (auto reg = es::with_context<es::RepositoryError>(register_instance(*repository),
                                                       "Failed to create local store");
      !reg) {
    return std::unexpected(std::move(reg.error()));
  }
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  const BranchServices services = branch_services();
  // A missing lookup service or a lookup without a result counts as no such branch. The check
  // matters because the stores may already hold a branch of that name, which is then left
  // unchanged.
  const bool exists = services.find_branch_by_name &&
                      services.find_branch_by_name(*repository, in.branch_name).has_value();
  if (!exists) {
    // An error only when a record has to be written; a branch that was found needs no update
    // service.
    if (!services.update_branch) {
      return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
          "Failed to create branch: no branch records are available"));
    }
    if (auto b = es::with_context<es::RepositoryError>(
            services.update_branch(*repository, BranchUpdate{in.branch_id,
                                                             in.branch_name,
                                                             in.config.identity.value_or(""),
                                                             now_unix_millis(),
                                                             {},
                                                             false}),
            "Failed to create branch");
        !b) {
      return std::unexpected(std::move(b.error()));
    }
  }
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  // Comes after the branch step, so that a new branch has its record before the anchor names its
  // id.
  if (auto a = es::with_context<es::RepositoryError>(
          store_current_branch_anchor(*repository, in.branch_id),
          "Failed to serialize repository anchor");
      !a) {
    return std::unexpected(std::move(a.error()));
  }
  if (auto e = stopped()) return std::unexpected(std::move(*e));
  // Saved after the branch and the anchor, so a create that stops earlier leaves no config file
  // from this step.
  if (auto saved = es::with_context<es::RepositoryError>(
          save_repository_config(folder / "config.toml", in.config), "Failed to save config file");
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (in.flush) {
    // The stores are flushed while the deferred sync is still active, so finish() comes last and
    // covers what that flush writes. The deferred object exists exactly when in.flush is set,
    // which makes the access below valid.
    if (auto f = flush_stores(*repository); !f) return std::unexpected(std::move(f.error()));
    if (auto d = deferred->finish(); !d) {
      return std::unexpected(es::RepositoryError::with_context(
          d.error(), "Failed to flush repository folder " + path_to_utf8_lossy(folder)));
    }
  }
  return SharedRepository(std::move(repository));
}

}  // namespace vorn::revision
