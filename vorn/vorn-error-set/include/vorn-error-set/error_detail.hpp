#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "vorn-base/vorn_array.hpp"
#include "vorn-base/vorn_event_records.hpp"
#include "vorn-base/vorn_text.hpp"
#include "vorn-error-set/error_set.hpp"

namespace vorn::error_set {

// One trace location of an error detail: the source file, line, column and the context
// message (absent when the location has none), the texts as NUL-terminated copies.
using VornTraceLocation = base::VornEntry;

// The interface form of trace locations, in their order: each file and message copied with
// a NUL appended, a location without a message as a null message of length 0. No input gives
// the empty array, allocated nothing. The caller owns the result.
base::VornArray<VornTraceLocation> entries_to_ffi(std::span<const Location> locations);

// The record in which an operation hands its outcome out of the library: 0 and nothing else
// for success; otherwise the kind's wire code (-1 for Internal), the error's Display message
// and its trace, oldest first. The holder owns the texts and the array and frees them with
// release_error_detail. It is an event record's field too, so it is declared with them.
using VornErrorDetail = base::VornErrorDetail;

// Frees what the record owns and leaves it as the success record; a second call frees
// nothing.
void release_error_detail(VornErrorDetail& detail) noexcept;

// The detail record of a failure; consumes the error.
VornErrorDetail error_detail_from_error(TracedError&& error);

// The detail record of an operation's result, success or failure; consumes the result. Each
// operation that reports through the library's interface calls it once, at its end.
template <class T, ErrorSetType E>
VornErrorDetail error_detail_from_result(std::expected<T, E>&& result) {
  if (result.has_value()) return {};
  return error_detail_from_error(std::move(static_cast<TracedError&>(result.error())));
}

// The branch and link operations' name for the same conversion.
template <class T, ErrorSetType E>
VornErrorDetail error_detail_from(std::expected<T, E>&& result) {
  return error_detail_from_result(std::move(result));
}

}  // namespace vorn::error_set
