/*
 * Runs a commit from the anchors to the new branch head, with its write-out, metadata and link
 * steps supplied from outside. commit_revision() copies the installed pipeline and steps and hands
 * over to that pipeline, or to commit_staged() when none is set. commit_staged() sends link and
 * layer commits to their own code; the main commit checks the anchors, sets unstaged changes
 * aside, writes the staged state, stores the anchors and then marks the dirty paths again. Staged
 * layers are committed last. The installed pipeline and steps share one mutex, which is held only
 * while they are copied or replaced.
 */
#include "vorn-revision/commit/commit_pipeline.hpp"

#include <fmt/format.h>

#include <mutex>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/deletions.hpp"
#include "vorn-revision/commit/pipeline_anchors.hpp"
#include "vorn-revision/commit/pipeline_metadata_events.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_commit.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/metadata/revision_metadata.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/fragment_collection.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::commit";

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// Guards both objects below. Being function-local statics, they are built on first use, so code
// that installs steps during static initialisation finds them ready.
std::mutex& installed_mutex() {
  static std::mutex mu;
  return mu;
}
CommitPipeline& installed_pipeline() {
  static CommitPipeline pipeline;
  return pipeline;
}
CommitSteps& installed_steps() {
  static CommitSteps steps;
  return steps;
}

es::CommitError step_missing(std::string_view step) {
  return es::CommitError::from_string(fmt::format("{} not available", step));
}

// The site default is evaluated where context() is called, so the error records the failing step's
// location and not this wrapper's.
template <class T, class E>
std::expected<T, es::CommitError> context(
    std::expected<T, E>&& r, std::string_view message,
    std::source_location site = std::source_location::current()) {
  return es::with_context<es::CommitError>(std::move(r), es::ContextMessage(message), site);
}

// The setter used when the installed steps bring none.
std::expected<std::shared_ptr<const MetadataBytes>, es::CommitError> standard_metadata(
    const Repository& repository, const RepositoryId& branch, std::string_view message,
    MetadataBytes base, const CommitMetadataEntries& entries) {
  return set_revision_metadata(
      repository, branch, message, std::move(base),
      RevisionMetadataEntries{entries.keys, entries.values, entries.formats});
}

// A zero staged hash means that nothing is staged, and one equal to the current hash has nothing
// new. With current A, staged zero and staged A give false, staged B gives true.
bool layer_has_staged_changes(const Layer& l) {
  static constexpr std::array<std::uint8_t, 32> kZero{};
  return l.staged != kZero && l.staged != l.current;
}

}  // namespace

// Replaces the whole set. To change only some steps, start from the copy that commit_steps()
// returns, or the others become empty.
void set_commit_steps(CommitSteps steps) {
  std::lock_guard lock(installed_mutex());
  installed_steps() = std::move(steps);
}

// Returns a copy, so the caller can run the steps without holding the mutex.
CommitSteps commit_steps() {
  std::lock_guard lock(installed_mutex());
  return installed_steps();
}

// A link option is looked at before a layer option, so it wins when both are given. The returned
// hash is the new revision, or the current one if the main commit had nothing of its own to write.
std::expected<es::Hash, es::CommitError> commit_staged(const CommitOptions& options,
                                                       const SharedRepository& repository,
                                                       const CommitMetadataLists& metadata,
                                                       const CommitSteps& steps) {
  if (options.link) {
    if (!steps.commit_links) return std::unexpected(step_missing("link commit"));
    return steps.commit_links(options.message, *options.link, repository, metadata, options.stats);
  }
  const CommitWriteOut write_out =
      steps.write_out ? steps.write_out
                      : CommitWriteOut([](const CommitCoreInputs&,
                                          const std::shared_ptr<storage::WriteTracker>&,
                                          const std::shared_ptr<FileMtimeQueue>&)
                                           -> std::expected<es::Hash, es::CommitError> {
                          return std::unexpected(step_missing("commit write-out"));
                        });
  const RevisionMetadataSetter set_metadata =
      steps.set_metadata ? steps.set_metadata : RevisionMetadataSetter(standard_metadata);
  // A message given for this very layer goes before the general one.
  if (options.layer) {
    auto own = options.layer_messages.find(*options.layer);
    const std::string& message =
        own == options.layer_messages.end() ? options.message : own->second;
    return commit_layer(message, *options.layer, repository,
                        CommitMetadataEntries{metadata.keys, metadata.values, metadata.formats},
                        options.stats, write_out, set_metadata);
  }

  auto ctx = current_execution_context();
  // The dirty-path walk below starts at the root; the call's force lifts both the commit's
  // checks and the walk's filters.
  const auto [root, force] = with_force_flag(0);
  // Without an execution context the call counts as a real run, not a dry one.
  const bool dry_run = ctx && ctx->globals.dry_run != 0;

  // A layer file that cannot be read commits no layers; the main commit is not held up by it.
  std::vector<Layer> layers;
  if (auto loaded = load_instance_layer_config(*repository); loaded) {
    layers = std::move(loaded->layers);
  } else if (base::log_level_enabled(base::kLogWarn)) {
    base::vorn_log(
        base::kLogWarn, kTarget,
        fmt::format("Ignoring unreadable layer configuration: {}", loaded.error().to_string()));
  }
  // Staged work in a layer is enough to let the commit past the two nothing-staged tests below.
  bool layer_changes = false;
  for (const auto& layer : layers) {
    // info() tests the level too, but only after its argument has been built; testing first spares
    // the layer text.
    if (base::log_level_enabled(base::kLogInfo))
      info(fmt::format("Layer status: {}", layer_debug_text(layer)));
    layer_changes = layer_changes || layer_has_staged_changes(layer);
  }

  auto anchor =
      context(load_current_anchor(*repository), "Failed to deserialize current revision anchor");
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  const es::Hash current_revision = anchor->revision;
  const RepositoryId branch = anchor->branch;

  // Only an absent anchor is "nothing staged": an unreadable one may hide staged work.
  auto staged_anchor =
      context(load_staged_anchor(*repository), "Failed to deserialize staged anchor");
  if (!staged_anchor) return std::unexpected(std::move(staged_anchor.error()));
  // Starting from the current revision lets a forced or layer-only commit go on without a staged
  // anchor: the two hashes are then equal, and the blocks that write a revision are skipped.
  es::Hash staged_hash = current_revision;
  if (*staged_anchor) {
    staged_hash = **staged_anchor;
  } else if (!force && !layer_changes) {
    return std::unexpected(es::CommitError::make(es::kinds::NothingStaged{}));
  }
  // Catches a staged anchor that exists but names the current revision, which holds no new work
  // either.
  if (!force && staged_hash == current_revision && !layer_changes) {
    return std::unexpected(es::CommitError::make(es::kinds::NothingStaged{}));
  }
  info(fmt::format("Commit staged revision: {}", hex_encode(staged_hash.bytes)));

  es::Hash head;
  if (auto loaded = load_branch_head(*repository, branch); loaded) head = *loaded;
  // A zero head passes. Any other head must equal the current anchor's revision: with current A
  // and head B the commit stops before it reads any state, unless force is set.
  if (!force && head != es::Hash{} && head != current_revision) {
    return std::unexpected(es::CommitError::make(es::kinds::BranchAdvanced{}));
  }

  if (call_cancelled())
    return std::unexpected(es::CommitError::from_message(std::string(kCallCancelledText)));
  auto staged = context(
      read_state_data(state_content_address(staged_hash), *repository),
      fmt::format("Failed to deserialize revision state {}", hex_encode(staged_hash.bytes)));
  if (!staged) return std::unexpected(std::move(staged.error()));
  // With nothing new staged the current state is the one just read and goes unused: it is read
  // only when the commit has a revision of its own to write.
  SharedState current;
  if (staged_hash != current_revision) {
    auto loaded = context(
        read_state_data(state_content_address(current_revision), *repository),
        fmt::format("Failed to deserialize revision state {}", hex_encode(current_revision.bytes)));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    current = std::move(*loaded);
  }

  // Built before anything is discarded or written, so a failing metadata setter ends the commit
  // with the staged state as it was.
  auto commit_metadata = build_commit_metadata(
      options.message, *repository, **staged, branch,
      CommitMetadataEntries{metadata.keys, metadata.values, metadata.formats}, set_metadata);
  if (!commit_metadata) return std::unexpected(std::move(commit_metadata.error()));
  auto link_messages =
      std::make_shared<const std::map<std::string, std::string>>(options.link_messages);

  // The list has to be complete before discard_dirty_nodes() runs: that step takes the unstaged
  // changes out of the tree, and afterwards only this list can mark them again.
  std::vector<SharedPath> dirty;
  {
    PathPair pair = PathPair::with_capacity(256);
    auto collected =
        context(collect_dirty_paths(**staged, *repository, pair, dirty, root, force, true),
                "Failed collecting dirty paths from staged state");
    if (!collected) return std::unexpected(std::move(collected.error()));
  }
  info(fmt::format("Collected {} dirty paths", dirty.size()));

  // Copied now because the staged state goes to the discard and write-out steps next, while its
  // two parents are needed only after them.
  const StateData parents = state_data_copy(**staged);
  auto discarded = context(discard_dirty_nodes(*staged, repository), "discarding unstaged changes");
  if (!discarded) return std::unexpected(std::move(discarded.error()));

  // Holds for a commit without a new revision: the staged hash is then the current one, and that
  // is what the caller gets back.
  es::Hash result = staged_hash;
  if (staged_hash != current_revision) {
    info(fmt::format("Committing revision, current revision {}, staged revision {}",
                     hex_encode(state_address(*current).bytes),
                     hex_encode(state_address(**staged).bytes)));
    CommitCoreInputs in;
    in.repository = repository;
    in.current = current;
    in.staged = *staged;
    in.metadata = *commit_metadata;
    in.link_messages = link_messages;
    in.branch = branch;
    in.stats = options.stats;
    // The write-out runs inside this call, which returns the new revision together with the
    // modification times queued while files were written.
    auto written = check_commit_parents(in, write_out);
    if (!written) return std::unexpected(std::move(written.error()));
    result = written->revision;
    // The last point a cancel stops the commit: what was written so far is unreferenced, the
    // staged changes stay staged. Once the branch head is written the commit is finished.
    if (call_cancelled())
      return std::unexpected(es::CommitError::from_message(std::string(kCallCancelledText)));
    auto anchored = store_commit_anchors(repository, current, *staged, head, result, branch);
    if (!anchored) return std::unexpected(std::move(anchored.error()));
    // Both wait for the anchors: had storing them failed, the return above would have kept the
    // time records and the events from describing a revision that no branch names.
    flush_file_mtimes(*written->records, *repository);
    emit_metadata_events(**commit_metadata);
  }

  // A dry run neither marks paths nor uses up the merge carry. In a real run an error from here on
  // fails the call but does not undo the anchors stored above.
  if (!dry_run) {
    if (!dirty.empty()) {
      auto back = context(reapply_dirty_paths(*repository, dirty),
                          "Failed to re-apply dirty paths after commit");
      if (!back) return std::unexpected(std::move(back.error()));
    }
    // The parents are those of the staged state as copied before the write-out. An absent carry
    // and an empty one both mean that there is nothing to mark.
    auto carried = consume_merge_carry(*repository, parents.parent(), parents.other_parent());
    if (!carried) return std::unexpected(std::move(carried.error()));
    if (*carried && !(*carried)->empty()) {
      auto marked = context(reapply_dirty_paths(*repository, **carried),
                            "Failed to apply merge dirty-tracking carry");
      if (!marked) return std::unexpected(std::move(marked.error()));
    }
  }

  // Runs even if the main commit wrote nothing, which is how a commit with only layer changes gets
  // done. It uses the layer list loaded at the start and the same metadata as the main commit.
  auto layered = commit_staged_layers(repository, layers, *commit_metadata, options.layer_messages,
                                      branch, options.stats, write_out);
  if (!layered) return std::unexpected(std::move(layered.error()));
  if (call_cancelled() && base::log_level_enabled(base::kLogWarn))
    base::vorn_log(base::kLogWarn, kTarget,
                   fmt::format("Commit of revision {} finished: its call was cancelled after the "
                               "branch head was written",
                               hex_encode(result.bytes)));
  return result;
}

// An empty function takes an installed pipeline out again; commit_revision() then goes back to
// commit_staged().
void set_commit_pipeline(CommitPipeline pipeline) {
  std::lock_guard lock(installed_mutex());
  installed_pipeline() = std::move(pipeline);
}

// An installed pipeline takes over the whole call and is the only user of the frame; the steps are
// then left unused. On the default path the new revision's hash is dropped and only success or the
// error is returned.
std::expected<void, es::CommitError> commit_revision(const CommitOptions& options,
                                                     const SharedRepository& repository,
                                                     const CommitCallFrame& frame,
                                                     const CommitMetadataLists& metadata) {
  CommitPipeline pipeline;
  CommitSteps steps;
  {
    // One lock for both copies, so they belong to the same moment. It ends before the commit
    // starts, because a step that calls commit_steps() would otherwise lock a mutex its own thread
    // already holds.
    std::lock_guard lock(installed_mutex());
    pipeline = installed_pipeline();
    steps = installed_steps();
  }
  if (pipeline) return pipeline(options, repository, frame, metadata);
  auto committed = commit_staged(options, repository, metadata, steps);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace vorn::revision
