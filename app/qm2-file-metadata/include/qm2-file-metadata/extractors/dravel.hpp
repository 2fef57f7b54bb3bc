#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

// Why a package could not be read; `message()` is the user's text.
struct PackageError {
  enum class Kind {
    NotAPackage,
    UnsupportedLegacyVersion,
    UnsupportedVersion4,
    UnsupportedVersion5,
    Unversioned,
    Read,
    Seek,
    BadString
  };
  Kind kind;
  std::string detail;  // the value or the underlying failure's text
  std::string message() const;
};

template <class T>
using PackageResult = std::expected<T, PackageError>;

// The whole package in memory and a read position. Little-endian; a seek only moves the
// position, so a position past the end fails at the next read.
class PackageCursor {
 public:
  PackageCursor() = default;
  explicit PackageCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t position() const { return pos_; }
  void seek(std::uint64_t pos) { pos_ = pos; }
  // Moves on by `n` bytes; Seek when the position would overflow.
  PackageResult<void> skip(std::uint64_t n);
  std::uint64_t remaining() const { return pos_ >= bytes_.size() ? 0 : bytes_.size() - pos_; }

  PackageResult<std::uint8_t> read_u8();
  PackageResult<std::uint16_t> read_u16();
  PackageResult<std::int32_t> read_i32();
  PackageResult<std::uint32_t> read_u32();
  PackageResult<std::int64_t> read_i64();
  PackageResult<std::span<const std::uint8_t>> read_exact(std::uint64_t n);
  // A length-prefixed package string (8-bit UTF-8 or UTF-16LE, NUL-terminated).
  PackageResult<std::string> read_fstring();

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

struct NameRef {
  std::int32_t index = 0;
  std::int32_t number = 0;
  friend bool operator==(const NameRef&, const NameRef&) = default;
};

struct PackageImport {
  NameRef class_package;
  NameRef class_name;
  std::int32_t outer_index = 0;
  NameRef object_name;
  std::optional<NameRef> package_name;
  bool import_optional = false;
};

struct EngineVersion {
  std::uint16_t major = 0, minor = 0, patch = 0;
  std::uint32_t changelist = 0;
  bool licensee = false;
  std::string branch;
};

struct PackageSummary {
  std::int32_t legacy_file_version = 0;
  std::int32_t file_version_4 = 0;
  std::int32_t file_version_5 = 0;  // 999 when the file has none
  std::int32_t licensee_version = 0;
  std::int32_t total_header_size = 0;
  std::string package_name;
  std::uint32_t package_flags = 0;
  bool has_editor_data = false;
  std::int32_t name_count = 0, name_offset = 0;
  std::int32_t export_count = 0, export_offset = 0;
  std::int32_t import_count = 0, import_offset = 0;
  std::int32_t thumbnail_table_offset = 0;
  EngineVersion saved_by;
  EngineVersion compatible;
  std::int32_t asset_registry_offset = 0;
  std::int64_t bulk_data_start = 0;
  std::vector<std::string> names;
  std::vector<PackageImport> imports;
  PackageCursor cursor;
};

// The package summary with its name and import tables. Its cursor reads `bytes`, which must
// outlive it.
PackageResult<PackageSummary> read_package_summary(std::span<const std::uint8_t> bytes);

// The object names of the package imports ("Chair", "Chair_2" for number 3), in order.
std::vector<std::string> package_import_names(const PackageSummary& summary);

// The rotator (roll, pitch, yaw) in degrees of a unit quaternion.
struct Rotator {
  double roll, pitch, yaw;
};
Rotator quat_to_rotator(double x, double y, double z, double w);

// The asset-registry description of the package's first object: class, path, actor
// descriptor (location, rotation, scale, label, folder, the asset it refers to), display
// label, deleted-folder flag, tags and package imports. None when the section is unreadable.
std::optional<core::Json> read_level_metadata(const PackageSummary& summary);

// Game-engine asset and level packages: the embedded thumbnail and the level/actor metadata.
// Errors: "dasset parse: " + the summary's failure, "thumbnail iter: ", "thumb decode: ",
// "failed to create image buffer", "WebP encode: ", "no thumbnail or metadata".
class DravelPackageExtractor final : public core::Extractor {
 public:
  std::vector<std::string> extensions() const override { return {"dasset", "dmap"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;
};

}  // namespace qm2::file_metadata
