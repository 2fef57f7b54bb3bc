/*
 * Maps each sign-in and branch record type to the field description by which the codec decodes,
 * writes and frees it; callers reach it through RowFor<T>::get(). A record with its own layout
 * gets an explicit specialization whose get() is only declared here, so a source file has to
 * define it. The shared shapes are partial specializations defined in full, because every
 * combination of tag, name and record instantiates its own static row.
 */
#pragma once

// The rows of the sign-in records and of the branch records (create, archive, protect,
// listings, branch information, branch heads, instances on a branch, diff, switch, reset,
// push, merge, merge into, cherry-pick and revert), and of the nested branch point (a branch's
// `stack`), switch data and diff node. The shapes that merge, cherry-pick and revert share
// have one row template each, named by the record.

#include "vorn-base/vorn_branch_event_records.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn/event/common_rows.hpp"
#include "vorn/event/repository_rows.hpp"

namespace vorn::event {

// A location is written as its name but held as its position in this list, so the names must keep
// the order of the enum's values.
inline constexpr ValueSet kBranchLocationSet{
    error_set::WireNames<error_set::VornBranchLocation>::names};

// These specializations must be visible before the first use of RowFor with their types, so code
// that encodes or decodes these records has to include this header.
VORN_EVENT_ROW(VornAuthUrlEventData);
VORN_EVENT_ROW(VornAuthUserInfoEventData);
VORN_EVENT_ROW(VornAuthUserTokenEventData);
VORN_EVENT_ROW(VornAuthIdentityEventData);
VORN_EVENT_ROW(VornBranchPoint);
VORN_EVENT_ROW(VornBranchCreateEventData);
VORN_EVENT_ROW(VornBranchMultipleInstanceEventData);
VORN_EVENT_ROW(VornBranchArchiveEventData);
VORN_EVENT_ROW(VornBranchListBeginEventData);
VORN_EVENT_ROW(VornBranchListEntryEventData);
VORN_EVENT_ROW(VornBranchListEndEventData);
VORN_EVENT_ROW(VornBranchInfoEventData);
VORN_EVENT_ROW(VornBranchLatestListEntryEventData);
VORN_EVENT_ROW(VornBranchProtectEventData);
VORN_EVENT_ROW(VornBranchUnprotectEventData);
VORN_EVENT_ROW(VornBranchSwitchData);
VORN_EVENT_ROW(VornBranchResetEventData);
VORN_EVENT_ROW(VornBranchSwitchBeginEventData);
VORN_EVENT_ROW(VornBranchSwitchEndEventData);

VORN_EVENT_ROW(VornBranchDiffNodeData);
VORN_EVENT_ROW(VornBranchDiffChangeBeginEventData);
VORN_EVENT_ROW(VornBranchDiffChangeEventData);
VORN_EVENT_ROW(VornBranchDiffConflictBeginEventData);
VORN_EVENT_ROW(VornBranchDiffConflictEventData);
VORN_EVENT_ROW(VornBranchMergeLinkSkippedEventData);
VORN_EVENT_ROW(VornBranchMergeIntoFileEventData);
VORN_EVENT_ROW(VornBranchMergeIntoFragmentProgressEventData);
VORN_EVENT_ROW(VornBranchMergeIntoRevisionEventData);
// The row's field count has to agree with kEventFieldCounts: branchPush is at position 65, where
// the table says 12. Adding or dropping a field means changing both.
VORN_EVENT_ROW(VornBranchPushEventData);
VORN_EVENT_ROW(VornBranchPushRevisionUpdateBeginEventData);
VORN_EVENT_ROW(VornBranchPushRevisionUpdateEndEventData);
VORN_EVENT_ROW(VornBranchPushFragmentBeginEventData);
VORN_EVENT_ROW(VornBranchPushFragmentProgressEventData);
VORN_EVENT_ROW(VornBranchPushFragmentEndEventData);
VORN_EVENT_ROW(VornBranchPushBranchCreateBeginEventData);
VORN_EVENT_ROW(VornBranchPushBranchCreateEndEventData);
VORN_EVENT_ROW(VornBranchPushRevisionPushBeginEventData);
VORN_EVENT_ROW(VornBranchPushRevisionPushUpdateEventData);
VORN_EVENT_ROW(VornBranchPushRevisionPushEndEventData);

// The row of shape S<Tag, Name, Record> with the given fields, named by the record.
#define VORN_SHAPE_ROW(S, ...)                                                         \
  template <std::uint32_t Tag, base::VornRecordName Name, base::VornRecordName Record> \
  struct RowFor<base::S<Tag, Name, Record>> {                                          \
    using R = base::S<Tag, Name, Record>;                                              \
    static const RecordRow& get() {                                                    \
      static constexpr FieldRow kFields[] = {__VA_ARGS__};                             \
      static constexpr RecordRow kRow = record_row<R>(R::kRecord, kFields);            \
      return kRow;                                                                     \
    }                                                                                  \
  }

// The commas inside field<...> split the macro's arguments, and __VA_ARGS__ joins them again. A
// marker still has one number, so with a zero member it is written as {"unused":0}, not {}.
VORN_SHAPE_ROW(VornMarkerShape, field<&R::unused, Kind::U32>("unused"));
// Keys are spelled out because they differ from the member names, as revisionNumber does from
// revision_number.
VORN_SHAPE_ROW(VornStartBeginShape, field<&R::branch, Kind::Id>("branch"),
               field<&R::revision, Kind::Hash>("revision"),
               field<&R::revision_number, Kind::U64>("revisionNumber"));
// The stats member is a nested record with a row of its own, and hasConflicts is an 8-bit number.
VORN_SHAPE_ROW(VornStartEndShape, field<&R::stats, Kind::Record>("stats"),
               field<&R::signature, Kind::Hash>("signature"),
               field<&R::has_conflicts, Kind::U8>("hasConflicts"));
// Both fields are hashes, so in the array form only their position tells them apart: staged first,
// then current.
VORN_SHAPE_ROW(VornAbortBeginShape,
               field<&R::state_staged_revision, Kind::Hash>("stateStagedRevision"),
               field<&R::state_current_revision, Kind::Hash>("stateCurrentRevision"));
VORN_SHAPE_ROW(VornFileShape, field<&R::path, Kind::Text>("path"));
VORN_SHAPE_ROW(VornStagedRevisionShape, field<&R::repository, Kind::Id>("repository"),
               field<&R::revision, Kind::Hash>("revision"));
// This shape and the next each hold one number, but their keys and integer kinds differ, so they
// cannot share a row.
VORN_SHAPE_ROW(VornSizeCountShape, field<&R::count, Kind::Usize>("count"));
VORN_SHAPE_ROW(VornFragmentCountShape, field<&R::fragments, Kind::U64>("fragments"));

#undef VORN_SHAPE_ROW

}  // namespace vorn::event
