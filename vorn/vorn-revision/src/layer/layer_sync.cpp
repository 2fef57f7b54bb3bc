/*
 * Moves layers from their current revision to a target revision and then records the result, with
 * helpers that render layers as text for the log. For each target, sync_layers checks the
 * configured paths, reads both states from the layer's repository, has the files changed and
 * finally stores the new current and staged hashes through the main instance. Records are stored
 * only after the file step succeeds, so a failed sync leaves that layer's record as it was. A dry
 * run stops short of storing.
 */
#include "vorn-revision/layer/layer_sync.hpp"

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/commit/pipeline_inputs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_commit.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::revision::sync";

void log_at(std::uint32_t level, std::string_view message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message);
}

es::Hash hash_of(const std::array<std::uint8_t, 32>& bytes) {
  es::Hash h;
  h.bytes = bytes;
  return h;
}

std::expected<SharedState, es::LayerError> read_layer_state(const Repository& repository,
                                                            const es::Hash& hash) {
  return es::with_context<es::LayerError>(
      read_state_data(state_content_address(hash), repository),
      es::ContextMessage(fmt::format("Failed to deserialize state {}", hex_encode(hash.bytes))));
}

}  // namespace

// Strings go through the {:?} format, which quotes and escapes them, and hashes are printed as
// hex. Metadata reads as None when absent and as Some("text") when set.
std::string layer_debug_text(const Layer& l) {
  return fmt::format(
      "Layer {{ target_path: {:?}, source_path: {:?}, repository: {}, metadata: {}, current: {}, "
      "staged: {} }}",
      l.target_path, l.source_path, hex_encode(l.repository),
      l.metadata ? fmt::format("Some({:?})", *l.metadata) : std::string("None"),
      hex_encode(l.current), hex_encode(l.staged));
}

std::string layers_debug_text(const std::vector<Layer>& layers) {
  std::string out = "[";
  // The separator goes before each item but the first, so an empty list gives "[]" and two items
  // give "[a, b]".
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (i) out += ", ";
    out += layer_debug_text(layers[i]);
  }
  return out + "]";
}

std::string layer_config_debug_text(const LayerConfig& config) {
  return "LayerConfig { layers: " + layers_debug_text(config.layers) + " }";
}

// Targets are handled one after another and the first error ends the loop. Layers done before it
// stay synchronized and stored, as nothing here rolls them back.
std::expected<void, es::LayerError> sync_layers(const std::vector<LayerSyncTarget>& targets,
                                                const SharedRepository& instance,
                                                const LayerFileSync& sync_files,
                                                const LayerSyncOptions& options) {
  auto ctx = current_execution_context();
  // Without an execution context the run counts as a real one.
  const bool dry_run = ctx && ctx->globals.dry_run != 0;
  for (const auto& [layer, target_hash] : targets) {
    if (base::log_level_enabled(base::kLogInfo)) {
      log_at(base::kLogInfo, fmt::format("Synchronizing layer {}", layer_debug_text(layer)));
    }
    const SharedRepository handle = layer_repository_handle(*instance, layer.repository);
    // Parsing alone would take "/x" as "x": a path that could leave the layer's folder is
    // refused before anything is read.
    for (const std::string* text : {&layer.target_path, &layer.source_path}) {
      if (auto ok = check_layer_relative_path(*text); !ok) {
        // The path check fails with a CommitError while this function returns LayerError. The
        // error is wrapped in a failed expected because with_context does the conversion on such a
        // value, and the converted error is then taken out again.
        return std::unexpected(
            es::with_context<es::LayerError>(
                std::expected<void, es::CommitError>(std::unexpected(std::move(ok.error()))),
                "Invalid layer path configuration")
                .error());
      }
    }
    auto target_path = es::with_context<es::LayerError>(
        parse_relative_path_owned(layer.target_path), "Invalid layer path configuration");
    if (!target_path) return std::unexpected(std::move(target_path.error()));
    auto source_path = es::with_context<es::LayerError>(
        parse_relative_path_owned(layer.source_path), "Invalid layer path configuration");
    if (!source_path) return std::unexpected(std::move(source_path.error()));
    if (base::log_level_enabled(base::kLogWarn)) {
      log_at(base::kLogWarn, fmt::format("Sync layer {} in {}", hex_encode(handle->repository_id),
                                         layer.target_path));
    }
    const es::Hash current_hash = hash_of(layer.current);
    // Both states are read before any file is touched, so a state that can't be loaded stops this
    // layer while its folder is unchanged.
    auto current = read_layer_state(*handle, current_hash);
    if (!current) return std::unexpected(std::move(current.error()));
    auto target = read_layer_state(*handle, target_hash);
    if (!target) return std::unexpected(std::move(target.error()));
    if (base::log_level_enabled(base::kLogWarn)) {
      log_at(base::kLogWarn, fmt::format("Current state         : {} revision {}",
                                         hex_encode(state_address(**current).bytes),
                                         state_revision_number(**current)));
      log_at(base::kLogWarn, fmt::format("Synchronizing to state: {} revision {}",
                                         hex_encode(state_address(**target).bytes),
                                         state_revision_number(**target)));
    }
    auto synced = es::with_context<es::LayerError>(
        sync_files
            ? sync_files(handle, *current, *target, *target_path, *source_path)
            : sync_layer_files(handle, *current, *target, *target_path, *source_path, options),
        "Failed to synchornize a layer");
    if (!synced) return std::unexpected(std::move(synced.error()));

    // A dry run stores no layer records: the file stays as it was.
    if (dry_run) continue;
    // Three outcomes are possible. With current A and target A, staged stays nullopt. With target
    // B and a staged hash that is zero or A, it becomes the zero hash, as there is no staged work
    // to carry over. With target B and staged C, C is rebased onto B and the resulting hash is
    // stored.
    std::optional<es::Hash> staged;
    const es::Hash staged_hash = hash_of(layer.staged);
    if (current_hash == target_hash) {
      staged.reset();
    } else if (staged_hash == es::Hash{} || staged_hash == current_hash) {
      staged = es::Hash{};
    } else {
      auto rebased =
          es::with_context<es::LayerError>(rebase_staged_state(*handle, staged_hash, target_hash),
                                           "Failed to rebase layer staged state");
      if (!rebased) return std::unexpected(std::move(rebased.error()));
      // A rebase can succeed without yielding a hash; the zero hash is then stored, just as for a
      // layer with nothing staged.
      staged = rebased->value_or(es::Hash{});
    }
    auto stored = es::with_context<es::LayerError>(
        store_layer_states(*instance, layer.target_path, layer.repository, target_hash, staged),
        "Failed to synchornize a layer");
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  return {};
}

}  // namespace vorn::revision
