#include "vorn-revision/revision/sync/revision_sync.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/find/branch_point.hpp"
#include "vorn-revision/find/revision_find.hpp"
#include "vorn-revision/history/history_fetch.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_resolve.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"
#include "vorn-revision/state/state_record_cache.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;
namespace es = vorn::error_set;
using es::RevisionError;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kSyncTarget = "vorn_revision::revision::sync";
constexpr std::string_view kFindTarget = "vorn_revision::find";

void sync_log(std::uint32_t level, std::string_view target, const std::string& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, target, message);
}
void sync_debug(const std::string& message) { sync_log(base::kLogDebug, kSyncTarget, message); }

std::string hash_text(const es::Hash& hash) { return es::hash_to_text(hash); }
std::string id_text(const RepositoryId& id) { return hex_encode(id); }

template <class T, class E>
std::expected<T, RevisionError> sync_step(
    std::expected<T, E>&& result, const es::ContextMessage& message,
    std::source_location site = std::source_location::current()) {
  return es::with_context<RevisionError>(std::move(result), message, site);
}

std::expected<SharedState, RevisionError> read_sync_state(const Repository& repository,
                                                          const es::Hash& revision) {
  return sync_step(read_state_data(state_content_address(revision), repository),
                   fmt::format("Failed to deserialize state {}", hash_text(revision)));
}

enum class Source { Local, Remote };

struct SyncValues {
  es::Hash current;
  RepositoryId current_branch{};
  RepositoryId branch{};
  es::Hash local_latest;
  es::Hash remote_latest;
  es::Hash target;
  Source source = Source::Local;
  bool head_changed = false;
};

void send_sync_revision(const RepositoryId& branch, const es::Hash& revision, std::uint64_t number,
                        bool merge, bool conflict) {
  nlohmann::ordered_json event;
  event["branch"] = id_text(branch);
  event["revision"] = hash_text(revision);
  event["revisionNumber"] = number;
  event["flagMerge"] = merge;
  event["flagConflict"] = conflict;
  emit_context_event("revisionSyncRevision", facilities::json::dump_lossy(event));
}

std::shared_ptr<RemoteConnection> shared_connection(const Repository& repository) {
  if (!repository.connection || !repository.connection->has_remote()) return nullptr;
  auto connection = repository.connection->connection();
  if (!connection) return nullptr;
  return *connection;
}

// Refuses when the state at `staged` holds staged nodes.
std::expected<void, RevisionError> refuse_staged(const Repository& repository,
                                                 const es::Hash& staged,
                                                 std::string_view read_context,
                                                 const std::string& refusal) {
  auto state = sync_step(read_state_data(state_content_address(staged), repository), read_context);
  if (!state) return std::unexpected(std::move(state.error()));
  auto any = sync_step(has_staged_nodes(**state, repository), "Failed to check staged nodes");
  if (!any) return std::unexpected(std::move(any.error()));
  if (*any) return std::unexpected(RevisionError::from_string(refusal));
  return {};
}

// The merge of the branch's latest into the working copy, when the histories diverged.
std::expected<void, RevisionError> merge_diverged(const SharedRepository& repository,
                                                  const SyncValues& v) {
  sync_log(base::kLogInfo, kSyncTarget, "Remote and local branch have diverged, performing merge");
  MergeStartOptions merge;
  merge.link_scope = MergeLinkScope::IgnoreLinks;
  merge.repository = repository;
  // A working copy on no branch follows the default branch, which is the one to merge.
  merge.source_branch = v.current_branch != RepositoryId{} ? v.current_branch : v.branch;
  auto merged = sync_step(start_merge(std::move(merge)),
                          "Synchronizing with local changes failed to merge with remote revision");
  if (!merged) return std::unexpected(std::move(merged.error()));
  auto state = read_sync_state(*repository, *merged);
  if (!state) return std::unexpected(std::move(state.error()));
  send_sync_revision(v.branch, *merged, state_revision_number(**state),
                     instance_has_pending_state(**state), instance_has_conflicts(**state));
  return {};
}

// The branch the working copy stands on after moving to the target: the target's own branch,
// unless that is the sync branch or the sync branch starts at exactly the target.
std::optional<RepositoryId> moved_branch(const Repository& repository, const SyncValues& v,
                                         const RevisionState& target_state) {
  RepositoryId made_on = read_revision_branch(repository, target_state);
  if (made_on == RepositoryId{}) made_on = v.branch;
  if (made_on == v.branch) return std::nullopt;
  if (auto metadata = load_branch_metadata(repository, v.branch)) {
    const auto parents = read_branch_parent(*metadata);
    if (!parents.empty() && parents.front().point == v.target) return std::nullopt;
  }
  return made_on;
}

}  // namespace

bool target_contains_current(const SharedRepository& repository, const es::Hash& target,
                             const es::Hash& current, std::uint64_t current_number) {
  // Set when the walk ends by itself (a revision numbered below the current one, or the root),
  // so a failure to read tells apart from a history that does not hold the current revision.
  bool ended = false;
  auto found = walk_revision_history(
      repository, target, std::nullopt, false,
      [&](const RevisionState& state, const MetadataBytes*) {
        if (state_address(state) == current || staged_state_address(state) == current)
          return WalkDecision::Found;
        if (state_revision_number(state) < current_number) {
          ended = true;
          return WalkDecision::Stop;
        }
        ended = current_revision_signature(state) == es::Hash{};
        return WalkDecision::Continue;
      });
  if (found) return true;
  if (!ended) {
    // The caller merges as for diverged histories; the warning tells a history that could not
    // be read apart from one that diverged.
    sync_log(base::kLogWarn, kFindTarget,
             fmt::format("Search for revision {} in the history of {} failed, taking the "
                         "histories as diverged: {}",
                         hash_text(current), hash_text(target), found.error().to_string()));
  }
  return false;
}

std::expected<SyncTargetChoice, RevisionError> choose_sync_target(
    const SharedRepository& repository, const es::Hash& current, const es::Hash& local_latest,
    const es::Hash& remote_latest, bool head_changed, bool force) {
  const bool has_local = local_latest != es::Hash{};
  const bool has_remote = remote_latest != es::Hash{};
  SyncTargetChoice choice;
  choice.head_changed = head_changed;
  auto pick = [&](bool remote, std::string_view message) {
    choice.from_remote = remote;
    choice.target = remote ? remote_latest : local_latest;
    if (!message.empty()) sync_debug(std::string(message));
    return choice;
  };
  if (!head_changed && has_remote) {
    return pick(true, "Local latest is synchronized with remote, pick remote latest as target");
  }
  if (!has_remote && !has_local) return std::unexpected(RevisionError::make(es::kinds::NoRemote{}));
  if (!has_remote) return pick(false, "");
  if (!has_local) return pick(true, "");
  auto histories = sync_step(find_branch_point(repository, remote_latest, local_latest),
                             "Unable to resolve history between local and remote branch");
  if (!histories) return std::unexpected(std::move(histories.error()));
  const bool remote_only = !histories->first.empty();
  const bool local_only = !histories->second.empty();
  if (local_only && !remote_only) {
    choice.head_changed = false;
    if (force) {
      return pick(true,
                  "Local branch ahead of remote and convergent, but pick remote latest as force "
                  "flag is set");
    }
    return pick(false, "Local branch ahead of remote and convergent, pick local latest as target");
  }
  if (local_only && remote_only) {
    if (force) {
      return pick(true,
                  "Local and remote branch has diverged, pick remote latest as force flag is set");
    }
    if (current != local_latest) {
      return pick(false,
                  "Local and remote branch has diverged, pick local latest as target as it is "
                  "ahead of current revision");
    }
    return pick(true,
                "Local and remote branch has diverged, pick remote latest as target as current "
                "revision is local latest");
  }
  if (!local_only && !remote_only) {
    return pick(false, "Current revision is at local latest, nothing to sync");
  }
  return pick(true, "Remote branch is ahead of local and convergent, pick remote latest as target");
}

std::expected<void, RevisionError> sync_revision(const SyncArgs& args,
                                                 const SharedRepository& repository,
                                                 const SyncTuning& tuning) {
  auto ctx = current_execution_context();
  const VornCallGlobals g = ctx ? ctx->globals : VornCallGlobals{};
  const bool force = g.force != 0;
  const bool dry_run = g.dry_run != 0;
  SyncValues v;

  // 1-3. Where the working copy stands.
  auto anchor =
      sync_step(load_current_anchor(*repository), "Failed to deserialize current revision anchor");
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  v.current = anchor->revision;
  v.current_branch = anchor->branch;
  v.branch = anchor->branch;
  if (v.branch == RepositoryId{}) {
    auto address = sync_step(load_repository_metadata_address(*repository),
                             "Failed to load repository metadata");
    if (!address) return std::unexpected(std::move(address.error()));
    auto metadata = sync_step(load_repository_metadata(*repository, *address),
                              "Failed to load repository metadata");
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    v.branch = metadata->default_branch;
    sync_debug(fmt::format("Currently not on a branch, default to {} {}",
                           metadata->default_branch_name, id_text(v.branch)));
  }
  sync_debug(
      fmt::format("Current revision is {} on branch {}", hash_text(v.current), id_text(v.branch)));

  // 4. Staged work blocks the sync unless forced or reset. A staged anchor that cannot be
  // read blocks it as well: taking it for "nothing staged" would move the tree under work
  // the sync could not see.
  if (!force && !args.reset) {
    auto staged = sync_step(load_staged_anchor(*repository), "Failed to load staged anchor");
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (*staged && **staged != es::Hash{}) {
      if (auto refused = refuse_staged(*repository, **staged, "Failed to deserialize staged state",
                                       "Unable to sync when there is a staged state");
          !refused) {
        return refused;
      }
    }
  }

  // 5-6. The branch's local head and whether it moved since it was last in step with the
  // remote. The head read here is the one the branch record is later moved from.
  if (auto head = load_branch_head(*repository, v.branch)) v.local_latest = *head;
  if (auto changed = load_branch_head_status(*repository, v.branch)) v.head_changed = *changed;

  // 7-9. The target.
  if (args.revision) {
    auto resolved =
        sync_step(resolve_revision_in_call(repository, *args.revision), "Failed to find revision");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    v.target = *resolved;
    sync_debug("Sync resolved revision target is " + hash_text(v.target));
  } else {
    sync_debug("Local latest revision is " + hash_text(v.local_latest));
    if (auto connection = shared_connection(*repository)) {
      if (auto remote =
              fetch_remote_branch_latest(*connection, repository->repository_id, v.branch)) {
        v.remote_latest = *remote;
      }
      sync_debug("Remote latest revision is " + hash_text(v.remote_latest));
    }
    auto chosen = choose_sync_target(repository, v.current, v.local_latest, v.remote_latest,
                                     v.head_changed, force);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    v.target = chosen->target;
    v.source = chosen->from_remote ? Source::Remote : Source::Local;
    v.head_changed = chosen->head_changed;
  }

  // 10-11. The current state and the layers.
  auto current_state = read_sync_state(*repository, v.current);
  if (!current_state) return std::unexpected(std::move(current_state.error()));
  auto layers = resolve_layer_revisions(repository, v.branch, v.target, **current_state);
  if (!layers) return std::unexpected(std::move(layers.error()));
  if (layers->matched_main_revision && *layers->matched_main_revision != v.target) {
    v.target = *layers->matched_main_revision;
    sync_debug("Sync revision target is " + hash_text(v.target) + " after layer matching");
  }

  // 12-14. What the caller is told about the choice.
  std::string remote_text;
  if (auto connection = shared_connection(*repository)) remote_text = connection->remote_url();
  std::string branch_name;
  bool is_latest = false;
  if (v.branch != RepositoryId{}) {
    if (auto metadata = load_branch_metadata(*repository, v.branch); !metadata) {
      sync_debug("Failed to load branch metadata: " + metadata.error().to_string());
      branch_name = id_text(v.branch);
    } else {
      // A name that cannot be read is shown empty; the sync goes on.
      if (auto name = branch_name_from_metadata(*metadata)) {
        branch_name = std::move(*name);
      } else {
        sync_debug("Failed to load branch name from metadata: " + name.error().to_string());
      }
      is_latest = v.target == v.local_latest || v.target == v.remote_latest;
    }
  }
  auto target_state = read_sync_state(*repository, v.target);
  if (!target_state) return std::unexpected(std::move(target_state.error()));
  const std::uint64_t target_number = state_revision_number(**target_state);
  sync_debug(fmt::format("Target revision is {} -> {} (from {})", target_number,
                         hash_text(v.target), v.source == Source::Remote ? "remote" : "local"));
  {
    nlohmann::ordered_json event;
    event["remote"] = remote_text;
    event["repository"] = id_text(repository->repository_id);
    event["branch"] = id_text(v.branch);
    event["branchName"] = branch_name;
    event["sourceRevision"] = hash_text(v.current);
    event["sourceRevisionNumber"] = state_revision_number(**current_state);
    event["targetRevision"] = hash_text(v.target);
    event["targetRevisionNumber"] = target_number;
    // The two flags are u8 numbers on the wire: a boolean would fail the record.
    event["isLatest"] = is_latest ? 1 : 0;
    event["local"] = v.source == Source::Local ? 1 : 0;
    emit_context_event("revisionSyncTarget", facilities::json::dump_lossy(event));
  }

  // 15. Already there.
  if (v.current == state_address(**target_state) && !force && !args.reset) return {};

  // 16. A layer's staged work blocks the sync as the working copy's does.
  if (!force && !args.reset) {
    for (const LayerRevision& entry : layers->layers) {
      const es::Hash staged{entry.layer.staged};
      const es::Hash current{entry.layer.current};
      if (staged == es::Hash{} || staged == current || entry.revision == current) continue;
      const SharedRepository layer_repository =
          layer_repository_handle(*repository, entry.layer.repository);
      if (auto refused =
              refuse_staged(*layer_repository, staged, "Failed to deserialize layer staged state",
                            fmt::format("Unable to sync when layer {} has a staged state",
                                        entry.layer.target_path));
          !refused) {
        return refused;
      }
    }
  }

  // 17-18. Diverged histories merge instead of moving.
  if (v.current != es::Hash{} && !force && v.source == Source::Remote && v.head_changed) {
    if (!target_contains_current(repository, v.target, v.current,
                                 state_revision_number(**current_state))) {
      return merge_diverged(repository, v);
    }
  }

  // 19. The working tree, with the target's blocks fetched ahead of the walk that reads them
  // (not in a dry run, which adds nothing to the store); whatever the caching does, the update
  // waits for it only once it is done itself.
  std::optional<rt::JoinHandle<void>> caching;
  if (!dry_run) {
    // From here until the anchor names the target, the tree may hold part of it: a run cut
    // short here is settled before it answers, a killed one by the next open (see
    // settle_interrupted_update).
    if (auto recorded = sync_step(begin_tree_update(*repository, v.current, v.target),
                                  "Failed to update the working tree");
        !recorded) {
      return recorded;
    }
    caching.emplace(rt::spawn_blocking(
        [repository, state = *target_state] { cache_state_records(repository, state); }));
  }
  auto times = sync_step(sync_working_tree(args, repository, *current_state, *target_state, tuning),
                         "Failed to update the working tree");
  if (caching) (void)caching->join();
  if (!times) {
    // An update cut short (cancelled, or failed part-way) is undone before the call answers:
    // left to the next open, the take-back would change the tree after the answer.
    if (!dry_run) past_call_cancel([&] { settle_interrupted_update(repository); });
    return std::unexpected(std::move(times.error()));
  }

  // What the records say before they move: a later step that fails puts them back, and the
  // tree with them, before the call answers (the tree holds the target by now). A staged
  // anchor that cannot be read is left as it is, as its rebase leaves it.
  std::optional<std::optional<es::Hash>> staged_before;
  if (!dry_run) {
    if (auto staged = load_staged_anchor(*repository)) staged_before = *staged;
  }
  bool branch_moved = false;
  auto take_back = [&](RevisionError error) -> std::expected<void, RevisionError> {
    past_call_cancel([&] {
      if (branch_moved) (void)store_current_branch_anchor(*repository, v.current_branch);
      (void)store_current_anchor(*repository, v.current);
      if (staged_before) {
        if (*staged_before && **staged_before != es::Hash{})
          (void)store_staged_anchor(*repository, **staged_before);
        else
          (void)clear_staged_anchor(*repository);
      }
      settle_interrupted_update(repository);
    });
    return std::unexpected(std::move(error));
  };

  // 20. The layers follow; a dry run moves their files the same way and records nothing.
  if (!layers->layers.empty()) {
    std::vector<LayerSyncTarget> targets;
    targets.reserve(layers->layers.size());
    for (const LayerRevision& entry : layers->layers)
      targets.push_back(LayerSyncTarget{entry.layer, entry.revision});
    LayerSyncOptions options;
    options.from_filesystem = args.reset;
    if (auto carried = sync_step(sync_layers(targets, repository, {}, options),
                                 "Failed to rebase layer staged state");
        !carried) {
      if (!dry_run) return take_back(std::move(carried.error()));
      return carried;
    }
  }

  // 21. The records, in an order where an earlier failure leaves the later ones untouched.
  // The branch anchor goes with the current anchor: the flush that ends the update writes both
  // or neither, so a kill never leaves the copy on one branch with the other's revision.
  if (!dry_run) {
    std::optional<RepositoryId> moved = moved_branch(*repository, v, **target_state);
    if (moved) report_other_instances_on_branch(*repository, *moved);
    if (args.branch)
      moved = *args.branch != v.current_branch ? args.branch : std::optional<RepositoryId>();
    if (moved) {
      if (auto stored = sync_step(store_current_branch_anchor(*repository, *moved),
                                  "Failed to serialize current revision anchor");
          !stored) {
        return take_back(std::move(stored.error()));
      }
      branch_moved = true;
    }
    if (auto stored = sync_step(store_current_anchor(*repository, v.target),
                                "Failed to serialize current revision anchor");
        !stored) {
      return take_back(std::move(stored.error()));
    }
    // Only now that "anchor-current" names the written revision: times recorded for files of
    // a revision the anchor does not name would let status take changed files for unchanged.
    record_file_times(*repository, std::move(*times), tuning.flush_clock);
    if (auto rebased = sync_step(rebase_staged_anchor(*repository, v.target),
                                 "Failed to rebase staged anchor");
        !rebased) {
      return take_back(std::move(rebased.error()));
    }
    if (v.source == Source::Remote) {
      // The head moves from what this sync read at its start: a head another working copy
      // advanced meanwhile fails here instead of losing that copy's commit. Forcing takes the
      // head as it is now.
      es::Hash expected = v.local_latest;
      if (force) {
        expected = {};
        if (auto head = load_branch_head(*repository, v.branch)) expected = *head;
      }
      if (auto written =
              sync_step(write_branch_head(*repository, v.branch, expected, v.target, true),
                        "Failed to store revision as current branch latest");
          !written) {
        return take_back(std::move(written.error()));
      }
      store_branch_last_sync(*repository, v.branch, v.target);
    }
    end_tree_update(*repository);
  }

  // 22.
  send_sync_revision(v.branch, v.target, target_number, false, false);
  return {};
}

void install_revision_sync() {
  AccessServices services = access_services();
  services.sync_revision = [](const SharedRepository& repository,
                              const SyncRevisionArgs& args) -> RepositoryResult<void> {
    SyncArgs sync;
    if (args.revision != es::Hash{}) sync.revision = hash_text(args.revision);
    sync.forward_changes = args.forward_changes;
    sync.reset = args.reset;
    sync.branch = args.branch;
    return es::with_context<es::RepositoryError>(sync_revision(sync, repository),
                                                 "synchronizing revision");
  };
  set_access_services(std::move(services));
}

}  // namespace vorn::revision
