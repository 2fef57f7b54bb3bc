/*
 * Works out which revision of each layer goes with a main revision and collects the pairs in a
 * LayerResolution. Layers are handled in list order and share result.matched_main_revision: it
 * starts unset, so matching begins from the target, and once a layer settles on a main revision
 * other than the current one, later layers are matched from there. A later layer that settles on
 * yet another such revision ends the whole resolution with an error. Layers without a revision on
 * the branch are left out of the result.
 */
#include "vorn-revision/layer/layer_resolve.hpp"

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/layer/layer_match.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/repository/repository_status.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

constexpr std::string_view kLayerResolveLog = "vorn_revision::revision::sync";

void layer_resolve_log(std::uint32_t level, std::string_view message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kLayerResolveLog, message);
}

}  // namespace

std::expected<LayerResolution, es::RevisionError> resolve_layer_revisions(
    const SharedRepository& repository, const RepositoryId& branch, const es::Hash& target,
    const RevisionState& current) {
  LayerResolution result;
  // An empty branch id, a layer list that can't be loaded and an empty list all give an empty
  // result, not an error.
  if (branch == RepositoryId{}) return result;
  auto layers = load_layer_list(*repository);
  if (!layers || layers->empty()) return result;
  layer_resolve_log(base::kLogInfo, "Resolving layer revisions");
  const es::Hash current_signature = state_address(current);
  for (const Layer& layer : *layers) {
    const SharedRepository layer_repository =
        layer_repository_handle(*repository, layer.repository);
    auto latest = find_layer_branch_latest(layer_repository, branch);
    if (!latest) {
      layer_resolve_log(base::kLogDebug,
                        fmt::format("Layer {} has no revision on branch, skipping",
                                    facilities::text::hex_encode(layer.repository)));
      continue;
    }
    // The main state is read anew for each layer because the starting point can move: with target
    // T, if the first layer matches M, the second is matched against the state of M.
    const es::Hash main = result.matched_main_revision.value_or(target);
    auto main_state = es::with_context<es::RevisionError>(
        read_state_data(es::Address{main, {}}, *repository),
        fmt::format("Failed to deserialize state {}", es::hash_to_text(main)));
    if (!main_state) return std::unexpected(std::move(main_state.error()));
    auto matched = es::with_context<es::RevisionError>(
        match_layer_revision(*latest, layer.metadata, repository, layer_repository, **main_state),
        "Failed to find a matching revision for a layer");
    if (!matched) return std::unexpected(std::move(matched.error()));
    const es::Hash found_main = matched->source_revision;
    // A match on the current revision is neither recorded nor compared with other layers, though
    // the layer itself is still added below.
    if (found_main != current_signature) {
      if (result.matched_main_revision && *result.matched_main_revision != found_main) {
        auto diverging = es::RevisionError::from_message(
            "Layers have diverging matching main repository revisions");
        layer_resolve_log(base::kLogError, diverging.to_string());
        return std::unexpected(std::move(diverging));
      }
      result.matched_main_revision = found_main;
    }
    layer_resolve_log(
        base::kLogDebug,
        fmt::format("Layer {} found revision {} matching main revision {}", layer_debug_text(layer),
                    es::hash_to_text(matched->layer_revision), es::hash_to_text(found_main)));
    result.layers.push_back(LayerRevision{layer, matched->layer_revision});
  }
  return result;
}

}  // namespace vorn::revision
