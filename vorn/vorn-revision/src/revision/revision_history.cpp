/*
 * Walks history from a chosen start back through first parents and reports each revision as an
 * event. choose_start turns the arguments and the call's local and remote flags into a start hash
 * and, where known, a branch; the loop then reads one state record and its metadata per step. One
 * revisionHistory event precedes the first entry, and an entry with metadata is followed by its
 * metadata events. One JSON writer serves both emitters, so each clears it before writing.
 */
#include "vorn-revision/revision/revision_history.hpp"

#include <cstring>

#include "facilities/json/json_writer.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/commit/pipeline_metadata_events.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository/access_services.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {

namespace es = error_set;
using es::RevisionHistoryError;

namespace {

constexpr const char* kTarget = "vorn_revision::revision::history";
constexpr std::uint32_t kDefaultLength = 100;

// Outside a running call there is no context, and both the local and the remote flag then read as
// unset.
bool call_flag(std::uint8_t VornCallGlobals::*flag) {
  auto context = current_execution_context();
  return context && context->globals.*flag != 0;
}

std::expected<RepositoryId, RevisionHistoryError> branch_of(const Repository& repository,
                                                            const std::string& name) {
  return es::with_context<RevisionHistoryError>(resolve_branch_id(repository, name),
                                                "loading branch name");
}

// A head that cannot be loaded becomes the zero hash. The walk takes that as an empty history, and
// choose_start may take it as the cue to ask the remote.
es::Hash local_head(const Repository& repository, const RepositoryId& branch) {
  auto head = load_branch_head(repository, branch);
  return head ? *head : es::Hash{};
}

// Accepts only an unsigned 64-bit entry of exactly 8 bytes. For anything else it gives nothing,
// and the caller then does not apply its date bound to that revision.
std::optional<std::uint64_t> timestamp_of(const MetadataBytes& record) {
  auto found = metadata_find_typed(record, "timestamp");
  if (!found || found->type != MetadataValueType::Unsigned64 || found->value.size() != 8)
    return std::nullopt;
  std::uint64_t value = 0;
  // The value is stored lowest byte first, so the loop starts at the last byte. For the hex bytes
  // 10 27 followed by six zeros it stays 0 down to index 2, becomes 0x27 at index 1 and 0x2710 at
  // index 0, which is 10000.
  for (int i = 7; i >= 0; --i) value = (value << 8) | found->value[static_cast<std::size_t>(i)];
  return value;
}

// The revision's "branch" entry; a missing one, or one that is no 16-byte id, fails.
std::expected<RepositoryId, es::MetadataError> recorded_branch(const MetadataBytes& record) {
  auto found = metadata_find_typed(record, "branch");
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->value.size() != 16)
    return std::unexpected(es::MetadataError::from_message("metadata branch is not an id"));
  RepositoryId id{};
  std::memcpy(id.data(), found->value.data(), 16);
  return id;
}

// The branch stays unset when the revision text names none that can be found. A walk limited to
// one branch then adopts the branch recorded in the first revision that has one.
struct Start {
  es::Hash revision;
  std::optional<RepositoryId> branch;
};

// An explicit revision decides first, then a branch, then the current anchor. The caller has
// already refused a revision given together with a branch.
std::expected<Start, RevisionHistoryError> choose_start(const SharedRepository& repository,
                                                        const RevisionHistoryArgs& args) {
  const Repository& r = *repository;
  Start start;
  if (args.revision) {
    const std::string& text = *args.revision;
    // The part before '@' names the branch: "main@5" looks up "main", while "@5" takes the branch
    // of the current anchor. A lookup that fails here only leaves the branch unset; the whole text
    // must still resolve below, or the call fails.
    if (const auto at = text.find('@'); at != std::string::npos) {
      if (at > 0) {
        if (auto id = resolve_branch_id(r, text.substr(0, at))) start.branch = *id;
      } else if (auto anchor = load_current_anchor(r)) {
        start.branch = anchor->branch;
      }
    }
    auto resolved = resolve_revision_in_call(repository, text);
    if (!resolved)
      return std::unexpected(es::convert<RevisionHistoryError>(std::move(resolved.error())));
    start.revision = *resolved;
    return start;
  }
  if (args.branch) {
    auto id = branch_of(r, *args.branch);
    if (!id) return std::unexpected(std::move(id.error()));
    start.branch = *id;
    // With the remote flag only the remote is asked. Otherwise the local head is used, and the
    // remote is a fallback for a zero head unless the local flag forbids it.
    if (call_flag(&VornCallGlobals::remote)) {
      start.revision = history_remote_latest(r, *id);
    } else {
      start.revision = local_head(r, *id);
      if (storage::is_zero_hash(start.revision) && !call_flag(&VornCallGlobals::local))
        start.revision = history_remote_latest(r, *id);
    }
    return start;
  }
  auto anchor = load_current_anchor(r);
  if (!anchor) return std::unexpected(es::convert<RevisionHistoryError>(std::move(anchor.error())));
  start.branch = anchor->branch;
  // Without either flag the walk starts at the anchor's own revision, which need not be the
  // branch's head. If both flags are set, local wins here, whereas remote wins when a branch was
  // named.
  if (call_flag(&VornCallGlobals::local)) {
    start.revision = local_head(r, anchor->branch);
  } else if (call_flag(&VornCallGlobals::remote)) {
    start.revision = history_remote_latest(r, anchor->branch);
  } else {
    start.revision = anchor->revision;
  }
  return start;
}

// The history events' payloads, members in the name order the records have always been
// written in; every text is hexadecimal.
void emit_history(facilities::json::JsonWriter& w, const RepositoryId& repository,
                  const RepositoryId& branch) {
  w.clear();
  w.begin_object();
  w.plain_key("branch");
  (void)w.string(facilities::text::hex_encode(branch));
  w.plain_key("repository");
  (void)w.string(facilities::text::hex_encode(repository));
  w.end_object();
  emit_context_event("revisionHistory", w.text());
}

void emit_entry(facilities::json::JsonWriter& w, const es::Hash& revision, std::uint64_t number,
                const es::Hash& first, const es::Hash& other) {
  w.clear();
  w.begin_object();
  w.plain_key("parent");
  // The array has two elements whatever the revision's shape: the first parent comes first, and a
  // parent that is absent appears as the text of the zero hash.
  w.begin_array();
  (void)w.string(es::hash_to_text(first));
  (void)w.string(es::hash_to_text(other));
  w.end_array();
  w.plain_key("revision");
  (void)w.string(es::hash_to_text(revision));
  w.plain_key("revisionNumber");
  w.number(number);
  w.end_object();
  emit_context_event("revisionHistoryEntry", w.text());
}

}  // namespace

// A missing connection, a failed one and a failed fetch all give the zero hash, so callers cannot
// tell them from a branch without revisions.
es::Hash history_remote_latest(const Repository& repository, const RepositoryId& branch) {
  if (!repository.connection) return {};
  auto connection = repository.connection->connection();
  if (!connection || !*connection) return {};
  auto latest = fetch_remote_branch_latest(**connection, repository.repository_id, branch);
  return latest ? *latest : es::Hash{};
}

std::expected<void, RevisionHistoryError> revision_history(const SharedRepository& repository,
                                                           const RevisionHistoryArgs& args) {
  RevisionHistoryArgs given = args;
  // Empty text counts as not given, so an empty revision beside a named branch does not trip the
  // check below.
  if (given.revision && given.revision->empty()) given.revision.reset();
  if (given.branch && given.branch->empty()) given.branch.reset();
  if (given.revision && given.branch) {
    if (base::log_level_enabled(base::kLogDebug))
      base::vorn_log(base::kLogDebug, kTarget,
                     "Revision and branch are mutually exclusive options.");
    return std::unexpected(RevisionHistoryError::from_message(
        "cannot specify both revision and branch in history options"));
  }
  auto start = choose_start(repository, given);
  if (!start) return std::unexpected(std::move(start.error()));

  std::uint32_t remaining = given.length ? given.length : kDefaultLength;
  std::uint64_t emitted = 0;
  std::optional<RepositoryId> filter = given.only_branch ? start->branch : std::nullopt;
  es::Hash current = start->revision;
  facilities::json::JsonWriter w(256);
  // A zero start hash skips the loop altogether: the call succeeds and sends no event, not even
  // revisionHistory.
  while (remaining > 0 && !storage::is_zero_hash(current)) {
    if (facilities::runtime::current_task_token().is_cancelled())
      return std::unexpected(RevisionHistoryError::from_message("history walk cancelled"));
    // The root record alone: the walk reads four of its fields and no tree.
    auto state = es::with_context<RevisionHistoryError>(
        read_state_record(state_content_address(current), *repository), "deserializing state");
    if (!state) return std::unexpected(std::move(state.error()));
    const StateData& S = *state;
    const es::Hash metadata_at = S.metadata();
    auto record = es::with_context<RevisionHistoryError>(
        read_metadata_blob(*repository, metadata_at), "deserializing metadata");
    if (!record) return std::unexpected(std::move(record.error()));
    if (given.date) {
      // The first revision older than the bound ends the walk before it is reported. If that is
      // the start itself, nothing is sent.
      if (auto stamp = timestamp_of(*record); stamp && *stamp < given.date) return {};
    }
    bool foreign = false;
    // A revision of another branch is only marked here. It is still reported below as the last
    // entry, and then the walk ends: with the filter on dev and the line C (dev), B (dev), A
    // (main), all three are sent and nothing after A is read.
    if (given.only_branch) {
      if (auto own = recorded_branch(*record)) {
        if (!filter) {
          filter = *own;
        } else {
          foreign = *own != *filter;
        }
      }
    }
    // This event has to wait for the first record, because without a named branch its branch comes
    // from that revision's metadata. In that case a missing or malformed branch entry fails the
    // call, while the filter above passes over it.
    if (emitted == 0) {
      RepositoryId shown{};
      if (given.branch) {
        auto id = branch_of(*repository, *given.branch);
        if (!id) return std::unexpected(std::move(id.error()));
        shown = *id;
      } else {
        auto own = es::with_context<RevisionHistoryError>(recorded_branch(*record),
                                                          "getting branch from metadata");
        if (!own) return std::unexpected(std::move(own.error()));
        shown = *own;
      }
      emit_history(w, repository->repository_id, shown);
    }
    const es::Hash first = S.parent();
    emit_entry(w, current, S.revision_number(), first, S.other_parent());
    if (!storage::is_zero_hash(metadata_at)) emit_metadata_events(*record);
    if (foreign) return {};
    ++emitted;
    --remaining;
    // Only the first parent is followed. The other parent is named in the entry, but its line is
    // not walked.
    current = first;
  }
  return {};
}

}  // namespace vorn::revision
