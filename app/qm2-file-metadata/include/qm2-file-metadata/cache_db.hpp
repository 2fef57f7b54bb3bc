#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "facilities/sql/sql.hpp"
#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

inline constexpr int kThumbnailSchemaVersion = 13;

// The open cache database. One connection for the application; every use is serialised by
// its owner (the provider's mutex), so SQLite's own connection mutex is off.
class CacheConnection {
 public:
  explicit CacheConnection(facilities::sql::Connection connection)
      : connection_(std::move(connection)) {}

  facilities::sql::Connection& sql() { return connection_; }
  // Runs a batch of statements; the error text is SQLite's.
  std::expected<void, std::string> exec(const char* sql);

 private:
  facilities::sql::Connection connection_;
};

struct CacheOpenError {
  core::ExtractError error;
  // SQLite's primary result code of the failed step (SQLITE_BUSY, SQLITE_CORRUPT, ...); 0 for
  // a failure that did not come from SQLite (the image folder).
  int sqlite_code = 0;
  // True when the failure was the schema batch, the stamp or the counter seed.
  bool schema_step = false;
};

struct CacheOpenOptions {
  int busy_timeout_ms = 5000;
};

// Opens or creates the database at `db_path` and brings it to the current schema, creating
// `files_dir` where the schema is created; a database of another schema version is emptied and
// rebuilt (one "was at another shape; rebuilt." line on standard error). The stamp is read and
// the schema made in one write transaction: a second program opening the same new file waits
// for it (up to the busy timeout) and finds it whole. Errors carry the step's prefix ("db open:
// ", "pragmas: ", "lock schema: ", "create schema: ", ...) and SQLite's code.
std::expected<CacheConnection, CacheOpenError> open_thumbnail_cache(
    const std::filesystem::path& db_path, const std::filesystem::path& files_dir,
    const CacheOpenOptions& options = {});

// Whether start-up may delete the cache after this failure and build it anew: only for a
// corrupt file, a file that is not a database or a failed schema step. A busy, locked or
// I/O failure keeps the file (the custom thumbnails in it are not thrown away).
bool may_rebuild_after(const CacheOpenError& error);

// Start-up: creates `<data_dir>/thumbnails`, opens "file-metadata.db" with the "files"
// folder beside it and, after a failure that may_rebuild_after allows, reports it on
// `diagnostics`, deletes the database, its -wal and -shm files and the image folder, and
// opens once more.
std::expected<CacheConnection, CacheOpenError> open_thumbnail_cache_at_startup(
    const std::filesystem::path& data_dir, const std::function<void(std::string_view)>& diagnostics,
    const CacheOpenOptions& options = {});

// Whether the renders table has its "error" column (why a render holds no image), adding it to
// a file made before the column was: the column is nullable, so a file with it is still read as
// it was. A file that cannot take it now (read-only, locked) is used without it.
bool add_render_error_column(CacheConnection& connection);

}  // namespace qm2::file_metadata
