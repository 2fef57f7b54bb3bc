/*
 * Edits the layer records in a working tree's layer.toml and loads the states a record points to.
 * Edits take one path: lock the file, load it, find the record, let a callback change it and save
 * the whole configuration. set_layer_staged_revision uses that path to replace a staged hash.
 * load_layer_states doesn't read the file; it works from a Layer the caller already holds.
 */
#include "vorn-revision/layer/layer_states.hpp"

#include <system_error>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/config/layer_config_save.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "vorn_revision::layer";

es::Hash hash_of(const std::array<std::uint8_t, 32>& bytes) {
  es::Hash h;
  h.bytes = bytes;
  return h;
}

// Without this check an empty worktree would give the relative path ".vorn/layer.toml", which
// resolves against the process's current directory.
std::expected<fs::path, es::LayerError> working_tree(const Repository& repository) {
  if (repository.worktree.empty()) {
    return std::unexpected(es::LayerError::make(
        es::kinds::FileNotFound{"repository context has no working-tree path"}));
  }
  return repository.worktree;
}
}  // namespace

fs::path layer_config_path(const fs::path& worktree) {
  std::error_code ec;
  // The error_code overload returns false when the check fails instead of throwing, so an
  // unreadable or absent ".hvc" leads to ".vorn". Whether layer.toml exists is not checked here.
  const bool hvc = fs::is_directory(worktree / ".hvc", ec);
  return worktree / (hvc ? ".hvc" : ".vorn") / "layer.toml";
}

std::expected<LayerConfig, es::LayerError> load_layer_config(const fs::path& path) {
  return es::with_context<es::LayerError>(read_config<LayerConfig>(path),
                                          "Failed to load configuration");
}

// Returns false, with the file unwritten, when no record matches; errors are kept for locking,
// loading and saving. The callback runs while the lock is held and changes the loaded copy, which
// reaches the disk only through the save that follows.
std::expected<bool, es::LayerError> edit_layer_config_record(
    const fs::path& path, std::string_view target_path, const std::array<std::uint8_t, 16>& id,
    const std::function<void(Layer&)>& edit) {
  // Two edits of the file must not interleave their read and write.
  auto lock = es::with_context<es::LayerError>(lock_config(path), "Failed to load configuration");
  // The lock is a local that lives until the function returns, so it also covers the save.
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto config = load_layer_config(path);
  if (!config) return std::unexpected(std::move(config.error()));
  Layer* found = nullptr;
  for (auto& layer : config->layers) {
    // Both the path and the id must match, so a record for the same repository at another path is
    // left alone. With duplicates, the first one is edited.
    if (layer.target_path == target_path && layer.repository == id) {
      found = &layer;
      break;
    }
  }
  if (found == nullptr) return false;
  edit(*found);
  if (auto saved = save_layer_config(path, *config); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, kTarget,
                   "Saved layer config: " + layer_config_debug_text(*config));
  }
  return true;
}

std::expected<void, es::LayerError> set_layer_staged_revision(
    const Repository& repository, std::string_view target_path,
    const std::array<std::uint8_t, 16>& id, const es::Hash& staged) {
  auto root = working_tree(repository);
  if (!root) return std::unexpected(std::move(root.error()));
  auto edited = edit_layer_config_record(layer_config_path(*root), target_path, id,
                                         [&](Layer& layer) { layer.staged = staged.bytes; });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Here a missing record is an error, so the false from edit_layer_config_record becomes
  // LinkNotFound.
  if (!*edited) return std::unexpected(es::LayerError::make(es::kinds::LinkNotFound{}));
  return {};
}

std::expected<LayerStates, es::LayerError> load_layer_states(const Layer& layer,
                                                             const SharedRepository& repository) {
  LayerStates out;
  // Both hashes name states in the layer's own repository, so it is opened first and returned
  // along with the states.
  out.repository = open_linked_repository(repository, layer.repository);
  const es::Hash current = hash_of(layer.current);
  auto state = es::with_context<es::LayerError>(
      read_state_data(state_content_address(current), *out.repository),
      "Failed deserializing state");
  if (!state) return std::unexpected(std::move(state.error()));
  out.current = *state;
  const es::Hash staged = hash_of(layer.staged);
  // A zero staged hash means nothing is staged. In that case, or when staged equals current, both
  // fields share one state and the second read is saved; callers thus get a staged state on every
  // success.
  if (storage::is_zero_hash(staged) || staged == current) {
    out.staged = out.current;
    return out;
  }
  auto staged_state = es::with_context<es::LayerError>(
      read_state_data(state_content_address(staged), *out.repository),
      "Failed deserializing state");
  if (!staged_state) return std::unexpected(std::move(staged_state.error()));
  out.staged = *staged_state;
  return out;
}

}  // namespace vorn::revision
