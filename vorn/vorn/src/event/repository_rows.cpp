#include "vorn/event/repository_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

VORN_ROW_DEFINE(VornRepositoryDumpBeginEventData,
                field<&VornRepositoryDumpBeginEventData::repository, Kind::Id>("repository"),
                field<&VornRepositoryDumpBeginEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornRepositoryDumpEndEventData,
                field<&VornRepositoryDumpEndEventData::unused, Kind::U32>("unused"))

// The number comes before the revision.
using StateDump = VornRepositoryStateDumpEventData;
VORN_ROW_DEFINE(VornRepositoryStateDumpEventData,
                field<&StateDump::revision_number, Kind::U64>("revisionNumber"),
                field<&StateDump::revision, Kind::Hash>("revision"),
                field<&StateDump::tree_hash, Kind::Hash>("treeHash"),
                field<&StateDump::tree_size, Kind::U64>("treeSize"))

using DumpNode = VornRepositoryStateDumpNodeEventData;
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

}  // namespace vorn::event
