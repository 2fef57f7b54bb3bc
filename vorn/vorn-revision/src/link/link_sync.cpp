/*
 * Brings the folder behind a link from one revision state of the linked repository to another.
 * Both states are read from `link_repository`, the changes between them are collected at the
 * target node's path and moved to the link's own path, and then they are checked against the local
 * files and realized. The filesystem operation belongs to `repository`, the one that holds the
 * link. A failed step returns at once with its own context, and the operation is applied last.
 */
#include "vorn-revision/link/link_sync.hpp"

#include <optional>
#include <string>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/fs/verify.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

constexpr std::string_view kTarget = "vorn_revision::link";
// The walk mode of a link synchronization's change collection.
constexpr std::uint16_t kLinkSyncWalk = 2;

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// Sets the hash alone; the other address fields keep their default values.
es::Address state_at(const es::Hash& hash) {
  es::Address a;
  a.hash = hash;
  return a;
}

}  // namespace

std::expected<void, es::StateError> sync_link_changes(const es::Hash& from_state,
                                                      const es::Hash& to_state,
                                                      const SharedPath& link_path,
                                                      const SharedRepository& repository,
                                                      const SharedRepository& link_repository,
                                                      std::uint32_t target_node) {
  info("Load link revision states");
  auto from = es::with_context<es::StateError>(
      read_state_data(state_at(from_state), *link_repository), "Failed deserializing state");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = es::with_context<es::StateError>(read_state_data(state_at(to_state), *link_repository),
                                             "Failed deserializing state");
  if (!to) return std::unexpected(std::move(to.error()));

  info("Find link target node");
  // The node is looked up in the old state only, and the path found there then selects the changes
  // for both states.
  auto target_text = es::with_context<es::StateError>(
      resolve_node_path(**from, *link_repository, target_node), "Failed resolving link node");
  if (!target_text) return std::unexpected(std::move(target_text.error()));
  const SharedPath target = shared_path_from_str(*target_text);

  // An empty path means the link targets the root of the linked repository, and the collection
  // then gets no path filter. A target such as `lib/core` is passed on as the filter.
  auto changes = es::with_context<es::StateError>(
      collect_state_changes(target_text->empty() ? std::nullopt : std::optional<SharedPath>(target),
                            link_repository, *from, link_repository, *to, kLinkSyncWalk),
      "Failed syncing target link");
  if (!changes) return std::unexpected(std::move(changes.error()));

  info("Remap changes to link path " + std::string(link_path.display()));
  std::shared_ptr<const std::vector<NodeChange>> remapped =
      remap_change_paths(link_path, target, std::move(*changes));

  // Verify and realize must share this one operation as their provider, since the final apply is
  // called on it alone.
  auto operation = es::with_context<es::StateError>(
      filesystem_provider_for(*repository)->begin_operation(repository),
      "Failed starting filesystem operation");
  if (!operation) return std::unexpected(std::move(operation.error()));

  // With no changes the verify is skipped, but the empty list still goes through realize and
  // apply.
  if (!remapped->empty()) {
    base::vorn_log(
        base::kLogWarn, kTarget,
        "Verifying " + std::to_string(remapped->size()) + " link changes with local file system");
    VerifyContext verify;
    verify.repository = link_repository;
    verify.provider = *operation;
    verify.base_state = *from;
    verify.changes = remapped;
    verify.options.keep_local_changes = true;
    auto kept = es::with_context<es::StateError>(realize_verify_local_batch(verify),
                                                 "Failed verifying local file system");
    if (!kept) return std::unexpected(std::move(kept.error()));
    // From here on the list is the one the verify returned, so realize acts on its verdict and not
    // on the raw diff.
    remapped = std::move(*kept);
  }

  info("Realize link changes");
  RealizeContext realize;
  realize.provider = *operation;
  realize.repository = repository;
  realize.progress = std::make_shared<RealizeProgress>();
  // A failed realize returns before the operation is applied.
  if (auto done = es::with_context<es::StateError>(realize_state_changes(realize, remapped),
                                                   "Failed synchronizing link changes");
      !done) {
    return done;
  }
  return es::with_context<es::StateError>((*operation)->apply_fs_operations(),
                                          "Failed finalizing filesystem operation");
}

}  // namespace vorn::revision
