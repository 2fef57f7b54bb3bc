/*
 * Parses a binary package and returns its embedded thumbnail, its level metadata, or both. The
 * summary header is read first, since its version numbers decide which later fields exist and its
 * offsets lead to the name, import, thumbnail and registry tables. Low-level reads go through a
 * cursor kept in the summary; the later readers work on copies of it, so they can seek without
 * disturbing one another. Parse errors travel upwards as PackageResult values until the extractor
 * turns them into text.
 */
#include "qm2-file-metadata/extractors/dravel.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "facilities/image/image.hpp"
#include "facilities/text/base64.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"
#include "qm2-file-metadata/ofpa.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;
using core::ExtractError;
using core::Json;
using Kind = PackageError::Kind;

namespace {

constexpr const char* kShortRead = "failed to fill whole buffer";

PackageError error(Kind kind, std::string detail = kShortRead) { return {kind, std::move(detail)}; }
std::unexpected<PackageError> fail(Kind kind, std::string detail = kShortRead) {
  return std::unexpected(error(kind, std::move(detail)));
}

// Encodes one code point in one to four bytes: 0xE9 becomes C3 A9. Surrogate halves are not
// refused here; 0xD800 comes out as ED A0 80, which valid_utf8 then rejects.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Surrogate halves encoded on their own are not valid UTF-8.
bool valid_utf8(std::string_view s) {
  if (!facilities::text::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    // ED 9F BF is U+D7FF, the last code point before the surrogates, so a second byte of A0 or
    // more marks a surrogate. ED cannot be a continuation byte, so a match is at the start of a
    // character.
    if (static_cast<std::uint8_t>(s[i]) == 0xED && static_cast<std::uint8_t>(s[i + 1]) >= 0xA0)
      return false;
  }
  return true;
}

// A count read from the file that must be covered by at least `each` bytes per item.
PackageResult<std::uint64_t> checked_count(const PackageCursor& c, std::int32_t count,
                                           std::uint64_t each) {
  // The sign is tested first because a negative count would turn into a huge unsigned one. Callers
  // reserve memory, loop or skip by the result, so a corrupt count has to stop here: 1000 items of
  // 28 bytes need 28000 bytes left.
  if (count < 0 || std::uint64_t(count) * each > c.remaining()) return fail(Kind::Read);
  return static_cast<std::uint64_t>(count);
}

// Expands to several statements and leaves a second variable with the suffix _r, so it needs a
// braced scope and a name not yet used there. On failure it returns from the enclosing function.
#define TRY_ASSIGN(var, expr)                            \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
// The do/while makes this a single statement, usable after an unbraced if. Inside a lambda it
// returns from the lambda alone, which is why calls to skip_i32 are themselves wrapped in TRY.
#define TRY(expr)                                      \
  do {                                                 \
    auto try_r = (expr);                               \
    if (!try_r) return std::unexpected(try_r.error()); \
  } while (0)

// Takes eight bytes. The index is not checked against the name table here, so whoever looks the
// name up has to do it.
PackageResult<NameRef> read_fname(PackageCursor& c) {
  TRY_ASSIGN(index, c.read_i32());
  TRY_ASSIGN(number, c.read_i32());
  return NameRef{index, number};
}

PackageResult<EngineVersion> read_engine_version(PackageCursor& c) {
  EngineVersion v;
  TRY_ASSIGN(major, c.read_u16());
  TRY_ASSIGN(minor, c.read_u16());
  TRY_ASSIGN(patch, c.read_u16());
  TRY_ASSIGN(changelist, c.read_u32());
  TRY_ASSIGN(branch, c.read_fstring());
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  // The top bit is the licensee flag and the other 31 bits are the number: 0x80000005 gives
  // changelist 5 with licensee set.
  v.changelist = changelist & 0x7FFFFFFFu;
  v.licensee = (changelist & 0x80000000u) != 0;
  v.branch = std::move(branch);
  return v;
}

// Walks the summary in file order, starting right after the version numbers, which must already be
// stored in `s`. Nothing marks the fields, so unused ones still have to be consumed at their exact
// size and under the right version condition; one wrong step shifts all that follows.
PackageResult<void> read_body(PackageSummary& s) {
  PackageCursor& c = s.cursor;
  const int v4 = s.file_version_4, v5 = s.file_version_5;
  auto skip_i32 = [&](int n) -> PackageResult<void> {
    for (int i = 0; i < n; ++i) {
      TRY(c.read_i32());
    }
    return {};
  };
  // The header size sits before the custom versions from 1016 on and after them in older packages,
  // so exactly one of the two reads runs.
  if (v5 >= 1016) {
    TRY(c.skip(20));
    TRY_ASSIGN(header_size, c.read_i32());
    s.total_header_size = header_size;
  }
  TRY_ASSIGN(custom_count, c.read_i32());
  if (custom_count < 0) return fail(Kind::Read);
  // From -6 downwards an entry has a fixed 20 bytes; at -5 a string of variable length follows
  // each one, so they have to be walked singly.
  if (s.legacy_file_version <= -6) {
    TRY(c.skip(std::uint64_t(custom_count) * 20));
  } else {
    for (std::int32_t i = 0; i < custom_count; ++i) {
      TRY(c.skip(20));
      TRY_ASSIGN(n, c.read_i32());
      // A negative length counts 16-bit units, so -5 skips 10 bytes. Widening before the negation
      // keeps the lowest 32-bit value from overflowing.
      TRY(c.skip(n > 0 ? std::uint64_t(n) : 2 * (std::uint64_t(-std::int64_t(n)))));
    }
  }
  if (v5 < 1016) {
    TRY_ASSIGN(header_size, c.read_i32());
    s.total_header_size = header_size;
  }
  TRY_ASSIGN(name, c.read_fstring());
  s.package_name = std::move(name);
  TRY_ASSIGN(flags, c.read_u32());
  s.package_flags = flags;
  // The flag's top bit means that editor data was left out. The result decides on optional fields
  // further down and in the import table.
  s.has_editor_data = (flags & 0x80000000u) == 0;
  TRY_ASSIGN(name_count, c.read_i32());
  TRY_ASSIGN(name_offset, c.read_i32());
  s.name_count = name_count;
  s.name_offset = name_offset;
  if (v5 >= 1008) TRY(skip_i32(2));
  if (s.has_editor_data && v4 >= 516) TRY(c.read_fstring());
  if (v4 >= 459) TRY(skip_i32(2));
  TRY_ASSIGN(export_count, c.read_i32());
  TRY_ASSIGN(export_offset, c.read_i32());
  TRY_ASSIGN(import_count, c.read_i32());
  TRY_ASSIGN(import_offset, c.read_i32());
  s.export_count = export_count;
  s.export_offset = export_offset;
  s.import_count = import_count;
  s.import_offset = import_offset;
  if (v5 >= 1015) TRY(skip_i32(4));
  if (v5 >= 1014) TRY(skip_i32(1));
  TRY(skip_i32(1));  // depends offset
  if (v4 >= 384) TRY(skip_i32(2));
  if (v4 >= 510) TRY(skip_i32(1));
  TRY_ASSIGN(thumbnails, c.read_i32());
  s.thumbnail_table_offset = thumbnails;
  if (v5 >= 1018) TRY(skip_i32(2));
  // Packages without a version 5 number carry 999 here and so take this older form too.
  if (v5 <= 1015) TRY(c.skip(16));
  if (s.has_editor_data && v4 >= 518) {
    TRY(c.skip(16));
    // Versions 518 and 519 hold a second 16-byte value.
    if (v4 <= 519) TRY(c.skip(16));
  }
  TRY_ASSIGN(generations, c.read_i32());
  // skip() does not look at the end of the data, so the count is checked against the remaining
  // bytes before it is multiplied into a distance.
  TRY_ASSIGN(generation_count, checked_count(c, generations, 8));
  TRY(c.skip(generation_count * 8));
  if (v4 >= 336) {
    TRY_ASSIGN(saved, read_engine_version(c));
    s.saved_by = std::move(saved);
  } else {
    // Older packages store a bare changelist, with the licensee flag in bit 31; the rest of the
    // version is filled in as 4.0.0 with an empty branch.
    TRY_ASSIGN(changelist, c.read_u32());
    s.saved_by = EngineVersion{4, 0, 0, changelist & 0x7FFFFFFFu, (changelist >> 31) != 0, {}};
  }
  if (v4 >= 444) {
    TRY_ASSIGN(compatible, read_engine_version(c));
    s.compatible = std::move(compatible);
  } else {
    s.compatible = s.saved_by;
  }
  TRY(c.read_u32());  // compression flags
  TRY_ASSIGN(chunks, c.read_i32());
  TRY_ASSIGN(chunk_count, checked_count(c, chunks, 16));
  TRY(c.skip(chunk_count * 16));
  TRY(c.read_u32());  // package source
  TRY_ASSIGN(cook, c.read_i32());
  // Four bytes is the least a string can take, namely its length prefix.
  TRY_ASSIGN(cook_count, checked_count(c, cook, 4));
  for (std::uint64_t i = 0; i < cook_count; ++i) TRY(c.read_fstring());
  if (s.legacy_file_version >= -6) TRY(skip_i32(1));
  TRY_ASSIGN(registry, c.read_i32());
  s.asset_registry_offset = registry;
  TRY_ASSIGN(bulk, c.read_i64());
  s.bulk_data_start = bulk;
  if (v4 >= 224) TRY(skip_i32(1));
  // A counted list from 326 on, a single number from 278 to 325, and nothing before that.
  if (v4 >= 326) {
    TRY_ASSIGN(ids, c.read_i32());
    TRY_ASSIGN(id_count, checked_count(c, ids, 4));
    TRY(c.skip(id_count * 4));
  } else if (v4 >= 278) {
    TRY(skip_i32(1));
  }
  if (v4 >= 507) TRY(skip_i32(2));
  if (v5 >= 1001) TRY(skip_i32(1));
  if (v5 >= 1002) TRY(c.read_i64());
  if (v5 >= 1009) TRY(skip_i32(1));
  return {};
}

// Follows the offsets found by read_body to the name and import tables, then puts the cursor back
// at the end of the summary. On a failure the cursor stays where it was, which does no harm
// because read_package_summary drops the summary.
PackageResult<void> read_tables(PackageSummary& s) {
  PackageCursor& c = s.cursor;
  const std::uint64_t resume = c.position();
  // Widening through a signed type turns an offset of -1 into 2^64 - 1, not into 4294967295.
  c.seek(static_cast<std::uint64_t>(static_cast<std::int64_t>(s.name_offset)));
  TRY_ASSIGN(names, checked_count(c, s.name_count, 4));
  s.names.reserve(names);
  for (std::uint64_t i = 0; i < names; ++i) {
    TRY_ASSIGN(name, c.read_fstring());
    s.names.push_back(std::move(name));
    // From version 504 on, four more bytes follow each name; leaving them would make the next
    // length prefix wrong.
    if (s.file_version_4 >= 504) TRY(c.skip(4));
  }
  c.seek(static_cast<std::uint64_t>(static_cast<std::int64_t>(s.import_offset)));
  // 28 is the smallest entry: three names of 8 bytes and a 4-byte outer index. The optional fields
  // below only add to it.
  TRY_ASSIGN(imports, checked_count(c, s.import_count, 28));
  s.imports.reserve(imports);
  for (std::uint64_t i = 0; i < imports; ++i) {
    PackageImport imp;
    TRY_ASSIGN(class_package, read_fname(c));
    TRY_ASSIGN(class_name, read_fname(c));
    TRY_ASSIGN(outer, c.read_i32());
    TRY_ASSIGN(object_name, read_fname(c));
    imp.class_package = class_package;
    imp.class_name = class_name;
    imp.outer_index = outer;
    imp.object_name = object_name;
    // Both conditions must hold, since a package stripped of editor data leaves this name out
    // whatever its version.
    if (s.file_version_4 >= 520 && s.has_editor_data) {
      TRY_ASSIGN(package_name, read_fname(c));
      imp.package_name = package_name;
    }
    if (s.file_version_5 >= 1003) {
      TRY_ASSIGN(optional, c.read_i32());
      imp.import_optional = optional != 0;
    }
    s.imports.push_back(imp);
  }
  c.seek(resume);
  return {};
}

}  // namespace

// For the version errors `detail` is the rejected number, for the last three the reason. The
// return after the switch covers a kind outside the enumerators.
std::string PackageError::message() const {
  switch (kind) {
    case Kind::NotAPackage:
      return "data is not a dasset";
    case Kind::UnsupportedLegacyVersion:
      return "asset has unsupported legacy version value " + detail;
    case Kind::UnsupportedVersion4:
      return "asset has unsupported DV4 version value " + detail;
    case Kind::UnsupportedVersion5:
      return "asset has unsupported DV5 version value " + detail;
    case Kind::Unversioned:
      return "asset saved without asset version information";
    case Kind::Read:
      return "failed to parse data: " + detail;
    case Kind::Seek:
      return "failed to read or seek stream: " + detail;
    case Kind::BadString:
      return "failed to parse string in asset: " + detail;
  }
  return detail;
}

// Checks for wrap-around alone, so the position may pass the end of the data; the read functions
// make their own test through remaining().
PackageResult<void> PackageCursor::skip(std::uint64_t n) {
  if (pos_ > UINT64_MAX - n)
    return fail(Kind::Seek, "invalid seek to a negative or overflowing position");
  pos_ += n;
  return {};
}

// Returns a view into the package's bytes, not a copy, so it must not outlive them. On failure the
// position is unchanged.
PackageResult<std::span<const std::uint8_t>> PackageCursor::read_exact(std::uint64_t n) {
  if (remaining() < n) return fail(Kind::Seek);
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

PackageResult<std::uint8_t> PackageCursor::read_u8() {
  if (remaining() < 1) return fail(Kind::Read);
  return bytes_[pos_++];
}

// Little-endian: the bytes 34 12 give 0x1234.
PackageResult<std::uint16_t> PackageCursor::read_u16() {
  if (remaining() < 2) return fail(Kind::Read);
  const std::uint16_t v = bytes_[pos_] | bytes_[pos_ + 1] << 8;
  pos_ += 2;
  return v;
}

// Starts from the highest byte and shifts down to the lowest, so C1 83 2A 9E reads as 0x9E2A83C1
// on any host.
PackageResult<std::uint32_t> PackageCursor::read_u32() {
  if (remaining() < 4) return fail(Kind::Read);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | bytes_[pos_ + i];
  pos_ += 4;
  return v;
}

// Reinterprets the same 32 bits, so FF FF FF FF is -1.
PackageResult<std::int32_t> PackageCursor::read_i32() {
  auto v = read_u32();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

PackageResult<std::int64_t> PackageCursor::read_i64() {
  if (remaining() < 8) return fail(Kind::Read);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | bytes_[pos_ + i];
  pos_ += 8;
  return static_cast<std::int64_t>(v);
}

// The sign of the length selects the encoding, and its size includes the terminator. A length of 6
// means five bytes of text and one terminator; -3 means two 16-bit units and a two-byte
// terminator. Zero is an empty string with nothing after the prefix.
PackageResult<std::string> PackageCursor::read_fstring() {
  auto length = read_i32();
  if (!length) return std::unexpected(length.error());
  const std::int64_t n = *length;
  if (n == 0) return std::string();
  std::string text;
  if (n > 0) {
    auto body = read_exact(static_cast<std::uint64_t>(n - 1));
    if (!body) return std::unexpected(body.error());
    text.assign(reinterpret_cast<const char*>(body->data()), body->size());
    if (auto r = skip(1); !r) return std::unexpected(r.error());
  } else {
    // The value was widened to 64 bits, so negating the lowest 32-bit length is fine. Testing the
    // whole size here is what allows read_u16 below to be dereferenced unchecked.
    const std::uint64_t units = static_cast<std::uint64_t>(-n) - 1;
    if (remaining() < units * 2) return fail(Kind::Read);
    // Units are encoded one by one without joining surrogate pairs, so text that holds a pair ends
    // as BadString below.
    for (std::uint64_t i = 0; i < units; ++i) append_utf8(text, *read_u16());
    if (auto r = skip(2); !r) return std::unexpected(r.error());
  }
  if (!valid_utf8(text)) return fail(Kind::BadString, "invalid utf-8 sequence");
  return text;
}

// Validates the tag and version numbers before anything that depends on them is read. The returned
// summary holds a cursor over `bytes`, which therefore have to stay alive while it is in use.
PackageResult<PackageSummary> read_package_summary(std::span<const std::uint8_t> bytes) {
  PackageSummary s;
  s.cursor = PackageCursor(bytes);
  PackageCursor& c = s.cursor;
  TRY_ASSIGN(tag, c.read_u32());
  if (tag != 0x9E2A83C1u) return fail(Kind::NotAPackage);
  TRY_ASSIGN(legacy, c.read_i32());
  if (legacy < -9 || legacy > -5)
    return fail(Kind::UnsupportedLegacyVersion, std::to_string(legacy));
  s.legacy_file_version = legacy;
  TRY(c.read_i32());  // the legacy old version
  TRY_ASSIGN(v4, c.read_i32());
  std::int32_t v5 = 0;
  // The version 5 number is present from legacy version -8 downwards; for -7 to -5 it stays 0.
  if (legacy <= -8) {
    TRY_ASSIGN(read_v5, c.read_i32());
    v5 = read_v5;
  }
  TRY_ASSIGN(licensee, c.read_i32());
  // All three numbers at zero mean that the package was saved without versions; a zero here beside
  // another nonzero number is reported as unsupported.
  if (v4 == 0) {
    if (v5 == 0 && licensee == 0) return fail(Kind::Unversioned, "");
    return fail(Kind::UnsupportedVersion4, "0");
  }
  if (v4 < 214 || v4 > 522) return fail(Kind::UnsupportedVersion4, std::to_string(v4));
  // Accepts 0 for absent and 1000 to 1018; negative values fall under the second test.
  if (v5 >= 1019 || (v5 != 0 && v5 < 1000))
    return fail(Kind::UnsupportedVersion5, std::to_string(v5));
  s.file_version_4 = v4;
  // 999 lies below each threshold used later, so one comparison handles both absent and old
  // versions.
  s.file_version_5 = v5 == 0 ? 999 : v5;
  s.licensee_version = licensee;
  // The order matters: read_tables uses the offsets, counts and editor flag that read_body stores.
  TRY(read_body(s));
  TRY(read_tables(s));
  return s;
}

// Lists the imported packages by name, leaving out the core object package. Both reference names
// are looked up once, ignoring ASCII case, and the imports are then compared by name reference
// instead of by text. If either name is absent the list is empty.
std::vector<std::string> package_import_names(const PackageSummary& s) {
  auto find = [&](std::string_view wanted) -> std::optional<NameRef> {
    const auto lower = core::ascii_lower(wanted);
    for (std::size_t i = 0; i < s.names.size(); ++i) {
      if (s.names[i] == wanted || core::ascii_lower(s.names[i]) == lower)
        return NameRef{static_cast<std::int32_t>(i), 0};
    }
    return std::nullopt;
  };
  std::vector<std::string> out;
  const auto package = find("Package");
  const auto core_object = find("/Script/CoreDObject");
  if (!package || !core_object) return out;
  for (const auto& imp : s.imports) {
    if (imp.class_name != *package || imp.object_name == *core_object) continue;
    const auto index = imp.object_name.index;
    // An index outside the table names nothing; the import is left out.
    if (index < 0 || static_cast<std::size_t>(index) >= s.names.size()) continue;
    std::string name = s.names[index];
    // The stored number is one more than the visible suffix: 3 gives "_2", 1 gives "_0", and 0
    // means no suffix.
    if (imp.object_name.number != 0) name += "_" + std::to_string(imp.object_name.number - 1);
    out.push_back(std::move(name));
  }
  return out;
}

// Converts a unit quaternion to roll, pitch and yaw in degrees. `s` is half the sine of the pitch,
// so it nears 0.5 in size when the pitch nears 90 degrees. There roll and yaw turn about the same
// axis, so yaw is kept and roll takes up the rest. The threshold also holds the argument of asin
// within 0.999999. With z and w both 0.7071 the result is a yaw of 90 and zero for the others.
Rotator quat_to_rotator(double x, double y, double z, double w) {
  constexpr double R = 57.29577951308232;
  constexpr double threshold = 0.4999995;
  // Brings an angle into the range above -180 up to 180: 270 becomes -90, and -180 becomes 180.
  auto normalize = [](double a) {
    double r = std::fmod(a, 360.0);
    if (r > 180) return r - 360;
    if (r <= -180) return r + 360;
    return r;
  };
  const double s = x * z - w * y;
  const double yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)) * R;
  if (s < -threshold) return {normalize(-yaw - 2 * std::atan2(x, w) * R), -90, yaw};
  if (s > threshold) return {normalize(yaw - 2 * std::atan2(x, w) * R), 90, yaw};
  return {std::atan2(-2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * R, std::asin(2 * s) * R, yaw};
}

namespace {

// A small reader for the decoded actor descriptor. It views bytes owned by the caller and reports
// failure as an empty optional, without a reason.
struct Blob {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;
  std::optional<std::uint32_t> u32() {
    // The subtraction wraps when pos is past the end; the second test catches that case.
    if (b.size() - pos < 4 || pos > b.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[pos + i];
    pos += 4;
    return v;
  }
  // Has no bounds check and does not move pos; the caller must have made sure that eight bytes
  // exist at `at`.
  double f64_at(std::size_t at) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
    return std::bit_cast<double>(v);
  }
  // Uses the same signed length as read_fstring, but caps it at 4096 either way, drops the
  // terminator only if there is one, and joins surrogate pairs.
  std::optional<std::string> string() {
    auto len = u32();
    if (!len) return std::nullopt;
    const std::int64_t n = static_cast<std::int32_t>(*len);
    if (n == 0) return std::string();
    if (n > 4096 || n < -4096) return std::nullopt;
    if (n > 0) {
      if (b.size() - pos < std::size_t(n)) return std::nullopt;
      std::string text(reinterpret_cast<const char*>(b.data() + pos), std::size_t(n));
      pos += std::size_t(n);
      if (!text.empty() && text.back() == '\0') text.pop_back();
      if (!facilities::text::is_valid_utf8(text)) return std::nullopt;
      return text;
    }
    const std::size_t units = std::size_t(-n);
    if (b.size() - pos < units * 2) return std::nullopt;
    std::vector<std::uint16_t> u(units);
    for (std::size_t i = 0; i < units; ++i) u[i] = b[pos + 2 * i] | b[pos + 2 * i + 1] << 8;
    pos += units * 2;
    if (!u.empty() && u.back() == 0) u.pop_back();
    std::string text;
    for (std::size_t i = 0; i < u.size(); ++i) {
      std::uint32_t cp = u[i];
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return std::nullopt;
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment consumes the low half,
        // so the loop does not meet it again.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (u[++i] - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::nullopt;
      }
      append_utf8(text, cp);
    }
    return text;
  }
};

// Negative zero is written as zero.
Json number(double v) { return std::isfinite(v) ? Json(v + 0.0) : Json(nullptr); }

// Decodes the base64 descriptor and reads transform, label and folder at fixed distances from its
// variable-length parts. A single mismatch discards the whole descriptor, and the caller then
// leaves out the "actor" entry.
std::optional<Json> actor_descriptor(std::string_view encoded, const std::string& object_class,
                                     const std::vector<std::string>& imports,
                                     const std::map<std::string, std::string>& tags) {
  auto decoded = facilities::text::base64_decode(facilities::text::trim_white_space(encoded));
  if (!decoded) return std::nullopt;
  Blob blob{*decoded};
  const auto& b = *decoded;
  if (b.size() < 4) return std::nullopt;
  const std::uint32_t n = *blob.u32();
  // The leading table takes 20 bytes per item plus 8: with n = 2 the strings start at byte 48.
  if (n > 64 || b.size() < 20ull * n + 8) return std::nullopt;
  blob.pos = 20ull * n + 8;
  // The values of these four strings are not used, but their lengths vary, so they must be parsed
  // to find where the transform starts.
  for (int i = 0; i < 4; ++i) {
    if (!blob.string()) return std::nullopt;
  }
  const std::size_t p = blob.pos;
  if (b.size() < p + 96) return std::nullopt;
  double v[10];
  for (int i = 0; i < 10; ++i) {
    // Ten doubles after 16 skipped bytes: rotation in v[0] to v[3], location in v[4] to v[6],
    // scale in v[7] to v[9]. The last ends at p + 96, the size tested above.
    v[i] = blob.f64_at(p + 16 + 8 * i);
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  // quat_to_rotator needs a unit quaternion, so a length more than 0.001 away from 1 is refused.
  // The test for p + 164 bytes keeps the position set below inside the data.
  const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
  if (b.size() <= p + 96 || std::abs(norm - 1) > 0.001 || b.size() < p + 164) return std::nullopt;
  blob.pos = p + 164;
  auto label = blob.string();
  // Two bytes lie between label and folder; requiring them here keeps the position from passing
  // the end.
  if (!label || b.size() - blob.pos < 2) return std::nullopt;
  blob.pos += 2;
  auto folder = blob.string();
  if (!folder) return std::nullopt;
  const Rotator r = quat_to_rotator(v[0], v[1], v[2], v[3]);
  Json actor = Json::object();
  actor["location"] = {{"x", number(v[4])}, {"y", number(v[5])}, {"z", number(v[6])}};
  actor["rotation"] = {
      {"roll", number(r.roll)}, {"pitch", number(r.pitch)}, {"yaw", number(r.yaw)}};
  actor["scale"] = {{"x", number(v[7])}, {"y", number(v[8])}, {"z", number(v[9])}};
  if (!label->empty()) actor["label"] = *label;
  if (!folder->empty()) actor["folder"] = *folder;
  // Gathers class, imports and tags under the same keys that read_level_metadata uses in its
  // output, which is the form handed to pick_actor_asset.
  Json probe = Json::object();
  probe["object_class"] = object_class;
  probe["imports"] = imports;
  probe["tags"] = Json::object();
  for (const auto& [k, val] : tags) probe["tags"][k] = val;
  if (auto reference = pick_actor_asset(probe)) actor["references"] = *reference;
  return actor;
}

// Compares the part after the last dot or slash, so "Pkg.ActorFolder" matches and
// "Pkg.MyActorFolder" does not.
bool is_actor_folder_class(std::string_view cls) {
  const auto cut = cls.find_last_of("./");
  return (cut == std::string_view::npos ? cls : cls.substr(cut + 1)) == "ActorFolder";
}

// Gives the whole text when the character is absent and an empty string when it comes last.
std::string after_last(std::string_view text, char c) {
  const auto cut = text.rfind(c);
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

}  // namespace

// Reads the first object record of the asset registry and turns it into JSON. A failed read gives
// an empty optional instead of an error, so a package with unreadable registry data can still
// deliver its thumbnail.
std::optional<Json> read_level_metadata(const PackageSummary& summary) {
  PackageCursor c = summary.cursor;
  c.seek(static_cast<std::uint64_t>(static_cast<std::int64_t>(summary.asset_registry_offset)));
  if (summary.file_version_4 >= 521 && !c.read_i64()) return std::nullopt;
  if (!c.read_i32()) return std::nullopt;  // the object count, not consulted
  auto path = c.read_fstring();
  // Each read runs only if the one before succeeded; otherwise the earlier error is carried along,
  // and the single test below covers all three.
  auto cls = path ? c.read_fstring() : path;
  auto tag_count =
      cls ? c.read_i32() : PackageResult<std::int32_t>(std::unexpected(error(Kind::Read)));
  if (!path || !cls || !tag_count || *tag_count < 0) return std::nullopt;
  std::map<std::string, std::string> tags;
  // The count is not compared with the data size, but a tag takes at least eight bytes, so an
  // inflated count ends in a failed read.
  for (std::int32_t i = 0; i < *tag_count; ++i) {
    auto key = c.read_fstring();
    if (!key) return std::nullopt;
    auto value = c.read_fstring();
    if (!value) return std::nullopt;
    // Empty keys and values are dropped; for a repeated key the last value wins.
    if (!key->empty() && !value->empty()) tags[*key] = *value;
  }
  const auto imports = package_import_names(summary);
  const bool folder = is_actor_folder_class(*cls);
  const bool in_level = path->find(":PersistentLevel.") != std::string::npos;
  const auto tag = [&](const char* key) -> std::string {
    auto it = tags.find(key);
    return it == tags.end() ? std::string() : it->second;
  };
  Json out = Json::object();
  const bool has_descriptor = tags.contains("ActorMetaData");
  if (has_descriptor || (in_level && !folder)) out["is_actor"] = true;
  // An undecodable descriptor leaves "actor" out, while "is_actor" above stays set.
  if (has_descriptor && summary.saved_by.major >= 5) {
    if (auto actor = actor_descriptor(tags["ActorMetaData"], *cls, imports, tags))
      out["actor"] = std::move(*actor);
  }
  out["object_class"] = *cls;
  out["object_path"] = *path;
  std::optional<std::string> label;
  // An explicit actor label comes first. Folders then try their own label, the last part of the
  // outer package name and a fixed text; actors fall back to the object's name in the path.
  if (!tag("ActorLabel").empty()) {
    label = tag("ActorLabel");
  } else if (folder) {
    if (!tag("FolderLabel").empty()) {
      label = tag("FolderLabel");
    } else if (auto outer = after_last(tag("OuterPackageName"), '/'); !outer.empty()) {
      label = outer;
    } else {
      label = "Unnamed folder";
    }
  } else if (has_descriptor || in_level) {
    std::string last = after_last(*path, '.');
    // Cuts the unique suffix: a path ending in ".Lamp_UAID_0A1B" gives the label "Lamp".
    if (auto uaid = last.find("_UAID_"); uaid != std::string::npos) last.resize(uaid);
    if (!last.empty()) label = last;
  }
  if (label) out["actor_label"] = *label;
  if (folder && !tags.empty() && tag("FolderIsDeleted") == "1") out["folder_deleted"] = true;
  if (!tags.empty()) {
    Json t = Json::object();
    for (const auto& [k, v] : tags) t[k] = v;
    out["tags"] = std::move(t);
  }
  if (!imports.empty()) out["imports"] = imports;
  return out;
}

namespace {

// Collects the offsets from the thumbnail table, then returns the first picture that has usable
// data. An empty optional means that the package has no thumbnail, while an error means a broken
// table or a picture that would not decode.
core::ExtractResult<std::optional<img::Image>> package_thumbnail(const PackageSummary& summary) {
  if (summary.thumbnail_table_offset <= 0) return std::nullopt;
  PackageCursor c = summary.cursor;
  c.seek(static_cast<std::uint64_t>(summary.thumbnail_table_offset));
  auto iter_failed = [](const PackageError& e) {
    return std::unexpected(ExtractError::failed("thumbnail iter: " + e.message()));
  };
  auto count = c.read_i32();
  if (!count) return iter_failed(count.error());
  // A negative count becomes enormous, but the loop stops at the first read past the end. The
  // vector grows entry by entry, so the count does not size an allocation.
  const std::uint64_t entries = static_cast<std::uint64_t>(static_cast<std::int64_t>(*count));
  std::vector<std::int32_t> offsets;
  for (std::uint64_t i = 0; i < entries; ++i) {
    auto cls = c.read_fstring();
    if (!cls) return iter_failed(cls.error());
    auto object = c.read_fstring();
    if (!object) return iter_failed(object.error());
    auto offset = c.read_i32();
    if (!offset) return iter_failed(offset.error());
    offsets.push_back(*offset);
  }
  // An entry with no data, or with data reaching past the end, is passed over; a decoding failure
  // further down ends the search with an error instead.
  for (const std::int32_t offset : offsets) {
    PackageCursor t = summary.cursor;
    t.seek(static_cast<std::uint64_t>(static_cast<std::int64_t>(offset)));
    auto width = t.read_i32();
    auto height = width ? t.read_i32() : width;
    auto size = height ? t.read_i32() : height;
    if (!size || *size <= 0) continue;
    auto data = t.read_exact(static_cast<std::uint64_t>(*size));
    if (!data) continue;
    const std::int64_t w = *width, h = *height;
    img::Result<img::Image> decoded = std::unexpected(img::ImageError{});
    // The height's sign and the data size select the format. A negative height marks an encoded
    // picture with red and blue exchanged. Otherwise a size of exactly width * height * 4 means
    // raw pixels, such as 262144 bytes for 256 by 256, and other sizes are decoded with their
    // channels as they are.
    if (h < 0) {
      decoded = img::decode(*data);
      if (decoded) {
        img::Image& im = *decoded;
        if (im.layout != img::Layout::Rgb8 && im.layout != img::Layout::Rgba8)
          im = img::to_rgba8(im);
        const std::size_t step = im.layout == img::Layout::Rgb8 ? 3 : 4;
        for (std::size_t i = 0; i + 2 < im.pixels.size(); i += step)
          std::swap(im.pixels[i], im.pixels[i + 2]);
      }
    } else if (w >= 0 && w * h * 4 == *size) {
      if (!img::checked_buffer_size(std::uint64_t(w), std::uint64_t(h), img::Layout::Rgba8))
        return std::unexpected(ExtractError::failed("failed to create image buffer"));
      img::Image im{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                    img::Layout::Rgba8, std::vector<std::uint8_t>(data->begin(), data->end())};
      // Raw pixels are stored blue first; alpha stays in place.
      for (std::size_t i = 0; i + 3 < im.pixels.size(); i += 4)
        std::swap(im.pixels[i], im.pixels[i + 2]);
      decoded = std::move(im);
    } else {
      decoded = img::decode(*data);
    }
    if (!decoded)
      return std::unexpected(ExtractError::failed("thumb decode: " + decoded.error().message));
    return std::optional<img::Image>(std::move(*decoded));
  }
  return std::nullopt;
}

}  // namespace

// Either part is enough for success. A thumbnail error fails the whole extraction even when
// metadata could be read, whereas missing metadata matters only if there is no thumbnail either.
core::ExtractResult<core::Extraction> DravelPackageExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view,
    std::string_view) const {
  auto summary = read_package_summary(bytes);
  if (!summary)
    return std::unexpected(ExtractError::failed("dasset parse: " + summary.error().message()));
  auto image = package_thumbnail(*summary);
  if (!image) return std::unexpected(image.error());
  core::Extraction out;
  if (*image) {
    img::Image im = std::move(**image);
    if (img::bytes_per_sample(im.layout) != 1) im = img::to_rgba8(im);
    // Pictures are only shrunk; one already within max_size on both sides keeps its dimensions.
    if (im.width > max_size || im.height > max_size) {
      const auto size = img::fit_within(im.width, im.height, max_size, max_size);
      auto scaled = img::resize(im, size.width, size.height, img::Filter::Area);
      if (!scaled)
        return std::unexpected(ExtractError::failed("WebP encode: " + scaled.error().message));
      im = std::move(*scaled);
    }
    auto webp = img::encode_webp_lossless(im);
    if (!webp) return std::unexpected(ExtractError::failed("WebP encode: " + webp.error().message));
    out.thumbnail = core::Thumbnail{std::move(*webp), "webp", im.width, im.height};
  }
  out.metadata = read_level_metadata(*summary);
  if (!out.thumbnail && !out.metadata)
    return std::unexpected(ExtractError::failed("no thumbnail or metadata"));
  return out;
}

}  // namespace qm2::file_metadata
