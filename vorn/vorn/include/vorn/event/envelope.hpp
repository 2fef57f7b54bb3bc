#pragma once

// The event envelope: a VornEvent travels as {"tagName": <variant name>, "data": <record>},
// the members in either order (others skipped), or as [<variant name>, <record>]. The 230
// variants in their declaration order; the position is the in-process tag.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/json/pull_reader.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/record_row.hpp"
#include "vorn/json_writer.hpp"

namespace vorn::event {

inline constexpr std::size_t kEventVariantCount = 230;

inline constexpr std::array<std::string_view, kEventVariantCount> kEventNames{
    "progress",
    "error",
    "complete",
    "metadata",
    "log",
    "end",
    "maintenance",
    "authUrl",
    "authUserInfo",
    "authUserToken",
    "authIdentity",
    "branchCreate",
    "branchMultipleInstance",
    "branchArchive",
    "branchListBegin",
    "branchListEntry",
    "branchListEnd",
    "branchMergeAbortBegin",
    "branchMergeAbortEnd",
    "branchInfo",
    "branchDiffBegin",
    "branchDiffChangeBegin",
    "branchDiffChange",
    "branchDiffChangeEnd",
    "branchDiffConflictBegin",
    "branchDiffConflict",
    "branchDiffConflictEnd",
    "branchDiffEnd",
    "branchLatestListEntry",
    "branchMergeConflictFile",
    "branchMergeLinkSkipped",
    "branchMergeUnresolveFile",
    "branchMergeUnresolveRevision",
    "branchMergeIntoFileBegin",
    "branchMergeIntoFile",
    "branchMergeIntoFileEnd",
    "branchMergeIntoFragmentBegin",
    "branchMergeIntoFragmentProgress",
    "branchMergeIntoFragmentEnd",
    "branchMergeIntoRevision",
    "branchMergeIntoSyncBegin",
    "branchMergeIntoSyncEnd",
    "branchMergeResolveFile",
    "branchMergeResolveRevision",
    "branchMergeStartBegin",
    "branchMergeStartEnd",
    "cherryPickStartBegin",
    "cherryPickStartEnd",
    "cherryPickAbortBegin",
    "cherryPickAbortEnd",
    "cherryPickConflictFile",
    "cherryPickUnresolveFile",
    "cherryPickUnresolveRevision",
    "cherryPickResolveFile",
    "cherryPickResolveRevision",
    "revertStartBegin",
    "revertStartEnd",
    "revertAbortBegin",
    "revertAbortEnd",
    "revertResolveFile",
    "revertResolveRevision",
    "revertConflictFile",
    "revertUnresolveFile",
    "revertUnresolveRevision",
    "branchProtect",
    "branchPush",
    "branchPushRevisionUpdateBegin",
    "branchPushRevisionUpdateEnd",
    "branchPushFragmentBegin",
    "branchPushFragmentProgress",
    "branchPushFragmentEnd",
    "branchPushBranchCreateBegin",
    "branchPushBranchCreateEnd",
    "branchPushRevisionPushBegin",
    "branchPushRevisionPushUpdate",
    "branchPushRevisionPushEnd",
    "branchReset",
    "branchSwitchBegin",
    "branchSwitchEnd",
    "branchUnprotect",
    "fileInfo",
    "fileDiff",
    "fileHash",
    "fileHistory",
    "fileWrite",
    "fileObliterate",
    "fileDump",
    "fileDependencyAddBegin",
    "fileDependencyAddEntry",
    "fileDependencyAddEnd",
    "fileDependencyRemoveBegin",
    "fileDependencyRemoveEntry",
    "fileDependencyRemoveEnd",
    "fileDependencyListBegin",
    "fileDependencyListFile",
    "fileDependencyListEntry",
    "fileDependencyListFileEnd",
    "fileDependencyListEnd",
    "fileResetBegin",
    "fileResetProgress",
    "fileResetEnd",
    "fileResetFile",
    "filterExclude",
    "fileStageBegin",
    "fileStageProgress",
    "fileStageEnd",
    "fileStageRevision",
    "fileStageFile",
    "fileUnstageBegin",
    "fileUnstageProgress",
    "fileUnstageEnd",
    "fileUnstageRevision",
    "fileUnstageFile",
    "fragmentWrite",
    "layerAdd",
    "layerEntry",
    "layerRemove",
    "layerStagedEntry",
    "linkBranchCreate",
    "linkChange",
    "linkEntry",
    "linkInfo",
    "lockFileAcquireBegin",
    "lockFileAcquire",
    "lockFileStatusBegin",
    "lockFileStatus",
    "lockFileQueryBegin",
    "lockFileQuery",
    "lockFileReleaseBegin",
    "lockFileRelease",
    "metadataClearFile",
    "metadataClearRevision",
    "pathIgnore",
    "repositoryCreate",
    "repositoryCloneBegin",
    "repositoryCloneProgress",
    "repositoryCloneEnd",
    "dependencyResolveBegin",
    "dependencyResolveItem",
    "dependencyResolveEnd",
    "repositoryData",
    "repositoryConfigGet",
    "repositoryDumpBegin",
    "repositoryDumpEnd",
    "repositoryListEntry",
    "repositoryInstance",
    "repositoryVerifyStateBegin",
    "repositoryVerifyStateEnd",
    "repositoryVerifyFragment",
    "repositoryVerifyFragmentMatch",
    "repositoryVerifyFragmentRemote",
    "repositoryStateDump",
    "repositoryStateDumpNode",
    "repositoryStatusRevision",
    "repositoryStatusFile",
    "repositoryStatusCount",
    "repositoryStatusSummary",
    "repositoryStoreImmutableQuery",
    "revisionCommitBegin",
    "revisionCommitProgress",
    "revisionCommitEnd",
    "revisionCommitRevision",
    "revisionInfo",
    "revisionInfoDelta",
    "revisionDiffFile",
    "revisionFind",
    "revisionHistory",
    "revisionHistoryEntry",
    "revisionRestoreFileBegin",
    "revisionRestoreFile",
    "revisionRestoreFileEnd",
    "revisionRestoreFragmentBegin",
    "revisionRestoreFragmentProgress",
    "revisionRestoreFragmentEnd",
    "revisionRestoreRevision",
    "revisionRestoreSyncBegin",
    "revisionRestoreSyncEnd",
    "revisionResolve",
    "revisionSyncTarget",
    "revisionSyncFile",
    "revisionSyncProgress",
    "revisionSyncRevision",
    "revisionBisect",
    "notificationBranchCreated",
    "notificationBranchDeleted",
    "notificationBranchPushed",
    "notificationResourceLocked",
    "notificationResourceUnlocked",
    "notificationSubscribed",
    "notificationUnsubscribed",
    "sharedStoreCreate",
    "sharedStoreInfo",
    "linkStagedEntry",
    "storageOpened",
    "storagePutItemComplete",
    "storageGetHeader",
    "storageGetData",
    "storageGetItemComplete",
    "storageGetMetadataItemComplete",
    "storageCopyItemComplete",
    "storageObliterateItemComplete",
    "storageUploadItemComplete",
    "revisionTreeLoaded",
    "revisionTreeResolvePathComplete",
    "revisionTreeChild",
    "revisionTreeNodeInfo",
    "revisionTreeNodePath",
    "revisionTreeAddComplete",
    "revisionTreeDeleteComplete",
    "revisionTreeModifyComplete",
    "revisionTreeMoveComplete",
    "revisionTreeMetadataSetComplete",
    "revisionTreeMetadataGetComplete",
    "revisionTreeCommitComplete",
    "revisionTreeCloseComplete",
    "revisionTreeListChildrenBegin",
    "revisionTreeInfo",
    "storageMutableLoadItemComplete",
    "storageMutableStoreItemComplete",
    "storageMutableCompareAndSwapItemComplete",
    "storageMutableListEntry",
    "storageMutableListItemComplete",
    "evictionBegin",
    "evictionProgress",
    "evictionEnd",
    "compactionBegin",
    "compactionProgress",
    "compactionEnd",
    "revisionTreeBatchComplete",
    "revisionTreeMetadataClearComplete",
};

// The number of fields of each variant's record, in the same order.
inline constexpr std::array<std::uint8_t, kEventVariantCount> kEventFieldCounts{
    1, 2,  2,  2, 5,  1, 1, 1,  2,  6,  6, 3, 3, 1, 1, 10, 2, 2, 1, 11, 1, 1, 1,  1, 1, 2, 1, 1, 2,
    1, 3,  1,  2, 1,  6, 1, 1,  2,  1,  2, 1, 1, 1, 2, 3,  3, 3, 3, 2,  1, 1, 1,  2, 1, 2, 3, 3, 2,
    1, 1,  2,  1, 1,  2, 1, 12, 3,  1,  2, 4, 2, 3, 1, 4,  3, 7, 3, 1,  1, 1, 14, 3, 3, 8, 1, 3, 5,
    2, 3,  1,  2, 3,  1, 1, 2,  3,  1,  1, 1, 1, 1, 3, 2,  1, 1, 1, 2,  3, 1, 1,  1, 2, 2, 2, 5, 5,
    9, 3,  5,  5, 9,  4, 2, 1,  1,  3,  1, 4, 2, 1, 1, 1,  1, 3, 4, 1,  3, 1, 3,  1, 8, 2, 2, 1, 2,
    6, 1,  1,  9, 11, 5, 4, 8,  17, 13, 2, 7, 8, 1, 1, 1,  6, 4, 6, 7,  1, 2, 3,  1, 6, 1, 1, 2, 1,
    2, 1,  1,  6, 10, 4, 9, 5,  4,  1,  1, 4, 3, 3, 1, 1,  1, 4, 3, 1,  5, 3, 4,  3, 4, 6, 7, 4, 1,
    5, 10, 13, 5, 3,  3, 3, 3,  2,  4,  4, 2, 4, 8, 3, 2,  3, 3, 2, 1,  1, 1, 1,  1, 1, 2, 3,
};

// The variant named `name` (compared byte for byte), if any.
std::optional<std::uint32_t> event_index(std::string_view name);

// The row of the variant's record; null for a variant whose row is not built yet (its data
// is then only checked to be well-formed JSON).
const RecordRow* event_row(std::uint32_t index);

// One decoded event: its variant and its record's bytes as they stand in the message,
// checked against the variant's row. Decode the record from `data` with decode_record in
// `mode` (Buffered when "data" came before "tagName").
struct EventView {
  std::uint32_t index = 0;
  std::string_view name;
  std::string_view data;
  Mode mode = Mode::Direct;
};

// Reads a VornEvent at the reader. A record that fails its row fails the event.
std::expected<EventView, facilities::json::JsonError> read_event(
    facilities::json::PullReader& reader, Mode mode = Mode::Direct);

// One reply message of the service (JSON form): {"Event": <VornEvent>} or
// {"ApiResult": <i32>}, alone in the payload.
struct ServiceMessageView {
  enum class Kind { Event, ApiResult } kind = Kind::ApiResult;
  EventView event;
  std::int32_t result = 0;
};
std::expected<ServiceMessageView, DecodeError> decode_service_message(std::string_view payload);

// The envelope around an encoded record: {"tagName":"<name>","data":<record_json>}.
std::string event_envelope(std::uint32_t index, std::string_view record_json);

// The record of variant T in its envelope, byte for byte as the emitters write it.
template <HasRow T>
std::expected<std::string, JsonWriteError> encode_event(const T& record) {
  auto data = encode_record(record);
  if (!data) return std::unexpected(data.error());
  return event_envelope(T::kTag, *data);
}

}  // namespace vorn::event
