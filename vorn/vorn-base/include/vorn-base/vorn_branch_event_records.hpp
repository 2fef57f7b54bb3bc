/*
 * Describes sign-in and branch events to generic code: a record gives a tag, a name and kOwned, a
 * tuple of pointers to the fields that own memory, and the copy and release templates of
 * vorn_event_records.hpp work from these. Structs nested in a record get copy_owned and
 * release_owned overloads, and shapes shared by several events are templates instantiated under
 * aliases. The tags cover 7 to 79 without gap or repeat, though not in declaration order. The
 * structs free nothing on destruction and a plain assignment shares their blocks, so a copy that
 * must outlive the original has to copy the owned fields too.
 */
#pragma once

// The event records of sign-in and of the branch operations (create, archive, protect,
// listings, branch information, the heads of branches, instances on a branch, diff, switch,
// reset, push, merge, merge into, cherry-pick and revert), in their interface forms. As in
// vorn_event_records.hpp: each carries its variant's tag and name, value sets are held as their
// positions, and the holder releases what a record owns with release_vorn_event_record.

#include "vorn-base/vorn_event_records.hpp"

namespace vorn::base {

struct VornAuthUrlEventData {
  // Tag and name are static members, so they take no room in the record. This one is just its
  // 16-byte text, and a reader holding the bytes alone cannot tell which variant they are.
  static constexpr std::uint32_t kTag = 7;
  static constexpr std::string_view kName = "authUrl";
  VornText url;
  // Must stand after the fields it names: a static member's initializer sees just the members
  // declared before it. An owning field added to a record has to be added here as well, or a copy
  // would share its block and a release would leave it allocated.
  static constexpr auto kOwned = std::tuple{&VornAuthUrlEventData::url};
};

struct VornAuthUserInfoEventData {
  static constexpr std::uint32_t kTag = 8;
  static constexpr std::string_view kName = "authUserInfo";
  VornText id;
  VornText name;
  // `id` is a text here, not the fixed-size VornId16 of the branch records, so it owns a block and
  // is listed beside the name.
  static constexpr auto kOwned =
      std::tuple{&VornAuthUserInfoEventData::id, &VornAuthUserInfoEventData::name};
};

// `token` third and `expires` last (the identity record orders them the other way).
struct VornAuthUserTokenEventData {
  static constexpr std::uint32_t kTag = 9;
  static constexpr std::string_view kName = "authUserToken";
  VornText id;
  VornText name;
  VornText token;
  VornText preferred_username;
  // Four 16-byte texts put this flag at offset 64. `expires` needs 8-byte alignment and so starts
  // at 72, which leaves bytes 65 to 71 as padding and makes the record 80 bytes. Reordering the
  // fields changes this layout for whoever reads the record.
  bool flag_service_account = false;
  std::uint64_t expires = 0;
  // The token is an owned text like the others: a copied record holds a second block with the
  // token, which lasts until that copy is released too.
  static constexpr auto kOwned = std::tuple{
      &VornAuthUserTokenEventData::id, &VornAuthUserTokenEventData::name,
      &VornAuthUserTokenEventData::token, &VornAuthUserTokenEventData::preferred_username};
};

struct VornAuthIdentityEventData {
  static constexpr std::uint32_t kTag = 10;
  static constexpr std::string_view kName = "authIdentity";
  VornText auth_url;
  VornText resource;
  VornText user_id;
  VornText authorized_domains;  // one text, not a list
  std::uint64_t expires = 0;
  VornText token;
  // `expires` sits between two texts in the record but is skipped here, since a number needs no
  // block. With 16-byte texts it lies at offset 64 and `token` at 72.
  static constexpr auto kOwned =
      std::tuple{&VornAuthIdentityEventData::auth_url, &VornAuthIdentityEventData::resource,
                 &VornAuthIdentityEventData::user_id,
                 &VornAuthIdentityEventData::authorized_domains, &VornAuthIdentityEventData::token};
};

// One point of a branch's history: a branch and a revision on it (the `stack` of a branch).
struct VornBranchPoint {
  // Both fields are stored in place, which lets vorn_plain_list_copy duplicate a whole stack with
  // one memcpy of count * sizeof(VornBranchPoint) bytes.
  VornId16 branch{};
  VornHash32 revision{};
};
// Has to come before the first VornArray<VornBranchPoint>, whose static_assert asks for it.
// Deriving from VornOwnsNothing also admits the type to vorn_plain_list_copy, so a point that
// gained a text would need a release of its own here; otherwise the memcpy would leave two lists
// pointing at the same block.
template <>
struct VornElementRelease<VornBranchPoint> : VornOwnsNothing {};

struct VornBranchCreateEventData {
  static constexpr std::uint32_t kTag = 11;
  static constexpr std::string_view kName = "branchCreate";
  VornText name;
  VornHash32 latest{};
  bool is_commit = false;
  // The hash and the flag are complete after a plain struct assignment; the name is the one field
  // that needs a block of its own.
  static constexpr auto kOwned = std::tuple{&VornBranchCreateEventData::name};
};

// Two separate arrays, each with its own count. Nothing in the record forces the counts to agree,
// so code that pairs an id with a path by index has to check both.
struct VornBranchMultipleInstanceEventData {
  static constexpr std::uint32_t kTag = 12;
  static constexpr std::string_view kName = "branchMultipleInstance";
  VornId16 branch{};
  VornArray<VornInstanceId> instance_ids;
  VornArray<VornText> instance_paths;
  // The two members have different types, an array of ids and an array of texts, which a tuple can
  // hold side by side and a plain array could not. Dropping the paths frees each text before the
  // block that holds them.
  static constexpr auto kOwned = std::tuple{&VornBranchMultipleInstanceEventData::instance_ids,
                                            &VornBranchMultipleInstanceEventData::instance_paths};
};

struct VornBranchArchiveEventData {
  static constexpr std::uint32_t kTag = 13;
  static constexpr std::string_view kName = "branchArchive";
  VornText name;
  static constexpr auto kOwned = std::tuple{&VornBranchArchiveEventData::name};
};

struct VornBranchListBeginEventData {
  static constexpr std::uint32_t kTag = 14;
  static constexpr std::string_view kName = "branchListBegin";
  std::uint32_t location = 0;  // VornBranchLocation
  // An empty tuple states that the record owns nothing: there is no field to copy deeply and none
  // to release, and a struct assignment is a full copy.
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchListEntryEventData {
  static constexpr std::uint32_t kTag = 15;
  static constexpr std::string_view kName = "branchListEntry";
  // Repeated in the begin, entry and end records of a listing, so an entry can be read without
  // remembering which listing it arrived in.
  std::uint32_t location = 0;  // VornBranchLocation
  VornId16 id{};
  VornText name;
  VornText category;
  VornHash32 latest{};
  // A list of plain points: its elements own nothing, but the block that holds them does belong to
  // the record. An empty stack is {nullptr, 0}, so test empty() before reading data[0].
  VornArray<VornBranchPoint> stack;
  VornText creator;
  std::uint64_t created = 0;  // milliseconds
  bool is_current = false;
  bool archived = false;
  // Three texts and one array. The id, the latest hash, the time and the flags are stored in place
  // and need no entry.
  static constexpr auto kOwned =
      std::tuple{&VornBranchListEntryEventData::name, &VornBranchListEntryEventData::category,
                 &VornBranchListEntryEventData::stack, &VornBranchListEntryEventData::creator};
};

struct VornBranchListEndEventData {
  static constexpr std::uint32_t kTag = 16;
  static constexpr std::string_view kName = "branchListEnd";
  std::uint32_t location = 0;  // VornBranchLocation
  // Needs 8-byte alignment, so it starts at offset 8 behind the 4-byte location and 4 bytes of
  // padding; the record is 16 bytes.
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

// `creator`, `created` before `stack` here; after it in a list entry.
struct VornBranchInfoEventData {
  static constexpr std::uint32_t kTag = 19;
  static constexpr std::string_view kName = "branchInfo";
  VornId16 id{};
  VornText name;
  VornText category;
  VornHash32 latest{};
  // Held beside `latest` as a separate hash, so a reader can compare the two without a second
  // record.
  VornHash32 latest_remote{};
  VornId16 parent{};
  VornHash32 branch_point{};
  VornText creator;
  std::uint64_t created = 0;  // milliseconds
  VornArray<VornBranchPoint> stack;
  bool archived = false;
  // The entries are pointers to members, so they find their fields by type and name. A layout that
  // differs from the list entry's, as with `creator` and `stack`, needs no special handling by the
  // code that walks them.
  static constexpr auto kOwned =
      std::tuple{&VornBranchInfoEventData::name, &VornBranchInfoEventData::category,
                 &VornBranchInfoEventData::creator, &VornBranchInfoEventData::stack};
};

// Carries a single revision by value, so several heads take several records and keeping one past
// its event needs no more than a struct assignment.
struct VornBranchLatestListEntryEventData {
  static constexpr std::uint32_t kTag = 28;
  static constexpr std::string_view kName = "branchLatestListEntry";
  VornId16 branch{};
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchProtectEventData {
  static constexpr std::uint32_t kTag = 64;
  static constexpr std::string_view kName = "branchProtect";
  VornText name;
  static constexpr auto kOwned = std::tuple{&VornBranchProtectEventData::name};
};

struct VornBranchUnprotectEventData {
  // Same fields as the protect record but a separate type with a distant tag, 79 against 64, so
  // neither tag can be worked out from the other.
  static constexpr std::uint32_t kTag = 79;
  static constexpr std::string_view kName = "branchUnprotect";
  VornText name;
  static constexpr auto kOwned = std::tuple{&VornBranchUnprotectEventData::name};
};

// The branch a switch goes to and the revision it takes (`location`: which latest it took).
struct VornBranchSwitchData {
  // No tag, name or kOwned: the struct is a part of the switch records and not an event itself.
  // The name is its one owning field, which the two functions below take care of.
  VornId16 id{};
  VornText name;
  VornHash32 latest_local{};
  VornHash32 latest_remote{};
  VornHash32 revision{};
  std::uint32_t location = 0;  // VornBranchLocation
};

// The switch data owns its name: copied and released with its carrier (declared in
// vorn_event_records.hpp, before the copy and release templates that call them).
namespace detail {
// The assignment brings over the ids, hashes and location, but also the pointer of the source's
// name. Replacing the name with a fresh block keeps the two structs independent; without that
// step, releasing both would free one block twice.
inline VornBranchSwitchData copy_owned(const VornBranchSwitchData& data) {
  VornBranchSwitchData copy = data;
  copy.name = vorn_text_copy(data.name);
  return copy;
}
// Frees the name alone, as the other fields are stored in place. A new owning field has to be
// added both here and in copy_owned.
inline void release_owned(VornBranchSwitchData& data) noexcept { vorn_text_release(data.name); }
}  // namespace detail

// Holds its id, name and revision directly, with no nested switch data, so its kOwned names the
// text itself and not a carrier struct.
struct VornBranchResetEventData {
  static constexpr std::uint32_t kTag = 76;
  static constexpr std::string_view kName = "branchReset";
  VornId16 id{};
  VornText name;
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{&VornBranchResetEventData::name};
};

struct VornBranchSwitchBeginEventData {
  static constexpr std::uint32_t kTag = 77;
  static constexpr std::string_view kName = "branchSwitchBegin";
  VornBranchSwitchData branch{};
  // Names the nested struct, not a text inside it. That sends copy and release through the
  // copy_owned and release_owned overloads above, which know what the struct owns.
  static constexpr auto kOwned = std::tuple{&VornBranchSwitchBeginEventData::branch};
};

// Carries the full switch data again, so it can be read without the begin record. Each of the two
// owns its own name and is released on its own.
struct VornBranchSwitchEndEventData {
  static constexpr std::uint32_t kTag = 78;
  static constexpr std::string_view kName = "branchSwitchEnd";
  VornBranchSwitchData branch{};
  static constexpr auto kOwned = std::tuple{&VornBranchSwitchEndEventData::branch};
};

// A name as a template argument: the records of the shapes that merge, cherry-pick and revert
// share are one template each, and each family's record an alias naming its variant and itself.
template <std::size_t N>
struct VornRecordName {
  // Public because a class used as a template argument must have public members. The characters
  // are stored in the object itself, since a pointer to a string literal is not allowed as a
  // template argument.
  char text[N]{};
  // Left implicit so that a string literal can stand directly in a template argument list, with N
  // deduced from it. N counts the closing NUL: "branchDiffEnd" has 13 characters and gives N = 14.
  constexpr VornRecordName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  // Drops the NUL again, so 14 stored characters give a view of 13. The view points into the
  // object; a template argument object has static storage, which keeps kName and kRecord valid for
  // the whole run.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Expects template parameters called exactly Tag, Name and Record where it is used, and leaves the
// last semicolon to the use. kRecord holds the alias's name, because the type's own name is that
// of the shape with its arguments. The structs written out in full have no kRecord.
#define VORN_SHAPE_NAMES                                 \
  static constexpr std::uint32_t kTag = Tag;             \
  static constexpr std::string_view kName = Name.view(); \
  static constexpr std::string_view kRecord = Record.view()

// A record that only marks a point of a stream.
template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornMarkerShape {
  VORN_SHAPE_NAMES;
  // Gives the marker a real 4-byte field. A class without fields would still take 1 byte in C++,
  // but with no member that describes it.
  std::uint32_t unused = 0;
  static constexpr auto kOwned = std::tuple{};
};

// The revision that a merge, cherry-pick or revert starts from.
template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornStartBeginShape {
  // Different tags make the merge (44), cherry-pick (46) and revert (55) records distinct types,
  // though their fields and offsets are the same. A field changed here changes in all three.
  VORN_SHAPE_NAMES;
  VornId16 branch{};
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  static constexpr auto kOwned = std::tuple{};
};

// `has_conflicts` travels as a number, not a boolean.
template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornStartEndShape {
  VORN_SHAPE_NAMES;
  // Nested by value and not named in kOwned, so the record treats it as plain data. If the
  // progress record gained a text, it would need an entry there.
  VornRevisionSyncProgressEventData stats{};
  VornHash32 signature{};
  // One byte that can hold more than 0 and 1, so test it against zero and do not compare it with
  // 1.
  std::uint8_t has_conflicts = 0;
  static constexpr auto kOwned = std::tuple{};
};

template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornAbortBeginShape {
  VORN_SHAPE_NAMES;
  // Both revisions are stored by value, so the record stays complete even after whatever it was
  // filled from has changed.
  VornHash32 state_staged_revision{};
  VornHash32 state_current_revision{};
  static constexpr auto kOwned = std::tuple{};
};

// A file left in conflict, marked resolved or marked unresolved again.
template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornFileShape {
  // Tags cannot be computed from one family to the next: cherry-pick starts at 46 and revert at
  // 55, 9 apart, but the cherry-pick conflict file is 50 and 50 + 9 = 59 is the revert's resolve
  // file; its conflict file is 61.
  VORN_SHAPE_NAMES;
  VornText path;
  // Inside the template VornFileShape means the current instantiation, so each alias gets a
  // pointer to its own `path` and not to that of another record.
  static constexpr auto kOwned = std::tuple{&VornFileShape::path};
};

// The staged state a resolve or unresolve stored.
template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornStagedRevisionShape {
  VORN_SHAPE_NAMES;
  VornId16 repository{};
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{};
};

// The merge-into steps' file and sync counts (sizes) and fragment counts (64-bit).
template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornSizeCountShape {
  VORN_SHAPE_NAMES;
  // Laid out like VornFragmentCountShape below, but the field is called `count` here and
  // `fragments` there. Generic code that reads the number by name has to tell the two shapes
  // apart.
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

template <std::uint32_t Tag, VornRecordName Name, VornRecordName Record>
struct VornFragmentCountShape {
  VORN_SHAPE_NAMES;
  std::uint64_t fragments = 0;
  static constexpr auto kOwned = std::tuple{};
};

#undef VORN_SHAPE_NAMES

// One changed node of a branch diff (`action`: VornChangeAction).
struct VornBranchDiffNodeData {
  std::uint32_t action = 0;
  VornText path;
  bool automerged = false;
  // Owns a block of its own, separate from `path`, even if both hold the same characters.
  VornText from_path;
};

namespace detail {
// Both texts get new blocks. An absent `from_path` does too: vorn_text_copy turns it into a block
// holding just the NUL, so a copied node has two blocks to release whatever the source held.
inline VornBranchDiffNodeData copy_owned(const VornBranchDiffNodeData& data) {
  VornBranchDiffNodeData copy = data;
  copy.path = vorn_text_copy(data.path);
  copy.from_path = vorn_text_copy(data.from_path);
  return copy;
}
// Releases both texts whether or not the node has a second path, which matches copy_owned, where
// both are allocated.
inline void release_owned(VornBranchDiffNodeData& data) noexcept {
  vorn_text_release(data.path);
  vorn_text_release(data.from_path);
}
}  // namespace detail

using VornBranchMergeAbortBeginEventData =
    VornAbortBeginShape<17, "branchMergeAbortBegin", "VornBranchMergeAbortBeginEventData">;
using VornBranchMergeAbortEndEventData =
    VornMarkerShape<18, "branchMergeAbortEnd", "VornBranchMergeAbortEndEventData">;

using VornBranchDiffBeginEventData =
    VornMarkerShape<20, "branchDiffBegin", "VornBranchDiffBeginEventData">;
struct VornBranchDiffChangeBeginEventData {
  static constexpr std::uint32_t kTag = 21;
  static constexpr std::string_view kName = "branchDiffChangeBegin";
  // A number without the nodes themselves: each changed node travels in a record of its own, tag
  // 22, so no record has to hold the whole diff.
  std::uint64_t changes_count = 0;
  static constexpr auto kOwned = std::tuple{};
};
struct VornBranchDiffChangeEventData {
  static constexpr std::uint32_t kTag = 22;
  static constexpr std::string_view kName = "branchDiffChange";
  VornBranchDiffNodeData change{};
  static constexpr auto kOwned = std::tuple{&VornBranchDiffChangeEventData::change};
};
using VornBranchDiffChangeEndEventData =
    VornMarkerShape<23, "branchDiffChangeEnd", "VornBranchDiffChangeEndEventData">;
struct VornBranchDiffConflictBeginEventData {
  static constexpr std::uint32_t kTag = 24;
  static constexpr std::string_view kName = "branchDiffConflictBegin";
  std::uint64_t conflicts_count = 0;
  static constexpr auto kOwned = std::tuple{};
};
struct VornBranchDiffConflictEventData {
  static constexpr std::uint32_t kTag = 25;
  static constexpr std::string_view kName = "branchDiffConflict";
  // Two complete nodes with two texts each, so a copy of this record allocates four blocks, and
  // both nodes must be in kOwned for all four to be freed.
  VornBranchDiffNodeData source_change{};
  VornBranchDiffNodeData target_change{};
  static constexpr auto kOwned = std::tuple{&VornBranchDiffConflictEventData::source_change,
                                            &VornBranchDiffConflictEventData::target_change};
};
using VornBranchDiffConflictEndEventData =
    VornMarkerShape<26, "branchDiffConflictEnd", "VornBranchDiffConflictEndEventData">;
using VornBranchDiffEndEventData =
    VornMarkerShape<27, "branchDiffEnd", "VornBranchDiffEndEventData">;

using VornBranchMergeConflictFileEventData =
    VornFileShape<29, "branchMergeConflictFile", "VornBranchMergeConflictFileEventData">;

// `reason`: 0 automatic following disabled, 1 unreachable, 2 pin already at the source, 3 no
// divergence; any byte decodes.
struct VornBranchMergeLinkSkippedEventData {
  static constexpr std::uint32_t kTag = 30;
  static constexpr std::string_view kName = "branchMergeLinkSkipped";
  VornText link_path;
  VornId16 repository{};
  // Kept as a raw byte, so a switch over it needs a default branch for 4 to 255.
  std::uint8_t reason = 0;
  static constexpr auto kOwned = std::tuple{&VornBranchMergeLinkSkippedEventData::link_path};
};

using VornBranchMergeUnresolveFileEventData =
    VornFileShape<31, "branchMergeUnresolveFile", "VornBranchMergeUnresolveFileEventData">;
using VornBranchMergeUnresolveRevisionEventData =
    VornStagedRevisionShape<32, "branchMergeUnresolveRevision",
                            "VornBranchMergeUnresolveRevisionEventData">;

using VornBranchMergeIntoFileBeginEventData =
    VornSizeCountShape<33, "branchMergeIntoFileBegin", "VornBranchMergeIntoFileBeginEventData">;
struct VornBranchMergeIntoFileEventData {
  static constexpr std::uint32_t kTag = 34;
  static constexpr std::string_view kName = "branchMergeIntoFile";
  VornText path;
  // Sits at offset 16 behind the path. The 64-bit size cannot start at 20 and moves to 24, and the
  // three flags take 32 to 34, for a record of 40 bytes.
  std::uint32_t action = 0;  // VornChangeAction
  std::uint64_t size = 0;
  bool is_file = false;
  bool is_directory = false;
  bool is_link = false;
  static constexpr auto kOwned = std::tuple{&VornBranchMergeIntoFileEventData::path};
};
using VornBranchMergeIntoFileEndEventData =
    VornSizeCountShape<35, "branchMergeIntoFileEnd", "VornBranchMergeIntoFileEndEventData">;
using VornBranchMergeIntoFragmentBeginEventData =
    VornFragmentCountShape<36, "branchMergeIntoFragmentBegin",
                           "VornBranchMergeIntoFragmentBeginEventData">;
struct VornBranchMergeIntoFragmentProgressEventData {
  static constexpr std::uint32_t kTag = 37;
  static constexpr std::string_view kName = "branchMergeIntoFragmentProgress";
  // Both numbers start at 0, so check `count` before dividing to get a share done.
  std::uint64_t complete = 0;
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};
using VornBranchMergeIntoFragmentEndEventData =
    VornFragmentCountShape<38, "branchMergeIntoFragmentEnd",
                           "VornBranchMergeIntoFragmentEndEventData">;
struct VornBranchMergeIntoRevisionEventData {
  static constexpr std::uint32_t kTag = 39;
  static constexpr std::string_view kName = "branchMergeIntoRevision";
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  static constexpr auto kOwned = std::tuple{};
};
using VornBranchMergeIntoSyncBeginEventData =
    VornSizeCountShape<40, "branchMergeIntoSyncBegin", "VornBranchMergeIntoSyncBeginEventData">;
using VornBranchMergeIntoSyncEndEventData =
    VornSizeCountShape<41, "branchMergeIntoSyncEnd", "VornBranchMergeIntoSyncEndEventData">;

using VornBranchMergeResolveFileEventData =
    VornFileShape<42, "branchMergeResolveFile", "VornBranchMergeResolveFileEventData">;
using VornBranchMergeResolveRevisionEventData =
    VornStagedRevisionShape<43, "branchMergeResolveRevision",
                            "VornBranchMergeResolveRevisionEventData">;
using VornBranchMergeStartBeginEventData =
    VornStartBeginShape<44, "branchMergeStartBegin", "VornBranchMergeStartBeginEventData">;
using VornBranchMergeStartEndEventData =
    VornStartEndShape<45, "branchMergeStartEnd", "VornBranchMergeStartEndEventData">;

using VornCherryPickStartBeginEventData =
    VornStartBeginShape<46, "cherryPickStartBegin", "VornCherryPickStartBeginEventData">;
using VornCherryPickStartEndEventData =
    VornStartEndShape<47, "cherryPickStartEnd", "VornCherryPickStartEndEventData">;
using VornCherryPickAbortBeginEventData =
    VornAbortBeginShape<48, "cherryPickAbortBegin", "VornCherryPickAbortBeginEventData">;
using VornCherryPickAbortEndEventData =
    VornMarkerShape<49, "cherryPickAbortEnd", "VornCherryPickAbortEndEventData">;
using VornCherryPickConflictFileEventData =
    VornFileShape<50, "cherryPickConflictFile", "VornCherryPickConflictFileEventData">;
using VornCherryPickUnresolveFileEventData =
    VornFileShape<51, "cherryPickUnresolveFile", "VornCherryPickUnresolveFileEventData">;
using VornCherryPickUnresolveRevisionEventData =
    VornStagedRevisionShape<52, "cherryPickUnresolveRevision",
                            "VornCherryPickUnresolveRevisionEventData">;
using VornCherryPickResolveFileEventData =
    VornFileShape<53, "cherryPickResolveFile", "VornCherryPickResolveFileEventData">;
using VornCherryPickResolveRevisionEventData =
    VornStagedRevisionShape<54, "cherryPickResolveRevision",
                            "VornCherryPickResolveRevisionEventData">;

// The revert family lists resolve before conflict and unresolve.
using VornRevertStartBeginEventData =
    VornStartBeginShape<55, "revertStartBegin", "VornRevertStartBeginEventData">;
using VornRevertStartEndEventData =
    VornStartEndShape<56, "revertStartEnd", "VornRevertStartEndEventData">;
using VornRevertAbortBeginEventData =
    VornAbortBeginShape<57, "revertAbortBegin", "VornRevertAbortBeginEventData">;
using VornRevertAbortEndEventData =
    VornMarkerShape<58, "revertAbortEnd", "VornRevertAbortEndEventData">;
using VornRevertResolveFileEventData =
    VornFileShape<59, "revertResolveFile", "VornRevertResolveFileEventData">;
using VornRevertResolveRevisionEventData =
    VornStagedRevisionShape<60, "revertResolveRevision", "VornRevertResolveRevisionEventData">;
using VornRevertConflictFileEventData =
    VornFileShape<61, "revertConflictFile", "VornRevertConflictFileEventData">;
using VornRevertUnresolveFileEventData =
    VornFileShape<62, "revertUnresolveFile", "VornRevertUnresolveFileEventData">;
using VornRevertUnresolveRevisionEventData =
    VornStagedRevisionShape<63, "revertUnresolveRevision", "VornRevertUnresolveRevisionEventData">;

// The push's opening record; a zero `remote_revision`: the remote has no such branch.
struct VornBranchPushEventData {
  static constexpr std::uint32_t kTag = 65;
  static constexpr std::string_view kName = "branchPush";
  // One of two owned texts; the other, `branch_name`, lies behind the two ids. Keeping this record
  // past its event means copying both, while the ids, revisions, counts and flags follow with the
  // struct.
  VornText remote;
  VornId16 repository{};
  VornId16 branch{};
  VornText branch_name;
  VornHash32 remote_revision{};
  VornHash32 local_revision{};
  std::uint64_t remote_history = 0;
  std::uint64_t local_history = 0;
  bool flag_already_pushed = false;
  bool flag_default = false;
  bool flag_link = false;
  bool flag_layer = false;
  static constexpr auto kOwned =
      std::tuple{&VornBranchPushEventData::remote, &VornBranchPushEventData::branch_name};
};

// The old and new parent appear here and not in the end record. A consumer that wants them at the
// end has to keep this record, for which a plain assignment is enough, as it owns nothing.
struct VornBranchPushRevisionUpdateBeginEventData {
  static constexpr std::uint32_t kTag = 66;
  static constexpr std::string_view kName = "branchPushRevisionUpdateBegin";
  VornHash32 revision{};
  VornHash32 old_parent{};
  VornHash32 new_parent{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchPushRevisionUpdateEndEventData {
  static constexpr std::uint32_t kTag = 67;
  static constexpr std::string_view kName = "branchPushRevisionUpdateEnd";
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{};
};

// Announces two totals, fragments and bytes; the progress record repeats `bytes_total` but calls
// its number of fragments `count`.
struct VornBranchPushFragmentBeginEventData {
  static constexpr std::uint32_t kTag = 68;
  static constexpr std::string_view kName = "branchPushFragmentBegin";
  std::uint64_t fragments = 0;
  std::uint64_t bytes_total = 0;
  static constexpr auto kOwned = std::tuple{};
};

// Two independent measures, fragments and bytes. With 3 of 4 fragments complete the bytes may
// stand at a quite different share if fragments differ in size, so compute each ratio from its own
// pair and check its total for 0 first.
struct VornBranchPushFragmentProgressEventData {
  static constexpr std::uint32_t kTag = 69;
  static constexpr std::string_view kName = "branchPushFragmentProgress";
  std::uint64_t complete = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_total = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchPushFragmentEndEventData {
  static constexpr std::uint32_t kTag = 70;
  static constexpr std::string_view kName = "branchPushFragmentEnd";
  std::uint64_t fragments = 0;
  std::uint64_t bytes_transferred = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchPushBranchCreateBeginEventData {
  static constexpr std::uint32_t kTag = 71;
  static constexpr std::string_view kName = "branchPushBranchCreateBegin";
  VornId16 repository{};
  VornId16 branch{};
  VornHash32 local_revision{};
  static constexpr auto kOwned = std::tuple{};
};

// Has no repository or branch id, unlike the begin record, so matching it to a branch takes the
// ids from there.
struct VornBranchPushBranchCreateEndEventData {
  static constexpr std::uint32_t kTag = 72;
  static constexpr std::string_view kName = "branchPushBranchCreateEnd";
  VornHash32 remote_revision{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchPushRevisionPushBeginEventData {
  static constexpr std::uint32_t kTag = 73;
  static constexpr std::string_view kName = "branchPushRevisionPushBegin";
  VornId16 repository{};
  VornId16 branch{};
  VornHash32 remote_revision{};
  VornHash32 local_revision{};
  static constexpr auto kOwned = std::tuple{};
};

// Names no repository or branch either: it holds the old and new revision and the number of the
// new one, and the ids are in the begin and end records of the push.
struct VornBranchPushRevisionPushUpdateEventData {
  static constexpr std::uint32_t kTag = 74;
  static constexpr std::string_view kName = "branchPushRevisionPushUpdate";
  VornHash32 old_revision{};
  VornHash32 new_revision{};
  std::uint64_t new_revision_number = 0;
  static constexpr auto kOwned = std::tuple{};
};

// The closing record of a revision's push; `fast_forward_merged`: the remote merged it onto a
// latest that had moved on.
struct VornBranchPushRevisionPushEndEventData {
  static constexpr std::uint32_t kTag = 75;
  static constexpr std::string_view kName = "branchPushRevisionPushEnd";
  VornId16 repository{};
  VornId16 branch{};
  VornHash32 old_remote_revision{};
  VornHash32 new_remote_revision{};
  std::uint64_t new_remote_revision_number = 0;
  // The record's one owned field. Keeping the record by plain assignment would leave this pointer
  // on the emitter's block, so a kept record needs vorn_text_copy here and a release later.
  VornText message;
  bool fast_forward_merged = false;
  static constexpr auto kOwned = std::tuple{&VornBranchPushRevisionPushEndEventData::message};
};

}  // namespace vorn::base
