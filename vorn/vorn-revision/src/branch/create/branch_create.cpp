/*
 * Creates a branch from the current anchor and switches the working copy to it. create_branch
 * builds a request whose parent stack starts at the current branch and revision, hands it to
 * update_branch, repeats the branch in the configured layers, and moves the current anchors last.
 * If the name is taken, the force setting decides between an error and deleting the old branch
 * before a second try. The delete steps sit in one process-wide slot behind a mutex, and the
 * archive functions stand in for steps that are not set.
 */
#include "vorn-revision/branch/create/branch_create.hpp"

#include <mutex>

#include "facilities/text/hex.hpp"
#include "facilities/text/uuid.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_archive.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch_create;

namespace {

constexpr std::string_view kTarget = "vorn_revision::branch::create";

// Guards the slot below; both accessors take it. Readers get a copy, so delete steps run without
// the lock held and may themselves call the accessors.
std::mutex steps_mu;
BranchDeleteSteps& steps_slot() {
  static BranchDeleteSteps steps;
  return steps;
}

// The id the caller gives: exactly 32 hex digits, not all zero (a zero current branch would
// break every later anchor load).
std::optional<RepositoryId> given_id(std::string_view text) {
  RepositoryId id{};
  // A text that fails here is not reported as an error: create_branch answers nullopt by making a
  // new id.
  if (text.size() != 32 || !facilities::text::hex_decode_into(text, id)) return std::nullopt;
  if (id == RepositoryId{}) return std::nullopt;
  return id;
}

es::BranchError already_exists(const std::string& name,
                               std::source_location site = std::source_location::current()) {
  return es::BranchError::make(es::kinds::BranchAlreadyExists{name}, site);
}

// The existing branch of the name, deleted locally and on the server (the branch archive's
// steps unless others are registered); failures do not stop the create (the local one and a
// failed server delete are logged).
void delete_existing(const Repository& r, const RepositoryId& existing) {
  // The two steps fall back separately, so registering just one of them leaves the archive default
  // in place for the other.
  BranchDeleteSteps steps = branch_delete_steps();
  if (!steps.delete_local) {
    steps.delete_local = [](const Repository& repo, const RepositoryId& b) {
      return archive_branch_local(repo, b).result;
    };
  }
  if (!steps.delete_remote) steps.delete_remote = archive_branch_remote;
  if (auto local = steps.delete_local(r, existing); !local) {
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kTarget,
                     "Failed to delete existing local branch: " + local.error().to_string());
    }
  }
  // Without a remote, or when no connection can be had, the delete stays local and nothing is
  // logged.
  if (!r.connection || !r.connection->has_remote()) return;
  auto connection = r.connection->connection();
  if (!connection) return;
  if (auto remote = steps.delete_remote(**connection, r.repository_id, existing); !remote) {
    if (base::log_level_enabled(base::kLogWarn)) {
      base::vorn_log(base::kLogWarn, kTarget,
                     "Failed to delete existing branch on remote: " + remote.error().to_string());
    }
  }
}

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

es::Hash as_hash(const std::array<std::uint8_t, 32>& bytes) {
  es::Hash h;
  h.bytes = bytes;
  return h;
}

}  // namespace

// Walks the layers in configuration order and stops at the first failure. Layers handled before it
// keep their new branch, as nothing is rolled back here. No configured layers means success.
BranchResult<void> create_branch_in_layers(const Repository& r, std::string_view name,
                                           std::string_view category, const RepositoryId& branch) {
  // A repository without a working tree has no layer configuration.
  if (r.worktree.empty()) return {};
  auto config = es::with_context<es::BranchError>(load_layer_config(layer_config_path(r.worktree)),
                                                  ctx::listing_layers);
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->layers.empty()) return {};
  info("Creating branch " + std::string(name) + " for layers " + layers_debug_text(config->layers));
  auto context = current_execution_context();
  for (const Layer& layer : config->layers) {
    const std::string creator = context ? context->read_identity_setting() : std::string();
    const SharedRepository layer_repo = layer_repository_handle(r, layer.repository);
    // The layer's current revision is read from the layer's own repository, because the state
    // found there names the branch the layer is on.
    auto current = es::with_context<es::BranchError>(
        read_state_data(state_content_address(as_hash(layer.current)), *layer_repo),
        ctx::deserializing_layer_current_state);
    if (!current) return std::unexpected(std::move(current.error()));
    const RepositoryId on = read_revision_branch(*layer_repo, **current);
    // This makes a repeated call harmless for layers whose current revision is already on the
    // branch; they are skipped without a request.
    if (on == branch) {
      info("Layer for repository " + facilities::text::hex_encode(layer.repository) +
           " already on branch, not creating");
      continue;
    }
    auto parent = es::with_context<es::BranchError>(load_branch_metadata(*layer_repo, on),
                                                    ctx::loading_layer_parent_branch_metadata);
    if (!parent) return std::unexpected(std::move(parent.error()));
    BranchUpdateRequest request;
    // The direct parent has to come first, since update_branch takes the starting point from the
    // front. A layer on branch B at revision R, where B's own stack is P, Q, gives B at R, then P,
    // then Q.
    request.stack.push_back(BranchParent{on, as_hash(layer.current)});
    for (const auto& point : read_branch_parent(*parent)) request.stack.push_back(point);
    request.name = std::string(name);
    request.category = std::string(category);
    request.creator = creator;
    // The layer's branch gets the same id as the main repository's branch, which is what the skip
    // test above compares with.
    request.id = branch;
    request.created = now_unix_millis();
    request.create_in_links = true;
    auto made = update_branch(*layer_repo, request);
    // A name conflict gets a message of its own here, while other errors keep their cause and gain
    // context.
    if (!made && made.error().kind() == es::Kind::BranchAlreadyExists) {
      return std::unexpected(
          es::BranchError::from_message("Failed to create branch in layer, branch already exist"));
    }
    if (!made) {
      return std::unexpected(
          error_with_context<es::BranchError>(std::move(made.error()), "creating branch in layer"));
    }
  }
  return {};
}

void set_branch_delete_steps(BranchDeleteSteps steps) {
  std::lock_guard lock(steps_mu);
  steps_slot() = std::move(steps);
}

BranchDeleteSteps branch_delete_steps() {
  std::lock_guard lock(steps_mu);
  return steps_slot();
}

// The anchor is read once at the start and used for the parent stack and for the final switch.
// Force is off when there is no execution context.
BranchResult<void> create_branch(const SharedRepository& repository, const BranchCreateArgs& args) {
  const Repository& r = *repository;
  auto context = current_execution_context();
  const bool force = context && context->globals.force != 0;

  auto anchor = load_current_anchor(r);
  if (!anchor) return std::unexpected(es::convert<es::BranchError>(std::move(anchor.error())));
  // The staged anchor is only stored again as it is: one that cannot be read is left alone.
  std::optional<es::Hash> staged;
  if (auto loaded = load_staged_anchor(r)) staged = *loaded;
  // A zero revision means there is nothing to branch from, so the call ends before an id is chosen
  // or anything is written.
  if (anchor->revision == es::Hash{}) {
    return std::unexpected(es::BranchError::from_message(
        "Unable to create a branch without a previous revision, commit something first"));
  }
  RepositoryId id{};
  if (auto given = given_id(args.id)) {
    id = *given;
  } else {
    // Reached for an empty or malformed id as well as a zero one.
    id = facilities::text::uuid_v7().bytes;
  }
  BranchUpdateRequest request;
  request.name = args.branch;
  request.category = args.category;
  request.creator = context ? context->read_identity_setting() : std::string();
  request.id = id;
  request.create_in_links = true;
  request.listed_on_server = args.listed_on_server;

  auto parent = es::with_context<es::BranchError>(load_branch_metadata(r, anchor->branch),
                                                  ctx::loading_parent_branch_metadata);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Same layout as for layers: the current branch at its current revision first, then that
  // branch's own parents.
  request.stack.push_back(BranchParent{anchor->branch, anchor->revision});
  for (const auto& point : read_branch_parent(*parent)) request.stack.push_back(point);

  request.created = now_unix_millis();
  auto made = update_branch(r, request);
  // Only a name conflict leads to the force path; other failures are returned with context, even
  // with force set.
  if (!made && made.error().kind() == es::Kind::BranchAlreadyExists) {
    if (!force) {
      (void)create_branch_in_layers(r, args.branch, args.category, id);
      // The layers are still given the branch before this error is returned. Their result is
      // dropped, so the caller sees the name conflict whatever happened there.
      return std::unexpected(already_exists(args.branch));
    }
    // The conflict error carries just the name, so the old branch has to be loaded to learn which
    // id to delete.
    auto existing = load_branch(r, args.branch);
    if (!existing) {
      return std::unexpected(error_with_context<es::BranchError>(
          already_exists(args.branch), "failed to resolve branch for force-recreate"));
    }
    delete_existing(r, existing->id);
    request.created = now_unix_millis();
    // The second try reuses the id and parent stack with a new creation time. Failed deletes were
    // merely logged, so a name that is still taken shows up here and is returned as an error.
    made = update_branch(r, request);
    if (!made) return std::unexpected(std::move(made.error()));
  } else if (!made) {
    return std::unexpected(
        error_with_context<es::BranchError>(std::move(made.error()), "creating branch"));
  }

  if (auto layered = create_branch_in_layers(r, args.branch, args.category, id); !layered)
    return std::unexpected(std::move(layered.error()));
  // The link step inside update_branch may have staged a revision of its own; this puts back the
  // anchor read at the start. If that read failed, nothing is stored.
  if (staged) {
    auto s = es::with_context<es::BranchError>(store_staged_anchor(r, *staged),
                                               ctx::storing_staged_anchor);
    if (!s) return std::unexpected(std::move(s.error()));
  }
  // The switch comes after the main branch and the layers have succeeded, so a failure in either
  // returns before the current branch anchor is changed here.
  auto b = es::with_context<es::BranchError>(store_current_branch_anchor(r, id),
                                             ctx::storing_current_anchor_branch);
  if (!b) return std::unexpected(std::move(b.error()));
  // The revision is the one read at the start. If this store fails, the branch anchor above has
  // already been moved.
  auto c = es::with_context<es::BranchError>(store_current_anchor(r, anchor->revision),
                                             ctx::storing_current_anchor);
  if (!c) return std::unexpected(std::move(c.error()));
  return {};
}

}  // namespace vorn::revision
