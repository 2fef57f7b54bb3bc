/*
 * Checks and assembles the inputs of a commit: which subtree and disk folder it covers, whether
 * the staged tree differs from the current one, the layer configuration and the metadata blob. The
 * functions share no state and report problems as commit errors. Both the tree root and the disk
 * suffix of a layer go through the same path check before they are used.
 */
#include "vorn-revision/commit/pipeline_inputs.hpp"

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::commit";

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// A NUL byte is written as a backslash and a zero so that it stays visible in the message: the
// bytes a, NUL, b are shown as a\0b.
es::CommitError invalid_layer_path(std::string_view path) {
  std::string shown;
  for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return es::CommitError::make(
      es::kinds::InvalidArguments{fmt::format("invalid layer path: {}", shown)});
}

}  // namespace

std::expected<void, es::CommitError> check_layer_relative_path(std::string_view path) {
  if (!is_valid_repository_path(path)) return std::unexpected(invalid_layer_path(path));
  return {};
}

// The two layer paths act independently: root selects a node in the staged tree, suffix selects a
// folder on disk. With worktree /w, root "lib" and suffix "sub", the result is the node of lib
// paired with the folder /w/sub.
std::expected<CommitRoot, es::CommitError> resolve_commit_root(
    const Repository& repository, const RevisionState& staged,
    const std::optional<LayerPaths>& layer_paths) {
  if (repository.worktree.empty()) {
    return std::unexpected(es::CommitError::make(
        es::kinds::InvalidArguments{"repository context has no working-tree path"}));
  }
  // The default covers the whole repository: empty path, node 0 and the full working tree. It is
  // returned unchanged when there are no layer paths.
  CommitRoot root{SharedPath(), 0, repository.worktree};
  if (!layer_paths) return root;
  if (auto ok = check_layer_relative_path(layer_paths->root); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_layer_relative_path(layer_paths->suffix); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!layer_paths->suffix.empty()) root.disk = repository.worktree / layer_paths->suffix;
  // An empty root keeps node 0, though the suffix may already have moved the disk folder.
  if (layer_paths->root.empty()) return root;

  // Node 0 stands for the whole tree, so a non-empty path that resolves to it is rejected just
  // like one that is not found.
  auto found = resolve_state_path(layer_paths->root, staged, repository);
  if (!found || found->node == 0 || found->node == kNoNode) {
    return std::unexpected(es::CommitError::from_message("Invalid subpath"));
  }
  // A path can resolve into another repository. Its node number would mean nothing in this staged
  // state, so the commit is refused.
  if (found->repository_id != repository.repository_id) {
    return std::unexpected(es::CommitError::from_message("Not supported"));
  }
  root.path = SharedPath::from_str(layer_paths->root);
  root.node = found->node;
  return root;
}

// Success means the commit may go ahead, not that the trees are equal. Both trees are read before
// any exemption applies, so an unreadable tree fails even a forced commit.
std::expected<void, es::CommitError> check_tree_identity(const Repository& repository,
                                                         const RevisionState& staged,
                                                         const RevisionState& current) {
  auto staged_tree = es::with_context<es::CommitError>(read_state_tree(staged, repository),
                                                       "reading the staged tree");
  if (!staged_tree) return std::unexpected(std::move(staged_tree.error()));
  auto current_tree = es::with_context<es::CommitError>(read_state_tree(current, repository),
                                                        "reading the current tree");
  if (!current_tree) return std::unexpected(std::move(current_tree.error()));

  constexpr std::uint32_t kPendingOperation =
      StateData::kOtherParentSet | StateData::kCherryPick | StateData::kRevert;
  // A merge, cherry-pick or revert may be committed although its tree equals the current one, so
  // equal roots are not an error for them.
  if ((state_data_copy(staged).flags() & kPendingOperation) != 0) return {};
  if (staged_tree->root() != current_tree->root()) return {};
  auto ctx = current_execution_context();
  if (ctx && ctx->globals.force != 0) {
    info("Force commit of identical merkle tree");
    return {};
  }
  if (base::log_level_enabled(base::kLogInfo)) {
    info(fmt::format("Staged tree {} in revision {} is identical to current tree {} in revision {}",
                     hex_encode(staged_tree->root().bytes), hex_encode(state_address(staged).bytes),
                     hex_encode(current_tree->root().bytes),
                     hex_encode(state_address(current).bytes)));
  }
  return std::unexpected(es::CommitError::make(es::kinds::NothingStaged{}));
}

std::expected<LayerConfig, es::CommitError> load_instance_layer_config(
    const Repository& repository) {
  if (repository.worktree.empty()) {
    return std::unexpected(es::CommitError::make(
        es::kinds::InvalidArguments{"repository context has no working-tree path"}));
  }
  return es::with_context<es::CommitError>(
      load_layer_config(layer_config_path(repository.worktree)), "loading layer configuration");
}

// The metadata already attached to the working state is the base that the setter extends with
// message and entries. A zero metadata address means there is none, and the setter then gets empty
// bytes.
std::expected<std::shared_ptr<const MetadataBytes>, es::CommitError> build_commit_metadata(
    std::string_view message, const Repository& repository, const RevisionState& working,
    const RepositoryId& branch, CommitMetadataEntries entries,
    const RevisionMetadataSetter& setter) {
  MetadataBytes base;
  const es::Hash staged = state_metadata_address(working);
  if (staged != es::Hash{}) {
    auto read = es::with_context<es::CommitError>(read_metadata_blob(repository, staged),
                                                  "Failed to deserialize metadata");
    if (!read) return std::unexpected(std::move(read.error()));
    base = std::move(*read);
  }
  // Checked after the blob is read, so when both are at fault the read error is the one reported.
  if (!setter) {
    return std::unexpected(es::CommitError::from_message("revision metadata setter not available"));
  }
  return setter(repository, branch, message, std::move(base), entries);
}

}  // namespace vorn::revision
