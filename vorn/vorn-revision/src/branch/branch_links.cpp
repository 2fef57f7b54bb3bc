/*
 * Creates a branch in a linked repository and points the parent's links at it. group_link_records
 * sorts link records by linked repository; create_branch_in_links takes a task for one such
 * repository, gets the branch from the server once and then handles each record, sending an event
 * and updating the pin. The server part reuses a live branch with the same id where it finds one,
 * so a repeated run does not have to create another.
 */
#include "vorn-revision/branch/branch_links.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/commit/pipeline_links.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::link";

void log_info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

bool is_zero(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

struct LinkBranchResult {
  es::Hash revision;
  bool reused = false;
};

// The branch on the linked repository's server: the live one it already holds, else a new one.
BranchResult<LinkBranchResult> server_branch(const LinkBranchTask& t,
                                             const LinkRecordFields& first) {
  std::shared_ptr<transport::RevisionClient> service;
  std::shared_ptr<RemoteConnection> connection;
  if (t.linked && t.linked->connection && t.linked->connection->has_remote()) {
    if (auto c = t.linked->connection->connection()) connection = *c;
  }
  if (connection) {
    storage::Partition partition;
    std::memcpy(partition.bytes.data(), t.linked_id.data(), 16);
    service = connection->revision_service(partition);
  }
  if (!service) return std::unexpected(es::BranchError::from_message("Not connected"));

  // A failed lookup and an archived branch both fall through to creation; only a live branch with
  // this id is reused, at its latest revision.
  if (auto known = fetch_remote_branch_info(*connection, t.linked_id, t.branch);
      known && !known->archived) {
    return LinkBranchResult{known->latest, true};
  }
  std::string name = t.name;
  // The name may already be taken in the linked repository. With the name dev and an id starting
  // 0a1b, the new branch is called dev- followed by the full id in hex, which keeps the two apart.
  if (resolve_branch_id(*t.linked, t.name)) {
    log_info("Link branch with name " + t.name + " already exists, appending branch ID");
    name += "-" + hex_encode(t.branch);
  }
  // The link branch starts where the first link is pinned, on the branch it follows.
  const std::vector<transport::BranchPoint> stack{
      {first.signature, is_zero(first.branch) ? t.current_branch : first.branch}};
  transport::BranchCreateArgs args{t.branch, name, t.category, t.creator, stack};
  auto created =
      es::with_context<es::BranchError>(transport::await_call(service->branch_create(args)),
                                        "Failed to create branch in linked repository");
  if (!created) return std::unexpected(std::move(created.error()));
  return LinkBranchResult{*created, false};
}

void emit_link_branch_create(std::string_view path, const LinkBranchTask& t,
                             const LinkBranchResult& result) {
  nlohmann::ordered_json e;
  e["linkPath"] = path.empty() ? std::string_view("/") : path;
  e["linkRepository"] = hex_encode(t.linked_id);
  e["branch"] = hex_encode(t.branch);
  e["revision"] = hex_encode(result.revision.bytes);
  e["reused"] = result.reused;
  emit_context_event(kLinkBranchCreateEvent, facilities::json::dump_lossy(e));
}

}  // namespace

std::vector<std::pair<RepositoryId, std::vector<LinkRecord>>> group_link_records(
    const std::vector<LinkRecord>& links) {
  // A vector, not a map, keeps the groups in the order their first link appears: links to A, B, A
  // give A with two records, then B with one. Links with auto-follow disabled are left out, so a
  // repository with only such links has no group.
  std::vector<std::pair<RepositoryId, std::vector<LinkRecord>>> groups;
  for (const LinkRecord& record : links) {
    const LinkRecordFields f = LinkRecordFields::of(record);
    if (f.flags & kLinkDisableAutoFollow) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == f.link_id; });
    if (it == groups.end()) {
      groups.emplace_back(f.link_id, std::vector<LinkRecord>{});
      // emplace_back can move the vector's storage, so the iterator is taken again.
      it = std::prev(groups.end());
    }
    it->second.push_back(record);
  }
  return groups;
}

BranchResult<void> create_branch_in_links(const LinkBranchTask& t) {
  // The first record is read below and the path steps dereference state and parent, so all three
  // must be there.
  if (t.links.empty() || !t.state || !t.parent)
    return std::unexpected(es::BranchError::from_message("link group without links"));
  const LinkRecordFields first = LinkRecordFields::of(t.links.front());
  log_info("Creating link branch " + t.name + " for link id " + hex_encode(t.linked_id) +
           " at revision " + hex_encode(first.signature.bytes));
  // Done once for the whole group, before any record changes: if the server cannot supply the
  // branch, the pins stay as they were.
  auto result = es::with_context<es::BranchError>(
      server_branch(t, first),
      "Failed to create branch for link repository " + hex_encode(t.linked_id));
  if (!result) return std::unexpected(std::move(result.error()));

  for (const LinkRecord& record : t.links) {
    const LinkRecordFields f = LinkRecordFields::of(record);
    auto resolved = resolve_node_path(*t.state, *t.parent, f.local_node);
    const std::string path = resolved ? std::move(*resolved) : std::string();
    // The event goes out for each link reached, also for one that keeps its pin, and before the
    // pin is updated.
    emit_link_branch_create(path, t, *result);
    if (is_zero(f.branch)) continue;  // a link that follows no branch keeps its pin
    const std::string context =
        "Failed to update link reference for link repository " + hex_encode(f.link_id);
    // The pin goes through the link's path, which also marks the state changed; a node without
    // a path can only have its record re-pointed.
    auto pinned =
        path.empty()
            ? es::with_context<es::BranchError>(
                  update_link_record(*t.state, *t.parent, f.link_id, f.local_node, t.branch,
                                     f.signature),
                  context)
            : es::with_context<es::BranchError>(
                  update_link_pin(t.parent, t.state, path, f.signature, t.branch), context);
    // Both ways pass on the pinned revision unchanged and set only a new branch. An error stops
    // the loop, with the records handled before it already updated.
    if (!pinned) return std::unexpected(std::move(pinned.error()));
  }
  return {};
}

}  // namespace vorn::revision
