#include "vorn-revision/repository/repository_dump.hpp"

#include <nlohmann/json.hpp>

#include "../access_steps.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/user_paths.hpp"
#include "vorn-revision/state/dump/state_dump.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

using namespace access_steps;

namespace {

void emit(std::string_view name, const nlohmann::ordered_json& j) {
  emit_context_event(name, facilities::json::dump_lossy(j));
}

es::Address zero_context(const es::Hash& h) {
  es::Address a;
  a.hash = h;
  return a;
}

// The listing proper: prefetch, the state record, then the nodes.
std::expected<void, es::StateError> dump_listing(const SharedRepository& repository,
                                                 const SharedState& state,
                                                 const std::optional<std::string>& path,
                                                 std::uint64_t max_depth) {
  if (auto tree = read_state_tree(*state, *repository)) {
    const StateData data = state_data_copy(*state);
    std::vector<es::Address> parts = {
        zero_context(tree->node_block_list()), zero_context(tree->file_metadata_list()),
        zero_context(tree->external_names()), zero_context(data.link_list()),
        zero_context(data.metadata())};
    (void)cache_immutable_fragments(repository, std::move(parts), false);
  }
  auto tree = read_state_tree(*state, *repository);
  if (!tree) return std::unexpected(std::move(tree.error()));
  nlohmann::ordered_json record;
  record["revisionNumber"] = state_revision_number(*state);
  record["revision"] = es::hash_to_text(state_address(*state));
  record["treeHash"] = es::hash_to_text(state_data_copy(*state).tree());
  record["treeSize"] = tree->root_value();
  emit("repositoryStateDump", record);

  if (path) {
    auto found = resolve_state_path(*path, *state, *repository);
    if (!found) return std::unexpected(std::move(found.error()));
    std::shared_ptr<const Repository> holder = repository;
    SharedState holding = state;
    // A path that leads into a linked repository is listed from the linked state, where its
    // node id belongs.
    if (found->state != state_address(*state) ||
        found->repository_id != repository->repository_id) {
      holder = open_linked_repository(repository, found->repository_id);
      auto linked = read_state_data(zero_context(found->state), *holder);
      if (!linked) return std::unexpected(std::move(linked.error()));
      holding = std::move(*linked);
    }
    auto node = load_state_node(*holding, *holder, found->node);
    if (!node) return std::unexpected(std::move(node.error()));
    auto pair = PathPair::with_capacity(256);
    auto walk = WalkCheckState::for_parent(node->parent);
    auto done = dump_state(holder, holding, pair, walk, 0, max_depth, found->node, node->parent);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  auto block = get_node_block(*state, *repository, 0);
  if (!block) return std::unexpected(std::move(block.error()));
  const StateNode root = read_node_record(**block, 0);
  // One walk check over the whole top-level chain: a chain that comes back to a node it
  // listed ends with the hierarchy error instead of listing for ever.
  auto walk = WalkCheckState::for_parent(0);
  std::optional<std::uint32_t> next = root.child;
  while (next && !ends_chain(*next)) {
    auto pair = PathPair::with_capacity(256);
    auto sibling = dump_state(repository, state, pair, walk, 0, max_depth, *next, 0);
    if (!sibling) return std::unexpected(std::move(sibling.error()));
    next = *sibling;
  }
  return {};
}

}  // namespace

RepositoryResult<void> repository_dump(const SharedRepository& repository,
                                       const RepositoryDumpArgs& args) {
  auto ctx = current_execution_context();
  std::optional<es::Hash> given;
  if (!args.revision.empty()) {
    const auto limit = ctx && ctx->globals.search_limit
                           ? std::optional<std::uint32_t>(ctx->globals.search_limit)
                           : std::nullopt;
    auto resolved =
        wrap(resolve_revision_text(repository, args.revision, limit, RevisionLocation::Either),
             "Invalid revision");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    given = *resolved;
  }
  std::optional<std::string> path;
  if (!args.path.empty()) {
    if (repository->worktree.empty()) {
      return std::unexpected(es::RepositoryError::make(
          es::kinds::FileNotFound{"repository context has no working-tree path"}));
    }
    auto rel = wrap(repository_relative_path(repository->worktree, args.path,
                                             ctx ? ctx->globals.working_directory : ""),
                    "Invalid repository path");
    if (!rel) return std::unexpected(std::move(rel.error()));
    path = std::move(*rel);
  }
  es::Hash address;
  if (given) {
    address = *given;
  } else if (auto staged = load_staged_anchor(*repository); staged && *staged) {
    address = **staged;
  } else if (auto current = load_current_anchor(*repository)) {
    address = current->revision;
  }
  auto state = wrap(read_state_data(zero_context(address), *repository),
                    "Failed to deserialize repository state");
  if (!state) return std::unexpected(std::move(state.error()));

  nlohmann::ordered_json begin;
  begin["repository"] = facilities::text::hex_encode(repository->repository_id);
  begin["revision"] = es::hash_to_text(state_address(**state));
  emit("repositoryDumpBegin", begin);
  auto listed = wrap(dump_listing(repository, *state, path, args.max_depth),
                     "Failed to dump repository revision state");
  nlohmann::ordered_json end;
  end["unused"] = 0;
  emit("repositoryDumpEnd", end);
  return listed;
}

}  // namespace vorn::revision
