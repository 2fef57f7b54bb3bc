/*
 * Works on the changes between two revision states and turns them into text. One part settles a
 * list of changes in place: moves are matched against whatever else happened at their old path,
 * clashing pairs go to a conflict list, and directory deletes that touch a conflict are then
 * dropped. Small readers tell whether a change concerns a directory and which branch a revision's
 * metadata names. The text functions build on each other, from flag words through one side of a
 * change to a whole change and a pair.
 */
#include "vorn-revision/change/node_change_ops.hpp"

#include <algorithm>
#include <string_view>

#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

// A name for a mask, which may cover one bit or several.
struct NamedBits {
  std::string_view name;
  std::uint16_t bits;
};

// Table order is output order. The zero entry is skipped by bits_text, so "None" is not printed.
constexpr NamedBits kChangeFlags[] = {
    {"None", change_flags::None},
    {"Modify", change_flags::Modify},
    {"Merge", change_flags::Merge},
    {"Conflict", change_flags::Conflict},
    {"ConflictResolved", change_flags::ConflictResolved},
    {"ConflictAutomerged", change_flags::ConflictAutomerged},
    {"ConflictMine", change_flags::ConflictMine},
    {"ConflictTheirs", change_flags::ConflictTheirs},
    {"Staged", change_flags::Staged},
    {"Dirty", change_flags::Dirty},
};

// Order matters: a combined mask such as StagedBits comes after its single bits, so it is printed
// only if it still adds a bit that no earlier name covered.
constexpr NamedBits kNodeFlags[] = {
    {"NoFlags", 0x0},
    {"File", node_flags::File},
    {"Link", node_flags::Link},
    {"ExternalNameDeprecated", node_flags::ExternalNameDeprecated},
    {"Dirty", node_flags::Dirty},
    {"Staged", node_flags::Staged},
    {"StagedModify", node_flags::StagedModify},
    {"StagedAdd", node_flags::StagedAdd},
    {"StagedDelete", node_flags::StagedDelete},
    {"StagedMove", node_flags::StagedMove},
    {"StagedCopy", node_flags::StagedCopy},
    {"StagedMerge", node_flags::StagedMerge},
    {"StagedMergeConflict", node_flags::StagedMergeConflict},
    {"StagedMergeResolved", node_flags::StagedMergeResolved},
    {"StagedMergeMine", node_flags::StagedMergeMine},
    {"StagedMergeTheirs", node_flags::StagedMergeTheirs},
    {"StagedBits", node_flags::StagedBits},
    {"StagedMergeBits", node_flags::StagedMergeBits},
    {"ActionBits", node_flags::ActionBits},
    {"MergeBits", node_flags::MergeBits},
    {"DirtyModify", node_flags::DirtyModify},
    {"DirtyAdd", node_flags::DirtyAdd},
    {"DirtyDelete", node_flags::DirtyDelete},
    {"DirtyMove", node_flags::DirtyMove},
    {"DirtyCopy", node_flags::DirtyCopy},
    {"DirtyBits", node_flags::DirtyBits},
    {"Discarded", node_flags::Discarded},
};

// Names the bits of `value` in table order and adds whatever is left as hex. With a table of
// A=0x1, B=0x2, AB=0x3 and the value 0x13, A and B are listed, AB adds nothing new and is skipped,
// and 0x10 remains, giving "A | B | 0x10" inside the parentheses.
template <std::size_t N>
std::string bits_text(std::string_view type, std::uint16_t value, const NamedBits (&table)[N]) {
  std::string out(type);
  out += '(';
  if (value == 0) return out + "0x0)";
  std::uint16_t listed = 0;
  bool first = true;
  for (const NamedBits& named : table) {
    // A mask counts only when all its bits are set; a partial match of a combined mask is not
    // named.
    if (named.bits == 0 || (value & named.bits) != named.bits) continue;
    if ((named.bits & ~listed) == 0) continue;
    if (!first) out += " | ";
    out += named.name;
    first = false;
    listed |= named.bits;
  }
  if (const std::uint16_t rest = value & ~listed; rest != 0) {
    if (!first) out += " | ";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Digits come out lowest first and are put in front, so 0x120 grows as "0", "20", "120", with
    // no leading zeros.
    for (std::uint16_t v = rest; v != 0; v >>= 4) hex.insert(hex.begin(), kDigits[v & 0xF]);
    out += "0x" + hex;
  }
  return out + ')';
}

// Compares content only; the address's context is ignored.
bool same_hash(const es::Address& a, const es::Address& b) { return a.hash == b.hash; }
// The zero hash stands for no content.
bool hash_set(const es::Address& a) { return a.hash != es::Hash{}; }

}  // namespace

// Judges by the new side, or by the old side when the new one has no valid node, as with a deleted
// node. A node that is neither file nor link is a directory. The chosen side must carry both state
// and repository, otherwise an error is returned.
std::expected<bool, es::StateError> is_directory_change(const NodeChange& change) {
  const NodeChangeState& side = change.to.has_valid_node() ? change.to : change.from;
  if (!side.state || !side.repository) {
    return std::unexpected(es::StateError::from_message("change side has no state"));
  }
  auto node = load_state_node(*side.state, *side.repository, side.node);
  if (!node) return std::unexpected(std::move(node.error()));
  return (node->flags & (node_flags::File | node_flags::Link)) == 0;
}

std::expected<MetadataBytes, es::StateError> read_state_revision_metadata(
    const Repository& repository, const RevisionState& state) {
  const es::Hash address = state_metadata_address(state);
  return es::with_context<es::StateError>(read_metadata_blob(repository, address),
                                          "Failed to deserialize metadata");
}

// Metadata that yields no "branch" value gives the zero id, so callers must treat zero as unknown.
RepositoryId revision_metadata_branch(std::span<const std::uint8_t> metadata) {
  auto branch = metadata_get_bytes16(metadata, "branch");
  return branch ? *branch : RepositoryId{};
}

// Compares each move that has an old path with every other change at that path. The scan only
// marks drops and notes clashes; conflicts are built afterwards and the list is compacted last, so
// the indices stay valid throughout.
void reconcile_moves(std::vector<NodeChange>& changes, std::vector<ChangePair>& conflicts) {
  std::vector<std::pair<std::size_t, std::size_t>> noted;
  std::vector<bool> marked(changes.size(), false);
  for (std::size_t m = 0; m < changes.size(); ++m) {
    const NodeChange& move = changes[m];
    if (move.action != ChangeAction::Move || !move.from_path) continue;
    const bool kept_content = same_hash(move.from.address, move.to.address);
    for (std::size_t q = 0; q < changes.size(); ++q) {
      if (q == m || !(changes[q].path == *move.from_path)) continue;
      const NodeChange& other = changes[q];
      // A delete at the old path, or any change there when the move also altered the content, is a
      // clash whatever side it came from.
      if (other.action == ChangeAction::Delete || !kept_content) {
        noted.emplace_back(m, q);
        continue;
      }
      // Say a move took content H away from the old path. A change there ending in H or in no
      // content brings nothing new and is dropped. One ending in K clashes if its state differs
      // from the move's, and stays beside the move if the state is the same.
      const bool own_content =
          hash_set(other.to.address) && other.to.address.hash != move.from.address.hash;
      if (!own_content) {
        marked[q] = true;
      } else if (other.to.state != move.to.state) {
        // The other side edited or re-created the file this side moved away.
        noted.emplace_back(m, q);
      }
      // From the move's own side a new file at the old path stays beside the move.
    }
  }
  for (auto [m, q] : noted) {
    // A change dropped in the scan or already used in a conflict is not paired again. With (0,2)
    // and (1,2) noted, the first pair becomes a conflict and change 1 stays in the list.
    if (marked[m] || marked[q]) continue;
    NodeChange first = changes[m];
    NodeChange second = changes[q];
    // The flags are replaced, not added to, so earlier flags do not survive in the conflict's
    // copies.
    first.flags = change_flags::Conflict;
    second.flags = change_flags::Conflict;
    conflicts.emplace_back(std::move(first), std::move(second));
    marked[m] = marked[q] = true;
  }
  // Shifts the unmarked changes forward in their old order. The check on `kept` avoids moving an
  // element onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (marked[i]) continue;
    if (kept != i) changes[kept] = std::move(changes[i]);
    ++kept;
  }
  changes.resize(kept);
}

// Drops directory deletes whose path overlaps the path of the first change in a conflict; file and
// link deletes stay. It sees only conflicts already in the list, so they must be gathered before
// this runs.
void prune_directory_deletes(std::vector<NodeChange>& changes,
                             const std::vector<ChangePair>& conflicts) {
  if (conflicts.empty()) return;
  std::erase_if(changes, [&](const NodeChange& c) {
    if (c.action != ChangeAction::Delete) return false;
    // The old side's flags decide, as a delete takes away the node described there.
    if (c.from.flags & (node_flags::File | node_flags::Link)) return false;
    return std::any_of(conflicts.begin(), conflicts.end(), [&](const ChangePair& pair) {
      return paths_overlap(c.path.display(), pair.first.path.display());
    });
  });
}

std::string change_flags_text(std::uint16_t flags) {
  return bits_text("Flags", flags, kChangeFlags);
}

std::string node_flags_text(std::uint16_t flags) {
  return bits_text("NodeFlags", flags, kNodeFlags);
}

std::string change_action_text(ChangeAction action) {
  switch (action) {
    case ChangeAction::Keep:
      return "Keep";
    case ChangeAction::Add:
      return "Add";
    case ChangeAction::Delete:
      return "Delete";
    case ChangeAction::Move:
      return "Move";
    case ChangeAction::Copy:
      return "Copy";
    case ChangeAction::Graft:
      return "Graft";
  }
  // Reached only by a value outside the enumerators, which is printed as its number. With no
  // default case, compilers can warn when a new action is not handled above.
  return std::to_string(static_cast<unsigned>(action));
}

// A missing repository or state is printed as a zero id or hash, so a half-filled side can still
// be shown.
std::string node_change_state_text(const NodeChangeState& side) {
  const RepositoryId id = side.repository ? side.repository->repository_id : RepositoryId{};
  const es::Hash state = side.state ? state_address(*side.state) : es::Hash{};
  return "NodeChangeState { repository: RepositoryContext(" + facilities::text::hex_encode(id) +
         "), state: State(" + es::hash_to_text(state) + "), node: " + std::to_string(side.node) +
         ", flags: " + node_flags_text(side.flags) +
         ", address: " + es::hash_to_text(side.address.hash) + "-" +
         es::context_to_text(side.address.context) + " }";
}

// A move from a.txt to b.txt ends in "path: b.txt, from_path: Some(a.txt)"; a change without an
// old path ends in "from_path: None".
std::string node_change_text(const NodeChange& change) {
  return "NodeChange { action: " + change_action_text(change.action) +
         ", flags: " + change_flags_text(change.flags) +
         ", from: " + node_change_state_text(change.from) +
         ", to: " + node_change_state_text(change.to) +
         ", path: " + std::string(change.path.display()) + ", from_path: " +
         (change.from_path ? "Some(" + std::string(change.from_path->display()) + ")" : "None") +
         " }";
}

std::string change_pair_text(const ChangePair& pair) {
  return "(" + node_change_text(pair.first) + ", " + node_change_text(pair.second) + ")";
}

// The first 32 bytes are printed as metadata and the next 16 as repository, both raw hex; the
// paired history fields come from NodeHistory::read over the whole 128-byte entry.
std::string node_file_metadata_text(std::span<const std::uint8_t, 128> entry) {
  const NodeHistory h = NodeHistory::read(entry);
  return "NodeFileMetadata { metadata: " + facilities::text::hex_encode(entry.subspan(0, 32)) +
         ", repository: " + facilities::text::hex_encode(entry.subspan(32, 16)) + ", revision: [" +
         es::hash_to_text(h.revision[0]) + ", " + es::hash_to_text(h.revision[1]) + "], node: [" +
         std::to_string(h.node[0]) + ", " + std::to_string(h.node[1]) + "], action: [" +
         std::to_string(h.action[0]) + ", " + std::to_string(h.action[1]) + "], flags: [" +
         std::to_string(h.flags[0]) + ", " + std::to_string(h.flags[1]) + "] }";
}

}  // namespace vorn::revision
