/*
 * Converts Vorn events and changed-path entries into flat records with hex text in place of raw
 * hashes and ids. Each event converter tests the variant for the one event type it understands and
 * returns nullopt for others, so a caller can hand it a mixed stream. The converters keep no state
 * of their own; pushed_revision_from_event alone also writes to a flag owned by the caller.
 */
#include "qm2-vcs/vorn_records.hpp"

#include "facilities/text/hex.hpp"
#include "facilities/text/white_space.hpp"

namespace qm2::vcs {

// n counts bytes, and the caller must own at least that many. The text has two digits per byte, so
// a 32-byte hash gives 64 characters.
std::string hex_text(const std::uint8_t* bytes, std::size_t n) {
  return facilities::text::hex_encode(std::span<const std::uint8_t>(bytes, n));
}

std::optional<VornIdentityRecord> identity_from_event(const VornEvent& e) {
  const auto* ev = std::get_if<VornAuthIdentityEvent>(&e);
  if (!ev) return std::nullopt;
  VornIdentityRecord r{ev->user_id, {}, ev->resource, ev->expires};
  std::string_view domains = ev->authorized_domains;
  // Splits on commas, trims each piece and drops empty ones: "a, ,b" gives "a" and "b", and an
  // empty list gives no domains.
  for (;;) {
    auto comma = domains.find(',');
    std::string_view piece = facilities::text::trim_white_space(domains.substr(0, comma));
    if (!piece.empty()) r.authorized_domains.emplace_back(piece);
    // This test must come before the prefix is removed. npos + 1 wraps to 0, so without the break
    // nothing would be cut off and the loop would never end.
    if (comma == std::string_view::npos) break;
    domains.remove_prefix(comma + 1);
  }
  return r;
}

std::optional<ChangedPathRecord> changed_path_from_diff_event(const VornEvent& e) {
  const auto* ev = std::get_if<VornDiffFileEvent>(&e);
  if (!ev) return std::nullopt;
  // A record is a file's when the side its action speaks of is one: an added file's new side,
  // a deleted file's old side. A folder replaced by a file (or a file by a folder) has a
  // deletion and an addition of one path, one of them the folder's.
  const bool file = ev->action == 1   ? ev->new_is_file
                    : ev->action == 2 ? ev->old_is_file
                                      : ev->old_is_file || ev->new_is_file;
  if (!file) return std::nullopt;
  ChangedPathRecord r;
  r.path = ev->path;
  const std::string new_text = hex_text(ev->new_address.hash.data(), 32);
  const std::string old_text = hex_text(ev->old_address.hash.data(), 32);
  // Only the sides that exist are filled in: change 0 has new content alone, 2 has old content
  // alone, and 1 has both.
  if (ev->action == 1) {
    r.new_content = new_text;
    r.change = 0;
  } else if (ev->action == 2) {
    r.old_content = old_text;
    r.change = 2;
  } else {
    r.new_content = new_text;
    r.old_content = old_text;
    r.change = 1;
  }
  if (!ev->from_path.empty()) r.from_path = ev->from_path;
  return r;
}

std::optional<BranchListRecord> branch_entry_from_event(const VornEvent& e) {
  const auto* ev = std::get_if<VornBranchListEntryEvent>(&e);
  if (!ev) return std::nullopt;
  std::int64_t secs = ev->created / 1000;
  // Division truncates towards zero, so -1500 ms gives -1 with remainder -500 and is lowered to
  // -2. Exactly -2000 ms has remainder 0 and stays -2.
  if (ev->created % 1000 < 0) --secs;  // towards negative infinity
  return BranchListRecord{hex_text(ev->id.data(), 16),
                          ev->name,
                          hex_text(ev->latest.data(), 32),
                          ev->creator,
                          secs,
                          ev->is_current,
                          static_cast<std::uint8_t>(ev->location)};
}

std::optional<PushedRevisionRecord> pushed_revision_from_event(const VornEvent& e,
                                                               std::atomic<bool>& push_flag_seen) {
  const auto* ev = std::get_if<VornPushEndEvent>(&e);
  if (!ev) return std::nullopt;
  // The flag is set but never cleared here, so it can gather the answer over many events;
  // resetting it is up to the caller.
  if (ev->fast_forward_merged) push_flag_seen.store(true);
  return PushedRevisionRecord{ev->new_remote_revision_number,
                              hex_text(ev->new_remote_revision.data(), 32)};
}

std::optional<ChangedPathRecord> changed_path_from_entry(const ChangedPathEntry& entry,
                                                         bool removed_side) {
  if (!entry.object_id) return std::nullopt;
  ChangedPathRecord r;
  r.path = entry.path;
  (removed_side ? r.old_content : r.new_content) = *entry.object_id;
  // These numbers follow the side asked for, 0 for new and 1 for removed, and differ from those of
  // changed_path_from_diff_event.
  r.change = removed_side ? 1 : 0;
  return r;
}

std::optional<DumpNodeRecord> dump_node_from_event(const VornEvent& e) {
  const auto* ev = std::get_if<VornDumpNodeEvent>(&e);
  if (!ev) return std::nullopt;
  return DumpNodeRecord{ev->name,    ev->type_data, ev->size, ev->parent,
                        ev->sibling, ev->id,        ev->flags};
}

std::optional<StatusFileRecord> status_file_from_event(const VornEvent& e) {
  const auto* ev = std::get_if<VornStatusFileEvent>(&e);
  if (!ev) return std::nullopt;
  std::uint8_t state = 1;
  // An unresolved conflict outranks the action, whatever it is. Otherwise the action picks the
  // state, and for action 1 the staged flag splits it into 2 or 6. An unlisted action gives 1.
  if (ev->flag_conflict_unresolved) {
    state = 8;
  } else {
    switch (ev->action) {
      case 1:
        state = ev->flag_staged ? 2 : 6;
        break;
      case 2:
        state = 3;
        break;
      case 3:
        state = 4;
        break;
      case 4:
        state = 5;
        break;
      default:
        state = 1;
    }
  }
  std::uint8_t node_type = 0;
  // The two numberings differ: 0 and 1 change places and 2 becomes 3, so the value cannot be cast
  // across. Unlisted types share 0 with type 1.
  switch (ev->type) {
    case 0:
      node_type = 1;
      break;
    case 1:
      node_type = 0;
      break;
    case 2:
      node_type = 3;
      break;
    default:
      node_type = 0;
  }
  return StatusFileRecord{ev->path,        ev->flag_staged, ev->flag_conflict_automerged,
                          ev->flag_merged, node_type,       state};
}

}  // namespace qm2::vcs
