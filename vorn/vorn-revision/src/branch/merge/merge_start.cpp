/*
 * Starts a merge of a source branch into the branch currently anchored, and either commits it or
 * leaves it staged. It first refuses or resumes according to what is already staged, then picks
 * the source revision from the local head and the server's latest, runs the three-way diff and
 * hands changes and conflicts to realize_merge_changes. The outcome carries the base, source and
 * staged addresses, which start_merge uses to compare link pins before it commits. Link scopes
 * branch off to their own routines. Events mark the start and end of the merge and the conflicts
 * still open.
 */
#include "vorn-revision/branch/merge/merge_start.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/branch_diff.hpp"
#include "vorn-revision/branch/merge/link_pin_carry.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/find/revision_find.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/link/link_pin_compare.hpp"
#include "vorn-revision/merge/diff3_auto_resolve.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/remote_connection.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "vorn_revision::branch::merge";

void log_at(std::uint32_t level, const std::string& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message);
}

std::string optional_text(const std::optional<es::Hash>& value) {
  return value ? "Some(" + es::hash_to_text(*value) + ")" : "None";
}

// The pointer to member lets one helper read whichever global flag is asked for; without an
// execution context the flag reads as unset.
bool call_flag(std::uint8_t VornCallGlobals::*flag) {
  auto context = current_execution_context();
  return context && context->globals.*flag != 0;
}

void emit(std::string_view name, const json& payload) {
  emit_context_event(name, facilities::json::dump_lossy(payload));
}

std::expected<SharedState, MergeError> read_state(const Repository& repository,
                                                  const es::Hash& address, const char* context) {
  return es::with_context<MergeError>(read_state_data(state_content_address(address), repository),
                                      context);
}

// The server's latest of `branch`; none without a server, when the server does not hold it,
// and, for a branch this copy holds (`held_here`), when the server could not be reached: the
// merge then goes on with this copy's head. Any other failure is the merge's.
std::expected<std::optional<es::Hash>, MergeError> remote_latest(const Repository& repository,
                                                                 const RepositoryId& branch,
                                                                 bool held_here) {
  // No remote configured counts as offline.
  if (call_flag(&VornCallGlobals::offline) || !repository.connection ||
      !repository.connection->has_remote()) {
    return std::optional<es::Hash>();
  }
  // Swallows an error only if the server was not reached and this copy has a head to fall back on.
  // Any other error is left for the caller to judge.
  auto go_on_here = [&](const es::TracedError& error) {
    if (!held_here || !es::is_server_unreached(error)) return false;
    log_at(base::kLogInfo, "Remote not reached, merging the local latest: " + error.to_string());
    return true;
  };
  auto connection = repository.connection->connection();
  if (!connection) {
    if (go_on_here(connection.error())) return std::optional<es::Hash>();
    return std::unexpected(
        error_with_context<MergeError>(std::move(connection.error()), "acquiring remote"));
  }
  if (!*connection) return std::optional<es::Hash>();
  auto remote = fetch_remote_branch_info(**connection, repository.repository_id, branch);
  if (!remote) {
    // An unknown branch is an answer, not a failure, so it gives none even when this copy has no
    // head either; choose_source_revision then reports the missing branch.
    if (remote.error().kind() == es::Kind::BranchNotFound || go_on_here(remote.error()))
      return std::optional<es::Hash>();
    return std::unexpected(
        error_with_context<MergeError>(std::move(remote.error()), "loading remote branch latest"));
  }
  if (storage::is_zero_hash(remote->latest)) return std::optional<es::Hash>();
  return std::optional<es::Hash>(remote->latest);
}

// The revision merged: the two latest values, or of two that differ the one whose history
// holds the other.
std::expected<es::Hash, MergeError> choose_source_revision(const SharedRepository& repository,
                                                           const RepositoryId& source_branch,
                                                           const RepositoryId& target_branch) {
  // A head that fails to load and a zero head both count as no local latest, which leaves the
  // server's as the only candidate.
  std::optional<es::Hash> local;
  if (auto head = load_branch_head(*repository, source_branch);
      head && !storage::is_zero_hash(*head)) {
    local = *head;
  }
  log_at(base::kLogDebug, "Local latest " + optional_text(local));
  auto remote = remote_latest(*repository, source_branch, local.has_value());
  if (!remote) return std::unexpected(std::move(remote.error()));
  log_at(base::kLogDebug, "Remote latest " + optional_text(*remote));
  // No history is walked when the server adds nothing: either it gave no latest or it gave the
  // same one.
  if (local && (!*remote || **remote == *local)) return *local;
  // With neither side known, the branch's metadata decides the message: a branch that exists but
  // has no usable latest is told apart from one that is not found.
  if (!local && !*remote) {
    if (branch_metadata_exists(*repository, source_branch))
      return std::unexpected(MergeError::from_message("Unable to load latest revision"));
    return std::unexpected(MergeError::from_message("Branch not found"));
  }
  const es::Hash local_value = local.value_or(es::Hash{});
  const es::Hash remote_value = **remote;
  auto l = read_state(*repository, local_value, "deserializing local latest state");
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = read_state(*repository, remote_value, "deserializing remote latest state");
  if (!r) return std::unexpected(std::move(r.error()));
  const es::Hash l_address = state_address(**l);
  const std::uint64_t l_number = state_revision_number(**l);
  const es::Hash r_address = state_address(**r);
  const std::uint64_t r_number = state_revision_number(**r);

  auto walk = [&](const es::Hash& start, const WalkDecider& decide) {
    return walk_revision_history(repository,
                                 choose_start_revision(*repository, target_branch, start),
                                 std::nullopt, false, decide);
  };
  // Looks for the local latest in the remote's history. A match on the second parent counts too,
  // since a remote revision that merged the local latest already holds it. Once numbers fall below
  // the local one the search ends: with local 7 and remote 10, meeting a revision numbered 6 stops
  // it.
  auto found_local = walk(r_address, [&](const RevisionState& s, const MetadataBytes*) {
    if (state_address(s) == l_address || read_state_parents(s).second == l_address) {
      log_at(base::kLogDebug, "Local LATEST found when iterating remote branch revisions");
      return WalkDecision::Found;
    }
    if (state_revision_number(s) < l_number) {
      log_at(base::kLogDebug, "Local LATEST is not found when iterating remote branch revisions");
      return WalkDecision::Stop;
    }
    return WalkDecision::Continue;
  });
  // A walk that gives no result, whatever the cause, leads on to the opposite direction instead of
  // failing the merge.
  if (found_local) return remote_value;
  bool take_remote = false;
  auto found_remote = walk(l_address, [&](const RevisionState& s, const MetadataBytes*) {
    if (state_address(s) == r_address || read_state_parents(s).second == r_address) {
      log_at(base::kLogDebug, "Remote LATEST found when iterating local branch revisions");
      return WalkDecision::Found;
    }
    if (state_revision_number(s) < r_number) {
      log_at(base::kLogDebug, "Remote LATEST is not found when iterating local branch revisions");
      // The remote latest was not met, so the two have diverged. Within one branch the remote
      // revision is the one to merge, and the walk ends as found with take_remote set. With local
      // 7 and remote 10, a walk that starts at 7 is already below 10 and is decided at its first
      // revision.
      if (source_branch == target_branch) {
        take_remote = true;
        return WalkDecision::Found;
      }
      return WalkDecision::Stop;
    }
    return WalkDecision::Continue;
  });
  if (!found_remote) {
    return std::unexpected(error_with_context<MergeError>(std::move(found_remote.error()),
                                                          "locating divergent source revision"));
  }
  return take_remote ? remote_value : local_value;
}

}  // namespace

// Emits one event per conflict still open, named after the kind of operation; a kind without an
// event name reports nothing. `staged` has to be the state after realization, since the flags on
// its nodes tell what is still unresolved.
void report_conflict_files(const std::vector<ConflictEntry>& conflicts, const RevisionState& staged,
                           const SharedRepository& repository, MergeOperationKind kind) {
  const char* event = kind == MergeOperationKind::Merge        ? "branchMergeConflictFile"
                      : kind == MergeOperationKind::CherryPick ? "cherryPickConflictFile"
                      : kind == MergeOperationKind::Revert     ? "revertConflictFile"
                                                               : nullptr;
  if (!event) return;
  const es::Hash own = state_address(staged);
  for (const ConflictEntry& pair : conflicts) {
    const std::string path(pair.ours.path.display());
    // Reporting is the default: a path that cannot be resolved, or whose node cannot be loaded, is
    // still sent rather than silently dropped.
    bool send = true;
    if (auto resolved = resolve_state_path(path, staged, *repository)) {
      // Starts out as an error so that a linked state that cannot be read leaves the node unset.
      std::expected<StateNode, StateError> node = std::unexpected(StateError::from_message(""));
      // A node of this repository is read from the `staged` object passed in; one inside a linked
      // repository needs that repository opened and its own state read.
      if (resolved->state == own || resolved->repository_id == repository->repository_id) {
        node = load_state_node(staged, *repository, resolved->node);
      } else {
        auto linked = open_linked_repository(repository, resolved->repository_id);
        if (auto state = read_state_data(state_content_address(resolved->state), *linked))
          node = load_state_node(**state, *linked, resolved->node);
      }
      if (node) {
        // The masked bits must equal StagedMergeConflict exactly; testing them for nonzero would
        // also report nodes that carry other bits of the mask.
        send = (node->flags & node_flags::StagedMergeResolved) == node_flags::StagedMergeConflict;
      }
    }
    if (send) emit(event, json{{"path", path}});
  }
}

// Realizes the merge and leaves it staged; committing is up to the caller. `target_revision` is
// the target of the diff, while `target_state` is what the working tree is checked against, so the
// two have to describe the same revision. start_merge takes both from the current state.
std::expected<MergeOutcome, MergeError> merge_with_remote_latest(const es::Hash& target_revision,
                                                                 const RepositoryId& source_branch,
                                                                 const RepositoryId& target_branch,
                                                                 const SharedRepository& repository,
                                                                 const SharedState& target_state) {
  auto chosen = choose_source_revision(repository, source_branch, target_branch);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const es::Hash source_revision = *chosen;
  std::uint64_t source_number = 0;
  {
    auto state = read_state(*repository, source_revision, "deserializing merge revision state");
    if (!state) return std::unexpected(std::move(state.error()));
    source_number = state_revision_number(**state);
  }
  log_at(base::kLogInfo, "Starting merge of branch " + hex_encode(source_branch) + " revision " +
                             es::hash_to_text(source_revision));
  emit("branchMergeStartBegin", json{{"branch", hex_encode(source_branch)},
                                     {"revision", es::hash_to_text(source_revision)},
                                     {"revisionNumber", source_number}});
  // Both must be equal for a refusal. The same branch with another revision is the case of taking
  // in the server's differing latest, and passes. The begin event has already gone out by now, so
  // a listener may see it without an end event.
  if (source_branch == target_branch && source_revision == target_revision)
    return std::unexpected(MergeError::from_message("Cannot merge a branch with itself"));

  // Agreeing source changes are kept; conflicts reach the realization unmerged, which merges
  // text files itself.
  auto diff = es::with_context<MergeError>(
      collect_branch_diff(branch_diff_producer(repository, source_branch, source_revision,
                                               target_branch, target_revision, {}, true),
                          false),
      "running diff3 for merge");
  if (!diff) return std::unexpected(std::move(diff.error()));

  MergeRealizeRequest request;
  request.changes = std::move(diff->changes);
  request.conflicts.reserve(diff->conflicts.size());
  // The diff pairs source with target, while ConflictEntry is built with the target first, so the
  // two are swapped here.
  for (auto& [source, target] : diff->conflicts)
    request.conflicts.push_back(ConflictEntry{std::move(target), std::move(source)});
  // The diff fills its states in the order base, source, target; the outcome below reads the same
  // slots after the request is moved away.
  request.base = diff->states[0];
  request.source = diff->states[1];
  request.target = diff->states[2];
  request.repository = repository;
  request.current_state = target_state;
  request.target_branch = target_branch;
  request.same_branch = source_branch == target_branch;
  request.kind = static_cast<std::uint8_t>(MergeOperationKind::Merge);
  auto realized = realize_merge_changes(std::move(request));
  if (!realized) return std::unexpected(std::move(realized.error()));

  MergeOutcome outcome;
  outcome.staged_state = realized->staged_state;
  outcome.staged_address = realized->staged_address;
  outcome.base_address = diff->states[0];
  outcome.source_address = diff->states[1];
  // Conflicts are judged by the flag on the staged state and not by the list. Text files merged
  // during realization stay in the list, so a nonempty list alone does not mean that a conflict is
  // left open.
  outcome.has_conflicts =
      (state_data_copy(*realized->staged_state).flags() & StateData::kConflicts) != 0;
  // The payload is text; parsing it nests the statistics as an object in the event instead of as
  // an escaped string.
  json stats = json::parse(realized->progress->event_payload());
  emit("branchMergeStartEnd", json{{"stats", stats},
                                   {"signature", es::hash_to_text(realized->staged_address)},
                                   {"hasConflicts", outcome.has_conflicts ? 1 : 0}});
  if (!outcome.has_conflicts) return outcome;

  report_conflict_files(*realized->conflicts, *realized->staged_state, repository,
                        MergeOperationKind::Merge);
  MergeOutcome::ConflictDetail detail;
  auto base = read_state(*repository, diff->states[0], "deserializing diff base state");
  if (!base) return std::unexpected(std::move(base.error()));
  auto source = read_state(*repository, diff->states[1], "deserializing diff source state");
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = read_state(*repository, diff->states[2], "deserializing diff target state");
  if (!target) return std::unexpected(std::move(target.error()));
  outcome.conflict_detail =
      MergeOutcome::ConflictDetail{*base, *source, *target, realized->conflicts};
  return outcome;
}

// Succeeds only when there is no staged anchor, when it is zero, or when the state it names is not
// pending.
std::expected<void, MergeError> ensure_no_merge_in_progress(const Repository& repository) {
  // An anchor or state that cannot be read might be a pending merge: taking it for none let
  // a new merge replace the pending one and its resolutions.
  auto anchor =
      es::with_context<MergeError>(load_staged_anchor(repository), "loading staged anchor");
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  if (!*anchor || storage::is_zero_hash(**anchor)) return {};
  auto staged = read_state(repository, **anchor, "deserializing staged state");
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (instance_has_pending_state(**staged))
    return std::unexpected(MergeError::from_message("A merge is already in progress"));
  return {};
}

// The commit takes no state argument, so the merge has to be staged in the repository first. A dry
// run stores no anchor and so must not come here.
std::expected<es::Hash, MergeError> auto_commit_merge(std::string message,
                                                      const SharedRepository& repository) {
  CommitOptions options;
  options.message = std::move(message);
  return es::with_context<MergeError>(
      commit_staged(options, repository, CommitMetadataLists{}, commit_steps()),
      "auto-committing merge");
}

// Returns the address of the commit if one is made here, otherwise that of the staged state; link
// scopes return what their routines give.
std::expected<es::Hash, MergeError> start_merge(MergeStartOptions options) {
  const SharedRepository& repository = options.repository;
  auto anchored = es::with_context<MergeError>(load_anchored_states(*repository),
                                               "deserializing current and staged state");
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  const SharedState current = anchored->current;
  const SharedState staged = anchored->staged;

  // Merging a single link branches off before the checks and the carry below, so none of those
  // steps in this function applies to it.
  if (options.link_scope == MergeLinkScope::Link) {
    return merge_single_link(std::move(options.link_path), std::move(options.message),
                             options.no_commit, repository, current, staged, options.source_branch,
                             anchored->branch);
  }
  // A link merge that stopped (conflicts inside linked repositories, or interrupted between
  // checkpoints) resumes with the links it had not merged yet.
  if (options.link_scope == MergeLinkScope::WithLinks && staged &&
      instance_has_pending_state(*staged)) {
    // Pending state with no link entries holds nothing that this path could resume, so it is
    // refused like any other staged state.
    auto entries = es::with_context<MergeError>(read_link_merge_state(*staged, *repository),
                                                "deserializing link merge state");
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (entries->empty())
      return std::unexpected(MergeError::from_message("Cannot merge with staged state"));
    // Passing `staged` marks the resumed case; the fresh start further down passes null in its
    // place.
    return carry_link_pins(LinkPinCarryArgs{std::move(options.message), options.no_commit,
                                            repository, current, options.source_branch,
                                            anchored->branch, staged});
  }

  // Stays zero when this copy holds no head for the source branch, and the carry is then stored
  // with that zero hash.
  es::Hash source_head;
  if (auto head = load_branch_head(*repository, options.source_branch)) source_head = *head;
  const es::Hash current_address = state_address(*current);
  // Every refusal comes before the carry is written: a refused start must not replace the
  // carry of the merge it found pending.
  if (staged) {
    // Even without a pending merge, staged nodes block the start: the merge builds its staged
    // state from the target and stores a new anchor, which would no longer lead to them.
    auto staged_children = es::with_context<MergeError>(
        has_staged_children(*staged, *repository, 0), "checking staged nodes");
    if (!staged_children) return std::unexpected(std::move(staged_children.error()));
    if (*staged_children)
      return std::unexpected(MergeError::from_message("Cannot merge with staged state"));
  }
  if (auto free = ensure_no_merge_in_progress(*repository); !free)
    return std::unexpected(std::move(free.error()));
  if (auto carried = store_merge_carry(current_address, source_head, staged, *repository); !carried)
    return std::unexpected(std::move(carried.error()));

  if (options.link_scope == MergeLinkScope::WithLinks) {
    return carry_link_pins(LinkPinCarryArgs{std::move(options.message), options.no_commit,
                                            repository, current, options.source_branch,
                                            anchored->branch, nullptr});
  }

  auto merged = merge_with_remote_latest(current_address, options.source_branch, anchored->branch,
                                         repository, current);
  if (!merged) return std::unexpected(std::move(merged.error()));
  const bool dry_run = call_flag(&VornCallGlobals::dry_run);
  auto base = read_state(*repository, merged->base_address, "deserializing diff base state");
  if (!base) return std::unexpected(std::move(base.error()));
  auto source = read_state(*repository, merged->source_address, "deserializing diff source state");
  if (!source) return std::unexpected(std::move(source.error()));
  // Both sides moving one link's pin cannot be merged here: refused before any commit.
  if (auto pins = es::with_context<MergeError>(
          compare_link_pins(repository, *merged->staged_state, **source, *base, {}),
          "comparing link pins");
      !pins)
    return std::unexpected(std::move(pins.error()));
  // Conflicts, a dry run or no_commit each rule out the commit, and the caller then gets the
  // staged address. In a dry run that address is not anchored.
  if (!merged->has_conflicts && !dry_run && !options.no_commit)
    return auto_commit_merge(std::move(options.message), repository);
  return merged->staged_address;
}

}  // namespace vorn::revision
