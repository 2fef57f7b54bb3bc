/*
 * Ties the members of the auth and branch event records to the JSON keys, kinds and value sets
 * that the record codec works from. When a service message holds an Event, its record is checked
 * against the row of its variant, and a record that fails the check fails the whole message, so a
 * row has to agree with what the service writes. Keys are the member names turned from snake_case
 * to camelCase, typed by hand: renaming a member leaves its key alone, while editing a key changes
 * the format.
 */
#include "vorn/event/branch_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

// Angle brackets do not shield a comma from the preprocessor, so this row reaches the macro as
// three arguments: the type, the text up to the comma inside field<...>, and the rest. The macro
// has to take a variable number of arguments and put them back together in order.
VORN_ROW_DEFINE(VornAuthUrlEventData, field<&VornAuthUrlEventData::url, Kind::Text>("url"))

VORN_ROW_DEFINE(VornAuthUserInfoEventData, field<&VornAuthUserInfoEventData::id, Kind::Text>("id"),
                field<&VornAuthUserInfoEventData::name, Kind::Text>("name"))

using AuthUserTokenRecord = VornAuthUserTokenEventData;
// The alias only shortens the member pointers: it names the same type, so the pointers are
// identical to ones written with the full name. The row itself is still defined under the full
// name. The flag prefix is part of the key, as in flagServiceAccount.
VORN_ROW_DEFINE(VornAuthUserTokenEventData, field<&AuthUserTokenRecord::id, Kind::Text>("id"),
                field<&AuthUserTokenRecord::name, Kind::Text>("name"),
                field<&AuthUserTokenRecord::token, Kind::Text>("token"),
                field<&AuthUserTokenRecord::preferred_username, Kind::Text>("preferredUsername"),
                field<&AuthUserTokenRecord::flag_service_account, Kind::Bool>("flagServiceAccount"),
                field<&AuthUserTokenRecord::expires, Kind::U64>("expires"))

using AuthIdentityRecord = VornAuthIdentityEventData;
// authorizedDomains is one Text, not a TextList as instancePaths is further down, so the row knows
// nothing of separate domains inside it. expires is a bare 64-bit number; its unit is not part of
// the row.
VORN_ROW_DEFINE(VornAuthIdentityEventData,
                field<&AuthIdentityRecord::auth_url, Kind::Text>("authUrl"),
                field<&AuthIdentityRecord::resource, Kind::Text>("resource"),
                field<&AuthIdentityRecord::user_id, Kind::Text>("userId"),
                field<&AuthIdentityRecord::authorized_domains, Kind::Text>("authorizedDomains"),
                field<&AuthIdentityRecord::expires, Kind::U64>("expires"),
                field<&AuthIdentityRecord::token, Kind::Text>("token"))

VORN_ROW_DEFINE(VornBranchPoint, field<&VornBranchPoint::branch, Kind::Id>("branch"),
                field<&VornBranchPoint::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornBranchCreateEventData,
                field<&VornBranchCreateEventData::name, Kind::Text>("name"),
                field<&VornBranchCreateEventData::latest, Kind::Hash>("latest"),
                field<&VornBranchCreateEventData::is_commit, Kind::Bool>("isCommit"))

using BranchInstancesRecord = VornBranchMultipleInstanceEventData;
// The ids are a list of records and the paths a list of texts, each described by its own field.
// Neither entry refers to the other, so the row does not express that the lists have equal length;
// code that pairs them by index must check both sizes.
VORN_ROW_DEFINE(VornBranchMultipleInstanceEventData,
                field<&BranchInstancesRecord::branch, Kind::Id>("branch"),
                field<&BranchInstancesRecord::instance_ids, Kind::RecordList>("instanceIds"),
                field<&BranchInstancesRecord::instance_paths, Kind::TextList>("instancePaths"))

VORN_ROW_DEFINE(VornBranchArchiveEventData,
                field<&VornBranchArchiveEventData::name, Kind::Text>("name"))

VORN_ROW_DEFINE(VornBranchListBeginEventData,
                field<&VornBranchListBeginEventData::location, Kind::ValueSet>("location",
                                                                               Need::Required,
                                                                               &kBranchLocationSet))

using BranchListEntryRecord = VornBranchListEntryEventData;
// Need::Required is spelled out for location because the value set is the argument after it, and
// C++ cannot skip an argument in the middle; the other fields leave both to their defaults. The
// begin and end rows of the list use the same key and set, so a name added to kBranchLocationSet
// applies to all three.
VORN_ROW_DEFINE(VornBranchListEntryEventData,
                field<&BranchListEntryRecord::location, Kind::ValueSet>("location", Need::Required,
                                                                        &kBranchLocationSet),
                field<&BranchListEntryRecord::id, Kind::Id>("id"),
                field<&BranchListEntryRecord::name, Kind::Text>("name"),
                field<&BranchListEntryRecord::category, Kind::Text>("category"),
                field<&BranchListEntryRecord::latest, Kind::Hash>("latest"),
                field<&BranchListEntryRecord::stack, Kind::RecordList>("stack"),
                field<&BranchListEntryRecord::creator, Kind::Text>("creator"),
                field<&BranchListEntryRecord::created, Kind::U64>("created"),
                field<&BranchListEntryRecord::is_current, Kind::Bool>("isCurrent"),
                field<&BranchListEntryRecord::archived, Kind::Bool>("archived"))

VORN_ROW_DEFINE(VornBranchListEndEventData,
                field<&VornBranchListEndEventData::location, Kind::ValueSet>("location",
                                                                             Need::Required,
                                                                             &kBranchLocationSet),
                field<&VornBranchListEndEventData::count, Kind::U64>("count"))

using BranchInfoRecord = VornBranchInfoEventData;
// Not the list entry's row with additions: location and isCurrent are absent, and stack comes
// after created instead of before creator, so do not carry fields over by position. parent and
// branchPoint lie flat here as an Id and a Hash, the same two kinds that VornBranchPoint groups as
// branch and revision.
VORN_ROW_DEFINE(VornBranchInfoEventData, field<&BranchInfoRecord::id, Kind::Id>("id"),
                field<&BranchInfoRecord::name, Kind::Text>("name"),
                field<&BranchInfoRecord::category, Kind::Text>("category"),
                field<&BranchInfoRecord::latest, Kind::Hash>("latest"),
                field<&BranchInfoRecord::latest_remote, Kind::Hash>("latestRemote"),
                field<&BranchInfoRecord::parent, Kind::Id>("parent"),
                field<&BranchInfoRecord::branch_point, Kind::Hash>("branchPoint"),
                field<&BranchInfoRecord::creator, Kind::Text>("creator"),
                field<&BranchInfoRecord::created, Kind::U64>("created"),
                field<&BranchInfoRecord::stack, Kind::RecordList>("stack"),
                field<&BranchInfoRecord::archived, Kind::Bool>("archived"))

VORN_ROW_DEFINE(VornBranchLatestListEntryEventData,
                field<&VornBranchLatestListEntryEventData::branch, Kind::Id>("branch"),
                field<&VornBranchLatestListEntryEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornBranchProtectEventData,
                field<&VornBranchProtectEventData::name, Kind::Text>("name"))

VORN_ROW_DEFINE(VornBranchUnprotectEventData,
                field<&VornBranchUnprotectEventData::name, Kind::Text>("name"))

using BranchSwitchDataRecord = VornBranchSwitchData;
// The key is latestLocal here, where the list entry and info rows use latest, so code that looks
// up keys by name cannot share one spelling. All three hashes have the same kind; only the key
// tells them apart.
VORN_ROW_DEFINE(VornBranchSwitchData, field<&BranchSwitchDataRecord::id, Kind::Id>("id"),
                field<&BranchSwitchDataRecord::name, Kind::Text>("name"),
                field<&BranchSwitchDataRecord::latest_local, Kind::Hash>("latestLocal"),
                field<&BranchSwitchDataRecord::latest_remote, Kind::Hash>("latestRemote"),
                field<&BranchSwitchDataRecord::revision, Kind::Hash>("revision"),
                field<&BranchSwitchDataRecord::location, Kind::ValueSet>("location", Need::Required,
                                                                         &kBranchLocationSet))

VORN_ROW_DEFINE(VornBranchResetEventData, field<&VornBranchResetEventData::id, Kind::Id>("id"),
                field<&VornBranchResetEventData::name, Kind::Text>("name"),
                field<&VornBranchResetEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornBranchSwitchBeginEventData,
                field<&VornBranchSwitchBeginEventData::branch, Kind::Record>("branch"))

VORN_ROW_DEFINE(VornBranchSwitchEndEventData,
                field<&VornBranchSwitchEndEventData::branch, Kind::Record>("branch"))

using DiffNode = VornBranchDiffNodeData;
// fromPath has the same default need as path, whatever the action is: the row has no way to say
// that it matters for some actions only. action draws on the same set as the merge-into file row,
// so a change to kFileActionSet reaches both.
VORN_ROW_DEFINE(VornBranchDiffNodeData,
                field<&DiffNode::action, Kind::ValueSet>("action", Need::Required, &kFileActionSet),
                field<&DiffNode::path, Kind::Text>("path"),
                field<&DiffNode::automerged, Kind::Bool>("automerged"),
                field<&DiffNode::from_path, Kind::Text>("fromPath"))

// The two counts of a diff are sizes.
VORN_ROW_DEFINE(
    VornBranchDiffChangeBeginEventData,
    field<&VornBranchDiffChangeBeginEventData::changes_count, Kind::Usize>("changesCount"))

VORN_ROW_DEFINE(VornBranchDiffChangeEventData,
                field<&VornBranchDiffChangeEventData::change, Kind::Record>("change"))

VORN_ROW_DEFINE(
    VornBranchDiffConflictBeginEventData,
    field<&VornBranchDiffConflictBeginEventData::conflicts_count, Kind::Usize>("conflictsCount"))

VORN_ROW_DEFINE(
    VornBranchDiffConflictEventData,
    field<&VornBranchDiffConflictEventData::source_change, Kind::Record>("sourceChange"),
    field<&VornBranchDiffConflictEventData::target_change, Kind::Record>("targetChange"))

using LinkSkipped = VornBranchMergeLinkSkippedEventData;
// reason is a bare 8-bit number, at most 255, with no value set behind it. Unlike an action or a
// location, it is not matched against a list of names, so an unfamiliar code is left for the
// consumer to handle.
VORN_ROW_DEFINE(VornBranchMergeLinkSkippedEventData,
                field<&LinkSkipped::link_path, Kind::Text>("linkPath"),
                field<&LinkSkipped::repository, Kind::Id>("repository"),
                field<&LinkSkipped::reason, Kind::U8>("reason"))

using MergeIntoFile = VornBranchMergeIntoFileEventData;
// The three is... fields are independent booleans, and the row does not make them exclude each
// other. Code that switches on the type of entry should decide what it does when none or several
// are true.
VORN_ROW_DEFINE(VornBranchMergeIntoFileEventData, field<&MergeIntoFile::path, Kind::Text>("path"),
                field<&MergeIntoFile::action, Kind::ValueSet>("action", Need::Required,
                                                              &kFileActionSet),
                field<&MergeIntoFile::size, Kind::U64>("size"),
                field<&MergeIntoFile::is_file, Kind::Bool>("isFile"),
                field<&MergeIntoFile::is_directory, Kind::Bool>("isDirectory"),
                field<&MergeIntoFile::is_link, Kind::Bool>("isLink"))

// Unlike the file and sync counts, the fragment progress counts are 64-bit.
VORN_ROW_DEFINE(
    VornBranchMergeIntoFragmentProgressEventData,
    field<&VornBranchMergeIntoFragmentProgressEventData::complete, Kind::U64>("complete"),
    field<&VornBranchMergeIntoFragmentProgressEventData::count, Kind::U64>("count"))

VORN_ROW_DEFINE(
    VornBranchMergeIntoRevisionEventData,
    field<&VornBranchMergeIntoRevisionEventData::revision, Kind::Hash>("revision"),
    field<&VornBranchMergeIntoRevisionEventData::revision_number, Kind::U64>("revisionNumber"))

using Push = VornBranchPushEventData;
// The remote and local revisions share a kind, as do the two histories, so exchanging their keys
// would still give a row whose kinds match, and the check against the row would not notice.
// Compare member and key by eye when editing. The last key is flagLayer, and flagLink differs from
// the isLink of the merge-into file row.
VORN_ROW_DEFINE(VornBranchPushEventData, field<&Push::remote, Kind::Text>("remote"),
                field<&Push::repository, Kind::Id>("repository"),
                field<&Push::branch, Kind::Id>("branch"),
                field<&Push::branch_name, Kind::Text>("branchName"),
                field<&Push::remote_revision, Kind::Hash>("remoteRevision"),
                field<&Push::local_revision, Kind::Hash>("localRevision"),
                field<&Push::remote_history, Kind::U64>("remoteHistory"),
                field<&Push::local_history, Kind::U64>("localHistory"),
                field<&Push::flag_already_pushed, Kind::Bool>("flagAlreadyPushed"),
                field<&Push::flag_default, Kind::Bool>("flagDefault"),
                field<&Push::flag_link, Kind::Bool>("flagLink"),
                field<&Push::flag_layer, Kind::Bool>("flagLayer"))

using PushUpdateBegin = VornBranchPushRevisionUpdateBeginEventData;
// Only this begin row carries the parents. The end row has a single revision, so a consumer that
// reports the old and new parent on completion must keep them from here.
VORN_ROW_DEFINE(VornBranchPushRevisionUpdateBeginEventData,
                field<&PushUpdateBegin::revision, Kind::Hash>("revision"),
                field<&PushUpdateBegin::old_parent, Kind::Hash>("oldParent"),
                field<&PushUpdateBegin::new_parent, Kind::Hash>("newParent"))

VORN_ROW_DEFINE(VornBranchPushRevisionUpdateEndEventData,
                field<&VornBranchPushRevisionUpdateEndEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornBranchPushFragmentBeginEventData,
                field<&VornBranchPushFragmentBeginEventData::fragments, Kind::U64>("fragments"),
                field<&VornBranchPushFragmentBeginEventData::bytes_total, Kind::U64>("bytesTotal"))

using PushProgress = VornBranchPushFragmentProgressEventData;
// Two separate measures: complete out of count, and bytesTransferred out of bytesTotal. With 3 of
// 12 complete and 900 of 1000 bytes moved, one gives 25% and the other 90%, so never mix the
// pairs. An unsigned total may be 0, which a percentage has to allow for before dividing.
VORN_ROW_DEFINE(VornBranchPushFragmentProgressEventData,
                field<&PushProgress::complete, Kind::U64>("complete"),
                field<&PushProgress::count, Kind::U64>("count"),
                field<&PushProgress::bytes_transferred, Kind::U64>("bytesTransferred"),
                field<&PushProgress::bytes_total, Kind::U64>("bytesTotal"))

VORN_ROW_DEFINE(
    VornBranchPushFragmentEndEventData,
    field<&VornBranchPushFragmentEndEventData::fragments, Kind::U64>("fragments"),
    field<&VornBranchPushFragmentEndEventData::bytes_transferred, Kind::U64>("bytesTransferred"))

using PushCreateBegin = VornBranchPushBranchCreateBeginEventData;
// The ids appear at the beginning only. The matching end row holds just remoteRevision, so a
// consumer has to remember which repository and branch it was told about here.
VORN_ROW_DEFINE(VornBranchPushBranchCreateBeginEventData,
                field<&PushCreateBegin::repository, Kind::Id>("repository"),
                field<&PushCreateBegin::branch, Kind::Id>("branch"),
                field<&PushCreateBegin::local_revision, Kind::Hash>("localRevision"))

VORN_ROW_DEFINE(
    VornBranchPushBranchCreateEndEventData,
    field<&VornBranchPushBranchCreateEndEventData::remote_revision, Kind::Hash>("remoteRevision"))

using PushBegin = VornBranchPushRevisionPushBeginEventData;
// Gives both sides before the push, remote first and then local, in the order the main push row
// uses. The update row that follows has no ids, so repository and branch must be remembered from
// this one.
VORN_ROW_DEFINE(VornBranchPushRevisionPushBeginEventData,
                field<&PushBegin::repository, Kind::Id>("repository"),
                field<&PushBegin::branch, Kind::Id>("branch"),
                field<&PushBegin::remote_revision, Kind::Hash>("remoteRevision"),
                field<&PushBegin::local_revision, Kind::Hash>("localRevision"))

using PushUpdate = VornBranchPushRevisionPushUpdateEventData;
// Only the new revision comes with a number. The keys are oldRevision and newRevision, without the
// word Remote that the end row puts in its own, so the two rows cannot share a lookup.
VORN_ROW_DEFINE(VornBranchPushRevisionPushUpdateEventData,
                field<&PushUpdate::old_revision, Kind::Hash>("oldRevision"),
                field<&PushUpdate::new_revision, Kind::Hash>("newRevision"),
                field<&PushUpdate::new_revision_number, Kind::U64>("newRevisionNumber"))

using PushEnd = VornBranchPushRevisionPushEndEventData;
// Repeats repository and branch, so unlike an update it can be understood without the begin event.
// The old and new remote revisions are both hashes, and only their keys separate them; the number
// belongs to the new one.
VORN_ROW_DEFINE(VornBranchPushRevisionPushEndEventData,
                field<&PushEnd::repository, Kind::Id>("repository"),
                field<&PushEnd::branch, Kind::Id>("branch"),
                field<&PushEnd::old_remote_revision, Kind::Hash>("oldRemoteRevision"),
                field<&PushEnd::new_remote_revision, Kind::Hash>("newRemoteRevision"),
                field<&PushEnd::new_remote_revision_number, Kind::U64>("newRemoteRevisionNumber"),
                field<&PushEnd::message, Kind::Text>("message"),
                field<&PushEnd::fast_forward_merged, Kind::Bool>("fastForwardMerged"))

}  // namespace vorn::event
