/*
 * Turns the JSON payloads of collected Vorn events into typed records. narrow_event picks the
 * record type by event name; status and diff records are first pulled straight from the text, and
 * fall back to a parsed JSON tree when that fails. The tree route reads through lenient field
 * readers that give a default for a missing or wrongly typed member, so narrowing reports no
 * errors. The commit helpers work on a whole event list instead and take revision and branch from
 * the first commit event.
 */
#include "qm2-vorn/backend/event_fields.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "facilities/text/hex.hpp"
#include "qm2-vorn/backend/record_pull.hpp"

namespace qm2::vorn_backend {

using nlohmann::json;

// Parses without exceptions. A malformed payload becomes a null value, in which member() finds
// nothing, so the field readers all give their defaults.
json event_record(const CollectedEvent& event) {
  json record = json::parse(event.payload, nullptr, false);
  if (record.is_discarded()) return json();
  return record;
}

namespace {

// The pointer leads into the record, so it is good only while the record lives unchanged. A
// missing key and a record that is not an object look the same to callers.
const json* member(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

template <std::size_t N>
void address_bytes(std::string_view text, std::array<std::uint8_t, N>& out) {
  // Decoding goes into a scratch array that is copied over only on success, so a bad or missing
  // text leaves `out` as it was. For "ab12-ctx" the part decoded is "ab12"; without a "-" it is
  // the whole text.
  std::array<std::uint8_t, N> bytes{};
  // An address text carries its context after a "-"; the hash is the part before it.
  const std::string_view head = text.substr(0, text.find('-'));
  if (facilities::text::hex_decode_into(head, bytes)) out = bytes;
}

template <std::size_t N>
void field_bytes(const json& record, std::string_view key, std::array<std::uint8_t, N>& out) {
  address_bytes(field_text(record, key), out);
}

}  // namespace

std::uint64_t field_u64(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (!v) return 0;
  // Unsigned must be tested first, because is_number_integer() also holds for unsigned values:
  // 2^63 read as signed would turn negative and be clamped to 0. Signed values below zero, such as
  // -5, do give 0, as do fractions and texts.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer())
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v->get<std::int64_t>()));
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return 0;
}

std::int64_t field_i64(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (!v || !v->is_number_integer()) return 0;
  return v->get<std::int64_t>();
}

// Takes a boolean or a number, where any number but zero counts as true.
bool field_flag(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  return false;
}

std::string field_text(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

// The change actions, by name in the order of their numbers.
const std::initializer_list<std::string_view> kChangeActions = {"keep", "add", "delete", "move",
                                                                "copy"};

// A name gives its position in `names`, and an unsigned number is passed on without a range check.
// An unknown name or a missing member gives names.size(), one past the last known value: with
// kChangeActions "copy" is 4 and "rename" is 5.
std::uint32_t field_enum(const json& record, std::string_view key,
                         std::initializer_list<std::string_view> names) {
  const json* v = member(record, key);
  if (v && v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    std::uint32_t i = 0;
    for (std::string_view name : names) {
      if (name == text) return i;
      ++i;
    }
    return static_cast<std::uint32_t>(names.size());
  }
  if (v && v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  return static_cast<std::uint32_t>(names.size());
}

// Also true for empty text, so a caller that needs digits has to check the length itself.
bool all_zero_hex(std::string_view hex) {
  return std::all_of(hex.begin(), hex.end(), [](char c) { return c == '0'; });
}

namespace {

// Reads a member's value into `text` or `flag`, whichever is given: false when neither is (the
// member is then skipped).
std::expected<bool, record_pull::JsonError> read_text_or_flag(record_pull::PullReader& r,
                                                              std::string* text, bool* flag) {
  if (text) {
    auto t = record_pull::text(r);
    if (!t) return std::unexpected(std::move(t.error()));
    *text = std::move(*t);
    return true;
  }
  if (flag) {
    auto f = record_pull::flag(r);
    if (!f) return std::unexpected(std::move(f.error()));
    *flag = *f;
    return true;
  }
  return false;
}

// A diff record read straight from its text (a diff sends one per changed file); nothing
// when the text is not one well-formed object.
std::optional<vcs::VornDiffFileEvent> pulled_diff_file(std::string_view payload) {
  vcs::VornDiffFileEvent e;
  // Starts at 5, the "unknown" value that field_enum gives for a missing action, so both routes
  // agree when the key is absent.
  e.action = static_cast<std::uint32_t>(kChangeActions.size());
  const bool read =
      pull_record(payload,
                  [&](std::string_view key,
                      record_pull::PullReader& r) -> std::expected<bool, record_pull::JsonError> {
                    // Each plain key only selects a target, and the shared read at the end fills
                    // it. An unlisted key leaves both pointers null, which makes that read return
                    // false and the member be skipped.
                    std::string* text = nullptr;
                    bool* flag = nullptr;
                    if (key == "path") {
                      text = &e.path;
                    } else if (key == "fromPath") {
                      text = &e.from_path;
                    } else if (key == "oldIsFile") {
                      flag = &e.old_is_file;
                    } else if (key == "newIsFile") {
                      flag = &e.new_is_file;
                    } else if (key == "action") {
                      auto n = record_pull::named(r, kChangeActions);
                      if (!n) return std::unexpected(std::move(n.error()));
                      e.action = *n;
                      return true;
                    } else if (key == "oldAddress" || key == "newAddress") {
                      auto t = record_pull::text(r);
                      if (!t) return std::unexpected(std::move(t.error()));
                      auto& hash = key == "oldAddress" ? e.old_address.hash : e.new_address.hash;
                      // Cleared first because a key can occur twice: if the later address did not
                      // decode, the hash of the earlier one would otherwise remain. The JSON tree
                      // keeps the last duplicate too.
                      hash = {};
                      address_bytes(*t, hash);
                      return true;
                    }
                    return read_text_or_flag(r, text, flag);
                  });
  // A failed read drops the partly filled record, and narrow_event starts again from the tree.
  if (!read) return std::nullopt;
  return e;
}

// The type names of a status record, in the order of their numbers.
const std::initializer_list<std::string_view> kStatusTypes = {"directory", "file", "link"};

// A status record read straight from its text (a status sends one per changed file); nothing
// when the text is not one well-formed object.
std::optional<vcs::VornStatusFileEvent> pulled_status_file(std::string_view payload) {
  vcs::VornStatusFileEvent e;
  // Action starts at 5 and type at 3, the values field_enum gives for missing members.
  e.action = static_cast<std::uint32_t>(kChangeActions.size());
  e.type = static_cast<std::uint32_t>(kStatusTypes.size());
  const bool read = pull_record(
      payload,
      [&](std::string_view key,
          record_pull::PullReader& r) -> std::expected<bool, record_pull::JsonError> {
        std::string* text = nullptr;
        bool* flag = nullptr;
        if (key == "path") {
          text = &e.path;
        } else if (key == "fromPath") {
          text = &e.from_path;
        } else if (key == "size") {
          auto n = record_pull::count(r);
          if (!n) return std::unexpected(std::move(n.error()));
          e.size = *n;
          return true;
        } else if (key == "action" || key == "type") {
          // The name list and the target field are chosen by the same test and must stay paired,
          // or a type name would be looked up among the actions.
          auto n = record_pull::named(r, key == "action" ? kChangeActions : kStatusTypes);
          if (!n) return std::unexpected(std::move(n.error()));
          (key == "action" ? e.action : e.type) = *n;
          return true;
        } else if (key == "flagStaged") {
          flag = &e.flag_staged;
        } else if (key == "flagMerged") {
          flag = &e.flag_merged;
        } else if (key == "flagConflict") {
          flag = &e.flag_conflict;
        } else if (key == "flagConflictUnresolved") {
          flag = &e.flag_conflict_unresolved;
        } else if (key == "flagConflictAutomerged") {
          flag = &e.flag_conflict_automerged;
        } else if (key == "flagConflictMine") {
          flag = &e.flag_conflict_mine;
        } else if (key == "flagConflictTheirs") {
          flag = &e.flag_conflict_theirs;
        } else if (key == "flagDirty") {
          flag = &e.flag_dirty;
        }
        return read_text_or_flag(r, text, flag);
      });
  if (!read) return std::nullopt;
  return e;
}

}  // namespace

// Gives a record for every event: a known name with an unreadable payload yields one with default
// fields, and an unknown name yields VornOtherEvent.
vcs::VornEvent narrow_event(const CollectedEvent& event) {
  const std::string_view name = event.name;
  if (name == "authIdentity") {
    const json r = event_record(event);
    // The values are matched to the struct's members by position, so their order must follow its
    // declaration. A missing expiry becomes 0, which the host lookup in sign-in takes as no
    // expiry.
    return vcs::VornAuthIdentityEvent{field_text(r, "authUrl"),
                                      field_text(r, "resource"),
                                      field_text(r, "userId"),
                                      field_text(r, "authorizedDomains"),
                                      static_cast<std::int64_t>(field_u64(r, "expires")),
                                      field_text(r, "token")};
  }
  if (name == "branchListEntry") {
    const json r = event_record(event);
    vcs::VornBranchListEntryEvent e;
    e.location = field_enum(r, "location", {"local", "remote"});
    field_bytes(r, "id", e.id);
    e.name = field_text(r, "name");
    e.category = field_text(r, "category");
    field_bytes(r, "latest", e.latest);
    e.creator = field_text(r, "creator");
    e.created = field_i64(r, "created");
    e.is_current = field_flag(r, "isCurrent");
    e.archived = field_flag(r, "archived");
    return e;
  }
  if (name == "repositoryStateDumpNode") {
    const json r = event_record(event);
    vcs::VornDumpNodeEvent e;
    e.name = field_text(r, "name");
    e.id = static_cast<std::uint32_t>(field_u64(r, "id"));
    e.parent = static_cast<std::uint32_t>(field_u64(r, "parent"));
    e.sibling = static_cast<std::uint32_t>(field_u64(r, "sibling"));
    e.mode = static_cast<std::uint32_t>(field_u64(r, "mode"));
    e.size = field_u64(r, "size");
    e.flags = static_cast<std::uint16_t>(field_u64(r, "flags"));
    e.type_data = field_text(r, "typeData");
    return e;
  }
  if (name == "repositoryStatusFile") {
    // The tree route below must fill the same fields as pulled_status_file, so a field added to
    // one belongs in the other. When the payload is not JSON at all, it gives an empty path,
    // action 5 and type 3.
    if (auto pulled = pulled_status_file(event.payload)) return std::move(*pulled);
    const json r = event_record(event);
    vcs::VornStatusFileEvent e;
    e.path = field_text(r, "path");
    e.size = field_u64(r, "size");
    e.action = field_enum(r, "action", kChangeActions);
    e.type = field_enum(r, "type", kStatusTypes);
    e.flag_staged = field_flag(r, "flagStaged");
    e.flag_merged = field_flag(r, "flagMerged");
    e.flag_conflict = field_flag(r, "flagConflict");
    e.flag_conflict_unresolved = field_flag(r, "flagConflictUnresolved");
    e.flag_conflict_automerged = field_flag(r, "flagConflictAutomerged");
    e.flag_conflict_mine = field_flag(r, "flagConflictMine");
    e.flag_conflict_theirs = field_flag(r, "flagConflictTheirs");
    e.flag_dirty = field_flag(r, "flagDirty");
    e.from_path = field_text(r, "fromPath");
    return e;
  }
  if (name == "revisionDiffFile") {
    // As with status records, the pulled form and the tree form have to cover the same fields.
    if (auto pulled = pulled_diff_file(event.payload)) return std::move(*pulled);
    const json r = event_record(event);
    vcs::VornDiffFileEvent e;
    e.path = field_text(r, "path");
    e.action = field_enum(r, "action", kChangeActions);
    e.old_is_file = field_flag(r, "oldIsFile");
    e.new_is_file = field_flag(r, "newIsFile");
    field_bytes(r, "oldAddress", e.old_address.hash);
    field_bytes(r, "newAddress", e.new_address.hash);
    e.from_path = field_text(r, "fromPath");
    return e;
  }
  return vcs::VornOtherEvent{};
}

namespace {

// The text of `key` in the first revisionCommitRevision event, lower-cased; none without one.
std::optional<std::string> commit_revision_field(const EventList& events, std::string_view key) {
  for (const auto& e : events) {
    if (e.name != "revisionCommitRevision") continue;
    // The first matching event decides, even without the key: that gives empty text, whereas
    // nothing means that no such event came.
    std::string text = field_text(event_record(e), key);
    // tolower is undefined for negative values other than EOF, so the bytes go through unsigned
    // char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }
  return std::nullopt;
}

}  // namespace

// Fails only when the list holds no commit event; the revision text itself is not checked.
std::expected<std::string, vcs::VcsErrorKind> committed_revision_from_events(
    const EventList& events) {
  if (auto revision = commit_revision_field(events, "revision")) return std::move(*revision);
  return std::unexpected(
      vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"commit emitted no revision event"}});
}

std::string committed_branch_from_events(const EventList& events) {
  std::string branch = commit_revision_field(events, "branch").value_or("");
  std::array<std::uint8_t, 16> id{};
  // A branch id is 16 bytes, hence 32 hex digits. A missing, wrongly sized, undecodable or
  // all-zero id is reported as an empty string.
  if (branch.size() != 32 || !facilities::text::hex_decode_into(branch, id) || all_zero_hex(branch))
    return {};
  return branch;
}

}  // namespace qm2::vorn_backend
