#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/pipeline_inputs.hpp"
#include "vorn-revision/commit/pipeline_parents.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// What a commit call asks of the commit pipeline.
struct CommitOptions {
  std::string message;
  std::optional<std::string> link;   // absent: none
  std::optional<std::string> layer;  // absent: none
  std::map<std::string, std::string> link_messages;
  std::map<std::string, std::string> layer_messages;
  bool stats = false;

  friend bool operator==(const CommitOptions&, const CommitOptions&) = default;
};

// Revision metadata a caller adds beyond the standard keys, position by position. Empty for
// the plain commit call.
struct CommitMetadataLists {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> formats;

  friend bool operator==(const CommitMetadataLists&, const CommitMetadataLists&) = default;
};

// The call a commit runs under, as the pipeline sees it.
struct CommitCallFrame {
  std::string operation;  // e.g. "vorn::revision::commit"
};

// The pieces of a commit that other parts of the library provide (the write-out of a staged
// tree, the revision metadata setter, the link commit). Each part
// installs its own member; an absent write-out or link commit is a step that cannot run: the
// commit fails with "<step> not available" where it is needed. Without a metadata setter the
// standard one (set_revision_metadata) runs.
struct CommitSteps {
  CommitWriteOut write_out;
  RevisionMetadataSetter set_metadata;
  // The commit of one link's owning repositories; its revision is the result.
  std::function<std::expected<error_set::Hash, error_set::CommitError>(
      std::string_view message, std::string_view link, const SharedRepository& repository,
      const CommitMetadataLists& metadata, bool stats)>
      commit_links;
};

// Replaces the installed steps as a whole. Thread-safe.
void set_commit_steps(CommitSteps steps);
CommitSteps commit_steps();

// Commits what is staged in `repository` on its current branch and returns the new revision
// (or, when the instance itself has nothing to commit but the call forces or a layer has
// staged changes, the current revision). A link in `options` commits that link instead, a
// layer that layer (commit_layer, with its own message from `layer_messages` when it has
// one). After the instance's own commit the layers with staged changes are committed
// (commit_staged_layers).
//
// Refusals: NothingStaged when no staged anchor exists (or it names the current revision),
// no layer has staged changes and the call does not force; a staged anchor that cannot be
// read fails the commit, forced or not. BranchAdvanced when the branch head is neither absent
// nor the current revision (another instance committed; sync first) unless forced. The paths
// dirty but not staged are set aside and put back on the new staged state afterwards, unless
// the call is a dry run, and so are the paths a committed merge carried (consume_merge_carry).
// Runs inside a call (reads force and dry_run, sends the commit's
// events).
std::expected<error_set::Hash, error_set::CommitError> commit_staged(
    const CommitOptions& options, const SharedRepository& repository,
    const CommitMetadataLists& metadata, const CommitSteps& steps);

// What commit_revision runs in place of commit_staged while installed (tests of the callers
// record their options with it); empty uninstalls. Thread-safe.
using CommitPipeline = std::function<std::expected<void, error_set::CommitError>(
    const CommitOptions&, const SharedRepository&, const CommitCallFrame&,
    const CommitMetadataLists&)>;
void set_commit_pipeline(CommitPipeline pipeline);

// The commit call's body: the installed pipeline when there is one, else commit_staged with
// the installed steps.
std::expected<void, error_set::CommitError> commit_revision(const CommitOptions& options,
                                                            const SharedRepository& repository,
                                                            const CommitCallFrame& frame,
                                                            const CommitMetadataLists& metadata);

}  // namespace vorn::revision
