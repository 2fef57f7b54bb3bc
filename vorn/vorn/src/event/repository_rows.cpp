#include "vorn/event/repository_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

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
