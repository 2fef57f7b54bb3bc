/*
 * Checks the SQL wrapper against real SQLite files, each test in its own temporary folder. The
 * cases cover typed reads and binds, the refusals of execute_without_params(), extended error
 * codes, reuse of a prepared statement, and the rollback of an uncommitted write transaction.
 * Where a result is std::expected<bool>, comparing it with true or false checks both that the call
 * succeeded and which answer it gave.
 */
#include "facilities/sql/sql.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace {

using namespace facilities::sql;
using testing_support::TempDir;

TEST(Sql, RoundTripOfTextNullAndIntegers) {
  TempDir dir;
  auto db = Connection::open(dir / "a.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(
      db->execute_batch("CREATE TABLE t (a TEXT, b TEXT, c INTEGER); PRAGMA user_version = 3;"));
  auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins);
  // The quotes and the semicolon show that bound text is stored as data and not read as SQL. The
  // empty optional goes in as NULL.
  ins->bind(1, std::string("it's \"quoted\"; DROP TABLE t"))
      .bind(2, std::optional<std::string>())
      .bind(3, std::int64_t{-7});
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db->changes(), 1);
  auto sel = db->prepare("SELECT a, b, c FROM t");
  ASSERT_TRUE(sel);
  // ASSERT_TRUE on the result alone would also pass at the end of the rows, where step() holds
  // false.
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(*sel->text(0), "it's \"quoted\"; DROP TABLE t");
  EXPECT_EQ(*sel->optional_text(1), std::nullopt);
  EXPECT_EQ(*sel->integer(2), -7);
  // Column 2 holds the integer -7, which text() must refuse rather than return as "-7".
  auto wrong = sel->text(2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::InvalidColumnType);
  EXPECT_EQ(wrong.error().column, 2);
  // The NULL that optional_text() accepted above is a type error for text().
  EXPECT_EQ(sel->text(1).error().kind, ErrorKind::InvalidColumnType);
  EXPECT_EQ(sel->step(), false);
}

TEST(Sql, ExecuteWithoutParamsRefusesParametersAndRows) {
  TempDir dir;
  auto db = Connection::open(dir / "a.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->execute_without_params("CREATE TABLE t (a TEXT)"));
  EXPECT_EQ(db->execute_without_params("INSERT INTO t VALUES (?1)").error().kind,
            ErrorKind::InvalidParameterCount);
  EXPECT_EQ(db->execute_without_params("SELECT 1").error().kind, ErrorKind::ExecuteReturnedResults);
  // This one fails while being prepared, so the parser's message has to come through unchanged
  // enough to be recognised.
  auto bad = db->execute_without_params("NOT SQL");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Engine);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

TEST(Sql, EngineErrorsCarryTheExtendedCode) {
  TempDir dir;
  auto db = Connection::open(dir / "a.db");
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  auto ins = db->prepare("INSERT INTO t VALUES ('x')");
  ASSERT_TRUE(ins->run());
  auto again = db->prepare("INSERT INTO t VALUES ('x')");
  auto r = again->run();
  ASSERT_FALSE(r);
  // The primary code SQLITE_CONSTRAINT is 19 and the detail sits above the low byte: 19 + 6 * 256
  // = 1555.
  EXPECT_EQ(r.error().code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  // SQLite can create a missing database file but not the folders above it, so opening fails.
  auto missing = Connection::open(dir / "no" / "such" / "a.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Engine);
}

}  // namespace

namespace {

TEST(Sql, ResetLetsOnePreparedStatementServeALoop) {
  TempDir dir;
  auto db = Connection::open(dir / "r.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('a'), ('c');"));
  auto st = db->prepare("SELECT 1 FROM t WHERE k = ?1");
  ASSERT_TRUE(st);
  std::vector<bool> found;
  for (const char* k : {"a", "b", "c"}) {
    // From the second pass on, the statement may still stand on a row, and binding without this
    // reset would fail.
    st->reset();
    st->bind(1, k);
    auto row = st->step();
    ASSERT_TRUE(row);
    found.push_back(*row);
  }
  EXPECT_EQ(found, (std::vector<bool>{true, false, true}));
  // Bindings are cleared: an unbound parameter is NULL and matches nothing.
  st->reset();
  EXPECT_EQ(st->step(), false);
}

}  // namespace

namespace {

// What a write transaction did is kept only once it commits; dropped before, it is taken back
// and the lock is free for the next one.
TEST(Sql, AWriteTransactionDroppedUncommittedIsTakenBack) {
  TempDir dir;
  auto db = Connection::open(dir / "w.db");
  ASSERT_TRUE(db);
  // Set before the switch to write-ahead logging, since that call takes its retry time from this
  // value.
  db->set_busy_timeout(1000);
  ASSERT_TRUE(db->use_write_ahead_log());
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (k TEXT);"));
  {
    // The end of this block destroys the transaction and rolls it back. Otherwise the next begin()
    // would fail, as SQLite does not nest BEGIN.
    auto dropped = WriteTransaction::begin(*db);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES ('dropped');"));
  }
  {
    auto kept = WriteTransaction::begin(*db);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES ('kept');"));
    ASSERT_TRUE(kept->commit());
  }
  // A second connection sees only what was committed, not the first one's pending work.
  auto other = Connection::open(dir / "w.db");
  ASSERT_TRUE(other);
  // group_concat folds the rows into one text, so a surviving first insert would show up beside
  // "kept".
  auto st = other->prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step(), true);
  EXPECT_EQ(*st->text(0), "kept");
  // Asked on the connection that never set the mode, which shows that it is kept in the file.
  auto mode = other->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_EQ(mode->step(), true);
  EXPECT_EQ(*mode->text(0), "wal");
}

}  // namespace
