/*
 * The cache database is opened here in each state it can be found in: new, current, stamped with
 * another version, without a stamp, not a database at all, and locked by another process. The
 * plain open reports an error with its SQLite code, and may_rebuild_after decides from that error
 * whether the start-up open may throw the file away. Results are read back through the sqlite3
 * tool, a separate process, so only what was committed to disk counts. The last two tests use a
 * provider to remove and list pending promotions.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <thread>

#include "cache_fixture.hpp"

// Standard error must stay empty, because creating a new database is not a rebuild and must not be
// announced as one. The fixture makes only the parent folder, so the image folder seen here was
// created by the open.
TEST(CacheDb, NewDatabaseHasTheSchemaStampAndCounter) {
  CacheFixture f;
  testing::internal::CaptureStderr();
  auto conn = fm::open_thumbnail_cache(f.db_path, f.files);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_directory(f.files));
  // SQLite keeps the text of a CREATE statement as it was written, so the fragments below also
  // depend on its line breaks and indentation.
  const auto schema = f.sql(".schema");
  for (const char* want :
       {"CREATE TABLE images (\n    sha TEXT PRIMARY KEY,\n    rel_path TEXT NOT NULL,\n    width "
        "INTEGER NOT NULL,",
        "    content_kind TEXT NOT NULL CHECK (content_kind IN ('version', 'workdir')),",
        "    image_sha TEXT REFERENCES images(sha),",
        "    image_sha TEXT NOT NULL REFERENCES images(sha),",
        "    PRIMARY KEY (content_key, resolution)",
        "    PRIMARY KEY (project, rel_path, version, resolution)",
        "    id INTEGER PRIMARY KEY CHECK (id = 1),\n    total_bytes INTEGER NOT NULL DEFAULT 0",
        "    id INTEGER PRIMARY KEY AUTOINCREMENT,", "    UNIQUE(commit_id, repo_path)",
        "CREATE INDEX idx_renders_eviction ON renders(used_at ASC);",
        "CREATE INDEX idx_renders_image ON renders(image_sha);",
        "CREATE INDEX idx_overrides_image ON overrides(image_sha);",
        "CREATE INDEX idx_overrides_file ON overrides(project, rel_path);"}) {
    EXPECT_NE(schema.find(want), std::string::npos) << want;
  }
  // Ordering by rowid gives the order of creation. SQLite adds sqlite_sequence by itself, right
  // after pending_promotions, because that table's id is AUTOINCREMENT.
  EXPECT_EQ(f.sql("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            "images\nrenders\noverrides\ncache_meta\npending_promotions\nsqlite_sequence\nschema_"
            "version");
  // The tool joins columns with a bar, so this is the single row with id 1 and version 13.
  EXPECT_EQ(f.sql("SELECT id, version FROM schema_version"), "1|13");
  EXPECT_EQ(f.sql("SELECT id, total_bytes FROM cache_meta"), "1|0");
  // WAL mode is stored in the database file, which is why another process can see it.
  EXPECT_EQ(f.sql("PRAGMA journal_mode"), "wal");
}

// A matching stamp ends the work early: the row survives, and the missing image folder is not made
// again, since that belongs to building the schema.
TEST(CacheDb, CurrentStampIsUsedUnchangedEvenWithoutTheImageFolder) {
  CacheFixture f;
  ASSERT_TRUE(fm::open_thumbnail_cache(f.db_path, f.files).has_value());
  f.sql("INSERT INTO images VALUES ('s','r',1,1,1)");
  std::filesystem::remove_all(f.files);
  ASSERT_TRUE(fm::open_thumbnail_cache(f.db_path, f.files).has_value());
  EXPECT_FALSE(std::filesystem::exists(f.files));
  EXPECT_EQ(f.sql("SELECT sha FROM images"), "s");
}

TEST(CacheDb, AnotherStampDropsEveryTableAndEmptiesTheImageFolder) {
  CacheFixture f;
  ASSERT_TRUE(fm::open_thumbnail_cache(f.db_path, f.files).has_value());
  // Version 12 differs from the expected 13. The table extra is unknown to the schema, so its
  // removal shows that the tables to drop are found in the database and not taken from a fixed
  // list.
  f.sql(
      "UPDATE schema_version SET version = 12; CREATE TABLE extra (x); INSERT INTO images VALUES "
      "('s','r',1,1,1)");
  std::ofstream(f.files / "stale.webp") << "x";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(fm::open_thumbnail_cache(f.db_path, f.files).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "thumbnail cache at " + f.db_path.string() + " was at another shape; rebuilt.\n");
  EXPECT_EQ(f.sql("SELECT count(*) FROM images"), "0");
  EXPECT_EQ(f.sql("SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), "0");
  EXPECT_EQ(f.sql("SELECT version FROM schema_version"), "13");
  EXPECT_TRUE(std::filesystem::is_directory(f.files));
  EXPECT_FALSE(std::filesystem::exists(f.files / "stale.webp"));
}

// A stamp table without a row does not count as another version. The open goes on to create the
// schema and fails on the images table that is still there, so the plain open gives an error where
// another stamp would have led to a rebuild.
TEST(CacheDb, EmptyStampFailsTheSchemaStepAndStartUpRebuilds) {
  CacheFixture f;
  ASSERT_TRUE(fm::open_thumbnail_cache(f.db_path, f.files).has_value());
  f.sql("DELETE FROM schema_version");
  auto r = fm::open_thumbnail_cache(f.db_path, f.files);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().error.display().starts_with(
      "extraction failed: create schema: table images already exists"))
      << r.error().error.display();
  EXPECT_TRUE(fm::may_rebuild_after(r.error()));

  std::vector<std::string> lines;
  // The start-up open takes the folder above thumbnails and finds the database and image folder
  // beneath it. Its message goes to the callback and quotes the error that the plain open gave.
  auto again = fm::open_thumbnail_cache_at_startup(
      f.dir.path(), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "thumbnail cache at " + f.db_path.string() + " could not be opened (" +
                r.error().error.display() +
                "); rebuilding it. Any custom thumbnails set on this machine are lost.\n");
  EXPECT_EQ(f.sql("SELECT version FROM schema_version"), "13");
}

TEST(CacheDb, AFileThatIsNotADatabaseIsRebuiltAtStartUp) {
  CacheFixture f;
  // The file is as long as a usual page but lacks SQLite's header, so SQLite answers NOTADB when
  // it first reads it.
  std::ofstream(f.db_path) << std::string(4096, 'g');
  auto r = fm::open_thumbnail_cache(f.db_path, f.files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlite_code, SQLITE_NOTADB);
  EXPECT_TRUE(fm::may_rebuild_after(r.error()));
  auto again = fm::open_thumbnail_cache_at_startup(f.dir.path(), [](std::string_view) {});
  EXPECT_TRUE(again.has_value());
}

// Another process holds the database locked: the open fails with SQLite's BUSY code and
// start-up keeps the file (and the custom thumbnails in it).
TEST(CacheDb, AnotherProcessesLockGivesBusyAndKeepsTheFile) {
  // The order matters: write the row and close our connection, let the child take the lock, try
  // both opens, then end the child and read the row back.
  CacheFixture f;
  {
    auto conn = fm::open_thumbnail_cache(f.db_path, f.files);
    ASSERT_TRUE(conn.has_value());
    // In WAL mode an exclusive transaction would still let others read. Going back to the rollback
    // journal makes the child's lock block reads as well, so the open cannot get past it.
    ASSERT_TRUE(
        conn->exec("PRAGMA journal_mode=DELETE; INSERT INTO images VALUES ('keep','r',1,1,1)")
            .has_value());
  }
  const auto marker = f.dir / "locked";
  // With isolation_level None, Python adds no transactions of its own. The marker file is made
  // only once the lock is held, and the read from standard input then keeps the process, and so
  // the lock, alive.
  const std::string script =
      "import sqlite3,sys\n"
      "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
      "c.execute('BEGIN EXCLUSIVE')\n"
      "open(sys.argv[2],'w').close()\n"
      "sys.stdin.read()\n";
  std::ofstream(f.dir / "lock.py") << script;
  const std::string cmd = "/usr/bin/python3 '" + (f.dir / "lock.py").string() + "' '" +
                          f.db_path.string() + "' '" + marker.string() + "'";
  // The write end of this pipe is the child's standard input. Closing it with pclose ends the
  // child's read, waits for it to exit and so frees the lock before the final query.
  FILE* child = ::popen(cmd.c_str(), "w");
  ASSERT_NE(child, nullptr);
  while (!std::filesystem::exists(marker)) std::this_thread::yield();
  // A timeout of 0 makes SQLite report the lock at once instead of retrying.
  auto r = fm::open_thumbnail_cache(f.db_path, f.files, {.busy_timeout_ms = 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sqlite_code, SQLITE_BUSY) << r.error().error.display();
  EXPECT_FALSE(fm::may_rebuild_after(r.error()));
  // The callback must stay silent, because announcing a rebuild would mean the file was being
  // given up.
  bool called = false;
  auto startup = fm::open_thumbnail_cache_at_startup(
      f.dir.path(), [&](std::string_view) { called = true; }, {.busy_timeout_ms = 0});
  EXPECT_FALSE(startup.has_value());
  EXPECT_FALSE(called);
  ::pclose(child);
  EXPECT_EQ(f.sql("SELECT sha FROM images"), "keep");
}

TEST(CacheDb, RemovePendingPromotionDeletesOnlyItsRow) {
  CacheFixture f;
  auto& p = f.open();
  f.sql(
      "INSERT INTO pending_promotions (commit_id, repo_path, staged_paths, created_at) VALUES "
      "('c1','/r','a',1), ('c2','/r','b',1)");
  ASSERT_TRUE(p.remove_pending_promotion("c1", "/r").has_value());
  // Removing a promotion that does not exist is a success, so a caller may repeat the removal.
  ASSERT_TRUE(p.remove_pending_promotion("none", "/r").has_value());
  EXPECT_EQ(f.sql("SELECT commit_id FROM pending_promotions"), "c2");
}

// A row that another writer left with a column that is not text is passed over, and the rows
// after it are still found; staged paths split at each line feed, an empty path between two.
TEST(CacheDb, PendingPromotionsPassOverARowThatIsNotText) {
  CacheFixture f;
  auto& p = f.open();
  // A TEXT column keeps a blob as a blob, so c3 is passed over although its byte spells a letter.
  // In c4 the carriage return before the line feed is dropped, leaving a and an empty path. A
  // final line feed adds no further path, and the empty text of c5 gives no paths.
  f.sql(
      "INSERT INTO pending_promotions (commit_id, repo_path, staged_paths, created_at) VALUES "
      "('c1','/r','a' || char(10) || char(10) || 'b' || char(10),1), (x'ff00','/r','x',2), "
      "('c3','/r',x'61',3), ('c4','/r','a' || char(13) || char(10) || char(10),4), "
      "('c5','/r','',5)");
  auto rows = p.list_pending_promotions("/r");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& r : *rows) got.emplace_back(r.commit_id, r.staged_paths);
  using Row = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(got, (std::vector<Row>{{"c1", {"a", "", "b"}}, {"c4", {"a", ""}}, {"c5", {}}}));
}
