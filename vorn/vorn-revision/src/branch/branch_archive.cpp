/*
 * Archives a branch by clearing the local record that leads from its name to its id and deleting
 * the branch on the server, on request in layers and links too. archive_branch_by_name works on
 * its own repository first, then hands the chosen layer and link repositories to
 * archive_branch_in_repositories, which repeats both steps for each. A local archive can end as a
 * refusal, which also keeps the server's branch, or as a plain failure, which does not. Errors in
 * the own repository are held back until layers and links have had their turn, unless the branch
 * is the current one.
 */
#include "vorn-revision/branch/branch_archive.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/commit/pipeline_links.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/relay/error_event.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn::branch";
constexpr std::string_view kAnchorContext = "Failed to deserialize current revision anchor";

// A refusal means that the branch must stay, or that this could not be ruled out: callers then
// leave the server's branch alone as well.
LocalArchive refusal(es::BranchError error) { return {std::unexpected(std::move(error)), true}; }

LocalArchive failure(es::BranchError error) { return {std::unexpected(std::move(error)), false}; }

template <class K>
es::BranchError branch_kind(std::string text) {
  return es::BranchError::make(K{std::move(text)});
}

// The repository's default branch: nothing when no metadata record was ever stored for it.
BranchResult<std::optional<RepositoryId>> default_branch_of(const Repository& r) {
  auto address = load_repository_metadata_address(r);
  if (!address) {
    // Only a missing address means that no default was recorded. Any other error goes up and turns
    // into a refusal, so an unreadable record cannot let the default branch through.
    if (address.error().kind() == es::Kind::AddressNotFound) return std::nullopt;
    return std::unexpected(es::convert<es::BranchError>(std::move(address.error())));
  }
  auto metadata = load_repository_metadata(r, *address);
  if (!metadata) return std::unexpected(es::convert<es::BranchError>(std::move(metadata.error())));
  return metadata->default_branch;
}

}  // namespace

// Looks in the instance store first and in the old file only when the store has no entry. An empty
// optional means no current branch is recorded; an error means it is unknown, which the callers
// treat as a reason to refuse.
BranchResult<std::optional<RepositoryId>> archive_current_branch(const Repository& r) {
  auto entry = load_instance_entry(r, "anchor-current-branch", r.instance_id);
  if (!entry) {
    return std::unexpected(
        error_with_context<es::BranchError>(std::move(entry.error()), kAnchorContext));
  }
  if (*entry) {
    RepositoryId branch;
    std::memcpy(branch.data(), (*entry)->bytes.data(), 16);
    return branch;
  }
  // Older clients kept the anchor in a file: only a file that is not there means no anchor.
  if (r.worktree.empty()) return std::nullopt;
  const auto file = r.repository_folder() / "current";
  // The file is probed before it is read so that an absent file can be told from one that is there
  // but unreadable: the first gives no anchor, the second an error.
  auto present = io::io_file_metadata(file);
  if (!present) {
    if (present.error().kind() == io::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(
        error_with_context<es::BranchError>(std::move(present.error()), kAnchorContext));
  }
  auto legacy = read_legacy_anchor_file(file);
  if (!legacy) {
    return std::unexpected(
        error_with_context<es::BranchError>(std::move(legacy.error()), kAnchorContext));
  }
  return legacy->branch;
}

namespace {

// The local archive after the current-branch check (step 1) passed.
LocalArchive archive_branch_local_unchecked(const Repository& r, const RepositoryId& branch) {
  const std::string id_text = hex_encode(branch);
  // 2. What the metadata says. A branch without metadata here is only "not found".
  std::string name;
  // From here to the parent check a problem is a refusal; from the name check on it is only a
  // failure. BranchNotFound passes through with an empty name and ends below as a failure, so a
  // branch known only to the server can still be deleted there.
  auto metadata = load_branch_metadata(r, branch);
  if (!metadata && metadata.error().kind() != es::Kind::BranchNotFound) {
    return refusal(error_with_context<es::BranchError>(std::move(metadata.error()),
                                                       "Failed to load branch metadata"));
  }
  if (metadata) {
    if (auto text = metadata_get_text(*metadata, "name")) name = std::string(*text);
    const std::string display = name.empty() ? id_text : name;
    // A flag that is absent counts as not protected. The display name falls back to the hex id for
    // a branch without a name.
    if (auto protect = metadata_get_bool(*metadata, "protect"); protect && *protect) {
      return refusal(branch_kind<es::kinds::DeleteProtected>(display));
    }
    auto default_branch = default_branch_of(r);
    if (!default_branch) return refusal(std::move(default_branch.error()));
    if (*default_branch && **default_branch == branch) {
      return refusal(branch_kind<es::kinds::DeleteDefault>(display));
    }
    // A branch without parent is a root branch: as much the default as the recorded one.
    if (read_branch_parent(*metadata).empty()) {
      return refusal(branch_kind<es::kinds::DeleteDefault>(display));
    }
  }

  // 3., 4. The name must still lead to this branch.
  if (name.empty()) return failure(new_traced_error(id_text));
  // If the branch was stored as dev but dev now leads to another branch, the ids differ and
  // nothing is deleted; without this test the other branch would lose its name record.
  auto found = resolve_branch_id(r, name);
  if (!found) return failure(std::move(found.error()));
  if (*found != branch) return failure(new_traced_error(name));

  // 5. Delete the name record: a zero value is no record to every reader of the store.
  if (!r.write_token || !r.mutable_store) return failure(write_required_error());
  const es::Address key = text_key_address("id", name);
  auto deleted = es::with_context<es::BranchError>(
      r.mutable_store->store(r.partition(), key.hash, es::Hash{}, key_address_kind(key)),
      ctx::failed_to_delete_name_to_id_mapping);
  if (!deleted) return failure(std::move(deleted.error()));

  // Only a repository that is neither a link nor a layer sends the event, so an archive that
  // spreads to several repositories does not send one for each.
  if (!r.link && !r.layer) {
    const nlohmann::json event{{"name", name}};
    emit_context_event("branchArchive", facilities::json::dump_lossy(event));
  }
  return {};
}

}  // namespace

// Does the whole local archive, current-branch check included, for a repository whose anchor has
// not been checked yet. An anchor that cannot be read refuses just like a match does.
LocalArchive archive_branch_local(const Repository& r, const RepositoryId& branch) {
  // 1. The current branch.
  auto current = archive_current_branch(r);
  if (!current) return refusal(std::move(current.error()));
  if (*current && **current == branch)
    return refusal(branch_kind<es::kinds::DeleteCurrent>(hex_encode(branch)));
  return archive_branch_local_unchecked(r, branch);
}

BranchResult<void> archive_branch_remote(const RemoteConnection& connection,
                                         const RepositoryId& repository,
                                         const RepositoryId& branch) {
  auto service = revision_service_of(connection, repository);
  if (!service) return std::unexpected(std::move(service.error()));
  auto answer = transport::await_call((*service)->branch_delete(branch));
  if (answer) return {};
  // The server's NotFound gets its own error, so that callers can pass over a branch the server
  // does not have while other failures are reported.
  if (answer.error().kind() == es::Kind::NotFound) {
    return std::unexpected(error_with_context<es::BranchError>(new_traced_error(hex_encode(branch)),
                                                               "branch missing on remote"));
  }
  return std::unexpected(error_with_context<es::BranchError>(std::move(answer.error()),
                                                             "Failed to delete branch on remote"));
}

// Runs the archive in each repository on its own: errors go out as events and the loop carries on,
// so the caller learns of no failure through a return value.
void archive_branch_in_repositories(const std::vector<SharedRepository>& repositories,
                                    const RepositoryId& branch) {
  auto context = current_execution_context();
  const bool local_only = context && context->globals.local != 0;
  for (const SharedRepository& r : repositories) {
    if (!r) continue;
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kTarget,
                     "Attempt archive of branch in " + hex_encode(r->repository_id));
    }
    LocalArchive local = archive_branch_local(*r, branch);
    // A linked or layered repository need not have the branch, so BranchNotFound is passed over in
    // silence. It also does not stop the remote step below.
    if (!local.result && local.result.error().kind() != es::Kind::BranchNotFound) {
      report_error_event(local.result.error());
    }
    if (local_only) continue;
    if (local.refused) {
      base::vorn_log(base::kLogInfo, kTarget,
                     "Branch kept on remote: its local archive was refused");
      continue;
    }
    if (!r->connection || !r->connection->has_remote()) continue;
    auto connection = r->connection->connection();
    if (!connection) continue;
    auto remote = archive_branch_remote(**connection, r->repository_id, branch);
    if (!remote && remote.error().kind() != es::Kind::BranchNotFound) {
      report_error_event(remote.error());
    }
  }
}

// Turns a text and a flag into one choice: empty text with flag 0 gives None, empty text with flag
// 1 gives All, and lib with flag 0 gives Named lib. The text lib with flag 1 is InvalidArguments,
// and the two field names serve only to word that error.
BranchResult<RepositorySelection> parse_repository_selection(std::string_view text,
                                                             std::uint8_t flag,
                                                             std::string_view text_field,
                                                             std::string_view flag_field) {
  if (text.empty()) {
    return RepositorySelection{
        flag != 0 ? RepositorySelection::Kind::All : RepositorySelection::Kind::None, {}};
  }
  if (flag == 0) return RepositorySelection{RepositorySelection::Kind::Named, std::string(text)};
  return std::unexpected(es::BranchError::make(es::kinds::InvalidArguments{
      std::string(text_field) + " and " + std::string(flag_field) + " cannot both be set"}));
}

namespace {

void info_log(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// The layer step: an error ends the call.
BranchResult<void> archive_in_layers(const SharedRepository& r, const RepositorySelection& pick,
                                     const RepositoryId& branch) {
  if (pick.kind == RepositorySelection::Kind::None) return {};
  auto layers = es::with_context<es::BranchError>(load_layer_list(*r), ctx::failed_to_list_layers);
  if (!layers) return std::unexpected(std::move(layers.error()));
  std::vector<SharedRepository> targets;
  for (const Layer& layer : *layers) {
    if (pick.kind == RepositorySelection::Kind::All) {
      targets.push_back(layer_repository_handle(*r, layer.repository));
    } else if (layer.target_path == pick.name) {
      targets.push_back(layer_repository_handle(*r, layer.repository));
      break;
    }
  }
  // An empty list is an error only for a name that matched no layer's target path. All in a
  // repository without layers simply has no work.
  if (pick.kind == RepositorySelection::Kind::Named && targets.empty()) {
    return std::unexpected(es::BranchError::make(es::kinds::NotALayer{pick.name}));
  }
  archive_branch_in_repositories(targets, branch);
  return {};
}

// The link step: an error ends the call.
BranchResult<void> archive_in_links(const SharedRepository& r, const RepositorySelection& pick,
                                    const RepositoryId& branch) {
  if (pick.kind == RepositorySelection::Kind::None) return {};
  const std::string_view context = pick.kind == RepositorySelection::Kind::All
                                       ? ctx::failed_to_list_links
                                       : ctx::failed_to_resolve_link;
  // The state the working copy stands at: its current one.
  auto states = es::with_context<es::BranchError>(
      es::with_context<es::BranchError>(load_anchored_states(*r), "Failed deserializing state"),
      context);
  if (!states) return std::unexpected(std::move(states.error()));
  std::vector<SharedRepository> targets;
  if (pick.kind == RepositorySelection::Kind::All) {
    LinkedRepositories visited{r->repository_id};
    auto listed =
        es::with_context<es::BranchError>(list_links("", r, states->current, 0, visited), context);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (auto& link : *listed) targets.push_back(std::move(link.repository));
  } else {
    auto found =
        es::with_context<es::BranchError>(find_link(r, states->current, pick.name), context);
    if (!found) return std::unexpected(std::move(found.error()));
    // Such a link takes no part in the parent's branches, so naming it is refused before anything
    // is archived there.
    if (LinkRecordFields::of(found->record).flags & kLinkDisableAutoFollow) {
      return std::unexpected(error_with_context<es::BranchError>(
          es::BranchError::make(es::kinds::InvalidArguments{
              "link at " + pick.name + " does not follow the parent's branches"}),
          context));
    }
    targets.push_back(found->target.link_repository);
  }
  archive_branch_in_repositories(targets, branch);
  return {};
}

}  // namespace

// Both selections are parsed before the first write, so contradictory arguments leave all
// repositories untouched. After that the own repository, its server, the layers and the links
// follow in this order.
BranchResult<void> archive_branch_by_name(const SharedRepository& r,
                                          const BranchArchiveRequest& request) {
  auto context = current_execution_context();
  const bool local_only = context && context->globals.local != 0;
  auto loaded = load_branch(*r, request.branch);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const RepositoryId branch = loaded->id;
  auto layers =
      parse_repository_selection(request.layer, request.include_layers, "layer", "include_layers");
  if (!layers) return std::unexpected(std::move(layers.error()));
  auto links =
      parse_repository_selection(request.link, request.include_links, "link", "include_links");
  if (!links) return std::unexpected(std::move(links.error()));

  // local_failed makes the call end in an error, stop also skips the server, the layers and the
  // links, and keep_remote skips the server only.
  bool local_failed = false;
  bool stop = false;
  bool keep_remote = false;
  std::optional<es::BranchError> remote_error;

  // The current branch is refused everywhere. An anchor that cannot be read refuses this
  // repository's archive (local and server); the layers and links still check their own.
  auto current = archive_current_branch(*r);
  if (!current) {
    report_error_event(current.error());
    local_failed = keep_remote = true;
  } else if (*current && **current == branch) {
    base::vorn_log(base::kLogFatal, kTarget, "Cannot archive the current branch");
    report_error_event(es::BranchError::make(es::kinds::DeleteCurrent{hex_encode(branch)}));
    local_failed = stop = true;
  }

  if (!local_failed) {
    info_log("Attempt archive of local branch");
    // The anchor was read and checked above.
    LocalArchive local = archive_branch_local_unchecked(*r, branch);
    if (!local.result) {
      report_error_event(local.result.error());
      local_failed = true;
      // A refusal, such as a protected branch, keeps the server's copy. A plain failure, such as a
      // name that now leads elsewhere, does not.
      keep_remote = local.refused;
    }
  }

  if (!stop && !local_only) {
    if (keep_remote) {
      info_log("Branch kept on remote: its local archive was refused");
    } else {
      info_log("Attempt archive of remote branch");
      auto connection = r->connection
                            ? r->connection->connection()
                            : ConnectionResult(std::unexpected(
                                  es::RemoteConnectionError::make(es::kinds::NoRemote{})));
      BranchResult<void> remote =
          connection ? archive_branch_remote(**connection, r->repository_id, branch)
                     : BranchResult<void>(std::unexpected(error_with_context<es::BranchError>(
                           std::move(connection.error()), ctx::failed_to_connect_to_remote)));
      if (!remote) {
        const es::Kind kind = remote.error().kind();
        // Having no branch or no remote leaves nothing to delete and is only logged. Other errors
        // wait in remote_error so that layers and links still get their turn.
        if (kind == es::Kind::BranchNotFound || kind == es::Kind::NoRemote) {
          info_log("No remote branch to archive: " + remote.error().to_string());
        } else {
          remote_error.emplace(std::move(remote.error()));
        }
      }
    }
  }

  if (!stop) {
    // An error from either step returns at once, ahead of the failures held from above, and an
    // error in the layers also keeps the links from running.
    if (auto done = archive_in_layers(r, *layers, branch); !done) return done;
    if (auto done = archive_in_links(r, *links, branch); !done) return done;
  }

  // The cause of a local failure went out as an event earlier, so this error just names the
  // branch. It takes precedence over a remote error.
  if (local_failed) return std::unexpected(new_traced_error(hex_encode(branch)));
  if (remote_error) return std::unexpected(std::move(*remote_error));
  return {};
}

}  // namespace vorn::revision
