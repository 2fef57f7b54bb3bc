/*
 * Turns service requests into JSON and back, and hands those this library runs to their functions.
 * Each argument record has a FieldsOf table pairing members with JSON keys, and both directions
 * walk it, so one entry serves writing and reading. Row and reader arrays follow the order of the
 * request variants' alternatives, so index() of a request finds its row. Text goes through
 * read_whole and read_command_at to the reader of the named variant; write_command goes the other
 * way. run_call picks a run_entry overload by argument type, which exists for CallRequest and not
 * for UnservedRequest.
 */
#include "vorn/call_table.hpp"

#include <array>
#include <limits>
#include <optional>
#include <tuple>

#include "call_rows.hpp"
#include "event/adjacent_reader.hpp"
#include "facilities/text/base64.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"

namespace vorn {

namespace {

using WriteResult = std::expected<void, JsonWriteError>;

// How a field is written when its member type alone does not say it.
enum class Form { Value, SharedStore, Store, Formats };

// The member pointer and the form are template arguments, so write_field and read_field choose
// their branch at compile time and only the JSON key is held as data. With the default form the
// member's type decides, through the overloads of write_value and read_value.
template <auto Member, Form F = Form::Value>
struct Field {
  std::string_view key;
};

// Declared without a body, so a record that is read or written without a table of its own does not
// compile. The order of a table is the order of the keys in the written object, and it also
// decides which missing field is reported first; reading accepts the keys in any order.
template <class T>
struct FieldsOf;
// A nested record written as an object of its fields (its FieldsOf names it).
template <class T>
inline constexpr bool kIsRecord = false;

// The field list is variadic because an entry such as Field<&A::handle, Form::Store>{"handle"} has
// a comma outside parentheses, which the preprocessor takes as a break between arguments;
// __VA_ARGS__ joins the pieces again. The alias A lets entries name members without the record's
// full name. The closing semicolon comes from the place of use.
#define VORN_FIELDS(Args, ...)                                         \
  template <>                                                          \
  struct FieldsOf<Args> {                                              \
    using A = Args;                                                    \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  }

// Every field of these tables is required on reading, flags included. An object holding just
// remote_url fails here with "missing field `no_browser`", so a new entry in a table makes older
// request texts without that key unreadable.
VORN_FIELDS(VornAuthLoginInteractiveArgs, Field<&A::remote_url>{"remote_url"},
            Field<&A::no_browser>{"no_browser"});
VORN_FIELDS(VornAuthListArgs, Field<&A::with_token>{"with_token"});
VORN_FIELDS(VornBranchCreateArgs, Field<&A::branch>{"branch"}, Field<&A::category>{"category"},
            Field<&A::id>{"id"}, Field<&A::listed_on_server>{"listed_on_server"});
VORN_FIELDS(VornBranchInfoArgs, Field<&A::branch>{"branch"}, Field<&A::link>{"link"});
VORN_FIELDS(VornBranchArchiveArgs, Field<&A::branch>{"branch"}, Field<&A::layer>{"layer"},
            Field<&A::include_layers>{"include_layers"}, Field<&A::link>{"link"},
            Field<&A::include_links>{"include_links"});
VORN_FIELDS(VornBranchListArgs, Field<&A::archived>{"archived"});
// Records with the same single field stay separate types, because the type is what selects the
// row, the reader and the run_entry overload.
VORN_FIELDS(VornBranchMergeUnresolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeResolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeResolveMineArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeResolveTheirsArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornBranchMergeStartArgs, Field<&A::branch>{"branch"}, Field<&A::message>{"message"},
            Field<&A::no_commit>{"no_commit"}, Field<&A::link>{"link"},
            Field<&A::ignore_links>{"ignore_links"});
VORN_FIELDS(VornBranchMergeAbortArgs, Field<&A::link>{"link"},
            Field<&A::ignore_links>{"ignore_links"});
VORN_FIELDS(VornBranchSwitchArgs, Field<&A::branch>{"branch"}, Field<&A::revision>{"revision"},
            Field<&A::reset>{"reset"}, Field<&A::bare>{"bare"});
VORN_FIELDS(VornBranchResetArgs, Field<&A::revision>{"revision"}, Field<&A::branch>{"branch"});
VORN_FIELDS(VornBranchPushArgs, Field<&A::branch>{"branch"},
            Field<&A::fast_forward_merge>{"fast_forward_merge"});
VORN_FIELDS(VornFileResetArgs, Field<&A::paths>{"paths"}, Field<&A::revision>{"revision"},
            Field<&A::purge>{"purge"});
VORN_FIELDS(VornFileStageArgs, Field<&A::paths>{"paths"}, Field<&A::case_change>{"case_change"},
            Field<&A::scan>{"scan"});
VORN_FIELDS(VornFileUnstageArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornFileWriteArgs, Field<&A::address>{"address"}, Field<&A::path>{"path"},
            Field<&A::revision>{"revision"}, Field<&A::output>{"output"});
// use_shared_store is a number in the record but a name in JSON, so its entry carries
// Form::SharedStore: 1 is written as "enabled". The other entries are written by their member
// types alone.
VORN_FIELDS(VornRepositoryCloneArgs, Field<&A::repository_url>{"repository_url"},
            Field<&A::revision>{"revision"}, Field<&A::view>{"view"}, Field<&A::bare>{"bare"},
            Field<&A::virtually>{"virtually"}, Field<&A::direct_file_write>{"direct_file_write"},
            Field<&A::layer>{"layer"}, Field<&A::layer_metadata>{"layer_metadata"},
            Field<&A::prefetch>{"prefetch"},
            Field<&A::use_shared_store, Form::SharedStore>{"use_shared_store"},
            Field<&A::shared_store_path>{"shared_store_path"},
            Field<&A::no_tracking>{"no_tracking"}, Field<&A::root_files>{"root_files"},
            Field<&A::dependency_tags>{"dependency_tags"},
            Field<&A::dependency_recursive>{"dependency_recursive"},
            Field<&A::dependency_depth_limit>{"dependency_depth_limit"});
VORN_FIELDS(VornRepositoryDumpArgs, Field<&A::revision>{"revision"}, Field<&A::path>{"path"},
            Field<&A::max_depth>{"max_depth"});
VORN_FIELDS(VornRepositoryStatusArgs, Field<&A::staged>{"staged"}, Field<&A::scan>{"scan"},
            Field<&A::check_dirty>{"check_dirty"}, Field<&A::reset>{"reset"},
            Field<&A::sync_point>{"sync_point"}, Field<&A::revision_only>{"revision_only"},
            Field<&A::count>{"count"}, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRepositoryCreateArgs, Field<&A::repository_url>{"repository_url"},
            Field<&A::description>{"description"}, Field<&A::id>{"id"},
            Field<&A::use_shared_store, Form::SharedStore>{"use_shared_store"},
            Field<&A::shared_store_path>{"shared_store_path"});
VORN_FIELDS(VornRevisionCommitArgs, Field<&A::message>{"message"}, Field<&A::link>{"link"},
            Field<&A::link_paths>{"link_paths"}, Field<&A::link_messages>{"link_messages"},
            Field<&A::layer>{"layer"}, Field<&A::layer_paths>{"layer_paths"},
            Field<&A::layer_messages>{"layer_messages"}, Field<&A::stats>{"stats"});
VORN_FIELDS(VornRevisionSyncArgs, Field<&A::revision>{"revision"},
            Field<&A::forward_changes>{"forward_changes"}, Field<&A::reset>{"reset"},
            Field<&A::root_files>{"root_files"}, Field<&A::dependency_tags>{"dependency_tags"},
            Field<&A::dependency_recursive>{"dependency_recursive"},
            Field<&A::dependency_depth_limit>{"dependency_depth_limit"});
VORN_FIELDS(VornRevisionInfoArgs, Field<&A::revision>{"revision"}, Field<&A::delta>{"delta"},
            Field<&A::metadata>{"metadata"});
VORN_FIELDS(VornRevisionDiffArgs, Field<&A::revision_source>{"revision_source"},
            Field<&A::revision_target>{"revision_target"}, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionHistoryArgs, Field<&A::revision>{"revision"}, Field<&A::branch>{"branch"},
            Field<&A::date>{"date"}, Field<&A::length>{"length"},
            Field<&A::only_branch>{"only_branch"});
VORN_FIELDS(VornRevisionCherryPickUnresolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionCherryPickResolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionCherryPickResolveMineArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionCherryPickResolveTheirsArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertUnresolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertResolveArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertResolveMineArgs, Field<&A::paths>{"paths"});
VORN_FIELDS(VornRevisionRevertResolveTheirsArgs, Field<&A::paths>{"paths"});
// remote_config and has_remote_config are independent keys and both are required. A request
// without a remote still has to carry the remote_config object with its remote_url string, beside
// the flag that tells whether it counts.
VORN_FIELDS(VornStorageOpenArgs, Field<&A::repository_path>{"repository_path"},
            Field<&A::in_memory>{"in_memory"}, Field<&A::remote_config>{"remote_config"},
            Field<&A::has_remote_config>{"has_remote_config"},
            Field<&A::cache_target_bytes>{"cache_target_bytes"},
            Field<&A::cache_target_fragments>{"cache_target_fragments"});
// The handle is a plain number in the record, yet JSON carries it as an object: 7 becomes
// {"handle":{"handle_id":7}}. Form::Store does the wrapping in write_field and the unwrapping in
// read_field.
VORN_FIELDS(VornStorageCloseArgs, Field<&A::handle, Form::Store>{"handle"});
VORN_FIELDS(VornStorageFlushArgs, Field<&A::handle, Form::Store>{"handle"});
VORN_FIELDS(VornStorageGetFileArgs, Field<&A::handle, Form::Store>{"handle"},
            Field<&A::items>{"items"});

#undef VORN_FIELDS

// An empty table is written as {}. Reading still demands an object, but since no key can match,
// whatever members it has are skipped with their values.
template <>
struct FieldsOf<VornRevisionCherryPickAbortArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct FieldsOf<VornRevisionRevertAbortArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct FieldsOf<VornNotificationSubscribeArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct FieldsOf<VornNotificationUnsubscribeArgs> {
  static constexpr auto fields() { return std::tuple{}; }
};

// The variants the library does not run, and the records inside them.
#define VORN_RECORD(T, Name, ...)                                      \
  template <>                                                          \
  struct FieldsOf<T> {                                                 \
    using A = T;                                                       \
    static constexpr std::string_view kName = Name;                    \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  };                                                                   \
  template <>                                                          \
  inline constexpr bool kIsRecord<T> = true

// The name given here ends up in error texts: a value that is not an object fails with an invalid
// type error expecting "struct VornStore". Setting kIsRecord lets the generic write_value and
// read_value take the type, alone or as the element of a vector.
VORN_RECORD(VornStore, "VornStore", Field<&A::handle_id>{"handle_id"});
VORN_RECORD(VornStoragePutItem, "VornStoragePutItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::context>{"context"},
            Field<&A::data>{"data"}, Field<&A::remote_write>{"remote_write"},
            Field<&A::local_cache>{"local_cache"}, Field<&A::fixed_size_chunk>{"fixed_size_chunk"});
VORN_RECORD(VornStorageGetItem, "VornStorageGetItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::address>{"address"},
            Field<&A::offset>{"offset"}, Field<&A::length>{"length"},
            Field<&A::streaming>{"streaming"}, Field<&A::local_cache>{"local_cache"});
VORN_RECORD(VornStorageGetMetadataItem, "VornStorageGetMetadataItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::address>{"address"});
VORN_RECORD(VornStorageObliterateItem, "VornStorageObliterateItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::address>{"address"});
VORN_RECORD(VornStorageUploadItem, "VornStorageUploadItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::address>{"address"});
VORN_RECORD(VornStorageCopyItem, "VornStorageCopyItem", Field<&A::id>{"id"},
            Field<&A::source_partition>{"source_partition"},
            Field<&A::target_partition>{"target_partition"},
            Field<&A::source_address>{"source_address"},
            Field<&A::target_context>{"target_context"});
VORN_RECORD(VornStoragePutFileItem, "VornStoragePutFileItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::context>{"context"},
            Field<&A::path>{"path"}, Field<&A::remote_write>{"remote_write"},
            Field<&A::local_cache>{"local_cache"}, Field<&A::fixed_size_chunk>{"fixed_size_chunk"});
VORN_RECORD(VornStorageMutableLoadItem, "VornStorageMutableLoadItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::key>{"key"},
            Field<&A::key_type>{"key_type"});
VORN_RECORD(VornStorageMutableStoreItem, "VornStorageMutableStoreItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::key>{"key"}, Field<&A::value>{"value"},
            Field<&A::key_type>{"key_type"});
VORN_RECORD(VornStorageMutableCompareAndSwapItem, "VornStorageMutableCompareAndSwapItem",
            Field<&A::id>{"id"}, Field<&A::partition>{"partition"}, Field<&A::key>{"key"},
            Field<&A::expected>{"expected"}, Field<&A::value>{"value"},
            Field<&A::key_type>{"key_type"});
VORN_RECORD(VornStorageMutableListItem, "VornStorageMutableListItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::key_type>{"key_type"});
VORN_RECORD(VornStorageGetResolvedItem, "VornStorageGetResolvedItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::key>{"key"}, Field<&A::context>{"context"},
            Field<&A::streaming>{"streaming"}, Field<&A::local_cache>{"local_cache"});
VORN_RECORD(VornStoragePutResolvedItem, "VornStoragePutResolvedItem", Field<&A::id>{"id"},
            Field<&A::partition>{"partition"}, Field<&A::key>{"key"}, Field<&A::context>{"context"},
            Field<&A::data>{"data"}, Field<&A::remote_write>{"remote_write"},
            Field<&A::local_cache>{"local_cache"}, Field<&A::fixed_size_chunk>{"fixed_size_chunk"});
VORN_RECORD(VornRevisionTreeAddEntry, "VornRevisionTreeAddEntry", Field<&A::entry_id>{"entry_id"},
            Field<&A::parent_node_id>{"parent_node_id"},
            Field<&A::parent_entry_index>{"parent_entry_index"}, Field<&A::name>{"name"},
            Field<&A::kind>{"kind"}, Field<&A::mode>{"mode"}, Field<&A::size>{"size"},
            Field<&A::address>{"address"});
VORN_RECORD(VornRevisionTreeDeleteEntry, "VornRevisionTreeDeleteEntry",
            Field<&A::entry_id>{"entry_id"}, Field<&A::node_id>{"node_id"});
VORN_RECORD(VornRevisionTreeModifyEntry, "VornRevisionTreeModifyEntry",
            Field<&A::entry_id>{"entry_id"}, Field<&A::node_id>{"node_id"}, Field<&A::mode>{"mode"},
            Field<&A::size>{"size"}, Field<&A::address>{"address"});
VORN_RECORD(VornRevisionTreeMoveEntry, "VornRevisionTreeMoveEntry", Field<&A::entry_id>{"entry_id"},
            Field<&A::node_id>{"node_id"},
            Field<&A::destination_parent_id>{"destination_parent_id"},
            Field<&A::dst_name>{"dst_name"});
VORN_RECORD(VornRevisionTreeMetadataEntry, "VornRevisionTreeMetadataEntry",
            Field<&A::entry_id>{"entry_id"}, Field<&A::key>{"key"}, Field<&A::value>{"value"});
VORN_RECORD(VornRevisionTreeMetadataKey, "VornRevisionTreeMetadataKey",
            Field<&A::entry_id>{"entry_id"}, Field<&A::key>{"key"});
VORN_RECORD(VornRevisionTreeCommitOptions, "VornRevisionTreeCommitOptions",
            Field<&A::remote_write>{"remote_write"});

#undef VORN_RECORD

// The argument records of the variants, keyed by their variant names.
template <class Args>
struct UnservedRowOf;

// One use defines both the field table and the row, so a variant name and its tag stay next to the
// fields they belong to. The variant name is also the JSON key of the command and, between "Vorn"
// and "Args", part of the reader's error text.
#define VORN_UNSERVED(Args, Variant, Tag, ...)                         \
  template <>                                                          \
  struct FieldsOf<Args> {                                              \
    using A = Args;                                                    \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
  };                                                                   \
  template <>                                                          \
  struct UnservedRowOf<Args> {                                         \
    static constexpr UnservedRow row{Variant, Tag};                    \
  }

// For the variants without fields.
#define VORN_UNSERVED_EMPTY(Args, Variant, Tag)             \
  template <>                                               \
  struct FieldsOf<Args> {                                   \
    static constexpr auto fields() { return std::tuple{}; } \
  };                                                        \
  template <>                                               \
  struct UnservedRowOf<Args> {                              \
    static constexpr UnservedRow row{Variant, Tag};         \
  }

// The tags here leave gaps, for example from 1 to 4. The numbers between, 2 and 3, must be claimed
// by rows of the other table, or tags_are_whole stops the build. Moving a variant from one table
// to the other therefore means taking its tag along.
VORN_UNSERVED(VornAuthUserInfoArgs, "AuthUserInfo", 0, Field<&A::user_ids>{"user_ids"});
VORN_UNSERVED(VornAuthLoginWithTokenArgs, "AuthLoginWithToken", 1,
              Field<&A::remote_url>{"remote_url"}, Field<&A::token>{"token"},
              Field<&A::token_type>{"token_type"}, Field<&A::auth_url>{"auth_url"});
VORN_UNSERVED(VornAuthLogoutArgs, "AuthLogout", 4, Field<&A::auth_url>{"auth_url"},
              Field<&A::resource>{"resource"}, Field<&A::user_id>{"user_id"});
// This field is required like the others, so an empty object is refused with "missing field
// `_unused`".
VORN_UNSERVED(VornAuthClearArgs, "AuthClear", 5, Field<&A::_unused>{"_unused"});
VORN_UNSERVED(VornAuthLocalUserInfoArgs, "AuthLocalUserInfo", 6,
              Field<&A::auth_endpoint>{"auth_endpoint"}, Field<&A::user_ids>{"user_ids"},
              Field<&A::with_token>{"with_token"});
VORN_UNSERVED(VornBranchDiffArgs, "BranchDiff", 9, Field<&A::source>{"source"},
              Field<&A::target>{"target"}, Field<&A::path>{"path"},
              Field<&A::auto_resolve>{"auto_resolve"});
// The JSON key need not match the member. The same member name `text` goes out as "branch" here,
// as "path" for FileMetadataClear and as "repository_url" for RepositoryInfo. The string is what
// other programs and the error texts see, so renaming the member is harmless while changing the
// string alters the format.
VORN_UNSERVED(VornBranchProtectArgs, "BranchProtect", 10, Field<&A::text>{"branch"});
VORN_UNSERVED(VornBranchUnprotectArgs, "BranchUnprotect", 11, Field<&A::text>{"branch"});
VORN_UNSERVED(VornBranchMergeIntoArgs, "BranchMergeInto", 16, Field<&A::branch>{"branch"},
              Field<&A::branch_id>{"branch_id"}, Field<&A::message>{"message"},
              Field<&A::link>{"link"}, Field<&A::ignore_links>{"ignore_links"});
VORN_UNSERVED(VornBranchMergeRestartArgs, "BranchMergeRestart", 20, Field<&A::paths>{"paths"});
VORN_UNSERVED(VornBranchMetadataGetArgs, "BranchMetadataGet", 25, Field<&A::branch>{"branch"},
              Field<&A::key>{"key"});
// The formats are numbers in the record and names in JSON. Without Form::Formats the list would go
// out by its member type, as numbers, and the names would not be accepted on reading.
VORN_UNSERVED(VornBranchMetadataSetArgs, "BranchMetadataSet", 26, Field<&A::branch>{"branch"},
              Field<&A::keys>{"keys"}, Field<&A::values>{"values"},
              Field<&A::formats, Form::Formats>{"formats"});
VORN_UNSERVED(VornBranchMetadataClearArgs, "BranchMetadataClear", 27, Field<&A::branch>{"branch"},
              Field<&A::keys>{"keys"});
VORN_UNSERVED(VornFileInfoArgs, "FileInfo", 28, Field<&A::paths>{"paths"},
              Field<&A::revision>{"revision"}, Field<&A::local>{"local"},
              Field<&A::filtered>{"filtered"});
VORN_UNSERVED(VornFileDiffArgs, "FileDiff", 29, Field<&A::paths>{"paths"},
              Field<&A::source_revision>{"source_revision"},
              Field<&A::target_revision>{"target_revision"}, Field<&A::diff3>{"diff3"},
              Field<&A::context_lines>{"context_lines"},
              Field<&A::ignore_whitespace_eol>{"ignore_whitespace_eol"},
              Field<&A::ignore_whitespace_inline>{"ignore_whitespace_inline"});
VORN_UNSERVED(VornFileHashArgs, "FileHash", 30, Field<&A::paths>{"paths"});
VORN_UNSERVED(VornFileHistoryArgs, "FileHistory", 31, Field<&A::path>{"path"},
              Field<&A::revision>{"revision"}, Field<&A::branch>{"branch"},
              Field<&A::length>{"length"}, Field<&A::depth>{"depth"});
VORN_UNSERVED(VornFileMetadataClearArgs, "FileMetadataClear", 32, Field<&A::text>{"path"});
VORN_UNSERVED(VornFileMetadataGetArgs, "FileMetadataGet", 33, Field<&A::revision>{"revision"},
              Field<&A::path>{"path"}, Field<&A::key>{"key"});
VORN_UNSERVED(VornFileMetadataListArgs, "FileMetadataList", 34, Field<&A::path>{"path"},
              Field<&A::revision>{"revision"});
VORN_UNSERVED(VornFileMetadataSetArgs, "FileMetadataSet", 35, Field<&A::paths>{"paths"},
              Field<&A::keys>{"keys"}, Field<&A::values>{"values"},
              Field<&A::formats, Form::Formats>{"formats"}, Field<&A::entries>{"entries"});
VORN_UNSERVED(VornFileResetToLastMergedArgs, "FileResetToLastMerged", 37, Field<&A::paths>{"paths"},
              Field<&A::branch>{"branch"}, Field<&A::purge>{"purge"});
VORN_UNSERVED(VornFileStageMergeArgs, "FileStageMerge", 39, Field<&A::paths>{"paths"});
VORN_UNSERVED(VornFileStageMoveArgs, "FileStageMove", 40, Field<&A::from_path>{"from_path"},
              Field<&A::to_path>{"to_path"});
VORN_UNSERVED(VornFileDirtyArgs, "FileDirty", 41, Field<&A::paths>{"paths"});
VORN_UNSERVED(VornFileDirtyMoveArgs, "FileDirtyMove", 42, Field<&A::from_path>{"from_path"},
              Field<&A::to_path>{"to_path"});
VORN_UNSERVED(VornFileDirtyCopyArgs, "FileDirtyCopy", 43, Field<&A::from_path>{"from_path"},
              Field<&A::to_path>{"to_path"});
VORN_UNSERVED(VornFileObliterateArgs, "FileObliterate", 46, Field<&A::address>{"address"},
              Field<&A::path>{"path"});
VORN_UNSERVED(VornFileDumpArgs, "FileDump", 47, Field<&A::address>{"address"},
              Field<&A::path>{"path"});
VORN_UNSERVED(VornFileDependencyAddArgs, "FileDependencyAdd", 48, Field<&A::paths>{"paths"},
              Field<&A::dependencies>{"dependencies"}, Field<&A::tags>{"tags"},
              Field<&A::dep_counts>{"dep_counts"}, Field<&A::tag_counts>{"tag_counts"},
              Field<&A::force>{"force"});
VORN_UNSERVED(VornFileDependencyRemoveArgs, "FileDependencyRemove", 49, Field<&A::paths>{"paths"},
              Field<&A::dependencies>{"dependencies"}, Field<&A::tags>{"tags"},
              Field<&A::dep_counts>{"dep_counts"}, Field<&A::tag_counts>{"tag_counts"});
VORN_UNSERVED(VornFileDependencyListArgs, "FileDependencyList", 50, Field<&A::paths>{"paths"},
              Field<&A::revision>{"revision"}, Field<&A::recursive>{"recursive"},
              Field<&A::reverse>{"reverse"}, Field<&A::tags>{"tags"},
              Field<&A::depth_limit>{"depth_limit"});
VORN_UNSERVED(VornLayerAddArgs, "LayerAdd", 51, Field<&A::target_path>{"target_path"},
              Field<&A::source_repository>{"source_repository"},
              Field<&A::source_path>{"source_path"}, Field<&A::metadata>{"metadata"});
VORN_UNSERVED(VornLayerRemoveArgs, "LayerRemove", 52, Field<&A::target_path>{"target_path"},
              Field<&A::source_repository>{"source_repository"}, Field<&A::purge>{"purge"});
// Even without fields the variant needs its FieldsOf and its row: the reader and row arrays are
// built for every alternative of UnservedRequest and look both up. The command is written as
// {"LayerList":{}}.
VORN_UNSERVED_EMPTY(VornLayerListArgs, "LayerList", 53);
VORN_UNSERVED_EMPTY(VornLayerListStagedArgs, "LayerListStaged", 54);
VORN_UNSERVED(VornLockFileAcquireArgs, "LockFileAcquire", 55, Field<&A::paths>{"paths"},
              Field<&A::branch>{"branch"});
VORN_UNSERVED(VornLockFileStatusArgs, "LockFileStatus", 56, Field<&A::paths>{"paths"},
              Field<&A::branch>{"branch"});
VORN_UNSERVED(VornLockFileQueryArgs, "LockFileQuery", 57, Field<&A::branch>{"branch"},
              Field<&A::owner>{"owner"}, Field<&A::path>{"path"});
VORN_UNSERVED(VornLockFileReleaseArgs, "LockFileRelease", 58, Field<&A::paths>{"paths"},
              Field<&A::branch>{"branch"}, Field<&A::owner>{"owner"},
              Field<&A::owner_id>{"owner_id"});
VORN_UNSERVED(VornLinkAddArgs, "LinkAdd", 59, Field<&A::link>{"link"},
              Field<&A::link_path>{"link_path"}, Field<&A::source_path>{"source_path"},
              Field<&A::pin>{"pin"}, Field<&A::disable_branching>{"disable_branching"});
VORN_UNSERVED(VornLinkRemoveArgs, "LinkRemove", 60, Field<&A::text>{"link_path"});
VORN_UNSERVED(VornLinkInfoArgs, "LinkInfo", 61, Field<&A::text>{"link_path"});
VORN_UNSERVED_EMPTY(VornLinkListArgs, "LinkList", 62);
VORN_UNSERVED(VornLinkUpdateArgs, "LinkUpdate", 63, Field<&A::link_path>{"link_path"},
              Field<&A::pin>{"pin"});
VORN_UNSERVED(VornRepositoryInfoArgs, "RepositoryInfo", 65, Field<&A::text>{"repository_url"});
VORN_UNSERVED_EMPTY(VornRepositoryFlushArgs, "RepositoryFlush", 68);
VORN_UNSERVED_EMPTY(VornRepositoryGcArgs, "RepositoryGc", 69);
VORN_UNSERVED_EMPTY(VornRepositoryInstanceListArgs, "RepositoryInstanceList", 70);
VORN_UNSERVED_EMPTY(VornRepositoryInstancePruneArgs, "RepositoryInstancePrune", 71);
VORN_UNSERVED_EMPTY(VornRepositoryUpdatePathArgs, "RepositoryUpdatePath", 72);
VORN_UNSERVED(VornRepositoryConfigGetArgs, "RepositoryConfigGet", 73, Field<&A::text>{"key"});
VORN_UNSERVED_EMPTY(VornRepositoryReleaseArgs, "RepositoryRelease", 74);
VORN_UNSERVED(VornRepositoryListArgs, "RepositoryList", 75, Field<&A::text>{"url"});
VORN_UNSERVED(VornRepositoryMetadataGetArgs, "RepositoryMetadataGet", 76, Field<&A::text>{"key"});
VORN_UNSERVED(VornRepositoryMetadataSetArgs, "RepositoryMetadataSet", 77, Field<&A::keys>{"keys"},
              Field<&A::values>{"values"}, Field<&A::formats, Form::Formats>{"formats"});
VORN_UNSERVED(VornRepositoryMetadataClearArgs, "RepositoryMetadataClear", 78,
              Field<&A::keys>{"keys"});
VORN_UNSERVED(VornRepositoryStoreImmutableQueryArgs, "RepositoryStoreImmutableQuery", 80,
              Field<&A::address>{"address"}, Field<&A::recurse>{"recurse"});
VORN_UNSERVED(VornRepositoryVerifyStateArgs, "RepositoryVerifyState", 81, Field<&A::path>{"path"},
              Field<&A::heal>{"heal"});
VORN_UNSERVED(VornRepositoryVerifyFragmentArgs, "RepositoryVerifyFragment", 82,
              Field<&A::hash>{"hash"}, Field<&A::context>{"context"}, Field<&A::heal>{"heal"});
VORN_UNSERVED(VornRevisionAmendArgs, "RevisionAmend", 83, Field<&A::text>{"message"});
VORN_UNSERVED(VornRevisionFindArgs, "RevisionFind", 87, Field<&A::key>{"key"},
              Field<&A::value>{"value"}, Field<&A::number>{"number"});
VORN_UNSERVED(VornRevisionRestoreArgs, "RevisionRestore", 89, Field<&A::text>{"message"});
VORN_UNSERVED(VornRevisionCherryPickArgs, "RevisionCherryPick", 90, Field<&A::revision>{"revision"},
              Field<&A::message>{"message"}, Field<&A::no_commit>{"no_commit"});
VORN_UNSERVED(VornRevisionCherryPickRestartArgs, "RevisionCherryPickRestart", 93,
              Field<&A::paths>{"paths"});
VORN_UNSERVED(VornRevisionRevertArgs, "RevisionRevert", 97, Field<&A::revision>{"revision"},
              Field<&A::message>{"message"}, Field<&A::no_commit>{"no_commit"});
VORN_UNSERVED(VornRevisionRevertRestartArgs, "RevisionRevertRestart", 100,
              Field<&A::paths>{"paths"});
VORN_UNSERVED_EMPTY(VornRevisionMetadataClearArgs, "RevisionMetadataClear", 104);
VORN_UNSERVED(VornRevisionMetadataGetArgs, "RevisionMetadataGet", 105, Field<&A::key>{"key"},
              Field<&A::revision>{"revision"});
VORN_UNSERVED(VornRevisionMetadataListArgs, "RevisionMetadataList", 106,
              Field<&A::text>{"revision"});
VORN_UNSERVED(VornRevisionMetadataSetArgs, "RevisionMetadataSet", 107, Field<&A::keys>{"keys"},
              Field<&A::values>{"values"}, Field<&A::formats, Form::Formats>{"formats"});
VORN_UNSERVED_EMPTY(VornServiceStartArgs, "ServiceStart", 109);
VORN_UNSERVED(VornServiceStopArgs, "ServiceStop", 110, Field<&A::all>{"all"});
VORN_UNSERVED(VornSharedStoreCreateArgs, "SharedStoreCreate", 113,
              Field<&A::remote_url>{"remote_url"}, Field<&A::path>{"path"},
              Field<&A::make_default>{"make_default"});
VORN_UNSERVED_EMPTY(VornSharedStoreInfoArgs, "SharedStoreInfo", 114);
VORN_UNSERVED(VornSharedStoreSetUseAutomaticallyArgs, "SharedStoreSetUseAutomatically", 115,
              Field<&A::enabled>{"enabled"});
// The handle has no form here, so its member type picks the overload. A VornStore member goes out
// as {"handle_id":n}, the same shape that Form::Store gives to a plain number in the storage
// tables above.
VORN_UNSERVED(VornStoragePutArgs, "StoragePut", 119, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageGetArgs, "StorageGet", 120, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageGetMetadataArgs, "StorageGetMetadata", 121, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageObliterateArgs, "StorageObliterate", 122, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageCopyArgs, "StorageCopy", 123, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStoragePutFileArgs, "StoragePutFile", 124, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageUploadArgs, "StorageUpload", 126, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageMutableLoadArgs, "StorageMutableLoad", 127, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageMutableStoreArgs, "StorageMutableStore", 128, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageMutableCompareAndSwapArgs, "StorageMutableCompareAndSwap", 129,
              Field<&A::handle>{"handle"}, Field<&A::items>{"items"});
VORN_UNSERVED(VornStorageMutableListArgs, "StorageMutableList", 130, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornRevisionTreeLoadArgs, "RevisionTreeLoad", 131, Field<&A::store>{"store"},
              Field<&A::repository>{"repository"}, Field<&A::revision_hash>{"revision_hash"});
VORN_UNSERVED(VornRevisionTreeCloseArgs, "RevisionTreeClose", 132, Field<&A::id>{"id"},
              Field<&A::handle>{"handle"});
VORN_UNSERVED(VornRevisionTreeResolvePathArgs, "RevisionTreeResolvePath", 133, Field<&A::id>{"id"},
              Field<&A::handle>{"handle"}, Field<&A::path>{"path"});
VORN_UNSERVED(VornRevisionTreeListChildrenArgs, "RevisionTreeListChildren", 134,
              Field<&A::id>{"id"}, Field<&A::handle>{"handle"},
              Field<&A::parent_node_id>{"parent_node_id"});
VORN_UNSERVED(VornRevisionTreeNodeInfoArgs, "RevisionTreeNodeInfo", 135, Field<&A::id>{"id"},
              Field<&A::handle>{"handle"}, Field<&A::node_id>{"node_id"});
VORN_UNSERVED(VornRevisionTreeInfoArgs, "RevisionTreeInfo", 136, Field<&A::id>{"id"},
              Field<&A::handle>{"handle"});
VORN_UNSERVED(VornRevisionTreeNodePathArgs, "RevisionTreeNodePath", 137, Field<&A::id>{"id"},
              Field<&A::handle>{"handle"}, Field<&A::node_id>{"node_id"});
VORN_UNSERVED(VornRevisionTreeAddArgs, "RevisionTreeAdd", 138, Field<&A::batch_id>{"batch_id"},
              Field<&A::handle>{"handle"}, Field<&A::entries>{"entries"});
VORN_UNSERVED(VornRevisionTreeDeleteArgs, "RevisionTreeDelete", 139,
              Field<&A::batch_id>{"batch_id"}, Field<&A::handle>{"handle"},
              Field<&A::entries>{"entries"});
VORN_UNSERVED(VornRevisionTreeModifyArgs, "RevisionTreeModify", 140,
              Field<&A::batch_id>{"batch_id"}, Field<&A::handle>{"handle"},
              Field<&A::entries>{"entries"});
VORN_UNSERVED(VornRevisionTreeMoveArgs, "RevisionTreeMove", 141, Field<&A::batch_id>{"batch_id"},
              Field<&A::handle>{"handle"}, Field<&A::entries>{"entries"});
VORN_UNSERVED(VornRevisionTreeMetadataSetArgs, "RevisionTreeMetadataSet", 142,
              Field<&A::batch_id>{"batch_id"}, Field<&A::handle>{"handle"},
              Field<&A::entries>{"entries"});
VORN_UNSERVED(VornRevisionTreeMetadataGetArgs, "RevisionTreeMetadataGet", 143,
              Field<&A::batch_id>{"batch_id"}, Field<&A::handle>{"handle"},
              Field<&A::include_revision>{"include_revision"}, Field<&A::entries>{"entries"});
VORN_UNSERVED(VornRevisionTreeMetadataClearArgs, "RevisionTreeMetadataClear", 144,
              Field<&A::batch_id>{"batch_id"}, Field<&A::handle>{"handle"},
              Field<&A::entries>{"entries"});
VORN_UNSERVED(VornRevisionTreeCommitArgs, "RevisionTreeCommit", 145, Field<&A::id>{"id"},
              Field<&A::handle>{"handle"}, Field<&A::options>{"options"});
VORN_UNSERVED(VornStorageGetResolvedArgs, "StorageGetResolved", 146, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});
VORN_UNSERVED(VornStoragePutResolvedArgs, "StoragePutResolved", 147, Field<&A::handle>{"handle"},
              Field<&A::items>{"items"});

#undef VORN_UNSERVED
#undef VORN_UNSERVED_EMPTY

// The position is the stored value: 0 is "inherit", 1 is "enabled", 2 is "disabled". Writing and
// reading both use this array, so reordering it changes the meaning of stored numbers and of
// existing texts alike.
constexpr std::string_view kSharedStoreNames[] = {"inherit", "enabled", "disabled"};

// Writing, by member type.
WriteResult write_value(JsonWriter& out, const std::string& v) { return out.string(v); }
// An absent value and an empty one are both written as "". The key is thus present in each object,
// as the reader requires, and the reader turns "" back into an absent value. A present but empty
// string does not survive the round trip as such.
WriteResult write_value(JsonWriter& out, const std::optional<std::string>& v) {
  return out.string(v.value_or(""));
}
// Covers every unsigned width with one body by widening to 64 bits. Enums are not unsigned types
// for this trait, so VornMutableKeyType goes to its own overload and is written by name.
template <class N>
requires std::is_unsigned_v<N> WriteResult write_value(JsonWriter& out, N v) {
  out.number(static_cast<std::uint64_t>(v));
  return {};
}
// Stops at the first string the writer refuses, leaving the array open. After an error the text in
// the writer is not a whole value and must not be used.
WriteResult write_value(JsonWriter& out, const std::vector<std::string>& v) {
  out.begin_array();
  for (const auto& t : v)
    if (auto r = out.string(t); !r) return r;
  out.end_array();
  return {};
}
WriteResult write_value(JsonWriter& out, const VornStorageRemoteConfig& v) {
  out.begin_object();
  out.key("remote_url");
  if (auto r = out.string(v.remote_url); !r) return r;
  out.end_object();
  return {};
}
// The layout matches kGetFileItemFields, which reads it back: the same seven keys, with the
// partition as hex and the address in its text form. A key added here needs an entry there, and
// the other way round, as this type has no shared FieldsOf table.
WriteResult write_value(JsonWriter& out, const std::vector<VornStorageGetFileItem>& items) {
  out.begin_array();
  for (const auto& i : items) {
    out.begin_object();
    out.key("id");
    out.number(i.id);
    out.key("partition");
    (void)out.string(facilities::text::hex_encode(i.partition));
    out.key("address");
    (void)out.string(error_set::address_to_text(i.address));
    out.key("path");
    // The path is the one member whose write result is passed on. The partition and address texts
    // above are produced by the encoders, and their results are dropped.
    if (auto r = out.string(i.path); !r) return r;
    out.key("offset");
    out.number(i.offset);
    out.key("length");
    out.number(i.length);
    out.key("local_cache");
    out.number(std::uint64_t{i.local_cache});
    out.end_object();
  }
  out.end_array();
  return {};
}

// Indexed by the numeric value of VornMutableKeyType in both directions, so the order has to
// follow the enum. A new enum value needs its name added at the matching position; until then
// writing it gives an error.
constexpr std::string_view kKeyTypeNames[] = {
    "untyped",      "branchMetadata", "branchId", "branchLatestPointer", "repositoryMetadata",
    "repositoryId", "instance",       "resolve"};
// A request's metadata formats by value; any value past them is written as the first.
constexpr std::string_view kFormatNames[] = {"binary", "address", "boolean", "context",
                                             "hash",   "numeric", "string"};
std::string_view format_name(std::uint32_t format) {
  return kFormatNames[format < std::size(kFormatNames) ? format : 0];
}

// Declared ahead of its body because the calls form a circle: write_fields calls write_field, that
// calls write_value, and for a nested record write_value calls write_fields again.
template <class Args>
WriteResult write_fields(JsonWriter& out, const Args& args);

WriteResult write_value(JsonWriter& out, const Id16& v) {
  return out.string(facilities::text::hex_encode(v));
}
WriteResult write_value(JsonWriter& out, const Hash32& v) {
  return out.string(facilities::text::hex_encode(v));
}
WriteResult write_value(JsonWriter& out, const error_set::Address& v) {
  return out.string(error_set::address_to_text(v));
}
// Byte data: one number per byte.
WriteResult write_value(JsonWriter& out, const Bytes& v) {
  out.begin_array();
  for (const std::uint8_t b : v) out.number(std::uint64_t{b});
  out.end_array();
  return {};
}
// Writes plain numbers. Metadata format lists also hold 32-bit numbers but must appear as names,
// which is why they are marked with Form::Formats and do not come through here.
WriteResult write_value(JsonWriter& out, const U32s& v) {
  out.begin_array();
  for (const std::uint32_t n : v) out.number(std::uint64_t{n});
  out.end_array();
  return {};
}
// An unknown value is an error here, unlike an unknown metadata format, which falls back to the
// first name. With eight names, value 7 is written as "resolve" and value 8 fails with "key type 8
// has no name".
WriteResult write_value(JsonWriter& out, VornMutableKeyType v) {
  const auto at = static_cast<std::uint32_t>(v);
  if (at >= std::size(kKeyTypeNames))
    return std::unexpected(JsonWriteError{"key type " + std::to_string(at) + " has no name"});
  return out.string(kKeyTypeNames[at]);
}
// Writes a tag and a payload, where the format number decides which one of the record's members is
// the payload. The remaining members are not written, so whatever they hold is lost.
WriteResult write_value(JsonWriter& out, const VornRequestMetadataValue& v) {
  out.begin_object();
  out.key("tagName");
  // The format is limited once, and both the tag name and the switch below use the result, so the
  // two agree. A number past kMetadataString goes out as "binary" with the contents of v.binary.
  const std::uint32_t format = v.format <= kMetadataString ? v.format : kMetadataBinary;
  (void)out.string(format_name(format));
  out.key("data");
  // Starts as success and is changed just by the branches whose writing can fail; the boolean and
  // numeric branches leave it alone. The object is closed in either case before the result is
  // returned.
  WriteResult result;
  switch (format) {
    case kMetadataAddress:
      result = write_value(out, v.address);
      break;
    case kMetadataBoolean:
      out.boolean(v.boolean != 0);
      break;
    case kMetadataContext:
      result = write_value(out, v.context);
      break;
    case kMetadataHash:
      result = write_value(out, v.hash);
      break;
    case kMetadataNumeric:
      out.number(v.numeric);
      break;
    case kMetadataString:
      result = out.string(v.string);
      break;
    default:
      // JSON has no byte strings, so binary data is carried as base64 text. This differs from a
      // Bytes member, which is an array of numbers.
      result = out.string(facilities::text::base64_encode(v.binary));
      break;
  }
  out.end_object();
  return result;
}
// The constraint keeps this template away from types without the VORN_RECORD mark. Those need an
// overload of their own, or the call in write_field does not compile.
template <class T>
requires kIsRecord<T> WriteResult write_value(JsonWriter& out, const T& v) {
  return write_fields(out, v);
}
template <class T>
requires kIsRecord<T> WriteResult write_value(JsonWriter& out, const std::vector<T>& items) {
  out.begin_array();
  for (const T& item : items)
    if (auto r = write_fields(out, item); !r) return r;
  out.end_array();
  return {};
}

// All write_value overloads have to be declared above this template. Most member types belong to
// other namespaces, so lookup at the time of instantiation does not search this unnamed one, and
// an overload added further down would not be found.
template <auto Member, Form F, class Args>
WriteResult write_field(JsonWriter& out, const Field<Member, F>& field, const Args& args) {
  out.key(field.key);
  const auto& value = args.*Member;
  // Every value from 2 up is written as "disabled", so the index stays inside the three names. A
  // stored 5 goes out as "disabled" and comes back as 2.
  if constexpr (F == Form::SharedStore) {
    (void)out.string(kSharedStoreNames[value < 2 ? value : 2]);
    return {};
  } else if constexpr (F == Form::Formats) {
    out.begin_array();
    for (const std::uint32_t format : value) (void)out.string(format_name(format));
    out.end_array();
    return {};
  } else if constexpr (F == Form::Store) {
    out.begin_object();
    out.key("handle_id");
    out.number(static_cast<std::uint64_t>(value));
    out.end_object();
    return {};
  } else {
    return write_value(out, value);
  }
}

// Reading, by member type, straight from the request's text: a required field that is
// absent is "missing field `x`", a repeated one "duplicate field `x`", other keys are skipped
// with their values. The texts are the event decoder's.
namespace fj = facilities::json;
using ReadResult = std::expected<void, fj::JsonError>;
using event::detail::invalid_type;
using Failure = std::unexpected<fj::JsonError>;

// The first character is checked before reading so that another kind of value gives an invalid
// type error naming "a string". JSON null is refused in the same way, also for optional members,
// which come through here.
ReadResult read_value(fj::PullReader& r, std::string& out) {
  if (r.peek() != '"') return Failure(invalid_type(r, "a string"));
  auto text = r.read_string();
  if (!text) return Failure(text.error());
  out.assign(*text);
  return {};
}
ReadResult read_value(fj::PullReader& r, std::optional<std::string>& out) {
  std::string text;
  if (auto got = read_value(r, text); !got) return got;
  // The empty string is how write_value spells an absent value, so it is turned back here. Calling
  // reset also clears what the member held before.
  if (text.empty()) {
    out.reset();
  } else {
    out = std::move(text);
  }
  return {};
}
template <class N>
requires std::is_unsigned_v<N> ReadResult read_value(fj::PullReader& r, N& out) {
  // The type's width picks both the name used in error texts and the upper bound. A 16-bit member
  // passes "u16" and 65535, which makes the narrowing cast below lossless.
  static constexpr std::string_view kName = sizeof(N) == 1   ? "u8"
                                            : sizeof(N) == 2 ? "u16"
                                            : sizeof(N) == 4 ? "u32"
                                                             : "u64";
  auto n = event::detail::read_unsigned(r, kName, std::numeric_limits<N>::max());
  if (!n) return Failure(n.error());
  out = static_cast<N>(*n);
  return {};
}
// Reads an array, each element with `element`.
template <class F>
ReadResult read_array(fj::PullReader& r, F&& element) {
  // Each element is handed to the caller's function, which must consume exactly one value from the
  // reader. The bracket is checked first, so an object or a number gives an invalid type error
  // expecting "a sequence".
  if (r.peek() != '[') return Failure(invalid_type(r, "a sequence"));
  r.bump();
  // enter and leave bracket one nesting level and have to stay paired on success. On failure leave
  // is skipped: the error travels up to the function that made the reader, and the reader is
  // dropped there.
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.has_next_element(first);
    if (!more) return Failure(more.error());
    if (!*more) break;
    if (auto got = element(r); !got) return got;
  }
  if (auto e = r.end_array(); !e) return e;
  r.leave();
  return {};
}
ReadResult read_value(fj::PullReader& r, std::vector<std::string>& out) {
  // Cleared first, so the result replaces earlier contents. Each string is read straight into a
  // new last element; if one fails, the vector keeps the elements read so far, including the
  // unfinished one.
  out.clear();
  return read_array(r, [&](fj::PullReader& from) { return read_value(from, out.emplace_back()); });
}

// Reads an object whose members `member(reader, key)` takes one by one (reading the value, or
// false for a key it does not know, which is skipped); `done()` then checks what is required.
template <class Member, class Done>
ReadResult read_object(fj::PullReader& r, std::string_view expecting, Member&& member,
                       Done&& done) {
  // The expecting text names the record in the error when the value is not an object, for example
  // "struct VornStore".
  if (r.peek() != '{') return Failure(invalid_type(r, expecting));
  r.bump();
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return Failure(more.error());
    if (!*more) break;
    auto key = r.read_string();
    if (!key) return Failure(key.error());
    // The key is copied so that it stays valid while the reader moves on to the colon and the
    // value.
    const std::string name(*key);
    if (auto e = r.read_colon(); !e) return e;
    // The answer has three outcomes: an error ends the read, true means the value has been
    // consumed, and false means it is still ahead. A member function that returns false after
    // touching the value would make skip_value below start in the wrong place.
    auto taken = member(r, std::string_view(name));
    if (!taken) return Failure(taken.error());
    if (!*taken) {
      if (auto e = r.skip_value(); !e) return e;
    }
  }
  // The check runs before the closing brace is consumed. done() supplies just a message without a
  // position, and peek_error ties it to the reader's current place, the end of the object.
  if (auto missing = done(); !missing) return Failure(r.peek_error(missing.error().message));
  if (auto e = r.end_object(); !e) return e;
  r.leave();
  return {};
}

// The fields of a record read by their table: each key once; when `required`, every key.
template <class T, class Fields>
ReadResult read_table(fj::PullReader& r, std::string_view expecting, const Fields& fields, T& out,
                      bool required) {
  constexpr std::size_t kCount = std::tuple_size_v<Fields>;
  // One flag for each table entry, at the entry's position. The flags serve both the check for
  // repeated keys and, when all fields are required, the search for missing ones.
  std::array<bool, kCount> seen{};
  auto member = [&](fj::PullReader& from,
                    std::string_view key) -> std::expected<bool, fj::JsonError> {
    // Carries the state through the walk over the fields: false means no match yet, true means the
    // value has been read, and an error means stop. Unmatched keys leave it false, which tells
    // read_object to skip the value.
    std::expected<bool, fj::JsonError> taken = false;
    std::size_t i = 0;
    // The fold over the comma operator runs the inner lambda once per field, in table order. For
    // the fields branch and link and the key "link", entry 0 returns without a match, then entry 1
    // sets seen[1] and reads the value.
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                // The counter moves on before any return, so that it stays in step with the fields
                // even when an entry is passed over.
                const std::size_t at = i++;
                if (!taken || *taken || field.key != key) return;
                // Refused before the second value is read, so the first value stays in the record.
                // The flag is set below before reading, which counts a field as seen from its key
                // alone.
                if (seen[at]) {
                  taken = Failure(from.error("duplicate field `" + std::string(key) + "`"));
                  return;
                }
                seen[at] = true;
                // read_field is declared further down. It is found when the template is
                // instantiated, through the Field argument, whose namespace is this unnamed one.
                if (auto got = read_field(from, field, out); !got) {
                  taken = Failure(got.error());
                } else {
                  taken = true;
                }
              }(),
              ...);
        },
        fields);
    return taken;
  };
  auto done = [&]() -> std::expected<void, fj::JsonError> {
    if (!required) return {};
    std::expected<void, fj::JsonError> result;
    std::size_t i = 0;
    // Reports the first missing field in table order. Once result holds an error, the condition is
    // false for the remaining fields and the error is not overwritten. An empty object for branch
    // and link therefore gives "missing field `branch`" and says nothing of link.
    std::apply(
        [&](const auto&... field) {
          ((result && !seen[i] ? (result = Failure(fj::JsonError{"missing field `" +
                                                                 std::string(field.key) + "`"}),
                                  ++i)
                               : ++i),
           ...);
        },
        fields);
    return result;
  };
  return read_object(r, expecting, member, done);
}

constexpr auto kRemoteConfigFields =
    std::tuple{Field<&VornStorageRemoteConfig::remote_url>{"remote_url"}};
// The remote configuration has no FieldsOf entry, so its table and its name for errors are given
// by hand. remote_url is required.
ReadResult read_value(fj::PullReader& r, VornStorageRemoteConfig& out) {
  return read_table(r, "struct VornStorageRemoteConfig", kRemoteConfigFields, out, true);
}

// A get-file item: its partition as 32 hex digits and its address in the text form.
struct WireGetFileItem {
  // Holds the item as it stands in JSON, with partition and address still as text. The generic
  // table reader can fill it, and the decoding follows once the whole object has been read.
  std::uint64_t id = 0;
  std::string partition;
  std::string address;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t local_cache = 0;
};
constexpr auto kGetFileItemFields = std::tuple{Field<&WireGetFileItem::id>{"id"},
                                               Field<&WireGetFileItem::partition>{"partition"},
                                               Field<&WireGetFileItem::address>{"address"},
                                               Field<&WireGetFileItem::path>{"path"},
                                               Field<&WireGetFileItem::offset>{"offset"},
                                               Field<&WireGetFileItem::length>{"length"},
                                               Field<&WireGetFileItem::local_cache>{"local_cache"}};
// Each item is read in two steps, first into the wire form and then into the real one. It is
// appended only after both texts have been decoded, so a bad item is not added to the vector.
ReadResult read_value(fj::PullReader& r, std::vector<VornStorageGetFileItem>& out) {
  out.clear();
  return read_array(r, [&](fj::PullReader& from) -> ReadResult {
    WireGetFileItem wire;
    if (auto got =
            read_table(from, "struct VornStorageGetFileItem", kGetFileItemFields, wire, true);
        !got)
      return got;
    VornStorageGetFileItem item;
    item.id = wire.id;
    item.path = std::move(wire.path);
    item.offset = wire.offset;
    item.length = wire.length;
    item.local_cache = wire.local_cache;
    // Sixteen bytes take 32 hex digits. The length is checked apart from the decoding, so text of
    // another length is refused before decoding starts. The error quotes the text as it was given.
    if (wire.partition.size() != 32 ||
        !facilities::text::hex_decode_into(wire.partition, item.partition))
      return Failure(from.error("invalid value: partition `" + wire.partition + "`"));
    // The reason given by the address parser is put into the message. Since the item has been
    // consumed by now, the reader stands behind it when the error is made.
    auto parsed = error_set::parse_address(wire.address);
    if (!parsed)
      return Failure(from.error("invalid value: address: " + parsed.error().to_string()));
    item.address = *parsed;
    out.push_back(std::move(item));
    return {};
  });
}

// The byte count comes from the type, so the reader is told exactly how many bytes to fill. The
// Hash32 overload below works the same way.
ReadResult read_value(fj::PullReader& r, Id16& out) {
  return event::detail::read_hex_bytes(r, out.data(), out.size());
}
ReadResult read_value(fj::PullReader& r, Hash32& out) {
  return event::detail::read_hex_bytes(r, out.data(), out.size());
}
ReadResult read_value(fj::PullReader& r, error_set::Address& out) {
  // An address is read as one run of 48 bytes and then split: the first 32 are the hash and the
  // last 16 the context. The output is changed only after the whole text has been accepted.
  std::array<std::uint8_t, 48> bytes{};
  if (auto got = event::detail::read_address_bytes(r, bytes.data()); !got) return got;
  std::copy_n(bytes.begin(), 32, out.hash.bytes.begin());
  std::copy_n(bytes.begin() + 32, 16, out.context.bytes.begin());
  return {};
}
// Reads the array that write_value makes for byte data. The bound of 255 makes the cast lossless;
// an empty array gives an empty result.
ReadResult read_value(fj::PullReader& r, Bytes& out) {
  out.clear();
  return read_array(r, [&](fj::PullReader& from) -> ReadResult {
    auto n = event::detail::read_unsigned(from, "u8", 255);
    if (!n) return Failure(n.error());
    out.push_back(static_cast<std::uint8_t>(*n));
    return {};
  });
}
ReadResult read_value(fj::PullReader& r, U32s& out) {
  out.clear();
  return read_array(r, [&](fj::PullReader& from) -> ReadResult {
    auto n = event::detail::read_unsigned(from, "u32", 4294967295u);
    if (!n) return Failure(n.error());
    out.push_back(static_cast<std::uint32_t>(*n));
    return {};
  });
}
// read_name gives the position of the name in the array, and that position is the enum value. This
// is the reverse of the write_value overload, so both depend on the order of kKeyTypeNames.
ReadResult read_value(fj::PullReader& r, VornMutableKeyType& out) {
  auto at = event::detail::read_name(r, event::Mode::Direct, kKeyTypeNames);
  if (!at) return Failure(at.error());
  out = static_cast<VornMutableKeyType>(*at);
  return {};
}
// The counterpart of the Formats branch in write_field: ["address","hash"] becomes 1 and 4. A
// number that was out of range when written went out as "binary" and so comes back as 0.
ReadResult read_formats(fj::PullReader& r, std::vector<std::uint32_t>& out) {
  out.clear();
  return read_array(r, [&](fj::PullReader& from) -> ReadResult {
    auto at = event::detail::read_name(from, event::Mode::Direct, kFormatNames);
    if (!at) return Failure(at.error());
    out.push_back(static_cast<std::uint32_t>(*at));
    return {};
  });
}

// The payload of a metadata value of `format`.
ReadResult read_metadata_data(fj::PullReader& r, std::uint32_t format,
                              VornRequestMetadataValue& out) {
  // Fills just the member that belongs to the format. The format must therefore be known before
  // this is called, which is why the caller holds back a payload that comes first.
  switch (format) {
    case kMetadataAddress:
      return read_value(r, out.address);
    case kMetadataBoolean: {
      // The first letter selects the literal to expect, and read_literal then checks the rest of
      // the word. Anything else, such as 1 or "true" in quotes, is an invalid type error.
      auto c = r.peek();
      if (c == 't' || c == 'f') {
        const bool yes = *c == 't';
        if (auto e = r.read_literal(yes ? "true" : "false"); !e) return e;
        out.boolean = yes ? 1 : 0;
        return {};
      }
      return Failure(invalid_type(r, "a boolean"));
    }
    case kMetadataContext:
      return read_value(r, out.context);
    case kMetadataHash:
      return read_value(r, out.hash);
    case kMetadataNumeric: {
      auto n = event::detail::read_unsigned(r, "u64", std::numeric_limits<std::uint64_t>::max());
      if (!n) return Failure(n.error());
      out.numeric = *n;
      return {};
    }
    case kMetadataString:
      return read_value(r, out.string);
    default: {
      std::string text;
      if (auto got = read_value(r, text); !got) return got;
      // The decoder knows nothing of the reader's position and returns a bare message; r.error
      // adds the place.
      auto bytes = event::detail::decode_base64_text(text);
      if (!bytes) return Failure(r.error(bytes.error()));
      out.binary = std::move(*bytes);
      return {};
    }
  }
}

// {"tagName": <format name>, "data": <payload>}, the members in either order (a payload
// that comes first is held until its format is known), other keys skipped.
ReadResult read_value(fj::PullReader& r, VornRequestMetadataValue& out) {
  // Reset first, so that no payload from an earlier read stays behind in a member that the new
  // format does not use.
  out = VornRequestMetadataValue{};
  std::optional<std::uint32_t> format;
  // Keeps the raw text of the payload as a view, without copying. For
  // {"data":"AQI=","tagName":"binary"} it holds "AQI=" with its quotes until the tag arrives, and
  // is then decoded to the bytes 1 and 2.
  std::optional<std::string_view> held;
  bool have_data = false;
  auto member = [&](fj::PullReader& from,
                    std::string_view key) -> std::expected<bool, fj::JsonError> {
    if (key == "tagName") {
      if (format) return Failure(from.error("duplicate field `tagName`"));
      auto at = event::detail::read_name(from, event::Mode::Direct, kFormatNames);
      if (!at) return Failure(at.error());
      format = static_cast<std::uint32_t>(*at);
      if (held) {
        // The held text gets a reader of its own that starts at the current depth, so the
        // payload's nesting counts as part of the whole request. Positions in that reader relate
        // to the held piece, so only its message is kept and the error is made again by the outer
        // reader.
        fj::PullReader inner(*held, fj::PullReader::kDefaultMaxDepth, from.depth());
        if (auto got = read_metadata_data(inner, *format, out); !got)
          return Failure(from.error(got.error().message));
      }
      return true;
    }
    if (key == "data") {
      if (have_data) return Failure(from.error("duplicate field `data`"));
      // Set for a held payload as well as for one read at once, so that a repeated "data" is
      // refused in either case and a held payload is not reported as missing.
      have_data = true;
      if (!format) {
        auto raw = from.capture_value();
        if (!raw) return Failure(raw.error());
        held = *raw;
        return true;
      }
      if (auto got = read_metadata_data(from, *format, out); !got) return Failure(got.error());
      return true;
    }
    return false;
  };
  auto done = [&]() -> std::expected<void, fj::JsonError> {
    if (!format) return Failure(fj::JsonError{"missing field `tagName`"});
    if (!have_data) return Failure(fj::JsonError{"missing field `data`"});
    return {};
  };
  // The format stays binary until the object has been read in full. A failed read thus does not
  // leave a format that points at a payload which was not filled.
  out.format = kMetadataBinary;
  auto got = read_object(r, "adjacently tagged enum VornMetadataValue", member, done);
  if (got && format) out.format = *format;
  return got;
}

template <class T>
requires kIsRecord<T> ReadResult read_value(fj::PullReader& r, T& out) {
  // Built once for each record type on first use and kept, since it is the same for every call.
  static const std::string expecting = "struct " + std::string(FieldsOf<T>::kName);
  return read_table(r, expecting, FieldsOf<T>::fields(), out, true);
}
template <class T>
requires kIsRecord<T> ReadResult read_value(fj::PullReader& r, std::vector<T>& out) {
  out.clear();
  return read_array(r, [&](fj::PullReader& from) { return read_value(from, out.emplace_back()); });
}

template <auto Member, Form F, class Args>
ReadResult read_field(fj::PullReader& r, const Field<Member, F>& field, Args& args) {
  // The inverse of write_field, form by form. The unused-parameter casts are needed because the
  // key was already matched by read_table, and these branches have no further use for the entry.
  auto& value = args.*Member;
  if constexpr (F == Form::SharedStore) {
    (void)field;
    auto at = event::detail::read_name(r, event::Mode::Direct, kSharedStoreNames);
    if (!at) return Failure(at.error());
    value = static_cast<std::uint32_t>(*at);
    return {};
  } else if constexpr (F == Form::Formats) {
    (void)field;
    return read_formats(r, value);
  } else if constexpr (F == Form::Store) {
    // A local record lets the table reader handle the wrapped handle, so a missing or repeated
    // handle_id gives the usual errors. Its own field has the default form, which ends the
    // recursion through read_field.
    struct Store {
      std::uint64_t handle_id = 0;
    } store;
    static constexpr auto kStoreFields = std::tuple{Field<&Store::handle_id>{"handle_id"}};
    if (auto got = read_table(r, "struct VornStore", kStoreFields, store, true); !got) return got;
    value = store.handle_id;
    return {};
  } else {
    return read_value(r, value);
  }
}

template <class Args>
WriteResult write_fields(JsonWriter& out, const Args& args) {
  out.begin_object();
  // The first failure is kept and the fields after it are not written. The closing of the object
  // still runs, so begin_object and end_object stay paired. With an empty table the result stays
  // success and {} is written.
  WriteResult result;
  std::apply(
      [&](const auto&... field) {
        ((result = result ? write_field(out, field, args) : result), ...);
      },
      FieldsOf<Args>::fields());
  out.end_object();
  return result;
}

// The argument record of a variant, every field required, as one alternative of `Request`.
template <class Request, class Args, const auto& Row>
std::expected<Request, fj::JsonError> read_args(fj::PullReader& r) {
  // The record's name for errors is put together from the row: "BranchDiff" gives "struct
  // VornBranchDiffArgs". It is built once for each instantiation.
  static const std::string expecting = "struct Vorn" + std::string(Row.variant) + "Args";
  Args args{};
  if (auto got = read_table(r, expecting, FieldsOf<Args>::fields(), args, true); !got)
    return std::unexpected(got.error());
  // The argument type picks the alternative of the variant, so each alternative has to be a type
  // of its own.
  return Request(std::move(args));
}

template <class Args>
std::expected<CallRequest, fj::JsonError> read_fields(fj::PullReader& r) {
  return read_args<CallRequest, Args, RowOf<Args>::row>(r);
}

template <std::size_t... I>
constexpr auto make_rows(std::index_sequence<I...>) {
  return std::array<CallRow, sizeof...(I)>{
      RowOf<std::variant_alternative_t<I, CallRequest>>::row...};
}
constexpr auto kRows = make_rows(std::make_index_sequence<std::variant_size_v<CallRequest>>());

using Reader = std::expected<CallRequest, fj::JsonError> (*)(fj::PullReader&);
template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  // Gives each alternative its reader as a function pointer with one common signature, so a row
  // number found at run time selects the right argument type.
  return std::array<Reader, sizeof...(I)>{
      &read_fields<std::variant_alternative_t<I, CallRequest>>...};
}
constexpr auto kReaders =
    make_readers(std::make_index_sequence<std::variant_size_v<CallRequest>>());

// The variants the library does not run, read by the same tables.
template <class Args>
std::expected<UnservedRequest, fj::JsonError> read_unserved_fields(fj::PullReader& r) {
  return read_args<UnservedRequest, Args, UnservedRowOf<Args>::row>(r);
}

template <std::size_t... I>
constexpr auto make_unserved_rows(std::index_sequence<I...>) {
  return std::array<UnservedRow, sizeof...(I)>{
      UnservedRowOf<std::variant_alternative_t<I, UnservedRequest>>::row...};
}
constexpr auto kUnservedRows =
    make_unserved_rows(std::make_index_sequence<std::variant_size_v<UnservedRequest>>());

using UnservedReader = std::expected<UnservedRequest, fj::JsonError> (*)(fj::PullReader&);
template <std::size_t... I>
constexpr auto make_unserved_readers(std::index_sequence<I...>) {
  return std::array<UnservedReader, sizeof...(I)>{
      &read_unserved_fields<std::variant_alternative_t<I, UnservedRequest>>...};
}
constexpr auto kUnservedReaders =
    make_unserved_readers(std::make_index_sequence<std::variant_size_v<UnservedRequest>>());

// Every command of the service in one table: a tag names one variant, in either table.
constexpr bool tags_are_whole() {
  // Counts the rows that claim each tag, at compile time. A tag used twice gives 2 and an
  // unclaimed one gives 0, and both fail the check. A tag outside the array cannot be evaluated as
  // a constant, so that stops the build too.
  std::array<int, kRemoteCommandCount> owners{};
  for (const CallRow& row : kRows) ++owners[row.tag];
  for (const UnservedRow& row : kUnservedRows) ++owners[row.tag];
  for (int n : owners)
    if (n != 1) return false;
  return kRows.size() + kUnservedRows.size() == kRemoteCommandCount;
}
static_assert(tags_are_whole(), "every command tag belongs to exactly one row");

// The service's side of one request: the call's frame and body in this process.
CallStatus run_entry(VornAuthLoginInteractiveArgs a, const CallRunOptions& o) {
  // One overload for each argument record of CallRequest, chosen by type in run_call. A new
  // alternative needs its overload here besides its field table and row. The record is taken by
  // value, so the overload owns it and can move it on.
  return auth_login_interactive(std::move(a), o);
}
CallStatus run_entry(VornAuthListArgs a, const CallRunOptions& o) { return auth_list(a, o); }
CallStatus run_entry(VornBranchCreateArgs a, const CallRunOptions& o) {
  return branch::create(std::move(a), o);
}
CallStatus run_entry(VornBranchInfoArgs a, const CallRunOptions& o) {
  return branch::info(std::move(a), o);
}
CallStatus run_entry(VornBranchArchiveArgs a, const CallRunOptions& o) {
  return branch_archive(std::move(a), o);
}
CallStatus run_entry(VornBranchListArgs a, const CallRunOptions& o) { return branch::list(a, o); }
CallStatus run_entry(VornBranchMergeUnresolveArgs a, const CallRunOptions& o) {
  // Only the paths are passed on, in braces that build the parameter type the function takes. The
  // other resolve and unresolve overloads, for merge, cherry-pick and revert, do the same.
  return branch::merge_unresolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeResolveArgs a, const CallRunOptions& o) {
  return branch::merge_resolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeResolveMineArgs a, const CallRunOptions& o) {
  return branch::merge_resolve_mine({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeResolveTheirsArgs a, const CallRunOptions& o) {
  return branch::merge_resolve_theirs({std::move(a.paths)}, o);
}
CallStatus run_entry(VornBranchMergeStartArgs a, const CallRunOptions& o) {
  return branch::merge_start(std::move(a), o);
}
CallStatus run_entry(VornBranchMergeAbortArgs a, const CallRunOptions& o) {
  return branch::merge_abort(std::move(a), o);
}
CallStatus run_entry(VornBranchSwitchArgs a, const CallRunOptions& o) {
  return branch::switch_to(std::move(a), o);
}
CallStatus run_entry(VornBranchResetArgs a, const CallRunOptions& o) {
  return branch_reset(std::move(a), o);
}
CallStatus run_entry(VornBranchPushArgs a, const CallRunOptions& o) {
  return branch::push(std::move(a), o);
}
CallStatus run_entry(VornFileResetArgs a, const CallRunOptions& o) {
  return file::reset(std::move(a), o);
}
CallStatus run_entry(VornFileStageArgs a, const CallRunOptions& o) {
  return file::stage(std::move(a), o);
}
CallStatus run_entry(VornFileUnstageArgs a, const CallRunOptions& o) {
  return file::unstage(std::move(a), o);
}
CallStatus run_entry(VornFileWriteArgs a, const CallRunOptions& o) {
  return file::write(std::move(a), o);
}
CallStatus run_entry(VornRepositoryCloneArgs a, const CallRunOptions& o) {
  return repository_clone(std::move(a), o);
}
CallStatus run_entry(VornRepositoryDumpArgs a, const CallRunOptions& o) {
  return repository_dump(std::move(a), o);
}
CallStatus run_entry(VornRepositoryStatusArgs a, const CallRunOptions& o) {
  return repository_status(std::move(a), o);
}
CallStatus run_entry(VornRepositoryCreateArgs a, const CallRunOptions& o) {
  return repository_create(std::move(a), o);
}
CallStatus run_entry(VornRevisionCommitArgs a, const CallRunOptions& o) {
  return revision_commit(std::move(a), o);
}
CallStatus run_entry(VornRevisionSyncArgs a, const CallRunOptions& o) {
  return revision_sync(std::move(a), o);
}
CallStatus run_entry(VornRevisionInfoArgs a, const CallRunOptions& o) {
  return revision::info(std::move(a), o);
}
CallStatus run_entry(VornRevisionDiffArgs a, const CallRunOptions& o) {
  return revision::diff(std::move(a), o);
}
CallStatus run_entry(VornRevisionHistoryArgs a, const CallRunOptions& o) {
  return revision::history(std::move(a), o);
}
// The record merely selects this overload; it has no fields in its table, and the function takes
// the options alone.
CallStatus run_entry(VornRevisionCherryPickAbortArgs, const CallRunOptions& o) {
  return revision::cherry_pick_abort(o);
}
CallStatus run_entry(VornRevisionCherryPickUnresolveArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_unresolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionCherryPickResolveArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_resolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionCherryPickResolveMineArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_resolve_mine({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionCherryPickResolveTheirsArgs a, const CallRunOptions& o) {
  return revision::cherry_pick_resolve_theirs({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertAbortArgs, const CallRunOptions& o) {
  return revision::revert_abort(o);
}
CallStatus run_entry(VornRevisionRevertUnresolveArgs a, const CallRunOptions& o) {
  return revision::revert_unresolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertResolveArgs a, const CallRunOptions& o) {
  return revision::revert_resolve({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertResolveMineArgs a, const CallRunOptions& o) {
  return revision::revert_resolve_mine({std::move(a.paths)}, o);
}
CallStatus run_entry(VornRevisionRevertResolveTheirsArgs a, const CallRunOptions& o) {
  return revision::revert_resolve_theirs({std::move(a.paths)}, o);
}
CallStatus run_entry(VornNotificationSubscribeArgs a, const CallRunOptions& o) {
  return notification_subscribe(a, o);
}
CallStatus run_entry(VornNotificationUnsubscribeArgs a, const CallRunOptions& o) {
  return notification_unsubscribe(a, o);
}
CallStatus run_entry(VornStorageOpenArgs a, const CallRunOptions& o) {
  return storage_open(std::move(a), o);
}
CallStatus run_entry(VornStorageCloseArgs a, const CallRunOptions& o) {
  return storage_close(a, o);
}
CallStatus run_entry(VornStorageFlushArgs a, const CallRunOptions& o) {
  return storage_flush(a, o);
}
CallStatus run_entry(VornStorageGetFileArgs a, const CallRunOptions& o) {
  return storage_get_file(std::move(a), o);
}

// A request as the command of a request message.
class TableCommand final : public VornRemoteCommand {
 public:
  // Owns the request, so the message that holds this command does not depend on the caller's
  // object.
  explicit TableCommand(CallRequest request) : request_(std::move(request)) {}
  std::string_view variant_name() const override { return call_row(request_).variant; }
  WriteResult write_fields(JsonWriter& out) const override {
    // The namespace has to be named, because inside the class the member function of the same name
    // hides the free one. Only the argument object is written here; the variant name comes
    // separately from variant_name, unlike in write_command.
    return std::visit([&](const auto& args) { return vorn::write_fields(out, args); }, request_);
  }

 private:
  CallRequest request_;
};

// The counterpart of TableCommand for variants that this library can put into a message but has no
// run_entry for. The name comes from the unserved rows by the variant's index.
class UnservedCommand final : public VornRemoteCommand {
 public:
  explicit UnservedCommand(UnservedRequest request) : request_(std::move(request)) {}
  std::string_view variant_name() const override { return kUnservedRows[request_.index()].variant; }
  WriteResult write_fields(JsonWriter& out) const override {
    return std::visit([&](const auto& args) { return vorn::write_fields(out, args); }, request_);
  }

 private:
  UnservedRequest request_;
};

}  // namespace

// The span refers to a constant table that lasts for the whole program, so callers may keep it.
// Its positions are the variant indexes, which need not equal the tags in the rows.
std::span<const CallRow> call_table() { return kRows; }

const CallRow& call_row(const CallRequest& request) { return kRows[request.index()]; }

// Writes the command as an object with one member, the variant name, whose value is the argument
// object. The outer object is closed even when an argument fails, and the error is returned
// afterwards.
std::expected<void, JsonWriteError> write_command(JsonWriter& out, const CallRequest& request) {
  out.begin_object();
  out.key(call_row(request).variant);
  auto written = std::visit([&](const auto& args) { return write_fields(out, args); }, request);
  out.end_object();
  return written;
}

namespace {

// Reads the form that write_command produces: an object with exactly one key. The key decides
// which argument reader gets the value, so an unknown name is refused before its value is looked
// at.
std::expected<RemoteCommand, fj::JsonError> read_command_at(fj::PullReader& r) {
  if (r.peek() != '{') return std::unexpected(invalid_type(r, "enum VornRemoteCommand"));
  r.bump();
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  bool first = true;
  auto more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  // An empty object names no variant, so there is nothing to read and it is refused here.
  if (!*more) return std::unexpected(r.peek_error("expected value"));
  auto key = r.read_string();
  if (!key) return std::unexpected(key.error());
  std::optional<std::size_t> row;
  std::optional<std::size_t> unserved;
  // The name is turned into a row number before the reader goes on to the colon, and the key is
  // not used after that. The row number serves as the index of the reader array as well.
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].variant == *key) row = i;
  for (std::size_t i = 0; i < kUnservedRows.size(); ++i)
    if (kUnservedRows[i].variant == *key) unserved = i;
  if (!row && !unserved) {
    return std::unexpected(r.error("unknown variant `" + std::string(*key) + "`"));
  }
  if (auto e = r.read_colon(); !e) return std::unexpected(e.error());
  // Filled by one of the two branches below. Each wraps its own request type into the common
  // RemoteCommand, which keeps the distinction between served and unserved variants for the
  // callers.
  std::expected<RemoteCommand, fj::JsonError> request;
  if (row) {
    auto got = kReaders[*row](r);
    if (!got) return std::unexpected(got.error());
    request = RemoteCommand(std::move(*got));
  } else {
    auto got = kUnservedReaders[*unserved](r);
    if (!got) return std::unexpected(got.error());
    request = RemoteCommand(std::move(*got));
  }
  // Asks for a second key with the same `first` as before. A request holds one command, so a
  // further key is an error and is not skipped as an unknown field would be in an argument record.
  more = r.has_next_key(first);
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.peek_error("invalid length 2, expected 1 element in map"));
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  r.leave();
  return request;
}

// Globals that are absent keep their defaults.
constexpr auto kGlobalFields =
    std::tuple{Field<&VornCallGlobals::repository_path>{"repository_path"},
               Field<&VornCallGlobals::working_directory>{"working_directory"},
               Field<&VornCallGlobals::correlation_id>{"correlation_id"},
               Field<&VornCallGlobals::identity>{"identity"},
               Field<&VornCallGlobals::force>{"force"},
               Field<&VornCallGlobals::offline>{"offline"},
               Field<&VornCallGlobals::local>{"local"},
               Field<&VornCallGlobals::remote>{"remote"},
               Field<&VornCallGlobals::dry_run>{"dry_run"},
               Field<&VornCallGlobals::no_atime>{"no_atime"},
               Field<&VornCallGlobals::max_connections>{"max_connections"},
               Field<&VornCallGlobals::search_limit>{"search_limit"},
               Field<&VornCallGlobals::search_nearest>{"search_nearest"},
               Field<&VornCallGlobals::no_gc>{"no_gc"},
               Field<&VornCallGlobals::in_memory>{"in_memory"},
               Field<&VornCallGlobals::file_count_limit>{"file_count_limit"},
               Field<&VornCallGlobals::file_size_limit>{"file_size_limit"},
               Field<&VornCallGlobals::compress_task_limit>{"compress_task_limit"},
               Field<&VornCallGlobals::store_keep_alive>{"store_keep_alive"},
               Field<&VornCallGlobals::store_keep_alive_seconds>{"store_keep_alive_seconds"},
               Field<&VornCallGlobals::sync_data>{"sync_data"},
               Field<&VornCallGlobals::cache>{"cache"},
               Field<&VornCallGlobals::identity_token>{"identity_token"},
               Field<&VornCallGlobals::access_token>{"access_token"}};

template <class T, class F>
std::expected<T, std::string> read_whole(std::string_view text, F&& read) {
  fj::PullReader r(text);
  // Turns an error into the final message. The reader is needed to fix the place and to build the
  // text, so this has to happen here, while the reader still exists; callers outside receive plain
  // strings.
  auto fail = [&](fj::JsonError e) { return std::unexpected(r.text(r.place(std::move(e)))); };
  if (!r.peek()) return fail(r.peek_error("EOF while parsing a value"));
  auto value = read(r);
  if (!value) return fail(std::move(value.error()));
  // The text must hold one value and nothing else. Without this check a valid request followed by
  // stray text would be accepted.
  if (auto e = r.end_of_text(); !e) return fail(std::move(e.error()));
  return std::move(*value);
}

}  // namespace

// A command is parsed in full before the kind of its variant is checked. {"LayerList":{}}
// therefore gives "`LayerList` is not run by this library", while the same command with a
// malformed body gives the parse error.
std::expected<CallRequest, std::string> read_command(std::string_view command) {
  auto read = read_remote_command(command);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto* unserved = std::get_if<UnservedRequest>(&*read))
    return std::unexpected("`" + std::string(unserved_row(*unserved).variant) +
                           "` is not run by this library");
  return std::get<CallRequest>(std::move(*read));
}

// Accepts served and unserved variants alike. A caller that goes on to run the command has to
// check which kind it received, or use read_command.
std::expected<RemoteCommand, std::string> read_remote_command(std::string_view command) {
  return read_whole<RemoteCommand>(command, read_command_at);
}

// Reads the full message, with "globals" and "command" in either order and other keys skipped.
// Both must be present, though the globals may be an empty object.
std::expected<RemoteRequest, std::string> read_remote_request(std::string_view payload) {
  return read_whole<RemoteRequest>(
      payload, [](fj::PullReader& r) -> std::expected<RemoteRequest, fj::JsonError> {
        RemoteRequest out;
        std::optional<RemoteCommand> request;
        bool have_globals = false;
        auto member = [&](fj::PullReader& from,
                          std::string_view key) -> std::expected<bool, fj::JsonError> {
          if (key == "globals") {
            if (have_globals) return Failure(from.error("duplicate field `globals`"));
            have_globals = true;
            // The last argument turns off the check for missing fields, so {} is enough and absent
            // globals keep the values of a fresh RemoteRequest. Repeated keys are still errors, as
            // are values of the wrong type.
            auto got =
                read_table(from, "struct VornCallGlobals", kGlobalFields, out.globals, false);
            if (!got) return Failure(got.error());
            return true;
          }
          if (key == "command") {
            // The optional doubles as the mark that the key has been seen, since it is filled only
            // by a command that was read completely.
            if (request) return Failure(from.error("duplicate field `command`"));
            auto got = read_command_at(from);
            if (!got) return Failure(got.error());
            request = std::move(*got);
            return true;
          }
          return false;
        };
        auto done = [&]() -> std::expected<void, fj::JsonError> {
          if (!have_globals) return Failure(fj::JsonError{"missing field `globals`"});
          if (!request) return Failure(fj::JsonError{"missing field `command`"});
          return {};
        };
        if (auto got = read_object(r, "struct VornRemoteMessage", member, done); !got)
          return Failure(got.error());
        // The optional is sure to hold a value here, because done() has already refused an object
        // without a command.
        out.command = std::move(*request);
        return out;
      });
}

// Both arguments are taken by value and moved into the message, which then owns the command
// through a unique pointer. The overload for UnservedRequest differs only in the command class.
VornRemoteMessage make_remote_message(VornCallGlobals globals, CallRequest request) {
  return VornRemoteMessage{std::move(globals), std::make_unique<TableCommand>(std::move(request))};
}

std::span<const UnservedRow> unserved_table() { return kUnservedRows; }

// Depends on kUnservedRows having one row for each alternative in the variant's own order. It does
// not use the row's tag, which is a different numbering.
const UnservedRow& unserved_row(const UnservedRequest& request) {
  return kUnservedRows[request.index()];
}

// Produces the same shape as the overload for CallRequest, so read_remote_command can read either
// one back. For a variant without fields the result is an object such as {"ServiceStart":{}}.
std::expected<void, JsonWriteError> write_command(JsonWriter& out, const UnservedRequest& request) {
  out.begin_object();
  out.key(unserved_row(request).variant);
  auto written = std::visit([&](const auto& args) { return write_fields(out, args); }, request);
  out.end_object();
  return written;
}

// The kind of request held by the command selects the write_command overload, each with its own
// row table.
std::expected<void, JsonWriteError> write_remote_command(JsonWriter& out,
                                                         const RemoteCommand& command) {
  return std::visit([&](const auto& request) { return write_command(out, request); }, command);
}

VornRemoteMessage make_remote_message(VornCallGlobals globals, UnservedRequest request) {
  return VornRemoteMessage{std::move(globals),
                           std::make_unique<UnservedCommand>(std::move(request))};
}

// Visits the request as an rvalue, so the argument record is moved into run_entry without a copy
// of its strings and lists. The overload is fixed by the record's type, and the status it returns
// is passed back unchanged.
CallStatus run_call(CallRequest request, const CallRunOptions& options) {
  return std::visit([&](auto&& args) { return run_entry(std::move(args), options); },
                    std::move(request));
}

}  // namespace vorn
