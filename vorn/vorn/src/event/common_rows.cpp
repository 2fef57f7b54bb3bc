/*
 * Ties members of the shared event records to their JSON keys and value kinds, as constant tables
 * that generic code can walk in place of a parser for each struct. A row is reached through
 * RowFor<T>::get(), and the envelope code hands it to read_record and release_by_row together with
 * raw storage. The key strings are the wire format: renaming a C++ member leaves the JSON as it
 * was, while editing a string changes what peers must send. Payload structs such as the count
 * records have rows of their own, separate from the event records.
 */
#include "vorn/event/common_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;
// Marks a field with Need::Default; entries that leave the argument out take whatever field() has
// as its own default. The log level row spells out Need::Required because its value set is the
// fourth positional argument and can't be given without the third.
constexpr auto kDefault = Need::Default;

// The three fields are marked kDefault, so the need has to be repeated for a field added here if
// it is to behave like its neighbours.
VORN_ROW_DEFINE(VornErrorDetail,
                field<&VornErrorDetail::error_code, Kind::I32>("errorCode", kDefault),
                field<&VornErrorDetail::message, Kind::Text>("message", kDefault),
                field<&VornErrorDetail::trace_locations, Kind::RecordList>("traceLocations",
                                                                           kDefault))

const RecordRow& RowFor<VornEntry>::get() {
  // Two keys differ from their members: name is carried as "file" and message as "context". A
  // search for the JSON key in the struct therefore finds nothing.
  static constexpr FieldRow kFields[] = {field<&VornEntry::name, Kind::Text>("file"),
                                         field<&VornEntry::line, Kind::U32>("line"),
                                         field<&VornEntry::column, Kind::U32>("column"),
                                         field<&VornEntry::message, Kind::Text>("context")};
  // The record name also differs from the C++ type, and the macro form used elsewhere takes just
  // the type, with no separate name. The row is static because get() returns a reference to it,
  // which would dangle with an automatic variable.
  static constexpr RecordRow kRow = record_row<VornEntry>("VornTraceLocation", kFields);
  return kRow;
}

const RecordRow& RowFor<VornFragment>::get() {
  // These keys keep the snake_case of the members, unlike the camelCase of the count rows, so they
  // must not be brought into line with those. The content size is 64-bit while the payload size is
  // 32-bit.
  static constexpr FieldRow kFields[] = {
      field<&VornFragment::flags, Kind::U32>("flags"),
      field<&VornFragment::size_payload, Kind::U32>("size_payload"),
      field<&VornFragment::size_content, Kind::U64>("size_content")};
  static constexpr RecordRow kRow = record_row<VornFragment>("Fragment", kFields);
  return kRow;
}

const RecordRow& RowFor<VornInstanceId>::get() {
  // The id is one 16-byte field under "data", so it is described as an object with a single key
  // and not as a bare value.
  static constexpr FieldRow kFields[] = {field<&VornInstanceId::data, Kind::Bytes16>("data")};
  static constexpr RecordRow kRow = record_row<VornInstanceId>("InstanceId", kFields);
  return kRow;
}

using Stage = VornFileStageCountData;
// The alias shortens the member pointers only; the macro still receives the full type name. The
// total is a field of its own, and nothing in the row ties it to the eight counts before it.
VORN_ROW_DEFINE(VornFileStageCountData,
                field<&Stage::directory_modify_count, Kind::U64>("directoryModifyCount"),
                field<&Stage::directory_add_count, Kind::U64>("directoryAddCount"),
                field<&Stage::directory_delete_count, Kind::U64>("directoryDeleteCount"),
                field<&Stage::directory_move_count, Kind::U64>("directoryMoveCount"),
                field<&Stage::file_modify_count, Kind::U64>("fileModifyCount"),
                field<&Stage::file_add_count, Kind::U64>("fileAddCount"),
                field<&Stage::file_delete_count, Kind::U64>("fileDeleteCount"),
                field<&Stage::file_move_count, Kind::U64>("fileMoveCount"),
                field<&Stage::total_count, Kind::U64>("totalCount"))

using Reset = VornFileResetCountData;
// Has no total, unlike the stage and unstage rows. A key such as "directoryDeleteCount" can occur
// in several rows because each table stands alone.
VORN_ROW_DEFINE(VornFileResetCountData,
                field<&Reset::directory_reset_count, Kind::U64>("directoryResetCount"),
                field<&Reset::directory_delete_count, Kind::U64>("directoryDeleteCount"),
                field<&Reset::file_reset_count, Kind::U64>("fileResetCount"),
                field<&Reset::file_delete_count, Kind::U64>("fileDeleteCount"))

using Unstage = VornFileUnstageCountData;
// Separates unstaged from discarded entries for directories and files, with the total again
// carried as an independent value.
VORN_ROW_DEFINE(VornFileUnstageCountData,
                field<&Unstage::directory_unstaged_count, Kind::U64>("directoryUnstagedCount"),
                field<&Unstage::directory_discarded_count, Kind::U64>("directoryDiscardedCount"),
                field<&Unstage::file_unstaged_count, Kind::U64>("fileUnstagedCount"),
                field<&Unstage::file_discarded_count, Kind::U64>("fileDiscardedCount"),
                field<&Unstage::total_count, Kind::U64>("totalCount"))

using Commit = VornRevisionCommitCountData;
// Pairs a count with a total for directories, files and bytes. The last field is a Bool among U64
// values, so a kind copied from the line above would be wrong for it.
VORN_ROW_DEFINE(VornRevisionCommitCountData,
                field<&Commit::directory_count, Kind::U64>("directoryCount"),
                field<&Commit::directory_total, Kind::U64>("directoryTotal"),
                field<&Commit::file_count, Kind::U64>("fileCount"),
                field<&Commit::file_total, Kind::U64>("fileTotal"),
                field<&Commit::directory_delete_count, Kind::U64>("directoryDeleteCount"),
                field<&Commit::file_modify_count, Kind::U64>("fileModifyCount"),
                field<&Commit::file_delete_count, Kind::U64>("fileDeleteCount"),
                field<&Commit::bytes_transferred, Kind::U64>("bytesTransferred"),
                field<&Commit::bytes_total, Kind::U64>("bytesTotal"),
                field<&Commit::discovery_complete, Kind::Bool>("discoveryComplete"))

using Clone = VornRepositoryCloneCountData;
// The in-flight values are plain counts like the completed ones, and the row sets no relation
// between them and fileCount.
VORN_ROW_DEFINE(VornRepositoryCloneCountData,
                field<&Clone::file_complete, Kind::U64>("fileComplete"),
                field<&Clone::file_retain, Kind::U64>("fileRetain"),
                field<&Clone::file_replace, Kind::U64>("fileReplace"),
                field<&Clone::file_count, Kind::U64>("fileCount"),
                field<&Clone::file_inflight, Kind::U64>("fileInflight"),
                field<&Clone::fragment_inflight, Kind::U64>("fragmentInflight"),
                field<&Clone::bytes_transferred, Kind::U64>("bytesTransferred"),
                field<&Clone::bytes_total, Kind::U64>("bytesTotal"),
                field<&Clone::discovery_complete, Kind::Bool>("discoveryComplete"))

VORN_ROW_DEFINE(VornProgressEventData, field<&VornProgressEventData::unused, Kind::U32>("unused"))

VORN_ROW_DEFINE(VornErrorEventData, field<&VornErrorEventData::error_type, Kind::U32>("errorType"),
                field<&VornErrorEventData::error_inner, Kind::Text>("errorInner"))

VORN_ROW_DEFINE(VornCompleteEventData, field<&VornCompleteEventData::status, Kind::I32>("status"),
                field<&VornCompleteEventData::error, Kind::Record>("error", kDefault))

VORN_ROW_DEFINE(VornMetadataEventData, field<&VornMetadataEventData::key, Kind::Text>("key"),
                field<&VornMetadataEventData::value, Kind::Tagged>("value"))

VORN_ROW_DEFINE(VornLogEventData,
                field<&VornLogEventData::level, Kind::ValueSet>("level", Need::Required,
                                                                &kLogLevelSet),
                field<&VornLogEventData::category, Kind::U32>("category"),
                field<&VornLogEventData::timestamp, Kind::U64>("timestamp"),
                field<&VornLogEventData::location, Kind::Text>("location"),
                field<&VornLogEventData::message, Kind::Text>("message"))

VORN_ROW_DEFINE(VornEndEventData, field<&VornEndEventData::unused, Kind::U32>("unused"))

VORN_ROW_DEFINE(VornMaintenanceEventData,
                field<&VornMaintenanceEventData::message, Kind::Text>("message"))

}  // namespace vorn::event
