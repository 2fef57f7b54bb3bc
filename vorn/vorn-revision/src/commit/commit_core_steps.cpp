/*
 * Builds the write-out, metadata and link steps that a commit calls through function objects, and
 * installs them in the process-wide set that commit_steps() returns. The write-out turns a
 * commit's inputs into one request for the tree writer, narrowed to a layer when layer paths are
 * given. Installing reads the current set, replaces three members and stores the whole set back.
 */
#include "vorn-revision/commit/commit_core_steps.hpp"

#include "vorn-error-set/error_set.hpp"
#include "vorn-revision/commit/pipeline_link_commit.hpp"
#include "vorn-revision/commit/state_commit.hpp"
#include "vorn-revision/link/link_commit.hpp"
#include "vorn-revision/metadata/revision_metadata.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

CommitWriteOut commit_core_write_out() {
  return [](const CommitCoreInputs& inputs, const std::shared_ptr<storage::WriteTracker>& tracker,
            const std::shared_ptr<FileMtimeQueue>& records)
             -> std::expected<es::Hash, es::CommitError> {
    StateCommitInputs in;
    in.repository = inputs.repository;
    in.state = inputs.staged;
    in.committed = inputs.current;
    in.file = inputs.repository->worktree;
    in.metadata = inputs.metadata;
    in.branch = inputs.branch;
    in.counts = std::make_shared<CommitCounters>();
    in.report_discovery = true;
    // Staged link nodes commit their linked repositories first, with the per-link messages.
    in.commit_link = link_node_commit(LinkCommitShared{inputs.metadata, inputs.link_messages, {}});
    if (inputs.layer_paths) {
      // The suffix moves only the folder on disk: worktree /w with suffix a/b reads below /w/a/b.
      // An empty one is skipped because appending an empty path would add a trailing separator.
      if (!inputs.layer_paths->suffix.empty()) in.file /= inputs.layer_paths->suffix;
      if (!inputs.layer_paths->root.empty()) {
        // Looked up in the staged state, so a layer root that this commit is adding is found too.
        auto root =
            resolve_state_path(inputs.layer_paths->root, *inputs.staged, *inputs.repository);
        if (!root) return std::unexpected(es::convert<es::CommitError>(std::move(root.error())));
        in.source_node = root->node;
        in.path = SharedPath::from_str(inputs.layer_paths->root);
      }
    }
    // The tracker is dereferenced for the tree writer, so a null one has to end the step here.
    if (!tracker)
      return std::unexpected(es::CommitError::from_message("commit write tracker missing"));
    auto written = write_staged_tree(in, *tracker, records);
    if (!written) return std::unexpected(es::convert<es::CommitError>(std::move(written.error())));
    return *written;
  };
}

RevisionMetadataSetter commit_core_metadata_setter() {
  return [](const Repository& repository, const RepositoryId& branch, std::string_view message,
            MetadataBytes base, const CommitMetadataEntries& entries) {
    return set_revision_metadata(
        repository, branch, message, std::move(base),
        RevisionMetadataEntries{entries.keys, entries.values, entries.formats});
  };
}

void install_commit_core_steps() {
  CommitSteps steps = commit_steps();
  steps.write_out = commit_core_write_out();
  steps.set_metadata = commit_core_metadata_setter();
  // The captures are copies: link commits keep these two steps even if a later set_commit_steps()
  // replaces them.
  steps.commit_links = [write_out = steps.write_out, set_metadata = steps.set_metadata](
                           std::string_view message, std::string_view link,
                           const SharedRepository& repository, const CommitMetadataLists& metadata,
                           bool stats) {
    return commit_links(message, link, repository, metadata, stats, write_out, set_metadata);
  };
  set_commit_steps(std::move(steps));
}

}  // namespace vorn::revision
