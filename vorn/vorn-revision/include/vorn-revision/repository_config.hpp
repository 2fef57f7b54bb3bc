#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/store_config.hpp"

namespace vorn::revision {

// The table `shared_store_to_use` (older name `global_store_to_use`).
struct SharedStoreToUseConfig {
  std::optional<bool> use_shared_store;          // older key: use_global_store
  std::optional<std::string> shared_store_path;  // older key: global_store_path

  friend bool operator==(const SharedStoreToUseConfig&, const SharedStoreToUseConfig&) = default;
};

// The table `file`.
struct FileConfig {
  std::optional<bool> direct_write;
  std::optional<bool> flush_write;

  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

// The record of a repository's "config.toml". The default record is what a missing file
// yields; it serialises to the empty text.
struct RepositoryConfig {
  // An empty text means the same as an absent one: no remote.
  std::optional<std::string> remote_url;
  std::optional<std::string> identity;
  std::optional<SharedStoreToUseConfig> shared_store_to_use;
  std::optional<StoreConfig> store;
  std::optional<FileConfig> file;

  friend bool operator==(const RepositoryConfig&, const RepositoryConfig&) = default;

  // The remote address, or nothing when it is absent or empty.
  std::optional<std::string_view> remote() const;
  // Whether the repository keeps its stores in a shared store.
  bool uses_shared_store() const {
    return shared_store_to_use && shared_store_to_use->use_shared_store.value_or(false);
  }
  // Whether the repository instance writes files directly.
  bool direct_write() const { return file && file->direct_write.value_or(false); }

  // The record a new repository writes: its remote and identity, the shared-store choice
  // when one was made, the default store settings and both file switches off.
  static RepositoryConfig for_new_repository(std::optional<std::string> remote_url,
                                             std::optional<std::string> identity,
                                             std::optional<SharedStoreToUseConfig> shared);
};

// One entry of `layers` in "layer.toml".
struct Layer {
  std::string target_path;
  std::string source_path;
  std::array<std::uint8_t, 16> repository{};
  std::optional<std::string> metadata;
  std::array<std::uint8_t, 32> current{};
  std::array<std::uint8_t, 32> staged{};

  friend bool operator==(const Layer&, const Layer&) = default;
};

// The record of "layer.toml".
struct LayerConfig {
  std::vector<Layer> layers;

  friend bool operator==(const LayerConfig&, const LayerConfig&) = default;
};

// TOML text of the records, and back. Errors are the writer's or reader's message; the
// reader's names the field and the place in the text.
std::expected<std::string, std::string> serialize_repository_config(const RepositoryConfig& c);
std::expected<RepositoryConfig, std::string> deserialize_repository_config(std::string_view text);
std::expected<std::string, std::string> serialize_layer_config(const LayerConfig& c);
std::expected<LayerConfig, std::string> deserialize_layer_config(std::string_view text);

}  // namespace vorn::revision
