/*
 * Commits the staged revisions of layers, either one chosen by its target path or all that have
 * something staged. Both routes load the layer's states, hand them to the commit core through
 * check_commit_parents, and end in finish_layer_commit. That step moves the branch head in the
 * layer's repository, then records the new revision in the instance's layer configuration and
 * emits the commit event. Force and dry run are not parameters but come from the current execution
 * context.
 */
#include "vorn-revision/layer/layer_commit.hpp"

#include <fmt/format.h>

#include <functional>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/pipeline_anchors.hpp"
#include "vorn-revision/commit/state_commit.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kCommitTarget = "vorn_revision::commit";

void log_at(std::uint32_t level, std::string_view target, std::string_view message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, target, message);
}

// `site` has to remain a default argument: it is evaluated where the call is written, so the error
// carries the caller's position and not this wrapper's.
template <class T, class E>
std::expected<T, es::CommitError> context(
    std::expected<T, E>&& r, std::string_view message,
    std::source_location site = std::source_location::current()) {
  return es::with_context<es::CommitError>(std::move(r), es::ContextMessage(message), site);
}

es::Hash hash_of(const std::array<std::uint8_t, 32>& bytes) {
  es::Hash h;
  h.bytes = bytes;
  return h;
}

// Outside an execution context neither flag is set, so such a call commits for real and with its
// checks on.
bool call_forces() {
  auto ctx = current_execution_context();
  return ctx && ctx->globals.force != 0;
}
bool call_is_dry_run() {
  auto ctx = current_execution_context();
  return ctx && ctx->globals.dry_run != 0;
}

// Edits the first record of `target_path` and `repository` under the file's lock and saves
// the file.
std::expected<void, es::LayerError> edit_layer_record(const Repository& instance,
                                                      std::string_view target_path,
                                                      const RepositoryId& repository,
                                                      const std::function<void(Layer&)>& edit) {
  // The configuration file is located from the working tree, so a context without one cannot name
  // the file to edit.
  if (instance.worktree.empty()) {
    return std::unexpected(es::LayerError::make(
        es::kinds::InvalidArguments{"repository context has no working-tree path"}));
  }
  auto edited =
      edit_layer_config_record(layer_config_path(instance.worktree), target_path, repository, edit);
  // Two failures are told apart: the edit itself going wrong, and a file in which no record
  // matched, which comes back as false and becomes LayerNotFound.
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (!*edited) return std::unexpected(es::LayerError::make(es::kinds::LayerNotFound{}));
  return {};
}

// What a layer commit does once the commit core wrote its revision.
struct LayerCommitted {
  // The first two members are references, so the layer and its states must outlive the call that
  // takes this struct. Only `written` is owned.
  const Layer& layer;
  const LayerStates& states;
  CommitWritten written;
};

// Runs after the revision itself is written. A dry run skips the head and the layer record but
// still reaches the file times and the event.
std::expected<void, es::CommitError> finish_layer_commit(const Repository& instance,
                                                         const RepositoryId& branch,
                                                         LayerCommitted done) {
  // The event names the branch read from the layer's current revision, while the head below is
  // written under the `branch` argument; the two may differ.
  const RepositoryId event_branch =
      read_revision_branch(*done.states.repository, *done.states.current);
  const es::Hash revision = done.written.revision;
  if (!call_is_dry_run()) {
    const Repository& layer_repository = *done.states.repository;
    es::Hash head;
    // A head that fails to load is left at zero and so handled like a branch that has no head yet.
    if (auto loaded = load_branch_head(layer_repository, branch); loaded) head = *loaded;
    // Swapped from the revision this commit was built on, not from whatever the head holds
    // now: a head another instance moved meanwhile must not be overwritten.
    const es::Hash recorded = hash_of(done.layer.current);
    // `expected` is what the swap must find in place. Say the layer records A and the commit made
    // R: with head A the swap is A to R, with head B the call stops with BranchAdvanced, and with
    // force it is B to R. A zero head is expected to be zero still.
    es::Hash expected = head;
    if (head != es::Hash{} && !call_forces()) {
      if (head != recorded)
        return std::unexpected(es::CommitError::make(es::kinds::BranchAdvanced{}));
      expected = recorded;
    }
    // The head goes first. If the swap is refused, the layer record still holds its old current
    // and staged revisions, so the commit can be tried again.
    auto moved = context(write_branch_head(layer_repository, branch, expected, revision, false),
                         "Failed to store layer branch latest");
    if (!moved) return std::unexpected(std::move(moved.error()));
    // The zero hash given as staged value clears it. Leaving the argument empty would keep the old
    // staged revision next to the new current one.
    auto stored = context(store_layer_states(instance, done.layer.target_path,
                                             done.layer.repository, revision, es::Hash{}),
                          "Failed to store layer configuration");
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  flush_file_mtimes(*done.written.records, *done.states.repository);
  // Number and parents in the event come from the staged state, the revision hash from the written
  // commit.
  const StateData header = state_data_copy(*done.states.staged);
  emit_context_event(
      kRevisionCommitRevisionEvent,
      commit_revision_payload(done.states.repository->repository_id, event_branch, revision,
                              header.revision_number(), header.parent(), header.other_parent()));
  return {};
}

// Paths are left out only when both are empty; a layer with source "" and target "lib" still gets
// them.
std::optional<LayerPaths> layer_paths_of(const Layer& layer) {
  if (layer.source_path.empty() && layer.target_path.empty()) return std::nullopt;
  return LayerPaths{layer.source_path, layer.target_path};
}

CommitCoreInputs core_inputs(const Layer& layer, const LayerStates& states,
                             std::shared_ptr<const MetadataBytes> metadata,
                             const RepositoryId& branch, bool stats) {
  CommitCoreInputs in;
  in.layer_paths = layer_paths_of(layer);
  in.repository = states.repository;
  in.current = states.current;
  in.staged = states.staged;
  in.metadata = std::move(metadata);
  // Layers pass no link messages, but the core gets an empty map rather than a null pointer.
  in.link_messages = std::make_shared<const std::map<std::string, std::string>>();
  in.branch = branch;
  in.stats = stats;
  return in;
}

}  // namespace

// `staged` has three meanings: no value leaves the record's staged revision alone, zero clears it,
// and another hash replaces it. The current revision is overwritten in each case.
std::expected<void, es::LayerError> store_layer_states(const Repository& instance,
                                                       std::string_view target_path,
                                                       const RepositoryId& repository,
                                                       const es::Hash& current,
                                                       const std::optional<es::Hash>& staged) {
  return edit_layer_record(instance, target_path, repository, [&](Layer& layer) {
    layer.current = current.bytes;
    if (staged) layer.staged = staged->bytes;
  });
}

std::expected<void, es::LayerError> clear_layer_staged_state(const Repository& instance,
                                                             std::string_view target_path,
                                                             const RepositoryId& repository) {
  return edit_layer_record(instance, target_path, repository,
                           [](Layer& layer) { layer.staged = {}; });
}

// Works through the layers in the given order and stops at the first error. Layers finished before
// it keep their new revisions, as nothing is rolled back.
std::expected<void, es::CommitError> commit_staged_layers(
    const SharedRepository& instance, const std::vector<Layer>& layers,
    const std::shared_ptr<const MetadataBytes>& metadata,
    const std::map<std::string, std::string>& layer_messages, const RepositoryId& branch,
    bool stats, const CommitWriteOut& write_out) {
  const bool force = call_forces();
  for (const auto& layer : layers) {
    static constexpr std::array<std::uint8_t, 32> kZero{};
    // A zero staged revision means there is nothing to commit, so force does not override this
    // test. It does override the next one, where staged and current are equal.
    if (layer.staged == kZero) continue;
    if (!force && layer.staged == layer.current) continue;
    auto states = context(load_layer_states(layer, instance), "Failed to deserialize layer states");
    if (!states) return std::unexpected(std::move(states.error()));
    // Tested here as well as in log_at, because the message and its hex texts would otherwise be
    // built before log_at could drop them.
    if (base::log_level_enabled(base::kLogInfo)) {
      log_at(base::kLogInfo, kCommitTarget,
             fmt::format("Committing layer revision, current revision {}, staged revision {}",
                         hex_encode(state_address(*states->current).bytes),
                         hex_encode(state_address(*states->staged).bytes)));
    }
    std::shared_ptr<const MetadataBytes> chosen = metadata;
    // The common metadata is shared by all layers, so a layer with its own message gets a private
    // copy. Setting the message in place would carry it over to the layers that follow.
    if (auto own = layer_messages.find(layer.target_path); own != layer_messages.end()) {
      MetadataBytes copy = metadata ? *metadata : MetadataBytes{};
      auto set = context(metadata_set_text(copy, "message", own->second),
                         "Failed to set layer commit message");
      if (!set) return std::unexpected(std::move(set.error()));
      chosen = std::make_shared<const MetadataBytes>(std::move(copy));
    }
    auto written =
        check_commit_parents(core_inputs(layer, *states, chosen, branch, stats), write_out);
    if (!written) {
      // NothingStaged is not fatal: the staged revision turned out to hold no change. It is
      // cleared so that the next commit does not pick the layer up again, except in a dry run, and
      // the loop moves on.
      if (written.error().kind() != es::Kind::NothingStaged) {
        return std::unexpected(std::move(written.error()));
      }
      log_at(base::kLogError, kCommitTarget,
             fmt::format("Layer at {} had nothing to commit, clearing its staged state",
                         layer.target_path));
      if (!call_is_dry_run()) {
        auto cleared =
            context(clear_layer_staged_state(*instance, layer.target_path, layer.repository),
                    "Failed to clear layer staged state");
        if (!cleared) return std::unexpected(std::move(cleared.error()));
      }
      continue;
    }
    // The braces bind references to `layer` and `*states`, which both live until the end of this
    // pass.
    auto finished = finish_layer_commit(*instance, branch, {layer, *states, std::move(*written)});
    if (!finished) return finished;
  }
  return {};
}

// Commits a single layer and returns its new revision. What commit_staged_layers silently skips is
// an error here, because the caller asked for this very layer.
std::expected<es::Hash, es::CommitError> commit_layer(std::string_view message,
                                                      std::string_view target_path,
                                                      const SharedRepository& instance,
                                                      const CommitMetadataEntries& entries,
                                                      bool stats, const CommitWriteOut& write_out,
                                                      const RevisionMetadataSetter& set_metadata) {
  auto config =
      context(load_instance_layer_config(*instance), "Failed to load layer configuration");
  if (!config) return std::unexpected(std::move(config.error()));
  // Points into `config->layers`, so `config` must stay alive and unchanged while `layer` is in
  // use. If several records share a target path, the first one wins.
  const Layer* layer = nullptr;
  for (const auto& l : config->layers) {
    if (l.target_path == target_path) {
      layer = &l;
      break;
    }
  }
  if (layer == nullptr) {
    return std::unexpected(es::CommitError::make(es::kinds::NotALayer{std::string(target_path)}));
  }
  auto states = context(load_layer_states(*layer, instance), "Failed to deserialize layer states");
  if (!states) return std::unexpected(std::move(states.error()));
  const bool force = call_forces();
  static constexpr std::array<std::uint8_t, 32> kZero{};
  if (layer->staged == kZero || (!force && layer->staged == layer->current)) {
    return std::unexpected(es::CommitError::make(es::kinds::NothingStaged{}));
  }
  // The commit goes to the branch the instance itself is on, not to one stored with the layer.
  auto anchor =
      context(load_current_anchor(*instance), "Failed to deserialize current revision anchor");
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  const RepositoryId branch = anchor->branch;

  // An early check against the branch of the layer's current revision, so that an outdated layer
  // fails before metadata is built and a revision written. finish_layer_commit tests the head of
  // the commit branch once more just before the swap.
  const RepositoryId layer_branch = read_revision_branch(*states->repository, *states->current);
  es::Hash head;
  if (auto loaded = load_branch_head(*states->repository, layer_branch); loaded) head = *loaded;
  if (!force && head != es::Hash{} && head != hash_of(layer->current)) {
    return std::unexpected(es::CommitError::make(es::kinds::BranchAdvanced{}));
  }

  auto metadata = build_commit_metadata(message, *states->repository, *states->staged, branch,
                                        entries, set_metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto written =
      check_commit_parents(core_inputs(*layer, *states, *metadata, branch, stats), write_out);
  if (!written) return std::unexpected(std::move(written.error()));
  // Copied out first, since `written` is moved from in the next statement.
  const es::Hash revision = written->revision;
  auto finished = finish_layer_commit(*instance, branch, {*layer, *states, std::move(*written)});
  if (!finished) return std::unexpected(std::move(finished.error()));
  return revision;
}

}  // namespace vorn::revision
