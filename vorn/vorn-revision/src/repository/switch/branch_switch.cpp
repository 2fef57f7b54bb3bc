/*
 * Moves a working copy onto another branch: it settles on the local or the remote latest revision,
 * syncs the files to the outcome, then records the new head and anchors. switch_branch fills one
 * SwitchData as it decides, and the two events, the sync and the later writes all read from it. A
 * branch that only the remote has first gets local records from create_local_branch_from_remote,
 * which calls itself for missing parents. The order matters: the requested revision and the name
 * mapping are checked before any write, the files are synced before the head is written, and the
 * layers come last. Service functions can be unset, so they are tested before they are called.
 */
#include "vorn-revision/repository/branch_switch.hpp"

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "../access_steps.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/find/revision_find.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/remote_branch.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;

using namespace access_steps;

namespace {

constexpr std::string_view kRepo = "vorn_revision::repository";

// The level test spares only the log call itself; the caller has already built the text.
void info(const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kRepo, m);
}

// Turns an unset service function into an ordinary error, so that callers return it instead of
// calling an empty function. The argument is only the subject: unavailable("revision sync") gives
// "revision sync is not available".
RepositoryResult<void> unavailable(const char* what) {
  return std::unexpected(
      es::traced_error_from_string<es::RepositoryError>(std::string(what) + " is not available"));
}

// The system clock counts from the Unix epoch, which a steady clock does not promise; in return
// the value can step back when the clock is set.
std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The decisions of one switch. `latest_local` is what gets written as the branch head, so it holds
// the remote's latest when that side wins; `revision` is what the files and the current anchor go
// to.
struct SwitchData {
  RepositoryId id{};
  std::string name;
  es::Hash latest_local;
  // Keeps its default value when the switch goes on without a server record.
  es::Hash latest_remote;
  es::Hash revision;
  bool remote = false;
};

// Wraps the switch data in a "branch" object and emits it under the given event name. The ordered
// JSON type keeps the keys in the order they are set here.
void send(std::string_view event, const SwitchData& d) {
  nlohmann::ordered_json b;
  b["id"] = facilities::text::hex_encode(d.id);
  b["name"] = d.name;
  b["latestLocal"] = hex(d.latest_local);
  b["latestRemote"] = hex(d.latest_remote);
  b["revision"] = hex(d.revision);
  b["location"] = d.remote ? "remote" : "local";
  nlohmann::ordered_json e;
  e["branch"] = std::move(b);
  emit_context_event(event, facilities::json::dump_lossy(e));
}

struct RemoteInfo {
  es::Hash latest;
  es::Hash metadata;
};

// The remote's record of the branch: nothing when the remote lacks it, else its latest
// revision and metadata address, or the remote's error.
RepositoryResult<std::optional<RemoteInfo>> fetch_remote_branch_info(const Repository& r,
                                                                     const RepositoryId& branch) {
  auto got = query_remote_branch_by_id(r, branch);
  if (!got) {
    // A branch the remote lacks is an answer, not a failure, so the caller can carry on with a
    // local head. Other errors go back with context, and switch_branch judges them with
    // server_not_reached.
    if (got.error().kind() == es::Kind::BranchNotFound) return std::optional<RemoteInfo>();
    return std::unexpected(es::RepositoryError::with_context(
        std::move(got.error()), "Failed to get information from remote"));
  }
  // This local hides the logging function info() for the rest of the function.
  RemoteInfo info;
  info.latest = got->latest;
  info.metadata = got->metadata;
  return std::optional<RemoteInfo>(info);
}

// Whether a switch may go on without the server's record of the branch: there is no server, or
// this switch did not reach it. Any other failure is the switch's own: the server's latest may
// be ahead of the local one.
bool server_not_reached(const es::TracedError& error) {
  return error.kind() == es::Kind::NoRemote || es::is_server_unreached(error);
}

// Whether `local` is reached back from `start` before the history passes below its number.
bool remote_contains_local(const SharedRepository& r, const es::Hash& start, const es::Hash& local,
                           std::uint64_t local_number) {
  // Walks back from `start` with three ways to end: the local revision turns up, an address
  // repeats, or the numbers fall below the local one. The set holds plain state addresses, so a
  // loop is noticed at its first repeat.
  std::set<std::array<std::uint8_t, 32>> seen;  // a looping history ends as divergent
  auto found = walk_revision_history(r, start, std::nullopt, false,
                                     [&](const RevisionState& s, const MetadataBytes*) {
                                       const es::Hash sig = state_address(s);
                                       if (!seen.insert(sig.bytes).second)
                                         return WalkDecision::Stop;
                                       // The local head may be recorded under either the plain or
                                       // the staged address of a state, so both count as a match.
                                       if (sig == local || staged_state_address(s) == local)
                                         return WalkDecision::Found;
                                       // The test is strict: with a local number of 9, an
                                       // unmatched state numbered 9 lets the walk go on, and one
                                       // numbered 8 ends it.
                                       if (state_revision_number(s) < local_number)
                                         return WalkDecision::Stop;
                                       return WalkDecision::Continue;
                                     });
  // A walk that ends without a value counts as not containing the local revision, which makes the
  // caller keep the local latest.
  return found.has_value();
}

// Makes the local records of a branch the remote has (its parents first when they are missing
// too); a parent chain that comes back to a branch already on the way is refused.
RepositoryResult<void> create_local_branch_from_remote(const SharedRepository& r,
                                                       const RepositoryId& branch,
                                                       const RemoteInfo& remote,
                                                       std::set<RepositoryId>& on_the_way) {
  const BranchServices services = branch_services();
  if (!services.update_branch || !services.write_branch_head || !services.load_branch_metadata) {
    return unavailable("branch records");
  }
  // Entered before the parent is looked at, so that a branch naming itself is caught too. If A has
  // parent B and B has parent A, neither known locally, the set holds A and B when A comes up
  // again, and the call ends with BranchNotFound instead of recursing without end.
  on_the_way.insert(branch);
  // Read at the address the remote's record gave, so the local branch takes over the remote's name
  // and parents.
  auto metadata = wrap(read_repository_blob(*r, remote.metadata), "Failed to load branch metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto name = wrap(branch_name_from_metadata(*metadata), "Failed to load branch metadata");
  if (!name) return std::unexpected(std::move(name.error()));
  const auto parents = read_branch_parent(*metadata);
  // Only a local "branch-metadata" record makes the parent known here: the metadata loader
  // would find a server-only parent through the server and leave it without records.
  auto known_locally = [&](const RepositoryId& id) {
    // Without the record loader, the metadata loader is the only way left to ask.
    if (!services.load_branch_record) return services.load_branch_metadata(*r, id).has_value();
    auto record = services.load_branch_record(*r, "branch-metadata", id);
    // A record that cannot be read counts as unknown, the same as an absent one, so the parent is
    // then taken from the remote.
    return record && record->has_value();
  };
  // Only the first parent is made sure of; the whole list still goes into the new record. A
  // default id there means that there is no parent to fetch.
  if (!parents.empty() && parents[0].branch != RepositoryId{} &&
      !known_locally(parents[0].branch)) {
    const RepositoryId parent = parents[0].branch;
    if (on_the_way.contains(parent)) {
      return std::unexpected(es::RepositoryError::with_context(
          es::RepositoryError::make(
              es::kinds::BranchNotFound{facilities::text::hex_encode(parent)}),
          "Branch not found"));
    }
    // The connection is not used here: asking for it lets a missing server end the call with its
    // own error before the parent is queried.
    if (auto c = r->connection
                     ? r->connection->connection()
                     : std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
        !c) {
      return std::unexpected(
          es::RepositoryError::with_context(std::move(c.error()), "Branch not found"));
    }
    auto parent_info = wrap(fetch_remote_branch_info(*r, parent), "Branch not found");
    if (!parent_info) return std::unexpected(std::move(parent_info.error()));
    // The remote lacks the parent as well, so the child cannot be made either.
    if (!*parent_info) {
      return std::unexpected(es::RepositoryError::with_context(
          es::RepositoryError::make(
              es::kinds::BranchNotFound{facilities::text::hex_encode(parent)}),
          "Branch not found"));
    }
    // The parent's records come first: when this fails, nothing has been written for the child
    // yet. The shared set carries the chain down through the recursion.
    if (auto made = create_local_branch_from_remote(r, parent, **parent_info, on_the_way); !made)
      return made;
  }
  auto ctx = current_execution_context();
  BranchUpdate update;
  update.id = branch;
  update.name = *name;
  update.creator = ctx ? ctx->read_identity_setting() : std::string();
  update.created_ms = now_unix_millis();
  update.parents = parents;
  update.dry_run = ctx && ctx->globals.dry_run;
  update.create_in_links = true;
  // A branch whose name entry and metadata are here already (a lookup by name records them)
  // only lacks its head: the update refuses its own name, which is no clash.
  if (auto u = services.update_branch(*r, update); !u) {
    // The lookup must give back this very id. If the name belongs to another branch, or cannot be
    // looked up, the clash is real and the error is returned.
    const bool own_name = u.error().kind() == es::Kind::BranchAlreadyExists &&
                          services.find_branch_by_name &&
                          services.find_branch_by_name(*r, update.name) == branch;
    if (!own_name) return wrap(std::move(u), "Failed to create branch");
  }
  // Stays the default hash when no earlier head can be loaded.
  es::Hash previous;
  if (services.load_branch_head) {
    if (auto h = services.load_branch_head(*r, branch)) previous = *h;
  }
  if (auto w = wrap(services.write_branch_head(*r, branch, previous, remote.latest, false),
                    "Failed to create branch");
      !w) {
    return w;
  }
  info("Created branch " + *name + " at revision " + hex(remote.latest));
  return {};
}

// Whether the root of `state` has a child with the staged flag.
RepositoryResult<bool> has_staged_children(const Repository& r, const RevisionState& state) {
  // Node 0 is the root, and only its direct children are loaded. The first staged one settles the
  // answer, while a child that cannot be loaded is an error rather than "not staged".
  auto children = list_child_nodes(state, r, 0);
  if (!children)
    return std::unexpected(es::convert<es::RepositoryError>(std::move(children.error())));
  for (std::uint32_t id : *children) {
    auto node = load_state_node(state, r, id);
    if (!node) return std::unexpected(es::convert<es::RepositoryError>(std::move(node.error())));
    if (node->flags & node_flags::Staged) return true;
  }
  return false;
}

}  // namespace

// Runs as a chain of steps in which a failure returns at once, so a begin event is followed by an
// end event only when the switch succeeds. In a dry run the sync function is still called and both
// events are sent, but the block that writes the head, anchors, last sync and layers is skipped.
RepositoryResult<void> switch_branch(const SharedRepository& r, const BranchSwitchArgs& args) {
  const BranchServices services = branch_services();
  if (!services.load_branch || !services.load_branch_metadata || !services.write_branch_head) {
    return unavailable("branch records");
  }
  auto ctx = current_execution_context();
  const VornCallGlobals g = ctx ? ctx->globals : VornCallGlobals{};
  // Any one of the three settings keeps the server out of both the revision lookup and the choice
  // of the latest.
  const bool force = g.force, offline = args.local_only || g.offline || g.local;

  // Resolving the branch and the requested revision.
  auto branch = wrap(services.load_branch(*r, args.branch), "Invalid branch");
  if (!branch) return std::unexpected(std::move(branch.error()));
  SwitchData d;
  d.id = *branch;
  auto metadata = wrap(services.load_branch_metadata(*r, d.id), "Invalid branch");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto name = wrap(branch_name_from_metadata(*metadata), "Invalid branch");
  if (!name) return std::unexpected(std::move(name.error()));
  d.name = std::move(*name);
  const auto parents = read_branch_parent(*metadata);
  const es::Hash branch_point = parents.empty() ? es::Hash{} : parents[0].point;
  es::Hash requested;
  if (args.revision) {
    // A limit that tests false is handed on as nullopt, not as a limit of zero.
    const auto limit = g.search_limit ? std::optional<std::uint32_t>(g.search_limit) : std::nullopt;
    // Offline is tested first, so it wins when the remote flag is set as well.
    const RevisionLocation where = offline    ? RevisionLocation::LocalOnly
                                   : g.remote ? RevisionLocation::Remote
                                              : RevisionLocation::Either;
    auto resolved =
        wrap(resolve_revision_text(r, *args.revision, limit, where), "Invalid revision");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    requested = *resolved;
    auto state = wrap(read_state_data(at(requested), *r), "Invalid revision");
    if (!state) return std::unexpected(std::move(state.error()));
    // The branch point is recorded on the parent branch, so its branch id differs from this one;
    // it is still accepted, being where this branch starts.
    if (read_revision_branch(*r, **state) != d.id && requested != branch_point) {
      return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
          "Given revision is not on the target branch"));
    }
  }
  info("Resolved signature " +
       (args.revision ? "Some(\"" + *args.revision + "\")" : std::string("None")) + " to " +
       hex(requested));

  // The name mapping is checked before anything is written: a refused switch leaves no head,
  // anchor or working-tree change behind.
  std::optional<RepositoryId> mapped;
  // Kept for the end of the switch, where it decides whether the mapping has to be written.
  if (services.find_branch_by_name) mapped = services.find_branch_by_name(*r, d.name);
  if (mapped && *mapped != d.id && !force) {
    return std::unexpected(es::traced_error_from_message<es::RepositoryError>(
        "Given branch's name is already used by another branch"));
  }

  // The local and the remote latest.
  std::optional<es::Hash> local;
  if (services.load_branch_head) {
    // A default hash is treated as no head at all, so that `local` has a value only when there is
    // a revision to go to.
    if (auto h = services.load_branch_head(*r, d.id); h && *h != es::Hash{}) local = *h;
  }
  std::optional<RemoteInfo> remote;
  if (offline) {
    info("Using local latest revision");
  } else {
    auto c = r->connection
                 ? r->connection->connection()
                 : std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
    if (!c) {
      // Falling back needs both a local head to stand on and an error that says the server was not
      // reached. With no local head even a plain lack of a server ends the switch.
      if (!local || !server_not_reached(c.error()))
        return std::unexpected(es::convert<es::RepositoryError>(std::move(c.error())));
      info("Remote unavailable, switching using local branch state: " + c.error().to_string());
    } else {
      info("Loading remote latest revision");
      auto got = fetch_remote_branch_info(*r, d.id);
      if (!got) {
        // The same rule again, since a connection can be had and the query still not get through.
        if (!local || !server_not_reached(got.error()))
          return std::unexpected(std::move(got.error()));
        info("Failed to load remote branch latest revision, falling back to local: " +
             got.error().to_string());
      } else {
        // May be an empty optional: the server answered and does not have the branch.
        remote = *got;
      }
    }
  }
  if (remote) d.latest_remote = remote->latest;
  // The chosen side must hold a value, because it is dereferenced unchecked. The head and the
  // target part ways when a revision was requested: with a latest of 20 and a request for 15,
  // `latest_local` is 20 and `revision` is 15.
  auto take = [&](bool remote_side) {
    d.remote = remote_side;
    d.latest_local = remote_side ? remote->latest : *local;
    d.revision = requested != es::Hash{} ? requested : d.latest_local;
  };
  bool begun = false;
  if (local && !remote) {
    info("No remote branch available, sync to local latest");
    take(false);
  } else if (local && remote) {
    info("Check if remote revision " + hex(remote->latest) + " is ahead of local revision " +
         hex(*local));
    auto remote_state = read_state_data(at(remote->latest), *r);
    // The remote state is tried first, so the local latest is taken when neither state can be
    // read.
    if (!remote_state) {
      info("Failed to load remote latest revision state, sync to local latest");
      take(false);
    } else if (auto local_state = read_state_data(at(*local), *r); !local_state) {
      info("Failed to load local latest revision state, sync to remote latest");
      take(true);
    } else {
      const std::uint64_t nl = state_revision_number(**local_state);
      const std::uint64_t nr = state_revision_number(**remote_state);
      // With local 5 and remote 8, the remote wins if its history contains the local revision,
      // else the local side stays. With 8 and 8, equal addresses count as remote and different
      // ones as local. With 8 and 5, the local side stays.
      if (nl < nr) {
        info("Remote revision " + std::to_string(nr) + " is ahead of local revision " +
             std::to_string(nl) + ", check for divergence");
        if (remote_contains_local(r, remote->latest, *local, nl)) {
          info("Branch is coherent, sync to remote LATEST");
          take(true);
        } else {
          info("Branch is divergent, sync to local LATEST");
          take(false);
        }
      } else if (state_address(**local_state) == state_address(**remote_state)) {
        info("Remote and local revision are equal, treat as remote sync");
        // The state is the same on both sides; choosing the remote one sets `d.remote`, which lets
        // the last sync be recorded at the end.
        take(true);
      } else {
        info("Local revision is ahead, sync to local latest");
        take(false);
      }
    }
  } else if (!local && remote) {
    d.latest_local = remote->latest;
    d.remote = true;
    d.revision = requested != es::Hash{} ? requested : remote->latest;
    // Sent ahead of the record creation, so that listeners hear of the switch before it writes
    // anything; `begun` keeps it from being sent twice.
    send("branchSwitchBegin", d);
    begun = true;
    std::set<RepositoryId> on_the_way;
    if (auto made = create_local_branch_from_remote(r, d.id, *remote, on_the_way); !made)
      return made;
  } else {
    // Reached without a local head when the switch is offline or the server lacks the branch.
    return std::unexpected(es::RepositoryError::make(es::kinds::BranchNotFound{d.name}));
  }

  // The switch proper.
  if (!begun) send("branchSwitchBegin", d);
  if (!force && !args.reset) {
    // Only an absent staged anchor means nothing is staged; one that cannot be read stops the
    // switch rather than skipping the check.
    auto staged = wrap(load_staged_anchor(*r), "Failed to deserialize staged state");
    if (!staged) return std::unexpected(std::move(staged.error()));
    if (*staged) {
      auto state = wrap(read_state_data(at(**staged), *r), "Failed to deserialize staged state");
      if (!state) return std::unexpected(std::move(state.error()));
      auto has = wrap(has_staged_children(*r, **state), "Failed to check staged nodes");
      if (!has) return std::unexpected(std::move(has.error()));
      // A staged anchor alone does not block the switch; its state must have a staged child under
      // the root.
      if (*has) {
        return std::unexpected(es::RepositoryError::make(
            es::kinds::InvalidArguments{"Unable to switch branch when there is a staged state"}));
      }
    }
  }
  // A bare switch leaves the files and the layers alone but still writes the head and anchors
  // below.
  if (!args.bare) {
    auto sync = access_services().sync_revision;
    if (!sync) return unavailable("revision sync");
    SyncRevisionArgs s;
    s.revision = d.revision;
    s.forward_changes = force;
    s.reset = args.reset;
    // The sync stores the branch anchor with the revision it writes: stored here only after
    // the sync's own flush, a kill between the two would leave the copy on the old branch
    // holding the new one's revision and files.
    s.branch = d.id;
    if (auto done = wrap(sync(r, s), "Failed to synchronize state during branch switch"); !done)
      return done;
  }
  if (!g.dry_run) {
    // Loaded afresh, because create_local_branch_from_remote may have written the head since
    // `local` was read.
    es::Hash previous;
    if (services.load_branch_head) {
      if (auto h = services.load_branch_head(*r, d.id)) previous = *h;
    }
    if (auto w = wrap(services.write_branch_head(*r, d.id, previous, d.latest_local, d.remote),
                      "Failed to store the new latest revision for branch");
        !w) {
      return w;
    }
    report_other_instances_on_branch(*r, d.id);
    // A bare switch ran no sync, so its branch anchor is first stored here.
    if (auto s =
            wrap(store_current_branch_anchor(*r, d.id), "Failed to serialize repository anchor");
        !s) {
      return s;
    }
    if (auto s =
            wrap(store_current_anchor(*r, d.revision), "Failed to serialize repository anchor");
        !s) {
      return s;
    }
    // Force drops the staged anchor, and a failure to do so is ignored. Otherwise the anchor is
    // moved onto the new revision; after a reset it may still hold staged children, since the
    // check above was skipped.
    if (force) {
      (void)clear_staged_anchor(*r);
    } else if (auto s =
                   wrap(rebase_staged_anchor(*r, d.revision), "Failed to rebase staged anchor");
               !s) {
      return s;
    }
    // Best effort: the result is dropped, as the switch does not depend on this record.
    if (d.remote && services.store_branch_last_sync) {
      (void)services.store_branch_last_sync(*r, d.id, d.latest_local);
    }
    // Without force, a name that is already mapped must point to this id, since any other was
    // refused earlier, so there is nothing to write.
    if (!mapped || force) {
      if (!services.restore_name_to_id) return unavailable("the name mapping");
      if (auto s =
              wrap(services.restore_name_to_id(*r, d.name, d.id), "restoring name-to-id mapping");
          !s) {
        return s;
      }
    }
    if (!args.bare) {
      // Comes after the main repository's head and anchors are stored; an error here returns with
      // those in place and without the end event.
      if (auto s = switch_layers(r, d.id, d.name, d.revision, args.reset); !s) return s;
    }
  }
  send("branchSwitchEnd", d);
  return {};
}

}  // namespace vorn::revision
