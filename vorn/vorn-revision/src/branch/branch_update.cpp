/*
 * Creates a branch in a repository, or restores a deleted one when the request's id still has
 * metadata. update_branch drives the work: it settles the name, tries the restore, runs two parent
 * checks on the blocking pool and then, unless the request is a dry run, makes the branch in
 * linked repositories and writes metadata, name entry and head in that order. The link step can
 * move the starting point: it may write a first revision from the working state and pass its
 * address back through `latest`, which the head and the event then use. Failures travel back as
 * BranchError values.
 */
#include "vorn-revision/branch/branch_update.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_links.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata/revision_metadata.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context::branch;
namespace rt = facilities::runtime;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kTarget = "vorn_revision::branch";

// The message arrives already built, so a disabled level saves the output but not the string work
// at the call.
void log_at(std::uint32_t level, const std::string& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message);
}

// The default argument is evaluated at the call, so the error carries the place that called this
// helper and not the helper itself.
es::BranchError invalid(std::string_view message,
                        std::source_location site = std::source_location::current()) {
  return es::BranchError::from_message(message, site);
}

es::BranchError already_exists(std::string name,
                               std::source_location site = std::source_location::current()) {
  return es::BranchError::make(es::kinds::BranchAlreadyExists{std::move(name)}, site);
}

// An empty span counts as zero, since the loop finds nothing against it.
bool is_zero(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

// A text of exactly 32 hex digits whose value is not zero reads as an id, never as a name.
bool is_id_text(std::string_view name) {
  RepositoryId id;
  // The length is tested before decoding, so 31 or 33 hex digits remain an ordinary name.
  if (name.size() != 32 || !facilities::text::hex_decode_into(name, id)) return false;
  return !is_zero(id);
}

// Log text with the point before its branch: one entry with point aa.. and branch bb.. gives
// "[aa..-bb..]", and an empty stack gives "[]".
std::string stack_text(std::span<const BranchParent> stack) {
  std::string out = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += ", ";
    out += hex_encode(stack[i].point.bytes) + "-" + hex_encode(stack[i].branch);
  }
  return out + "]";
}

void emit_branch_create(std::string_view name, const es::Hash& latest, bool is_commit) {
  // ordered_json keeps insertion order, so the keys come out as name, latest, isCommit; a plain
  // json object would sort them.
  nlohmann::ordered_json e;
  e["name"] = name;
  e["latest"] = hex_encode(latest.bytes);
  e["isCommit"] = is_commit;
  emit_context_event(kBranchCreateEvent, facilities::json::dump_lossy(e));
}

// A deleted branch whose metadata record is still there, under the requested name.
BranchResult<RepositoryId> restore_branch(const Repository& r, const BranchUpdateRequest& q,
                                          MetadataBytes metadata) {
  const std::string id_hex = hex_encode(q.id);
  std::string old_name;
  // A name that is missing or cannot be read leaves old_name empty, which counts as partial
  // metadata below and forces the requested name into the record.
  if (auto name = metadata_get_text(metadata, "name")) old_name = std::string(*name);
  bool rename = false;
  if (old_name.empty()) {
    log_at(base::kLogInfo,
           "Restoring branch with partial metadata as '" + q.name + "' (" + id_hex + ")");
    rename = true;
  } else if (old_name == q.name) {
    log_at(base::kLogInfo, "Restoring deleted branch '" + q.name + "' (" + id_hex + ")");
  } else {
    // While the old name still resolves, the restore is refused, and the error carries that old
    // name and not the requested one. Any failed lookup counts as the old name being free.
    if (resolve_branch_id(r, old_name, !q.dry_run)) {
      log_at(base::kLogError,
             "Branch ID " + id_hex + " already exists under name '" + old_name + "'");
      return std::unexpected(already_exists(old_name));
    }
    log_at(base::kLogInfo,
           "Restoring deleted branch '" + old_name + "' as '" + q.name + "' (" + id_hex + ")");
    rename = true;
  }
  if (rename) {
    auto set = es::with_context<es::BranchError>(metadata_set_text(metadata, "name", q.name),
                                                 ctx::failed_to_update_branch_name_metadata);
    if (!set) return std::unexpected(std::move(set.error()));
  }
  // The rename and the patch work on the metadata held by value here; it reaches the store only
  // through serialize_branch_metadata. *patched decides below whether the record is written again.
  auto patched = es::with_context<es::BranchError>(
      patch_branch_metadata(metadata, q.category, q.creator, q.created),
      "patching branch metadata");
  if (!patched) return std::unexpected(std::move(patched.error()));
  if (q.dry_run) return q.id;  // checked, nothing written
  if (rename || *patched) {
    if (auto s = serialize_branch_metadata(r, q.id, metadata); !s)
      return std::unexpected(std::move(s.error()));
  }
  // The name entry is stored even when the record itself was left alone, so that the name leads to
  // this id again. The restore path neither checks the request's parent stack nor writes a branch
  // head.
  if (auto s = store_name_to_id(r, q.name, q.id); !s) return std::unexpected(std::move(s.error()));
  return q.id;
}

// Waits for every task of the set; the first failure to finish wins ("Task failed" for a task
// that did not run to its end).
BranchResult<void> join_all(rt::TaskSet<BranchResult<void>>& tasks) {
  std::optional<es::BranchError> first;
  while (auto done = tasks.join_next()) {
    // After a failure the loop goes on draining, so no task is still running when the caller
    // returns; the tasks use the caller's repository without owning it.
    if (first) continue;
    // Two layers of failure: the outer one says that the task did not finish, the inner one is the
    // error the finished task returned.
    if (!*done) {
      first = task_failure<es::BranchError>(done->error(), "Task failed");
    } else if (!**done) {
      first = std::move((*done)->error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Both parent checks side by side; the first failure to finish wins.
BranchResult<void> check_parents(const Repository& r, const BranchUpdateRequest& q) {
  if (q.stack.empty()) return {};
  rt::TaskSet<BranchResult<void>> checks(rt::blocking_pool());
  // The tasks carry their own copies of stack and id but capture the repository by reference, so
  // they have to be joined before this function returns.
  const std::vector<BranchParent> stack = q.stack;
  const RepositoryId id = q.id;
  checks.spawn([&r, stack, id] { return check_parent_category(r, stack, id); });
  checks.spawn([&r, stack] { return check_parent_revision(r, stack); });
  return join_all(checks);
}

// The working state, whose link pins the link tasks changed, written as the new branch's
// first revision and staged; returns its address.
BranchResult<es::Hash> write_linked_revision(const Repository& r, const BranchUpdateRequest& q,
                                             const SharedState& working, const es::Hash& latest) {
  constexpr std::string_view kBadMetadata = "Failed to deserialize revision metadata";
  const es::Hash staged_metadata = state_metadata_address(*working);
  // A zero address means the working state has no metadata, so there would be no message to take
  // over.
  if (staged_metadata == es::Hash{}) return std::unexpected(invalid(kBadMetadata));
  auto base =
      es::with_context<es::BranchError>(read_metadata_blob(r, staged_metadata), kBadMetadata);
  if (!base) return std::unexpected(std::move(base.error()));
  // The new revision keeps the working state's message. If it cannot be read, the call ends before
  // the state is touched.
  auto message =
      es::with_context<es::BranchError>(metadata_get_text(*base, "message"), kBadMetadata);
  if (!message) return std::unexpected(std::move(message.error()));
  auto filled = es::with_context<es::BranchError>(
      set_revision_metadata(r, q.id, std::string(*message), *base, std::nullopt),
      "Failed setting revision metadata");
  if (!filled) return std::unexpected(std::move(filled.error()));
  {
    // latest still holds the parent's point here. With a parent point A, the new revision gets A
    // as its parent signature and a zero other parent. The block ends this write access before the
    // state is used again.
    auto d = working->data.write();
    d->set_other_parent(es::Hash{});
    d->set_parent_signature(latest);
  }
  // The blob is written before the state is updated, because the state refers to it by the address
  // this write returns.
  auto written = es::with_context<es::BranchError>(write_metadata_blob(r, **filled),
                                                   "Failed to write revision metadata");
  if (!written) return std::unexpected(std::move(written.error()));
  {
    auto d = working->data.write();
    d->set_hash_at(StateData::kMetadataAt, *written);
    d->set_flags(d->flags() | StateData::kModified);
  }
  // The weave wants a shared handle; the call's repository outlives it.
  const SharedRepository handle(SharedRepository{}, &r);
  // Runs once parent and metadata are in place, and before the state is serialized, so that what
  // it leaves in the state is part of the revision written next.
  if (auto woven = es::with_context<es::BranchError>(weave_branch_history(handle, working),
                                                     "Failed to weave history");
      !woven)
    return std::unexpected(std::move(woven.error()));
  auto address = es::with_context<es::BranchError>(write_revision_state(*working, r),
                                                   "Failed to serialize revision state");
  if (!address) return std::unexpected(std::move(address.error()));
  // This replaces whatever anchor was staged before. create_branch reads the earlier one
  // beforehand and stores it again afterwards.
  if (auto s = es::with_context<es::BranchError>(store_staged_anchor(r, *address),
                                                 "Failed to serialize anchor");
      !s)
    return std::unexpected(std::move(s.error()));
  return *address;
}

// The branch in the linked repositories of the working state: one task per linked
// repository; when they re-pinned links, the changed state becomes the branch's start.
BranchResult<void> link_step(const Repository& r, const BranchUpdateRequest& q, es::Hash& latest) {
  // If the states cannot be loaded, working stays empty and the step succeeds with latest
  // unchanged. A set working also proves that states holds a value, which the use of
  // states->branch below relies on.
  auto states = load_anchored_states(r);
  const SharedState working =
      !states ? SharedState{} : (states->staged ? states->staged : states->current);
  if (working) {
    auto links =
        es::with_context<es::BranchError>(read_link_list(*working, r), "Failed to list links");
    if (!links) return std::unexpected(std::move(links.error()));
    const auto groups = group_link_records(*links);
    if (!groups.empty()) {
      // A handle that shares no ownership: it neither keeps the repository alive nor deletes it.
      // The tasks hold copies of it, so they must be joined before this call returns.
      const SharedRepository parent(SharedRepository{}, &r);
      // The link branches name the call's identity as creator, else the request's.
      const auto context = current_execution_context();
      std::string creator = context ? context->read_identity_setting() : std::string();
      if (creator.empty()) creator = q.creator;
      // Every linked repository is reached before any creation starts: one that cannot be
      // reached leaves no link branch made on the others.
      std::vector<SharedRepository> reached;
      for (const auto& group : groups) {
        const RepositoryId& linked_id = group.first;
        SharedRepository linked = linked_repository_handle(r, linked_id);
        // A linked repository with no connection object is turned into a NoRemote error, so it
        // stops the branch just as a failed connection does.
        ConnectionResult connected =
            linked->connection
                ? linked->connection->connection()
                : std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
        const std::string id_hex = hex_encode(linked_id);
        auto checked = es::with_context<es::BranchError>(
            std::move(connected), ctx::failed_to_connect_to_link_repository(id_hex));
        if (!checked) return std::unexpected(std::move(checked.error()));
        reached.push_back(std::move(linked));
      }
      rt::TaskSet<BranchResult<void>> tasks(rt::blocking_pool());
      // groups is const and walked in the same order both times, so the index matches: with two
      // groups, reached[0] goes to the first and reached[1] to the second. Each handle is moved
      // out once.
      std::size_t next = 0;
      for (const auto& [linked_id, records] : groups) {
        LinkBranchTask task;
        task.links = records;
        task.name = q.name;
        task.category = q.category;
        task.creator = creator;
        task.linked = std::move(reached[next++]);
        task.parent = parent;
        // The tasks share this one state and change it in place, so it is examined only after
        // join_all.
        task.state = working;
        task.branch = q.id;
        task.current_branch = states->branch;
        task.linked_id = linked_id;
        tasks.spawn([task = std::move(task)] { return create_branch_in_links(task); });
      }
      // A failed task ends the step before any revision is written. Link branches that other tasks
      // have already made are not undone here.
      if (auto joined = join_all(tasks); !joined) return joined;
      // With an unmodified state no revision is written, and the branch starts at the parent's own
      // point.
      if (state_is_modified(*working)) {
        auto written = write_linked_revision(r, q, working, latest);
        if (!written) return std::unexpected(std::move(written.error()));
        latest = *written;
      }
    }
  }
  log_at(base::kLogDebug, "Created linked branches, new latest " + hex_encode(latest.bytes));
  return {};
}

}  // namespace

// Milliseconds since the Unix epoch, so 1.5 seconds after it gives 1500. The system clock can be
// set back, so a later call may return a smaller value.
std::uint64_t now_unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Looks at the direct parent only, the front of the stack; the remaining entries pass unchecked.
// An empty stack is a branch without a parent and is accepted.
BranchResult<void> check_parent_category(const Repository& r, std::span<const BranchParent> stack,
                                         const RepositoryId& branch) {
  if (stack.empty()) return {};
  const RepositoryId& parent = stack.front().branch;
  if (is_zero(parent)) {
    log_at(base::kLogFatal, "Branch cannot have zero parent");
    return std::unexpected(invalid("Invalid parent"));
  }
  if (parent == branch) {
    log_at(base::kLogFatal, "Branch cannot have itself as parent");
    return std::unexpected(invalid("Invalid parent"));
  }
  // Looked up, not kept: a copy of a parent only the server knows stored here would show up
  // among this copy's archived branches.
  auto metadata = get_branch_metadata(r, parent);
  // A parent unknown here is logged but accepted, so its category goes unchecked in that case.
  if (!metadata) {
    log_at(base::kLogError,
           "Could not get branch metadata to check for branch category, parent does not exist");
    return {};
  }
  // A category that is missing or cannot be read does not block the parent; just the exact text
  // "personal" does.
  auto category = metadata_get_text(*metadata, "category");
  if (category && *category == "personal") {
    log_at(base::kLogFatal, "Branch cannot have a personal branch as parent");
    return std::unexpected(invalid("Invalid parent"));
  }
  return {};
}

// A zero point is accepted only for a parent that is the repository's default branch. A non-zero
// point returns at once, without reading the repository metadata.
BranchResult<void> check_parent_revision(const Repository& r, std::span<const BranchParent> stack) {
  if (stack.empty() || stack.front().point != es::Hash{}) return {};
  auto address = load_repository_metadata_address(r);
  // A failed address lookup is turned into the result type of the load, so both failures share the
  // error path below.
  auto metadata =
      address ? load_repository_metadata(r, *address)
              : RepositoryResult<RepositoryMetadata>(std::unexpected(std::move(address.error())));
  if (!metadata) {
    return std::unexpected(
        es::with_context<es::BranchError>(
            std::move(metadata), "Failed to load repository metadata for parent validation")
            .error());
  }
  if (metadata->default_branch != stack.front().branch) {
    log_at(base::kLogError, "Zero parent revision but parent branch is not default branch");
    return std::unexpected(invalid("Invalid parent"));
  }
  return {};
}

// Returns the request's id on success. The name test comes first and reads nothing from the
// repository; the restore comes before the parent checks, so a restored branch skips them.
BranchResult<RepositoryId> update_branch(const Repository& r, const BranchUpdateRequest& q) {
  // 1. The name.
  if (q.name.empty() || q.name.size() > kBranchNameLimit || is_id_text(q.name))
    return std::unexpected(invalid("Invalid name"));
  // 2. A name that belongs to a live branch is refused; a stale entry is overwritten below.
  // A lookup the server did not answer is not its "no": the branch is made here only when the
  // server could not be reached, and not under a name it was last heard to hold.
  if (auto existing = resolve_branch_id(r, q.name, !q.dry_run)) {
    // The name counts as taken only if the id behind it still has metadata. An entry without
    // metadata is stale, and creation goes on.
    if (find_branch_metadata(r, *existing)) {
      log_at(base::kLogDebug,
             "Branch name " + q.name + " already exists with ID " + hex_encode(*existing));
      return std::unexpected(already_exists(q.name));
    }
    log_at(base::kLogDebug, "Stale name mapping for " + q.name + " -> " + hex_encode(*existing) +
                                ", metadata missing");
  } else if (existing.error().kind() != es::Kind::BranchNotFound) {
    // An error other than "not found" or "server unreached" leaves the name's state unknown, so it
    // is returned and no branch is made.
    if (!es::is_server_unreached(existing.error())) {
      return std::unexpected(error_with_context<es::BranchError>(
          std::move(existing.error()), "looking up the branch name on the server"));
    }
    // With the server unreached, the caller's earlier listing decides: a name heard there is
    // treated as taken.
    if (q.listed_on_server) {
      log_at(base::kLogDebug,
             "Branch name " + q.name + " was last heard on the server, which did not answer now");
      return std::unexpected(already_exists(q.name));
    }
    log_at(base::kLogDebug, "The server did not answer for branch name " + q.name +
                                ", which is not known here: " + existing.error().to_string());
  }
  // 3. An id whose metadata is still there is a deleted branch: restore it.
  if (auto hash = find_branch_metadata(r, q.id)) {
    // If the record is found but cannot be read, control falls through and the id is handled as a
    // new branch.
    if (auto metadata = read_branch_metadata(r, *hash))
      return restore_branch(r, q, std::move(*metadata));
  }
  // 5. A new branch.
  es::Hash latest = q.stack.empty() ? es::Hash{} : q.stack.front().point;
  bool is_commit = false;
  // Runs on a dry run too, so such a request still reports a bad parent.
  if (auto checked = check_parents(r, q); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!q.dry_run) {
    log_at(base::kLogDebug, "Creating branch " + q.name + " " + hex_encode(q.id) + " with stack " +
                                stack_text(q.stack) + " at signature " + hex_encode(latest.bytes));
    // Linked repositories are handled only when the branch has a real starting revision. This
    // comes before the metadata and head are written, because it may change latest.
    if (latest != es::Hash{} && q.create_in_links) {
      const es::Hash start = latest;
      if (auto linked = link_step(r, q, latest); !linked)
        return std::unexpected(std::move(linked.error()));
      // link_step changes latest only by writing a revision. Start A and result B give true; A and
      // A give false.
      is_commit = latest != start;
    }
    MetadataBytes metadata;
    auto filled = es::with_context<es::BranchError>(
        populate_branch_metadata(metadata, q.id, q.name, q.category, q.creator, q.created, q.stack),
        "populating branch metadata");
    if (!filled) return std::unexpected(std::move(filled.error()));
    // Metadata goes in before the name entry, because a name whose id has no metadata is taken for
    // stale by the check above.
    if (auto s = serialize_branch_metadata(r, q.id, metadata); !s)
      return std::unexpected(std::move(s.error()));
    if (auto s = store_name_to_id(r, q.name, q.id); !s)
      return std::unexpected(std::move(s.error()));
    // The head is written last and takes latest as the link step left it. A failure here leaves
    // the metadata and name entry already stored.
    if (auto s = write_branch_head(r, q.id, es::Hash{}, latest, false); !s)
      return std::unexpected(std::move(s.error()));
  }
  // A branch with a zero starting point, such as one with an empty stack, emits no event.
  if (latest != es::Hash{}) emit_branch_create(q.name, latest, is_commit);
  return q.id;
}

}  // namespace vorn::revision
