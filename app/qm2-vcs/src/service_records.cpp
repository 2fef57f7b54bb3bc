/*
 * Gives service records their JSON form, and compares and creates changes records. Texts held by
 * the records pass through utf8_lossy on their way into the JSON. Enum values become names by
 * their position in a table, so table and enum must keep the same order.
 */
#include "qm2-vcs/service_records.hpp"

#include <facilities/text/utf8_lossy.hpp>

namespace qm2::vcs {

namespace {

using Json = nlohmann::ordered_json;
using facilities::text::utf8_lossy;

Json opt_text(const std::optional<std::string>& t) {
  if (!t) return nullptr;
  return utf8_lossy(*t);
}

// An empty list stays [], since the value is an array before anything is added.
Json texts(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& t : list) a.push_back(utf8_lossy(t));
  return a;
}

}  // namespace

// The flags come first, so a difference there ends the comparison before the node lists and path
// sets are read. Of the tree only the nodes count: its path index and root take no part.
bool operator==(const ChangesRecord& a, const ChangesRecord& b) {
  return a.is_detached == b.is_detached && a.is_merging == b.is_merging &&
         a.is_rebasing == b.is_rebasing && a.tree.nodes == b.tree.nodes &&
         path_sets_equal(a.changed_folders, b.changed_folders) && a.branch == b.branch &&
         a.in_progress == b.in_progress && path_sets_equal(a.staged_paths, b.staged_paths);
}

ChangesRecord empty_changes_record() {
  ChangesRecord r;
  // The tree is what from_entries makes of no entries, not a default ArenaTree.
  r.tree = from_entries({});
  return r;
}

std::string_view sparse_mode_name(SparseMode mode) {
  static constexpr std::string_view kNames[] = {"disabled", "cone", "noncone"};
  // The index is not checked: mode must be 0 to 2.
  return kNames[static_cast<std::size_t>(mode)];
}

nlohmann::ordered_json to_json(const LaneSets& l) {
  Json j = Json::object();
  j["branch_id"] = opt_text(l.branch_id);
  j["parent_id"] = opt_text(l.parent_id);
  j["pending_count"] = l.pending_count;
  Json names = Json::object();
  for (const auto& [k, v] : l.branch_names) names[utf8_lossy(k)] = utf8_lossy(v);
  j["branch_names"] = std::move(names);
  j["branch_only"] = texts(l.branch_only);
  j["parent_only"] = texts(l.parent_only);
  j["parent_ref"] = utf8_lossy(l.parent_ref);
  j["truncated"] = l.truncated;
  j["parent_merged"] = texts(l.parent_merged);
  j["parent_walk_base"] = opt_text(l.parent_walk_base);
  j["behind_only"] = l.behind_only;
  return j;
}

nlohmann::ordered_json to_json(const SparseState& s) {
  Json j = Json::object();
  j["mode"] = sparse_mode_name(s.mode);
  j["patterns"] = texts(s.patterns);
  return j;
}

nlohmann::ordered_json to_json(const InProgressOperation& op) {
  using T = InProgressOperation::Type;
  static constexpr std::string_view kTypes[] = {"None",       "Merge",  "Rebase",
                                                "CherryPick", "Revert", "Stale"};
  Json j = Json::object();
  j["type"] = kTypes[static_cast<std::size_t>(op.type)];
  // The keys that follow depend on the type, so a reader must look at it first: None adds nothing,
  // Stale only conflict_paths.
  switch (op.type) {
    case T::None:
      break;
    case T::Merge:
      j["source_branch"] = utf8_lossy(op.source_branch);
      j["target_branch"] = utf8_lossy(op.target_branch);
      j["conflict_paths"] = texts(op.conflict_paths);
      break;
    case T::Rebase:
      j["source_branch"] = utf8_lossy(op.source_branch);
      j["target_branch"] = utf8_lossy(op.target_branch);
      j["commit_subject"] = utf8_lossy(op.commit_subject);
      j["current_step"] = op.current_step;
      j["total_steps"] = op.total_steps;
      j["conflict_paths"] = texts(op.conflict_paths);
      break;
    // Both share one set of keys, so only "type" tells them apart.
    case T::CherryPick:
    case T::Revert:
      j["commit_sha"] = utf8_lossy(op.commit_sha);
      j["commit_subject"] = utf8_lossy(op.commit_subject);
      j["current_step"] = op.current_step;
      j["total_steps"] = op.total_steps;
      j["conflict_paths"] = texts(op.conflict_paths);
      break;
    case T::Stale:
      j["conflict_paths"] = texts(op.conflict_paths);
      break;
  }
  return j;
}

}  // namespace qm2::vcs
