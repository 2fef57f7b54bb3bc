/*
 * Defines plain structs for events, together with one generic deep copy and one generic release
 * that reach a record's heap blocks through a list of members. Each event record names those
 * members as pointers in its static `kOwned` tuple: the copy first duplicates the whole struct and
 * then replaces the named members, and the release frees the same members. The work for a member
 * type is done by a pair of overloads, detail::copy_owned and detail::release_owned. VornEvent
 * puts some of the records into a variant, and its functions use std::visit to reach the record
 * functions or the static `kTag` and `kName`. A holder copies the event while the emitting call
 * still runs, uses the copy, and releases that copy once.
 */
#pragma once

// The event records that own memory (texts, text lists, lists of records, metadata values),
// in their interface forms, and the copies that let whoever keeps an event past the call that
// emitted it own every block of it. Each record carries its variant's place in the event
// declaration order (`kTag`) and its variant name; enumerations are held as their numbers.
// A record frees nothing on destruction: its holder releases it with
// release_vorn_event_record (or release_vorn_event).

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include <vorn-base/vorn_array.hpp>
#include <vorn-base/vorn_copy.hpp>
#include <vorn-base/vorn_metadata_entry.hpp>
#include <vorn-base/vorn_text.hpp>

namespace vorn::base {

using VornHash32 = std::array<std::uint8_t, 32>;
using VornId16 = std::array<std::uint8_t, 16>;
using VornAddress48 = std::array<std::uint8_t, 48>;  // 32-byte hash, then 16-byte context

// The outcome of a call as its status and its `complete` event carry it: the interface code
// of the error's kind, its display text and the places it passed (file, line, column,
// context as a VornEntry), oldest first. All zero for success.
struct VornErrorDetail {
  // Release sets this back to 0 along with freeing the texts, so a caller that still needs the
  // code must read it before releasing the record.
  std::int32_t error_code = 0;
  // The `data` pointer may be null, and the copy keeps it null instead of allocating a block for
  // an empty text. A copied success value is therefore still all zero and holds no memory.
  VornText message;
  // Each entry holds texts of its own, so the list is copied by the dedicated VornArray<VornEntry>
  // overload; a copy of the bare elements would share those texts with the original, and releasing
  // both would free them twice.
  VornArray<VornEntry> trace_locations;
};

// The nested records of the storage layer's events: a stored fragment's flags and sizes, and
// the 16 bytes of a working copy's identity.
struct VornFragment {
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
};
// Tells the list release that a VornFragment element has nothing of its own to free. An explicit
// specialization must be declared before anything instantiates the template for the same type, so
// it stands directly after the struct. Adding an owning field to VornFragment means replacing this
// line as well, or the field's block would leak.
template <>
struct VornElementRelease<VornFragment> : VornOwnsNothing {};

// Wraps the same 16-byte array that VornId16 aliases, but as a distinct type: neither converts
// implicitly to the other, and a template specialization for this one leaves plain VornId16
// untouched.
struct VornInstanceId {
  std::array<std::uint8_t, 16> data{};
};
template <>
struct VornElementRelease<VornInstanceId> : VornOwnsNothing {};

// The count records that the progress and end events of five long operations carry as
// `count`. Plain numbers; they own nothing.
struct VornFileStageCountData {
  // The four directory counters and the four file counters use the same verbs. `total_count` is
  // stored, not computed: nothing here ties it to the sum of the other eight, so whoever fills the
  // record has to set it.
  std::uint64_t directory_modify_count = 0;
  std::uint64_t directory_add_count = 0;
  std::uint64_t directory_delete_count = 0;
  std::uint64_t directory_move_count = 0;
  std::uint64_t file_modify_count = 0;
  std::uint64_t file_add_count = 0;
  std::uint64_t file_delete_count = 0;
  std::uint64_t file_move_count = 0;
  std::uint64_t total_count = 0;
};

// Unlike the stage and unstage counts, this record has no `total_count`, so code written against
// one of those cannot be reused here unchanged.
struct VornFileResetCountData {
  std::uint64_t directory_reset_count = 0;
  std::uint64_t directory_delete_count = 0;
  std::uint64_t file_reset_count = 0;
  std::uint64_t file_delete_count = 0;
};

struct VornFileUnstageCountData {
  std::uint64_t directory_unstaged_count = 0;
  std::uint64_t directory_discarded_count = 0;
  std::uint64_t file_unstaged_count = 0;
  std::uint64_t file_discarded_count = 0;
  std::uint64_t total_count = 0;
};

// Carried by value in both the progress record (tag 159) and the end record (tag 160), so one
// routine can read the counts from either. It is not an event record itself: it has no `kTag` and
// no `kOwned`.
struct VornRevisionCommitCountData {
  std::uint64_t directory_count = 0;
  std::uint64_t directory_total = 0;
  std::uint64_t file_count = 0;
  std::uint64_t file_total = 0;
  std::uint64_t directory_delete_count = 0;
  std::uint64_t file_modify_count = 0;
  std::uint64_t file_delete_count = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_total = 0;
  bool discovery_complete = false;
};

// Carried by the clone progress record (tag 135), which owns nothing, and by the clone end record
// (tag 136), which also owns a text. Because the counters are plain values, the struct copy is
// enough for them in both places.
struct VornRepositoryCloneCountData {
  std::uint64_t file_complete = 0;
  std::uint64_t file_retain = 0;
  std::uint64_t file_replace = 0;
  std::uint64_t file_count = 0;
  std::uint64_t file_inflight = 0;
  std::uint64_t fragment_inflight = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_total = 0;
  bool discovery_complete = false;
};

// The general events any call may emit (tags 0 to 6).
struct VornProgressEventData {
  static constexpr std::uint32_t kTag = 0;
  static constexpr std::string_view kName = "progress";
  // Gives a record without payload one field of a fixed size. Without it the struct would have no
  // data members, which C++ rounds up to size 1 and standard C does not allow.
  std::uint32_t unused = 0;
  // An empty tuple means there is nothing to deep-copy or free. std::apply then calls the lambda
  // with no arguments, and the comma fold over an empty pack is valid and does nothing, so the
  // generic functions need no special case for such records.
  static constexpr auto kOwned = std::tuple{};
};

struct VornErrorEventData {
  static constexpr std::uint32_t kTag = 1;
  static constexpr std::string_view kName = "error";
  // The special value is the largest 32-bit unsigned number, all bits set, the same as
  // static_cast<std::uint32_t>(-1). Compare it as unsigned; held in a signed 32-bit variable it
  // would read as -1.
  std::uint32_t error_type = 0;  // 4294967295: an error the call layer reports itself
  VornText error_inner;
  // The tuple has to follow the fields it names: a static member's initializer inside the class
  // sees just the members declared above it. A field that owns memory but is left out of the tuple
  // would be shared between original and copy, and release would not free it.
  static constexpr auto kOwned = std::tuple{&VornErrorEventData::error_inner};
};

struct VornCompleteEventData {
  static constexpr std::uint32_t kTag = 2;
  static constexpr std::string_view kName = "complete";
  // Independent of `error.error_code`. After release_vorn_event_record the code inside `error` is
  // 0, while this status keeps its value because it is not reached through `kOwned`.
  std::int32_t status = 0;
  VornErrorDetail error;
  // Names the nested detail as a single member. VornErrorDetail has no `kOwned` of its own; its
  // overloads of copy_owned and release_owned deal with the message and the trace list inside it.
  static constexpr auto kOwned = std::tuple{&VornCompleteEventData::error};
};

struct VornMetadataEventData {
  static constexpr std::uint32_t kTag = 3;
  static constexpr std::string_view kName = "metadata";
  VornText key;
  VornMetadataValue value;
  // Key and value are handled separately: the key as a text, the value according to the kind it
  // holds. Release resets the value to a default VornMetadataValue, so its kind is gone afterwards
  // too.
  static constexpr auto kOwned =
      std::tuple{&VornMetadataEventData::key, &VornMetadataEventData::value};
};

struct VornLogEventData {
  static constexpr std::uint32_t kTag = 4;
  static constexpr std::string_view kName = "log";
  std::uint32_t level = 0;  // VornLogLevel: none, trace, debug, info, warn, error
  std::uint32_t category = 0;
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  VornText location;
  VornText message;
  static constexpr auto kOwned =
      std::tuple{&VornLogEventData::location, &VornLogEventData::message};
};

struct VornEndEventData {
  static constexpr std::uint32_t kTag = 5;
  static constexpr std::string_view kName = "end";
  std::uint32_t unused = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornMaintenanceEventData {
  static constexpr std::uint32_t kTag = 6;
  static constexpr std::string_view kName = "maintenance";
  VornText message;
  static constexpr auto kOwned = std::tuple{&VornMaintenanceEventData::message};
};

// The file-operation events (tags 80 to 105), and the carriers of the unstage, clone and
// commit counts.
struct VornFileInfoEventData {
  static constexpr std::uint32_t kTag = 80;
  static constexpr std::string_view kName = "fileInfo";
  VornText path;
  // The braces matter on the array fields. std::array has no constructor that clears it, so
  // without them a default-initialized record would hold indeterminate bytes here, and the plain
  // struct copy would carry those along.
  VornId16 context{};
  VornHash32 hash{};
  bool is_file = false;
  bool is_dir = false;
  bool flag_modified = false;
  bool flag_deleted = false;
  bool flag_added = false;
  bool flag_conflict = false;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t local_size = 0;
  VornHash32 local_hash{};
  std::uint64_t filter_size = 0;
  static constexpr auto kOwned = std::tuple{&VornFileInfoEventData::path};
};

struct VornFileDiffEventData {
  static constexpr std::uint32_t kTag = 81;
  static constexpr std::string_view kName = "fileDiff";
  VornText path;
  VornText patch;
  // This number belongs to VornFileAction, while the reset, stage, unstage, status and sync file
  // records use VornChangeAction. Both are held as std::uint32_t, so the compiler will not notice
  // a value read with the wrong enumeration.
  std::uint32_t action = 0;  // VornFileAction
  static constexpr auto kOwned =
      std::tuple{&VornFileDiffEventData::path, &VornFileDiffEventData::patch};
};

struct VornFileHashEventData {
  static constexpr std::uint32_t kTag = 82;
  static constexpr std::string_view kName = "fileHash";
  VornText path;
  std::uint64_t size = 0;
  VornHash32 hash{};
  static constexpr auto kOwned = std::tuple{&VornFileHashEventData::path};
};

struct VornFileHistoryEventData {
  static constexpr std::uint32_t kTag = 83;
  static constexpr std::string_view kName = "fileHistory";
  VornText path;
  VornId16 repository{};
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  // The array has two slots whatever the revision's real number of parents, and a slot nobody
  // fills stays all zero. Its size therefore says nothing about how many parents there are; look
  // at the contents.
  std::array<VornHash32, 2> parent{};
  VornAddress48 address{};
  std::uint64_t size = 0;
  std::uint32_t action = 0;  // VornFileAction
  static constexpr auto kOwned = std::tuple{&VornFileHistoryEventData::path};
};

struct VornFileWriteEventData {
  static constexpr std::uint32_t kTag = 84;
  static constexpr std::string_view kName = "fileWrite";
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornFileWriteEventData::path};
};

struct VornFileObliterateEventData {
  static constexpr std::uint32_t kTag = 85;
  static constexpr std::string_view kName = "fileObliterate";
  // One flat array: the hash is bytes 0 to 31 and the context bytes 32 to 47, so code that needs
  // the context alone starts at offset 32 and takes 16 bytes.
  VornAddress48 address{};
  std::uint64_t num_fragments = 0;
  std::uint64_t num_payloads = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileDumpEventData {
  static constexpr std::uint32_t kTag = 86;
  static constexpr std::string_view kName = "fileDump";
  VornAddress48 address{};
  // The same three fields, in the same order and with the same types, as VornFragment, but laid
  // out flat. A change to VornFragment does not reach this record.
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
  // An 8-bit number and not a bool, so it can hold more than 0 and 1 and is copied unchanged. Test
  // it against zero instead of comparing it with 1.
  std::uint8_t match_made = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileDependencyAddBeginEventData {
  static constexpr std::uint32_t kTag = 87;
  static constexpr std::string_view kName = "fileDependencyAddBegin";
  std::uint64_t path_count = 0;
  std::uint64_t dependency_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileDependencyAddEndEventData {
  // Tag 88, between the begin and end records of the add operation, belongs to
  // VornFileDependencyAddEntryEventData further down. The structs do not stand in tag order here,
  // so take the number from `kTag` and do not derive it from a struct's position.
  static constexpr std::uint32_t kTag = 89;
  static constexpr std::string_view kName = "fileDependencyAddEnd";
  std::uint64_t added_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileDependencyRemoveBeginEventData {
  static constexpr std::uint32_t kTag = 90;
  static constexpr std::string_view kName = "fileDependencyRemoveBegin";
  std::uint64_t path_count = 0;
  std::uint64_t dependency_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileDependencyRemoveEndEventData {
  static constexpr std::uint32_t kTag = 92;
  static constexpr std::string_view kName = "fileDependencyRemoveEnd";
  std::uint64_t removed_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileDependencyListBeginEventData {
  static constexpr std::uint32_t kTag = 93;
  static constexpr std::string_view kName = "fileDependencyListBegin";
  std::uint64_t file_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileDependencyListFileEventData {
  static constexpr std::uint32_t kTag = 94;
  static constexpr std::string_view kName = "fileDependencyListFile";
  VornText path;
  std::uint64_t entry_count = 0;
  static constexpr auto kOwned = std::tuple{&VornFileDependencyListFileEventData::path};
};

struct VornFileDependencyListFileEndEventData {
  static constexpr std::uint32_t kTag = 96;
  static constexpr std::string_view kName = "fileDependencyListFileEnd";
  // Owned by this record alone, even when it names the same file as an earlier record with tag 94.
  // Each copied record is released by itself, and neither release affects the other's path.
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornFileDependencyListFileEndEventData::path};
};

struct VornFileDependencyListEndEventData {
  static constexpr std::uint32_t kTag = 97;
  static constexpr std::string_view kName = "fileDependencyListEnd";
  std::uint64_t total_entry_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileResetBeginEventData {
  static constexpr std::uint32_t kTag = 98;
  static constexpr std::string_view kName = "fileResetBegin";
  std::uint64_t path_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileResetProgressEventData {
  static constexpr std::uint32_t kTag = 99;
  static constexpr std::string_view kName = "fileResetProgress";
  // Nested by value and free of pointers, so the plain struct copy already duplicates it and
  // `kOwned` stays empty. A text added to the count record would need its own pair of overloads
  // and an entry in this tuple.
  VornFileResetCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileResetEndEventData {
  static constexpr std::uint32_t kTag = 100;
  static constexpr std::string_view kName = "fileResetEnd";
  VornFileResetCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

// `from_path` is the source of a "move"; empty for the other actions.
struct VornFileResetFileEventData {
  static constexpr std::uint32_t kTag = 101;
  static constexpr std::string_view kName = "fileResetFile";
  VornText path;
  std::uint32_t action = 0;  // VornChangeAction
  // In a copy even an empty source path is a block holding just the NUL. A holder therefore cannot
  // skip the release for actions without a source, and a null test on the pointer does not tell
  // whether there is one.
  VornText from_path;
  static constexpr auto kOwned =
      std::tuple{&VornFileResetFileEventData::path, &VornFileResetFileEventData::from_path};
};

struct VornFilterExcludeEventData {
  static constexpr std::uint32_t kTag = 102;
  static constexpr std::string_view kName = "filterExclude";
  std::uint8_t reason = 0;
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornFilterExcludeEventData::path};
};

struct VornFileStageBeginEventData {
  static constexpr std::uint32_t kTag = 103;
  static constexpr std::string_view kName = "fileStageBegin";
  std::uint64_t path_count = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileStageProgressEventData {
  static constexpr std::uint32_t kTag = 104;
  static constexpr std::string_view kName = "fileStageProgress";
  VornFileStageCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileStageEndEventData {
  static constexpr std::uint32_t kTag = 105;
  static constexpr std::string_view kName = "fileStageEnd";
  VornFileStageCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileStageFileEventData {
  static constexpr std::uint32_t kTag = 107;
  static constexpr std::string_view kName = "fileStageFile";
  // The source path comes first here, while VornFileResetFileEventData begins with `path`. Both
  // fields are VornText, so a positional initializer with the two swapped would compile without
  // complaint; naming the fields avoids that.
  VornText from_path;
  VornText path;
  std::uint32_t action = 0;  // VornChangeAction
  static constexpr auto kOwned =
      std::tuple{&VornFileStageFileEventData::from_path, &VornFileStageFileEventData::path};
};

struct VornFileUnstageProgressEventData {
  static constexpr std::uint32_t kTag = 109;
  static constexpr std::string_view kName = "fileUnstageProgress";
  VornFileUnstageCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileUnstageEndEventData {
  static constexpr std::uint32_t kTag = 110;
  static constexpr std::string_view kName = "fileUnstageEnd";
  VornFileUnstageCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornFileUnstageFileEventData {
  static constexpr std::uint32_t kTag = 112;
  static constexpr std::string_view kName = "fileUnstageFile";
  VornText path;
  std::uint32_t action = 0;  // VornChangeAction
  static constexpr auto kOwned = std::tuple{&VornFileUnstageFileEventData::path};
};

struct VornFragmentWriteEventData {
  static constexpr std::uint32_t kTag = 113;
  static constexpr std::string_view kName = "fragmentWrite";
  // Needs no mention in `kOwned`: the flags and sizes are plain numbers that the struct copy
  // carries over.
  VornFragment fragment{};
  std::uint8_t deduplicated = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryCloneProgressEventData {
  static constexpr std::uint32_t kTag = 135;
  static constexpr std::string_view kName = "repositoryCloneProgress";
  VornRepositoryCloneCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionCommitBeginEventData {
  static constexpr std::uint32_t kTag = 158;
  static constexpr std::string_view kName = "revisionCommitBegin";
  std::uint32_t unused = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionCommitProgressEventData {
  static constexpr std::uint32_t kTag = 159;
  static constexpr std::string_view kName = "revisionCommitProgress";
  VornRevisionCommitCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionCommitEndEventData {
  static constexpr std::uint32_t kTag = 160;
  static constexpr std::string_view kName = "revisionCommitEnd";
  VornRevisionCommitCountData count{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionCommitRevisionEventData {
  static constexpr std::uint32_t kTag = 161;
  static constexpr std::string_view kName = "revisionCommitRevision";
  // VornId16 is an alias, so repository, branch and context identities are all the same type.
  // Swapping `repository` and `branch` in an initializer or a call compiles, which leaves the
  // order up to the person writing it.
  VornId16 repository{};
  VornId16 branch{};
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  // Two separately named hashes, where VornFileHistoryEventData and VornRevisionTreeInfoEventData
  // keep a two-element array. Code shared between them has to bridge the difference.
  VornHash32 parent{};
  VornHash32 parent_other{};
  static constexpr auto kOwned = std::tuple{};
};

// Shared by the add and remove entries (tags 88 and 91).
struct VornFileDependencyAddEntryEventData {
  static constexpr std::uint32_t kTag = 88;
  static constexpr std::string_view kName = "fileDependencyAddEntry";
  VornText path;
  VornText dependency;
  // Two levels of memory belong to the record: the list block and the texts it points to. The
  // VornArray<VornText> overload copies both, and an empty list stays null with count 0 rather
  // than getting a block.
  VornArray<VornText> tags;
  static constexpr auto kOwned = std::tuple{&VornFileDependencyAddEntryEventData::path,
                                            &VornFileDependencyAddEntryEventData::dependency,
                                            &VornFileDependencyAddEntryEventData::tags};
};

// The fields match those of the add entry, yet this has to be a type of its own: `kTag` and
// `kName` are static members, so one shared struct could report just one tag and one name for both
// events.
struct VornFileDependencyRemoveEntryEventData {
  static constexpr std::uint32_t kTag = 91;
  static constexpr std::string_view kName = "fileDependencyRemoveEntry";
  VornText path;
  VornText dependency;
  VornArray<VornText> tags;
  static constexpr auto kOwned = std::tuple{&VornFileDependencyRemoveEntryEventData::path,
                                            &VornFileDependencyRemoveEntryEventData::dependency,
                                            &VornFileDependencyRemoveEntryEventData::tags};
};

struct VornFileDependencyListEntryEventData {
  static constexpr std::uint32_t kTag = 95;
  static constexpr std::string_view kName = "fileDependencyListEntry";
  VornText path;
  VornArray<VornText> tags;
  std::uint32_t depth = 0;
  // `depth` is absent because the tuple lists owning members and nothing else. Naming a plain
  // number here would not compile, since there is no copy_owned overload that takes an integer.
  static constexpr auto kOwned = std::tuple{&VornFileDependencyListEntryEventData::path,
                                            &VornFileDependencyListEntryEventData::tags};
};

struct VornLockFileStatusEventData {
  static constexpr std::uint32_t kTag = 125;
  static constexpr std::string_view kName = "lockFileStatus";
  VornText path;
  VornText owner;
  std::uint64_t locked_at = 0;
  static constexpr auto kOwned =
      std::tuple{&VornLockFileStatusEventData::path, &VornLockFileStatusEventData::owner};
};

struct VornRepositoryCreateEventData {
  static constexpr std::uint32_t kTag = 133;
  static constexpr std::string_view kName = "repositoryCreate";
  VornId16 id{};
  VornText name;
  VornText path;
  static constexpr auto kOwned =
      std::tuple{&VornRepositoryCreateEventData::name, &VornRepositoryCreateEventData::path};
};

struct VornRepositoryCloneBeginEventData {
  static constexpr std::uint32_t kTag = 134;
  static constexpr std::string_view kName = "repositoryCloneBegin";
  VornId16 repository{};
  // The branch is a text here and not the 16-byte VornId16 that several other records hold under
  // the same name, so it owns a block and must appear in `kOwned`.
  VornText branch;
  VornHash32 revision{};
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornRepositoryCloneBeginEventData::branch,
                                            &VornRepositoryCloneBeginEventData::path};
};

struct VornRepositoryCloneEndEventData {
  static constexpr std::uint32_t kTag = 136;
  static constexpr std::string_view kName = "repositoryCloneEnd";
  VornText branch;
  VornHash32 revision{};
  VornRepositoryCloneCountData count{};
  static constexpr auto kOwned = std::tuple{&VornRepositoryCloneEndEventData::branch};
};

struct VornDependencyResolveItemEventData {
  static constexpr std::uint32_t kTag = 138;
  static constexpr std::string_view kName = "dependencyResolveItem";
  VornText source;
  VornText target;
  VornArray<VornText> tags;
  static constexpr auto kOwned = std::tuple{&VornDependencyResolveItemEventData::source,
                                            &VornDependencyResolveItemEventData::target,
                                            &VornDependencyResolveItemEventData::tags};
};

// Fixed-size: it owns nothing, and is also the element of a fragment record's `matches`.
struct VornRepositoryVerifyFragmentMatchEventData {
  static constexpr std::uint32_t kTag = 149;
  static constexpr std::string_view kName = "repositoryVerifyFragmentMatch";
  std::uint32_t slot = 0;
  std::uint32_t index = 0;
  VornId16 repository{};
  // The address is split here into a 32-byte hash and a 16-byte context, together the 48 bytes
  // that other records hold as one VornAddress48. To compare the two forms, join these fields in
  // this order.
  VornHash32 address_hash{};
  VornId16 address_context{};
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;
  std::uint64_t size_content = 0;
  std::uint32_t pack_offset = 0;
  std::uint32_t pack_file = 0;
  std::uint64_t last_access = 0;
  static constexpr auto kOwned = std::tuple{};
};

// Stands between the element and the record whose `matches` list uses it, because the
// specialization has to be declared before the list release is instantiated for this type. Having
// a `kTag` does not make the element an owner; its `kOwned` is empty as well.
template <>
struct VornElementRelease<VornRepositoryVerifyFragmentMatchEventData> : VornOwnsNothing {};

struct VornRepositoryVerifyFragmentEventData {
  static constexpr std::uint32_t kTag = 148;
  static constexpr std::string_view kName = "repositoryVerifyFragment";
  VornHash32 hash{};
  std::uint32_t group_index = 0;
  std::uint32_t bucket_index = 0;
  VornText index_path;
  std::uint32_t entry_count = 0;
  std::uint32_t packfile_entry_count = 0;
  // Separate from `matches.count`, and nothing here keeps the two equal. Release empties the list
  // but leaves this number: a record with three matches still says 3 afterwards while the list has
  // none. Use the list's own count as the bound when walking `matches`.
  std::uint32_t match_count = 0;
  VornArray<VornRepositoryVerifyFragmentMatchEventData> matches;
  VornText error;
  // The match list takes the generic list overload, which copies fixed-size elements one for one,
  // while the index path and the error each become a block of their own. In a copy an empty
  // `error` is therefore not a null pointer.
  static constexpr auto kOwned = std::tuple{&VornRepositoryVerifyFragmentEventData::index_path,
                                            &VornRepositoryVerifyFragmentEventData::matches,
                                            &VornRepositoryVerifyFragmentEventData::error};
};

struct VornRepositoryDumpBeginEventData {
  static constexpr std::uint32_t kTag = 142;
  static constexpr std::string_view kName = "repositoryDumpBegin";
  VornId16 repository{};
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryDumpEndEventData {
  static constexpr std::uint32_t kTag = 143;
  static constexpr std::string_view kName = "repositoryDumpEnd";
  std::uint32_t unused = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryStateDumpEventData {
  static constexpr std::uint32_t kTag = 151;
  static constexpr std::string_view kName = "repositoryStateDump";
  std::uint64_t revision_number = 0;
  VornHash32 revision{};
  VornHash32 tree_hash{};
  std::uint64_t tree_size = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRepositoryStateDumpNodeEventData {
  static constexpr std::uint32_t kTag = 152;
  static constexpr std::string_view kName = "repositoryStateDumpNode";
  VornText name;
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  std::uint32_t sibling = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  VornText type_data;
  // `name` and `type_data` stand at opposite ends of the struct with plain fields between them.
  // Their place in the struct does not matter to copy or release, which reach them through these
  // pointers.
  static constexpr auto kOwned = std::tuple{&VornRepositoryStateDumpNodeEventData::name,
                                            &VornRepositoryStateDumpNodeEventData::type_data};
};

struct VornRepositoryStatusRevisionEventData {
  static constexpr std::uint32_t kTag = 153;
  static constexpr std::string_view kName = "repositoryStatusRevision";
  VornId16 repository{};
  VornId16 branch{};
  VornText branch_name;
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  VornHash32 revision_staged{};
  VornHash32 revision_merged{};
  VornHash32 revision_merged_parent_branch{};
  VornHash32 revision_local{};
  std::uint64_t revision_local_number = 0;
  VornHash32 revision_remote{};
  std::uint64_t revision_remote_number = 0;
  std::uint8_t is_local_ahead = 0;
  std::uint8_t is_remote_ahead = 0;
  std::uint8_t remote_available = 0;
  std::uint8_t remote_authorized = 0;
  std::uint8_t remote_branch_exist = 0;
  // Just one field points outside the record. The six hashes are stored inline, 6 × 32 = 192
  // bytes, and travel with the struct copy. As a variant is at least as large as its largest
  // alternative, they also set a lower bound on the size of every VornEvent.
  static constexpr auto kOwned = std::tuple{&VornRepositoryStatusRevisionEventData::branch_name};
};

struct VornRepositoryStatusFileEventData {
  static constexpr std::uint32_t kTag = 154;
  static constexpr std::string_view kName = "repositoryStatusFile";
  VornText path;
  std::uint64_t size = 0;
  // `action` and the `type` below it are numbers from two different enumerations but share the
  // type std::uint32_t, so exchanging them compiles. The comment beside each says which
  // enumeration to decode it with.
  std::uint32_t action = 0;  // VornChangeAction
  std::uint32_t type = 0;    // VornNodeType
  bool flag_staged = false;
  bool flag_merged = false;
  bool flag_conflict = false;
  bool flag_conflict_unresolved = false;
  bool flag_conflict_automerged = false;
  bool flag_conflict_mine = false;
  bool flag_conflict_theirs = false;
  bool flag_dirty = false;
  VornText from_path;
  static constexpr auto kOwned = std::tuple{&VornRepositoryStatusFileEventData::path,
                                            &VornRepositoryStatusFileEventData::from_path};
};

struct VornRevisionSyncTargetEventData {
  static constexpr std::uint32_t kTag = 178;
  static constexpr std::string_view kName = "revisionSyncTarget";
  VornText remote;
  VornId16 repository{};
  VornId16 branch{};
  VornText branch_name;
  VornHash32 source_revision{};
  std::uint64_t source_revision_number = 0;
  VornHash32 target_revision{};
  std::uint64_t target_revision_number = 0;
  std::uint8_t is_latest = 0;
  std::uint8_t local = 0;
  static constexpr auto kOwned = std::tuple{&VornRevisionSyncTargetEventData::remote,
                                            &VornRevisionSyncTargetEventData::branch_name};
};

struct VornRevisionSyncFileEventData {
  static constexpr std::uint32_t kTag = 179;
  static constexpr std::string_view kName = "revisionSyncFile";
  VornText path;
  std::uint64_t size = 0;
  std::uint32_t action = 0;  // VornChangeAction
  std::uint8_t flag_file = 0;
  static constexpr auto kOwned = std::tuple{&VornRevisionSyncFileEventData::path};
};

// The counts of a working-tree update: of a sync, and the `stats` of a merge, cherry-pick or
// revert start. The first six count files.
struct VornRevisionSyncProgressEventData {
  static constexpr std::uint32_t kTag = 180;
  static constexpr std::string_view kName = "revisionSyncProgress";
  std::uint64_t file_update = 0;
  std::uint64_t file_update_total = 0;
  std::uint64_t file_delete = 0;
  std::uint64_t file_delete_total = 0;
  std::uint64_t file_automerge = 0;
  std::uint64_t file_conflict = 0;
  std::uint64_t bytes_update = 0;
  std::uint64_t bytes_update_total = 0;
  bool discovery_complete = false;
  static constexpr auto kOwned = std::tuple{};
};

// Shared by the locked and unlocked notifications (tags 186 and 187).
struct VornNotificationResourceLockedEventData {
  static constexpr std::uint32_t kTag = 186;
  static constexpr std::string_view kName = "notificationResourceLocked";
  VornText user_id;
  VornId16 branch{};
  VornArray<VornText> paths;
  static constexpr auto kOwned = std::tuple{&VornNotificationResourceLockedEventData::user_id,
                                            &VornNotificationResourceLockedEventData::paths};
};

struct VornNotificationResourceUnlockedEventData {
  static constexpr std::uint32_t kTag = 187;
  static constexpr std::string_view kName = "notificationResourceUnlocked";
  VornText user_id;
  VornId16 branch{};
  VornArray<VornText> paths;
  static constexpr auto kOwned = std::tuple{&VornNotificationResourceUnlockedEventData::user_id,
                                            &VornNotificationResourceUnlockedEventData::paths};
};

struct VornRevisionTreeNodeInfoEventData {
  static constexpr std::uint32_t kTag = 205;
  static constexpr std::string_view kName = "revisionTreeNodeInfo";
  std::uint64_t id = 0;
  std::uint32_t node_id = 0;
  VornId16 repository{};
  VornHash32 revision{};
  VornText name;
  std::uint32_t parent_id = 0;
  std::uint32_t kind = 0;
  std::uint32_t staged_action = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  VornAddress48 address{};
  VornId16 file_id{};
  // Not the same numbering as VornErrorDetail::error_code, which is signed and holds an interface
  // code. This one is the position of a name in VornEventErrorCode, so the two must not be
  // compared or passed on as each other.
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{&VornRevisionTreeNodeInfoEventData::name};
};

struct VornRevisionTreeMetadataGetCompleteEventData {
  static constexpr std::uint32_t kTag = 212;
  static constexpr std::string_view kName = "revisionTreeMetadataGetComplete";
  std::uint64_t entry_id = 0;
  VornText key;
  // Copied and released whatever `error_code` says. A holder has to release the record after a
  // failed lookup as well, since the copied key owns a block in that case too.
  VornMetadataValue value;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{&VornRevisionTreeMetadataGetCompleteEventData::key,
                                            &VornRevisionTreeMetadataGetCompleteEventData::value};
};

// The records of server notifications, shared stores and link staging, storage and
// mutable-storage items, store maintenance and revision trees (tags 183 to 229). Error codes
// are held as the position of their VornEventErrorCode name.

struct VornNotificationBranchCreatedEventData {
  static constexpr std::uint32_t kTag = 183;
  static constexpr std::string_view kName = "notificationBranchCreated";
  VornId16 branch{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornNotificationBranchDeletedEventData {
  static constexpr std::uint32_t kTag = 184;
  static constexpr std::string_view kName = "notificationBranchDeleted";
  VornId16 branch{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornNotificationBranchPushedEventData {
  static constexpr std::uint32_t kTag = 185;
  static constexpr std::string_view kName = "notificationBranchPushed";
  VornHash32 revision{};
  std::uint64_t revision_number = 0;
  VornId16 branch{};
  VornText user_id;
  static constexpr auto kOwned = std::tuple{&VornNotificationBranchPushedEventData::user_id};
};

struct VornNotificationSubscribedEventData {
  static constexpr std::uint32_t kTag = 188;
  static constexpr std::string_view kName = "notificationSubscribed";
  VornId16 repository{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornNotificationUnsubscribedEventData {
  static constexpr std::uint32_t kTag = 189;
  static constexpr std::string_view kName = "notificationUnsubscribed";
  VornId16 repository{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornSharedStoreCreateEventData {
  static constexpr std::uint32_t kTag = 190;
  static constexpr std::string_view kName = "sharedStoreCreate";
  VornText path;
  static constexpr auto kOwned = std::tuple{&VornSharedStoreCreateEventData::path};
};

struct VornSharedStoreInfoEventData {
  static constexpr std::uint32_t kTag = 191;
  static constexpr std::string_view kName = "sharedStoreInfo";
  std::uint8_t use_automatically = 0;
  // The three lists are copied and freed independently, and each carries its own count. Nothing
  // here makes the counts agree, so check them before using one index across all three.
  VornArray<VornText> remote_urls;
  VornArray<VornText> paths;
  // A list of bytes, not of texts, so the copy goes through the generic list template. The two
  // lists above it pick the VornArray<VornText> overload instead, because a non-template function
  // wins over a template that matches equally well.
  VornArray<std::uint8_t> exists;
  static constexpr auto kOwned =
      std::tuple{&VornSharedStoreInfoEventData::remote_urls, &VornSharedStoreInfoEventData::paths,
                 &VornSharedStoreInfoEventData::exists};
};

struct VornLinkStagedEntryEventData {
  static constexpr std::uint32_t kTag = 192;
  static constexpr std::string_view kName = "linkStagedEntry";
  VornText path;
  VornId16 repository{};
  std::uint64_t staged_file_count = 0;
  static constexpr auto kOwned = std::tuple{&VornLinkStagedEntryEventData::path};
};

struct VornStorageOpenedEventData {
  static constexpr std::uint32_t kTag = 193;
  static constexpr std::string_view kName = "storageOpened";
  // Just a number as far as this record is concerned: copying the record does not open anything a
  // second time, and releasing it does not close what the handle stands for.
  std::uint64_t handle_id = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornStoragePutItemCompleteEventData {
  static constexpr std::uint32_t kTag = 194;
  static constexpr std::string_view kName = "storagePutItemComplete";
  std::uint64_t id = 0;
  VornAddress48 address{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  std::uint8_t stored_local = 0;
  std::uint8_t stored_remote = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageGetHeaderEventData {
  static constexpr std::uint32_t kTag = 195;
  static constexpr std::string_view kName = "storageGetHeader";
  std::uint64_t id = 0;
  VornAddress48 address{};
  std::uint64_t size_content = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageGetDataEventData {
  static constexpr std::uint32_t kTag = 196;
  static constexpr std::string_view kName = "storageGetData";
  std::uint64_t id = 0;
  VornAddress48 address{};
  std::uint64_t offset = 0;
  // Because it is missing from `kOwned`, copy_vorn_event_record carries it over as it is: the copy
  // refers to the same memory as the original, and release does not free it. Whoever needs the
  // content beyond the lifetime of the lender's buffer must copy the bytes separately.
  VornBytes bytes;  // borrowed: never decoded
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageGetItemCompleteEventData {
  static constexpr std::uint32_t kTag = 197;
  static constexpr std::string_view kName = "storageGetItemComplete";
  std::uint64_t id = 0;
  VornAddress48 address{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageGetMetadataItemCompleteEventData {
  static constexpr std::uint32_t kTag = 198;
  static constexpr std::string_view kName = "storageGetMetadataItemComplete";
  std::uint64_t id = 0;
  VornAddress48 address{};
  VornFragment fragment{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageCopyItemCompleteEventData {
  static constexpr std::uint32_t kTag = 199;
  static constexpr std::string_view kName = "storageCopyItemComplete";
  std::uint64_t id = 0;
  VornId16 source_partition{};
  VornId16 target_partition{};
  VornAddress48 source_address{};
  // The source is given as a full 48-byte address, but the target has just a partition and this
  // 16-byte context. There is no hash field for the target.
  VornId16 target_context{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageObliterateItemCompleteEventData {
  static constexpr std::uint32_t kTag = 200;
  static constexpr std::string_view kName = "storageObliterateItemComplete";
  std::uint64_t id = 0;
  VornAddress48 address{};
  // Four independent numbers. Nothing in the record stops a side from having both its success and
  // its skipped field set, or neither, so a reader has to check each field it depends on.
  std::uint8_t local_success = 0;
  std::uint8_t remote_success = 0;
  std::uint8_t local_skipped = 0;
  std::uint8_t remote_skipped = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageUploadItemCompleteEventData {
  static constexpr std::uint32_t kTag = 201;
  static constexpr std::string_view kName = "storageUploadItemComplete";
  std::uint64_t id = 0;
  VornAddress48 address{};
  std::uint8_t already_durable = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeLoadedEventData {
  static constexpr std::uint32_t kTag = 202;
  static constexpr std::string_view kName = "revisionTreeLoaded";
  std::uint64_t handle_id = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeResolvePathCompleteEventData {
  static constexpr std::uint32_t kTag = 203;
  static constexpr std::string_view kName = "revisionTreeResolvePathComplete";
  std::uint64_t id = 0;
  std::uint32_t node_id = 0;
  VornId16 repository{};
  VornHash32 revision{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeChildEventData {
  static constexpr std::uint32_t kTag = 204;
  static constexpr std::string_view kName = "revisionTreeChild";
  std::uint64_t id = 0;
  std::uint32_t node_id = 0;
  VornText name;
  std::uint32_t parent_id = 0;
  std::uint32_t kind = 0;
  std::uint32_t staged_action = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  VornAddress48 address{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{&VornRevisionTreeChildEventData::name};
};

struct VornRevisionTreeNodePathEventData {
  static constexpr std::uint32_t kTag = 206;
  static constexpr std::string_view kName = "revisionTreeNodePath";
  std::uint64_t id = 0;
  VornId16 repository{};
  VornHash32 revision{};
  VornText path;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{&VornRevisionTreeNodePathEventData::path};
};

struct VornRevisionTreeAddCompleteEventData {
  static constexpr std::uint32_t kTag = 207;
  static constexpr std::string_view kName = "revisionTreeAddComplete";
  // The delete, modify, move and metadata records of a revision tree use `entry_id` in the same
  // way. The batch record (tag 228) has `batch_id` instead, so a reader that matches results to
  // requests must handle both names.
  std::uint64_t entry_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeDeleteCompleteEventData {
  static constexpr std::uint32_t kTag = 208;
  static constexpr std::string_view kName = "revisionTreeDeleteComplete";
  std::uint64_t entry_id = 0;
  // A 64-bit count, in the place where the add, modify and move records carry a 32-bit `node_id`.
  // A generic handler for these completions cannot read the same field from all four.
  std::uint64_t node_count = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeModifyCompleteEventData {
  static constexpr std::uint32_t kTag = 209;
  static constexpr std::string_view kName = "revisionTreeModifyComplete";
  std::uint64_t entry_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeMoveCompleteEventData {
  static constexpr std::uint32_t kTag = 210;
  static constexpr std::string_view kName = "revisionTreeMoveComplete";
  std::uint64_t entry_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeMetadataSetCompleteEventData {
  static constexpr std::uint32_t kTag = 211;
  static constexpr std::string_view kName = "revisionTreeMetadataSetComplete";
  std::uint64_t entry_id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeCommitCompleteEventData {
  static constexpr std::uint32_t kTag = 213;
  static constexpr std::string_view kName = "revisionTreeCommitComplete";
  std::uint64_t id = 0;
  VornHash32 revision_hash{};
  VornHash32 new_tip_hash{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeCloseCompleteEventData {
  static constexpr std::uint32_t kTag = 214;
  static constexpr std::string_view kName = "revisionTreeCloseComplete";
  std::uint64_t id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeListChildrenBeginEventData {
  static constexpr std::uint32_t kTag = 215;
  static constexpr std::string_view kName = "revisionTreeListChildrenBegin";
  std::uint64_t id = 0;
  VornId16 repository{};
  VornHash32 revision{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeInfoEventData {
  static constexpr std::uint32_t kTag = 216;
  static constexpr std::string_view kName = "revisionTreeInfo";
  std::uint64_t id = 0;
  VornId16 repository{};
  VornHash32 revision{};
  std::array<VornHash32, 2> parent{};
  // Signed, unlike the unsigned `timestamp` of the log record. Comparing the two directly would
  // convert a negative value here into a very large positive one.
  std::int64_t creation_timestamp = 0;
  VornText author_identity;
  // A number and nothing more: the metadata entries themselves are not part of this record, so
  // `author_identity` is the one block it owns.
  std::uint32_t metadata_key_count = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{&VornRevisionTreeInfoEventData::author_identity};
};

struct VornStorageMutableLoadItemCompleteEventData {
  static constexpr std::uint32_t kTag = 217;
  static constexpr std::string_view kName = "storageMutableLoadItemComplete";
  std::uint64_t id = 0;
  VornHash32 value{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageMutableStoreItemCompleteEventData {
  static constexpr std::uint32_t kTag = 218;
  static constexpr std::string_view kName = "storageMutableStoreItemComplete";
  std::uint64_t id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageMutableCompareAndSwapItemCompleteEventData {
  static constexpr std::uint32_t kTag = 219;
  static constexpr std::string_view kName = "storageMutableCompareAndSwapItemComplete";
  std::uint64_t id = 0;
  VornHash32 previous{};
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageMutableListEntryEventData {
  static constexpr std::uint32_t kTag = 220;
  static constexpr std::string_view kName = "storageMutableListEntry";
  // This record has no error code, unlike the completion record with tag 221. Both carry an `id`
  // of the same type.
  std::uint64_t id = 0;
  VornHash32 key{};
  VornHash32 value{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornStorageMutableListItemCompleteEventData {
  static constexpr std::uint32_t kTag = 221;
  static constexpr std::string_view kName = "storageMutableListItemComplete";
  std::uint64_t id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornEvictionBeginEventData {
  static constexpr std::uint32_t kTag = 222;
  static constexpr std::string_view kName = "evictionBegin";
  std::uint64_t target_fragments = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornEvictionProgressEventData {
  static constexpr std::uint32_t kTag = 223;
  static constexpr std::string_view kName = "evictionProgress";
  std::uint64_t evicted = 0;
  static constexpr auto kOwned = std::tuple{};
};

// The eviction records carry no identifier, and neither do the compaction records below. A reader
// that follows two runs at the same time cannot match begin, progress and end from the records
// alone and has to know which call emitted them.
struct VornEvictionEndEventData {
  static constexpr std::uint32_t kTag = 224;
  static constexpr std::string_view kName = "evictionEnd";
  std::uint64_t total_evicted = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornCompactionBeginEventData {
  static constexpr std::uint32_t kTag = 225;
  static constexpr std::string_view kName = "compactionBegin";
  std::uint64_t target_bytes = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornCompactionProgressEventData {
  static constexpr std::uint32_t kTag = 226;
  static constexpr std::string_view kName = "compactionProgress";
  std::uint64_t compacted_bytes = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornCompactionEndEventData {
  static constexpr std::uint32_t kTag = 227;
  static constexpr std::string_view kName = "compactionEnd";
  std::uint64_t total_compacted_bytes = 0;
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeBatchCompleteEventData {
  static constexpr std::uint32_t kTag = 228;
  static constexpr std::string_view kName = "revisionTreeBatchComplete";
  std::uint64_t batch_id = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

struct VornRevisionTreeMetadataClearCompleteEventData {
  static constexpr std::uint32_t kTag = 229;
  static constexpr std::string_view kName = "revisionTreeMetadataClearComplete";
  std::uint64_t entry_id = 0;
  // Nothing ties this to `error_code`, so read both: a zero here does not by itself say whether
  // the call failed.
  std::uint8_t removed = 0;
  std::uint32_t error_code = 0;  // VornEventErrorCode
  static constexpr auto kOwned = std::tuple{};
};

// The event variants whose records are held so far.
using VornEvent = std::variant<
    VornFileDependencyAddEntryEventData, VornFileDependencyRemoveEntryEventData,
    VornFileDependencyListEntryEventData, VornLockFileStatusEventData,
    VornRepositoryCreateEventData, VornRepositoryCloneBeginEventData,
    VornDependencyResolveItemEventData, VornRepositoryVerifyFragmentEventData,
    VornRepositoryVerifyFragmentMatchEventData, VornRepositoryStatusRevisionEventData,
    VornRepositoryStatusFileEventData, VornRevisionSyncTargetEventData,
    VornNotificationResourceLockedEventData, VornNotificationResourceUnlockedEventData,
    VornRevisionTreeNodeInfoEventData, VornRevisionTreeMetadataGetCompleteEventData,
    VornNotificationBranchCreatedEventData, VornNotificationBranchDeletedEventData,
    VornNotificationBranchPushedEventData, VornNotificationSubscribedEventData,
    VornNotificationUnsubscribedEventData, VornSharedStoreCreateEventData,
    VornSharedStoreInfoEventData, VornLinkStagedEntryEventData, VornStorageOpenedEventData,
    VornStoragePutItemCompleteEventData, VornStorageGetHeaderEventData, VornStorageGetDataEventData,
    VornStorageGetItemCompleteEventData, VornStorageGetMetadataItemCompleteEventData,
    VornStorageCopyItemCompleteEventData, VornStorageObliterateItemCompleteEventData,
    VornStorageUploadItemCompleteEventData, VornRevisionTreeLoadedEventData,
    VornRevisionTreeResolvePathCompleteEventData, VornRevisionTreeChildEventData,
    VornRevisionTreeNodePathEventData, VornRevisionTreeAddCompleteEventData,
    VornRevisionTreeDeleteCompleteEventData, VornRevisionTreeModifyCompleteEventData,
    VornRevisionTreeMoveCompleteEventData, VornRevisionTreeMetadataSetCompleteEventData,
    VornRevisionTreeCommitCompleteEventData, VornRevisionTreeCloseCompleteEventData,
    VornRevisionTreeListChildrenBeginEventData, VornRevisionTreeInfoEventData,
    VornStorageMutableLoadItemCompleteEventData, VornStorageMutableStoreItemCompleteEventData,
    VornStorageMutableCompareAndSwapItemCompleteEventData, VornStorageMutableListEntryEventData,
    VornStorageMutableListItemCompleteEventData, VornEvictionBeginEventData,
    VornEvictionProgressEventData, VornEvictionEndEventData, VornCompactionBeginEventData,
    VornCompactionProgressEventData, VornCompactionEndEventData,
    VornRevisionTreeBatchCompleteEventData, VornRevisionTreeMetadataClearCompleteEventData>;

// Checks just that the two names exist, not what types they have. `kName` is not part of the
// check, yet each alternative of VornEvent needs it as well, because vorn_event_name is
// instantiated for all of them. VornErrorDetail and the count records do not satisfy the concept
// and cannot be passed to the record functions directly.
template <class R>
concept VornEventRecord = requires {
  R::kTag;
  R::kOwned;
};

// Nested records of other families that own memory (vorn_branch_event_records.hpp).
struct VornBranchSwitchData;
// Declaring these types is enough at this point, because a function declaration may take and
// return an incomplete type. Calling one of the functions needs the full definition.
struct VornBranchDiffNodeData;
struct VornLinkEntryEventData;  // vorn_file_repository_event_records.hpp

namespace detail {

// These overloads must be declared above copy_vorn_event_record. That template calls
// detail::copy_owned by a qualified name, which is looked up where the template is written and
// without argument-dependent lookup, so an overload first declared in a later header would not be
// found. Since they are inline, a source file that uses one must also include the header that
// defines it.
inline VornBranchSwitchData copy_owned(const VornBranchSwitchData& data);
inline void release_owned(VornBranchSwitchData& data) noexcept;
inline VornBranchDiffNodeData copy_owned(const VornBranchDiffNodeData& data);
inline void release_owned(VornBranchDiffNodeData& data) noexcept;
inline VornLinkEntryEventData copy_owned(const VornLinkEntryEventData& entry);
inline void release_owned(VornLinkEntryEventData& entry) noexcept;

// An empty text still yields a block, holding just the NUL, so the result has to be released even
// if it has no characters. Records whose null text must stay null test for that before they call
// vorn_text_copy.
inline VornText copy_owned(const VornText& text) { return vorn_text_copy(text); }
inline VornArray<VornText> copy_owned(const VornArray<VornText>& list) {
  return vorn_text_list_copy(list);
}
// Fits element types that hold no pointers of their own, such as std::uint8_t or the fragment
// match record. An owning element type needs a non-template overload, like those for VornText and
// VornEntry; otherwise this template accepts it silently and the copy shares the elements' blocks
// with the original.
template <class T>
VornArray<T> copy_owned(const VornArray<T>& list) {
  return vorn_plain_list_copy(list);
}
inline VornMetadataValue copy_owned(const VornMetadataValue& value) {
  return vorn_metadata_value_copy(value);
}
// Gives each entry fresh texts. With two entries of which the first has a null message, the result
// has count 2, both names in new blocks, the first message still null and the second in a block of
// its own. An empty list returns early, so nothing is allocated for it.
inline VornArray<VornEntry> copy_owned(const VornArray<VornEntry>& list) {
  if (list.empty()) return {};
  auto copy = VornArray<VornEntry>::create(list.count);
  for (std::uint64_t i = 0; i < list.count; ++i) {
    const VornEntry& from = list.data[i];
    // The initializer is positional: name, line, column, message. The null test keeps a missing
    // message distinct from an empty one, a difference vorn_text_copy would erase by allocating a
    // block for the NUL.
    copy.data[i] =
        VornEntry{vorn_text_copy(from.name), from.line, from.column,
                  from.message.data == nullptr ? VornText{} : vorn_text_copy(from.message)};
  }
  return copy;
}
// The VornArray<VornEntry> overload has to stand above this function. If it came later, the call
// for `trace_locations` would choose the generic list template, which does not duplicate the texts
// inside the entries. The values are given in the order the struct declares its fields.
inline VornErrorDetail copy_owned(const VornErrorDetail& detail) {
  return VornErrorDetail{
      detail.error_code,
      detail.message.data == nullptr ? VornText{} : vorn_text_copy(detail.message),
      copy_owned(detail.trace_locations)};
}

inline void release_owned(VornText& text) noexcept { vorn_text_release(text); }
// One template serves all lists, texts and entries included, whereas copying needs separate
// overloads. What must be freed inside an element is settled by VornElementRelease for the element
// type, not here.
template <class T>
void release_owned(VornArray<T>& list) noexcept {
  list.drop();
}
inline void release_owned(VornErrorDetail& detail) noexcept {
  vorn_text_release(detail.message);
  detail.trace_locations.drop();
  // The one plain number that a release clears: it brings the detail back to the all-zero form
  // that stands for success. Plain fields of the event records themselves keep their values.
  detail.error_code = 0;
}
inline void release_owned(VornMetadataValue& value) noexcept {
  vorn_metadata_value_release(value);
  // Overwrites the value after its memory is gone, so neither the old kind nor an old pointer can
  // be read from it, and a second release meets a default value.
  value = VornMetadataValue{};
}

}  // namespace detail

// A copy of `record` that owns its own blocks: every text with its NUL (an empty text a block
// holding only the NUL), every text list (the empty one stays null with count 0), every list
// of fixed-size records element for element, the metadata value by its kind; every other
// field as it is.
template <VornEventRecord R>
R copy_vorn_event_record(const R& record) {
  // A member-for-member copy, after which the owning fields still point at the original's blocks.
  // That is only a passing state: the next statement replaces each of them, and until then `copy`
  // must not be released.
  R copy = record;
  // Reads from `record` and writes to `copy`, one member after another in tuple order. The old
  // pointers in `copy` are overwritten without being freed, because those blocks still belong to
  // the original. For a record with an empty tuple this does nothing and the struct copy is the
  // whole result.
  std::apply([&](auto... member) { ((copy.*member = detail::copy_owned(record.*member)), ...); },
             R::kOwned);
  return copy;
}

// Frees every block the record owns and leaves those fields empty.
template <VornEventRecord R>
void release_vorn_event_record(R& record) noexcept {
  // Walks the same tuple as the copy, so whatever the copy allocated is what gets freed here. It
  // must run only on a record that owns its blocks, such as a result of copy_vorn_event_record,
  // and not on a second plain copy of it, which would hold the same pointers.
  std::apply([&](auto... member) { (detail::release_owned(record.*member), ...); }, R::kOwned);
}

// Assigning one VornEvent to another with `=` copies just the pointers; this function is what
// creates a second owner. An event that is overwritten or goes out of scope frees nothing, so
// release it first.
inline VornEvent copy_vorn_event(const VornEvent& event) {
  // The return type is spelled out because std::visit requires the same type from the lambda for
  // every alternative. Without it each record would come back as its own type and the call would
  // not compile.
  return std::visit([](const auto& record) -> VornEvent { return copy_vorn_event_record(record); },
                    event);
}

// Empties the owned fields but leaves the variant on the same alternative, so vorn_event_tag and
// vorn_event_name give the same answers afterwards.
inline void release_vorn_event(VornEvent& event) noexcept {
  std::visit([](auto& record) { release_vorn_event_record(record); }, event);
}

// The variant's place in the event declaration order, and its name.
inline std::uint32_t vorn_event_tag(const VornEvent& event) {
  // The tag is not the variant's index. VornFileDependencyAddEntryEventData is the first
  // alternative, so its index() is 0, but the value returned is 88. A default-constructed
  // VornEvent holds that same first alternative and therefore reports 88 as well.
  return std::visit([](const auto& record) { return std::decay_t<decltype(record)>::kTag; }, event);
}
// The view refers to a string literal in static storage and not to the event, so it stays valid
// after the event has been released or destroyed.
inline std::string_view vorn_event_name(const VornEvent& event) {
  return std::visit([](const auto& record) { return std::decay_t<decltype(record)>::kName; },
                    event);
}

}  // namespace vorn::base
