#pragma once

// The application's records built from the events a Vorn operation collected. The event
// types below are the narrow form of the client library's events that the Vorn backend
// fills in (texts copied out of the library's buffers).

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm2::vcs {

using Hash32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// A content address: the hash followed by its 16-byte context.
struct ContentAddress {
  Hash32 hash{};
  Id16 context{};
};

struct VornAuthIdentityEvent {
  std::string auth_url, resource, user_id, authorized_domains;
  std::int64_t expires = 0;
  std::string token;
};
struct VornBranchListEntryEvent {
  std::uint32_t location = 0;
  Id16 id{};
  std::string name, category;
  Hash32 latest{};
  std::string stack, creator;
  std::int64_t created = 0;  // ms since the epoch
  bool is_current = false, archived = false;
};
struct VornPushEndEvent {
  std::string repository, branch;
  Hash32 old_remote_revision{}, new_remote_revision{};
  std::uint64_t new_remote_revision_number = 0;
  std::string message;
  bool fast_forward_merged = false;
};
struct VornDumpNodeEvent {
  std::string name;
  std::uint32_t id = 0, parent = 0, sibling = 0, mode = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::string type_data;
};
struct VornStatusFileEvent {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t action = 0, type = 0;
  bool flag_staged = false, flag_merged = false, flag_conflict = false,
       flag_conflict_unresolved = false, flag_conflict_automerged = false,
       flag_conflict_mine = false, flag_conflict_theirs = false, flag_dirty = false;
  std::string from_path;
};
struct VornDiffFileEvent {
  std::string path;
  std::uint32_t action = 0;  // 1 only on the new side, 2 only on the old side
  bool old_is_file = false, new_is_file = false;
  ContentAddress old_address, new_address;
  std::string from_path;  // empty when the file did not move
};
// Variants the backend does not convert.
struct VornOtherEvent {
  std::uint32_t tag = 0;
};

using VornEvent =
    std::variant<VornAuthIdentityEvent, VornBranchListEntryEvent, VornPushEndEvent,
                 VornDumpNodeEvent, VornStatusFileEvent, VornDiffFileEvent, VornOtherEvent>;

struct VornIdentityRecord {
  std::string user_id;
  std::vector<std::string> authorized_domains;
  std::string resource;
  std::int64_t expires = 0;
};
struct ChangedPathRecord {
  std::string path;
  std::optional<std::string> new_content, old_content, from_path;
  std::uint8_t change = 0;
  friend bool operator==(const ChangedPathRecord&, const ChangedPathRecord&) = default;
};
struct BranchListRecord {
  std::string id, name, latest, creator;
  std::int64_t created = 0;  // seconds
  bool current = false;
  std::uint8_t location = 0;
};
struct PushedRevisionRecord {
  std::uint64_t revision_number = 0;
  std::string revision_hash;
};
struct DumpNodeRecord {
  std::string name, type_data;
  std::uint64_t size = 0;
  std::uint32_t parent = 0, sibling = 0, id = 0;
  std::uint16_t flags = 0;
};
struct StatusFileRecord {
  std::string path;
  bool staged = false, automerged = false, merged = false;
  std::uint8_t node_type = 0, state = 0;
};

// One changed path that is not an event: a path with an optional object id.
struct ChangedPathEntry {
  std::string path;
  std::optional<std::string> object_id;
};

std::string hex_text(const std::uint8_t* bytes, std::size_t n);

std::optional<VornIdentityRecord> identity_from_event(const VornEvent& e);
std::optional<ChangedPathRecord> changed_path_from_diff_event(const VornEvent& e);
std::optional<BranchListRecord> branch_entry_from_event(const VornEvent& e);
// Sets `push_flag_seen` (never clears it) when the push was fast-forward merged.
std::optional<PushedRevisionRecord> pushed_revision_from_event(const VornEvent& e,
                                                               std::atomic<bool>& push_flag_seen);
std::optional<ChangedPathRecord> changed_path_from_entry(const ChangedPathEntry& entry,
                                                         bool removed_side);
std::optional<DumpNodeRecord> dump_node_from_event(const VornEvent& e);
std::optional<StatusFileRecord> status_file_from_event(const VornEvent& e);

// Applies one conversion to every event in buffer order and keeps what comes out.
template <class F>
auto collect_records(const std::vector<VornEvent>& events, F convert) {
  using R = typename decltype(convert(events.front()))::value_type;
  std::vector<R> out;
  for (const VornEvent& e : events) {
    if (auto r = convert(e)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace qm2::vcs
