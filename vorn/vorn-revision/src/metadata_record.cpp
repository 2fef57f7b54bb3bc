/*
 * Builds, checks and reads a metadata record: one flat byte buffer with an 8-byte header and then
 * entries packed back to back. There is no index, so updates and lookups walk the entries from the
 * front, and entry_at is the bounds check those walks rely on. Setting a value goes through
 * metadata_blob_set, while the typed getters find the raw bytes by key and then convert them. The
 * converters see only the bytes, so length or UTF-8 validity decides there; the stored type code
 * matters to the branch-field reader and to the listing. An empty buffer means no metadata.
 */
#include "vorn-revision/metadata_record.hpp"

#include <cstring>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

// The magic number at byte 0 and the value 1 at byte 4, both 32 bits wide.
constexpr std::size_t kHeader = 8;
// Three 32-bit fields in this order: key length, value length, type code.
constexpr std::size_t kEntryHead = 12;
// Least room taken when a record starts or has to grow, so a run of small sets seldom reallocates.
constexpr std::size_t kFirstReserve = 4000;

// Entries are packed without padding, so a field can sit at any address and must be copied out: a
// 3-byte key with an 8-byte value at offset 8 puts the next head at 31.
std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// One entry whose head and body lie inside the record.
struct Entry {
  std::size_t offset;
  std::uint32_t key_len;
  std::uint32_t value_len;
  std::uint32_t type;
  // Distance to the next entry. With a 4-byte key and an 8-byte value it is 24, so an entry at
  // offset 8 has its value at 24 and its successor at 32.
  std::size_t size() const { return kEntryHead + key_len + value_len; }
  std::size_t value_offset() const { return offset + kEntryHead + key_len; }
};

// The entry at `offset`, or nothing when its head or body would run past the end.
std::optional<Entry> entry_at(std::span<const std::uint8_t> r, std::size_t offset) {
  // The offset is tested first because the subtraction is unsigned and would wrap for an offset
  // past the end.
  if (offset > r.size() || r.size() - offset < kEntryHead) return std::nullopt;
  Entry e{offset, load32(&r[offset]), load32(&r[offset + 4]), load32(&r[offset + 8])};
  // Summed in 64 bits, since two large 32-bit lengths could wrap to a small total and pass the
  // test below.
  const std::uint64_t body = std::uint64_t{e.key_len} + e.value_len;
  // An exact fit is accepted: in a 32-byte record, an entry at offset 8 may have up to 12 bytes of
  // key and value.
  if (body > r.size() - offset - kEntryHead) return std::nullopt;
  return e;
}

// Comparing lengths first keeps memcmp inside the stored key and stops a mere prefix from
// matching. The entry must come from entry_at on the same record.
bool key_equals(std::span<const std::uint8_t> r, const Entry& e, std::string_view key) {
  return e.key_len == key.size() &&
         std::memcmp(&r[e.offset + kEntryHead], key.data(), key.size()) == 0;
}

es::MetadataError metadata_error(std::string message) {
  return es::traced_error_from_string<es::MetadataError>(std::move(message));
}

// Displayed "Oversized: " and the text.
es::MetadataError oversized(std::string text) {
  return es::MetadataError::make(es::kinds::Oversized{std::move(text)});
}

}  // namespace

std::expected<MetadataValueType, es::MetadataError> metadata_value_type_from_code(
    std::uint32_t code) {
  // Only the listed codes are cast, so a MetadataValueType obtained here has one of these seven
  // values.
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 255:
      return static_cast<MetadataValueType>(code);
    default:
      return std::unexpected(metadata_error("unknown metadata value type"));
  }
}

// Inserts or replaces the entry for a key. A value of the same length is overwritten where it
// lies; one of another length is removed and appended at the end, so entry order can change. Each
// error return comes before the first change to the record. Neither key nor value may view the
// record itself, because erasing and growing move its bytes before they are copied.
MetadataResult<void> metadata_blob_set(MetadataBytes& record, std::string_view key,
                                       std::span<const std::uint8_t> value, std::uint32_t type) {
  // The 20 is the 8-byte header plus one 12-byte head, so this asks whether the entry would fit if
  // it were alone. The size of the whole record is tested in write_metadata_record.
  const std::uint64_t need = std::uint64_t{key.size()} + value.size() + 20;
  if (need > kMetadataLimit) {
    return std::unexpected(oversized(
        "metadata entry needing " + std::to_string(need) + " bytes exceeds the whole " +
        std::to_string(kMetadataLimit) +
        " byte metadata limit; store large values as separate blobs and reference them via "
        "hash"));
  }
  if (record.empty()) {
    if (record.capacity() < kFirstReserve) record.reserve(kFirstReserve);
    record.resize(kHeader);
    store32(&record[0], kMetadataMagic);
    store32(&record[4], 1);
  } else if (record.size() < kHeader) {
    return std::unexpected(metadata_error("bad metadata header"));
  } else {
    std::size_t offset = kHeader;
    while (offset < record.size()) {
      auto e = entry_at(record, offset);
      if (!e) return std::unexpected(metadata_error("metadata entry overruns the buffer"));
      if (key_equals(record, *e, key)) {
        if (e->value_len == value.size()) {
          // The type is rewritten too, since the new value may have the same length but another
          // type.
          store32(&record[offset + 8], type);
          if (!value.empty()) std::memcpy(&record[e->value_offset()], value.data(), value.size());
          return {};
        }
        // After the erase, this offset belongs to the following entry, so the walk must stop here;
        // the new entry is then appended below.
        record.erase(record.begin() + static_cast<std::ptrdiff_t>(offset),
                     record.begin() + static_cast<std::ptrdiff_t>(offset + e->size()));
        break;
      }
      offset += e->size();
    }
  }
  const std::size_t entry = kEntryHead + key.size() + value.size();
  // Grows by at least kFirstReserve beyond the present size. A 3990-byte record with capacity 4000
  // that needs 32 more bytes reserves 7990.
  if (record.capacity() - record.size() < entry) {
    record.reserve(record.size() + std::max(entry, kFirstReserve));
  }
  // The old end is where the new entry starts, so it has to be read before the resize.
  const std::size_t at = record.size();
  record.resize(at + entry);
  store32(&record[at], static_cast<std::uint32_t>(key.size()));
  store32(&record[at + 4], static_cast<std::uint32_t>(value.size()));
  store32(&record[at + 8], type);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(&record[at + kEntryHead], key.data(), key.size());
  if (!value.empty())
    std::memcpy(&record[at + kEntryHead + key.size()], value.data(), value.size());
  return {};
}

MetadataResult<void> metadata_set_u64(MetadataBytes& record, std::string_view key,
                                      std::uint64_t value) {
  std::uint8_t bytes[8];
  // Stored as the eight bytes of the host's own representation, which metadata_value_u64 reads
  // back the same way.
  std::memcpy(bytes, &value, 8);
  return metadata_blob_set(record, key, bytes,
                           static_cast<std::uint32_t>(MetadataValueType::Unsigned64));
}

// Accepts an empty record, or a good header followed by entries that end exactly at the end of the
// buffer. Type codes, key text and duplicate keys are not examined.
MetadataResult<void> validate_metadata_record(std::span<const std::uint8_t> r) {
  if (r.empty()) return {};
  if (r.size() < kHeader || load32(&r[0]) != kMetadataMagic || load32(&r[4]) != 1) {
    return std::unexpected(metadata_error("bad metadata header"));
  }
  std::size_t offset = kHeader;
  while (offset < r.size()) {
    // entry_at gives the same empty answer for a short head and for an overrunning body; testing
    // the head first lets the two have different messages.
    if (r.size() - offset < kEntryHead) {
      return std::unexpected(metadata_error("truncated metadata entry"));
    }
    auto e = entry_at(r, offset);
    if (!e) return std::unexpected(metadata_error("metadata entry overruns the buffer"));
    offset += e->size();
  }
  return {};
}

// Returns the value of the first entry with this key as a view into the record, so the record must
// outlive it and stay unchanged. A malformed entry ends the search and is reported just like an
// absent key.
MetadataResult<std::span<const std::uint8_t>> metadata_find_key(std::span<const std::uint8_t> r,
                                                                std::string_view key) {
  std::size_t offset = kHeader;
  // The size test covers empty and header-only records, which hold no entries to look at.
  while (r.size() > kHeader && offset < r.size()) {
    auto e = entry_at(r, offset);
    if (!e) break;
    if (key_equals(r, *e, key)) return r.subspan(e->value_offset(), e->value_len);
    offset += e->size();
  }
  return std::unexpected(metadata_error("metadata key"));
}

namespace {
es::MetadataError mismatch() { return metadata_error("metadata type mismatch"); }
}  // namespace

// The returned text still views the caller's bytes; nothing is copied.
MetadataResult<std::string_view> metadata_value_text(std::span<const std::uint8_t> v) {
  std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
  if (!facilities::text::is_valid_utf8(text)) return std::unexpected(mismatch());
  return text;
}

MetadataResult<std::uint64_t> metadata_value_u64(std::span<const std::uint8_t> v) {
  // The length is the whole test, so an 8-byte value of another stored type converts as well.
  if (v.size() != 8) return std::unexpected(mismatch());
  std::uint64_t out;
  std::memcpy(&out, v.data(), 8);
  return out;
}

MetadataResult<std::array<std::uint8_t, 16>> metadata_value_bytes16(
    std::span<const std::uint8_t> v) {
  if (v.size() != 16) return std::unexpected(mismatch());
  std::array<std::uint8_t, 16> out;
  std::memcpy(out.data(), v.data(), 16);
  return out;
}

MetadataResult<es::Hash> metadata_value_hash(std::span<const std::uint8_t> v) {
  if (v.size() != 32) return std::unexpected(mismatch());
  es::Hash out;
  std::memcpy(out.bytes.data(), v.data(), 32);
  return out;
}

MetadataResult<es::Address> metadata_value_address(std::span<const std::uint8_t> v) {
  if (v.size() != 48) return std::unexpected(mismatch());
  es::Address out;
  // The 48 bytes are a 32-byte hash followed by its 16-byte context.
  std::memcpy(out.hash.bytes.data(), v.data(), 32);
  std::memcpy(out.context.bytes.data(), v.data() + 32, 16);
  return out;
}

MetadataResult<bool> metadata_value_bool(std::span<const std::uint8_t> v) {
  if (v.size() != 1) return std::unexpected(mismatch());
  // Any nonzero byte counts as true, not just 1.
  return v[0] != 0;
}

namespace {
// Finds the value and hands it to the converter, whose own result type becomes the return type. A
// lookup error is passed on as it is, so an absent key and a mismatched value keep distinct
// messages.
template <class F>
auto get_with(std::span<const std::uint8_t> record, std::string_view key, F convert)
    -> decltype(convert(std::span<const std::uint8_t>{})) {
  auto value = metadata_find_key(record, key);
  if (!value) return std::unexpected(std::move(value.error()));
  return convert(*value);
}
}  // namespace

// The text is a view into the record passed in, unlike the number, byte-array and boolean getters,
// which return copies.
MetadataResult<std::string_view> metadata_get_text(std::span<const std::uint8_t> r,
                                                   std::string_view key) {
  return get_with(r, key, metadata_value_text);
}
MetadataResult<std::uint64_t> metadata_get_u64(std::span<const std::uint8_t> r,
                                               std::string_view key) {
  return get_with(r, key, metadata_value_u64);
}
MetadataResult<std::array<std::uint8_t, 16>> metadata_get_bytes16(std::span<const std::uint8_t> r,
                                                                  std::string_view key) {
  return get_with(r, key, metadata_value_bytes16);
}
MetadataResult<bool> metadata_get_bool(std::span<const std::uint8_t> r, std::string_view key) {
  return get_with(r, key, metadata_value_bool);
}

MetadataResult<es::Address> write_metadata_record(std::span<const std::uint8_t> record,
                                                  const ContentWriter& write) {
  // With no metadata nothing is written, and the default address stands for that.
  if (record.empty()) return es::Address{};
  // metadata_blob_set bounds one entry at a time, so many small entries can add up to more than
  // the limit; the total is tested here.
  if (record.size() > kMetadataLimit) {
    return std::unexpected(
        oversized("metadata size " + std::to_string(record.size()) + " exceeds " +
                  std::to_string(kMetadataLimit) +
                  " byte limit; store large values as separate blobs and reference them via hash"));
  }
  return es::with_context<es::MetadataError>(write(record), "writing metadata (local)");
}

// Collects the known fields in one pass. Where a key occurs twice the last entry wins, while
// metadata_find_key returns the first. Fields whose key is absent keep what the caller put there,
// and a malformed entry quietly ends the walk.
void read_branch_metadata_fields(std::span<const std::uint8_t> r, BranchMetadataFields& out) {
  std::size_t offset = kHeader;
  while (true) {
    auto e = entry_at(r, offset);
    if (!e) return;
    // Advanced before the type test, so that skipping an entry of unknown type still moves on.
    offset += e->size();
    if (!metadata_value_type_from_code(e->type)) continue;
    const std::string_view key(reinterpret_cast<const char*>(&r[e->offset + kEntryHead]),
                               e->key_len);
    const auto value = r.subspan(e->value_offset(), e->value_len);
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    if (key == "name") {
      // The text fields take the lossy conversion here, whereas branch_name_from_metadata and its
      // siblings report text that is not UTF-8 as an error.
      out.name = facilities::text::utf8_lossy(text);
    } else if (key == "category") {
      out.category = facilities::text::utf8_lossy(text);
    } else if (key == "creator") {
      out.creator = facilities::text::utf8_lossy(text);
    } else if (key == "created") {
      // The size test makes the dereference valid, because a wrong size is the one thing
      // metadata_value_u64 rejects.
      out.created = value.size() == 8 ? *metadata_value_u64(value) : 0;
    } else if (key == "parent") {
      // Cleared first, so a value that is too short does not leave an earlier entry's bytes in
      // place. Of a longer value only the first 16 bytes count.
      out.parent = {};
      if (value.size() >= 16) std::memcpy(out.parent.data(), value.data(), 16);
    } else if (key == "branch-point") {
      out.branch_point = {};
      if (value.size() >= 32) std::memcpy(out.branch_point.data(), value.data(), 32);
    } else if (key == "stack") {
      out.stack.clear();
      // Set even if the value holds no whole address, which tells an empty stack from a missing
      // one.
      out.stack_present = true;
      // Takes whole 48-byte addresses and ignores a remainder: 100 bytes give two addresses and
      // leave four bytes unused.
      for (std::size_t i = 0; i + 48 <= value.size(); i += 48) {
        out.stack.push_back(*metadata_value_address(value.subspan(i, 48)));
      }
    }
  }
}

// Decodes one entry into an owning value. A key that is not UTF-8, an unknown type code or a value
// that does not suit its type all give nullopt, and list_metadata_entries then leaves the entry
// out.
std::optional<MetadataEntry> metadata_entry_value(std::string_view key, std::uint32_t type,
                                                  std::span<const std::uint8_t> v) {
  if (!facilities::text::is_valid_utf8(key)) return std::nullopt;
  auto code = metadata_value_type_from_code(type);
  if (!code) return std::nullopt;
  // Generic because each converter returns a different expected type; a failed conversion becomes
  // nullopt and its message is dropped.
  auto make = [&](auto r) -> std::optional<MetadataEntry> {
    if (!r) return std::nullopt;
    return MetadataEntry{std::string(key), *code, MetadataValue(std::move(*r))};
  };
  switch (*code) {
    case MetadataValueType::Address:
      return make(metadata_value_address(v));
    case MetadataValueType::Boolean:
      return make(metadata_value_bool(v));
    case MetadataValueType::Identifier:
      return make(metadata_value_bytes16(v));
    case MetadataValueType::Hash:
      return make(metadata_value_hash(v));
    case MetadataValueType::Unsigned64:
      return make(metadata_value_u64(v));
    // Handled apart from the other types because the converter returns a view, which has to be
    // copied into a string the entry can own.
    case MetadataValueType::Text: {
      auto t = metadata_value_text(v);
      if (!t) return std::nullopt;
      return MetadataEntry{std::string(key), *code, MetadataValue(std::string(*t))};
    }
    case MetadataValueType::Bytes:
      return MetadataEntry{std::string(key), *code,
                           MetadataValue(std::vector<std::uint8_t>(v.begin(), v.end()))};
  }
  return std::nullopt;
}

// Entries that cannot be decoded are skipped and the walk goes on, but one whose lengths overrun
// the record ends it, as the next offset is then unknown.
std::vector<MetadataEntry> list_metadata_entries(std::span<const std::uint8_t> r) {
  std::vector<MetadataEntry> out;
  if (r.size() < kHeader + kEntryHead) return out;
  for (std::size_t offset = kHeader;;) {
    auto e = entry_at(r, offset);
    if (!e) break;
    const std::string_view key(reinterpret_cast<const char*>(r.data() + offset + kEntryHead),
                               e->key_len);
    if (auto entry = metadata_entry_value(key, e->type, r.subspan(e->value_offset(), e->value_len)))
      out.push_back(std::move(*entry));
    offset += e->size();
  }
  return out;
}

namespace {

// A text field of a branch's metadata: its first entry under `key`, which must be UTF-8.
MetadataResult<std::string> branch_text(std::span<const std::uint8_t> r, std::string_view key,
                                        const char* context) {
  // Both failures, a missing key and text that is not UTF-8, receive the same context.
  return es::with_context<es::MetadataError>(
      get_with(r, key,
               [](auto v) -> MetadataResult<std::string> {
                 // The text is copied into a string, so the result does not depend on the record's
                 // lifetime.
                 auto t = metadata_value_text(v);
                 if (!t) return std::unexpected(std::move(t.error()));
                 return std::string(*t);
               }),
      context);
}

}  // namespace

MetadataResult<std::string> branch_name_from_metadata(std::span<const std::uint8_t> r) {
  return branch_text(r, "name", "reading branch name from metadata");
}

MetadataResult<std::string> branch_creator(std::span<const std::uint8_t> r) {
  return branch_text(r, "creator", "reading branch creator from metadata");
}

MetadataResult<std::string> branch_category(std::span<const std::uint8_t> r) {
  return branch_text(r, "category", "reading branch category from metadata");
}

}  // namespace vorn::revision
