#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// "layer.toml" in the repository folder of `worktree`: under ".hvc" when that folder exists,
// else ".vorn".
std::filesystem::path layer_config_path(const std::filesystem::path& worktree);

// The layers in `path`; no file is no layers. Read and parse failures come back under
// "Failed to load configuration".
std::expected<LayerConfig, error_set::LayerError> load_layer_config(
    const std::filesystem::path& path);

// Runs `edit` on the first layer at `target_path` (byte for byte) of repository `id` in the
// "layer.toml" at `path`, under the file's lock, and writes the file back whole (failures under
// "Failed to save configuration"); logs "Saved layer config: {toml}". False when no layer
// matches (nothing written): each caller names that case with its own kind.
std::expected<bool, error_set::LayerError> edit_layer_config_record(
    const std::filesystem::path& path, std::string_view target_path,
    const std::array<std::uint8_t, 16>& id, const std::function<void(Layer&)>& edit);

// Records `staged` as the staged revision of the first layer at `target_path` (byte for byte)
// of repository `id`, under the file's lock, and writes the file back whole. A repository
// without a working tree: FileNotFound "repository context has no working-tree path"; no such
// layer: LinkNotFound (nothing written). Logs "Saved layer config: {toml}".
std::expected<void, error_set::LayerError> set_layer_staged_revision(
    const Repository& repository, std::string_view target_path,
    const std::array<std::uint8_t, 16>& id, const error_set::Hash& staged);

// A layer's repository and its current and staged states (the same state when nothing is
// staged: `staged` all zero or equal to `current`). Read failures under "Failed deserializing
// state".
struct LayerStates {
  SharedRepository repository;
  SharedState current;
  SharedState staged;
};
std::expected<LayerStates, error_set::LayerError> load_layer_states(
    const Layer& layer, const SharedRepository& repository);

}  // namespace vorn::revision
