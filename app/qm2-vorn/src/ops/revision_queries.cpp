/*
 * Answers questions about revisions: history, parents, metadata, diffs and what HEAD stands for.
 * The library replies with a flat list of events, which is folded into records here, metadata
 * being joined to the entry before it. History is the involved part: a local query, the ancestors
 * of the known remote head and a live server query with a deadline are merged into one list. A
 * process-wide table keeps a slow server from being asked again while a query still runs or its
 * quiet time lasts, and trouble on the remote side leaves the local answer standing.
 */
#include "qm2-vorn/ops/revision_queries.hpp"

#include <algorithm>

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/rfc3339.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/backend/metadata_value.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/revision_queries.hpp"

namespace qm2::vorn_backend {

namespace rt = facilities::runtime;
using nlohmann::json;

namespace {

// The tagged value of a metadata record when it is of kind `kind`.
const json* tagged(const json& record, std::string_view kind) {
  // The pointer returned leads into the record and is good only as long as the record lives.
  const TaggedValue value = tagged_value(record);
  return value.data && value.tag == kind ? value.data : nullptr;
}

// A record of another kind, or whose value is not text, gives nullopt, and callers then leave
// their field as it was.
std::optional<std::string> tagged_text(const json& record, std::string_view kind) {
  const json* data = tagged(record, kind);
  if (!data || !data->is_string()) return std::nullopt;
  return data->get<std::string>();
}

std::optional<std::int64_t> tagged_number(const json& record) {
  const json* data = tagged(record, "numeric");
  // Whole numbers only: a value such as 1.5 is refused, not rounded.
  if (!data || !data->is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, and is_number_integer holds for
  // both.
  return data->is_number_unsigned() ? static_cast<std::int64_t>(data->get<std::uint64_t>())
                                    : data->get<std::int64_t>();
}

// "revision-info" with every option off and no delta: the events it emitted.
std::expected<EventList, vcs::VcsErrorKind> revision_info_events(const std::filesystem::path& root,
                                                                 std::string_view identity,
                                                                 std::string_view revision,
                                                                 const OpContext& ctx) {
  vorn::VornRevisionInfoArgs args;
  args.revision = std::string(revision);
  return run_backend_op("revision-info", new_call_globals(root, identity), std::move(args), ctx);
}

// Adds one metadata record to a history entry. Unknown keys are ignored, and a value of the wrong
// kind changes nothing, so an entry may stay with its defaults.
void apply_metadata(HistoryRecord& r, const json& record) {
  const std::string key = field_text(record, "key");
  if (key == "branch") {
    if (auto id = tagged_text(record, "context")) r.branch = *id;
  } else if (key == "message") {
    if (auto text = tagged_text(record, "string")) r.message = *text;
  } else if (key == "timestamp") {
    // Milliseconds become whole seconds, rounded down: 1999 gives 1. read_revision_metadata keeps
    // the milliseconds, so the two timestamps must not be mixed.
    if (auto ms = tagged_number(record)) r.timestamp = floor_div(*ms, 1000);
  } else if (key == "created-by") {
    if (auto text = tagged_text(record, "string")) r.created_by = *text;
  } else if (key == "committed-by") {
    if (auto text = tagged_text(record, "string")) r.committed_by = *text;
  } else if (key == "Quillmarrow-User") {
    // An empty name counts as none and does not replace the field.
    if (auto text = tagged_text(record, "string"); text && !text->empty()) r.user = *text;
  } else if (key == "fast-forward-merge") {
    if (auto n = tagged_number(record)) r.is_server_merge = *n != 0;
  }
}

// Both parents start as the zero hash, which stands for "no parent". An array that is not exactly
// two long is ignored, while a single entry that is not text leaves just its own side at zero.
std::pair<std::string, std::string> parent_pair(const json& record) {
  std::string first(kZeroHash), second(kZeroHash);
  const auto it = record.find("parent");
  if (it != record.end() && it->is_array() && it->size() == 2) {
    if ((*it)[0].is_string()) first = (*it)[0].get<std::string>();
    if ((*it)[1].is_string()) second = (*it)[1].get<std::string>();
  }
  return {first, second};
}

vorn::VornRevisionHistoryArgs history_args(std::optional<std::uint32_t> limit,
                                           const std::optional<std::string>& revision,
                                           const std::optional<std::string>& branch) {
  vorn::VornRevisionHistoryArgs args;
  // The library refuses a revision and a branch together: the branch goes alone.
  if (branch) {
    args.branch = *branch;
  } else if (revision) {
    args.revision = *revision;
  }
  // No limit is sent as 0.
  args.length = limit.value_or(0);
  return args;
}

void log_history(logging::Level level, std::string message,
                 std::optional<std::string> error = std::nullopt) {
  if (error) {
    logging::emit("app", level, {{"message", std::move(message)}, {"error", std::move(*error)}});
  } else {
    logging::emit("app", level, {{"message", std::move(message)}});
  }
}

// The server queries running now, by repository and key: a query an earlier history gave up
// on keeps its slot until its call has really ended. A server whose query timed out is known
// not to answer until a time: no query of that key starts before it, so the histories meanwhile
// answer at once from the persisted state instead of each waiting out its own time-out.
class RunningQueries {
 public:
  // True hands the slot to the caller, who must release it. False means that the key is in its
  // quiet time or that a query of it is still running.
  bool try_claim(const std::string& key, rt::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto quiet = unanswered_.find(key); quiet != unanswered_.end()) {
      // With a quiet time until 100, a claim at 99 is refused. At 100 the note is dropped and the
      // claim goes on to the set of running queries, where one that never ended still blocks it.
      if (now < quiet->second) return false;
      unanswered_.erase(quiet);
    }
    return running_.insert(key).second;
  }
  // Frees the slot but leaves a quiet time in force: a late end of the query does not show that
  // the server answers promptly again.
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    running_.erase(key);
  }
  void unanswered_until(const std::string& key, rt::Clock::time_point until) {
    std::lock_guard lock(mutex_);
    unanswered_[key] = until;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> running_;
  std::map<std::string, rt::Clock::time_point> unanswered_;
};

// One table for the whole process, made on first use, so that separate history calls see each
// other's queries.
RunningQueries& running_queries() {
  static RunningQueries queries;
  return queries;
}

}  // namespace

// Relies on the order of events: metadata belongs to the latest "revisionHistoryEntry" before it,
// and metadata ahead of the first entry is dropped. All records of one call get the same side,
// local or remote.
std::vector<HistoryRecord> history_records(const EventList& events, bool remote) {
  std::vector<HistoryRecord> out;
  for (const auto& e : events) {
    if (e.name == "revisionHistoryEntry") {
      const json r = event_record(e);
      HistoryRecord h;
      h.id = field_text(r, "revision");
      h.number = field_u64(r, "revisionNumber");
      auto [first, second] = parent_pair(r);
      h.parent = std::move(first);
      // An unset merge parent, not a zero hash, is what the later steps test to tell a merge.
      if (!all_zero_hex(second)) h.merge_parent = std::move(second);
      h.is_local = !remote;
      h.is_remote = remote;
      out.push_back(std::move(h));
    } else if (e.name == "metadata" && !out.empty()) {
      apply_metadata(out.back(), event_record(e));
    }
  }
  return out;
}

// Marks the records in `ids` and, one step further, the merge parents of those records. The test
// uses `ids` rather than the growing set, so the order of records does not matter: with ids {A}, A
// merging B and B merging C, A and B are marked but C is not.
void mark_remote_records(std::vector<HistoryRecord>& records, const std::set<std::string>& ids) {
  std::set<std::string> reached = ids;
  for (const auto& r : records)
    if (r.merge_parent && ids.count(r.id)) reached.insert(*r.merge_parent);
  for (auto& r : records)
    if (reached.count(r.id)) r.is_remote = true;
}

std::vector<HistoryRecord> merge_history_records(std::vector<HistoryRecord> local,
                                                 std::vector<HistoryRecord> remote,
                                                 std::optional<std::uint32_t> limit) {
  std::vector<HistoryRecord> out;
  std::unordered_map<std::string, std::size_t> at;
  // Local records go in first, so for a revision on both sides the local text is kept and only the
  // two flags are combined.
  for (auto* list : {&local, &remote}) {
    for (auto& r : *list) {
      if (auto it = at.find(r.id); it != at.end()) {
        out[it->second].is_local |= r.is_local;
        out[it->second].is_remote |= r.is_remote;
        continue;
      }
      // The index and the id are noted before the record is moved from.
      at.emplace(r.id, out.size());
      out.push_back(std::move(r));
    }
  }
  // Newest first; at equal times the higher revision number leads, and stability keeps the order
  // of insertion for full ties.
  std::stable_sort(out.begin(), out.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.number > b.number;
  });
  // The cut comes after the sort because each side may bring up to `limit` records. With a limit
  // of 2, local 4, 3 and remote 5, 4 by age become 5, 4, 3 and then 5, 4.
  if (limit && out.size() > *limit) out.resize(*limit);
  return out;
}

void label_merged_changes(std::vector<HistoryRecord>& records) {
  for (auto& r : records)
    if (r.merge_parent && r.message.empty()) r.message = "merged changes";
}

std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind> ancestors_from(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    std::string_view identity, std::string_view revision, const OpContext& ctx) {
  vorn::VornRevisionHistoryArgs args;
  args.revision = std::string(revision);
  args.length = limit.value_or(0);
  auto run =
      run_backend_op("ancestors-from", new_call_globals(root, identity), std::move(args), ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  // The records are flagged as local whatever revision they start from; history_answer uses only
  // their ids.
  return history_records(*run, false);
}

std::expected<HistoryAnswer, vcs::VcsErrorKind> history_answer(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    std::string_view identity, const std::map<std::string, std::string>& remote_heads,
    const OpContext& ctx, const std::optional<std::string>& revision,
    const std::optional<std::string>& branch, rt::SleepClock& clock,
    const BackendCall* remote_call) {
  auto local_run = run_backend_op("history", new_call_globals(root, identity),
                                  history_args(limit, revision, branch), ctx);
  // The local query is the only one whose failure fails the whole answer.
  if (!local_run) return std::unexpected(std::move(local_run.error()));
  std::vector<HistoryRecord> local = history_records(*local_run, false);

  std::set<std::string> remote_ids;
  if (!local.empty() && !remote_heads.empty()) {
    // The first local record tells which branch is shown, and its branch metadata is the key into
    // the known heads.
    const auto head = remote_heads.find(local.front().branch);
    if (head != remote_heads.end() && !head->second.empty()) {
      // Whatever can be reached from the last known remote head is on the server, which can be
      // told without asking it. A head that is not found locally only costs these marks.
      auto reached = ancestors_from(limit, root, identity, head->second, ctx);
      if (reached) {
        for (const auto& r : *reached) remote_ids.insert(r.id);
      } else {
        log_history(logging::Level::Debug, "vorn history: known remote head not locally resolvable",
                    vcs::display_vcs_error(reached.error()));
      }
    }
  }

  std::vector<HistoryRecord> remote;
  bool answered = false;
  // The slot is per repository path, so a silent server of one repository does not hold back the
  // queries of another.
  const std::string slot = facilities::text::path_to_utf8_lossy(root) + "\n" + "history-remote";
  const auto timed_out = [] {
    log_history(logging::Level::Warn,
                "vorn history: live remote query timed out; using persisted remote state only");
  };
  // A refused claim is handled like a time-out, but without any wait.
  if (!running_queries().try_claim(slot, clock.now())) {
    timed_out();
  } else {
    // The call is copied because the task may outlive this function, and with it whatever
    // `remote_call` points to. The lambda captures by value for the same reason.
    const BackendCall call = remote_call ? *remote_call : BackendCall(vorn::delegate_call);
    // The query's own token: the caller's cancellation reaches it, and giving up on it
    // cancels it without touching the caller's.
    OpContext remote_ctx{ctx.token.child_token(), std::nullopt, nullptr};
    // Cancelled by the task when its run ends; it serves only to wake the waiting loop early.
    const rt::CancellationToken finished;
    // Runs on a blocking thread, so that this one is free to stop waiting at the deadline.
    auto task = rt::spawn_blocking([call, remote_ctx, finished, slot,
                                    args = history_args(limit, revision, branch),
                                    globals = new_call_globals_remote(root, identity)]() mutable {
      // The slot is held for as long as the query runs, also after it was given up on, and
      // released also when it was cancelled before its call started (the run then makes none).
      struct Release {
        // A copy of its own, as the destructor runs when the lambda's body is left.
        std::string slot;
        ~Release() { running_queries().release(slot); }
      } release{slot};
      auto out =
          run_backend_op("history-remote", std::move(globals), std::move(args), remote_ctx, call);
      // Signalled after the result is there, whether the run succeeded or failed.
      finished.cancel();
      return out;
    });
    const auto deadline = clock.now() + kRemoteHistoryDeadline;
    // The wait can end early, so both conditions are tested again each time. The signal also comes
    // slightly before the task counts as finished, and the loop covers that gap.
    while (!task.is_finished() && clock.now() < deadline)
      (void)clock.sleep_for(deadline - clock.now(), finished);
    // The task is asked, not the clock: a result that arrived right at the deadline is still used.
    if (task.is_finished()) {
      auto joined = task.join();
      // Two layers can fail: the join, when the task was lost, and the query itself.
      if (joined && *joined) {
        remote = history_records(**joined, true);
        // Set even when the server sent no records, as an empty reply is still an answer.
        answered = true;
      } else {
        log_history(logging::Level::Warn,
                    "vorn history: live remote query failed; using persisted remote state only",
                    joined ? vcs::display_vcs_error(joined->error()) : std::string("task lost"));
      }
    } else {
      // Giving up takes three steps: the query is asked to stop, the task is left to end by itself
      // while it holds its slot, and a quiet time is noted for the histories that follow.
      remote_ctx.token.cancel();
      task.detach();
      running_queries().unanswered_until(slot, clock.now() + kUnansweredServerHold);
      timed_out();
    }
  }

  // A revision merged into a server record is on the server too, even when the cut-off list does
  // not show it. This has to come before `remote` is moved into the merge.
  for (const auto& r : remote)
    if (r.merge_parent) remote_ids.insert(*r.merge_parent);
  mark_remote_records(local, remote_ids);
  auto merged = merge_history_records(std::move(local), std::move(remote), limit);
  label_merged_changes(merged);
  // `answered` tells the caller whether the remote flags include a live reply or rest on the
  // persisted heads alone.
  return HistoryAnswer{std::move(merged), answered};
}

// The same answer for callers that do not need to know whether the server replied.
std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind> history(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    std::string_view identity, const std::map<std::string, std::string>& remote_heads,
    const OpContext& ctx, const std::optional<std::string>& revision,
    const std::optional<std::string>& branch, rt::SleepClock& clock,
    const BackendCall* remote_call) {
  auto answer = history_answer(limit, root, identity, remote_heads, ctx, revision, branch, clock,
                               remote_call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->records);
}

std::expected<RevisionInfo, vcs::VcsErrorKind> revision_info(const std::filesystem::path& root,
                                                             std::string_view identity,
                                                             std::string_view revision,
                                                             const OpContext& ctx) {
  auto run = revision_info_events(root, identity, revision, ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  // The first "revisionInfo" event decides. Unlike a history record, the result keeps a missing
  // merge parent as the zero hash.
  for (const auto& e : *run) {
    if (e.name != "revisionInfo") continue;
    const json record = event_record(e);
    auto [first, second] = parent_pair(record);
    return RevisionInfo{field_text(record, "revision"), std::move(first), std::move(second),
                        field_u64(record, "revisionNumber")};
  }
  // A run that succeeded without the event has no usable answer and so becomes an error.
  return std::unexpected(
      vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"revision info emitted no revision event"}});
}

// Collects the metadata of a single revision from its events; when a key comes twice, the later
// usable value wins. Fields without a usable record keep their defaults.
RevisionMetadata read_revision_metadata(const EventList& events) {
  RevisionMetadata out;
  for (const auto& e : events) {
    if (e.name != "metadata") continue;
    const json record = event_record(e);
    const std::string key = field_text(record, "key");
    if (key == "created-by") {
      // An empty author is passed over, while an empty message below is stored as it is.
      if (auto text = tagged_text(record, "string"); text && !text->empty()) out.created_by = *text;
    } else if (key == "message") {
      if (auto text = tagged_text(record, "string")) out.message = *text;
    } else if (key == "timestamp") {
      if (auto ms = tagged_number(record)) out.timestamp_ms = *ms;
    } else if (key == "branch") {
      if (auto id = tagged_text(record, "context")) out.branch_id = *id;
    }
  }
  return out;
}

std::expected<RevisionMetadata, vcs::VcsErrorKind> revision_metadata(
    const std::filesystem::path& root, std::string_view identity, std::string_view revision,
    const OpContext& ctx) {
  auto run = revision_info_events(root, identity, revision, ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  return read_revision_metadata(*run);
}

std::optional<std::string> revision_branch_name(const std::filesystem::path& root,
                                                std::string_view identity,
                                                std::string_view revision) {
  // The lookup has a context of its own, so no caller's cancellation reaches it. A failed query
  // and a revision without branch metadata both give nullopt.
  auto meta = revision_metadata(root, identity, revision, fresh_op_context());
  if (!meta || !meta->branch_id) return std::nullopt;
  return branch_name_lookup(root, identity, *meta->branch_id);
}

std::string revision_date_text(std::int64_t ms) {
  namespace text = facilities::text;
  // Fractions of a second are dropped: 1500 ms is shown as second 1. A time that cannot be
  // formatted gives an empty text.
  auto formatted = text::format_rfc3339_seconds(floor_div(ms, 1000), 0, text::FractionDigits::None);
  return formatted ? std::move(*formatted) : std::string();
}

std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind> diff(
    vorn::VornCallGlobals globals, const OpContext& ctx, std::string_view source,
    std::string_view target) {
  vorn::VornRevisionDiffArgs args;
  args.revision_source = std::string(source);
  args.revision_target = std::string(target);
  // A diff sends one record per changed file: each is read on the relay as it arrives, beside
  // the library's writing of the next, and is not copied into the run's list first.
  auto changes = std::make_shared<TakenValues<vcs::ChangedPathRecord>>();
  // The handler shares ownership of the list, so the list lives as long as either side needs it.
  // Returning false leaves an event to the ordinary list, true takes it out.
  auto run = run_backend_op_taking(
      "diff", std::move(globals), std::move(args), ctx, [changes](const CollectedEvent& e) {
        if (e.name != "revisionDiffFile") return false;
        // A file record that cannot be read as a change is dropped, but still taken.
        if (auto change = vcs::changed_path_from_diff_event(narrow_event(e)))
          changes->add(std::move(*change));
        return true;
      });
  // On failure the changes gathered so far are discarded; a partial list is not returned.
  if (!run) return std::unexpected(std::move(run.error()));
  return changes->take();
}

// Turns "HEAD" into the id of the newest local revision. Any other text, "head" included, is
// passed on unchanged and unchecked, so a bad revision shows up only in the operation that uses
// it.
std::expected<std::string, vcs::VcsErrorKind> resolve_local_head(const std::filesystem::path& root,
                                                                 std::string_view identity,
                                                                 std::string_view revision,
                                                                 const OpContext& ctx) {
  if (revision != "HEAD") return std::string(revision);
  vorn::VornRevisionHistoryArgs args;
  // With neither revision nor branch set, one entry is enough.
  args.length = 1;
  auto run = run_backend_op("local-head", new_call_globals(root, identity), std::move(args), ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  auto records = history_records(*run, false);
  // A repository without revisions answers the query successfully but has no first record to
  // return.
  if (records.empty())
    return std::unexpected(vcs::VcsErrorKind{
        vcs::VcsErrorKind::Internal{"cannot resolve HEAD: repository has no revisions"}});
  return records.front().id;
}

}  // namespace qm2::vorn_backend
