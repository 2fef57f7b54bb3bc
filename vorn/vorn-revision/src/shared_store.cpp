/*
 * Works out where the shared store for a repository's remote lives, creates or adopts it, and
 * hands out its folder. A folder for the remote is resolved first, from the configured path or the
 * global config, and the store is a subfolder of it. ensure_shared_store is the writing path: it
 * finishes a store left without configuration, moves over an older one from the parent folder, or
 * makes a new one, and may then record the location. locate_shared_store creates nothing and
 * returns a store only after comparing its remote with the repository's.
 */
#include "vorn-revision/shared_store.hpp"

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/global_config.hpp"
#include "vorn-revision/store_selection.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using facilities::text::path_to_utf8_lossy;

namespace {
constexpr std::string_view kTarget = "vorn_revision::shared_store";

// A failed metadata call of any kind counts as absent, so an unreadable entry looks the same as a
// missing one.
bool entry_exists(const std::filesystem::path& p) { return io::io_file_metadata(p).has_value(); }

es::SharedStoreError message(std::string_view text) {
  return es::traced_error_from_message<es::SharedStoreError>(text);
}

// Writes the store's configuration for the remote.
SharedStoreResult<void> save_store_config(const std::filesystem::path& store_folder,
                                          const std::optional<std::string>& remote_url) {
  SharedStoreConfig record{remote_url, storage::default_store_config()};
  return es::with_context<es::SharedStoreError>(
      write_config(store_folder / "shared_store.toml", record), "saving shared store config");
}

// Opens both stores once in the folder and writes the configuration last. The order matters:
// ensure_shared_store takes a store folder with a configuration as complete, so writing it earlier
// would hide a creation that failed halfway.
SharedStoreResult<void> create_shared_store(const std::filesystem::path& store_folder,
                                            const std::optional<std::string>& remote_url) {
  const storage::MaintenanceSettings limits = store_maintenance_limits(false, false, std::nullopt);
  auto immutable = storage::LocalImmutableStore::open(
      storage::MaintenanceSettings{limits.max_capacity, limits.max_size, std::nullopt,
                                   std::nullopt},
      repository_immutable_options(false), store_folder);
  if (!immutable) {
    return std::unexpected(
        es::with_context<es::SharedStoreError>(std::move(immutable), "creating immutable store")
            .error());
  }
  auto mutable_store = storage::LocalMutableStore::open(store_folder, repository_mutable_options());
  if (!mutable_store) {
    return std::unexpected(
        es::with_context<es::SharedStoreError>(std::move(mutable_store), "creating mutable store")
            .error());
  }
  // The record is {"path": ...}: a bare text would fail the event where it is decoded.
  emit_context_event(
      "sharedStoreCreate",
      facilities::json::dump_lossy(nlohmann::json{{"path", path_to_utf8_lossy(store_folder)}}));
  // Both stores are released before the repository opens them again.
  return save_store_config(store_folder, remote_url);
}

// Takes over a store of the same remote that lies directly in `parent`.
SharedStoreResult<bool> migrate_legacy_shared_store(const std::filesystem::path& parent,
                                                    const std::filesystem::path& store_folder,
                                                    const std::optional<std::string>& remote_url) {
  // With a remote folder /s/key the parent is /s, so /s/shared_store or /s/global_store is looked
  // for and ends up as /s/key/shared_store. Finding none yields false, not an error.
  auto legacy = find_shared_store_folder(parent);
  if (!legacy) return false;
  auto config = load_shared_store_config(*legacy);
  // A configuration that does not load is treated as having no remote and goes through the same
  // comparison.
  const std::optional<std::string> legacy_remote = config ? config->remote_url : std::nullopt;
  auto same = remote_urls_match(legacy_remote, remote_url);
  // A comparison that fails counts as a mismatch: the old store stays where it is and the caller
  // creates a new one.
  if (!same || !*same) return false;
  const std::filesystem::path remote_folder = store_folder.parent_path();
  // A rename does not create missing folders, so the target's parent must exist first.
  if (auto made = io::io_create_dir_all(remote_folder); !made) {
    return std::unexpected(es::traced_error_with_context<es::SharedStoreError>(
        made.error(), "creating shared store directory " + path_to_utf8_lossy(remote_folder)));
  }
  if (auto moved = io::io_rename(*legacy, store_folder); !moved) {
    return std::unexpected(es::traced_error_with_context<es::SharedStoreError>(
        moved.error(), "migrating legacy shared store " + path_to_utf8_lossy(*legacy) + " to " +
                           path_to_utf8_lossy(store_folder)));
  }
  return true;
}

}  // namespace

// Returns the folder for the remote, not the store inside it; find_shared_store_folder does that
// last step. Both branches need a remote url, but a bad path or an unloadable global config is
// reported before a missing url.
SharedStoreResult<std::filesystem::path> resolve_shared_store_path(
    const std::optional<std::string>& shared_store_path,
    const std::optional<std::string>& remote_url) {
  if (shared_store_path) {
    auto abs = es::with_context<es::SharedStoreError>(absolute_path_in_context(*shared_store_path),
                                                      "resolving shared store path");
    if (!abs) return std::unexpected(std::move(abs.error()));
    if (!remote_url) return std::unexpected(message("no remote url"));
    // The key names a subfolder, so one configured path can hold stores for several remotes. It is
    // sanitized first so that it can serve as a single path component.
    return *abs / sanitize_path_component(remote_url_key(*remote_url));
  }
  auto global =
      es::with_context<es::SharedStoreError>(GlobalConfig::load(), "loading global config");
  if (!global) return std::unexpected(std::move(global.error()));
  if (!remote_url) return std::unexpected(message("no remote url"));
  return es::with_context<es::SharedStoreError>(global->shared_store_path(*remote_url),
                                                "getting shared store path");
}

SharedStoreResult<std::filesystem::path> find_shared_store_folder(
    const std::filesystem::path& remote_folder) {
  // The order is the priority: when both names exist, shared_store wins.
  for (const char* name : {"shared_store", "global_store"}) {
    if (entry_exists(remote_folder / name)) return remote_folder / name;
  }
  return std::unexpected(es::SharedStoreError::make(
      es::kinds::SharedStoreNotFound{path_to_utf8_lossy(remote_folder)}));
}

SharedStoreResult<void> ensure_shared_store(const RepositoryConfig& config) {
  if (!config.uses_shared_store()) return {};
  const auto& chosen = config.shared_store_to_use->shared_store_path;
  auto remote_folder = resolve_shared_store_path(chosen, config.remote_url);
  if (!remote_folder) return std::unexpected(std::move(remote_folder.error()));
  // The lookup fails only when neither folder is found, so its error is dropped and simply means
  // that a store has to be made.
  if (auto found = find_shared_store_folder(*remote_folder)) {
    // A creation that stopped before its configuration was saved left a store nobody can
    // open; it is finished for this remote.
    if (!entry_exists(*found / "shared_store.toml") && !entry_exists(*found / "global.toml")) {
      if (base::log_level_enabled(base::kLogWarn)) {
        base::vorn_log(
            base::kLogWarn, kTarget,
            "Completing shared store without configuration at " + path_to_utf8_lossy(*found));
      }
      return save_store_config(*found, config.remote_url);
    }
    // Either configuration file is enough to get here. Its remote is not compared with the
    // repository's; locate_shared_store does that.
    return {};
  }
  const std::filesystem::path store_folder = *remote_folder / "shared_store";
  bool taken_over = false;
  // A filesystem root is its own parent: for / the second test fails and no legacy store is looked
  // for.
  if (remote_folder->has_parent_path() && remote_folder->parent_path() != *remote_folder) {
    auto migrated =
        migrate_legacy_shared_store(remote_folder->parent_path(), store_folder, config.remote_url);
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    taken_over = *migrated;
  }
  if (!taken_over) {
    if (base::log_level_enabled(base::kLogError)) {
      base::vorn_log(base::kLogError, kTarget,
                     "Creating new shared store for remote " + config.remote_url.value_or("") +
                         " in shared store at " + path_to_utf8_lossy(store_folder));
    }
    if (auto made = create_shared_store(store_folder, config.remote_url); !made) return made;
  }
  // The default is recorded only for a location taken from the global config, not for an
  // explicitly configured one, and only when the folder is valid UTF-8 and so can be written as
  // text.
  if (chosen || !config.remote_url || !facilities::text::is_valid_utf8(remote_folder->string())) {
    return {};
  }
  // The config is read again under the lock, and the same lock is handed to save, so the read, the
  // change and the write form one unit.
  auto locked =
      es::with_context<es::SharedStoreError>(GlobalConfig::load_locked(), "loading global config");
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto& [global, lock] = *locked;
  if (auto set = es::with_context<es::SharedStoreError>(
          global.set_default_shared_store(*config.remote_url, *remote_folder),
          "setting default shared store path");
      !set) {
    return set;  // the lock is released with `locked`
  }
  return es::with_context<es::SharedStoreError>(GlobalConfig::save(global, std::move(lock)),
                                                "saving global config");
}

SharedStoreResult<std::optional<std::filesystem::path>> locate_shared_store(
    const RepositoryConfig& config) {
  // A repository without a shared store is a success with an empty optional, distinct from the
  // error for a store that is missing.
  if (!config.uses_shared_store()) return std::optional<std::filesystem::path>{};
  auto remote_folder =
      resolve_shared_store_path(config.shared_store_to_use->shared_store_path, config.remote_url);
  if (!remote_folder) return std::unexpected(std::move(remote_folder.error()));
  auto store_folder = find_shared_store_folder(*remote_folder);
  if (!store_folder) return std::unexpected(std::move(store_folder.error()));
  auto store_config = load_shared_store_config(*store_folder);
  // The load error itself is replaced: the caller sees SharedStoreNotFound with the store folder,
  // whereas a missing store folder reports the remote folder.
  if (!store_config) {
    return std::unexpected(es::SharedStoreError::make(
        es::kinds::SharedStoreNotFound{path_to_utf8_lossy(*store_folder)}));
  }
  auto same = remote_urls_match(store_config->remote_url, config.remote_url);
  if (!same) return std::unexpected(es::convert<es::SharedStoreError>(std::move(same.error())));
  if (!*same) {
    return std::unexpected(es::traced_error_from_string<es::SharedStoreError>(
        "Loading the shared store for a repo with remote url \"" + *config.remote_url +
        "\" but the shared store had the remote url \"" + *store_config->remote_url + "\""));
  }
  return std::optional<std::filesystem::path>(*store_folder);
}

}  // namespace vorn::revision
