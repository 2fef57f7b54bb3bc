#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qm2-operations/operation_registry.hpp"
#include "qm2-vorn-service/service.hpp"

// Undoing committed revisions of a Vorn project without rewriting history: every file they
// changed goes back to its content before the oldest selected revision that changed it, as an
// uncommitted change.
namespace qm2::vorn_service {

struct UndoFile {
  std::string path;  // relative to the project root, as the diff (or the changes) name it
  std::uint8_t kind = 0;
  friend bool operator==(const UndoFile&, const UndoFile&) = default;
};

// The files whose content goes back to `revision`, ascending by path.
struct RestoreGroup {
  std::string revision;
  std::vector<UndoFile> files;
  friend bool operator==(const RestoreGroup&, const RestoreGroup&) = default;
};

// Groups ascending by revision text (byte by byte); both warning lists ascending by path,
// compared component by component ("a/b" before "a.b").
struct UndoPlan {
  std::vector<RestoreGroup> restore_groups;
  // Files changed again after the latest selected revision that changed them, up to the
  // current revision (the kind of their earliest selected change).
  std::vector<UndoFile> changed_since;
  // Files with local changes the undo overwrites (the kind of their cached change).
  std::vector<UndoFile> local_changes;
  friend bool operator==(const UndoPlan&, const UndoPlan&) = default;
};

// What undoing `revisions` (any order) would do; nothing is changed. An empty selection is an
// empty plan without a call. Refusals: MergeInProgress while the working copy records a merge
// (before anything else is asked); Internal "The first revision has no earlier state to
// restore, so it cannot be undone." (a selected revision has no parent; later ones are not
// asked), NothingToDo "This revision changed no files, so there is nothing to undo." (one
// revision) or "These revisions changed no files, so there is nothing to undo."; a failed
// revision info, diff or branch status as it came. Blocking.
std::expected<UndoPlan, vcs::VcsErrorKind> plan_undo(VornProjectService& service,
                                                     const std::vector<std::string>& revisions,
                                                     const OpContext& ctx);

// The undo: planned anew; each group's files reset to its revision in the plan's order under
// the operation hold, group i reporting into [i/n, (i+1)/n) of the progress; the first failing
// reset ends it (earlier groups stay reset). Then no longer cancelable, "Updating workspace…",
// the tree, the changes and the history reloaded (all three, the first failure in that order
// is the result), and "vcs://state/history", "vcs://state/changes", "vcs://state/tree" with a
// null payload (failed emissions ignored). A plan without groups succeeds at once. Blocking.
Result run_undo(VornProjectService& service, const std::vector<std::string>& revisions,
                const OpContext& ctx, operations::AppHandle& app);

}  // namespace qm2::vorn_service
