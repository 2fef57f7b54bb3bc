/*
 * Decides which revision of a layer's repository goes with a revision of the source repository.
 * First the branch's latest revision is picked from the local and the remote head. Without a
 * metadata key that revision is the answer; with one, histories are loaded in batches and searched
 * for two revisions whose values for the key are equal.
 */
#include "vorn-revision/layer/layer_match.hpp"

#include <vector>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/find/revision_find.hpp"
#include "vorn-revision/history/history_fetch.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/remote_branch.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::layer";

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

struct Candidate {
  es::Hash signature;
  // Filled by load_value on first use and kept, so a revision that is compared many times is read
  // once. No value means "not loaded yet", which is different from a loaded empty one.
  std::optional<std::vector<std::uint8_t>> value;
};

std::vector<Candidate> batch(const SharedRepository& repository, const es::Hash& from) {
  std::vector<Candidate> out;
  for (const auto& h : load_revision_history(repository, from)) out.push_back({h, std::nullopt});
  return out;
}

// Goes from the revision to its state, from there to its metadata record, and then to the key's
// value. A failure at any step ends the whole search, as match_layer_revision passes it on.
std::expected<void, es::LayerError> load_value(const SharedRepository& repository,
                                               const std::string& key, Candidate& c) {
  if (c.value) return {};
  auto state = es::with_context<es::LayerError>(
      read_state_data(state_content_address(c.signature), *repository),
      "Failed deserializing state");
  if (!state) return std::unexpected(std::move(state.error()));
  auto record = es::with_context<es::LayerError>(
      read_metadata_blob(*repository, state_metadata_address(**state)),
      "Failed to deserialize revision metadata");
  if (!record) return std::unexpected(std::move(record.error()));
  auto value = es::with_context<es::LayerError>(
      metadata_find_key(*record, key), "Failed to get the metadata value for revision link");
  if (!value) return std::unexpected(std::move(value.error()));
  // Copied into the candidate because `record` ends with this function.
  c.value.emplace(value->begin(), value->end());
  return {};
}

// For log messages; the matching itself compares the raw bytes.
std::string value_text(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

}  // namespace

std::expected<es::Hash, es::LayerError> find_layer_branch_latest(
    const SharedRepository& layer_repository, const RepositoryId& branch) {
  es::Hash local;
  // The loader is a hook that may be unset. Neither that nor a failed load is an error, since the
  // remote may still know the branch.
  if (auto load = branch_services().load_branch_head) {
    if (auto head = load(*layer_repository, branch)) local = *head;
  }
  // Starts as the local head, so without a live remote both sides are equal and the comparison
  // below simply returns it.
  es::Hash remote = local;
  if (layer_repository->connection && layer_repository->connection->has_remote() &&
      layer_repository->connection->connection()) {
    // With a remote connected the copy is dropped, so a failed fetch counts as "no remote head"
    // and not as agreement with the local one.
    remote = {};
    if (auto info = fetch_remote_branch_by_id(*layer_repository, branch)) remote = info->latest;
  }
  const bool has_local = !storage::is_zero_hash(local);
  const bool has_remote = !storage::is_zero_hash(remote);
  if (has_local && has_remote) {
    auto l = read_state_data(state_content_address(local), *layer_repository);
    // If one head's state cannot be read, the other head is returned unread.
    if (!l) return remote;
    auto r = read_state_data(state_content_address(remote), *layer_repository);
    if (!r) return local;
    // The higher revision number wins and a tie goes to the remote: local 12 against remote 15
    // gives the remote, and so does 12 against 12.
    return state_revision_number(**l) > state_revision_number(**r) ? local : remote;
  }
  if (has_local) return local;
  if (has_remote) return remote;
  return std::unexpected(
      es::LayerError::from_message("Failed to find latest revision for layer branch"));
}

// Returns the pair of matching revisions, the layer's first. The source half can be older than
// `source_state` if the nearest search had to go back in its history.
std::expected<LayerRevisionMatch, es::LayerError> match_layer_revision(
    const es::Hash& latest, const std::optional<std::string>& key,
    const SharedRepository& source_repository, const SharedRepository& layer_repository,
    const RevisionState& source_state) {
  const es::Hash source_signature = state_address(source_state);
  if (!key) {
    info("Layer has no metadata link, use latest revision " + es::hash_to_text(latest));
    return LayerRevisionMatch{latest, source_signature};
  }
  auto context = current_execution_context();
  std::uint64_t limit = context ? context->globals.search_limit : 0;
  // A limit of zero, set or by lack of a context, stands for 1000 target revisions.
  if (limit == 0) limit = 1000;
  const bool nearest = context && context->globals.search_nearest;
  info("Find revision with matching metadata: " + *key + " (search limit: " +
       std::to_string(limit) + ", search nearest: " + (nearest ? "true" : "false") + ")");

  std::vector<Candidate> sources;
  if (nearest) {
    info("Batch load revisions for source history");
    sources = batch(source_repository, source_signature);
  }
  // Without the nearest search the source revision is the sole candidate. The list also must not
  // be empty because `sources.back()` is used further down.
  if (sources.empty()) sources.push_back({source_signature, std::nullopt});
  info("Batch load revisions for target history from revision " + es::hash_to_text(latest));
  std::vector<Candidate> targets = batch(layer_repository, latest);
  std::uint64_t loaded = targets.size();

  for (;;) {
    info("Iterate " + std::to_string(sources.size()) + " source revisions");
    // Sources form the outer loop, so an earlier source with a match anywhere in the loaded
    // targets beats a later source.
    for (auto& source : sources) {
      if (auto v = load_value(source_repository, *key, source); !v) {
        return std::unexpected(std::move(v.error()));
      }
      info("Iterate " + std::to_string(targets.size()) +
           " target revisions for source revision metadata " + value_text(*source.value));
      for (auto& target : targets) {
        if (auto v = load_value(layer_repository, *key, target); !v) {
          return std::unexpected(std::move(v.error()));
        }
        if (*target.value == *source.value) {
          info("Found matching metadata for source revision " + es::hash_to_text(source.signature) +
               " target revision " + es::hash_to_text(target.signature) + " value " +
               value_text(*target.value));
          return LayerRevisionMatch{target.signature, source.signature};
        }
      }
    }
    // Tested after a pass, so whole batches are searched. With a limit of 1000 and batches of 300
    // the count goes 300, 600, 900, 1200, and the search gives up after the fourth.
    if (loaded >= limit) {
      return std::unexpected(
          es::LayerError::from_message("Failed to find matching revision for link metadata"));
    }
    if (nearest) {
      info("Batch load additional revisions for source history");
      auto more = batch(source_repository, sources.back().signature);
      sources.insert(sources.end(), more.begin(), more.end());
    }
    info("Batch load additional revisions for target history");
    // Continues from the oldest end of what is loaded; with no targets at all it asks from the
    // zero hash.
    const es::Hash from = targets.empty() ? es::Hash{} : targets.back().signature;
    auto more = batch(layer_repository, from);
    // A batch that only repeats the revision it started at (or nothing) means the history
    // ends here: another pass would compare the same revisions forever.
    if (more.size() <= 1) {
      return std::unexpected(
          es::LayerError::from_message("Failed to find matching revision for link metadata"));
    }
    loaded += more.size();
    // A single source has already been compared with the old targets, so they can be dropped. With
    // several, the newly added sources have yet to meet the older targets, so those are kept;
    // repeated comparisons use the cached values.
    if (sources.size() <= 1) {
      targets = std::move(more);
    } else {
      targets.insert(targets.end(), more.begin(), more.end());
    }
  }
}

}  // namespace vorn::revision
