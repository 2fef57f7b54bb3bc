/*
 * Lays out the larger repository records: state dumps, status, fragment verification and sync,
 * together with repository creation and resolved dependency items. Field order, kind and outside
 * name are set per row, and short aliases keep the member pointers readable without changing the
 * struct named to the macro. The rows do not share one convention for flags or for the order of
 * number and hash, so a pattern seen in one should not be carried to the next. The begin and end
 * rows for dependency resolution are in file_repository_rows.cpp.
 */
#include "vorn/event/repository_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

// The begin row identifies what is dumped, by repository and then revision. The end row below
// repeats neither, so a consumer has to remember them from the begin record.
VORN_ROW_DEFINE(VornRepositoryDumpBeginEventData,
                field<&VornRepositoryDumpBeginEventData::repository, Kind::Id>("repository"),
                field<&VornRepositoryDumpBeginEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornRepositoryDumpEndEventData,
                field<&VornRepositoryDumpEndEventData::unused, Kind::U32>("unused"))

// The number comes before the revision.
using StateDump = VornRepositoryStateDumpEventData;
// With revision number 7, the sequence form starts with 7, then the revision hash, the tree hash
// and the tree size. The sync target and status rows put the hash before its number.
VORN_ROW_DEFINE(VornRepositoryStateDumpEventData,
                field<&StateDump::revision_number, Kind::U64>("revisionNumber"),
                field<&StateDump::revision, Kind::Hash>("revision"),
                field<&StateDump::tree_hash, Kind::Hash>("treeHash"),
                field<&StateDump::tree_size, Kind::U64>("treeSize"))

using DumpNode = VornRepositoryStateDumpNodeEventData;
// Links to the parent and sibling are U32 values of the same kind as id. Mode and flags are U16,
// so neither can exceed 65535 in this record, whereas flags in the fragment match row is U32.
VORN_ROW_DEFINE(VornRepositoryStateDumpNodeEventData, field<&DumpNode::name, Kind::Text>("name"),
                field<&DumpNode::id, Kind::U32>("id"),
                field<&DumpNode::parent, Kind::U32>("parent"),
                field<&DumpNode::sibling, Kind::U32>("sibling"),
                field<&DumpNode::mode, Kind::U16>("mode"),
                field<&DumpNode::size, Kind::U64>("size"),
                field<&DumpNode::flags, Kind::U16>("flags"),
                field<&DumpNode::type_data, Kind::Text>("typeData"))

// The five flags are integers on the wire, not booleans.
using StatusRevision = VornRepositoryStatusRevisionEventData;
// Hashes and numbers do not simply alternate. The current, local and remote revisions are each
// followed by a number, but the staged, merged and merged-parent-branch revisions have none, so
// three hashes sit together between the first number and the local revision.
VORN_ROW_DEFINE(
    VornRepositoryStatusRevisionEventData,
    field<&StatusRevision::repository, Kind::Id>("repository"),
    field<&StatusRevision::branch, Kind::Id>("branch"),
    field<&StatusRevision::branch_name, Kind::Text>("branchName"),
    field<&StatusRevision::revision, Kind::Hash>("revision"),
    field<&StatusRevision::revision_number, Kind::U64>("revisionNumber"),
    field<&StatusRevision::revision_staged, Kind::Hash>("revisionStaged"),
    field<&StatusRevision::revision_merged, Kind::Hash>("revisionMerged"),
    field<&StatusRevision::revision_merged_parent_branch, Kind::Hash>("revisionMergedParentBranch"),
    field<&StatusRevision::revision_local, Kind::Hash>("revisionLocal"),
    field<&StatusRevision::revision_local_number, Kind::U64>("revisionLocalNumber"),
    field<&StatusRevision::revision_remote, Kind::Hash>("revisionRemote"),
    field<&StatusRevision::revision_remote_number, Kind::U64>("revisionRemoteNumber"),
    field<&StatusRevision::is_local_ahead, Kind::U8>("isLocalAhead"),
    field<&StatusRevision::is_remote_ahead, Kind::U8>("isRemoteAhead"),
    field<&StatusRevision::remote_available, Kind::U8>("remoteAvailable"),
    field<&StatusRevision::remote_authorized, Kind::U8>("remoteAuthorized"),
    field<&StatusRevision::remote_branch_exist, Kind::U8>("remoteBranchExist"))

using StatusFile = VornRepositoryStatusFileEventData;
// Unlike the status revision row, the eight flags here are Bool. Action and type each name their
// own value set, and the two must not be swapped. The source path comes last, as in the file reset
// row and not as in the stage row.
VORN_ROW_DEFINE(VornRepositoryStatusFileEventData, field<&StatusFile::path, Kind::Text>("path"),
                field<&StatusFile::size, Kind::U64>("size"),
                field<&StatusFile::action, Kind::ValueSet>("action", Need::Required,
                                                           &kFileActionSet),
                field<&StatusFile::type, Kind::ValueSet>("type", Need::Required, &kNodeTypeSet),
                field<&StatusFile::flag_staged, Kind::Bool>("flagStaged"),
                field<&StatusFile::flag_merged, Kind::Bool>("flagMerged"),
                field<&StatusFile::flag_conflict, Kind::Bool>("flagConflict"),
                field<&StatusFile::flag_conflict_unresolved, Kind::Bool>("flagConflictUnresolved"),
                field<&StatusFile::flag_conflict_automerged, Kind::Bool>("flagConflictAutomerged"),
                field<&StatusFile::flag_conflict_mine, Kind::Bool>("flagConflictMine"),
                field<&StatusFile::flag_conflict_theirs, Kind::Bool>("flagConflictTheirs"),
                field<&StatusFile::flag_dirty, Kind::Bool>("flagDirty"),
                field<&StatusFile::from_path, Kind::Text>("fromPath"))

VORN_ROW_DEFINE(VornRevisionSyncFileEventData,
                field<&VornRevisionSyncFileEventData::path, Kind::Text>("path"),
                field<&VornRevisionSyncFileEventData::size, Kind::U64>("size"),
                field<&VornRevisionSyncFileEventData::action, Kind::ValueSet>("action",
                                                                              Need::Required,
                                                                              &kFileActionSet),
                field<&VornRevisionSyncFileEventData::flag_file, Kind::U8>("flagFile"))

VORN_ROW_DEFINE(VornRepositoryCreateEventData,
                field<&VornRepositoryCreateEventData::id, Kind::Id>("id"),
                field<&VornRepositoryCreateEventData::name, Kind::Text>("name"),
                field<&VornRepositoryCreateEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornDependencyResolveItemEventData,
                field<&VornDependencyResolveItemEventData::source, Kind::Text>("source"),
                field<&VornDependencyResolveItemEventData::target, Kind::Text>("target"),
                field<&VornDependencyResolveItemEventData::tags, Kind::TextList>("tags"))

using FragmentMatch = VornRepositoryVerifyFragmentMatchEventData;
// The address is split into a hash followed by its context, not a single Kind::Address. The
// content size is U64 while the payload size is U32, which tops out at 4294967295. The pack offset
// comes before the pack file it goes with.
VORN_ROW_DEFINE(VornRepositoryVerifyFragmentMatchEventData,
                field<&FragmentMatch::slot, Kind::U32>("slot"),
                field<&FragmentMatch::index, Kind::U32>("index"),
                field<&FragmentMatch::repository, Kind::Id>("repository"),
                field<&FragmentMatch::address_hash, Kind::Hash>("addressHash"),
                field<&FragmentMatch::address_context, Kind::Id>("addressContext"),
                field<&FragmentMatch::flags, Kind::U32>("flags"),
                field<&FragmentMatch::size_payload, Kind::U32>("sizePayload"),
                field<&FragmentMatch::size_content, Kind::U64>("sizeContent"),
                field<&FragmentMatch::pack_offset, Kind::U32>("packOffset"),
                field<&FragmentMatch::pack_file, Kind::U32>("packFile"),
                field<&FragmentMatch::last_access, Kind::U64>("lastAccess"))

// "packfileEntryCount" with a lower-case f.
using VerifyFragment = VornRepositoryVerifyFragmentEventData;
// The match count and the list of matches are independent members, and nothing in this row derives
// one from the other, so whoever fills the struct must keep them in agreement. The error text
// follows the nested list.
VORN_ROW_DEFINE(VornRepositoryVerifyFragmentEventData,
                field<&VerifyFragment::hash, Kind::Hash>("hash"),
                field<&VerifyFragment::group_index, Kind::U32>("groupIndex"),
                field<&VerifyFragment::bucket_index, Kind::U32>("bucketIndex"),
                field<&VerifyFragment::index_path, Kind::Text>("indexPath"),
                field<&VerifyFragment::entry_count, Kind::U32>("entryCount"),
                field<&VerifyFragment::packfile_entry_count, Kind::U32>("packfileEntryCount"),
                field<&VerifyFragment::match_count, Kind::U32>("matchCount"),
                field<&VerifyFragment::matches, Kind::RecordList>("matches"),
                field<&VerifyFragment::error, Kind::Text>("error"))

// `remote` is a text here; the two flags are integers.
using SyncTarget = VornRevisionSyncTargetEventData;
// The field named "remote" is a U8 in VornRevisionResolveEventData, so the two rows cannot share a
// decoder for it. Source and target are each a hash followed by its number, the reverse of the
// state dump row.
VORN_ROW_DEFINE(VornRevisionSyncTargetEventData, field<&SyncTarget::remote, Kind::Text>("remote"),
                field<&SyncTarget::repository, Kind::Id>("repository"),
                field<&SyncTarget::branch, Kind::Id>("branch"),
                field<&SyncTarget::branch_name, Kind::Text>("branchName"),
                field<&SyncTarget::source_revision, Kind::Hash>("sourceRevision"),
                field<&SyncTarget::source_revision_number, Kind::U64>("sourceRevisionNumber"),
                field<&SyncTarget::target_revision, Kind::Hash>("targetRevision"),
                field<&SyncTarget::target_revision_number, Kind::U64>("targetRevisionNumber"),
                field<&SyncTarget::is_latest, Kind::U8>("isLatest"),
                field<&SyncTarget::local, Kind::U8>("local"))

using SyncProgress = VornRevisionSyncProgressEventData;
// File counts are Usize and byte counts U64. The update and delete counts and the updated bytes
// are each followed directly by their total; automerge and conflict have no total, so no ratio can
// be worked out for them.
VORN_ROW_DEFINE(VornRevisionSyncProgressEventData,
                field<&SyncProgress::file_update, Kind::Usize>("fileUpdate"),
                field<&SyncProgress::file_update_total, Kind::Usize>("fileUpdateTotal"),
                field<&SyncProgress::file_delete, Kind::Usize>("fileDelete"),
                field<&SyncProgress::file_delete_total, Kind::Usize>("fileDeleteTotal"),
                field<&SyncProgress::file_automerge, Kind::Usize>("fileAutomerge"),
                field<&SyncProgress::file_conflict, Kind::Usize>("fileConflict"),
                field<&SyncProgress::bytes_update, Kind::U64>("bytesUpdate"),
                field<&SyncProgress::bytes_update_total, Kind::U64>("bytesUpdateTotal"),
                field<&SyncProgress::discovery_complete, Kind::Bool>("discoveryComplete"))

}  // namespace vorn::event
