/*
 * Holds the argument records of the requests in UnservedRequest and the declarations that turn one
 * into a message. A caller fills a record, places it in the variant and passes it with the call's
 * globals to make_remote_message, while write_command writes the same variant as JSON. Records of
 * equal shape come from templates whose Tag number has no field of its own: it only makes each
 * alias a separate type, so the variant can tell a branch protect from an unprotect. The table's
 * rows and the variant's alternatives must keep one order, because a row is matched to a request
 * by position. The records own their texts, bytes and lists, so a request does not depend on the
 * buffers it was filled from.
 */
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/call_globals.hpp"
#include "vorn/json_writer.hpp"
#include "vorn/remote_message.hpp"
#include "vorn/storage_open.hpp"

// The request variants that a client can send and the service reads, but that this library
// does not run: their argument records, written and read by the same field tables as the
// call table's rows. The service answers them with an error event and code 1.
namespace vorn {

// The variants of a request's command, served or not.
inline constexpr std::size_t kRemoteCommandCount = 148;

using Id16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;
using Texts = std::vector<std::string>;
using U32s = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// A named value of the mutable-store items, written by its name.
enum class VornMutableKeyType : std::uint32_t {
  // Value 0, and the default of each item below that has a key_type, so an item whose type was
  // never set goes out as Untyped.
  Untyped,
  BranchMetadata,
  BranchId,
  BranchLatestPointer,
  RepositoryMetadata,
  RepositoryId,
  Instance,
  // Value 7, counting up from Untyped. Since the name is what gets written, renaming an enumerator
  // is a wire matter, while its number matters only to code that casts it.
  Resolve,
};

// The format of a request's metadata value: 0 binary ... 6 string; any other value is written
// as "binary". Not the order of an event's metadata value, whose 0 is an address.
enum VornMetadataFormat : std::uint32_t {
  // The enum is unscoped with a fixed 32-bit type, so these names convert without a cast into the
  // plain std::uint32_t fields that carry a format.
  kMetadataBinary = 0,
  kMetadataAddress = 1,
  kMetadataBoolean = 2,
  kMetadataContext = 3,
  kMetadataHash = 4,
  kMetadataNumeric = 5,
  kMetadataString = 6,
};

// A metadata value of a request: its format and the member that format uses.
struct VornRequestMetadataValue {
  // Kept as a plain number, not as the enum, so a value outside 0 to 6 can be held too. The number
  // alone selects the member: with format 5 and numeric 42 the value is 42 whatever the other
  // members hold, and with format 9 the value counts as binary.
  std::uint32_t format = kMetadataBinary;
  // The default member: a value built without any setting is binary with no bytes.
  Bytes binary{};
  error_set::Address address{};
  std::uint8_t boolean = 0;  // written true when not 0
  Id16 context{};
  Hash32 hash{};
  std::uint64_t numeric = 0;
  std::string string{};
};

// Wraps the id of an open storage handle in a record of its own, so it is not mixed up with the
// other 64-bit ids beside it. Registered handles count from 1, so the default 0 names no open
// handle.
struct VornStore {
  std::uint64_t handle_id = 0;
};

// Carries the content itself in `data`, so a request with many such items holds all their bytes in
// memory at once; VornStoragePutFileItem has a path in that place.
struct VornStoragePutItem {
  std::uint64_t id = 0;
  Id16 partition{};
  Id16 context{};
  Bytes data{};
  std::uint8_t remote_write = 0;
  std::uint8_t local_cache = 0;
  std::uint64_t fixed_size_chunk = 0;
};
// A read of one range. Unlike VornStorageGetFileItem it has no path to write to, and has a
// `streaming` flag instead.
struct VornStorageGetItem {
  std::uint64_t id = 0;
  Id16 partition{};
  error_set::Address address{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t streaming = 0;
  std::uint8_t local_cache = 0;
};
// The items that name one stored content: metadata, obliterate and upload.
template <int Tag>
struct VornStorageAddressItem {
  // The three aliases below have these same fields but are unrelated types: a list of get-metadata
  // items cannot be passed where obliterate items are expected, which keeps a harmless query from
  // turning into a removal by a mix-up.
  std::uint64_t id = 0;
  Id16 partition{};
  error_set::Address address{};
};
using VornStorageGetMetadataItem = VornStorageAddressItem<121>;
using VornStorageObliterateItem = VornStorageAddressItem<122>;
using VornStorageUploadItem = VornStorageAddressItem<126>;
// Names two partitions but only one address, that of the source; for the target just a partition
// and a context are given. Both partitions have the same type, so an exchanged pair compiles.
struct VornStorageCopyItem {
  std::uint64_t id = 0;
  Id16 source_partition{};
  Id16 target_partition{};
  error_set::Address source_address{};
  Id16 target_context{};
};
// The fields of VornStoragePutItem with a path in place of the bytes. The file's content is not
// part of the request.
struct VornStoragePutFileItem {
  std::uint64_t id = 0;
  Id16 partition{};
  Id16 context{};
  std::string path{};
  std::uint8_t remote_write = 0;
  std::uint8_t local_cache = 0;
  std::uint64_t fixed_size_chunk = 0;
};
struct VornStorageMutableLoadItem {
  std::uint64_t id = 0;
  Id16 partition{};
  Hash32 key{};
  VornMutableKeyType key_type = VornMutableKeyType::Untyped;
};
// Key and value are both exactly 32 bytes, so a mutable value has a fixed size here; longer
// content has to go through the items that carry Bytes.
struct VornStorageMutableStoreItem {
  std::uint64_t id = 0;
  Id16 partition{};
  Hash32 key{};
  Hash32 value{};
  VornMutableKeyType key_type = VornMutableKeyType::Untyped;
};
// `expected` comes before `value` and both are Hash32, so a positional initializer with the two
// exchanged compiles and asks for the opposite swap. Naming the fields avoids this.
struct VornStorageMutableCompareAndSwapItem {
  std::uint64_t id = 0;
  Id16 partition{};
  Hash32 key{};
  Hash32 expected{};
  Hash32 value{};
  VornMutableKeyType key_type = VornMutableKeyType::Untyped;
};
// Has no key: partition and key type are the whole selection.
struct VornStorageMutableListItem {
  std::uint64_t id = 0;
  Id16 partition{};
  VornMutableKeyType key_type = VornMutableKeyType::Untyped;
};
struct VornStorageGetResolvedItem {
  std::uint64_t id = 0;
  Id16 partition{};
  Hash32 key{};
  Id16 context{};
  std::uint8_t streaming = 0;
  std::uint8_t local_cache = 0;
};
// Puts content and names a key for it in one item: the fields of VornStoragePutItem with `key`
// placed before the context. Partition and context are 16 bytes, the key 32, so a key cannot be
// put in their place by accident.
struct VornStoragePutResolvedItem {
  std::uint64_t id = 0;
  Id16 partition{};
  Hash32 key{};
  Id16 context{};
  Bytes data{};
  std::uint8_t remote_write = 0;
  std::uint8_t local_cache = 0;
  std::uint64_t fixed_size_chunk = 0;
};
// The parent is described by two numbers, a node id and an entry index, and both start at 0. The
// record does not mark which of them was set on purpose, so fill both deliberately. `mode` has 16
// bits: assigning 65536 would leave 0.
struct VornRevisionTreeAddEntry {
  std::uint64_t entry_id = 0;
  std::uint32_t parent_node_id = 0;
  std::uint32_t parent_entry_index = 0;
  std::string name{};
  std::uint32_t kind = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  error_set::Address address{};
};
struct VornRevisionTreeDeleteEntry {
  std::uint64_t entry_id = 0;
  std::uint32_t node_id = 0;
};
// No field can be marked as unchanged: a size or mode left alone is 0 in the record, not the
// node's present value. Name and kind are absent, and a new name belongs to
// VornRevisionTreeMoveEntry.
struct VornRevisionTreeModifyEntry {
  std::uint64_t entry_id = 0;
  std::uint32_t node_id = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  error_set::Address address{};
};
struct VornRevisionTreeMoveEntry {
  std::uint64_t entry_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t destination_parent_id = 0;
  std::string dst_name{};
};
struct VornRevisionTreeMetadataEntry {
  std::uint64_t entry_id = 0;
  std::string key{};
  VornRequestMetadataValue value{};
};
// Shared by the metadata get and clear batches, which need the key but no value.
struct VornRevisionTreeMetadataKey {
  std::uint64_t entry_id = 0;
  std::string key{};
};
struct VornRevisionTreeCommitOptions {
  std::uint8_t remote_write = 0;
};

// A variant without fields.
template <int Tag>
struct VornNoArgs {};
// A variant whose one field is a list of paths.
template <int Tag>
struct VornPathsArgs {
  // The field that the path-only variants share; an empty list is a valid record.
  Texts paths{};
};
// A variant whose one field is one text.
template <int Tag>
struct VornTextArgs {
  // The C++ member is `text` in each of these variants, but its key differs: tag 10 has `branch`,
  // tag 32 has `path`, tag 83 has `message`. The key therefore belongs to the alias, not to this
  // template, and a new alias needs its own.
  std::string text{};
};
// A move or copy of one path.
template <int Tag>
struct VornFromToArgs {
  std::string from_path{};
  std::string to_path{};
};
// A storage variant: the handle, then its items.
template <int Tag, class Item>
struct VornStorageItemsArgs {
  // One handle serves the whole list, so items for two open storages need two requests.
  VornStore handle{};
  std::vector<Item> items{};
};
// A revision-tree query: the tree's id and its store's handle, then one node number.
template <int Tag>
struct VornRevisionTreeNodeArgs {
  std::uint64_t id = 0;
  VornStore handle{};
  std::uint32_t node_id = 0;
};
// A revision-tree batch of entries.
template <int Tag, class Entry>
struct VornRevisionTreeBatchArgs {
  // Called batch_id here, where the query records above have `id`. The entries bring their own
  // entry_id as well, so the two numbers must not be confused.
  std::uint64_t batch_id = 0;
  VornStore handle{};
  std::vector<Entry> entries{};
};
// Keys, values and formats, position by position.
template <int Tag>
struct VornMetadataSetArgs {
  // With keys {"a", "b"}, values {"x", "7"} and formats {6, 5}, "a" is the string "x" and "b" the
  // number 7. Values are texts whatever their format, and the record does not enforce equal
  // lengths, so whoever fills it must.
  Texts keys{};
  Texts values{};
  std::vector<std::uint32_t> formats{};  // VornMetadataFormat values
};

struct VornAuthUserInfoArgs {
  Texts user_ids{};
};
// Being an ordinary field, the token is part of the JSON that write_command produces, so that text
// must be kept out of log records.
struct VornAuthLoginWithTokenArgs {
  std::string remote_url{};
  std::string token{};  // a credential
  std::string token_type{};
  std::string auth_url{};
};
struct VornAuthLogoutArgs {
  std::string auth_url{};
  std::string resource{};
  std::string user_id{};
};
// Has one byte field where other variants without real arguments use VornNoArgs; replacing it with
// that template would change the record's fields.
struct VornAuthClearArgs {
  std::uint8_t _unused = 0;
};
struct VornAuthLocalUserInfoArgs {
  std::string auth_endpoint{};
  Texts user_ids{};
  std::uint8_t with_token = 0;
};
struct VornBranchDiffArgs {
  std::string source{};
  std::string target{};
  std::string path{};
  std::uint8_t auto_resolve = 0;
};
using VornBranchProtectArgs = VornTextArgs<10>;    // `branch`
using VornBranchUnprotectArgs = VornTextArgs<11>;  // `branch`
// The branch is given both by name and by a 16-byte id, and nothing here checks that the two
// belong together.
struct VornBranchMergeIntoArgs {
  std::string branch{};
  Id16 branch_id{};
  std::string message{};
  std::string link{};
  std::uint8_t ignore_links = 0;
};
using VornBranchMergeRestartArgs = VornPathsArgs<20>;
struct VornBranchMetadataGetArgs {
  std::string branch{};
  std::string key{};
};
// Repeats the three lists of VornMetadataSetArgs, paired by position in the same way, because the
// branch has to come before them.
struct VornBranchMetadataSetArgs {
  std::string branch{};
  Texts keys{};
  Texts values{};
  std::vector<std::uint32_t> formats{};
};
struct VornBranchMetadataClearArgs {
  std::string branch{};
  Texts keys{};
};
struct VornFileInfoArgs {
  Texts paths{};
  std::string revision{};
  std::uint8_t local = 0;
  std::uint8_t filtered = 0;
};
struct VornFileDiffArgs {
  Texts paths{};
  std::string source_revision{};
  std::string target_revision{};
  std::uint8_t diff3 = 0;
  std::uint32_t context_lines = 0;
  std::uint8_t ignore_whitespace_eol = 0;
  std::uint8_t ignore_whitespace_inline = 0;
};
using VornFileHashArgs = VornPathsArgs<30>;
struct VornFileHistoryArgs {
  std::string path{};
  std::string revision{};
  std::string branch{};
  std::uint32_t length = 0;
  std::uint32_t depth = 0;
};
using VornFileMetadataClearArgs = VornTextArgs<32>;  // `path`
struct VornFileMetadataGetArgs {
  std::string revision{};
  std::string path{};
  std::string key{};
};
// Path first, then revision, while VornFileMetadataGetArgs starts with the revision. All are
// texts, so a positional initializer copied from one to the other compiles with the values in the
// wrong fields.
struct VornFileMetadataListArgs {
  std::string path{};
  std::string revision{};
};
// `formats` and `entries` are the same C++ type, a vector of 32-bit numbers, so exchanging them
// compiles.
struct VornFileMetadataSetArgs {
  Texts paths{};
  Texts keys{};
  Texts values{};
  std::vector<std::uint32_t> formats{};
  U32s entries{};
};
struct VornFileResetToLastMergedArgs {
  Texts paths{};
  std::string branch{};
  std::uint8_t purge = 0;
};
using VornFileStageMergeArgs = VornPathsArgs<39>;
using VornFileStageMoveArgs = VornFromToArgs<40>;
using VornFileDirtyArgs = VornPathsArgs<41>;
using VornFileDirtyMoveArgs = VornFromToArgs<42>;
using VornFileDirtyCopyArgs = VornFromToArgs<43>;
// `address` is a text here.
template <int Tag>
struct VornFileAddressArgs {
  std::string address{};
  std::string path{};
};
using VornFileObliterateArgs = VornFileAddressArgs<46>;
using VornFileDumpArgs = VornFileAddressArgs<47>;
// The texts are flat lists with their counts in separate lists. The record does not check that the
// counts fit the texts, so a change to one list has to be carried over to its counts by the
// caller.
struct VornFileDependencyAddArgs {
  Texts paths{};
  Texts dependencies{};
  Texts tags{};
  U32s dep_counts{};
  U32s tag_counts{};
  std::uint8_t force = 0;
};
struct VornFileDependencyRemoveArgs {
  Texts paths{};
  Texts dependencies{};
  Texts tags{};
  U32s dep_counts{};
  U32s tag_counts{};
};
struct VornFileDependencyListArgs {
  Texts paths{};
  std::string revision{};
  std::uint8_t recursive = 0;
  std::uint8_t reverse = 0;
  Texts tags{};
  std::uint32_t depth_limit = 0;
};
struct VornLayerAddArgs {
  std::string target_path{};
  std::string source_repository{};
  std::string source_path{};
  std::string metadata{};
};
struct VornLayerRemoveArgs {
  std::string target_path{};
  std::string source_repository{};
  std::uint8_t purge = 0;
};
using VornLayerListArgs = VornNoArgs<53>;
using VornLayerListStagedArgs = VornNoArgs<54>;
template <int Tag>
struct VornLockPathsArgs {
  Texts paths{};
  std::string branch{};
};
using VornLockFileAcquireArgs = VornLockPathsArgs<55>;
using VornLockFileStatusArgs = VornLockPathsArgs<56>;
struct VornLockFileQueryArgs {
  std::string branch{};
  std::string owner{};
  std::string path{};
};
// Unlike the acquire and status records it also names an owner, as two separate texts.
struct VornLockFileReleaseArgs {
  Texts paths{};
  std::string branch{};
  std::string owner{};
  std::string owner_id{};
};
struct VornLinkAddArgs {
  std::string link{};
  std::string link_path{};
  std::string source_path{};
  std::string pin{};
  std::uint8_t disable_branching = 0;
};
using VornLinkRemoveArgs = VornTextArgs<60>;  // `link_path`
using VornLinkInfoArgs = VornTextArgs<61>;    // `link_path`
using VornLinkListArgs = VornNoArgs<62>;
struct VornLinkUpdateArgs {
  std::string link_path{};
  std::string pin{};
};
using VornRepositoryInfoArgs = VornTextArgs<65>;  // `repository_url`
using VornRepositoryFlushArgs = VornNoArgs<68>;
using VornRepositoryGcArgs = VornNoArgs<69>;
using VornRepositoryInstanceListArgs = VornNoArgs<70>;
using VornRepositoryInstancePruneArgs = VornNoArgs<71>;
using VornRepositoryUpdatePathArgs = VornNoArgs<72>;
using VornRepositoryConfigGetArgs = VornTextArgs<73>;  // `key`
using VornRepositoryReleaseArgs = VornNoArgs<74>;
using VornRepositoryListArgs = VornTextArgs<75>;         // `url`
using VornRepositoryMetadataGetArgs = VornTextArgs<76>;  // `key`
using VornRepositoryMetadataSetArgs = VornMetadataSetArgs<77>;
struct VornRepositoryMetadataClearArgs {
  Texts keys{};
};
// The address is a text here, not the error_set::Address of the storage items.
struct VornRepositoryStoreImmutableQueryArgs {
  std::string address{};
  std::uint8_t recurse = 0;
};
struct VornRepositoryVerifyStateArgs {
  std::string path{};
  std::uint8_t heal = 0;
};
// Hash and context are texts, not Hash32 and Id16, so their length and digits are not fixed by the
// type.
struct VornRepositoryVerifyFragmentArgs {
  std::string hash{};
  std::string context{};
  std::uint8_t heal = 0;
};
using VornRevisionAmendArgs = VornTextArgs<83>;  // `message`
// Holds a key with its value and also a number, without a flag for which was given; only an empty
// text or 0 can stand for an absent one.
struct VornRevisionFindArgs {
  std::string key{};
  std::string value{};
  std::uint64_t number = 0;
};
using VornRevisionRestoreArgs = VornTextArgs<89>;  // `message`
// A cherry-pick or revert of one revision.
template <int Tag>
struct VornRevisionApplyArgs {
  std::string revision{};
  std::string message{};
  std::uint8_t no_commit = 0;
};
using VornRevisionCherryPickArgs = VornRevisionApplyArgs<90>;
using VornRevisionCherryPickRestartArgs = VornPathsArgs<93>;
using VornRevisionRevertArgs = VornRevisionApplyArgs<97>;
using VornRevisionRevertRestartArgs = VornPathsArgs<100>;
using VornRevisionMetadataClearArgs = VornNoArgs<104>;
// Key first, then revision, the reverse of their order in VornFileMetadataGetArgs.
struct VornRevisionMetadataGetArgs {
  std::string key{};
  std::string revision{};
};
using VornRevisionMetadataListArgs = VornTextArgs<106>;  // `revision`
using VornRevisionMetadataSetArgs = VornMetadataSetArgs<107>;
using VornServiceStartArgs = VornNoArgs<109>;
struct VornServiceStopArgs {
  std::uint8_t all = 0;
};
struct VornSharedStoreCreateArgs {
  std::string remote_url{};
  std::string path{};
  std::uint8_t make_default = 0;
};
using VornSharedStoreInfoArgs = VornNoArgs<114>;
struct VornSharedStoreSetUseAutomaticallyArgs {
  std::uint8_t enabled = 0;
};
using VornStoragePutArgs = VornStorageItemsArgs<119, VornStoragePutItem>;
using VornStorageGetArgs = VornStorageItemsArgs<120, VornStorageGetItem>;
using VornStorageGetMetadataArgs = VornStorageItemsArgs<121, VornStorageGetMetadataItem>;
using VornStorageObliterateArgs = VornStorageItemsArgs<122, VornStorageObliterateItem>;
using VornStorageCopyArgs = VornStorageItemsArgs<123, VornStorageCopyItem>;
using VornStoragePutFileArgs = VornStorageItemsArgs<124, VornStoragePutFileItem>;
using VornStorageUploadArgs = VornStorageItemsArgs<126, VornStorageUploadItem>;
using VornStorageMutableLoadArgs = VornStorageItemsArgs<127, VornStorageMutableLoadItem>;
using VornStorageMutableStoreArgs = VornStorageItemsArgs<128, VornStorageMutableStoreItem>;
using VornStorageMutableCompareAndSwapArgs =
    VornStorageItemsArgs<129, VornStorageMutableCompareAndSwapItem>;
using VornStorageMutableListArgs = VornStorageItemsArgs<130, VornStorageMutableListItem>;
// Names the revision by its 32-byte hash. It has no tree id or batch id, which the other
// revision-tree records do have.
struct VornRevisionTreeLoadArgs {
  VornStore store{};  // keyed "store", not "handle"
  Id16 repository{};
  Hash32 revision_hash{};
};
struct VornRevisionTreeCloseArgs {
  std::uint64_t id = 0;
  VornStore handle{};
};
struct VornRevisionTreeResolvePathArgs {
  std::uint64_t id = 0;
  VornStore handle{};
  std::string path{};
};
struct VornRevisionTreeListChildrenArgs {
  std::uint64_t id = 0;
  VornStore handle{};
  std::uint32_t parent_node_id = 0;
};
using VornRevisionTreeNodeInfoArgs = VornRevisionTreeNodeArgs<135>;
struct VornRevisionTreeInfoArgs {
  std::uint64_t id = 0;
  VornStore handle{};
};
using VornRevisionTreeNodePathArgs = VornRevisionTreeNodeArgs<137>;
using VornRevisionTreeAddArgs = VornRevisionTreeBatchArgs<138, VornRevisionTreeAddEntry>;
using VornRevisionTreeDeleteArgs = VornRevisionTreeBatchArgs<139, VornRevisionTreeDeleteEntry>;
using VornRevisionTreeModifyArgs = VornRevisionTreeBatchArgs<140, VornRevisionTreeModifyEntry>;
using VornRevisionTreeMoveArgs = VornRevisionTreeBatchArgs<141, VornRevisionTreeMoveEntry>;
using VornRevisionTreeMetadataSetArgs =
    VornRevisionTreeBatchArgs<142, VornRevisionTreeMetadataEntry>;
// Written out instead of using VornRevisionTreeBatchArgs because include_revision stands between
// the handle and the entries, and the fields are written in order.
struct VornRevisionTreeMetadataGetArgs {
  std::uint64_t batch_id = 0;
  VornStore handle{};
  std::uint8_t include_revision = 0;
  std::vector<VornRevisionTreeMetadataKey> entries{};
};
using VornRevisionTreeMetadataClearArgs =
    VornRevisionTreeBatchArgs<144, VornRevisionTreeMetadataKey>;
// Addresses the tree by `id`, like the queries, not by batch_id like the edits.
struct VornRevisionTreeCommitArgs {
  std::uint64_t id = 0;
  VornStore handle{};
  VornRevisionTreeCommitOptions options{};
};
using VornStorageGetResolvedArgs = VornStorageItemsArgs<146, VornStorageGetResolvedItem>;
using VornStoragePutResolvedArgs = VornStorageItemsArgs<147, VornStoragePutResolvedItem>;

// One request the library does not run: the argument record of its variant.
using UnservedRequest = std::variant<
    VornAuthUserInfoArgs, VornAuthLoginWithTokenArgs, VornAuthLogoutArgs, VornAuthClearArgs,
    VornAuthLocalUserInfoArgs, VornBranchDiffArgs, VornBranchProtectArgs, VornBranchUnprotectArgs,
    VornBranchMergeIntoArgs, VornBranchMergeRestartArgs, VornBranchMetadataGetArgs,
    VornBranchMetadataSetArgs, VornBranchMetadataClearArgs, VornFileInfoArgs, VornFileDiffArgs,
    VornFileHashArgs, VornFileHistoryArgs, VornFileMetadataClearArgs, VornFileMetadataGetArgs,
    VornFileMetadataListArgs, VornFileMetadataSetArgs, VornFileResetToLastMergedArgs,
    VornFileStageMergeArgs, VornFileStageMoveArgs, VornFileDirtyArgs, VornFileDirtyMoveArgs,
    VornFileDirtyCopyArgs, VornFileObliterateArgs, VornFileDumpArgs, VornFileDependencyAddArgs,
    VornFileDependencyRemoveArgs, VornFileDependencyListArgs, VornLayerAddArgs, VornLayerRemoveArgs,
    VornLayerListArgs, VornLayerListStagedArgs, VornLockFileAcquireArgs, VornLockFileStatusArgs,
    VornLockFileQueryArgs, VornLockFileReleaseArgs, VornLinkAddArgs, VornLinkRemoveArgs,
    VornLinkInfoArgs, VornLinkListArgs, VornLinkUpdateArgs, VornRepositoryInfoArgs,
    VornRepositoryFlushArgs, VornRepositoryGcArgs, VornRepositoryInstanceListArgs,
    VornRepositoryInstancePruneArgs, VornRepositoryUpdatePathArgs, VornRepositoryConfigGetArgs,
    VornRepositoryReleaseArgs, VornRepositoryListArgs, VornRepositoryMetadataGetArgs,
    VornRepositoryMetadataSetArgs, VornRepositoryMetadataClearArgs,
    VornRepositoryStoreImmutableQueryArgs, VornRepositoryVerifyStateArgs,
    VornRepositoryVerifyFragmentArgs, VornRevisionAmendArgs, VornRevisionFindArgs,
    VornRevisionRestoreArgs, VornRevisionCherryPickArgs, VornRevisionCherryPickRestartArgs,
    VornRevisionRevertArgs, VornRevisionRevertRestartArgs, VornRevisionMetadataClearArgs,
    VornRevisionMetadataGetArgs, VornRevisionMetadataListArgs, VornRevisionMetadataSetArgs,
    VornServiceStartArgs, VornServiceStopArgs, VornSharedStoreCreateArgs, VornSharedStoreInfoArgs,
    VornSharedStoreSetUseAutomaticallyArgs, VornStoragePutArgs, VornStorageGetArgs,
    VornStorageGetMetadataArgs, VornStorageObliterateArgs, VornStorageCopyArgs,
    VornStoragePutFileArgs, VornStorageUploadArgs, VornStorageMutableLoadArgs,
    VornStorageMutableStoreArgs, VornStorageMutableCompareAndSwapArgs, VornStorageMutableListArgs,
    VornRevisionTreeLoadArgs, VornRevisionTreeCloseArgs, VornRevisionTreeResolvePathArgs,
    VornRevisionTreeListChildrenArgs, VornRevisionTreeNodeInfoArgs, VornRevisionTreeInfoArgs,
    VornRevisionTreeNodePathArgs, VornRevisionTreeAddArgs, VornRevisionTreeDeleteArgs,
    VornRevisionTreeModifyArgs, VornRevisionTreeMoveArgs, VornRevisionTreeMetadataSetArgs,
    VornRevisionTreeMetadataGetArgs, VornRevisionTreeMetadataClearArgs, VornRevisionTreeCommitArgs,
    VornStorageGetResolvedArgs, VornStoragePutResolvedArgs>;

struct UnservedRow {
  // Only a view, so the characters must live as long as the row does.
  std::string_view variant;  // its key on the wire
  // Not the position in UnservedRequest: VornBranchDiffArgs is alternative 5 there, while this
  // index also counts the served commands. Indexes run from 0 to 147, which fits the 8 bits.
  std::uint8_t tag;          // its index among the service's commands
};

// Every row, in the order of UnservedRequest's alternatives.
std::span<const UnservedRow> unserved_table();
// Since rows follow the alternatives, request.index() is the row's position: 0 for
// VornAuthUserInfoArgs, 5 for VornBranchDiffArgs. Adding, removing or moving an alternative
// without the same change in the table would give later requests another command's key and tag.
const UnservedRow& unserved_row(const UnservedRequest& request);

// Writes the request's variant as {"<Variant>":{fields in order}}. Fails on a text that is
// not valid UTF-8 (texts inside items and metadata values included).
std::expected<void, JsonWriteError> write_command(JsonWriter& out, const UnservedRequest& request);

// The request message of `request`, ready for serialize_remote_message.
VornRemoteMessage make_remote_message(VornCallGlobals globals, UnservedRequest request);

}  // namespace vorn
