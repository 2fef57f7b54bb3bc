/*
 * Resets a branch to a given revision by rewriting its stored head, and brings the working tree
 * along when that branch is the current one. Checks run first: no staged work, a known branch, a
 * target that resolves and loads, a target that belongs to the branch, and a name not held by
 * another branch. Writes follow, starting with the name mapping, then the sync and current anchor,
 * then the head. Storage and sync are reached through service callbacks; the callback that finds a
 * revision's branch is process-wide state, so its install must run before a reset needs it.
 */
#include "vorn-revision/branch/reset/branch_reset.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_commit.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

// Guards the callback below, which is only copied or replaced under this lock.
std::mutex g_service_mu;
RevisionBranchIdService g_revision_branch_id;

// Hands out a copy, so the callback runs after the lock is released and may itself take time or
// replace the service.
RevisionBranchIdService revision_branch_id_service() {
  std::lock_guard lock(g_service_mu);
  return g_revision_branch_id;
}

// Passes a value through and turns an error of another type into a RepositoryError carrying
// `context` as the step that failed.
template <class T, class E>
RepositoryResult<T> wrap(std::expected<T, E>&& result, const char* context) {
  return es::with_context<es::RepositoryError>(std::move(result), context);
}

es::RepositoryError refusal(const char* message) {
  return es::traced_error_from_message<es::RepositoryError>(message);
}

es::RepositoryError unavailable(const char* step) {
  return es::RepositoryError::from_message(std::string(step) + " is not available");
}

bool is_zero(const RepositoryId& id) { return id == RepositoryId{}; }

// A staged state whose root has a staged child stops the reset. A staged anchor that cannot
// be read stops it too: taking it for "nothing staged" would reset over staged work.
RepositoryResult<void> refuse_staged(const Repository& r) {
  auto staged = wrap(load_staged_anchor(r), "loading staged anchor");
  if (!staged) return std::unexpected(std::move(staged.error()));
  // A missing anchor and an all-zero hash both mean that nothing is staged, so the reset may go
  // on.
  if (!*staged || **staged == es::Hash{}) return {};
  es::Address at;
  at.hash = **staged;
  auto state = wrap(read_state_data(at, r), "deserializing staged state");
  if (!state) return std::unexpected(std::move(state.error()));
  // A staged anchor alone does not refuse the reset: the staged state has to hold a staged child
  // under node 0, the root.
  auto has = wrap(has_staged_children_early(**state, r, 0), "checking staged nodes");
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has) return std::unexpected(refusal("Unable to reset branch when there is a staged state"));
  return {};
}

// Looks up a branch from its text. Whatever made the lookup fail, the caller gets BranchNotFound
// with that text; the underlying cause goes only to the log.
RepositoryResult<RepositoryId> find_branch(const Repository& r, const BranchServices& services,
                                           const std::string& text) {
  auto found = services.load_branch ? services.load_branch(r, text)
                                    : std::unexpected(unavailable("load_branch"));
  if (found) return *found;
  auto error = es::RepositoryError::make(es::kinds::BranchNotFound{text});
  auto ctx = current_execution_context();
  // Without an execution context the cause is logged; only a context that asks for suppression
  // silences it.
  if (!(ctx && ctx->suppress_error_log) && base::log_level_enabled(base::kLogError)) {
    base::vorn_log(base::kLogError, "vorn_revision::error",
                   error.to_string() + ": " + found.error().to_string() + " | " +
                       found.error().debug_string());
  }
  return std::unexpected(std::move(error));
}

// A missing service or a failed read gives the zero hash, the same answer as a head that is zero.
es::Hash head_or_zero(const Repository& r, const BranchServices& services,
                      const RepositoryId& branch) {
  if (!services.load_branch_head) return {};
  return services.load_branch_head(r, branch).value_or(es::Hash{});
}

}  // namespace

// An empty service is accepted: branch_reset then takes every revision's branch as the zero id.
void set_revision_branch_id_service(RevisionBranchIdService service) {
  std::lock_guard lock(g_service_mu);
  g_revision_branch_id = std::move(service);
}

// Installs a lookup that reads the revision's state and takes the branch from its metadata. A
// state that cannot be read gives the zero id instead of an error.
void install_revision_branch_id_service() {
  set_revision_branch_id_service(
      [](const SharedRepository& repository, const es::Hash& revision) -> RepositoryId {
        auto state = read_state_data(state_content_address(revision), *repository);
        if (!state) return RepositoryId{};
        return read_revision_branch(*repository, **state);
      });
}

// Every refusal comes before the first write, so a rejected reset leaves the name mapping, the
// anchors and the head as they were.
RepositoryResult<void> branch_reset(const SharedRepository& repository,
                                    const BranchResetArgs& args) {
  const Repository& r = *repository;
  auto ctx = current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  const BranchServices services = branch_services();

  auto current = wrap(load_current_anchor(r), "loading current anchor");
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto ok = refuse_staged(r); !ok) return ok;

  // With no branch given, the current branch's id in hex goes through the same lookup as text
  // typed by a user.
  const std::string text =
      args.branch.empty() ? facilities::text::hex_encode(current->branch) : args.branch;
  auto branch = find_branch(r, services, text);
  if (!branch) return std::unexpected(std::move(branch.error()));

  auto metadata = services.load_branch_metadata
                      ? wrap(services.load_branch_metadata(r, *branch), "loading branch metadata")
                      : std::unexpected(unavailable("load_branch_metadata"));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  BranchMetadataFields fields;
  read_branch_metadata_fields(*metadata, fields);
  const std::string name = std::move(fields.name);
  const auto parents = read_branch_parent(*metadata);
  // Only the first parent's branch point counts; a branch without parents has the zero hash here.
  const es::Hash branch_point = parents.empty() ? es::Hash{} : parents[0].point;

  // Offline or local wins over remote: with both local and remote set, the search stays LocalOnly.
  const RevisionLocation location = (globals.offline || globals.local) ? RevisionLocation::LocalOnly
                                    : globals.remote                   ? RevisionLocation::Remote
                                                                       : RevisionLocation::Either;
  // A search limit of 0 is passed on as no limit given, not as a limit of zero revisions.
  const std::optional<std::uint32_t> limit =
      globals.search_limit ? std::optional<std::uint32_t>(globals.search_limit) : std::nullopt;
  auto target =
      wrap(resolve_revision_text(repository, args.revision, limit, location), "resolving revision");
  if (!target) return std::unexpected(std::move(target.error()));

  es::Address at;
  at.hash = *target;
  // The state is read only to prove that it loads, before anything is written; its content is not
  // used here.
  if (auto state = wrap(read_state_data(at, r), "deserializing revision state"); !state)
    return std::unexpected(std::move(state.error()));
  const auto branch_of = revision_branch_id_service();
  const RepositoryId revision_branch = branch_of ? branch_of(repository, *target) : RepositoryId{};
  // The branch point is accepted by its hash alone, since its metadata can name the branch it was
  // forked from. Any other target must name this branch itself.
  if (revision_branch != *branch && *target != branch_point)
    return std::unexpected(refusal("Given revision is not on the same branch"));

  const std::optional<RepositoryId> mapped =
      services.find_branch_by_name ? services.find_branch_by_name(r, name) : std::nullopt;
  // No lookup service, no entry and an entry with the zero id all count as a free name.
  const bool unmapped = !mapped || is_zero(*mapped);
  if (!unmapped && *mapped != *branch && !globals.force)
    return std::unexpected(refusal("Given branch's name is already used by another branch"));
  // Force rewrites the mapping even if the name belongs to another branch, which then loses it;
  // without force only a free name is written.
  if (unmapped || globals.force) {
    auto restored =
        services.restore_name_to_id
            ? wrap(services.restore_name_to_id(r, name, *branch), "restoring name-to-id mapping")
            : std::unexpected(unavailable("restore_name_to_id"));
    if (!restored) return restored;
  }

  // If the head is already at the target, the sync and the head write are skipped, but the event
  // below is still sent.
  if (*target != head_or_zero(r, services, *branch)) {
    // The tree is synced before the head moves, so a failed sync returns with the head untouched.
    // For a branch that is not current, only its stored head changes.
    if (current->branch == *branch) {
      const AccessServices access = access_services();
      SyncRevisionArgs sync;
      sync.revision = *target;
      auto synced = access.sync_revision
                        ? wrap(access.sync_revision(repository, sync), "syncing to given revision")
                        : std::unexpected(unavailable("sync_revision"));
      if (!synced) return synced;
      if (auto stored = wrap(store_current_anchor(r, *target), "storing current anchor"); !stored)
        return stored;
    }
    // The head read right before the swap is its expected value: the swap is the only guard
    // against another writer of the head.
    const es::Hash expected = head_or_zero(r, services, *branch);
    auto written = services.write_branch_head
                       ? wrap(services.write_branch_head(r, *branch, expected, *target, false),
                              "storing new latest revision for branch")
                       : std::unexpected(unavailable("write_branch_head"));
    if (!written) return written;
    // The result is dropped on purpose: the head is already written, so a failure here does not
    // fail the reset.
    if (services.store_branch_last_sync) (void)services.store_branch_last_sync(r, *branch, {});
  }

  nlohmann::ordered_json event;
  event["id"] = facilities::text::hex_encode(*branch);
  event["name"] = name;
  event["revision"] = facilities::text::hex_encode(target->bytes);
  emit_context_event(kBranchResetEvent, facilities::json::dump_lossy(event));
  return {};
}

}  // namespace vorn::revision
