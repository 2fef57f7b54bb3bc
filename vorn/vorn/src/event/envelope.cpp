/*
 * Turns JSON text into checked event views and builds the envelope text for an outgoing record. A
 * compile-time table maps a variant index to the getter of its row; event_row looks a row up
 * there, and check_record uses it to decode a record once, purely as validation. read_event wraps
 * that check around the tag and data envelope, and decode_service_message adds the outer object
 * that holds either an event or a result number. The views carry the record's data and not a
 * decoded struct, so a consumer still has to read the record through its row.
 */
#include "vorn/event/envelope.hpp"

#include <memory>
#include <unordered_map>

#include "event/adjacent_reader.hpp"
#include "vorn/event/branch_rows.hpp"
#include "vorn/event/common_rows.hpp"
#include "vorn/event/file_repository_rows.hpp"
#include "vorn/event/file_rows.hpp"
#include "vorn/event/repository_rows.hpp"
#include "vorn/event/storage_rows.hpp"

namespace vorn::event {

namespace fj = facilities::json;

namespace {

// Every record with a row names its variant as the table does.
template <class... R>
constexpr std::array<const RecordRow& (*)(), kEventVariantCount> rows_of() {
  // Compares each listed type's kName with the name stored at its kTag, so a tag that points at
  // another variant's slot stops the build. A type that is left out of the list isn't noticed
  // here; its slot just stays null.
  static_assert(((kEventNames[R::kTag] == R::kName) && ...),
                "a record's variant name and tag disagree with the variant table");
  // Value-initialising sets each slot to null, which event_row later reads as "no row". The tag
  // picks the slot, so the order of the type list has no effect. Only the address of get is taken,
  // never its result, which lets the table be constexpr although the getters are defined in other
  // source files.
  std::array<const RecordRow& (*)(), kEventVariantCount> rows{};
  ((rows[R::kTag] = &RowFor<R>::get), ...);
  return rows;
}

// The variants whose records have rows so far; the others are added with their rows.
constexpr auto kRows = rows_of<
    base::VornProgressEventData, base::VornErrorEventData, base::VornCompleteEventData,
    base::VornMetadataEventData, base::VornLogEventData, base::VornEndEventData,
    base::VornMaintenanceEventData, base::VornFileInfoEventData, base::VornFileDiffEventData,
    base::VornFileHashEventData, base::VornFileHistoryEventData, base::VornFileWriteEventData,
    base::VornFileObliterateEventData, base::VornFileDumpEventData,
    base::VornFileDependencyAddBeginEventData, base::VornFileDependencyAddEntryEventData,
    base::VornFileDependencyAddEndEventData, base::VornFileDependencyRemoveBeginEventData,
    base::VornFileDependencyRemoveEntryEventData, base::VornFileDependencyRemoveEndEventData,
    base::VornFileDependencyListBeginEventData, base::VornFileDependencyListFileEventData,
    base::VornFileDependencyListEntryEventData, base::VornFileDependencyListFileEndEventData,
    base::VornFileDependencyListEndEventData, base::VornFileResetBeginEventData,
    base::VornFileResetProgressEventData, base::VornFileResetEndEventData,
    base::VornFileResetFileEventData, base::VornFilterExcludeEventData,
    base::VornFileStageBeginEventData, base::VornFileStageProgressEventData,
    base::VornFileStageEndEventData, base::VornFileUnstageProgressEventData,
    base::VornFileUnstageEndEventData, base::VornRepositoryCloneProgressEventData,
    base::VornRepositoryCloneEndEventData, base::VornRepositoryCloneBeginEventData,
    base::VornRevisionCommitProgressEventData, base::VornRevisionCommitEndEventData,
    base::VornFileStageFileEventData, base::VornFileUnstageFileEventData,
    base::VornFragmentWriteEventData, base::VornRepositoryStatusRevisionEventData,
    base::VornRepositoryStatusFileEventData, base::VornRevisionSyncFileEventData,
    base::VornRevisionCommitBeginEventData, base::VornRevisionCommitRevisionEventData,
    base::VornRepositoryDumpBeginEventData, base::VornRepositoryDumpEndEventData,
    base::VornRepositoryStateDumpEventData, base::VornRepositoryStateDumpNodeEventData,
    base::VornLockFileStatusEventData, base::VornRepositoryCreateEventData,
    base::VornDependencyResolveItemEventData, base::VornRepositoryVerifyFragmentEventData,
    base::VornRepositoryVerifyFragmentMatchEventData, base::VornRevisionSyncTargetEventData,
    base::VornNotificationBranchCreatedEventData, base::VornNotificationBranchDeletedEventData,
    base::VornNotificationBranchPushedEventData, base::VornNotificationResourceLockedEventData,
    base::VornNotificationResourceUnlockedEventData, base::VornNotificationSubscribedEventData,
    base::VornNotificationUnsubscribedEventData, base::VornSharedStoreCreateEventData,
    base::VornSharedStoreInfoEventData, base::VornLinkStagedEntryEventData,
    base::VornStorageOpenedEventData, base::VornStoragePutItemCompleteEventData,
    base::VornStorageGetHeaderEventData, base::VornStorageGetDataEventData,
    base::VornStorageGetItemCompleteEventData, base::VornStorageGetMetadataItemCompleteEventData,
    base::VornStorageCopyItemCompleteEventData, base::VornStorageObliterateItemCompleteEventData,
    base::VornStorageUploadItemCompleteEventData, base::VornRevisionTreeLoadedEventData,
    base::VornRevisionTreeResolvePathCompleteEventData, base::VornRevisionTreeChildEventData,
    base::VornRevisionTreeNodeInfoEventData, base::VornRevisionTreeNodePathEventData,
    base::VornRevisionTreeAddCompleteEventData, base::VornRevisionTreeDeleteCompleteEventData,
    base::VornRevisionTreeModifyCompleteEventData, base::VornRevisionTreeMoveCompleteEventData,
    base::VornRevisionTreeMetadataSetCompleteEventData,
    base::VornRevisionTreeMetadataGetCompleteEventData,
    base::VornRevisionTreeCommitCompleteEventData, base::VornRevisionTreeCloseCompleteEventData,
    base::VornRevisionTreeListChildrenBeginEventData, base::VornRevisionTreeInfoEventData,
    base::VornStorageMutableLoadItemCompleteEventData,
    base::VornStorageMutableStoreItemCompleteEventData,
    base::VornStorageMutableCompareAndSwapItemCompleteEventData,
    base::VornStorageMutableListEntryEventData, base::VornStorageMutableListItemCompleteEventData,
    base::VornEvictionBeginEventData, base::VornEvictionProgressEventData,
    base::VornEvictionEndEventData, base::VornCompactionBeginEventData,
    base::VornCompactionProgressEventData, base::VornCompactionEndEventData,
    base::VornRevisionTreeBatchCompleteEventData,
    base::VornRevisionTreeMetadataClearCompleteEventData, base::VornAuthUrlEventData,
    base::VornAuthUserInfoEventData, base::VornAuthUserTokenEventData,
    base::VornAuthIdentityEventData, base::VornBranchCreateEventData,
    base::VornBranchMultipleInstanceEventData, base::VornBranchArchiveEventData,
    base::VornBranchListBeginEventData, base::VornBranchListEntryEventData,
    base::VornBranchListEndEventData, base::VornBranchInfoEventData,
    base::VornBranchLatestListEntryEventData, base::VornBranchProtectEventData,
    base::VornBranchUnprotectEventData, base::VornBranchResetEventData,
    base::VornBranchSwitchBeginEventData, base::VornBranchSwitchEndEventData,
    base::VornRevisionSyncProgressEventData, base::VornBranchMergeAbortBeginEventData,
    base::VornBranchMergeAbortEndEventData, base::VornBranchDiffBeginEventData,
    base::VornBranchDiffChangeBeginEventData, base::VornBranchDiffChangeEventData,
    base::VornBranchDiffChangeEndEventData, base::VornBranchDiffConflictBeginEventData,
    base::VornBranchDiffConflictEventData, base::VornBranchDiffConflictEndEventData,
    base::VornBranchDiffEndEventData, base::VornBranchMergeConflictFileEventData,
    base::VornBranchMergeLinkSkippedEventData, base::VornBranchMergeUnresolveFileEventData,
    base::VornBranchMergeUnresolveRevisionEventData, base::VornBranchMergeIntoFileBeginEventData,
    base::VornBranchMergeIntoFileEventData, base::VornBranchMergeIntoFileEndEventData,
    base::VornBranchMergeIntoFragmentBeginEventData,
    base::VornBranchMergeIntoFragmentProgressEventData,
    base::VornBranchMergeIntoFragmentEndEventData, base::VornBranchMergeIntoRevisionEventData,
    base::VornBranchMergeIntoSyncBeginEventData, base::VornBranchMergeIntoSyncEndEventData,
    base::VornBranchMergeResolveFileEventData, base::VornBranchMergeResolveRevisionEventData,
    base::VornBranchMergeStartBeginEventData, base::VornBranchMergeStartEndEventData,
    base::VornCherryPickStartBeginEventData, base::VornCherryPickStartEndEventData,
    base::VornCherryPickAbortBeginEventData, base::VornCherryPickAbortEndEventData,
    base::VornCherryPickConflictFileEventData, base::VornCherryPickUnresolveFileEventData,
    base::VornCherryPickUnresolveRevisionEventData, base::VornCherryPickResolveFileEventData,
    base::VornCherryPickResolveRevisionEventData, base::VornRevertStartBeginEventData,
    base::VornRevertStartEndEventData, base::VornRevertAbortBeginEventData,
    base::VornRevertAbortEndEventData, base::VornRevertResolveFileEventData,
    base::VornRevertResolveRevisionEventData, base::VornRevertConflictFileEventData,
    base::VornRevertUnresolveFileEventData, base::VornRevertUnresolveRevisionEventData,
    base::VornBranchPushEventData, base::VornBranchPushRevisionUpdateBeginEventData,
    base::VornBranchPushRevisionUpdateEndEventData, base::VornBranchPushFragmentBeginEventData,
    base::VornBranchPushFragmentProgressEventData, base::VornBranchPushFragmentEndEventData,
    base::VornBranchPushBranchCreateBeginEventData, base::VornBranchPushBranchCreateEndEventData,
    base::VornBranchPushRevisionPushBeginEventData, base::VornBranchPushRevisionPushUpdateEventData,
    base::VornBranchPushRevisionPushEndEventData, base::VornFileStageRevisionEventData,
    base::VornFileUnstageBeginEventData, base::VornFileUnstageRevisionEventData,
    base::VornLayerAddEventData, base::VornLayerEntryEventData, base::VornLayerRemoveEventData,
    base::VornLayerStagedEntryEventData, base::VornLinkBranchCreateEventData,
    base::VornLinkChangeEventData, base::VornLinkEntryEventData, base::VornLinkInfoEventData,
    base::VornLockFileAcquireBeginEventData, base::VornLockFileAcquireEventData,
    base::VornLockFileStatusBeginEventData, base::VornLockFileQueryBeginEventData,
    base::VornLockFileQueryEventData, base::VornLockFileReleaseBeginEventData,
    base::VornLockFileReleaseEventData, base::VornMetadataClearFileEventData,
    base::VornMetadataClearRevisionEventData, base::VornPathIgnoreEventData,
    base::VornDependencyResolveBeginEventData, base::VornDependencyResolveEndEventData,
    base::VornRepositoryDataEventData, base::VornRepositoryConfigGetEventData,
    base::VornRepositoryListEntryEventData, base::VornRepositoryInstanceEventData,
    base::VornRepositoryVerifyStateBeginEventData, base::VornRepositoryVerifyStateEndEventData,
    base::VornRepositoryVerifyFragmentRemoteEventData, base::VornRepositoryStatusCountEventData,
    base::VornRepositoryStatusSummaryEventData, base::VornRepositoryStoreImmutableQueryEventData,
    base::VornRevisionInfoEventData, base::VornRevisionInfoDeltaEventData,
    base::VornRevisionDiffFileEventData, base::VornRevisionFindEventData,
    base::VornRevisionHistoryEventData, base::VornRevisionHistoryEntryEventData,
    base::VornRevisionRestoreFileBeginEventData, base::VornRevisionRestoreFileEventData,
    base::VornRevisionRestoreFileEndEventData, base::VornRevisionRestoreFragmentBeginEventData,
    base::VornRevisionRestoreFragmentProgressEventData,
    base::VornRevisionRestoreFragmentEndEventData, base::VornRevisionRestoreRevisionEventData,
    base::VornRevisionRestoreSyncBeginEventData, base::VornRevisionRestoreSyncEndEventData,
    base::VornRevisionResolveEventData, base::VornRevisionSyncRevisionEventData,
    base::VornRevisionBisectEventData>();

// Uses the same name table that read_event indexes with the result of read_adjacent, so an index
// means the same variant in both places.
constexpr detail::Adjacent kEventEnvelope{kEventNames, "adjacently tagged enum VornEvent"};

// Reads the record of variant `index` to check it against its row, then drops it.
std::expected<void, fj::JsonError> check_record(fj::PullReader& r, Mode mode, std::size_t index) {
  // The index comes from the variant name that was read, so a null row means a known variant
  // without a row.
  const RecordRow* row = event_row(static_cast<std::uint32_t>(index));
  // Such a record is accepted without a field check, but its value still has to be consumed, or
  // the reader would stand in the middle of the envelope.
  if (row == nullptr) return r.skip_value();
  // Records are small; a larger one would take the heap.
  alignas(std::max_align_t) std::byte local[512];
  // Declared outside the branch so that the block lives until after release_by_row. It is freed on
  // both the success and the failure path.
  std::unique_ptr<std::max_align_t[]> heap;
  void* storage = local;
  // A record of exactly 512 bytes still fits the local buffer; from 513 bytes on the heap is used.
  if (row->size > sizeof local) {
    // Rounds the byte size up to whole max_align_t units, which gives the heap block the same
    // alignment as the local buffer. Where the unit is 32 bytes, a row of 600 bytes gives (600 +
    // 31) / 32 = 19 units, or 608 bytes; plain division would give 18 units and only 576 bytes.
    heap = std::make_unique<std::max_align_t[]>((row->size + sizeof(std::max_align_t) - 1) /
                                                sizeof(std::max_align_t));
    storage = heap.get();
  }
  // The local buffer is uninitialised while the heap block is zeroed, so read_record can't count
  // on either state of the storage it is given.
  auto done = read_record(r, mode, *row, storage);
  // Releases what the decoded record owns, since storage is raw bytes and no destructor runs for
  // it. After a failed read nothing is released here, which relies on read_record leaving nothing
  // behind in that case.
  if (done) release_by_row(*row, storage);
  return done;
}

}  // namespace

// Finds the index of a variant by its exact, case-sensitive name, the reverse of indexing
// kEventNames.
std::optional<std::uint32_t> event_index(std::string_view name) {
  // The lambda runs once, on the first call, and the language makes that initialisation
  // thread-safe. The map is deliberately never deleted, so lookups during static destruction still
  // find it alive.
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, std::uint32_t>();
    // Keys are views into kEventNames and copy no text. emplace keeps an existing entry, so if a
    // name occurred twice the lower index would win.
    for (std::uint32_t i = 0; i < kEventVariantCount; ++i) map->emplace(kEventNames[i], i);
    return map;
  }();
  auto it = index->find(name);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

// Gives null both for an index past the table and for a variant without a row, so a caller that
// must tell the two apart has to check the range itself.
const RecordRow* event_row(std::uint32_t index) {
  // The range test has to come first: the short circuit keeps kRows from being read out of bounds.
  if (index >= kEventVariantCount || kRows[index] == nullptr) return nullptr;
  // The getter returns a reference, so this is the address of the row itself and no copy is made.
  return &kRows[index]();
}

// Reads one envelope from the current position and leaves whatever follows to the caller, which is
// how decode_service_message can nest it. check_record is passed as a callback so that the data is
// checked while the variant index is at hand.
std::expected<EventView, fj::JsonError> read_event(fj::PullReader& r, Mode mode) {
  auto value = detail::read_adjacent(r, mode, kEventEnvelope, &check_record);
  if (!value) return std::unexpected(value.error());
  // The mode comes from the result and not from the argument, so later reads of the data should
  // use the one in the view. Indexing is unchecked here and relies on read_adjacent returning an
  // index into the names it was given.
  return EventView{static_cast<std::uint32_t>(value->index), kEventNames[value->index], value->data,
                   value->mode};
}

// Accepts one object with exactly one key. For example, {"ApiResult":-2} gives kind ApiResult and
// result -2, while {"Event":{...}} passes the inner object to read_event. The checks run in text
// order, so the first problem in the payload decides the error.
std::expected<ServiceMessageView, DecodeError> decode_service_message(std::string_view payload) {
  // The positions matter: index 0 is compared for events and index 1 for results below. The same
  // array also fills the list of expected names in the error text.
  static constexpr std::string_view kNames[] = {"Event", "ApiResult"};
  fj::PullReader r(payload);
  // Each error return in this function goes through here, so the reader's error is placed and
  // turned into text while the reader still exists.
  auto fail = [&](fj::JsonError e) {
    return std::unexpected(DecodeError{r.text(r.place(std::move(e)))});
  };
  auto c = r.peek();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  // A bare string can't carry a value, so this branch ends in an error whatever it holds. The
  // payload "Event" is reported as a unit variant, and "Other" as an unknown one.
  if (*c == '"') {
    auto s = r.read_string();
    if (!s) return fail(s.error());
    if (*s == kNames[0] || *s == kNames[1])
      return fail(r.error("invalid type: unit variant, expected newtype variant"));
    // The explicit std::string is needed because operator+ doesn't join a string with a
    // string_view before C++26.
    return fail(r.error("unknown variant `" + std::string(*s) + "`, expected " +
                        detail::expected_names(kNames)));
  }
  if (*c != '{') return fail(r.peek_error("expected value"));
  r.bump();
  // Paired with leave() after the closing brace. The error returns between them skip leave(),
  // which does no harm as the reader is local and is dropped with the function.
  if (auto e = r.enter(); !e) return fail(e.error());
  c = r.peek();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  // An empty object names no variant and gets its own error before the test for a quoted key.
  if (*c == '}') return fail(r.peek_error("expected value"));
  if (*c != '"') return fail(detail::invalid_type(r, "variant identifier"));
  auto name = r.read_string();
  if (!name) return fail(name.error());
  ServiceMessageView message;
  // The name is judged before the colon is read, so {"Other" 1} is reported as an unknown variant
  // and not as a missing colon.
  if (*name == kNames[0]) {
    message.kind = ServiceMessageView::Kind::Event;
  } else if (*name == kNames[1]) {
    message.kind = ServiceMessageView::Kind::ApiResult;
  } else {
    return fail(r.error("unknown variant `" + std::string(*name) + "`, expected " +
                        detail::expected_names(kNames)));
  }
  if (auto e = r.read_colon(); !e) return fail(e.error());
  // Only the member that matches kind is filled in. The other stays as default construction left
  // it, so callers have to look at kind first.
  if (message.kind == ServiceMessageView::Kind::ApiResult) {
    auto n = detail::read_i32(r);
    if (!n) return fail(n.error());
    message.result = *n;
  } else {
    // No mode is passed, so the declared default argument of read_event applies to events inside
    // service messages.
    auto event = read_event(r);
    if (!event) return fail(event.error());
    message.event = *event;
  }
  c = r.peek();
  if (!c) return fail(r.error("EOF while parsing an object"));
  // A comma lands here too, which is what rejects a second key such as in
  // {"ApiResult":0,"Event":{}}.
  if (*c != '}') return fail(r.peek_error("expected value"));
  r.bump();
  r.leave();
  // Text after the closing brace makes the whole payload fail, even though the message is already
  // complete by then.
  if (auto e = r.end_of_text(); !e) return fail(e.error());
  return message;
}

// Writes {"tagName":"<name>","data":<record>}. The record is inserted as it stands, without
// parsing or escaping, so the caller must pass one complete JSON value; an empty string would give
// malformed output.
std::string event_envelope(std::uint32_t index, std::string_view record_json) {
  std::string out;
  // The fixed text takes 12 + 9 + 1 = 22 characters, which leaves 42 of the 64 for the name. A
  // longer name still works and may just cost a reallocation.
  out.reserve(record_json.size() + 64);
  out += "{\"tagName\":\"";
  // at() throws std::out_of_range for an index past the table, unlike event_row, which answers
  // such an index with null.
  out += kEventNames.at(index);
  out += "\",\"data\":";
  out += record_json;
  out += '}';
  return out;
}

}  // namespace vorn::event
