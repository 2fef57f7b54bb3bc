#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-revision/config_file.hpp"

namespace vorn::revision {

// The text under which a remote is filed: the address without its trailing "/" characters
// and without everything up to and including the first "://".
std::string remote_url_key(std::string_view remote_url);
// Whether a shared store's remote and a repository's remote name the same remote. Fails with
// "No shared store remote URL" / "No repository remote URL" when one is absent.
ConfigResult<bool> remote_urls_match(const std::optional<std::string>& shared_store_remote,
                                     const std::optional<std::string>& repository_remote);

// A text made usable as one folder name: '"', '*', '/', ':', '<', '>', '?', '\', '|' and
// the control characters become '_'. A text that would name the folder itself or its
// parent (empty, ".", "..", only dots) becomes as many '_' as it has characters (at least
// one), so no remote folder can lie outside the folder it is made in.
std::string sanitize_path_component(std::string_view text);

// A path made absolute: normalised and, when relative, joined to the running call's working
// folder or else the process's current folder.
ConfigResult<std::filesystem::path> absolute_path_in_context(const std::filesystem::path& path);

// "$VORN_GLOBAL_PATH/config/config.toml", else the per-user local folder's
// "Vask Games/vorn/config/config.toml"; the folder is created when missing.
ConfigResult<std::filesystem::path> global_config_path();
// The remote's default remote folder in the global data folder (created when missing): the
// folder named by the remote key, or an older folder named with the scheme kept when only
// that one exists.
ConfigResult<std::filesystem::path> default_shared_store_path(std::string_view remote_url);
// Creates the folder and its parents unless something exists at the path.
ConfigResult<void> create_global_dir(const std::filesystem::path& folder);

struct DefaultSharedStoreConfigValue {
  std::string path_to_store;
  friend bool operator==(const DefaultSharedStoreConfigValue&,
                         const DefaultSharedStoreConfigValue&) = default;
};

// The per-user global configuration.
struct GlobalConfig {
  // Ordered by the bytes of the key.
  std::map<std::string, DefaultSharedStoreConfigValue> default_shared_stores;
  std::optional<bool> use_shared_store_automatically;

  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;

  // The record as stored (keys as written), without a lock.
  static ConfigResult<GlobalConfig> load();
  // The record with its keys normalised to remote keys (the first in key order wins), with
  // the held lock of the file for a following save.
  static ConfigResult<std::pair<GlobalConfig, io::FileLock>> load_locked();
  // Writes the record and releases the lock, whether the write succeeded or not.
  static ConfigResult<void> save(const GlobalConfig& config, io::FileLock lock);

  // The remote folder for the remote: the recorded one made absolute ("bad path" when that
  // fails), else the default one.
  ConfigResult<std::filesystem::path> shared_store_path(std::string_view remote_url) const;
  // Records `folder` (as given) as the remote's folder; "bad path" for a folder that is not
  // UTF-8, leaving the record unchanged.
  ConfigResult<void> set_default_shared_store(std::string_view remote_url,
                                              const std::filesystem::path& folder);
};

template <>
struct ConfigFormat<GlobalConfig> {
  static std::expected<std::string, std::string> to_text(const GlobalConfig& c);
  static std::expected<GlobalConfig, std::string> from_text(std::string_view t);
};

// "shared_store.toml" of a shared store (older name "global.toml").
struct SharedStoreConfig {
  std::optional<std::string> remote_url;
  std::optional<StoreConfig> store_config;
  friend bool operator==(const SharedStoreConfig&, const SharedStoreConfig&) = default;
};

template <>
struct ConfigFormat<SharedStoreConfig> {
  static std::expected<std::string, std::string> to_text(const SharedStoreConfig& c);
  static std::expected<SharedStoreConfig, std::string> from_text(std::string_view t);
};

// The store folder's configuration; a folder with only the older file has it rewritten under
// the current name and the older one removed. Neither file: SharedStoreNotFound for the
// folder.
std::expected<SharedStoreConfig, error_set::SharedStoreError> load_shared_store_config(
    const std::filesystem::path& store_folder);

// Removes a file or folder, retrying once with write permission restored. A missing path
// counts as removed.
ConfigResult<void> remove_path_with_retry(const std::filesystem::path& path);

}  // namespace vorn::revision
