#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/pipeline_parents.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// A layer's `target_path` or `source_path` must be a valid repository path
// (is_valid_repository_path: "" or relative components, none empty, ".", ".." or holding a
// NUL byte, not inside the repository's own folder). Anything else is InvalidArguments
// "invalid layer path: {path}": such a path would reach outside the working tree once joined.
std::expected<void, error_set::CommitError> check_layer_relative_path(std::string_view path);

// Where one commit starts: the repository path (empty: the root), its node and the folder on
// disk that holds its files.
struct CommitRoot {
  SharedPath path;
  std::uint32_t node = 0;
  std::filesystem::path disk;
};

// The commit root of `layer_paths` in `staged` (absent: the whole repository at `worktree`).
// Both paths are checked first (check_layer_relative_path). The suffix is joined to the
// working tree as a path, never appended as text. A root that does not resolve to a node is
// "Invalid subpath"; one inside a linked repository is "Not supported".
std::expected<CommitRoot, error_set::CommitError> resolve_commit_root(
    const Repository& repository, const RevisionState& staged,
    const std::optional<LayerPaths>& layer_paths);

// Refuses a commit whose tree equals the current tree (NothingStaged, with the info line
// naming both roots and states) unless the call forces ("Force commit of identical merkle
// tree") or the staged state carries a pending merge, cherry-pick or revert.
std::expected<void, error_set::CommitError> check_tree_identity(const Repository& repository,
                                                                const RevisionState& staged,
                                                                const RevisionState& current);

// The layers of the instance's "layer.toml" (none without the file). A repository without a
// working tree is InvalidArguments "repository context has no working-tree path"; the file's
// read and parse failures come back as the loader gives them.
std::expected<LayerConfig, error_set::CommitError> load_instance_layer_config(
    const Repository& repository);

// The caller's own entries of a new revision, position by position.
struct CommitMetadataEntries {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> formats;
};

// Completes a new revision's metadata from `base` (standard entries, message, branch, the
// caller's entries). The commit core's metadata setter fills it.
using RevisionMetadataSetter =
    std::function<std::expected<std::shared_ptr<const MetadataBytes>, error_set::CommitError>(
        const Repository& repository, const RepositoryId& branch, std::string_view message,
        MetadataBytes base, const CommitMetadataEntries& entries)>;

// The metadata of the revision `working` is about to become: the metadata staged in
// `working` (none: empty; unreadable: "Failed to deserialize metadata") completed by `setter`,
// whose result (error included) is returned unchanged.
std::expected<std::shared_ptr<const MetadataBytes>, error_set::CommitError> build_commit_metadata(
    std::string_view message, const Repository& repository, const RevisionState& working,
    const RepositoryId& branch, CommitMetadataEntries entries,
    const RevisionMetadataSetter& setter);

}  // namespace vorn::revision
