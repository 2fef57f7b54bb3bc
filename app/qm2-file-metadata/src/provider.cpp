/*
 * Keeps a cache of thumbnails and metadata in SQL tables plus image files named by their SHA-256.
 * A lookup reads the render row for a content key and resolution; on a miss it runs the registered
 * extractors, stores their result and reads the row again. Renders and overrides share images by
 * hash, so an image is released once neither table refers to it. Database work runs under
 * connection_mutex_, extraction outside it, and in_flight_ makes later callers wait for an
 * extraction already running. Methods that take the connection mutex call one another only before
 * taking it.
 */
#include "qm2-file-metadata/provider.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>

#include "facilities/image/image.hpp"
#include "facilities/sql/sql.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace fs = std::filesystem;
namespace img = facilities::image;
using core::json_text;

namespace {

namespace sql = facilities::sql;

ExtractError failed(std::string_view prefix, const sql::Error& e) {
  return ExtractError::failed(std::string(prefix) + e.message);
}

// A column read as text; NULL or a value of another type reads as none.
std::optional<std::string> column_text(const sql::Statement& st, int column) {
  auto v = st.optional_text(column);
  return v ? *v : std::nullopt;
}

// A column that yields no integer counts as 0, so callers that must tell NULL from 0 have to ask
// is_null first.
std::int64_t column_int(const sql::Statement& st, int column) {
  return st.integer(column).value_or(0);
}

// Writes two lower-case digits per byte, high half first: byte 0x1f gives "1f". A SHA-256 digest
// is 32 bytes, so the text has 64 characters, which store_image relies on when it cuts 2 and 32 of
// them for the path.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::optional<Json> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value. It then reads as
  // none, so a damaged metadata column behaves like an empty one.
  auto v = Json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The no-version text that clear_override binds: no stored version equals it.
const std::string kNoVersion = std::string("\0none", 5);

// Keys of x win over those of m: {"width":4,"a":1} with {"width":8} gives width 8 and a 1. If
// either is not an object, x replaces m whole. When neither gave anything but a metadata extractor
// exists, the result is an empty object, which is stored as "asked, nothing found" and differs
// from none.
std::optional<Json> merge_metadata(const std::optional<Json>& m, const std::optional<Json>& x,
                                   bool has_m) {
  if (m && x) {
    if (m->is_object() && x->is_object()) {
      Json out = *m;
      for (auto it = x->begin(); it != x->end(); ++it) out[it.key()] = it.value();
      return out;
    }
    return x;
  }
  if (x) return x;
  if (m) return m;
  if (has_m) return Json::object();
  return std::nullopt;
}

}  // namespace

std::size_t ExtractionKeyHash::operator()(const ExtractionKey& k) const {
  // The multipliers keep equal texts in two fields from cancelling out, as they would under a
  // plain xor.
  std::hash<std::string> h;
  return h(k.label) ^ (h(k.content_key) * 31) ^ (h(k.resolution) * 131);
}

std::pair<std::string, std::string> extraction_key(const ContentRef& content) {
  // The label keeps a working copy and a blob with the same key text apart in in_flight_. Render
  // rows are looked up by content key and resolution, without it.
  return {content.kind() == ContentRef::Kind::WorkingCopy ? "working_copy" : "blob_id",
          content.content_key()};
}

// None means missing or unreadable. Something that exists but is not a regular file gives 0, so
// callers that merely test for presence still see it as there.
std::optional<std::uint64_t> ImageFiles::size_of(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) return 0;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

std::error_code ImageFiles::create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec;
}

// Writes a temporary file beside the target, flushes it and renames it over the target, so a
// reader sees the old file or the whole new one. The temporary file shares the target's folder
// because a rename cannot cross file systems. On failure the temporary file is unlinked and the
// old target is left as it was.
std::error_code ImageFiles::write_replace(const fs::path& path,
                                          std::span<const std::uint8_t> bytes) {
  // One generator per thread needs no lock. If two writers still draw the same name, O_EXCL makes
  // the later open fail instead of letting both write into one file.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path tmp = path.string() + ".tmp." + std::to_string(rng());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so done moves on by what was accepted. An
    // interrupted call is retried from the same place.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error number is saved first, because close and unlink may overwrite errno.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}

// Removing a file that is already gone is not an error here; fs::remove leaves the error code
// clear.
std::error_code ImageFiles::remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec;
}

// Turns anything an extractor throws into an error value, so a file that breaks its decoder fails
// like any other refused file and the callers need no handler of their own.
ExtractResult<Extraction> run_extractor(const core::Extractor& extractor,
                                        std::span<const std::uint8_t> bytes, std::uint32_t max_size,
                                        std::string_view extension, std::string_view path) {
  try {
    return extractor.extract(bytes, max_size, extension, path);
  } catch (...) {
    return std::unexpected(ExtractError::panicked());
  }
}

// Operations that run with the connection mutex already held.
struct MetadataProvider::Locked {
  MetadataProvider& p;
  sql::Connection& db;

  // Writes the file before the row, so a row inserted here names a file already in place. Returns
  // the hash, under which renders and overrides refer to the image. The same bytes in the same
  // format reach the same file, so storing them again reuses it.
  ExtractResult<std::string> store_image(const Thumbnail& thumb) {
    const std::string sha = sha256_hex(thumb.bytes);
    const fs::path dir = p.files_root_ / sha.substr(0, 2);
    if (auto ec = p.options_.files->create_directories(dir))
      return std::unexpected(ExtractError::io(ec));
    // A hash starting with "ab12" goes to ab/ab12..., using its first 32 digits and the format as
    // extension. The row keeps this path relative, and readers join it to files_root_ again.
    const fs::path file = dir / (sha.substr(0, 32) + "." + thumb.format);
    const auto existing = p.options_.files->size_of(file);
    // A file of another size is what a crash mid-write left behind: write it again.
    if (!existing || *existing != thumb.bytes.size()) {
      if (auto ec = p.options_.files->write_replace(file, thumb.bytes))
        return std::unexpected(ExtractError::io(ec));
    }
    // Taken from the look before the write: a file that was absent is charged to total_bytes,
    // while a reused or rewritten one is not, so the same picture stored twice counts once.
    const bool new_file = !existing.has_value();
    const std::string rel = sha.substr(0, 2) + "/" + sha.substr(0, 32) + "." + thumb.format;
    {
      // The picture may have its row already from another render or override; OR IGNORE leaves
      // that row as it is.
      auto st = db.prepare(
          "INSERT OR IGNORE INTO images (sha, rel_path, width, height, byte_size)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!st) return std::unexpected(failed("insert image: ", st.error()));
      st->bind(1, sha)
          .bind(2, rel)
          .bind(3, std::int64_t{thumb.width})
          .bind(4, std::int64_t{thumb.height});
      st->bind(5, static_cast<std::int64_t>(thumb.bytes.size()));
      if (auto r = st->run(); !r) return std::unexpected(failed("insert image: ", r.error()));
    }
    if (new_file) {
      auto st = db.prepare("UPDATE cache_meta SET total_bytes = total_bytes + ?1 WHERE id = 1");
      if (!st) return std::unexpected(failed("charge image: ", st.error()));
      st->bind(1, static_cast<std::int64_t>(thumb.bytes.size()));
      if (auto r = st->run(); !r) return std::unexpected(failed("charge image: ", r.error()));
    }
    return sha;
  }

  // Clamped at zero: taking 500 from 300 leaves 0. evict casts the counter to unsigned, where a
  // negative total would look enormous and drop the renders.
  ExtractResult<void> lower_counter(std::int64_t bytes) {
    auto st =
        db.prepare("UPDATE cache_meta SET total_bytes = MAX(0, total_bytes - ?1) WHERE id = 1");
    if (!st) return std::unexpected(failed("release image: ", st.error()));
    st->bind(1, bytes);
    if (auto r = st->run(); !r) return std::unexpected(failed("release image: ", r.error()));
    return {};
  }

  // Deletes the image unless a render or override still refers to it. The caller must have deleted
  // or repointed its own row beforehand, or the check finds that row and the image stays.
  ExtractResult<void> release_image(const std::string& sha) {
    {
      auto st = db.prepare(
          "SELECT EXISTS(SELECT 1 FROM renders   WHERE image_sha = ?1)\n"
          "                 OR EXISTS(SELECT 1 FROM overrides WHERE image_sha = ?1)");
      if (!st) return std::unexpected(failed("image refs: ", st.error()));
      st->bind(1, sha);
      auto row = st->step();
      if (!row) return std::unexpected(failed("image refs: ", row.error()));
      if (*row && column_int(*st, 0) != 0) return {};
    }
    std::string rel;
    std::int64_t size = 0;
    {
      auto st = db.prepare("SELECT rel_path, byte_size FROM images WHERE sha = ?1");
      if (!st) return std::unexpected(failed("read image: ", st.error()));
      st->bind(1, sha);
      auto row = st->step();
      if (!row) return std::unexpected(failed("read image: ", row.error()));
      // No row means the image was released already, so passing the same hash twice does no harm.
      // clear_override may do this when several resolutions share a picture.
      if (!*row) return {};
      rel = column_text(*st, 0).value_or("");
      size = column_int(*st, 1);
    }
    const fs::path file = p.files_root_ / rel;
    // The file goes before its row. If removal fails, the row is still there, with its size still
    // counted, and a later release can try again. A file that has already vanished does not stop
    // the row from going.
    if (p.options_.files->size_of(file)) {
      if (auto ec = p.options_.files->remove(file)) return std::unexpected(ExtractError::io(ec));
    }
    {
      auto st = db.prepare("DELETE FROM images WHERE sha = ?1");
      if (!st) return std::unexpected(failed("delete image: ", st.error()));
      st->bind(1, sha);
      if (auto r = st->run(); !r) return std::unexpected(failed("delete image: ", r.error()));
    }
    return lower_counter(size);
  }

  // Builds the path from the row without looking at the disk. Callers that need the file to exist
  // check with size_of afterwards.
  ExtractResult<std::optional<fs::path>> image_path(const std::string& sha) {
    auto st = db.prepare("SELECT rel_path FROM images WHERE sha = ?1");
    if (!st) return std::unexpected(failed("image path: ", st.error()));
    st->bind(1, sha);
    auto row = st->step();
    if (!row) return std::unexpected(failed("image path: ", row.error()));
    if (!*row) return std::optional<fs::path>();
    return std::optional<fs::path>(p.files_root_ / column_text(*st, 0).value_or(""));
  }

  // An empty result means there is no usable row: either none was found, or its image file was
  // missing and the row has been dropped. A result without an image is still a hit and may carry
  // metadata or the text of an extraction error.
  ExtractResult<std::optional<CachedRender>> read_render(const std::string& key,
                                                         const std::string& resolution) {
    std::optional<std::string> sha;
    std::optional<std::string> rel;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<Json> metadata;
    std::optional<std::string> error;
    {
      // A table without the error column gets a literal NULL in its place, so column 5 can be read
      // in both cases. The LEFT JOIN keeps renders that have no image.
      auto st = db.prepare(std::string("SELECT r.image_sha, i.rel_path, i.width, i.height, "
                                       "r.metadata, ") +
                           (p.render_errors_ ? "r.error" : "NULL") +
                           "\n"
                           "                   FROM renders r LEFT JOIN images i ON i.sha = "
                           "r.image_sha\n"
                           "                  WHERE r.content_key = ?1 AND r.resolution = ?2");
      if (!st) return std::unexpected(failed("read render: ", st.error()));
      st->bind(1, key).bind(2, resolution);
      auto row = st->step();
      if (!row) return std::unexpected(failed("read render: ", row.error()));
      if (!*row) return std::optional<CachedRender>();
      sha = column_text(*st, 0);
      rel = column_text(*st, 1);
      width = st->is_null(2) ? 0 : column_int(*st, 2);
      height = st->is_null(3) ? 0 : column_int(*st, 3);
      metadata = parse_json(column_text(*st, 4));
      error = column_text(*st, 5);
    }
    if (!sha || !rel)
      return std::optional<CachedRender>(CachedRender{std::nullopt, metadata, 0, 0, error});
    const fs::path file = p.files_root_ / *rel;
    if (p.options_.files->size_of(file)) {
      return std::optional<CachedRender>(CachedRender{
          file, metadata, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
    }
    // The image file is gone: drop the render so the caller extracts again.
    {
      auto st = db.prepare("DELETE FROM renders WHERE content_key = ?1 AND resolution = ?2");
      if (!st) return std::unexpected(failed("drop stale render: ", st.error()));
      st->bind(1, key).bind(2, resolution);
      if (auto r = st->run(); !r) return std::unexpected(failed("drop stale render: ", r.error()));
    }
    // The size has to be read before the image row goes, as the counter is lowered by it. Errors
    // in this clean-up are passed over: the render row is already gone, and the caller sees a
    // plain miss.
    std::int64_t size = 0;
    if (auto st = db.prepare("SELECT byte_size FROM images WHERE sha = ?1")) {
      st->bind(1, *sha);
      if (auto row = st->step(); row && *row) size = column_int(*st, 0);
    }
    if (auto st = db.prepare("DELETE FROM images WHERE sha = ?1")) {
      st->bind(1, *sha);
      // Fails while another row still refers to the image (foreign keys); then it stays.
      if (auto r = st->run(); r && db.changes() > 0) (void)lower_counter(size);
    }
    return std::optional<CachedRender>();
  }

  // Deletes renders, longest unused first, until the byte total is within budget. Overrides are
  // not touched. An image shared with an override or another render frees nothing when one of its
  // renders goes, so the total can still be above budget once the list is used up.
  ExtractResult<void> evict() {
    auto read_counter = [&]() -> std::expected<std::int64_t, sql::Error> {
      auto st = db.prepare("SELECT total_bytes FROM cache_meta WHERE id = 1");
      if (!st) return std::unexpected(st.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      return *row ? column_int(*st, 0) : 0;
    };
    const auto over = [&](std::int64_t total) {
      return static_cast<std::uint64_t>(total) > p.options_.byte_budget;
    };
    auto total = read_counter();
    if (!total) return std::unexpected(failed("read counter: ", total.error()));
    if (!over(*total)) return {};
    struct Item {
      std::string key, resolution;
      std::optional<std::string> sha;
    };
    // The list is read to its end, and its statement closed, before rows of the same table are
    // deleted. A failed read just shortens the list.
    std::vector<Item> items;
    {
      auto st = db.prepare(
          "SELECT content_key, resolution, image_sha FROM renders\n"
          "                      ORDER BY used_at ASC");
      if (!st) return std::unexpected(failed("eviction query: ", st.error()));
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        auto key = column_text(*st, 0);
        auto res = column_text(*st, 1);
        if (!key || !res) continue;
        items.push_back({*key, *res, column_text(*st, 2)});
      }
    }
    for (const auto& item : items) {
      // The counter is read afresh for each item, since a release may free nothing. With a budget
      // of 100 and a total of 130, two items of 20 bring it to 110 and then 90, and the third item
      // stays.
      auto now_total = read_counter();
      if (!now_total || !over(*now_total)) return {};
      auto st = db.prepare("DELETE FROM renders WHERE content_key = ?1 AND resolution = ?2");
      if (!st) return std::unexpected(failed("evict: ", st.error()));
      st->bind(1, item.key).bind(2, item.resolution);
      if (auto r = st->run(); !r) return std::unexpected(failed("evict: ", r.error()));
      if (item.sha) {
        if (auto r = release_image(*item.sha); !r) return r;
      }
    }
    return {};
  }

  // Version "" names the entry not bound to a committed address. The prefix is put in front of
  // database errors, so each caller's failures can be told apart.
  ExtractResult<std::optional<std::string>> override_sha(const OverrideTarget& target,
                                                         std::string_view version,
                                                         const Resolution& resolution,
                                                         std::string_view prefix) {
    auto st = db.prepare(
        "SELECT image_sha FROM overrides\n"
        "                  WHERE project = ?1 AND rel_path = ?2 AND version = ?3 AND "
        "resolution = ?4");
    if (!st) return std::unexpected(failed(prefix, st.error()));
    st->bind(1, target.project_text())
        .bind(2, target.normalized_path())
        .bind(3, version)
        .bind(4, resolution.text());
    auto row = st->step();
    if (!row) return std::unexpected(failed(prefix, row.error()));
    if (!*row) return std::optional<std::string>();
    return column_text(*st, 0);
  }
};

MetadataProvider::MetadataProvider(fs::path files_root, CacheConnection connection,
                                   std::shared_ptr<const core::ExtractorRegistry> registry,
                                   ProviderOptions options)
    : files_root_(std::move(files_root)),
      connection_(std::move(connection)),
      registry_(std::move(registry)),
      options_(std::move(options)) {
  // With these defaults in place, the other methods use files and registry without testing for
  // null.
  if (!options_.files) options_.files = std::make_shared<ImageFiles>();
  if (!registry_) registry_ = std::make_shared<core::ExtractorRegistry>();
  // Remembers whether renders has an error column; the queries that touch that column choose their
  // SQL by this flag, so it must be set before the first of them runs.
  render_errors_ = add_render_error_column(connection_);
}

MetadataProvider::~MetadataProvider() = default;

// The line is printed as given, so callers that want a line break must add it themselves, as those
// below do.
void MetadataProvider::diagnose(std::string_view line) const {
  if (options_.diagnostics) {
    options_.diagnostics(line);
  } else {
    std::cerr << line << std::flush;
  }
}

// Both clocks are cut off at zero, so stored times are not negative. The injected clock takes the
// place of the system one when it is set.
std::int64_t MetadataProvider::now() const {
  if (options_.now_seconds) return std::max<std::int64_t>(0, options_.now_seconds());
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, s.count());
}

// Inserts or updates the row for this content and resolution, then releases the image it no longer
// uses and trims the cache. Returns the path of the image passed in, or an empty path when there
// was no thumbnail or its image row did not survive the trimming.
ExtractResult<fs::path> MetadataProvider::store_render(const ContentRef& content,
                                                       const Resolution& resolution,
                                                       const std::optional<Thumbnail>& thumbnail,
                                                       const std::optional<Json>& metadata,
                                                       const std::optional<std::string>& error) {
  const std::string key = content.content_key();
  const std::string kind(content.content_kind());
  const std::string res = resolution.text();
  std::optional<std::string> meta_text;
  if (metadata) meta_text = json_text(*metadata);
  std::lock_guard lock(connection_mutex_);
  Locked l{*this, connection_.sql()};
  // Read before the upsert overwrites it, because afterwards nothing says which image the row used
  // to hold.
  std::optional<std::string> old_sha;
  {
    auto st =
        l.db.prepare("SELECT image_sha FROM renders WHERE content_key = ?1 AND resolution = ?2");
    if (!st) return std::unexpected(failed("read render: ", st.error()));
    st->bind(1, key).bind(2, res);
    auto row = st->step();
    if (!row) return std::unexpected(failed("read render: ", row.error()));
    if (*row) old_sha = column_text(*st, 0);
  }
  std::optional<std::string> new_sha;
  if (thumbnail) {
    auto sha = l.store_image(*thumbnail);
    if (!sha) return std::unexpected(sha.error());
    new_sha = *sha;
  }
  {
    // The error is the latest extraction's, kept only while the row has no image.
    auto st = l.db.prepare(
        render_errors_
            ? "INSERT INTO renders (content_key, content_kind, resolution, image_sha, metadata,\n"
              "                                  created_at, used_at, error)\n"
              "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)\n"
              "             ON CONFLICT(content_key, resolution) DO UPDATE SET\n"
              "                 image_sha = COALESCE(excluded.image_sha, renders.image_sha),\n"
              "                 metadata  = COALESCE(excluded.metadata,  renders.metadata),\n"
              "                 used_at   = excluded.used_at,\n"
              "                 error     = CASE WHEN COALESCE(excluded.image_sha, "
              "renders.image_sha)\n"
              "                                 IS NULL THEN excluded.error END"
            : "INSERT INTO renders (content_key, content_kind, resolution, image_sha, metadata,\n"
              "                                  created_at, used_at)\n"
              "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)\n"
              "             ON CONFLICT(content_key, resolution) DO UPDATE SET\n"
              "                 image_sha = COALESCE(excluded.image_sha, renders.image_sha),\n"
              "                 metadata  = COALESCE(excluded.metadata,  renders.metadata),\n"
              "                 used_at   = excluded.used_at");
    if (!st) return std::unexpected(failed("insert render: ", st.error()));
    // Value 6 fills both created_at and used_at on insert; on conflict only used_at moves. A null
    // image or null metadata leaves the stored one in place through COALESCE, so a pass that
    // yields metadata alone does not wipe an earlier picture.
    st->bind(1, key).bind(2, kind).bind(3, res).bind(4, new_sha).bind(5, meta_text).bind(6, now());
    if (render_errors_) st->bind(7, new_sha ? std::nullopt : error);
    if (auto r = st->run(); !r) return std::unexpected(failed("insert render: ", r.error()));
  }
  // If the row went from image A to B, A is released here unless something else uses it. With no
  // new image the row still holds A, so release_image finds the reference and leaves it.
  if (old_sha && (!new_sha || *old_sha != *new_sha)) {
    if (auto r = l.release_image(*old_sha); !r) return std::unexpected(r.error());
  }
  // Runs after the row is written, with a fresh used_at that puts it late in the eviction order.
  // It can still go if dropping older renders does not bring the total within budget.
  if (auto r = l.evict(); !r) return std::unexpected(r.error());
  if (!new_sha) return fs::path();
  auto path = l.image_path(*new_sha);
  if (!path) return std::unexpected(path.error());
  return path->value_or(fs::path());
}

// Reads the render and moves it to the late end of the eviction order by renewing used_at. A
// failed renewal is ignored, since the hit itself is still good. A miss leaves the table's times
// alone.
ExtractResult<std::optional<CachedRender>> MetadataProvider::read_render_and_touch(
    const ContentRef& content, const Resolution& resolution) {
  const std::string key = content.content_key();
  const std::string res = resolution.text();
  std::lock_guard lock(connection_mutex_);
  Locked l{*this, connection_.sql()};
  auto hit = l.read_render(key, res);
  if (hit && *hit) {
    if (auto st = l.db.prepare(
            "UPDATE renders SET used_at = ?1 WHERE content_key = ?2 AND resolution = ?3")) {
      st->bind(1, now()).bind(2, key).bind(3, res);
      (void)st->run();
    }
  }
  return hit;
}

// The metadata extractor runs first and its failure is swallowed. Then a file that can serve as
// its own thumbnail is passed through unchanged, and otherwise the thumbnail extractor decodes it.
// Neither the connection mutex nor the in-flight mutex is held while this runs for
// extract_and_store.
ExtractResult<Extraction> MetadataProvider::run_extraction(const Resolution& resolution,
                                                           ContentLoader loader,
                                                           std::string_view extension,
                                                           std::string_view path) {
  const std::string lower = core::ascii_lower(extension);
  const auto t = registry_->thumbnail_extractor_for(lower);
  const auto m = registry_->metadata_extractor_for(lower);
  // Checked before the loader is called, so an extension without extractors costs no file read.
  if (!t && !m) return std::unexpected(ExtractError::unsupported());
  auto bytes = loader();
  if (!bytes) return std::unexpected(bytes.error());
  const std::uint32_t max_size = resolution.pixel_size();
  std::optional<Json> m_meta;
  if (m) {
    if (auto r = run_extractor(*m, *bytes, max_size, extension, path); r && r->metadata)
      m_meta = r->metadata;
  }
  std::optional<Thumbnail> pass;
  // An avif file passes through without its header being read, which is why its width and height
  // stay 0. At low resolution one of more than 8,388,608 bytes is not passed through and goes on
  // to the thumbnail extractor, if there is one.
  if (lower == "avif") {
    if (!(resolution.is_low() && bytes->size() > 8'388'608)) pass = Thumbnail{{}, "avif", 0, 0};
  } else if (!resolution.is_low() && (lower == "jpg" || lower == "jpeg" || lower == "png" ||
                                      lower == "gif" || lower == "webp")) {
    // Both sides must fit: at size 1024, a 1000 by 1024 picture passes and a 1025 by 10 one is
    // decoded and scaled instead. "jpeg" becomes "jpg" so that the same bytes get the same file
    // name under either extension.
    if (auto header = img::read_header(*bytes);
        header && header->width <= resolution.size && header->height <= resolution.size) {
      pass = Thumbnail{{}, lower == "jpeg" ? "jpg" : lower, header->width, header->height};
    }
  }
  // The bytes are moved only here, once the header and metadata have been read from them. The
  // thumbnail extractor further down needs them intact when there is no pass-through.
  if (pass) {
    pass->bytes = std::move(*bytes);
    std::optional<Json> meta = m_meta;
    if (m && !meta) meta = Json::object();
    return Extraction{std::move(pass), std::move(meta)};
  }
  if (t) {
    auto x = run_extractor(*t, *bytes, max_size, extension, path);
    if (!x) {
      // The facts read from the header stand, and so does the decoder's refusal of the file.
      if (m_meta) return Extraction{std::nullopt, m_meta, x.error().display()};
      return std::unexpected(x.error());
    }
    return Extraction{std::move(x->thumbnail), merge_metadata(m_meta, x->metadata, m != nullptr)};
  }
  // Just a metadata extractor exists at this point. If it found nothing, an empty object is stored
  // in place of none, which keeps later lookups from trying again.
  return Extraction{std::nullopt, m_meta ? m_meta : std::optional<Json>(Json::object())};
}

// Lets one caller extract for a given content and resolution while others wait and then read the
// stored row. A caller that waited gets metadata and error text but no thumbnail bytes, so callers
// that want the picture must read the render again. Failures are not stored.
ExtractResult<Extraction> MetadataProvider::extract_and_store(const ContentRef& content,
                                                              const Resolution& resolution,
                                                              ContentLoader loader,
                                                              std::string_view extension,
                                                              std::string_view path) {
  auto [label, key] = extraction_key(content);
  const ExtractionKey ekey{std::move(label), std::move(key), resolution.text()};
  // Shared ownership lets waiters go on using this object after finish has taken it out of the
  // table.
  auto mine = std::make_shared<Pending>();
  {
    std::unique_lock table(in_flight_mutex_);
    auto it = in_flight_.find(ekey);
    if (it != in_flight_.end()) {
      auto other = it->second;
      // The table must be unlocked before the wait: the running extraction needs in_flight_mutex_
      // in its finish step, and would otherwise block while this thread waits for it.
      table.unlock();
      if (options_.on_wait_for_other) options_.on_wait_for_other();
      std::unique_lock wait(other->mutex);
      other->cv.wait(wait, [&] { return other->done; });
      auto hit = read_render_and_touch(content, resolution);
      if (!hit) return std::unexpected(hit.error());
      // A row means the other caller succeeded. Without one its extraction or its store failed, so
      // this caller takes over and puts its own entry in the table, replacing one that another
      // waiter may have put there in the meantime.
      if (*hit) return Extraction{std::nullopt, (*hit)->metadata, (*hit)->error};
      std::lock_guard again(in_flight_mutex_);
      in_flight_[ekey] = mine;
    } else {
      in_flight_.emplace(ekey, mine);
    }
  }
  // Takes the entry out first and wakes the waiters second. The entry is erased only if it is
  // still this caller's own, since a waiter that took over may have replaced it. It has to run
  // after the store, because woken waiters go straight to the database.
  auto finish = [&] {
    {
      std::lock_guard table(in_flight_mutex_);
      auto it = in_flight_.find(ekey);
      if (it != in_flight_.end() && it->second == mine) in_flight_.erase(it);
    }
    std::lock_guard done(mine->mutex);
    mine->done = true;
    mine->cv.notify_all();
  };
  ExtractResult<Extraction> result = std::unexpected(ExtractError::unsupported());
  // Catches what the loader throws as well. An exception leaving here would skip finish, and
  // callers waiting on this key would stay blocked.
  try {
    result = run_extraction(resolution, std::move(loader), extension, path);
  } catch (...) {
    result = std::unexpected(ExtractError::panicked());
  }
  // A failed store is only reported: the caller still gets the extracted result, and the next
  // lookup misses and extracts again.
  if (result && (result->thumbnail || result->metadata)) {
    if (auto stored =
            store_render(content, resolution, result->thumbnail, result->metadata, result->error);
        !stored) {
      diagnose("[qm2-file-metadata] cache insert failed: " + stored.error().display() + "\n");
    }
  }
  finish();
  return result;
}

// A hit with complete metadata returns at once. A miss extracts and stores, and a hit with missing
// metadata or orientation gets just that filled in, keeping its image. The flag in the result is
// true when this call went through extraction and false when a cached render was found.
ExtractResult<RenderLookup> MetadataProvider::lookup_or_extract(const ContentRef& content,
                                                                const Resolution& resolution,
                                                                ContentLoader loader,
                                                                std::string_view extension,
                                                                std::string_view path) {
  auto hit = read_render_and_touch(content, resolution);
  if (!hit) return std::unexpected(hit.error());
  if (!*hit) {
    auto extracted = extract_and_store(content, resolution, std::move(loader), extension, path);
    if (!extracted) return std::unexpected(extracted.error());
    // The extraction holds bytes at best, not a path, and has no picture at all if another caller
    // did the work. The stored row supplies the image path in both cases.
    auto again = read_render_and_touch(content, resolution);
    if (!again) return std::unexpected(again.error());
    if (*again) return RenderLookup{(*again)->image, (*again)->metadata, true, extracted->error};
    // Reached when the store failed or the row is gone again; the metadata is still handed over,
    // without an image.
    return RenderLookup{std::nullopt, extracted->metadata, true, extracted->error};
  }
  const CachedRender& render = **hit;
  if (render.metadata && !needs_orientation_backfill(extension, render.metadata)) {
    return RenderLookup{render.image, render.metadata, false, render.error};
  }
  auto metadata = backfill_metadata(render, content, std::move(loader), extension, path);
  return RenderLookup{render.image, std::move(metadata), false, render.error};
}

// Metadata from a render of another resolution is good enough. If there is none, a full
// low-resolution extraction runs, so a thumbnail may be stored along the way.
ExtractResult<std::optional<Json>> MetadataProvider::metadata_or_extract(const ContentRef& content,
                                                                         ContentLoader loader,
                                                                         std::string_view extension,
                                                                         std::string_view path) {
  auto cached = metadata_of(content);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) return cached;
  auto extracted =
      extract_and_store(content, Resolution::low(), std::move(loader), extension, path);
  if (!extracted) return std::unexpected(extracted.error());
  return extracted->metadata;
}

// Looks up each content with one prepared statement. Contents without metadata, with unparsable
// metadata or with a failing read are left out of the map, so callers must test for presence. The
// comparison with 'low' yields 1 or 0, and descending order therefore prefers the low render's
// metadata.
ExtractResult<MetadataMap> MetadataProvider::metadata_batch(
    const std::vector<ContentRef>& contents) {
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare(
      "SELECT metadata FROM renders\n"
      "                  WHERE content_key = ?1 AND metadata IS NOT NULL\n"
      "                  ORDER BY resolution = 'low' DESC LIMIT 1");
  if (!st) return std::unexpected(failed("metadata batch: ", st.error()));
  MetadataMap out;
  out.reserve(contents.size());
  for (const auto& c : contents) {
    st->reset();
    st->bind(1, c.content_key());
    auto row = st->step();
    if (!row || !*row) continue;
    if (auto value = parse_json(column_text(*st, 0))) out.insert_or_assign(c, std::move(*value));
  }
  return out;
}

ExtractResult<std::optional<Json>> MetadataProvider::metadata_of(const ContentRef& content) {
  auto map = metadata_batch({content});
  if (!map) return std::unexpected(map.error());
  auto it = map->find(content);
  if (it == map->end()) return std::optional<Json>();
  return std::optional<Json>(std::move(it->second));
}

// Fills the rows of this content that have no metadata, at whatever resolution, and leaves the
// others alone. Matching no row is still a success.
ExtractResult<void> MetadataProvider::set_metadata_if_null(const ContentRef& content,
                                                           const Json& value) {
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare(
      "UPDATE renders SET metadata = ?2 WHERE content_key = ?1 AND metadata IS NULL");
  if (!st) return std::unexpected(failed("set metadata: ", st.error()));
  st->bind(1, content.content_key()).bind(2, json_text(value));
  if (auto r = st->run(); !r) return std::unexpected(failed("set metadata: ", r.error()));
  return {};
}

// Overwrites the metadata at all resolutions of this content, so the value passed must be
// complete: keys it lacks are lost.
ExtractResult<void> MetadataProvider::replace_metadata(const ContentRef& content,
                                                       const Json& value) {
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare("UPDATE renders SET metadata = ?2 WHERE content_key = ?1");
  if (!st) return std::unexpected(failed("replace metadata: ", st.error()));
  st->bind(1, content.content_key()).bind(2, json_text(value));
  if (auto r = st->run(); !r) return std::unexpected(failed("replace metadata: ", r.error()));
  return {};
}

// Reads the metadata again for a render that is already cached. Without an extractor or without
// bytes, the hit's own metadata comes back unchanged. Otherwise the new value is returned even if
// writing it fails.
std::optional<Json> MetadataProvider::backfill_metadata(const CachedRender& hit,
                                                        const ContentRef& content,
                                                        ContentLoader loader,
                                                        std::string_view extension,
                                                        std::string_view path) {
  const auto m = registry_->metadata_extractor_for(extension);
  if (!m) return hit.metadata;
  auto bytes = loader();
  if (!bytes) return hit.metadata;
  // Starting from an empty object means that a file with nothing to report is stored as {}, which
  // the next lookup accepts as metadata.
  Json value = Json::object();
  if (auto r = run_extractor(*m, *bytes, 256, extension, path); r && r->metadata)
    value = *r->metadata;
  // If the fresh metadata has a width but still no orientation, 1 is filled in. Otherwise the same
  // test would succeed on each later lookup and the file would be read again and again.
  if (needs_orientation_backfill(extension, value)) value["orientation"] = 1;
  // Existing metadata has to be replaced, as the null-only update would not touch it. Where the
  // hit had none, rows of other resolutions that have metadata keep theirs.
  auto written =
      hit.metadata ? replace_metadata(content, value) : set_metadata_if_null(content, value);
  if (!written)
    diagnose("[qm2-file-metadata] metadata backfill write failed: " + written.error().display() +
             "\n");
  return value;
}

// Applies to JPEG and TIFF extensions in any letter case. {"width":10} needs the backfill; {} does
// not, since without a width there was nothing measured to complete.
bool needs_orientation_backfill(std::string_view extension, const std::optional<Json>& metadata) {
  const std::string lower = core::ascii_lower(extension);
  if (lower != "jpg" && lower != "jpeg" && lower != "tif" && lower != "tiff") return false;
  return metadata && metadata->is_object() && metadata->contains("width") &&
         !metadata->contains("orientation");
}

namespace {

// Every render row of `?1` copied to `?2` with kind `?3`, last used at `?4`, its error with
// it where the table keeps errors; rows the target has already stay.
const char* copy_render_rows(bool with_errors) {
  return with_errors
             ? "INSERT OR IGNORE INTO renders\n"
               "                     (content_key, content_kind, resolution, image_sha, "
               "metadata, created_at, used_at, error)\n"
               "                 SELECT ?2, ?3, resolution, image_sha, metadata, created_at, ?4, "
               "error\n"
               "                   FROM renders WHERE content_key = ?1"
             : "INSERT OR IGNORE INTO renders\n"
               "                     (content_key, content_kind, resolution, image_sha, "
               "metadata, created_at, used_at)\n"
               "                 SELECT ?2, ?3, resolution, image_sha, metadata, created_at, ?4\n"
               "                   FROM renders WHERE content_key = ?1";
}

// A target key of "0" digits only names no content.
bool names_no_content(const std::string& key) {
  // "0000" qualifies; "0a" and the empty string do not.
  return !key.empty() && key.find_first_not_of('0') == std::string::npos;
}

}  // namespace

// Copies the source's rows to the targets in one transaction: if a copy fails, the earlier ones
// are rolled back too. The copies share the image by hash, so no file is written and total_bytes
// stays the same. A source without rows copies nothing and still succeeds.
ExtractResult<void> MetadataProvider::promote_render(const ContentRef& source,
                                                     const std::vector<ContentRef>& targets) {
  const std::string source_key = source.content_key();
  std::lock_guard lock(connection_mutex_);
  sql::Connection& db = connection_.sql();
  // The connection is shared, so the mutex must stay held until COMMIT or ROLLBACK; otherwise
  // statements of other methods would fall into this transaction.
  if (auto r = db.execute_batch("BEGIN"); !r) return std::unexpected(failed("tx: ", r.error()));
  for (const auto& target : targets) {
    const std::string key = target.content_key();
    if (names_no_content(key)) continue;
    auto st = db.prepare(copy_render_rows(render_errors_));
    std::expected<void, sql::Error> r;
    if (!st) {
      r = std::unexpected(st.error());
    } else {
      st->bind(1, source_key).bind(2, key).bind(3, target.content_kind()).bind(4, now());
      r = st->run();
    }
    if (!r) {
      (void)db.execute_batch("ROLLBACK");
      return std::unexpected(failed("promote render: ", r.error()));
    }
  }
  if (auto r = db.execute_batch("COMMIT"); !r) {
    (void)db.execute_batch("ROLLBACK");
    return std::unexpected(failed("commit promote: ", r.error()));
  }
  return {};
}

// Unlike promote_render, this commits what went well before a failing pair and then returns the
// error. A caller that sees an error must not assume that nothing was written.
ExtractResult<void> MetadataProvider::promote_render_pairs(
    const std::vector<std::pair<ContentRef, ContentRef>>& pairs) {
  std::lock_guard lock(connection_mutex_);
  sql::Connection& db = connection_.sql();
  if (auto r = db.execute_batch("BEGIN"); !r) return std::unexpected(failed("tx: ", r.error()));
  auto st = db.prepare(copy_render_rows(render_errors_));
  if (!st) {
    (void)db.execute_batch("ROLLBACK");
    return std::unexpected(failed("promote render: ", st.error()));
  }
  const std::int64_t used = now();
  std::optional<sql::Error> stopped;
  for (const auto& [source, target] : pairs) {
    const std::string key = target.content_key();
    if (names_no_content(key)) continue;
    // The statement is prepared once for the whole list and has to be reset before it can take new
    // values.
    st->reset();
    st->bind(1, source.content_key()).bind(2, key).bind(3, target.content_kind()).bind(4, used);
    if (auto r = st->run(); !r) {
      stopped = std::move(r.error());
      break;
    }
  }
  // A failed statement took back only its own rows: the pairs before it are kept.
  auto committed = db.execute_batch("COMMIT");
  // The failed copy is reported ahead of a failed commit. The rollback after a failed commit
  // leaves the connection ready for the next BEGIN.
  if (stopped) {
    if (!committed) (void)db.execute_batch("ROLLBACK");
    return std::unexpected(failed("promote render: ", *stopped));
  }
  if (!committed) {
    (void)db.execute_batch("ROLLBACK");
    return std::unexpected(failed("commit promote: ", committed.error()));
  }
  return {};
}

// Answer i belongs to contents[i], with repeated contents answered each time. A row counts even if
// it has no image or its file is missing, and asking does not renew used_at.
ExtractResult<std::vector<bool>> MetadataProvider::has_entries(
    const std::vector<ContentRef>& contents, const Resolution& resolution) {
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare(
      "SELECT 1 FROM renders WHERE content_key = ?1 AND resolution = ?2 LIMIT 1");
  if (!st) return std::unexpected(failed("has_entries: ", st.error()));
  std::vector<bool> out;
  out.reserve(contents.size());
  const std::string res = resolution.text();
  for (const auto& c : contents) {
    st->reset();
    st->bind(1, c.content_key()).bind(2, res);
    auto row = st->step();
    if (!row) return std::unexpected(failed("has_entries: ", row.error()));
    out.push_back(*row);
  }
  return out;
}

// Without a target the picture becomes the content's render. With one it goes to the overrides
// table under the project path, where evict does not delete it.
ExtractResult<fs::path> MetadataProvider::set_override(
    const ContentRef& content, const Resolution& resolution, Bytes image,
    const std::optional<OverrideTarget>& target) {
  // Decoding comes before any write, so bytes that are not a picture leave the cache as it was.
  auto decoded = img::decode(image);
  if (!decoded)
    return std::unexpected(
        ExtractError::failed("custom thumbnail decode: " + decoded.error().message));
  img::Image pixels = std::move(*decoded);
  // Layouts with wider samples are brought to RGBA8, so encode_thumbnail receives one byte per
  // sample.
  if (img::bytes_per_sample(pixels.layout) != 1) pixels = img::to_rgba8(pixels);
  auto thumb = encode_thumbnail(std::move(pixels), resolution.pixel_size());
  if (!thumb) return std::unexpected(thumb.error());
  // Must come before the lock below, as metadata_of takes the connection mutex itself. The
  // metadata goes into the new render row, so a picture set at one resolution keeps the facts
  // known from another.
  auto metadata = metadata_of(content);
  if (!metadata) return std::unexpected(metadata.error());
  if (!target) return store_render(content, resolution, *thumb, *metadata);
  std::lock_guard lock(connection_mutex_);
  Locked l{*this, connection_.sql()};
  auto previous = l.override_sha(*target, "", resolution, "read override: ");
  if (!previous) return std::unexpected(previous.error());
  auto sha = l.store_image(*thumb);
  if (!sha) return std::unexpected(sha.error());
  {
    auto st = l.db.prepare(
        "INSERT INTO overrides (project, rel_path, version, resolution, image_sha, created_at)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "             ON CONFLICT(project, rel_path, version, resolution)\n"
        "             DO UPDATE SET image_sha = excluded.image_sha, created_at = "
        "excluded.created_at");
    if (!st) return std::unexpected(failed("set override: ", st.error()));
    st->bind(1, target->project_text()).bind(2, target->normalized_path()).bind(3, "");
    st->bind(4, resolution.text()).bind(5, *sha).bind(6, now());
    if (auto r = st->run(); !r) return std::unexpected(failed("set override: ", r.error()));
  }
  // Done after the row points at the new image; earlier, release_image would still have found the
  // old reference. Setting the same picture again gives the same hash and releases nothing.
  if (*previous && **previous != *sha) {
    if (auto r = l.release_image(**previous); !r) return std::unexpected(r.error());
  }
  auto path = l.image_path(*sha);
  if (!path) return std::unexpected(path.error());
  return path->value_or(fs::path());
}

// Prefers the exact resolution and then the widest image, so a request for high is answered with
// the low picture when that is all there is. If the chosen file is missing, the result is none and
// the row stays.
ExtractResult<std::optional<fs::path>> MetadataProvider::override_image(
    const OverrideTarget& target, std::string_view version, const Resolution& resolution) {
  std::lock_guard lock(connection_mutex_);
  Locked l{*this, connection_.sql()};
  std::optional<std::string> sha;
  {
    auto st = l.db.prepare(
        "SELECT o.image_sha FROM overrides o JOIN images i ON i.sha = o.image_sha\n"
        "                  WHERE o.project = ?1 AND o.rel_path = ?2 AND o.version = ?3\n"
        "                  ORDER BY o.resolution = ?4 DESC, i.width DESC\n"
        "                  LIMIT 1");
    if (!st) return std::unexpected(failed("override image: ", st.error()));
    st->bind(1, target.project_text())
        .bind(2, target.normalized_path())
        .bind(3, version)
        .bind(4, resolution.text());
    auto row = st->step();
    if (!row) return std::unexpected(failed("override image: ", row.error()));
    if (!*row) return std::optional<fs::path>();
    sha = column_text(*st, 0);
  }
  if (!sha) return std::optional<fs::path>();
  auto path = l.image_path(*sha);
  if (!path) return std::unexpected(path.error());
  if (!*path || !options_.files->size_of(**path)) return std::optional<fs::path>();
  return *path;
}

ExtractResult<std::optional<fs::path>> MetadataProvider::working_copy_override_image(
    const OverrideTarget& target, const Resolution& resolution) {
  return override_image(target, "", resolution);
}

// The version serves twice: as the override's version and as the content key of the render. The
// override's picture wins but carries the render's metadata, and the plain render is returned if
// there is no override or its file is missing. used_at is not renewed.
ExtractResult<std::optional<RenderView>> MetadataProvider::render_for_version(
    const OverrideTarget& target, std::string_view version, const Resolution& resolution) {
  std::lock_guard lock(connection_mutex_);
  Locked l{*this, connection_.sql()};
  auto sha = l.override_sha(target, version, resolution, "read override: ");
  if (!sha) return std::unexpected(sha.error());
  auto render = l.read_render(std::string(version), resolution.text());
  if (!render) return std::unexpected(render.error());
  std::optional<RenderView> plain;
  if (*render) plain = RenderView{(*render)->image, (*render)->metadata};
  if (!*sha) return plain;
  auto path = l.image_path(**sha);
  if (!path) return std::unexpected(path.error());
  if (!*path || !options_.files->size_of(**path)) return plain;
  return std::optional<RenderView>(
      RenderView{**path, *render ? (*render)->metadata : std::nullopt});
}

// Removes the target's unversioned entries and those of the given version, at all resolutions.
// Returns false when there were none.
ExtractResult<bool> MetadataProvider::clear_override(const OverrideTarget& target,
                                                     const std::optional<std::string>& version) {
  std::lock_guard lock(connection_mutex_);
  Locked l{*this, connection_.sql()};
  const std::string v = version.value_or(kNoVersion);
  std::vector<std::string> shas;
  {
    auto st = l.db.prepare(
        "SELECT image_sha FROM overrides\n"
        "                      WHERE project = ?1 AND rel_path = ?2\n"
        "                        AND (version = '' OR version = ?3)");
    if (!st) return std::unexpected(failed("clear override: ", st.error()));
    st->bind(1, target.project_text()).bind(2, target.normalized_path()).bind(3, v);
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(failed("clear override: ", row.error()));
      if (!*row) break;
      // Collected before the delete, since afterwards nothing tells which images lost a reference.
      // A hash can be listed twice when two rows share a picture.
      if (auto sha = column_text(*st, 0)) shas.push_back(*sha);
    }
  }
  if (shas.empty()) return false;
  {
    auto st = l.db.prepare(
        "DELETE FROM overrides\n"
        "              WHERE project = ?1 AND rel_path = ?2 AND (version = '' OR "
        "version = ?3)");
    if (!st) return std::unexpected(failed("clear override: ", st.error()));
    st->bind(1, target.project_text()).bind(2, target.normalized_path()).bind(3, v);
    if (auto r = st->run(); !r) return std::unexpected(failed("clear override: ", r.error()));
  }
  // The rows are gone by now, so release_image keeps just those images that something else still
  // uses.
  for (const auto& sha : shas) {
    if (auto r = l.release_image(sha); !r) return std::unexpected(r.error());
  }
  return true;
}

// With no content given, only the unversioned entries are cleared.
ExtractResult<bool> MetadataProvider::clear_override_for_content(
    const OverrideTarget& target, const std::optional<ContentRef>& content) {
  std::optional<std::string> version;
  if (content) version = content->committed_address();
  return clear_override(target, version);
}

// Counts entries with version '' at any resolution; an entry recorded solely under a committed
// version gives false. Answers come in the order of targets.
ExtractResult<std::vector<bool>> MetadataProvider::has_overrides(
    const std::vector<OverrideTarget>& targets) {
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare(
      "SELECT 1 FROM overrides\n"
      "                  WHERE project = ?1 AND rel_path = ?2 AND version = '' LIMIT 1");
  if (!st) return std::unexpected(failed("has_overrides: ", st.error()));
  std::vector<bool> out;
  out.reserve(targets.size());
  for (const auto& t : targets) {
    st->reset();
    st->bind(1, t.project_text()).bind(2, t.normalized_path());
    auto row = st->step();
    if (!row) return std::unexpected(failed("has_overrides: ", row.error()));
    out.push_back(*row);
  }
  return out;
}

// Copies the target's unversioned entry to the given version at one resolution. Returns false when
// the version is empty or all zeros, when an entry exists and replace is off, or when there is no
// unversioned entry to copy.
ExtractResult<bool> MetadataProvider::promote_override(const OverrideTarget& target,
                                                       std::string_view version,
                                                       const Resolution& resolution, bool replace) {
  if (version.empty() || version.find_first_not_of('0') == std::string_view::npos) return false;
  std::lock_guard lock(connection_mutex_);
  Locked l{*this, connection_.sql()};
  auto existing = l.override_sha(target, version, resolution, "promote override: ");
  if (!existing) return std::unexpected(existing.error());
  if (*existing && !replace) return false;
  // The WHERE clause matters to the grammar too: in SQLite, an upsert fed by a SELECT needs one so
  // that ON CONFLICT is not taken for a join's ON.
  const std::string text =
      std::string(
          "INSERT INTO overrides (project, rel_path, version, resolution, image_sha, created_at)\n"
          "                     SELECT project, rel_path, ?3, resolution, image_sha, ?5\n"
          "                       FROM overrides\n"
          "                      WHERE project = ?1 AND rel_path = ?2 AND version = '' AND "
          "resolution = ?4\n"
          "                     ON CONFLICT(project, rel_path, version, resolution) ") +
      (replace ? "DO UPDATE SET image_sha = excluded.image_sha, created_at = excluded.created_at"
               : "DO NOTHING");
  int written = 0;
  {
    auto st = l.db.prepare(text);
    if (!st) return std::unexpected(failed("promote override: ", st.error()));
    st->bind(1, target.project_text()).bind(2, target.normalized_path()).bind(3, version);
    st->bind(4, resolution.text()).bind(5, now());
    if (auto r = st->run(); !r) return std::unexpected(failed("promote override: ", r.error()));
    // Read straight after the insert, because the statements in release_image would change the
    // count.
    written = static_cast<int>(l.db.changes());
  }
  // If nothing was copied or the picture is the same, the row still refers to this image and
  // release_image leaves it in place.
  if (*existing) {
    if (auto r = l.release_image(**existing); !r) return std::unexpected(r.error());
  }
  return written > 0;
}

// "/work/a/../repo/" becomes "/work/repo", while a lone "/" keeps its slash. The work is done on
// the text alone, without resolving symlinks. Adding, listing and removing promotions all go
// through here, which is what makes their rows match.
std::string pending_repo_path_text(const fs::path& repo_path) {
  fs::path normal = repo_path.lexically_normal();
  std::string text = facilities::text::utf8_lossy(normal.string());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The paths are stored as one text joined by line feeds and split again by
// list_pending_promotions, so a path must not contain a line feed itself.
ExtractResult<void> MetadataProvider::add_pending_promotion(
    std::string_view commit_id, const fs::path& repo_path,
    const std::vector<std::string>& staged_paths, std::int64_t created_at) {
  std::string joined;
  for (std::size_t i = 0; i < staged_paths.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += core::path_with_slashes(staged_paths[i]);
  }
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare(
      "INSERT OR REPLACE INTO pending_promotions (commit_id, repo_path, staged_paths, created_at) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(failed("add pending: ", st.error()));
  st->bind(1, commit_id)
      .bind(2, pending_repo_path_text(repo_path))
      .bind(3, joined)
      .bind(4, created_at);
  if (auto r = st->run(); !r) return std::unexpected(failed("add pending: ", r.error()));
  return {};
}

// Returns the repository's promotions oldest first, so a caller that replays them in this order
// follows the order of created_at.
ExtractResult<std::vector<PendingPromotion>> MetadataProvider::list_pending_promotions(
    const fs::path& repo_path) {
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare(
      "SELECT commit_id, repo_path, staged_paths FROM pending_promotions WHERE repo_path = ?1 "
      "ORDER BY created_at ASC");
  if (!st) return std::unexpected(failed("pending: ", st.error()));
  st->bind(1, pending_repo_path_text(repo_path));
  std::vector<PendingPromotion> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(failed("pending: ", row.error()));
    if (!*row) break;
    // A row whose columns are not text (written by another hand: the table's columns take any
    // value) cannot name a commit to replay; the rows after it still are.
    auto commit_id = st->text(0);
    auto repo = st->text(1);
    auto staged_text = st->text(2);
    if (!commit_id || !repo || !staged_text) continue;
    PendingPromotion p;
    p.commit_id = std::move(*commit_id);
    p.repo_path = std::move(*repo);
    // Pieces end at each line feed (a carriage return before it dropped); none after the last.
    const std::string& staged = *staged_text;
    std::size_t at = 0;
    // "a\r\nb\n" gives "a" and "b"; "a\n\nb" gives an empty piece in the middle. Empty text gives
    // no pieces at all.
    while (at < staged.size()) {
      const std::size_t end = staged.find('\n', at);
      std::string piece =
          staged.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (end != std::string::npos && !piece.empty() && piece.back() == '\r') piece.pop_back();
      p.staged_paths.push_back(std::move(piece));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Both the commit and the normalised path must match. If no row does, the call still succeeds, so
// it can be repeated.
ExtractResult<void> MetadataProvider::remove_pending_promotion(std::string_view commit_id,
                                                               const fs::path& repo_path) {
  std::lock_guard lock(connection_mutex_);
  auto st = connection_.sql().prepare(
      "DELETE FROM pending_promotions WHERE commit_id = ?1 AND repo_path = ?2");
  if (!st) return std::unexpected(failed("remove pending: ", st.error()));
  st->bind(1, commit_id).bind(2, pending_repo_path_text(repo_path));
  if (auto r = st->run(); !r) return std::unexpected(failed("remove pending: ", r.error()));
  return {};
}

}  // namespace qm2::file_metadata
