#pragma once

// The event record codec: decodes a record from its JSON text (an object keyed by field
// name, unknown keys skipped, or an array of the fields in declaration order) and writes it
// back byte for byte as the emitters do (an object, fields in declaration order, compact),
// both driven by the record's row alone.
//
// Two decoding modes read the same texts into the same records. Direct reads the record
// from the text where it stands. Buffered decodes a value that had to be held before it
// could be decoded (an event whose "data" came before its "tagName"): its failures say
// "{n} elements in sequence" for surplus elements, "string or map" and "map with a single
// key" for a malformed value-set value, accept {} where null marks a unit, and are placed
// where the holder stands, not inside the held value.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "facilities/json/pull_reader.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn/event/record_row.hpp"
#include "vorn/json_writer.hpp"

namespace vorn::event {

enum class Mode : bool { Direct, Buffered };

// A record that did not decode: the whole failure text, ending " at line L column C".
struct DecodeError {
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The value sets several records share, and the seven kinds of a metadata value.
inline constexpr ValueSet kLogLevelSet{error_set::WireNames<error_set::VornLogLevel>::names};
inline constexpr ValueSet kFileActionSet{error_set::WireNames<error_set::VornChangeAction>::names};
inline constexpr ValueSet kNodeTypeSet{error_set::WireNames<error_set::VornNodeType>::names};
inline constexpr ValueSet kStagedStateSet{error_set::WireNames<error_set::VornStagedState>::names};
inline constexpr ValueSet kStorageErrorCodeSet{
    error_set::WireNames<error_set::VornItemErrorCode>::names};
inline constexpr ValueSet kTaggedSet{error_set::WireNames<error_set::VornMetadataValueKind>::names};

// Reads the record at the reader into `out` (raw storage of row.size bytes, which it
// initializes). On failure nothing is left to release and `out` holds an empty record.
std::expected<void, facilities::json::JsonError> read_record(facilities::json::PullReader& reader,
                                                             Mode mode, const RecordRow& row,
                                                             void* out);
// Reads a tagged metadata value at the reader.
std::expected<void, facilities::json::JsonError> read_tagged(facilities::json::PullReader& reader,
                                                             Mode mode,
                                                             base::VornMetadataValue& out);

// Frees every text, list and value the record owns, by its row, and leaves it empty.
void release_by_row(const RecordRow& row, void* record) noexcept;

// Writes the record as a compact object, fields in declaration order: texts through the
// writer's escapes (an absent text as ""), hashes and ids as lower-case hex, a value set by
// its name, a metadata value in its tagged envelope. Fails on a text that is not UTF-8 or a
// value-set position outside its set, and for a borrowed byte view.
std::expected<void, JsonWriteError> write_record(JsonWriter& out, const RecordRow& row,
                                                 const void* record);
std::expected<void, JsonWriteError> write_tagged(JsonWriter& out,
                                                 const base::VornMetadataValue& value);

// Decodes one record that is the whole of `json` (white space around it allowed), as the
// in-process emitters' payloads and the service's "data" bytes are. An event's data that was
// held (its EventView says Buffered) is decoded in that mode, so that it gives the record
// the message was checked with.
std::expected<void, DecodeError> decode_record_text(std::string_view json, const RecordRow& row,
                                                    void* out, Mode mode = Mode::Direct);

template <HasRow T>
std::expected<T, DecodeError> decode_record(std::string_view json, Mode mode = Mode::Direct) {
  T record{};
  if (auto r = decode_record_text(json, RowFor<T>::get(), &record, mode); !r)
    return std::unexpected(std::move(r.error()));
  return record;
}

template <HasRow T>
std::expected<std::string, JsonWriteError> encode_record(const T& record) {
  JsonWriter out(512);
  if (auto r = write_record(out, RowFor<T>::get(), &record); !r) return std::unexpected(r.error());
  return out.take();
}

template <HasRow T>
void release_record(T& record) noexcept {
  release_by_row(RowFor<T>::get(), &record);
}

}  // namespace vorn::event
