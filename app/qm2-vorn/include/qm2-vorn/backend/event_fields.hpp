#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qm2-vcs/vorn_records.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

// Reading the records of collected events. Records arrive as the library writes them (an
// object of its fields; the codec's array form is not produced by any emitter). A field that
// is missing or of another type reads as its zero value, so one odd record costs that record
// only.
namespace qm2::vorn_backend {

// The record of the event as a JSON value; a record that does not parse gives null.
nlohmann::json event_record(const CollectedEvent& event);

std::uint64_t field_u64(const nlohmann::json& record, std::string_view key);
std::int64_t field_i64(const nlohmann::json& record, std::string_view key);
// A truth value: a number not 0, or true.
bool field_flag(const nlohmann::json& record, std::string_view key);
std::string field_text(const nlohmann::json& record, std::string_view key);
// A value of a named set, written by its name or by its position; its position, or
// names.size() when it is neither.
std::uint32_t field_enum(const nlohmann::json& record, std::string_view key,
                         std::initializer_list<std::string_view> names);

// 64 zeros.
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";
// Whether a hex text is empty or only "0" digits.
bool all_zero_hex(std::string_view hex);

// The revision a commit wrote: the "revision" of the first revisionCommitRevision event, as
// 64 lower-case hex digits; "commit emitted no revision event" without one.
std::expected<std::string, vcs::VcsErrorKind> committed_revision_from_events(
    const EventList& events);
// The branch that commit wrote to: the "branch" id of the same event, as 32 lower-case hex
// digits; empty without one, or when it is not such an id.
std::string committed_branch_from_events(const EventList& events);

// The narrow event of qm2-vcs's converters: identities, branch entries, dump nodes, status
// files and diff files are filled in; every other variant is VornOtherEvent.
vcs::VornEvent narrow_event(const CollectedEvent& event);

}  // namespace qm2::vorn_backend
