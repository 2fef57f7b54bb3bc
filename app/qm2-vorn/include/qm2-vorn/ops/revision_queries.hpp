#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "qm2-vcs/vorn_records.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

// History and revision queries: the local history enriched by the server's, the ancestors of
// one revision, a revision's parents, the files two revisions differ in, and "HEAD".
namespace qm2::vorn_backend {

// One revision of a history walk (ids as lower-case hex).
struct HistoryRecord {
  std::string id;
  std::string branch, message, created_by, committed_by;
  std::string parent;                       // 64 zeros when there is none
  std::optional<std::string> user;          // the program's user header, when not empty
  std::optional<std::string> merge_parent;  // absent when all zeros
  std::uint64_t number = 0;
  std::int64_t timestamp = 0;  // seconds
  bool is_server_merge = false;
  bool is_local = false;
  bool is_remote = false;
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// Each revisionHistoryEntry opens a record; the metadata events after it fill it, a key
// counting only with its own value kind ("branch" a context id, "message", "created-by",
// "committed-by" and "Quillmarrow-User" strings, "timestamp" and "fast-forward-merge"
// numbers). `remote` marks the records as the server's, else as local.
std::vector<HistoryRecord> history_records(const EventList& events, bool remote);
// Against a copy of `ids`: the merge parent of every record whose id is in `ids` joins the
// copy (one pass, tested against `ids` only), then every record in the copy is marked remote.
void mark_remote_records(std::vector<HistoryRecord>& records, const std::set<std::string>& ids);
// Local then remote, each id once (the marks of a repeat OR-ed into the first), newest first
// (timestamp, then number; stable), cut to `limit` when given.
std::vector<HistoryRecord> merge_history_records(std::vector<HistoryRecord> local,
                                                 std::vector<HistoryRecord> remote,
                                                 std::optional<std::uint32_t> limit);
// "merged changes" as the message of a merge that has none.
void label_merged_changes(std::vector<HistoryRecord>& records);

// "ancestors-from": the history back from `revision`, local.
std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind> ancestors_from(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    std::string_view identity, std::string_view revision, const OpContext& ctx);

// What the history's live server query is bounded by: 3 s of `clock`.
inline constexpr auto kRemoteHistoryDeadline = std::chrono::seconds(3);
// How long a server whose live query timed out counts as not answering (as long as the longest
// network call may wait): the histories meanwhile start no query of it.
inline constexpr auto kUnansweredServerHold = std::chrono::seconds(60);

// "history": the local history ("history"; its failure is the result), the revisions behind
// the branch's known server head ("ancestors-from"), and the server's own answer
// ("history-remote", given 3 s of `clock`; late or failed, it is logged once and the local
// answer stands with the remembered marks). A server query of this repository that an
// earlier history left running counts as timed out, as does the query of a repository whose
// query timed out less than kUnansweredServerHold ago (no query is started, no thread taken);
// an abandoned query is cancelled.
// `remote_call` replaces the server query's call (tests). Blocking.
std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind> history(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    std::string_view identity, const std::map<std::string, std::string>& remote_heads,
    const OpContext& ctx, const std::optional<std::string>& revision,
    const std::optional<std::string>& branch,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock(),
    const BackendCall* remote_call = nullptr);

// A history with whether the server's own answer is in it.
struct HistoryAnswer {
  std::vector<HistoryRecord> records;
  // "history-remote" answered in time. False when it was not started (another history's query
  // of the repository still ran, or the server did not answer a while ago), timed out or
  // failed: the server marks are then the remembered ones only.
  bool server_answered = false;
};
// As history, with the records' provenance.
std::expected<HistoryAnswer, vcs::VcsErrorKind> history_answer(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    std::string_view identity, const std::map<std::string, std::string>& remote_heads,
    const OpContext& ctx, const std::optional<std::string>& revision,
    const std::optional<std::string>& branch,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock(),
    const BackendCall* remote_call = nullptr);

// What the first revisionInfo event says of a revision: its full hash, its two parents as 64
// hex digits each (zeros kept: a first revision's parent is the null revision) and its number.
struct RevisionInfo {
  std::string revision;
  std::string parent;
  std::string merge_parent;
  std::uint64_t number = 0;
  friend bool operator==(const RevisionInfo&, const RevisionInfo&) = default;
};
// "revision-info" with every option off and no delta; later revisionInfo events are ignored,
// and "revision info emitted no revision event" without one. The runner's errors as they came.
std::expected<RevisionInfo, vcs::VcsErrorKind> revision_info(const std::filesystem::path& root,
                                                             std::string_view identity,
                                                             std::string_view revision,
                                                             const OpContext& ctx);

// What a revision's metadata says of it, each key the last entry of its value kind: a
// non-empty "created-by" text, the "message" text, the "timestamp" number (milliseconds) and
// the "branch" context id (32 hex digits).
struct RevisionMetadata {
  std::optional<std::string> created_by;
  std::optional<std::string> message;
  std::optional<std::int64_t> timestamp_ms;
  std::optional<std::string> branch_id;
  friend bool operator==(const RevisionMetadata&, const RevisionMetadata&) = default;
};
RevisionMetadata read_revision_metadata(const EventList& events);
// "revision-info" of `revision`, read for its metadata. The runner's errors as they came.
std::expected<RevisionMetadata, vcs::VcsErrorKind> revision_metadata(
    const std::filesystem::path& root, std::string_view identity, std::string_view revision,
    const OpContext& ctx);

// The name of the branch `revision` was written on: its metadata's "branch" id, looked up.
// None when either read fails or the revision names no branch. Blocking.
std::optional<std::string> revision_branch_name(const std::filesystem::path& root,
                                                std::string_view identity,
                                                std::string_view revision);

// A metadata timestamp (milliseconds since 1970, floored to seconds) as RFC 3339 in UTC with
// the offset "+00:00"; empty for a date outside the years 0 to 9999.
std::string revision_date_text(std::int64_t ms);

// "diff": the files that differ between two revisions.
std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind> diff(
    vorn::VornCallGlobals globals, const OpContext& ctx, std::string_view source,
    std::string_view target);

// "HEAD" (exactly) as the newest revision of the working copy's history ("local-head");
// any other text as it is, without a call. "cannot resolve HEAD: repository has no
// revisions" for a history without revisions.
std::expected<std::string, vcs::VcsErrorKind> resolve_local_head(const std::filesystem::path& root,
                                                                 std::string_view identity,
                                                                 std::string_view revision,
                                                                 const OpContext& ctx);

}  // namespace qm2::vorn_backend
