/*
 * Reports on one branch by emitting an event whose JSON payload joins the branch record with its
 * metadata. The repository is picked first, then a branch specifier, and load_branch supplies one
 * record, to which a remote record may be added. The metadata of one side is chosen for name,
 * creation and parents, while the latest revisions of both sides go out next to each other.
 * Success returns no value, so the caller gets the data through the event alone.
 */
#include "vorn-revision/branch/info/branch_info.hpp"

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/repository/repository_status.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch_info;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::branch::info";

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// With no execution context the answer is false, so the remote is still asked.
bool local_only() {
  auto context = current_execution_context();
  return context && context->globals.local != 0;
}

// The repository the link at `path` of the current state points to.
BranchResult<SharedRepository> link_repository(const SharedRepository& r, const std::string& path) {
  auto states = load_anchored_states(*r);
  if (!states) {
    return std::unexpected(
        error_with_context<es::BranchError>(std::move(states.error()), ctx::resolving_link_path));
  }
  // The link is looked up in the current state, not in a staged one, so a link that is only staged
  // is not seen here.
  auto target = resolve_link_path(r, states->current, path);
  if (!target) {
    return std::unexpected(
        error_with_context<es::BranchError>(std::move(target.error()), ctx::resolving_link_path));
  }
  return target->link_repository;
}

std::string payload(const RepositoryId& id, std::span<const std::uint8_t> metadata,
                    const es::Hash& latest, const es::Hash& latest_remote, bool archived) {
  const std::vector<BranchParent> stack = read_branch_parent(metadata);
  nlohmann::ordered_json e;
  e["id"] = hex_encode(id);
  auto name = branch_name_from_metadata(metadata);
  // Metadata without a name falls back to the id in hex, so the field is filled either way.
  e["name"] = name ? std::move(*name) : hex_encode(id);
  auto category = metadata_get_text(metadata, "category");
  e["category"] = category ? std::string(*category) : std::string();
  e["latest"] = hex_encode(latest.bytes);
  e["latestRemote"] = hex_encode(latest_remote.bytes);
  // The first stack entry counts as the direct parent. A branch with an empty stack gets default
  // values here, so both keys stay present in the payload.
  e["parent"] = hex_encode(stack.empty() ? RepositoryId{} : stack.front().branch);
  e["branchPoint"] = hex_encode(stack.empty() ? es::Hash{}.bytes : stack.front().point.bytes);
  auto creator = metadata_get_text(metadata, "creator");
  e["creator"] = creator ? std::string(*creator) : std::string();
  e["created"] = read_branch_created(metadata);
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  for (const auto& p : stack) {
    nlohmann::ordered_json point;
    point["branch"] = hex_encode(p.branch);
    point["revision"] = hex_encode(p.point.bytes);
    points.push_back(std::move(point));
  }
  e["stack"] = std::move(points);
  e["archived"] = archived;
  return facilities::json::dump_lossy(e);
}

}  // namespace

std::expected<void, es::BranchInfoError> branch_info(const SharedRepository& repository,
                                                     const BranchInfoArgs& args) {
  SharedRepository r = repository;
  if (args.link) {
    auto linked = link_repository(repository, *args.link);
    if (!linked)
      return std::unexpected(es::convert<es::BranchInfoError>(std::move(linked.error())));
    r = *linked;
  }
  std::string specifier;
  if (args.branch) {
    specifier = *args.branch;
  } else {
    // Without a named branch, the one the current anchor of `r` stands on is used. After a link
    // was followed, that is the linked repository's anchor.
    auto anchor = es::with_context<es::BranchInfoError>(
        load_current_anchor(*r), ctx::failed_to_deserialize_current_revision_anchor);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    specifier = hex_encode(anchor->branch);
  }
  auto found = load_branch(*r, specifier);
  if (!found) {
    // Only this kind becomes the plain NotFound of this call. Other failures keep their cause and
    // gain context.
    if (found.error().kind() == es::Kind::BranchNotFound)
      return std::unexpected(es::BranchInfoError::make(es::kinds::NotFound{}));
    return std::unexpected(branch_info_error_context(error_with_context<es::BranchError>(
        std::move(found.error()), "Nothing known about branch")));
  }
  // The record found fills exactly one of the two slots, so at least one is set from here on.
  std::optional<LoadedBranch> local, remote;
  (found->local ? local : remote) = *found;
  // A failed remote request is dropped on purpose of the condition: `remote` stays empty and the
  // report goes on with local data.
  if (local && !local_only()) {
    if (auto asked = fetch_remote_branch_info(*r, found->id)) remote = *asked;
  }

  MetadataBytes chosen;
  if (local && remote) {
    // An unreadable local copy is tolerated because the remote one can stand in, whereas an
    // unreadable remote copy ends the call.
    auto mine = read_branch_metadata(*r, local->metadata);
    auto theirs = es::with_context<es::BranchInfoError>(read_branch_metadata(*r, remote->metadata),
                                                        ctx::failed_to_load_branch_metadata);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    // The later creation value wins and a tie goes to the local side: 100 against 100 picks local,
    // 100 against 101 picks remote.
    if (mine && read_branch_created(*mine) >= read_branch_created(*theirs)) {
      info("Using local branch metadata for info");
      chosen = std::move(*mine);
    } else {
      info("Using remote branch metadata for info");
      chosen = std::move(*theirs);
    }
  } else {
    const LoadedBranch& only = local ? *local : *remote;
    info(local ? "Using local branch metadata for info" : "Using remote branch metadata for info");
    auto read = es::with_context<es::BranchInfoError>(read_branch_metadata(*r, only.metadata),
                                                      ctx::failed_to_load_branch_metadata);
    if (!read) return std::unexpected(std::move(read.error()));
    chosen = std::move(*read);
  }
  // The local flag wins even when the remote metadata was chosen above.
  const bool archived = local ? local->archived : remote->archived;
  // A side that is not known is reported with a default hash rather than left out.
  emit_context_event(kBranchInfoEvent,
                     payload(found->id, chosen, local ? local->latest : es::Hash{},
                             remote ? remote->latest : es::Hash{}, archived));
  return {};
}

es::BranchInfoError branch_info_error_context(es::BranchError error) {
  auto converted = es::convert<es::BranchInfoError>(std::move(error));
  // source_location::current() is evaluated in this body, so the location pushed is this function
  // and not its caller.
  converted.push_location(es::Location::at(std::source_location::current(),
                                           es::SharedText::copy_of("resolving branch info")));
  return converted;
}

}  // namespace vorn::revision
