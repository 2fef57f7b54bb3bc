/*
 * Reads single JSON values from a pull reader into plain types, tolerating values of the wrong
 * kind. The readers peek at the next character, consume a matching value and otherwise skip it for
 * a default, so that the reader ends up past the value either way. Errors come only from the
 * reader itself, as on malformed text.
 */
#include "qm2-vorn/backend/record_pull.hpp"

namespace qm2::vorn_backend::record_pull {

namespace fj = facilities::json;

namespace {

// Despite its name it skips nothing: nullopt means the value is still unread and the caller has to
// consume it.
std::expected<std::optional<fj::JsonNumber>, JsonError> number_or_skip(PullReader& r) {
  const auto c = r.peek();
  if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
    auto n = r.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    return *n;
  }
  return std::nullopt;
}

// Also leaves the value unread on nullopt. At the end of input c is empty, which differs from both
// letters, so *c is not reached.
std::expected<std::optional<bool>, JsonError> literal_or_none(PullReader& r) {
  const auto c = r.peek();
  if (c != 't' && c != 'f') return std::nullopt;
  auto read = r.read_literal(*c == 't' ? "true" : "false");
  if (!read) return std::unexpected(std::move(read.error()));
  return *c == 't';
}

std::expected<void, JsonError> skip(PullReader& r) { return r.skip_value(); }

}  // namespace

std::expected<std::string, JsonError> text(PullReader& r) {
  if (r.peek() == '"') {
    auto read = r.read_string();
    if (!read) return std::unexpected(std::move(read.error()));
    return std::string(*read);
  }
  if (auto skipped = skip(r); !skipped) return std::unexpected(std::move(skipped.error()));
  return std::string();
}

// Reads 7 as 7 and true as 1; negative numbers, floats, strings, null and containers all give 0
// without an error.
std::expected<std::uint64_t, JsonError> count(PullReader& r) {
  auto n = number_or_skip(r);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n) return (*n)->kind == fj::JsonNumber::Kind::Unsigned ? (*n)->unsigned_value : 0;
  auto b = literal_or_none(r);
  if (!b) return std::unexpected(std::move(b.error()));
  if (*b) return **b ? 1 : 0;
  if (auto skipped = skip(r); !skipped) return std::unexpected(std::move(skipped.error()));
  return 0;
}

// A number of any kind is true unless zero, so -1 and 0.5 both count as true. Strings, null and
// containers are skipped and read as false.
std::expected<bool, JsonError> flag(PullReader& r) {
  auto n = number_or_skip(r);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n) {
    switch ((*n)->kind) {
      case fj::JsonNumber::Kind::Unsigned:
        return (*n)->unsigned_value != 0;
      case fj::JsonNumber::Kind::Negative:
        return (*n)->negative_value != 0;
      case fj::JsonNumber::Kind::Float:
        return (*n)->float_value != 0;
    }
  }
  auto b = literal_or_none(r);
  if (!b) return std::unexpected(std::move(b.error()));
  if (*b) return **b;
  if (auto skipped = skip(r); !skipped) return std::unexpected(std::move(skipped.error()));
  return false;
}

// Maps a string to its position in names, with names.size() meaning no match: for {"a", "b"}, "b"
// gives 1 and "c" gives 2. An unsigned number is taken as the position itself, while other numbers
// and kinds give the no-match value.
std::expected<std::uint32_t, JsonError> named(PullReader& r,
                                              std::initializer_list<std::string_view> names) {
  const auto none = static_cast<std::uint32_t>(names.size());
  if (r.peek() == '"') {
    auto read = r.read_string();
    if (!read) return std::unexpected(std::move(read.error()));
    std::uint32_t i = 0;
    for (std::string_view name : names) {
      if (name == *read) return i;
      ++i;
    }
    return none;
  }
  auto n = number_or_skip(r);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n) {
    return (*n)->kind == fj::JsonNumber::Kind::Unsigned
               ? static_cast<std::uint32_t>((*n)->unsigned_value)
               : none;
  }
  if (auto skipped = skip(r); !skipped) return std::unexpected(std::move(skipped.error()));
  return none;
}

}  // namespace qm2::vorn_backend::record_pull
