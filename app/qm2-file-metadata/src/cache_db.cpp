/*
 * Opens the SQLite database that records thumbnail images, renders and overrides, and makes sure
 * its tables match the schema version the program expects. open_thumbnail_cache connects, lets
 * settle_schema keep, create or rebuild the tables inside one write transaction, and only then
 * turns on foreign keys. open_thumbnail_cache_at_startup wraps it with one retry: when the failure
 * suggests a broken database, it deletes the database and the image folder and opens again.
 * Failures travel as CacheOpenError, whose SQLite code and schema_step flag decide whether that
 * retry is allowed.
 */
#include "qm2-file-metadata/cache_db.hpp"

#include <sqlite3.h>

#include <iostream>

#include "facilities/sql/sql.hpp"

namespace qm2::file_metadata {

namespace {

namespace sql = facilities::sql;

// A matching stamp makes settle_schema return without looking at the tables, so a change here
// reaches existing databases only together with a new kThumbnailSchemaVersion. The CHECK (id = 1)
// columns limit cache_meta and schema_version to a single row. A render may have a null image_sha,
// while an override must name an image; with foreign keys on, an images row cannot be deleted
// while either table still refers to it.
constexpr const char* kSchema =
    "CREATE TABLE images (\n"
    "    sha TEXT PRIMARY KEY,\n"
    "    rel_path TEXT NOT NULL,\n"
    "    width INTEGER NOT NULL,\n"
    "    height INTEGER NOT NULL,\n"
    "    byte_size INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE renders (\n"
    "    content_key TEXT NOT NULL,\n"
    "    content_kind TEXT NOT NULL CHECK (content_kind IN ('version', 'workdir')),\n"
    "    resolution TEXT NOT NULL,\n"
    "    image_sha TEXT REFERENCES images(sha),\n"
    "    metadata TEXT,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    used_at INTEGER NOT NULL,\n"
    "    error TEXT,\n"
    "    PRIMARY KEY (content_key, resolution)\n"
    ");\n"
    "CREATE TABLE overrides (\n"
    "    project TEXT NOT NULL,\n"
    "    rel_path TEXT NOT NULL,\n"
    "    version TEXT NOT NULL,\n"
    "    resolution TEXT NOT NULL,\n"
    "    image_sha TEXT NOT NULL REFERENCES images(sha),\n"
    "    created_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (project, rel_path, version, resolution)\n"
    ");\n"
    "CREATE TABLE cache_meta (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    total_bytes INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE pending_promotions (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    commit_id TEXT NOT NULL,\n"
    "    repo_path TEXT NOT NULL,\n"
    "    staged_paths TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    UNIQUE(commit_id, repo_path)\n"
    ");\n"
    "CREATE TABLE schema_version (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    version INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX idx_renders_eviction ON renders(used_at ASC);\n"
    "CREATE INDEX idx_renders_image ON renders(image_sha);\n"
    "CREATE INDEX idx_overrides_image ON overrides(image_sha);\n"
    "CREATE INDEX idx_overrides_file ON overrides(project, rel_path);\n";

// Masking with 0xFF turns an extended SQLite code into its primary one, so may_rebuild_after can
// compare plainly: 267, a kind of corruption, becomes 11, which is SQLITE_CORRUPT.
CacheOpenError sql_failure(std::string_view prefix, const sql::Error& e, bool schema_step = false) {
  return CacheOpenError{core::ExtractError::failed(std::string(prefix) + e.message), e.code & 0xFF,
                        schema_step};
}

enum class Settled { Current, Created, Rebuilt };

// Inside the open's write transaction: the database as stamped, or made anew (a database of
// another version emptied first, with the image folder), stamped and seeded.
std::expected<Settled, CacheOpenError> settle_schema(sql::Connection& db,
                                                     const std::filesystem::path& files_dir) {
  bool has_stamp_table = false;
  {
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
        "'schema_version')");
    if (!st) return std::unexpected(sql_failure("read schema table: ", st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_failure("read schema table: ", row.error()));
    // An EXISTS query yields one row holding 0 or 1, so the value has to be read as well as the
    // row's presence.
    has_stamp_table = *row && st->integer(0).value_or(0) != 0;
  }
  bool rebuild = false;
  if (has_stamp_table) {
    // Stays empty when the stamp cannot be read or its row is missing. Nothing is dropped then:
    // creating the schema fails because schema_version already exists, and that failure carries
    // schema_step, which lets the startup path start over with new files.
    std::optional<std::int64_t> version;
    if (auto st = db.prepare("SELECT version FROM schema_version WHERE id = 1")) {
      if (auto row = st->step(); row && *row) version = st->integer(0).value_or(0);
    }
    if (version == kThumbnailSchemaVersion) return Settled::Current;
    rebuild = version.has_value();
  }
  if (rebuild) {
    std::vector<std::string> tables;
    {
      // The names are collected before anything is dropped, because SQLite refuses to drop a table
      // while a query is still stepping through the schema. Its own sqlite_ tables, such as the
      // one behind AUTOINCREMENT, cannot be dropped and are left out.
      auto st = db.prepare(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
      if (!st) return std::unexpected(sql_failure("list tables: ", st.error()));
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(sql_failure("list tables: ", row.error()));
        if (!*row) break;
        if (auto name = st->text(0)) tables.push_back(*name);
      }
    }
    for (const auto& name : tables) {
      std::string quoted;
      // Inside a quoted SQL identifier a double quote is written twice, so a table named a\"b is
      // dropped as \"a\"\"b\".
      for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      const std::string drop = "DROP TABLE IF EXISTS \"" + quoted + "\";";
      if (auto r = db.execute_batch(drop); !r) {
        return std::unexpected(sql_failure("drop " + name + ": ", r.error()));
      }
    }
    // The stored pictures go with the rows that described them. An error here is ignored; the
    // directory creation below reports a folder that cannot be used.
    std::error_code ignored;
    std::filesystem::remove_all(files_dir, ignored);
  }
  std::error_code ec;
  std::filesystem::create_directories(files_dir, ec);
  // Code 0 is no SQLite failure, so an unusable folder does not lead to the database being
  // deleted.
  if (ec) return std::unexpected(CacheOpenError{core::ExtractError::io(ec), 0});
  // From here on failures are marked as schema steps: tables that clash with the ones being
  // created mean the file cannot be used as it stands.
  if (auto r = db.execute_batch(kSchema); !r)
    return std::unexpected(sql_failure("create schema: ", r.error(), true));
  {
    auto st = db.prepare("INSERT INTO schema_version (id, version) VALUES (1, ?1)");
    if (!st) return std::unexpected(sql_failure("stamp version: ", st.error(), true));
    st->bind(1, std::int64_t{kThumbnailSchemaVersion});
    if (auto r = st->step(); !r)
      return std::unexpected(sql_failure("stamp version: ", r.error(), true));
  }
  // Seeds the one counter row, with zero bytes to match the empty images table.
  if (auto r = db.execute_batch("INSERT INTO cache_meta (id, total_bytes) VALUES (1, 0)"); !r) {
    return std::unexpected(sql_failure("seed counter: ", r.error(), true));
  }
  return rebuild ? Settled::Rebuilt : Settled::Created;
}

}  // namespace

// Runs the whole batch and passes on only the message; the SQLite code is dropped.
std::expected<void, std::string> CacheConnection::exec(const char* sql_text) {
  auto r = connection_.execute_batch(sql_text);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

std::expected<CacheConnection, CacheOpenError> open_thumbnail_cache(
    const std::filesystem::path& db_path, const std::filesystem::path& files_dir,
    const CacheOpenOptions& options) {
  auto opened = sql::Connection::open(db_path, {.create = true, .read_only = false, .uri = false});
  if (!opened) return std::unexpected(sql_failure("db open: ", opened.error()));
  CacheConnection conn(std::move(*opened));
  sql::Connection& db = conn.sql();
  // Set before the log mode change and the write lock, the first steps that can meet another
  // process's lock, so that they wait instead of failing at once.
  db.set_busy_timeout(options.busy_timeout_ms);
  if (auto r = db.use_write_ahead_log(); !r)
    return std::unexpected(sql_failure("pragmas: ", r.error()));
  // The stamp is read and the schema made under one write lock: a second program starting on
  // the same fresh folder waits for the first one's schema and then finds it stamped, instead of
  // finding half of it and taking that for a broken database. Foreign keys stay off until the
  // schema is settled, so a rebuild drops the tables in any order.
  bool rebuilt = false;
  {
    auto transaction = sql::WriteTransaction::begin(db);
    if (!transaction) return std::unexpected(sql_failure("lock schema: ", transaction.error()));
    auto settled = settle_schema(db, files_dir);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (auto r = transaction->commit(); !r)
      return std::unexpected(sql_failure("commit schema: ", r.error()));
    rebuilt = *settled == Settled::Rebuilt;
  }
  if (auto r = db.execute_batch("PRAGMA foreign_keys=ON;"); !r)
    return std::unexpected(sql_failure("pragmas: ", r.error()));
  if (rebuilt)
    std::cerr << "thumbnail cache at " << db_path.string() << " was at another shape; rebuilt.\n";
  return conn;
}

// True only for failures that waiting or retrying would not cure. A timeout while taking the
// schema lock, for example, carries SQLITE_BUSY without schema_step and leaves the cache alone.
bool may_rebuild_after(const CacheOpenError& error) {
  return error.schema_step || error.sqlite_code == SQLITE_CORRUPT ||
         error.sqlite_code == SQLITE_NOTADB;
}

std::expected<CacheConnection, CacheOpenError> open_thumbnail_cache_at_startup(
    const std::filesystem::path& data_dir, const std::function<void(std::string_view)>& diagnostics,
    const CacheOpenOptions& options) {
  const auto root = data_dir / "thumbnails";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const auto db_path = root / "file-metadata.db";
  const auto files = root / "files";
  auto first = open_thumbnail_cache(db_path, files, options);
  // Other failures go back to the caller unchanged, because the rebuild below also destroys the
  // overrides, which cannot be extracted again.
  if (first || !may_rebuild_after(first.error())) return first;
  diagnostics("thumbnail cache at " + db_path.string() + " could not be opened (" +
              first.error().error.display() +
              "); rebuilding it. Any custom thumbnails set on this machine are lost.\n");
  // The log and shared-memory files must go with the database, since SQLite could otherwise apply
  // a leftover log to the new file. Removal errors are not examined; the second open's result is
  // what the caller gets.
  std::filesystem::remove(db_path, ec);
  std::filesystem::remove(root / "file-metadata.db-wal", ec);
  std::filesystem::remove(root / "file-metadata.db-shm", ec);
  std::filesystem::remove_all(files, ec);
  return open_thumbnail_cache(db_path, files, options);
}

// Can be called repeatedly: a database made from kSchema already has the column and passes the
// first check. The answer comes from looking again after the ALTER, not from the ALTER's own
// result, so a missing renders table gives false.
bool add_render_error_column(CacheConnection& connection) {
  sql::Connection& db = connection.sql();
  const auto has_column = [&] {
    auto st = db.prepare("SELECT 1 FROM pragma_table_info('renders') WHERE name = 'error'");
    if (!st) return false;
    auto row = st->step();
    return row && *row;
  };
  if (has_column()) return true;
  // Another process may add it at the same moment: its "duplicate column" leaves it there.
  (void)db.execute_batch("ALTER TABLE renders ADD COLUMN error TEXT");
  return has_column();
}

}  // namespace qm2::file_metadata
