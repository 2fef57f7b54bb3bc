#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/shared_path.hpp"
#include "vorn-storage/write_tracker.hpp"

namespace vorn::revision {

// Small operations the merge, revert, cherry-pick, commit, link and revision info code share
// on change lists and on a working copy's staged state.

// The operation-in-progress flags of a state's header and its link merge state hash, each read
// or set under the state's data lock for that one access.
bool instance_has_conflicts(const RevisionState& state);
bool instance_has_merge(const RevisionState& state);
bool instance_has_cherry_pick(const RevisionState& state);
// A merge, cherry-pick or revert is recorded (whether or not conflicts are).
bool instance_has_pending_state(const RevisionState& state);
error_set::Hash instance_link_merge_address(const RevisionState& state);
// Set their operation's flag only; the state is not marked changed by them.
void instance_mark_cherry_pick(const RevisionState& state);
void instance_mark_revert(const RevisionState& state);
// Stores the hash and marks the state changed, also when the hash is the one it holds.
void set_instance_link_merge_address(const RevisionState& state, const error_set::Hash& address);

// Which kind of merge a staged state is in the middle of.
enum class MergeKind : std::uint8_t { None = 0, Merge = 1, CherryPick = 2, Revert = 3 };
// From the staged state's flags (cherry-pick, then revert, then a second parent), else a
// link merge state, else none.
MergeKind instance_merge_kind(const RevisionState& staged);
// What a resolve call of kind `expected` does with it: goes on when equal, else "Invalid merge
// type", or "No merge is in progress" when there is none.
std::expected<void, error_set::MergeError> check_merge_kind(const RevisionState& staged,
                                                            MergeKind expected);

// The source's revision metadata address (zero or not) becomes the target's; the target is
// marked changed.
void copy_merged_metadata(const RevisionState& source, const RevisionState& target);

// The Graft changes, moved out of `changes` in order; the rest keep their order.
std::vector<NodeChange> take_graft_changes(std::vector<NodeChange>& changes);

// One conflict of a merge: the change of each side; its path is the second one's.
struct ConflictEntry {
  NodeChange ours;
  NodeChange theirs;
  const SharedPath& path() const { return theirs.path; }
};
// By the target side's (ours) path as written, bytes compared, a prefix first; pairs of one
// path keep their order.
void sort_conflicts_by_path(std::vector<ConflictEntry>& conflicts);

// The repository a change belongs to: its after side's when it has a node there, else its
// before side's.
const Repository* change_repository(const NodeChange& change);
// Keep, in order, the changes (conflicts: both of their changes) of the repository with the
// id of `repository`.
void retain_changes_of_repository(std::vector<NodeChange>& changes, const Repository& repository);
void retain_conflicts_of_repository(std::vector<ConflictEntry>& conflicts,
                                    const Repository& repository);
// Copies with every path and from-path of both changes below `link_path`.
std::vector<ConflictEntry> reroot_conflicts(const std::vector<ConflictEntry>& conflicts,
                                            const SharedPath& link_path);

// One linked repository of a state as the link walk collects it.
struct LinkEntry {
  RepositoryId repository{};  // the linked repository
  RepositoryId holder{};      // the repository whose tree holds the link
  SharedPath path;
};
// Stable, by how many links lie between the holder and the root repository (links held by
// the root first). A chain that loops stops after as many steps as `all` has entries plus one.
void sort_links_by_depth(std::vector<LinkEntry>& links, const std::vector<LinkEntry>& all,
                         const Repository& root);

// One changed file as the revision diff call hands it out. Owns both texts.
struct DiffFileRecord {
  std::unique_ptr<char[]> path;  // NUL-terminated
  std::uint64_t path_length = 0;
  std::uint32_t action = 0;  // Add, Delete, Move, Copy; 0 for Keep and Graft
  std::array<std::uint8_t, 2> flags{};
  error_set::Address from;
  error_set::Address to;
  std::unique_ptr<char[]> from_path;  // null without one
  std::uint64_t from_path_length = 0;
};
DiffFileRecord diff_file_record(const NodeChange& change, std::uint8_t first, std::uint8_t second);

// A working copy's revision as the revision info call reports it.
struct RevisionInfoRecord {
  RepositoryId repository{};
  error_set::Hash state_address;
  std::uint64_t revision_number = 0;
  error_set::Hash revision_signature;
  error_set::Hash staged_state;
};
RevisionInfoRecord revision_info_record(const RepositoryId& repository,
                                        const RevisionState& current);

// The write tracker of a commit: when `report`, every stored fragment is sent to the running
// call as a "fragmentWrite" event ({fragment: {flags, size_payload, size_content},
// deduplicated}).
std::shared_ptr<storage::WriteTracker> write_tracker_new(bool report);

// An Internal error of `Set` holding `source` whole, with one trace entry carrying `context`.
template <error_set::ErrorSetType Set, class Source>
Set internal_error_from_error(Source&& source, std::string_view context,
                              std::source_location site = std::source_location::current()) {
  return Set::with_context(std::forward<Source>(source), context, site);
}
// The Internal error "deserializing state" at the caller.
template <error_set::ErrorSetType Set>
Set internal_error_deserializing_state(
    std::source_location site = std::source_location::current()) {
  return Set::from_message("deserializing state", site);
}

// The trace of any member of a set value (every member keeps one).
template <error_set::SetId S>
const error_set::Trace& error_trace_of(const error_set::ErrorSet<S>& error) {
  return error.trace();
}

namespace detail {
template <error_set::ErrorSetType Set, error_set::KindType K, error_set::SetId From>
Set text_kind_from_error(error_set::ErrorSet<From>&& error, std::string text,
                         std::string_view context, std::source_location site) {
  K kind{};
  kind.text() = std::move(text);
  error_set::TracedError traced =
      std::move(static_cast<error_set::TracedError&>(error)).into_text_kind(std::move(kind));
  traced.push_location(error_set::Location::at(site, error_set::SharedText::copy_of(context)));
  return Set(error_set::detail::Adopt{}, std::move(traced));
}
}  // namespace detail

// The text kind K of `Set` holding `text` (a branch name, a path), carrying on the trace of
// the step's `error` (its locations and overflow mark) with one more entry: the caller's
// location with `context`. The step's own kind is dropped. `_small` takes the error of a
// set that lists only some kinds, `_main` one of the full catalogue.
template <error_set::ErrorSetType Set, error_set::KindType K, error_set::SetId From>
requires(Set::template declares<K> && (error_set::set_info(From).kinds &
                                       error_set::kCatalogueMask) != error_set::kCatalogueMask) Set
    text_kind_from_error_small(error_set::ErrorSet<From>&& error, std::string text,
                               std::string_view context,
                               std::source_location site = std::source_location::current()) {
  return detail::text_kind_from_error<Set, K>(std::move(error), std::move(text), context, site);
}
template <error_set::ErrorSetType Set, error_set::KindType K, error_set::SetId From>
requires(Set::template declares<K> && (error_set::set_info(From).kinds &
                                       error_set::kCatalogueMask) == error_set::kCatalogueMask) Set
    text_kind_from_error_main(error_set::ErrorSet<From>&& error, std::string text,
                              std::string_view context,
                              std::source_location site = std::source_location::current()) {
  return detail::text_kind_from_error<Set, K>(std::move(error), std::move(text), context, site);
}
// A force-recreate whose existing branch cannot be resolved: BranchAlreadyExists of `branch`
// with the lookup's trace and "failed to resolve branch for force-recreate".
error_set::BranchCreateError text_kind_from_error_branch(error_set::BranchCreateError&& error,
                                                         std::string branch);

}  // namespace vorn::revision
