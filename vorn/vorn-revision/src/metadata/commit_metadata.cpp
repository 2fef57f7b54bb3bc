/*
 * Turns text into typed metadata value bytes, finds a key in a raw metadata record, and ties a
 * written record to a revision state. A numeric type code decides how text is parsed and how many
 * bytes result. Lookup walks the entries in order and returns a view into the record, not a copy.
 * Writing yields a hash, which can then be set as the metadata address of a state.
 */
#include "vorn-revision/metadata/commit_metadata.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vorn-error-set/address_text.hpp"

#include "vorn-revision/metadata/metadata_blob.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::size_t kHeader = 8;
// Three 32-bit fields open an entry: key length, value length and type code. The key bytes follow,
// then the value bytes.
constexpr std::size_t kEntryHead = 12;

// Copied rather than cast, because entries have variable lengths and a field may sit at an
// unaligned offset.
std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

es::MetadataError key_not_found() {
  return es::MetadataError::make(es::kinds::FileNotFound{"metadata key"});
}

es::MetadataError conversion_error(std::string text) {
  return es::traced_error_from_string<es::MetadataError>(std::move(text));
}

template <class Parsed>
MetadataResult<MetadataBytes> parsed_bytes(const std::expected<Parsed, es::HexParseError>& p) {
  if (!p) return std::unexpected(conversion_error(p.error().to_string()));
  return MetadataBytes(p->bytes.begin(), p->bytes.end());
}

// Accepts decimal digits with one optional leading plus. A lone "+" becomes empty and is refused;
// minus signs and spaces count as invalid digits.
MetadataResult<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty())
    return std::unexpected(conversion_error("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::unexpected(conversion_error("invalid digit found in string"));
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. With value 1844674407370955161, digit
    // 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(conversion_error("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

MetadataResult<MetadataBytes> metadata_value_from_text(std::string_view text, std::uint32_t code) {
  switch (code) {
    case 1: {
      auto a = es::parse_address(text);
      if (!a) return std::unexpected(conversion_error(a.error().to_string()));
      // The 32 hash bytes come first, then the 16 context bytes.
      MetadataBytes out(48);
      std::memcpy(out.data(), a->hash.bytes.data(), 32);
      std::memcpy(out.data() + 32, a->context.bytes.data(), 16);
      return out;
    }
    case 2: {
      // Only "1" and "true" in any letter case give 1. Other text, such as "yes" or an empty
      // string, gives 0 and not an error.
      const bool yes =
          text == "1" ||
          (text.size() == 4 && std::equal(text.begin(), text.end(), "true", [](char a, char b) {
             // tolower is undefined for negative values, which a plain char can hold, hence the
             // cast.
             return std::tolower(static_cast<unsigned char>(a)) == b;
           }));
      return MetadataBytes{static_cast<std::uint8_t>(yes ? 1 : 0)};
    }
    case 3:
      return parsed_bytes(es::parse_context_hex(text));
    case 4:
      return parsed_bytes(es::parse_hash_hex(text));
    case 5: {
      auto n = parse_unsigned(text);
      if (!n) return std::unexpected(std::move(n.error()));
      MetadataBytes out(8);
      std::memcpy(out.data(), &*n, 8);
      return out;
    }
    case 6:
      return MetadataBytes(text.begin(), text.end());
    default:
      return std::unexpected(conversion_error("Unsupported metadata type"));
  }
}

// The first entry with the key wins. A record cut short or with lengths that do not fit ends the
// walk, and the caller sees key not found. The value points into the record, which must outlive
// it.
MetadataResult<MetadataFound> metadata_find_typed(std::span<const std::uint8_t> record,
                                                  std::string_view key) {
  // Every length is checked against what is left: a record read from anywhere may lie.
  std::size_t offset = kHeader;
  while (record.size() > kHeader && offset < record.size()) {
    if (record.size() - offset < kEntryHead) break;
    const std::uint64_t key_len = load32(&record[offset]);
    const std::uint64_t value_len = load32(&record[offset + 4]);
    const std::uint32_t code = load32(&record[offset + 8]);
    // Both lengths are held in 64 bits, so adding two 32-bit values cannot wrap.
    if (key_len + value_len > record.size() - offset - kEntryHead) break;
    const std::size_t key_at = offset + kEntryHead;
    if (key_len == key.size() && std::memcmp(&record[key_at], key.data(), key.size()) == 0) {
      // The type code is checked only on the matching entry; an unknown code on an earlier one
      // does not stop the search.
      auto type = metadata_value_type_from_code(code);
      if (!type) return std::unexpected(std::move(type.error()));
      return MetadataFound{record.subspan(key_at + key_len, value_len), *type};
    }
    offset = key_at + key_len + value_len;
  }
  return std::unexpected(key_not_found());
}

MetadataResult<es::Hash> write_commit_metadata(std::span<const std::uint8_t> record,
                                               const Repository& repository) {
  return write_metadata_blob(repository, record);
}

void set_instance_metadata_address(const RevisionState& state, const es::Hash& hash) {
  auto data = state.data.write();
  // The address and the modified flag are changed under the same write handle; the other flags are
  // kept.
  data->set_hash_at(StateData::kMetadataAt, hash);
  data->set_flags(data->flags() | StateData::kModified);
}

}  // namespace vorn::revision
