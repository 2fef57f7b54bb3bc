/*
 * Defines plain data records that describe events, one struct per kind of event, joined by a
 * common static shape instead of a base class. Each struct gives its fields default values and
 * declares three constants: a numeric tag, a name that views a string literal, and kOwned, a tuple
 * of pointers to its own data members. kOwned lists the record's VornText fields, or the nested
 * record in VornLinkInfoEventData, so ownership can be read from the type without code written for
 * each struct. Ids, hashes, counts and flags stay out of it. The only functions are two overloads
 * that let a link entry act as an owned field.
 */
#pragma once

// The event records of the file family's stage and unstage revisions, layers, links and file
// locks, and of the repository and revision families (metadata clearing, ignored paths,
// dependency resolution, repository data, configuration, listing, instances, verification,
// status counts, immutable-store queries, revision info, diff, find, history, restore,
// resolve, sync and bisect). As in vorn_event_records.hpp: each carries its variant's tag and
// name, value sets are held as their positions, and the holder releases what a record owns
// with release_vorn_event_record.

#include "vorn-base/vorn_event_records.hpp"

namespace vorn::base {

// Tags rise through the file but leave gaps, for example from 106 here to 108 in the next record,
// so a tag identifies a record and can't serve as a dense array index. Each struct has a different
// tag.
struct VornFileStageRevisionEventData {
  static constexpr std::uint32_t kTag = 106;
  static constexpr std::string_view kName = "fileStageRevision";
  VornId16 repository{};
  VornHash32 revision{};
  // An empty initializer deduces std::tuple<>, meaning that the record has nothing to release: its
  // id and hash are held by value. The constant is still declared so that this struct offers the
  // same three names as those that own text.
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileUnstageBeginEventData {
  static constexpr std::uint32_t kTag = 108;
  static constexpr std::string_view kName = "fileUnstageBegin";
  std::uint64_t path_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileUnstageRevisionEventData {
  static constexpr std::uint32_t kTag = 111;
  static constexpr std::string_view kName = "fileUnstageRevision";
  VornId16 repository{};
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornLayerAddEventData {
  static constexpr std::uint32_t kTag = 114;
  static constexpr std::string_view kName = "layerAdd";
  // VornText fields are the ones that own something, so each of the three in this record appears
  // in kOwned below. The id and the hash are plain values and don't.
  VornText target_path;
  VornId16 source_repository{};
  VornText source_path;
  VornText metadata;
  VornHash32 revision{};
  // Keep this tuple below the fields it names. The initializer of a static member sees only
  // members declared above it, so moving it to the top of the struct would not compile. A VornText
  // field added later must be entered here by hand, since the compiler accepts a tuple that leaves
  // one out.
  static constexpr auto kOwned =
      std::tuple{&VornLayerAddEventData::target_path, &VornLayerAddEventData::source_path,
                 &VornLayerAddEventData::metadata};
};

// The fields of VornLayerAddEventData under a tag of its own.
struct VornLayerEntryEventData {
  static constexpr std::uint32_t kTag = 115;
  static constexpr std::string_view kName = "layerEntry";
  VornText target_path;
  VornId16 source_repository{};
  VornText source_path;
  VornText metadata;
  VornHash32 revision{};
  // The pointers name this struct's own members, although the fields match those of
  // VornLayerAddEventData. A pointer to a member of one struct can't be applied to an unrelated
  // one, so the tuple can't be shared, and a field added to both structs needs an entry in both
  // tuples.
  static constexpr auto kOwned =
      std::tuple{&VornLayerEntryEventData::target_path, &VornLayerEntryEventData::source_path,
                 &VornLayerEntryEventData::metadata};
};

struct VornLayerRemoveEventData {
  static constexpr std::uint32_t kTag = 116;
  static constexpr std::string_view kName = "layerRemove";
  VornText target_path;
  VornId16 source_repository{};
  VornText source_path;
  VornHash32 revision{};
  // This flag and the next are bytes, not bools, so a stored number is kept as it is: 2 stays 2,
  // where a bool would turn it into true. Test them against zero instead of comparing them with 1.
  std::uint8_t forced = 0;
  std::uint8_t purged = 0;
  std::uint64_t file_count = 0;
  std::uint64_t directory_count = 0;
  std::uint64_t modified_count = 0;
  static constexpr auto kOwned =
      std::tuple{&VornLayerRemoveEventData::target_path, &VornLayerRemoveEventData::source_path};
};

struct VornLayerStagedEntryEventData {
  static constexpr std::uint32_t kTag = 117;
  static constexpr std::string_view kName = "layerStagedEntry";
  VornText target_path;
  VornId16 source_repository{};
  std::uint64_t staged_file_count = 0;
  static constexpr auto kOwned = std::tuple{&VornLayerStagedEntryEventData::target_path};
};

struct VornLinkBranchCreateEventData {
  static constexpr std::uint32_t kTag = 118;
  static constexpr std::string_view kName = "linkBranchCreate";
  VornText link_path;
  VornId16 link_repository{};
  VornId16 branch{};
  VornHash32 revision{};
  // A real bool, unlike the byte flags in some other records, so it can only be true or false.
  bool reused = false;
  static constexpr auto kOwned = std::tuple{&VornLinkBranchCreateEventData::link_path};
};

struct VornLinkChangeEventData {
  static constexpr std::uint32_t kTag = 119;
  static constexpr std::string_view kName = "linkChange";
  VornText link_path;
  VornId16 link_repository{};
  VornId16 branch{};
  VornHash32 revision{};
  std::uint32_t action = 0;  // VornChangeAction
  static constexpr auto kOwned = std::tuple{&VornLinkChangeEventData::link_path};
};

// This record is used in two ways: by itself under its own tag, and by value inside
// VornLinkInfoEventData. A change to its fields therefore changes both records.
struct VornLinkEntryEventData {
  static constexpr std::uint32_t kTag = 120;
  static constexpr std::string_view kName = "linkEntry";
  VornId16 link{};
  std::uint32_t link_node = 0;
  VornText link_path;
  std::uint32_t source_node = 0;
  VornText source_path;
  VornId16 branch{};
  bool tracking = false;
  VornHash32 revision{};
  std::uint32_t flags = 0;
  // Both paths are owned. Because this tuple also governs the entry held in VornLinkInfoEventData,
  // adding an owned field here covers the nested use too, with no edit to the outer record.
  static constexpr auto kOwned =
      std::tuple{&VornLinkEntryEventData::link_path, &VornLinkEntryEventData::source_path};
};

namespace detail {
// Lets a link entry be copied as if it were a single owned field, by handing it to the copy for
// whole records. The result is returned by value, and whoever holds it must release it separately
// from the source.
inline VornLinkEntryEventData copy_owned(const VornLinkEntryEventData& entry) {
  return copy_vorn_event_record(entry);
}
// Counterpart of copy_owned: it releases what the entry owns through the release for whole
// records. It takes a non-const reference because it acts on the caller's entry, and it is
// noexcept, so an exception leaving the inner call would end the program.
inline void release_owned(VornLinkEntryEventData& entry) noexcept {
  release_vorn_event_record(entry);
}
}  // namespace detail

// `entry` is a whole link entry record.
struct VornLinkInfoEventData {
  static constexpr std::uint32_t kTag = 121;
  static constexpr std::string_view kName = "linkInfo";
  VornLinkEntryEventData entry{};
  VornHash32 remote_revision{};
  std::uint32_t staged_state = 0;  // VornStagedState
  std::uint64_t staged_file_count = 0;
  // Names the whole entry, not its two paths, because a pointer to member can't reach a member
  // inside another member. The paths are reached through the entry's own kOwned, by way of the
  // overloads above.
  static constexpr auto kOwned = std::tuple{&VornLinkInfoEventData::entry};
};

struct VornLockFileAcquireBeginEventData {
  static constexpr std::uint32_t kTag = 122;
  static constexpr std::string_view kName = "lockFileAcquireBegin";
  std::uint64_t count = 0;
  std::uint8_t ignored = 0;
  static constexpr auto kOwned = std::tuple{};
};

// Holds only a path: no index and no count. The total is carried by
// VornLockFileAcquireBeginEventData, so a reader who wants progress has to keep that number and
// count these records.
struct VornLockFileAcquireEventData {
  static constexpr std::uint32_t kTag = 123;
  static constexpr std::string_view kName = "lockFileAcquire";
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornLockFileAcquireEventData::path};
};

struct VornLockFileStatusBeginEventData {
  static constexpr std::uint32_t kTag = 124;
  static constexpr std::string_view kName = "lockFileStatusBegin";
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornLockFileQueryBeginEventData {
  static constexpr std::uint32_t kTag = 126;
  static constexpr std::string_view kName = "lockFileQueryBegin";
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornLockFileQueryEventData {
  static constexpr std::uint32_t kTag = 127;
  static constexpr std::string_view kName = "lockFileQuery";
  VornId16 branch{};
  VornText path;
  VornText owner;
  std::uint64_t locked_at = 0;
  // The path and the owner are separate texts and both need releasing; the branch id and the lock
  // time are plain values.
  static constexpr auto kOwned =
      std::tuple{&VornLockFileQueryEventData::path, &VornLockFileQueryEventData::owner};
};

struct VornLockFileReleaseBeginEventData {
  static constexpr std::uint32_t kTag = 128;
  static constexpr std::string_view kName = "lockFileReleaseBegin";
  std::uint64_t count = 0;
  std::uint8_t not_found = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornLockFileReleaseEventData {
  static constexpr std::uint32_t kTag = 129;
  static constexpr std::string_view kName = "lockFileRelease";
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornLockFileReleaseEventData::path};
};

struct VornMetadataClearFileEventData {
  static constexpr std::uint32_t kTag = 130;
  static constexpr std::string_view kName = "metadataClearFile";
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornMetadataClearFileEventData::path};
};

struct VornMetadataClearRevisionEventData {
  static constexpr std::uint32_t kTag = 131;
  static constexpr std::string_view kName = "metadataClearRevision";
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornPathIgnoreEventData {
  static constexpr std::uint32_t kTag = 132;
  static constexpr std::string_view kName = "pathIgnore";
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornPathIgnoreEventData::path};
};

struct VornDependencyResolveBeginEventData {
  static constexpr std::uint32_t kTag = 137;
  static constexpr std::string_view kName = "dependencyResolveBegin";
  std::uint64_t root_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

// Its count is a separate number from root_count in the begin record, and nothing in either struct
// makes the two agree.
struct VornDependencyResolveEndEventData {
  static constexpr std::uint32_t kTag = 139;
  static constexpr std::string_view kName = "dependencyResolveEnd";
  std::uint64_t resolved_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryDataEventData {
  static constexpr std::uint32_t kTag = 140;
  static constexpr std::string_view kName = "repositoryData";
  VornText remote_url;
  VornId16 id{};
  VornText name;
  VornText description;
  VornId16 default_branch{};
  VornText default_branch_name;
  VornText creator;
  std::uint64_t created = 0;
  // Five of the eight fields are texts and are listed here in the order of declaration. The two
  // ids and the creation number are left out because they are held by value.
  static constexpr auto kOwned = std::tuple{
      &VornRepositoryDataEventData::remote_url, &VornRepositoryDataEventData::name,
      &VornRepositoryDataEventData::description, &VornRepositoryDataEventData::default_branch_name,
      &VornRepositoryDataEventData::creator};
};

struct VornRepositoryConfigGetEventData {
  static constexpr std::uint32_t kTag = 141;
  static constexpr std::string_view kName = "repositoryConfigGet";
  VornText key;
  VornText value;
  static constexpr auto kOwned =
      std::tuple{&VornRepositoryConfigGetEventData::key, &VornRepositoryConfigGetEventData::value};
};

struct VornRepositoryListEntryEventData {
  static constexpr std::uint32_t kTag = 144;
  static constexpr std::string_view kName = "repositoryListEntry";
  VornId16 id{};
  VornText name;
  static constexpr auto kOwned = std::tuple{&VornRepositoryListEntryEventData::name};
};

struct VornRepositoryInstanceEventData {
  static constexpr std::uint32_t kTag = 145;
  static constexpr std::string_view kName = "repositoryInstance";
  // Treated as a plain value, since kOwned lists only the two texts. If this type ever came to own
  // memory, it would have to be added there.
  VornInstanceId instance_id{};
  VornText path;
  VornText branch_name;
  VornId16 branch{};
  VornHash32 revision{};
  std::uint8_t stale = 0;
  static constexpr auto kOwned = std::tuple{&VornRepositoryInstanceEventData::path,
                                            &VornRepositoryInstanceEventData::branch_name};
};

struct VornRepositoryVerifyStateBeginEventData {
  static constexpr std::uint32_t kTag = 146;
  static constexpr std::string_view kName = "repositoryVerifyStateBegin";
  std::uint32_t unused = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryVerifyStateEndEventData {
  static constexpr std::uint32_t kTag = 147;
  static constexpr std::string_view kName = "repositoryVerifyStateEnd";
  VornHash32 healed_staged_state{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryVerifyFragmentRemoteEventData {
  static constexpr std::uint32_t kTag = 150;
  static constexpr std::string_view kName = "repositoryVerifyFragmentRemote";
  // The address is split into a hash and a context here, while the immutable-store query and the
  // revision diff hold a VornAddress48 in one field.
  VornHash32 address_hash{};
  VornId16 address_context{};
  std::uint8_t corrupted = 0;
  std::uint8_t healed = 0;
  // Owned, and listed in kOwned whatever the two flags above say, so its release doesn't depend on
  // whether the fragment was marked corrupted or healed.
  VornText error;
  static constexpr auto kOwned = std::tuple{&VornRepositoryVerifyFragmentRemoteEventData::error};
};

struct VornRepositoryStatusCountEventData {
  static constexpr std::uint32_t kTag = 155;
  static constexpr std::string_view kName = "repositoryStatusCount";
  std::uint64_t directories = 0;
  std::uint64_t files = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryStatusSummaryEventData {
  static constexpr std::uint32_t kTag = 156;
  static constexpr std::string_view kName = "repositoryStatusSummary";
  std::uint64_t adds = 0;
  std::uint64_t deletes = 0;
  std::uint64_t modifies = 0;
  std::uint64_t moves = 0;
  std::uint64_t copies = 0;
  std::uint64_t hash_checks = 0;
  std::uint64_t mtime_matches = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryStoreImmutableQueryEventData {
  static constexpr std::uint32_t kTag = 157;
  static constexpr std::string_view kName = "repositoryStoreImmutableQuery";
  VornAddress48 address{};
  bool remote = false;
  std::uint32_t status = 0;
  bool payload = false;
  bool subfragment = false;
  std::uint32_t flags = 0;
  // Only 32 bits wide, so it holds at most 4294967295, while content_size below has 64 bits. Don't
  // assign a content size to it without checking the range.
  std::uint32_t payload_size = 0;
  std::uint64_t content_size = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionInfoEventData {
  static constexpr std::uint32_t kTag = 162;
  static constexpr std::string_view kName = "revisionInfo";
  VornId16 repository{};
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  // Always two slots, both value-initialized. The record has no parent count, so a slot that was
  // never filled holds a default hash and must be recognized by that.
  std::array<VornHash32, 2> parent{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionInfoDeltaEventData {
  static constexpr std::uint32_t kTag = 163;
  static constexpr std::string_view kName = "revisionInfoDelta";
  VornText path;
  // Size comes before action here, but VornRevisionRestoreFileEventData has them the other way
  // round. With positional initialization, the values 1 and 4096 after the path mean size 1 and
  // action 4096 here, but action 1 and size 4096 there.
  std::uint64_t size = 0;
  std::uint32_t action = 0;  // VornChangeAction
  bool flag_modify = false;
  bool flag_merged = false;
  bool flag_file = false;
  static constexpr auto kOwned = std::tuple{&VornRevisionInfoDeltaEventData::path};
};

struct VornRevisionDiffFileEventData {
  static constexpr std::uint32_t kTag = 164;
  static constexpr std::string_view kName = "revisionDiffFile";
  VornText path;
  std::uint32_t action = 0;  // VornChangeAction
  // The old and new sides have separate flags, so a path that changes kind can be expressed: 1
  // here and 0 in new_is_file means that it was a file and no longer is.
  std::uint8_t old_is_file = 0;
  std::uint8_t new_is_file = 0;
  VornAddress48 old_address{};
  VornAddress48 new_address{};
  VornText from_path;
  static constexpr auto kOwned =
      std::tuple{&VornRevisionDiffFileEventData::path, &VornRevisionDiffFileEventData::from_path};
};

struct VornRevisionFindEventData {
  static constexpr std::uint32_t kTag = 165;
  static constexpr std::string_view kName = "revisionFind";
  VornHash32 signature{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionHistoryEventData {
  static constexpr std::uint32_t kTag = 166;
  static constexpr std::string_view kName = "revisionHistory";
  VornId16 repository{};
  VornId16 branch{};
  static constexpr auto kOwned = std::tuple{};
};

// Carries neither repository nor branch. Those two ids are in VornRevisionHistoryEventData, which
// in turn holds no revision, so a reader who needs both has to combine the records.
struct VornRevisionHistoryEntryEventData {
  static constexpr std::uint32_t kTag = 167;
  static constexpr std::string_view kName = "revisionHistoryEntry";
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  std::array<VornHash32, 2> parent{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreFileBeginEventData {
  static constexpr std::uint32_t kTag = 168;
  static constexpr std::string_view kName = "revisionRestoreFileBegin";
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreFileEventData {
  static constexpr std::uint32_t kTag = 169;
  static constexpr std::string_view kName = "revisionRestoreFile";
  VornText path;
  std::uint32_t action = 0;  // VornChangeAction
  std::uint64_t size = 0;
  // Three independent flags, all false by default. The struct doesn't force exactly one to be set,
  // so code that reads them must allow for none.
  bool is_file = false;
  bool is_directory = false;
  bool is_module = false;
  static constexpr auto kOwned = std::tuple{&VornRevisionRestoreFileEventData::path};
};

struct VornRevisionRestoreFileEndEventData {
  static constexpr std::uint32_t kTag = 170;
  static constexpr std::string_view kName = "revisionRestoreFileEnd";
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreFragmentBeginEventData {
  static constexpr std::uint32_t kTag = 171;
  static constexpr std::string_view kName = "revisionRestoreFragmentBegin";
  std::uint64_t fragments = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreFragmentProgressEventData {
  static constexpr std::uint32_t kTag = 172;
  static constexpr std::string_view kName = "revisionRestoreFragmentProgress";
  // Both numbers start at 0 and nothing here keeps complete within count. Check count for zero
  // before computing a fraction: 3 of 12 gives 25 percent, but a default record would divide by
  // zero.
  std::uint64_t complete = 0;
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreFragmentEndEventData {
  static constexpr std::uint32_t kTag = 173;
  static constexpr std::string_view kName = "revisionRestoreFragmentEnd";
  std::uint64_t fragments = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreRevisionEventData {
  static constexpr std::uint32_t kTag = 174;
  static constexpr std::string_view kName = "revisionRestoreRevision";
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreSyncBeginEventData {
  static constexpr std::uint32_t kTag = 175;
  static constexpr std::string_view kName = "revisionRestoreSyncBegin";
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionRestoreSyncEndEventData {
  static constexpr std::uint32_t kTag = 176;
  static constexpr std::string_view kName = "revisionRestoreSyncEnd";
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionResolveEventData {
  static constexpr std::uint32_t kTag = 177;
  static constexpr std::string_view kName = "revisionResolve";
  VornId16 repository{};
  VornId16 branch{};
  // A text here, unlike the VornHash32 used for revision in the other records, which is why this
  // one is owned and must be released.
  VornText revision;
  std::uint64_t revision_number = 0;
  std::uint8_t remote = 0;
  std::uint8_t local = 0;
  static constexpr auto kOwned = std::tuple{&VornRevisionResolveEventData::revision};
};

struct VornRevisionSyncRevisionEventData {
  static constexpr std::uint32_t kTag = 181;
  static constexpr std::string_view kName = "revisionSyncRevision";
  VornId16 branch{};
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  // The two flags are independent, so all four combinations can be stored, including a conflict
  // without a merge.
  bool flag_merge = false;
  bool flag_conflict = false;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionBisectEventData {
  static constexpr std::uint32_t kTag = 182;
  static constexpr std::string_view kName = "revisionBisect";
  // The three numbers are unsigned and the struct doesn't enforce an order among them. Subtracting
  // a larger from a smaller wraps around: 5 minus 8 gives a huge value, not -3.
  std::uint64_t start_revision_number = 0;
  std::uint64_t target_revision_number = 0;
  std::uint64_t end_revision_number = 0;
  bool done = false;
  static constexpr auto kOwned = std::tuple{};
};

}  // namespace vorn::base
