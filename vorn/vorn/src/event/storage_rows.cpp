#include "vorn/event/storage_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

// The put record's two flags are 0 when absent; the byte view of a data run never decodes.
using NotificationBranchCreated = VornNotificationBranchCreatedEventData;
VORN_ROW_DEFINE(VornNotificationBranchCreatedEventData,
                field<&NotificationBranchCreated::branch, Kind::Id>("branch"))

using NotificationBranchDeleted = VornNotificationBranchDeletedEventData;
VORN_ROW_DEFINE(VornNotificationBranchDeletedEventData,
                field<&NotificationBranchDeleted::branch, Kind::Id>("branch"))

using NotificationBranchPushed = VornNotificationBranchPushedEventData;
VORN_ROW_DEFINE(VornNotificationBranchPushedEventData,
                field<&NotificationBranchPushed::revision, Kind::Hash>("revision"),
                field<&NotificationBranchPushed::revision_number, Kind::U64>("revisionNumber"),
                field<&NotificationBranchPushed::branch, Kind::Id>("branch"),
                field<&NotificationBranchPushed::user_id, Kind::Text>("userId"))

using NotificationResourceLocked = VornNotificationResourceLockedEventData;
VORN_ROW_DEFINE(VornNotificationResourceLockedEventData,
                field<&NotificationResourceLocked::user_id, Kind::Text>("userId"),
                field<&NotificationResourceLocked::branch, Kind::Id>("branch"),
                field<&NotificationResourceLocked::paths, Kind::TextList>("paths"))

using NotificationResourceUnlocked = VornNotificationResourceUnlockedEventData;
VORN_ROW_DEFINE(VornNotificationResourceUnlockedEventData,
                field<&NotificationResourceUnlocked::user_id, Kind::Text>("userId"),
                field<&NotificationResourceUnlocked::branch, Kind::Id>("branch"),
                field<&NotificationResourceUnlocked::paths, Kind::TextList>("paths"))

using NotificationSubscribed = VornNotificationSubscribedEventData;
VORN_ROW_DEFINE(VornNotificationSubscribedEventData,
                field<&NotificationSubscribed::repository, Kind::Id>("repository"))

using NotificationUnsubscribed = VornNotificationUnsubscribedEventData;
VORN_ROW_DEFINE(VornNotificationUnsubscribedEventData,
                field<&NotificationUnsubscribed::repository, Kind::Id>("repository"))

using SharedStoreCreate = VornSharedStoreCreateEventData;
VORN_ROW_DEFINE(VornSharedStoreCreateEventData, field<&SharedStoreCreate::path, Kind::Text>("path"))

using SharedStoreInfo = VornSharedStoreInfoEventData;
VORN_ROW_DEFINE(VornSharedStoreInfoEventData,
                field<&SharedStoreInfo::use_automatically, Kind::U8>("useAutomatically"),
                field<&SharedStoreInfo::remote_urls, Kind::TextList>("remoteUrls"),
                field<&SharedStoreInfo::paths, Kind::TextList>("paths"),
                field<&SharedStoreInfo::exists, Kind::ByteList>("exists"))

using LinkStagedEntry = VornLinkStagedEntryEventData;
VORN_ROW_DEFINE(VornLinkStagedEntryEventData, field<&LinkStagedEntry::path, Kind::Text>("path"),
                field<&LinkStagedEntry::repository, Kind::Id>("repository"),
                field<&LinkStagedEntry::staged_file_count, Kind::U64>("stagedFileCount"))

using StorageOpened = VornStorageOpenedEventData;
VORN_ROW_DEFINE(VornStorageOpenedEventData, field<&StorageOpened::handle_id, Kind::U64>("handleId"))

using StoragePutItemComplete = VornStoragePutItemCompleteEventData;
VORN_ROW_DEFINE(
    VornStoragePutItemCompleteEventData, field<&StoragePutItemComplete::id, Kind::U64>("id"),
    field<&StoragePutItemComplete::address, Kind::Address>("address"),
    field<&StoragePutItemComplete::error_code, Kind::ValueSet>("errorCode", Need::Required,
                                                               &kStorageErrorCodeSet),
    field<&StoragePutItemComplete::stored_local, Kind::U8>("storedLocal", Need::Default),
    field<&StoragePutItemComplete::stored_remote, Kind::U8>("storedRemote", Need::Default))

using StorageGetHeader = VornStorageGetHeaderEventData;
VORN_ROW_DEFINE(VornStorageGetHeaderEventData, field<&StorageGetHeader::id, Kind::U64>("id"),
                field<&StorageGetHeader::address, Kind::Address>("address"),
                field<&StorageGetHeader::size_content, Kind::U64>("sizeContent"))

using StorageGetData = VornStorageGetDataEventData;
VORN_ROW_DEFINE(VornStorageGetDataEventData, field<&StorageGetData::id, Kind::U64>("id"),
                field<&StorageGetData::address, Kind::Address>("address"),
                field<&StorageGetData::offset, Kind::U64>("offset"),
                field<&StorageGetData::bytes, Kind::ByteView>("bytes"))

using StorageGetItemComplete = VornStorageGetItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageGetItemCompleteEventData,
                field<&StorageGetItemComplete::id, Kind::U64>("id"),
                field<&StorageGetItemComplete::address, Kind::Address>("address"),
                field<&StorageGetItemComplete::error_code, Kind::ValueSet>("errorCode",
                                                                           Need::Required,
                                                                           &kStorageErrorCodeSet))

using StorageGetMetadataItemComplete = VornStorageGetMetadataItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageGetMetadataItemCompleteEventData,
                field<&StorageGetMetadataItemComplete::id, Kind::U64>("id"),
                field<&StorageGetMetadataItemComplete::address, Kind::Address>("address"),
                field<&StorageGetMetadataItemComplete::fragment, Kind::Record>("fragment"),
                field<&StorageGetMetadataItemComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using StorageCopyItemComplete = VornStorageCopyItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageCopyItemCompleteEventData,
                field<&StorageCopyItemComplete::id, Kind::U64>("id"),
                field<&StorageCopyItemComplete::source_partition, Kind::Id>("sourcePartition"),
                field<&StorageCopyItemComplete::target_partition, Kind::Id>("targetPartition"),
                field<&StorageCopyItemComplete::source_address, Kind::Address>("sourceAddress"),
                field<&StorageCopyItemComplete::target_context, Kind::Id>("targetContext"),
                field<&StorageCopyItemComplete::error_code, Kind::ValueSet>("errorCode",
                                                                            Need::Required,
                                                                            &kStorageErrorCodeSet))

using StorageObliterateItemComplete = VornStorageObliterateItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageObliterateItemCompleteEventData,
                field<&StorageObliterateItemComplete::id, Kind::U64>("id"),
                field<&StorageObliterateItemComplete::address, Kind::Address>("address"),
                field<&StorageObliterateItemComplete::local_success, Kind::U8>("localSuccess"),
                field<&StorageObliterateItemComplete::remote_success, Kind::U8>("remoteSuccess"),
                field<&StorageObliterateItemComplete::local_skipped, Kind::U8>("localSkipped"),
                field<&StorageObliterateItemComplete::remote_skipped, Kind::U8>("remoteSkipped"),
                field<&StorageObliterateItemComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using StorageUploadItemComplete = VornStorageUploadItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageUploadItemCompleteEventData,
                field<&StorageUploadItemComplete::id, Kind::U64>("id"),
                field<&StorageUploadItemComplete::address, Kind::Address>("address"),
                field<&StorageUploadItemComplete::already_durable, Kind::U8>("alreadyDurable"),
                field<&StorageUploadItemComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeLoaded = VornRevisionTreeLoadedEventData;
VORN_ROW_DEFINE(VornRevisionTreeLoadedEventData,
                field<&RevisionTreeLoaded::handle_id, Kind::U64>("handleId"))

using RevisionTreeResolvePathComplete = VornRevisionTreeResolvePathCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeResolvePathCompleteEventData,
                field<&RevisionTreeResolvePathComplete::id, Kind::U64>("id"),
                field<&RevisionTreeResolvePathComplete::node_id, Kind::U32>("nodeId"),
                field<&RevisionTreeResolvePathComplete::repository, Kind::Id>("repository"),
                field<&RevisionTreeResolvePathComplete::revision, Kind::Hash>("revision"),
                field<&RevisionTreeResolvePathComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeChild = VornRevisionTreeChildEventData;
VORN_ROW_DEFINE(VornRevisionTreeChildEventData, field<&RevisionTreeChild::id, Kind::U64>("id"),
                field<&RevisionTreeChild::node_id, Kind::U32>("nodeId"),
                field<&RevisionTreeChild::name, Kind::Text>("name"),
                field<&RevisionTreeChild::parent_id, Kind::U32>("parentId"),
                field<&RevisionTreeChild::kind, Kind::U32>("kind"),
                field<&RevisionTreeChild::staged_action, Kind::U32>("stagedAction"),
                field<&RevisionTreeChild::mode, Kind::U16>("mode"),
                field<&RevisionTreeChild::size, Kind::U64>("size"),
                field<&RevisionTreeChild::address, Kind::Address>("address"),
                field<&RevisionTreeChild::error_code, Kind::ValueSet>("errorCode", Need::Required,
                                                                      &kStorageErrorCodeSet))

using RevisionTreeNodeInfo = VornRevisionTreeNodeInfoEventData;
VORN_ROW_DEFINE(VornRevisionTreeNodeInfoEventData,
                field<&RevisionTreeNodeInfo::id, Kind::U64>("id"),
                field<&RevisionTreeNodeInfo::node_id, Kind::U32>("nodeId"),
                field<&RevisionTreeNodeInfo::repository, Kind::Id>("repository"),
                field<&RevisionTreeNodeInfo::revision, Kind::Hash>("revision"),
                field<&RevisionTreeNodeInfo::name, Kind::Text>("name"),
                field<&RevisionTreeNodeInfo::parent_id, Kind::U32>("parentId"),
                field<&RevisionTreeNodeInfo::kind, Kind::U32>("kind"),
                field<&RevisionTreeNodeInfo::staged_action, Kind::U32>("stagedAction"),
                field<&RevisionTreeNodeInfo::mode, Kind::U16>("mode"),
                field<&RevisionTreeNodeInfo::size, Kind::U64>("size"),
                field<&RevisionTreeNodeInfo::address, Kind::Address>("address"),
                field<&RevisionTreeNodeInfo::file_id, Kind::Id>("fileId"),
                field<&RevisionTreeNodeInfo::error_code, Kind::ValueSet>("errorCode",
                                                                         Need::Required,
                                                                         &kStorageErrorCodeSet))

using RevisionTreeNodePath = VornRevisionTreeNodePathEventData;
VORN_ROW_DEFINE(VornRevisionTreeNodePathEventData,
                field<&RevisionTreeNodePath::id, Kind::U64>("id"),
                field<&RevisionTreeNodePath::repository, Kind::Id>("repository"),
                field<&RevisionTreeNodePath::revision, Kind::Hash>("revision"),
                field<&RevisionTreeNodePath::path, Kind::Text>("path"),
                field<&RevisionTreeNodePath::error_code, Kind::ValueSet>("errorCode",
                                                                         Need::Required,
                                                                         &kStorageErrorCodeSet))

using RevisionTreeAddComplete = VornRevisionTreeAddCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeAddCompleteEventData,
                field<&RevisionTreeAddComplete::entry_id, Kind::U64>("entryId"),
                field<&RevisionTreeAddComplete::node_id, Kind::U32>("nodeId"),
                field<&RevisionTreeAddComplete::error_code, Kind::ValueSet>("errorCode",
                                                                            Need::Required,
                                                                            &kStorageErrorCodeSet))

using RevisionTreeDeleteComplete = VornRevisionTreeDeleteCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeDeleteCompleteEventData,
                field<&RevisionTreeDeleteComplete::entry_id, Kind::U64>("entryId"),
                field<&RevisionTreeDeleteComplete::node_count, Kind::U64>("nodeCount"),
                field<&RevisionTreeDeleteComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeModifyComplete = VornRevisionTreeModifyCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeModifyCompleteEventData,
                field<&RevisionTreeModifyComplete::entry_id, Kind::U64>("entryId"),
                field<&RevisionTreeModifyComplete::node_id, Kind::U32>("nodeId"),
                field<&RevisionTreeModifyComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeMoveComplete = VornRevisionTreeMoveCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeMoveCompleteEventData,
                field<&RevisionTreeMoveComplete::entry_id, Kind::U64>("entryId"),
                field<&RevisionTreeMoveComplete::node_id, Kind::U32>("nodeId"),
                field<&RevisionTreeMoveComplete::error_code, Kind::ValueSet>("errorCode",
                                                                             Need::Required,
                                                                             &kStorageErrorCodeSet))

using RevisionTreeMetadataSetComplete = VornRevisionTreeMetadataSetCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeMetadataSetCompleteEventData,
                field<&RevisionTreeMetadataSetComplete::entry_id, Kind::U64>("entryId"),
                field<&RevisionTreeMetadataSetComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeMetadataGetComplete = VornRevisionTreeMetadataGetCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeMetadataGetCompleteEventData,
                field<&RevisionTreeMetadataGetComplete::entry_id, Kind::U64>("entryId"),
                field<&RevisionTreeMetadataGetComplete::key, Kind::Text>("key"),
                field<&RevisionTreeMetadataGetComplete::value, Kind::Tagged>("value"),
                field<&RevisionTreeMetadataGetComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeCommitComplete = VornRevisionTreeCommitCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeCommitCompleteEventData,
                field<&RevisionTreeCommitComplete::id, Kind::U64>("id"),
                field<&RevisionTreeCommitComplete::revision_hash, Kind::Hash>("revisionHash"),
                field<&RevisionTreeCommitComplete::new_tip_hash, Kind::Hash>("newTipHash"),
                field<&RevisionTreeCommitComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeCloseComplete = VornRevisionTreeCloseCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeCloseCompleteEventData,
                field<&RevisionTreeCloseComplete::id, Kind::U64>("id"),
                field<&RevisionTreeCloseComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeListChildrenBegin = VornRevisionTreeListChildrenBeginEventData;
VORN_ROW_DEFINE(VornRevisionTreeListChildrenBeginEventData,
                field<&RevisionTreeListChildrenBegin::id, Kind::U64>("id"),
                field<&RevisionTreeListChildrenBegin::repository, Kind::Id>("repository"),
                field<&RevisionTreeListChildrenBegin::revision, Kind::Hash>("revision"),
                field<&RevisionTreeListChildrenBegin::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeInfo = VornRevisionTreeInfoEventData;
VORN_ROW_DEFINE(VornRevisionTreeInfoEventData, field<&RevisionTreeInfo::id, Kind::U64>("id"),
                field<&RevisionTreeInfo::repository, Kind::Id>("repository"),
                field<&RevisionTreeInfo::revision, Kind::Hash>("revision"),
                field<&RevisionTreeInfo::parent, Kind::ParentPair>("parent"),
                field<&RevisionTreeInfo::creation_timestamp, Kind::I64>("creationTimestamp"),
                field<&RevisionTreeInfo::author_identity, Kind::Text>("authorIdentity"),
                field<&RevisionTreeInfo::metadata_key_count, Kind::U32>("metadataKeyCount"),
                field<&RevisionTreeInfo::error_code, Kind::ValueSet>("errorCode", Need::Required,
                                                                     &kStorageErrorCodeSet))

using StorageMutableLoadItemComplete = VornStorageMutableLoadItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageMutableLoadItemCompleteEventData,
                field<&StorageMutableLoadItemComplete::id, Kind::U64>("id"),
                field<&StorageMutableLoadItemComplete::value, Kind::Hash>("value"),
                field<&StorageMutableLoadItemComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using StorageMutableStoreItemComplete = VornStorageMutableStoreItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageMutableStoreItemCompleteEventData,
                field<&StorageMutableStoreItemComplete::id, Kind::U64>("id"),
                field<&StorageMutableStoreItemComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using StorageMutableCompareAndSwapItemComplete =
    VornStorageMutableCompareAndSwapItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageMutableCompareAndSwapItemCompleteEventData,
                field<&StorageMutableCompareAndSwapItemComplete::id, Kind::U64>("id"),
                field<&StorageMutableCompareAndSwapItemComplete::previous, Kind::Hash>("previous"),
                field<&StorageMutableCompareAndSwapItemComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using StorageMutableListEntry = VornStorageMutableListEntryEventData;
VORN_ROW_DEFINE(VornStorageMutableListEntryEventData,
                field<&StorageMutableListEntry::id, Kind::U64>("id"),
                field<&StorageMutableListEntry::key, Kind::Hash>("key"),
                field<&StorageMutableListEntry::value, Kind::Hash>("value"))

using StorageMutableListItemComplete = VornStorageMutableListItemCompleteEventData;
VORN_ROW_DEFINE(VornStorageMutableListItemCompleteEventData,
                field<&StorageMutableListItemComplete::id, Kind::U64>("id"),
                field<&StorageMutableListItemComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using EvictionBegin = VornEvictionBeginEventData;
VORN_ROW_DEFINE(VornEvictionBeginEventData,
                field<&EvictionBegin::target_fragments, Kind::U64>("targetFragments"))

using EvictionProgress = VornEvictionProgressEventData;
VORN_ROW_DEFINE(VornEvictionProgressEventData,
                field<&EvictionProgress::evicted, Kind::U64>("evicted"))

using EvictionEnd = VornEvictionEndEventData;
VORN_ROW_DEFINE(VornEvictionEndEventData,
                field<&EvictionEnd::total_evicted, Kind::U64>("totalEvicted"))

using CompactionBegin = VornCompactionBeginEventData;
VORN_ROW_DEFINE(VornCompactionBeginEventData,
                field<&CompactionBegin::target_bytes, Kind::U64>("targetBytes"))

using CompactionProgress = VornCompactionProgressEventData;
VORN_ROW_DEFINE(VornCompactionProgressEventData,
                field<&CompactionProgress::compacted_bytes, Kind::U64>("compactedBytes"))

using CompactionEnd = VornCompactionEndEventData;
VORN_ROW_DEFINE(VornCompactionEndEventData,
                field<&CompactionEnd::total_compacted_bytes, Kind::U64>("totalCompactedBytes"))

using RevisionTreeBatchComplete = VornRevisionTreeBatchCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeBatchCompleteEventData,
                field<&RevisionTreeBatchComplete::batch_id, Kind::U64>("batchId"),
                field<&RevisionTreeBatchComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

using RevisionTreeMetadataClearComplete = VornRevisionTreeMetadataClearCompleteEventData;
VORN_ROW_DEFINE(VornRevisionTreeMetadataClearCompleteEventData,
                field<&RevisionTreeMetadataClearComplete::entry_id, Kind::U64>("entryId"),
                field<&RevisionTreeMetadataClearComplete::removed, Kind::U8>("removed"),
                field<&RevisionTreeMetadataClearComplete::error_code, Kind::ValueSet>(
                    "errorCode", Need::Required, &kStorageErrorCodeSet))

}  // namespace vorn::event
