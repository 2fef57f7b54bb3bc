/*
 * Fixes the external shape of event records for staging, layers, links, locks, metadata,
 * dependencies, repositories and revisions. It holds no procedural logic: a row ties a struct to
 * an ordered list of fields, and a field joins a member pointer, a Kind and the name used outside
 * the program. Some event families are split between row files. For example, the begin and
 * revision rows for unstage are here while its file, progress and end rows are in file_rows.cpp,
 * and the dependency resolve item and the sync target, file and progress rows are in
 * repository_rows.cpp.
 */
#include "vorn/event/file_repository_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

// Position matters as well as name, so repository stays ahead of revision, matching the unstage
// revision row. Renaming the C++ member leaves the quoted name untouched, and changing the quoted
// name alters the record even though the code still compiles. Look up a Kind per row instead of
// inferring it from the field name: revision is a Hash here but Text in
// VornRevisionResolveEventData, and remote is Bool in the immutable store query but U8 in that
// resolve row. Yes/no values vary too, with reused a Bool and forced a U8. Counts are Usize in
// some rows and U64 in others.
VORN_ROW_DEFINE(VornFileStageRevisionEventData,
                field<&VornFileStageRevisionEventData::repository, Kind::Id>("repository"),
                field<&VornFileStageRevisionEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornFileUnstageBeginEventData,
                field<&VornFileUnstageBeginEventData::path_count, Kind::Usize>("pathCount"))

VORN_ROW_DEFINE(VornFileUnstageRevisionEventData,
                field<&VornFileUnstageRevisionEventData::repository, Kind::Id>("repository"),
                field<&VornFileUnstageRevisionEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornLayerAddEventData,
                field<&VornLayerAddEventData::target_path, Kind::Text>("targetPath"),
                field<&VornLayerAddEventData::source_repository, Kind::Id>("sourceRepository"),
                field<&VornLayerAddEventData::source_path, Kind::Text>("sourcePath"),
                field<&VornLayerAddEventData::metadata, Kind::Text>("metadata"),
                field<&VornLayerAddEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornLayerEntryEventData,
                field<&VornLayerEntryEventData::target_path, Kind::Text>("targetPath"),
                field<&VornLayerEntryEventData::source_repository, Kind::Id>("sourceRepository"),
                field<&VornLayerEntryEventData::source_path, Kind::Text>("sourcePath"),
                field<&VornLayerEntryEventData::metadata, Kind::Text>("metadata"),
                field<&VornLayerEntryEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornLayerRemoveEventData,
                field<&VornLayerRemoveEventData::target_path, Kind::Text>("targetPath"),
                field<&VornLayerRemoveEventData::source_repository, Kind::Id>("sourceRepository"),
                field<&VornLayerRemoveEventData::source_path, Kind::Text>("sourcePath"),
                field<&VornLayerRemoveEventData::revision, Kind::Hash>("revision"),
                field<&VornLayerRemoveEventData::forced, Kind::U8>("forced"),
                field<&VornLayerRemoveEventData::purged, Kind::U8>("purged"),
                field<&VornLayerRemoveEventData::file_count, Kind::U64>("fileCount"),
                field<&VornLayerRemoveEventData::directory_count, Kind::U64>("directoryCount"),
                field<&VornLayerRemoveEventData::modified_count, Kind::U64>("modifiedCount"))

VORN_ROW_DEFINE(
    VornLayerStagedEntryEventData,
    field<&VornLayerStagedEntryEventData::target_path, Kind::Text>("targetPath"),
    field<&VornLayerStagedEntryEventData::source_repository, Kind::Id>("sourceRepository"),
    field<&VornLayerStagedEntryEventData::staged_file_count, Kind::U64>("stagedFileCount"))

VORN_ROW_DEFINE(VornLinkBranchCreateEventData,
                field<&VornLinkBranchCreateEventData::link_path, Kind::Text>("linkPath"),
                field<&VornLinkBranchCreateEventData::link_repository, Kind::Id>("linkRepository"),
                field<&VornLinkBranchCreateEventData::branch, Kind::Id>("branch"),
                field<&VornLinkBranchCreateEventData::revision, Kind::Hash>("revision"),
                field<&VornLinkBranchCreateEventData::reused, Kind::Bool>("reused"))

VORN_ROW_DEFINE(VornLinkChangeEventData,
                field<&VornLinkChangeEventData::link_path, Kind::Text>("linkPath"),
                field<&VornLinkChangeEventData::link_repository, Kind::Id>("linkRepository"),
                field<&VornLinkChangeEventData::branch, Kind::Id>("branch"),
                field<&VornLinkChangeEventData::revision, Kind::Hash>("revision"),
                field<&VornLinkChangeEventData::action, Kind::ValueSet>("action", Need::Required,
                                                                        &kFileActionSet))

VORN_ROW_DEFINE(VornLinkEntryEventData, field<&VornLinkEntryEventData::link, Kind::Id>("link"),
                field<&VornLinkEntryEventData::link_node, Kind::U32>("linkNode"),
                field<&VornLinkEntryEventData::link_path, Kind::Text>("linkPath"),
                field<&VornLinkEntryEventData::source_node, Kind::U32>("sourceNode"),
                field<&VornLinkEntryEventData::source_path, Kind::Text>("sourcePath"),
                field<&VornLinkEntryEventData::branch, Kind::Id>("branch"),
                field<&VornLinkEntryEventData::tracking, Kind::Bool>("tracking"),
                field<&VornLinkEntryEventData::revision, Kind::Hash>("revision"),
                field<&VornLinkEntryEventData::flags, Kind::U32>("flags"))

VORN_ROW_DEFINE(VornLinkInfoEventData, field<&VornLinkInfoEventData::entry, Kind::Record>("entry"),
                field<&VornLinkInfoEventData::remote_revision, Kind::Hash>("remoteRevision"),
                field<&VornLinkInfoEventData::staged_state, Kind::ValueSet>("stagedState",
                                                                            Need::Required,
                                                                            &kStagedStateSet),
                field<&VornLinkInfoEventData::staged_file_count, Kind::U64>("stagedFileCount"))

VORN_ROW_DEFINE(VornLockFileAcquireBeginEventData,
                field<&VornLockFileAcquireBeginEventData::count, Kind::U64>("count"),
                field<&VornLockFileAcquireBeginEventData::ignored, Kind::U8>("ignored"))

VORN_ROW_DEFINE(VornLockFileAcquireEventData,
                field<&VornLockFileAcquireEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornLockFileStatusBeginEventData,
                field<&VornLockFileStatusBeginEventData::count, Kind::U64>("count"))

VORN_ROW_DEFINE(VornLockFileQueryBeginEventData,
                field<&VornLockFileQueryBeginEventData::count, Kind::U64>("count"))

VORN_ROW_DEFINE(VornLockFileQueryEventData,
                field<&VornLockFileQueryEventData::branch, Kind::Id>("branch"),
                field<&VornLockFileQueryEventData::path, Kind::Text>("path"),
                field<&VornLockFileQueryEventData::owner, Kind::Text>("owner"),
                field<&VornLockFileQueryEventData::locked_at, Kind::U64>("lockedAt"))

VORN_ROW_DEFINE(VornLockFileReleaseBeginEventData,
                field<&VornLockFileReleaseBeginEventData::count, Kind::U64>("count"),
                field<&VornLockFileReleaseBeginEventData::not_found, Kind::U8>("notFound"))

VORN_ROW_DEFINE(VornLockFileReleaseEventData,
                field<&VornLockFileReleaseEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornMetadataClearFileEventData,
                field<&VornMetadataClearFileEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornMetadataClearRevisionEventData,
                field<&VornMetadataClearRevisionEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornPathIgnoreEventData, field<&VornPathIgnoreEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornDependencyResolveBeginEventData,
                field<&VornDependencyResolveBeginEventData::root_count, Kind::U64>("rootCount"))

VORN_ROW_DEFINE(
    VornDependencyResolveEndEventData,
    field<&VornDependencyResolveEndEventData::resolved_count, Kind::U64>("resolvedCount"))

VORN_ROW_DEFINE(
    VornRepositoryDataEventData,
    field<&VornRepositoryDataEventData::remote_url, Kind::Text>("remoteUrl"),
    field<&VornRepositoryDataEventData::id, Kind::Id>("id"),
    field<&VornRepositoryDataEventData::name, Kind::Text>("name"),
    field<&VornRepositoryDataEventData::description, Kind::Text>("description"),
    field<&VornRepositoryDataEventData::default_branch, Kind::Id>("defaultBranch"),
    field<&VornRepositoryDataEventData::default_branch_name, Kind::Text>("defaultBranchName"),
    field<&VornRepositoryDataEventData::creator, Kind::Text>("creator"),
    field<&VornRepositoryDataEventData::created, Kind::U64>("created"))

VORN_ROW_DEFINE(VornRepositoryConfigGetEventData,
                field<&VornRepositoryConfigGetEventData::key, Kind::Text>("key"),
                field<&VornRepositoryConfigGetEventData::value, Kind::Text>("value"))

VORN_ROW_DEFINE(VornRepositoryListEntryEventData,
                field<&VornRepositoryListEntryEventData::id, Kind::Id>("id"),
                field<&VornRepositoryListEntryEventData::name, Kind::Text>("name"))

VORN_ROW_DEFINE(VornRepositoryInstanceEventData,
                field<&VornRepositoryInstanceEventData::instance_id, Kind::Record>("instanceId"),
                field<&VornRepositoryInstanceEventData::path, Kind::Text>("path"),
                field<&VornRepositoryInstanceEventData::branch_name, Kind::Text>("branchName"),
                field<&VornRepositoryInstanceEventData::branch, Kind::Id>("branch"),
                field<&VornRepositoryInstanceEventData::revision, Kind::Hash>("revision"),
                field<&VornRepositoryInstanceEventData::stale, Kind::U8>("stale"))

VORN_ROW_DEFINE(VornRepositoryVerifyStateBeginEventData,
                field<&VornRepositoryVerifyStateBeginEventData::unused, Kind::U32>("unused"))

VORN_ROW_DEFINE(VornRepositoryVerifyStateEndEventData,
                field<&VornRepositoryVerifyStateEndEventData::healed_staged_state, Kind::Hash>(
                    "healedStagedState"))

VORN_ROW_DEFINE(
    VornRepositoryVerifyFragmentRemoteEventData,
    field<&VornRepositoryVerifyFragmentRemoteEventData::address_hash, Kind::Hash>("addressHash"),
    field<&VornRepositoryVerifyFragmentRemoteEventData::address_context, Kind::Id>(
        "addressContext"),
    field<&VornRepositoryVerifyFragmentRemoteEventData::corrupted, Kind::U8>("corrupted"),
    field<&VornRepositoryVerifyFragmentRemoteEventData::healed, Kind::U8>("healed"),
    field<&VornRepositoryVerifyFragmentRemoteEventData::error, Kind::Text>("error"))

VORN_ROW_DEFINE(VornRepositoryStatusCountEventData,
                field<&VornRepositoryStatusCountEventData::directories, Kind::U64>("directories"),
                field<&VornRepositoryStatusCountEventData::files, Kind::U64>("files"))

VORN_ROW_DEFINE(
    VornRepositoryStatusSummaryEventData,
    field<&VornRepositoryStatusSummaryEventData::adds, Kind::U64>("adds"),
    field<&VornRepositoryStatusSummaryEventData::deletes, Kind::U64>("deletes"),
    field<&VornRepositoryStatusSummaryEventData::modifies, Kind::U64>("modifies"),
    field<&VornRepositoryStatusSummaryEventData::moves, Kind::U64>("moves"),
    field<&VornRepositoryStatusSummaryEventData::copies, Kind::U64>("copies"),
    field<&VornRepositoryStatusSummaryEventData::hash_checks, Kind::U64>("hashChecks"),
    field<&VornRepositoryStatusSummaryEventData::mtime_matches, Kind::U64>("mtimeMatches"))

VORN_ROW_DEFINE(
    VornRepositoryStoreImmutableQueryEventData,
    field<&VornRepositoryStoreImmutableQueryEventData::address, Kind::Address>("address"),
    field<&VornRepositoryStoreImmutableQueryEventData::remote, Kind::Bool>("remote"),
    field<&VornRepositoryStoreImmutableQueryEventData::status, Kind::U32>("status"),
    field<&VornRepositoryStoreImmutableQueryEventData::payload, Kind::Bool>("payload"),
    field<&VornRepositoryStoreImmutableQueryEventData::subfragment, Kind::Bool>("subfragment"),
    field<&VornRepositoryStoreImmutableQueryEventData::flags, Kind::U32>("flags"),
    field<&VornRepositoryStoreImmutableQueryEventData::payload_size, Kind::U32>("payloadSize"),
    field<&VornRepositoryStoreImmutableQueryEventData::content_size, Kind::U64>("contentSize"))

VORN_ROW_DEFINE(VornRevisionInfoEventData,
                field<&VornRevisionInfoEventData::repository, Kind::Id>("repository"),
                field<&VornRevisionInfoEventData::revision, Kind::Hash>("revision"),
                field<&VornRevisionInfoEventData::revision_number, Kind::U64>("revisionNumber"),
                field<&VornRevisionInfoEventData::parent, Kind::ParentPair>("parent"))

VORN_ROW_DEFINE(VornRevisionInfoDeltaEventData,
                field<&VornRevisionInfoDeltaEventData::path, Kind::Text>("path"),
                field<&VornRevisionInfoDeltaEventData::size, Kind::U64>("size"),
                field<&VornRevisionInfoDeltaEventData::action, Kind::ValueSet>("action",
                                                                               Need::Required,
                                                                               &kFileActionSet),
                field<&VornRevisionInfoDeltaEventData::flag_modify, Kind::Bool>("flagModify"),
                field<&VornRevisionInfoDeltaEventData::flag_merged, Kind::Bool>("flagMerged"),
                field<&VornRevisionInfoDeltaEventData::flag_file, Kind::Bool>("flagFile"))

VORN_ROW_DEFINE(VornRevisionDiffFileEventData,
                field<&VornRevisionDiffFileEventData::path, Kind::Text>("path"),
                field<&VornRevisionDiffFileEventData::action, Kind::ValueSet>("action",
                                                                              Need::Required,
                                                                              &kFileActionSet),
                field<&VornRevisionDiffFileEventData::old_is_file, Kind::U8>("oldIsFile"),
                field<&VornRevisionDiffFileEventData::new_is_file, Kind::U8>("newIsFile"),
                field<&VornRevisionDiffFileEventData::old_address, Kind::Address>("oldAddress"),
                field<&VornRevisionDiffFileEventData::new_address, Kind::Address>("newAddress"),
                field<&VornRevisionDiffFileEventData::from_path, Kind::Text>("fromPath"))

VORN_ROW_DEFINE(VornRevisionFindEventData,
                field<&VornRevisionFindEventData::signature, Kind::Hash>("signature"))

VORN_ROW_DEFINE(VornRevisionHistoryEventData,
                field<&VornRevisionHistoryEventData::repository, Kind::Id>("repository"),
                field<&VornRevisionHistoryEventData::branch, Kind::Id>("branch"))

VORN_ROW_DEFINE(
    VornRevisionHistoryEntryEventData,
    field<&VornRevisionHistoryEntryEventData::revision, Kind::Hash>("revision"),
    field<&VornRevisionHistoryEntryEventData::revision_number, Kind::U64>("revisionNumber"),
    field<&VornRevisionHistoryEntryEventData::parent, Kind::ParentPair>("parent"))

VORN_ROW_DEFINE(VornRevisionRestoreFileBeginEventData,
                field<&VornRevisionRestoreFileBeginEventData::count, Kind::Usize>("count"))

VORN_ROW_DEFINE(VornRevisionRestoreFileEventData,
                field<&VornRevisionRestoreFileEventData::path, Kind::Text>("path"),
                field<&VornRevisionRestoreFileEventData::action, Kind::ValueSet>("action",
                                                                                 Need::Required,
                                                                                 &kFileActionSet),
                field<&VornRevisionRestoreFileEventData::size, Kind::U64>("size"),
                field<&VornRevisionRestoreFileEventData::is_file, Kind::Bool>("isFile"),
                field<&VornRevisionRestoreFileEventData::is_directory, Kind::Bool>("isDirectory"),
                field<&VornRevisionRestoreFileEventData::is_module, Kind::Bool>("isModule"))

VORN_ROW_DEFINE(VornRevisionRestoreFileEndEventData,
                field<&VornRevisionRestoreFileEndEventData::count, Kind::Usize>("count"))

VORN_ROW_DEFINE(
    VornRevisionRestoreFragmentBeginEventData,
    field<&VornRevisionRestoreFragmentBeginEventData::fragments, Kind::U64>("fragments"))

VORN_ROW_DEFINE(
    VornRevisionRestoreFragmentProgressEventData,
    field<&VornRevisionRestoreFragmentProgressEventData::complete, Kind::U64>("complete"),
    field<&VornRevisionRestoreFragmentProgressEventData::count, Kind::U64>("count"))

VORN_ROW_DEFINE(VornRevisionRestoreFragmentEndEventData,
                field<&VornRevisionRestoreFragmentEndEventData::fragments, Kind::U64>("fragments"))

VORN_ROW_DEFINE(
    VornRevisionRestoreRevisionEventData,
    field<&VornRevisionRestoreRevisionEventData::revision, Kind::Hash>("revision"),
    field<&VornRevisionRestoreRevisionEventData::revision_number, Kind::U64>("revisionNumber"))

VORN_ROW_DEFINE(VornRevisionRestoreSyncBeginEventData,
                field<&VornRevisionRestoreSyncBeginEventData::count, Kind::Usize>("count"))

VORN_ROW_DEFINE(VornRevisionRestoreSyncEndEventData,
                field<&VornRevisionRestoreSyncEndEventData::count, Kind::Usize>("count"))

VORN_ROW_DEFINE(VornRevisionResolveEventData,
                field<&VornRevisionResolveEventData::repository, Kind::Id>("repository"),
                field<&VornRevisionResolveEventData::branch, Kind::Id>("branch"),
                field<&VornRevisionResolveEventData::revision, Kind::Text>("revision"),
                field<&VornRevisionResolveEventData::revision_number, Kind::U64>("revisionNumber"),
                field<&VornRevisionResolveEventData::remote, Kind::U8>("remote"),
                field<&VornRevisionResolveEventData::local, Kind::U8>("local"))

VORN_ROW_DEFINE(
    VornRevisionSyncRevisionEventData,
    field<&VornRevisionSyncRevisionEventData::branch, Kind::Id>("branch"),
    field<&VornRevisionSyncRevisionEventData::revision, Kind::Hash>("revision"),
    field<&VornRevisionSyncRevisionEventData::revision_number, Kind::U64>("revisionNumber"),
    field<&VornRevisionSyncRevisionEventData::flag_merge, Kind::Bool>("flagMerge"),
    field<&VornRevisionSyncRevisionEventData::flag_conflict, Kind::Bool>("flagConflict"))

VORN_ROW_DEFINE(
    VornRevisionBisectEventData,
    field<&VornRevisionBisectEventData::start_revision_number, Kind::U64>("startRevisionNumber"),
    field<&VornRevisionBisectEventData::target_revision_number, Kind::U64>("targetRevisionNumber"),
    field<&VornRevisionBisectEventData::end_revision_number, Kind::U64>("endRevisionNumber"),
    field<&VornRevisionBisectEventData::done, Kind::Bool>("done"))

}  // namespace vorn::event
