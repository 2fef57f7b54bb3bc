/*
 * Pulls the preview picture out of a file that carries an SQLite database inside it. The database
 * is located by its signature, copied to a temporary file so that SQLite can open it, and queried
 * for one image blob. That blob is then decoded and passed on as the thumbnail, with no metadata.
 */
#include "qm2-file-metadata/extractors/clip_studio.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../temp_folder.hpp"
#include "facilities/image/image.hpp"
#include "facilities/sql/sql.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace fs = std::filesystem;
namespace img = facilities::image;
using core::ExtractError;

core::ExtractResult<core::Extraction> ClipStudioExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t max_size, std::string_view,
    std::string_view) const {
  // The explicit length keeps the closing NUL, which is part of the 16-byte signature; built from
  // the bare literal, the view would stop at 15.
  static constexpr std::string_view kHeader("SQLite format 3\0", 16);
  auto at = std::search(bytes.begin(), bytes.end(), kHeader.begin(), kHeader.end());
  if (bytes.size() < 16 || at == bytes.end())
    return std::unexpected(ExtractError::failed("SQLite DB not found in .clip"));
  TempFolder temp;
  if (auto made = make_temp_folder(temp, "qm-clip-"); !made) {
    std::error_code code = made.error().source().value_or(std::error_code());
    return std::unexpected(ExtractError::failed("tempdir: " + code.message()));
  }
  const fs::path db_file = temp.path / "clip.db";
  {
    std::ofstream out(db_file, std::ios::binary);
    // Everything from the signature to the end of the input is written, including whatever follows
    // the database.
    out.write(reinterpret_cast<const char*>(&*at), static_cast<std::streamsize>(bytes.end() - at));
    // Closing before the test lets a failed final flush show up in the stream state.
    out.close();
    if (!out) return std::unexpected(ExtractError::io(std::make_error_code(std::errc::io_error)));
  }
  std::vector<std::uint8_t> blob;
  {
    // immutable=1 tells SQLite that the file cannot change, so it skips locking and change
    // detection.
    auto db = facilities::sql::Connection::open("file:" + db_file.string() + "?immutable=1",
                                                {.create = false, .read_only = true, .uri = true});
    if (!db) return std::unexpected(ExtractError::failed("SQLite open: " + db.error().display()));
    // The embedded schema is the file's: its views and triggers must not run our functions.
    (void)db->execute_batch("PRAGMA trusted_schema=OFF;");
    sqlite3_stmt* st = nullptr;
    const char* sql = "SELECT ImageData FROM CanvasPreview LIMIT 1";
    int rc = sqlite3_prepare_v2(db->handle(), sql, -1, &st, nullptr);
    std::string error;
    if (rc != SQLITE_OK) {
      error = sqlite3_errmsg(db->handle());
    } else if ((rc = sqlite3_step(st)) != SQLITE_ROW) {
      error = rc == SQLITE_DONE ? "no preview row" : sqlite3_errmsg(db->handle());
    } else if (sqlite3_column_type(st, 0) != SQLITE_BLOB) {
      error = "ImageData is not a blob";
    } else {
      // The blob's memory belongs to the statement, so it is copied before the finalize below.
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      blob.assign(p, p + sqlite3_column_bytes(st, 0));
    }
    // Reached on success and failure alike; after a failed prepare the pointer is null, which
    // finalize accepts.
    sqlite3_finalize(st);
    if (!error.empty()) return std::unexpected(ExtractError::failed("query: " + error));
  }
  auto decoded = img::decode(blob);
  if (!decoded)
    return std::unexpected(ExtractError::failed("image decode: " + decoded.error().message));
  img::Image image = std::move(*decoded);
  if (img::bytes_per_sample(image.layout) != 1) image = img::to_rgba8(image);
  auto thumb = encode_thumbnail(std::move(image), max_size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
