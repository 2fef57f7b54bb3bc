/*
 * Streams a repository's branches as context events, each group framed by a begin event and an end
 * event that carries the count. With the remote option, list_branches asks only the server;
 * otherwise it lists the named local branches, then on request the archived ones, then the
 * server's unless the local option is set. The two store-backed groups run as tasks on the
 * blocking pool and share one ListState, so the local group must be fully joined before the
 * archived group consults the seen ids. A branch that fails to load is left out of its group, and
 * a server failure is an error only when the remote was explicitly asked for.
 */
#include "vorn-revision/branch/branch_list.hpp"

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/sharded_map.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;
namespace rt = facilities::runtime;
using facilities::text::hex_encode;

namespace {

using IdSet = rt::ShardedMap<RepositoryId, char, rt::ByteHash>;

// Tasks of both store-backed groups write here concurrently, hence the sharded set and the atomic
// counters. The task closures hold it through a shared_ptr.
struct ListState {
  SharedRepository repository;
  RepositoryId current{};
  IdSet seen;
  std::atomic<std::uint64_t> local_count{0};
  std::atomic<std::uint64_t> archived_count{0};
};

// A location goes out by its name ("local", "remote"): the records' decoders take nothing else.
std::string_view location_name(std::uint32_t location) {
  const auto& names = es::WireNames<es::VornBranchLocation>::names;
  // An out-of-range location falls back to the first name, so the event still carries a name the
  // decoders know.
  return location < names.size() ? names[location] : names[0];
}

void emit_begin(std::uint32_t location) {
  nlohmann::ordered_json e;
  e["location"] = location_name(location);
  emit_context_event(kBranchListBeginEvent, facilities::json::dump_lossy(e));
}

void emit_end(std::uint32_t location, std::uint64_t count) {
  nlohmann::ordered_json e;
  e["location"] = location_name(location);
  // For the store-backed groups this counts the entries sent, not the records listed, since failed
  // tasks never reach the increment.
  e["count"] = count;
  emit_context_event(kBranchListEndEvent, facilities::json::dump_lossy(e));
}

// The fields every entry takes from a branch's metadata record.
BranchResult<BranchListEntry> entry_from_metadata(std::span<const std::uint8_t> record) {
  BranchListEntry entry;
  // Name and creator are required, and lacking either fails the whole entry. A missing category
  // leaves the field at its default, and a missing creation time reads as 0.
  auto name = es::with_context<es::BranchError>(metadata_get_text(record, "name"),
                                                ctx::reading_branch_name_from_metadata);
  if (!name) return std::unexpected(std::move(name.error()));
  entry.name = std::string(*name);
  if (auto category = metadata_get_text(record, "category")) entry.category = *category;
  entry.stack = read_branch_parent(record);
  auto creator = es::with_context<es::BranchError>(metadata_get_text(record, "creator"),
                                                   ctx::reading_branch_creator_from_metadata);
  if (!creator) return std::unexpected(std::move(creator.error()));
  entry.creator = std::string(*creator);
  entry.created = read_branch_created(record);
  return entry;
}

// One branch of the local group.
BranchResult<void> emit_branch_list_entry(ListState& list, const RepositoryId& branch,
                                          bool archived) {
  // The id is noted before anything can fail, so a named branch whose metadata cannot be read is
  // not reported later as archived. Without the archived group nobody reads the set, so it stays
  // empty.
  if (archived) list.seen.insert(branch, 1);
  const Repository& r = *list.repository;
  // This can ask the server for the metadata hash when the local store has no record of it.
  auto metadata = get_branch_metadata(r, branch);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto entry = entry_from_metadata(*metadata);
  if (!entry) return std::unexpected(std::move(entry.error()));
  entry->id = branch;
  // A head that cannot be loaded does not drop the entry; latest then keeps its default. Loading
  // can also write, because load_branch_head may restore a lost head record.
  if (auto head = load_branch_head(r, branch)) entry->latest = *head;
  entry->is_current = branch == list.current;
  emit_context_event(kBranchListEntryEvent, branch_list_entry_payload(*entry));
  ++list.local_count;
  return {};
}

// One branch-metadata record of the archived group: listed when its branch has no name entry.
BranchResult<void> emit_archived_branch_entry(ListState& list, const es::Hash& metadata_hash) {
  auto metadata = read_branch_metadata(*list.repository, metadata_hash);
  // Unreadable records and records without an id are skipped silently, while one with an id but no
  // name or creator fails the task. Either way nothing is sent or counted.
  if (!metadata) return {};
  auto id_value = metadata_find_key(*metadata, "id");
  if (!id_value) return {};
  RepositoryId id{};
  if (id_value->size() >= 16) std::memcpy(id.data(), id_value->data(), 16);
  // This relies on the local group having finished: a task still running there might not have
  // inserted its id yet, and a named branch would show up twice.
  if (list.seen.contains(id)) return {};
  auto entry = entry_from_metadata(*metadata);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // No head is loaded for an archived branch, so latest and is_current keep their defaults.
  entry->id = id;
  entry->archived = true;
  emit_context_event(kBranchListEntryEvent, branch_list_entry_payload(*entry));
  ++list.archived_count;
  return {};
}

// Runs `task` for every value the listing of `kind` streams, at most kBranchListInFlight
// unjoined at once; a failed task only leaves its branch out.
template <class Task>
void run_group(const Repository& r, std::uint32_t kind, Task task) {
  rt::TaskSet<BranchResult<void>> tasks(rt::blocking_pool());
  auto listing = r.mutable_store->list(r.partition(), kind);
  while (auto item = listing.recv()) {
    // The value is copied out of the item because the item is replaced on the next receive while
    // the task may still be running.
    const storage::MutableValue value = item->value;
    tasks.spawn([task, value] { return task(value); });
    // Finished tasks are reaped without waiting; after that, at the limit, the loop blocks on one
    // task at a time until there is room again.
    while (tasks.try_join_next()) {
    }
    while (tasks.size() >= kBranchListInFlight) (void)tasks.join_next();
  }
  // Returning only after the last join is what makes the counters and the seen set final for the
  // caller.
  while (tasks.join_next()) {
  }
}

// With required unset, a missing remote, a missing service and a failed call all end in success
// without any event.
BranchResult<void> list_remote_branch_entries(const Repository& r, bool required) {
  auto connection = r.connection
                        ? r.connection->connection()
                        : std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
  if (!connection) {
    if (!required) return {};
    return std::unexpected(error_with_context<es::BranchError>(std::move(connection.error()),
                                                               ctx::failed_to_connect_to_remote));
  }
  auto service = (*connection)->revision_service(r.partition());
  if (!service) {
    if (!required) return {};
    return std::unexpected(error_with_context<es::BranchError>(
        es::TracedInternal::from_message("connection has no revision service"),
        ctx::failed_to_connect_to_remote_revision_service));
  }
  auto branches = transport::await_call(service->branch_list());
  if (!branches) {
    if (!required) return {};
    return std::unexpected(error_with_context<es::BranchError>(
        std::move(branches.error()), ctx::failed_to_list_branches_on_remote));
  }
  // The begin event waits until the server has answered, so an unreachable remote does not leave
  // an opened group behind.
  emit_begin(1);
  for (const auto& b : *branches) {
    BranchListEntry entry;
    entry.location = 1;
    entry.id = b.id;
    entry.name = b.name;
    entry.category = b.category;
    entry.latest = b.latest;
    for (const auto& point : b.stack)
      entry.stack.push_back(BranchParent{point.branch, point.revision});
    entry.creator = b.creator;
    entry.created = b.created;
    emit_context_event(kBranchListEntryEvent, branch_list_entry_payload(entry));
  }
  emit_end(1, branches->size());
  return {};
}

// Outside an execution context an option reads as off.
bool call_option(std::uint8_t VornCallGlobals::*flag) {
  auto context = current_execution_context();
  return context && context->globals.*flag != 0;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here. Ids and hashes go out as
// hex, so a 16-byte id becomes 32 digits and a 32-byte hash 64.
std::string branch_list_entry_payload(const BranchListEntry& entry) {
  nlohmann::ordered_json e;
  e["location"] = location_name(entry.location);
  e["id"] = hex_encode(entry.id);
  e["name"] = entry.name;
  e["category"] = entry.category;
  e["latest"] = hex_encode(entry.latest.bytes);
  nlohmann::ordered_json stack = nlohmann::ordered_json::array();
  for (const auto& p : entry.stack) {
    nlohmann::ordered_json point;
    point["branch"] = hex_encode(p.branch);
    point["revision"] = hex_encode(p.point.bytes);
    stack.push_back(std::move(point));
  }
  e["stack"] = std::move(stack);
  e["creator"] = entry.creator;
  e["created"] = entry.created;
  e["isCurrent"] = entry.is_current;
  e["archived"] = entry.archived;
  return facilities::json::dump_lossy(e);
}

BranchResult<void> list_branches(const SharedRepository& repository, const BranchListArgs& args) {
  const Repository& r = *repository;
  // The remote option is tested first, so it wins when the local option is set as well.
  if (call_option(&VornCallGlobals::remote)) return list_remote_branch_entries(r, true);

  emit_begin(0);
  auto anchor = es::with_context<es::BranchError>(
      load_current_anchor(r), ctx::failed_to_deserialize_current_revision_anchor);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  if (!r.mutable_store) {
    return std::unexpected(error_with_context<es::BranchError>(
        es::TracedInternal::from_message("repository has no mutable store"),
        ctx::failed_to_list_branches_from_store));
  }
  auto list = std::make_shared<ListState>();
  list->repository = repository;
  list->current = anchor->branch;
  const bool archived = args.archived;
  // This group walks the name entries, whose first 16 bytes are the branch id that
  // store_name_to_id put there.
  run_group(r, kKeyBranchId, [list, archived](const storage::MutableValue& value) {
    RepositoryId id;
    std::memcpy(id.data(), value.bytes.data(), 16);
    // A deleted name keeps a zero entry; it names no branch.
    if (id == RepositoryId{}) return BranchResult<void>{};
    return emit_branch_list_entry(*list, id, archived);
  });
  emit_end(0, list->local_count.load());

  if (args.archived) {
    emit_begin(0);
    // Here the listed value is the hash of a metadata record, so the branch id has to come from
    // inside that record.
    run_group(r, kKeyBranchMetadata, [list](const storage::MutableValue& value) {
      return emit_archived_branch_entry(*list, value);
    });
    emit_end(0, list->archived_count.load());
  }
  if (call_option(&VornCallGlobals::local)) return {};
  return list_remote_branch_entries(r, false);
}

}  // namespace vorn::revision
