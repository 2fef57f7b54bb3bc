/*
 * Sends a branch's local revisions to the server, oldest first, and keeps the local head and
 * last-sync record in step with what the server accepted. push_with_layers_and_links pushes the
 * main repository, then its layers, then the heads of its links, each through push_branch. That
 * function reconciles local with remote history, creates or restores the server branch where
 * needed, and hands each revision to push_revision, which sends links, then fragments, then moves
 * the server's branch. One PushRun carries the connection, the server's latest revision and the
 * last pushed one through these steps, so their order matters.
 */
#include "vorn-revision/branch/push/branch_push.hpp"

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "push_text.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/derived_handles.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace tr = vorn::transport;
using json = nlohmann::ordered_json;

namespace {

// The zero hash stands for "none" in this code: no head, no metadata on the server, or nothing
// pushed yet in this run.
bool is_zero(const es::Hash& h) { return storage::is_zero_hash(h); }

struct CallFlags {
  bool dry_run = false;
  bool force = false;
};
// Without an execution context both flags are false, so the push is a real one and is not forced.
CallFlags call_flags() {
  auto context = current_execution_context();
  if (!context) return {};
  return {context->globals.dry_run != 0, context->globals.force != 0};
}

// The site default is evaluated where fail is called, so the trace names the failing step and not
// this helper.
PushResult<void> fail(std::string message,
                      std::source_location site = std::source_location::current()) {
  return std::unexpected(
      es::traced_error_from_string<es::BranchPushError>(std::move(message), site));
}

// Values pass through and errors of another type become push errors with the context added.
// Callers that return wrap(...).error() directly must already know that the result failed.
template <class T, class E>
PushResult<T> wrap(std::expected<T, E>&& result, const char* context,
                   std::source_location site = std::source_location::current()) {
  return es::with_context<es::BranchPushError>(std::move(result), context, site);
}

// Turns a client call into a plain result so that the push reads as straight steps. The task is a
// temporary of the caller's expression and lives until that expression ends, which covers the
// whole wait.
template <class T>
std::expected<T, es::TransportError> await(tr::CallTask<T>&& task) {
  return tr::await_call(task);
}

// The working set of one push run.
struct PushRun {
  // Held by reference, so the request must outlive the run. Each caller keeps it as a local until
  // push_branch returns.
  const PushRequest& request;
  std::shared_ptr<RemoteConnection> connection;
  std::shared_ptr<tr::RevisionClient> revisions;
  std::shared_ptr<const storage::StorageSession> sessions;
  std::optional<std::uint64_t> max_query_batch;
  PushReconciliation history;
  // The server's latest revision as far as this run knows: first from the reconciled history, then
  // from branch creation, then from each push the server accepted.
  es::Hash remote_latest;
  // The parent the next revision must have. Zero until a revision of this branch has gone through,
  // which leaves the first one on its recorded parent.
  es::Hash last_pushed;
  // The local head as this push read it at its start, or as it last wrote it: what the head
  // write expects to find.
  es::Hash expected_head;
  // Set when the server merged a pushed revision itself. push_revision has then already handled
  // the head, and push_branch leaves out its closing head move.
  bool fast_forward_merged = false;
  CallFlags flags;

  const Repository& repository() const { return *request.repository; }
};

// Opens the push's storage sessions and reads the server's batch size on `connection`, which
// the rest of the push then uses.
PushResult<void> use_connection(PushRun& run, std::shared_ptr<RemoteConnection> connection) {
  const Repository& repository = run.repository();
  auto revisions = wrap(revision_service_of(*connection, repository.repository_id),
                        "acquiring revision protocol");
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  auto sessions = wrap(
      start_connection_storage_sessions(*connection, call_session_key(), repository.repository_id),
      "opening storage session");
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // The run is changed only after both calls above succeeded, so a failure leaves it on its former
  // connection. Connection, client, sessions and batch size are replaced together, since the last
  // three were obtained from the first.
  run.connection = std::move(connection);
  run.revisions = *revisions;
  run.sessions = *sessions;
  run.max_query_batch = run.connection->max_query_batch();
  return {};
}

// A lookup failed for want of a connection, not by the server's answer: no revision service,
// the connection lost (after the call's own reconnects), or no answer in time.
bool lost_connection(const es::BranchError& error) {
  // Only the first case has an error kind to test. The other two are recognised by message text,
  // so the code that raises them must go on using these same constants.
  return error.kind() == es::Kind::Disconnected ||
         error.to_string().find(es::kCallTimedOutText) != std::string::npos ||
         error.to_string().find(
             es::context::branch::failed_to_connect_to_remote_revision_service) !=
             std::string::npos;
}

// A new connection to the push's remote for its repository. The one that failed is closed
// first, or the connector would hand it back.
PushResult<std::shared_ptr<RemoteConnection>> fresh_connection(const PushRun& run) {
  if (auto held = transport_connection_of(*run.connection)) tr::connection_close(held);
  const RemoteConnector connector = remote_connector();
  // The connector is a registered hook and may be empty. Calling an empty std::function would
  // throw, so this case is turned into an ordinary push error.
  if (!connector.connect_same_remote) {
    return std::unexpected(
        es::traced_error_from_message<es::BranchPushError>("no connection layer is registered"));
  }
  return wrap(connector.connect_same_remote(run.connection, run.repository().repository_id),
              "acquiring remote");
}

// The server's record of `branch`. A lookup that failed for want of a connection is asked once
// more on a fresh connection (which the push goes on with) within the same deadline; one that
// still fails so fails the push with its error: counting the branch as one the server does not
// know would ask the server to create a branch it holds, and report that instead.
PushResult<BranchResult<LoadedBranch>> lookup_remote_branch(PushRun& run,
                                                            const RepositoryId& branch) {
  // Stays in scope until the function returns, so the first lookup, the reconnect and the second
  // lookup share one time limit.
  tr::CallDeadline deadline;
  const RepositoryId& repository = run.repository().repository_id;
  auto first = fetch_remote_branch_info(*run.connection, repository, branch);
  // The inner result is returned even when it is an error. An answer such as "not found" is for
  // the history reconciliation to judge, whereas an error in the outer result ends the push.
  if (first || !lost_connection(first.error())) return first;
  // With the time used up there is no point in reconnecting, so the first error is reported.
  if (tr::call_deadline_passed())
    return std::unexpected(wrap(std::move(first), "loading remote branch info").error());
  push_text::info([&] {
    return "Remote branch lookup lost its connection, asking again on a new one: " +
           first.error().to_string();
  });
  auto connection = fresh_connection(run);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Moves the whole run over, not just this lookup, because the old connection has been closed and
  // its client and sessions would be of no further use.
  if (auto used = use_connection(run, std::move(*connection)); !used)
    return std::unexpected(std::move(used.error()));
  auto second = fetch_remote_branch_info(*run.connection, repository, branch);
  if (!second && lost_connection(second.error()))
    return std::unexpected(wrap(std::move(second), "loading remote branch info").error());
  return second;
}

// Keeps the order of the stack. push_branch takes the front entry's point as the revision the
// branch is created at.
std::vector<tr::BranchPoint> stack_of(const BranchInfo& metadata) {
  std::vector<tr::BranchPoint> stack;
  for (const auto& p : metadata.stack) stack.push_back(tr::BranchPoint{p.point, p.branch});
  return stack;
}

// Used both to create a branch the server lacks and to restore a deleted one. The answer is the
// server's latest revision for the branch, which push_branch compares with the expected creation
// point on a first create. The stack is a named local so that it is still there while the call is
// awaited.
std::expected<es::Hash, es::TransportError> branch_create(PushRun& run) {
  const auto stack = stack_of(run.history.metadata);
  tr::BranchCreateArgs args{run.request.branch, run.history.metadata.name,
                            run.history.metadata.category, run.history.metadata.creator, stack};
  return await(run.revisions->branch_create(args));
}

// Branch names and server messages may hold bytes that are not valid UTF-8, on which nlohmann's
// own dump throws by default. The lossy dump keeps an event from ending the push.
void emit(std::string_view name, const json& payload) {
  emit_context_event(name, facilities::json::dump_lossy(payload));
}

// Asked before the server creates or restores the branch, which it would do beside a branch of
// the same name under another id: a name the server holds so is refused, and so is a push whose
// question the server did not answer. Nothing has changed on the server yet.
PushResult<void> check_name_free(const PushRun& run) {
  const std::string& name = run.history.metadata.name;
  // A name the wire cannot carry is none the server holds (its create fails on its own).
  if (!facilities::text::is_valid_utf8(name)) return {};
  auto held = await(run.revisions->branch_get(std::nullopt, name));
  if (!held) {
    // Here NotFound is the wanted answer, as it means the name is free. Any other error leaves the
    // question open and refuses the push.
    if (held.error().kind() == es::Kind::NotFound) return {};
    return std::unexpected(
        wrap(std::move(held), "looking up the branch name on the remote").error());
  }
  // A deleted holder does not block the name, a holder with our own id is the branch being
  // restored, and a zero id counts as no holder.
  if (held->deleted || held->id == run.request.branch || held->id == RepositoryId{}) return {};
  push_text::info([&] {
    return "Branch name " + name + " is held on the server by branch " + push_text::hex(held->id);
  });
  return fail("Branch " + name + " cannot be pushed: the server has another branch named " + name +
              ". Make a branch of another name from this one (create_branch) and push that; the "
              "commits stay here.");
}

// The revision is the creation point on a first create, but the server's last known revision when
// push_revision recreates a branch that went missing.
void emit_create_begin(const PushRun& run, const es::Hash& revision) {
  emit("branchPushBranchCreateBegin",
       json{{"repository", push_text::hex(run.repository().repository_id)},
            {"branch", push_text::hex(run.request.branch)},
            {"localRevision", push_text::hex(revision)}});
}
void emit_create_end(const es::Hash& remote) {
  emit("branchPushBranchCreateEnd", json{{"remoteRevision", push_text::hex(remote)}});
}

// Also sent when nothing went over the wire, as in a dry run. The old remote revision is passed in
// because the run's own field has been overwritten by then, and an absent message is written as an
// empty string.
void emit_push_end(const PushRun& run, const es::Hash& old_remote, const es::Hash& now,
                   std::uint64_t number, const std::optional<std::string>& message, bool merged) {
  emit("branchPushRevisionPushEnd",
       json{{"repository", push_text::hex(run.repository().repository_id)},
            {"branch", push_text::hex(run.request.branch)},
            {"oldRemoteRevision", push_text::hex(old_remote)},
            {"newRemoteRevision", push_text::hex(now)},
            {"newRemoteRevisionNumber", number},
            {"message", message.value_or("")},
            {"fastForwardMerged", merged}});
}

// Pushes every link at exactly the revision that the given state records for it, by calling
// push_branch with a nested request. As that pushes the links of the linked states in turn, the
// two functions recurse through each other.
PushResult<void> push_links_of(PushRun& run, const SharedState& state) {
  auto links = wrap(get_link_list(*state, run.repository()), "reading link list");
  if (!links) return std::unexpected(std::move(links.error()));
  for (const LinkRecord& record : *links) {
    const auto link = LinkRecordFields::of(record);
    const std::string link_text = push_text::hex(link.link_id);
    // Bounds that recursion, which links pointing at each other in a ring would otherwise keep
    // going. The test sits inside the loop, so a state at the deepest allowed level still passes
    // if it has no links.
    if (run.request.link_depth + 1 > kMaxLinkPushDepth) {
      return fail("Failed to push link with ID " + link_text);
    }
    SharedRepository linked = linked_repository_handle(run.repository(), link.link_id);
    auto link_state =
        wrap(read_state_data(Address{link.signature, {}}, *linked), "deserializing link state");
    if (!link_state) return std::unexpected(std::move(link_state.error()));
    // A link without a branch of its own follows the branch being pushed.
    const RepositoryId on = link.branch == RepositoryId{} ? run.request.branch : link.branch;
    push_text::info([&] {
      return "Pushing link changes for link ID " + link_text + " on branch " + push_text::hex(on) +
             " at revision " + push_text::hex(link.signature);
    });
    // The nested push gets its own PushRun with its own connection state and history. It inherits
    // the fast-forward choice and the call record, and counts one level deeper.
    PushRequest nested{run.request.branch_name,
                       run.request.fast_forward_merge,
                       linked,
                       run.request.call,
                       *link_state,
                       on,
                       link.signature,
                       run.request.link_depth + 1};
    if (!push_branch(nested)) return fail("Failed to push link with ID " + link_text);
  }
  return {};
}

// Moves the branch's head from the revision the push last left it at to `head`. A head that
// moved on meanwhile (a commit made while the push waited on the server) is kept: that commit
// goes with the next push.
PushResult<void> move_pushed_head(PushRun& run, const es::Hash& head, bool clear_status) {
  auto written = write_branch_head(run.repository(), run.request.branch, run.expected_head, head,
                                   clear_status);
  if (!written && written.error().kind() == es::Kind::BranchAdvanced) {
    push_text::info([&] {
      return "Branch head moved while the push ran, keeping it over " + push_text::hex(head);
    });
    // expected_head keeps its old value, so a later move in this run is again checked against the
    // head the push knew and does not overwrite the newer commit.
    return {};
  }
  if (!written) return wrap(std::move(written), "setting new latest revision for branch");
  // Must follow every successful write, or the next move would take the push's own head for
  // somebody else's commit.
  run.expected_head = head;
  return {};
}

// One revision of the push, oldest first.
PushResult<void> push_revision(PushRun& run, es::Hash revision) {
  auto state = wrap(read_state_data(Address{revision, {}}, run.repository()),
                    "deserializing revision state");
  if (!state) return std::unexpected(std::move(state.error()));
  // Links go first, so a link that cannot be pushed stops this revision before its fragments are
  // sent or the server's branch moves to it.
  if (auto links = push_links_of(run, *state); !links) return links;

  const es::Hash recorded_parent = current_revision_signature(**state);
  // The server may store a revision under another signature, and its child must then be rewritten.
  // Say local B has child C: if B was accepted as B2, last_pushed is B2 while C still records B,
  // so C gets parent B2 and is written again under a new signature. On the first revision
  // last_pushed is zero and nothing is rewritten.
  if (!is_zero(run.last_pushed) && !(run.last_pushed == recorded_parent)) {
    emit("branchPushRevisionUpdateBegin", json{{"revision", push_text::hex(revision)},
                                               {"oldParent", push_text::hex(recorded_parent)},
                                               {"newParent", push_text::hex(run.last_pushed)}});
    {
      // The inner scope gives up write access to the data before the state is marked and
      // serialized.
      auto data = (*state)->data.write();
      data->set_hash_at(StateData::kParentAt, run.last_pushed);
    }
    state_mark_modified(**state);
    auto written = wrap(write_revision_state(**state, run.repository()), "serializing state");
    if (!written) return std::unexpected(std::move(written.error()));
    // Everything below must use the new signature, as the old one still names the state with the
    // former parent.
    revision = *written;
    emit("branchPushRevisionUpdateEnd", json{{"revision", push_text::hex(revision)}});
  }

  // Read again because the step above may have replaced the parent, and the fragments must be
  // worked out against the parent the server will see.
  const es::Hash parent = current_revision_signature(**state);
  auto parent_state =
      wrap(read_state_data(Address{parent, {}}, run.repository()), "deserializing parent state");
  if (!parent_state) return std::unexpected(std::move(parent_state.error()));
  push_text::info([&] {
    return "Calculating new fragments from " + push_text::hex(parent) + " to " +
           push_text::hex(revision);
  });
  auto fragments =
      wrap(collect_state_fragments(run.request.repository, *parent_state, *state, true),
           "collecting new fragments");
  if (!fragments) return std::unexpected(std::move(fragments.error()));
  // The state may name a second state by address. That address is added to the list explicitly,
  // and zero means there is none.
  if (const es::Hash other = staged_state_address(**state); !is_zero(other))
    fragments->push_back(Address{other, {}});
  // Fragments go up before branch_push names the revision, so the server is not asked to move the
  // branch to content it has not been sent. The dry-run flag is handed down for the sender to act
  // on.
  if (auto sent = push_revision_fragments(run.max_query_batch, std::move(*fragments),
                                          run.request.repository, run.sessions, run.flags.dry_run);
      !sent)
    return sent;

  // A revision of a parent branch the server lacks: its content is there now, the branch
  // does not move to it.
  if (read_revision_branch(run.repository(), **state) != run.request.branch) return {};

  emit("branchPushRevisionPushBegin",
       json{{"repository", push_text::hex(run.repository().repository_id)},
            {"branch", push_text::hex(run.request.branch)},
            {"remoteRevision", push_text::hex(run.remote_latest)},
            {"localRevision", push_text::hex(revision)}});
  // Kept for the end event, since remote_latest is overwritten once the server accepts the push.
  const es::Hash old_remote = run.remote_latest;
  std::optional<std::string> message;
  // Nothing to ask of the server in a dry run or when it already has this revision as its latest.
  // last_pushed still advances so that the next revision is checked against the right parent.
  if (run.flags.dry_run || run.remote_latest == revision) {
    run.last_pushed = revision;
  } else {
    auto pushed = await(run.revisions->branch_push(run.request.branch, revision, run.flags.force,
                                                   run.request.fast_forward_merge));
    // The branch is gone from the server although the run got this far. It is created again, after
    // the same name check as any other create, and the push is repeated once; a second NotFound is
    // returned as an error.
    if (!pushed && pushed.error().kind() == es::Kind::NotFound) {
      push_text::info(
          [] { return std::string("Branch push returned NotFound, recreating branch on server"); });
      if (auto free = check_name_free(run); !free) return free;
      emit_create_begin(run, run.remote_latest);
      auto created = wrap(branch_create(run), "creating branch on remote");
      if (!created) return std::unexpected(std::move(created.error()));
      emit_create_end(run.remote_latest);
      pushed = await(run.revisions->branch_push(run.request.branch, revision, run.flags.force,
                                                run.request.fast_forward_merge));
    }
    auto answer = wrap(std::move(pushed), "pushing branch to remote");
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->fast_forward_merged) {
      // The server's merge result becomes the local head at once, with the status left uncleared.
      // The final move in push_branch passes true for that argument instead.
      auto head = move_pushed_head(run, answer->revision_signature, false);
      if (!head) return std::unexpected(std::move(head.error()));
      store_branch_last_sync(run.repository(), run.request.branch, answer->revision_signature);
      // Later revisions of the loop continue from the merge result, so the next one is given it as
      // its parent.
      run.remote_latest = run.last_pushed = answer->revision_signature;
      emit_push_end(run, old_remote, answer->revision_signature, answer->revision_number,
                    answer->message, true);
      run.fast_forward_merged = true;
      return {};
    }
    // A revision number other than zero means the server accepted the push. Zero is a refusal
    // unless the next test finds that the server already holds this revision.
    if (answer->revision_number != 0) {
      if (!(answer->revision_signature == revision)) {
        emit("branchPushRevisionPushUpdate",
             json{{"oldRevision", push_text::hex(revision)},
                  {"newRevision", push_text::hex(answer->revision_signature)},
                  {"newRevisionNumber", answer->revision_number}});
      }
      message = answer->message;
      // Takes the signature from the answer and not the one sent, because the two can differ and
      // the next revision must sit on the server's.
      run.remote_latest = run.last_pushed = answer->revision_signature;
    } else if (tr::push_already_applied(*answer, revision)) {
      // The reply of an earlier send of this very push was lost: the server holds it.
      message = answer->message;
      run.remote_latest = run.last_pushed = revision;
    } else if (run.request.fast_forward_merge) {
      return fail("Fast-forward merge failed due to conflicts, sync and merge locally to resolve");
    } else {
      return fail("Remote latest has moved to " + push_text::hex(answer->revision_signature) +
                  " and automatic rebase not possible");
    }
  }
  // Looked up by last_pushed so that the number in the end event belongs to the revision the event
  // names, even where the server answered with another signature.
  auto latest = wrap(read_state_data(Address{run.last_pushed, {}}, run.repository()),
                     "deserializing current latest state");
  if (!latest) return std::unexpected(std::move(latest.error()));
  emit_push_end(run, old_remote, run.last_pushed, state_revision_number(**latest), message, false);
  if (!run.flags.dry_run)
    store_branch_last_sync(run.repository(), run.request.branch, run.last_pushed);
  return {};
}

}  // namespace

// Pushes one branch of one repository: connect, reconcile histories, refuse or repair the server's
// branch, send the local revisions, then move the local head. Layers and links come through here
// too, with some rules relaxed for them. The steps up to the reconciliation only read, so a
// failure there leaves both sides' branches as they were.
PushResult<void> push_branch(const PushRequest& request) {
  PushRun run{request, {}, {}, {}, {}, {}, {}, {}, {}, false, call_flags()};
  const Repository& repository = *request.repository;
  auto connection = wrap(repository.connection->connection(), "acquiring remote");
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto used = use_connection(run, std::move(*connection)); !used) return used;
  auto metadata_address =
      wrap(load_repository_metadata_address(repository), "loading repository metadata hash");
  if (!metadata_address) return std::unexpected(std::move(metadata_address.error()));
  auto metadata =
      wrap(load_repository_metadata(repository, *metadata_address), "loading repository metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  const RepositoryId default_branch = metadata->default_branch;
  // The head moves only from the revision this push sends: a commit made while the push waited
  // on the server (nothing holds the repository's write lock across those waits) stays.
  run.expected_head = request.revision;

  // The callback may replace the run's connection, client and sessions while this call runs. No
  // copy of them may be taken before it and used afterwards.
  auto history = reconcile_push_history(
      request.repository,
      [&run](const RepositoryId& branch) { return lookup_remote_branch(run, branch); },
      *request.state, request.branch, request.revision, default_branch);
  if (!history) return std::unexpected(std::move(history.error()));
  run.history = std::move(*history);
  run.remote_latest = run.history.remote_latest;

  emit("branchPush", json{{"remote", run.connection->remote_url()},
                          {"repository", push_text::hex(repository.repository_id)},
                          {"branch", push_text::hex(request.branch)},
                          {"branchName", run.history.metadata.name},
                          {"remoteRevision",
                           push_text::hex(run.history.remote_latest_found.value_or(es::Hash{}))},
                          {"localRevision", push_text::hex(request.revision)},
                          {"remoteHistory", run.history.remote_history.size()},
                          {"localHistory", run.history.local_history.size()},
                          {"flagAlreadyPushed", run.history.already_pushed},
                          {"flagDefault", request.branch == default_branch},
                          {"flagLink", repository.link},
                          {"flagLayer", repository.layer}});

  // No revision has to be sent, but a branch deleted on the server at this same revision still has
  // to be restored there.
  if (run.history.already_pushed) {
    if (run.history.deleted && !run.flags.dry_run) {
      push_text::info([] {
        return std::string(
            "Branch deleted on server with same latest, restoring via branch_create");
      });
      if (auto free = check_name_free(run); !free) return free;
      auto restored = wrap(branch_create(run), "creating branch on remote");
      if (!restored) return std::unexpected(std::move(restored.error()));
    }
    return {};
  }
  // Remote changes unknown to the local branch stop the push, with three exceptions: force, a
  // fast-forward merge that leaves the joining to the server, and linked repositories. In those
  // cases the server's reply to branch_push decides.
  if (!run.history.remote_changes.empty() && !run.flags.force && !request.fast_forward_merge &&
      !repository.link) {
    push_text::info([&] {
      return "Branch divergence detected, " + std::to_string(run.history.remote_changes.size()) +
             " remote changes";
    });
    return fail("Branch has diverged, sync to merge remote changes");
  }
  // A forced push back to an older revision has no local history to send. For example, with the
  // server at D and B requested, the loop below would have nothing to do, so B itself is queued as
  // the single revision.
  if (run.history.local_history.empty() && !is_zero(request.revision) && run.flags.force) {
    push_text::info([&] {
      return "Branch push of old revision detected, " +
             std::to_string(run.history.remote_history.size()) + " remote changes";
    });
    run.history.local_history.push_back(request.revision);
  }
  if (run.history.deleted && !run.flags.dry_run) {
    push_text::info([] {
      return std::string("Branch deleted on server, restoring via branch_create before push");
    });
    if (auto free = check_name_free(run); !free) return free;
    auto restored = wrap(branch_create(run), "creating branch on remote");
    if (!restored) return std::unexpected(std::move(restored.error()));
  }
  // No metadata on the server means the branch was never created there. It has to exist before the
  // loop, since branch_push moves an existing branch.
  if (is_zero(run.history.remote_metadata)) {
    if (auto free = check_name_free(run); !free) return free;
    // A branch with an empty stack has no parent to start from and is created at the zero hash.
    const es::Hash creation =
        run.history.metadata.stack.empty() ? es::Hash{} : run.history.metadata.stack.front().point;
    emit_create_begin(run, creation);
    if (run.flags.dry_run) {
      // A dry run assumes the create would succeed at the expected point, so the events that
      // follow still carry a sensible remote revision.
      run.remote_latest = creation;
    } else {
      auto created = wrap(branch_create(run), "creating branch on remote");
      if (!created) return std::unexpected(std::move(created.error()));
      run.remote_latest = *created;
      // Any other answer means the server's branch does not start where the local history does, so
      // the revisions about to be sent would not fit on it.
      if (!(*created == creation)) {
        return fail("Failed to create branch " + run.history.metadata.name +
                    ", remote latest now at " + push_text::hex(*created));
      }
      store_branch_last_sync(repository, request.branch, creation);
    }
    emit_create_end(run.remote_latest);
  }

  run.last_pushed = {};
  run.fast_forward_merged = false;
  // The history is stored newest first and walked backwards. With {C, B} the order is B, then C,
  // so each parent is settled before its child is checked against it. The first failure ends the
  // push, and revisions already accepted stay on the server.
  for (auto it = run.history.local_history.rbegin(); it != run.history.local_history.rend(); ++it) {
    if (auto pushed = push_revision(run, *it); !pushed) return pushed;
  }
  push_text::info([&] {
    return "All revisions pushed, updating current local latest to " +
           push_text::hex(run.last_pushed);
  });
  // last_pushed is still zero if no revision of this branch was in the loop. Layers and links do
  // not get their head moved here, and a dry run must leave the local branch untouched.
  if (!is_zero(run.last_pushed) && !repository.layer && !repository.link &&
      !run.fast_forward_merged && !run.flags.dry_run) {
    auto head = move_pushed_head(run, run.last_pushed, true);
    if (!head) return std::unexpected(std::move(head.error()));
    store_branch_last_sync(repository, request.branch, run.last_pushed);
  }
  return {};
}

// Without a name it pushes the current anchor's branch at the anchor's revision; with a name, that
// local branch at its latest. The first push that fails returns its error and leaves the remaining
// layers and links unpushed.
PushResult<void> push_with_layers_and_links(std::optional<std::string> branch_name,
                                            bool fast_forward_merge,
                                            const SharedRepository& instance,
                                            const PushCallRecord& call) {
  RepositoryId branch{};
  es::Hash revision;
  if (!branch_name) {
    auto anchor = wrap(load_current_anchor(*instance), "loading current anchor");
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    branch = anchor->branch;
    revision = anchor->revision;
  } else {
    auto found = load_branch(*instance, *branch_name);
    // Not found, known but not local, and local without any revision all get the same message.
    // This test comes before the general error check so that only other failures are reported as
    // lookup errors.
    if ((!found && found.error().kind() == es::Kind::BranchNotFound) ||
        (found && (!found->local || is_zero(found->latest)))) {
      return fail("Unable to push a branch that does not exist in local repository");
    }
    if (!found) {
      auto failed = wrap(std::move(found), "resolving branch identifier");
      return std::unexpected(std::move(failed.error()));
    }
    branch = found->id;
    revision = found->latest;
  }
  auto state =
      wrap(read_state_data(Address{revision, {}}, *instance), "deserializing current state");
  if (!state) return std::unexpected(std::move(state.error()));
  PushRequest main{branch_name, fast_forward_merge, instance, &call, *state, branch, revision, 0};
  if (auto pushed = push_branch(main); !pushed) return pushed;

  if (auto layers = load_layer_list(*instance)) {
    for (const Layer& layer : *layers) {
      // A layer is pushed at the revision its list entry names and under the main branch's id, not
      // at a head read from the layer.
      auto [entry, handle] = open_layer_repository(layer, instance);
      es::Hash current;
      std::copy(entry.current.begin(), entry.current.end(), current.bytes.begin());
      auto layer_state =
          wrap(read_state_data(Address{current, {}}, *handle), "deserializing layer state");
      if (!layer_state) return std::unexpected(std::move(layer_state.error()));
      PushRequest request{
          branch_name, fast_forward_merge, handle, &call, *layer_state, branch, current, 0};
      if (auto pushed = push_branch(request); !pushed) return pushed;
    }
  }

  // Uses the revision chosen at the start, even if the main push has since rewritten it under
  // another signature.
  auto again = wrap(read_state_data(Address{revision, {}}, *instance),
                    "re-deserializing current state for links");
  if (!again) return std::unexpected(std::move(again.error()));
  // A list that cannot be read must not pass for "no links": their heads would go unpushed.
  auto links = wrap(get_link_list(**again, *instance), "reading link list");
  if (!links) return std::unexpected(std::move(links.error()));
  for (const LinkRecord& record : *links) {
    const auto link = LinkRecordFields::of(record);
    SharedRepository linked = linked_repository_handle(*instance, link.link_id);
    const RepositoryId on = link.branch == RepositoryId{} ? branch : link.branch;
    // push_links_of sent the revision that a state records for the link. This pass sends the
    // linked branch's present head, which may be a different one.
    const es::Hash head = load_branch_head(*linked, on).value_or(es::Hash{});
    if (is_zero(head)) {
      push_text::info([&] {
        return "Skipping link " + push_text::hex(link.link_id) + ": no head on branch " +
               push_text::hex(on);
      });
      continue;
    }
    auto link_state = wrap(read_state_data(Address{head, {}}, *linked), "deserializing link state");
    if (!link_state) return std::unexpected(std::move(link_state.error()));
    // Depth starts at 1 because the link is already one level below the main repository, which was
    // pushed at 0.
    PushRequest request{branch_name, fast_forward_merge, linked, &call, *link_state, on, head, 1};
    if (auto pushed = push_branch(request); !pushed) return pushed;
  }
  return {};
}

}  // namespace vorn::revision
