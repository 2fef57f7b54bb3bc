#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "facilities/json/pull_reader.hpp"

// Reading a flat event record straight from its text, with no parsed document: a call can
// send a record per file of a tree, and building a tree of each one costs more than the rest
// of its handling. Each reader gives what the like-named field_* reader of event_fields.hpp
// gives for the same member of a parsed record.
namespace qm2::vorn_backend {

namespace record_pull {

using facilities::json::JsonError;
using facilities::json::PullReader;

// field_text: a string's text; anything else "".
std::expected<std::string, JsonError> text(PullReader& r);
// field_u64: an unsigned number; a boolean 0 or 1; anything else 0.
std::expected<std::uint64_t, JsonError> count(PullReader& r);
// field_flag: true, or a number not 0.
std::expected<bool, JsonError> flag(PullReader& r);
// field_enum: a name's position among `names`, an unsigned number as it is, else
// names.size().
std::expected<std::uint32_t, JsonError> named(PullReader& r,
                                              std::initializer_list<std::string_view> names);

}  // namespace record_pull

// Reads one object record member by member: `member(key, reader)` reads the value of a key it
// knows and returns true, or returns false to have the value skipped. False when the text is
// not one well-formed object, or a read failed (the caller then parses the record whole).
// Later members of one name overwrite earlier ones, as in a parsed record.
template <class Member>
bool pull_record(std::string_view payload, Member&& member) {
  record_pull::PullReader r(payload);
  if (r.peek() != '{') return false;
  r.bump();
  if (!r.enter()) return false;
  bool first = true;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) return false;
    if (!*more) break;
    auto key = r.read_string();
    if (!key) return false;
    const std::string name(*key);  // the view ends with the next read
    if (!r.read_colon()) return false;
    auto read = member(std::string_view(name), r);
    if (!read) return false;
    if (!*read && !r.skip_value()) return false;
  }
  return r.end_object() && r.end_of_text();
}

}  // namespace qm2::vorn_backend
