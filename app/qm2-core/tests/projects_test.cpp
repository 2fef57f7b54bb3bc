/*
 * Tests the project store against real database files, and the choice of data folder against
 * changed environment variables. The sqlite3 command-line tool plays the part of other programs:
 * it prepares old or damaged files, holds locks during an open and reads back what was written. It
 * must therefore be installed where these tests run. Each test that needs a database works in its
 * own temporary folder.
 */
#include "qm2-core/projects.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "facilities/process/child.hpp"
#include "facilities/process/command.hpp"

#include "facilities/text/rfc3339.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace qm2::core;
namespace fs = std::filesystem;
namespace sql = facilities::sql;
namespace text = facilities::text;
using testing_support::TempDir;

// Runs SQL through the sqlite3 tool, as an older program version would have left the file.
void sqlite_tool(const fs::path& db, const std::string& script) {
  // The tool often runs before any store was opened, so the db folder may not exist yet.
  fs::create_directories(db.parent_path());
  TempDir scratch;
  fs::path file = scratch.write("script.sql", script);
  // The SQL goes in through a file, so its quotes need no shell escaping. The paths sit in single
  // quotes and must not contain one.
  std::string cmd = "sqlite3 '" + db.string() + "' < '" + file.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The query is placed inside double quotes in a shell command, so it must contain none itself. The
// result keeps the tool's final newline, which is why callers compare with "wal\n". If the tool
// can't be started the result is empty.
std::string sqlite_query(const fs::path& db, const std::string& query) {
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + query + "\"";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// A failure is recorded but doesn't stop the test, because gtest's ASSERT macros need a function
// returning void. Callers get null and must check it before going on.
std::shared_ptr<ProjectStore> open_store(const TempDir& dir) {
  auto s = open_project_store(dir.path());
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? *s : nullptr;
}

TEST(ProjectsDb, CreatesTheTableInWalMode) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  auto cols = store->table_columns("projects");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::set<std::string>{"id", "name", "path", "remote_url", "created_at",
                                          "vcs_type", "server_project_id", "workspace_id"}));
  // Write-ahead-log mode is recorded in the database file, so a separate process sees it too.
  EXPECT_EQ(sqlite_query(dir / "db" / "projects.db", "PRAGMA journal_mode;"), "wal\n");
  // A hostile table name is a value, not SQL.
  auto odd = store->table_columns("projects); DROP TABLE projects; --");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  EXPECT_EQ(store->table_columns("projects")->size(), 8u);
}

// Each case builds an older table with the tool, opens it through the store and compares the
// column names. A set is compared, so the position of added columns doesn't matter.
TEST(ProjectsDb, MigratesEveryOlderLayout) {
  struct Case {
    const char* name;
    const char* create;
    std::set<std::string> columns;
  } cases[] = {
      {"git_url era",
       "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
       "git_url TEXT, created_at TEXT NOT NULL);"
       "INSERT INTO projects VALUES "
       "('67e55044-10b1-426f-9247-bb680e5fe0c8','Old','/p','https://h/"
       "r.git','2024-05-01T10:20:30+00:00');",
       {"id", "name", "path", "remote_url", "created_at", "vcs_type", "server_project_id",
        "workspace_id"}},
      {"both url columns",
       "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
       "git_url TEXT, remote_url TEXT, created_at TEXT NOT NULL);",
       {"id", "name", "path", "git_url", "remote_url", "created_at", "vcs_type",
        "server_project_id", "workspace_id"}},
      {"no url column",
       "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
       "created_at TEXT NOT NULL);",
       {"id", "name", "path", "created_at", "vcs_type", "server_project_id", "workspace_id"}},
      {"vcs_type era",
       "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
       "remote_url TEXT, created_at TEXT NOT NULL, vcs_type TEXT);",
       {"id", "name", "path", "remote_url", "created_at", "vcs_type", "server_project_id",
        "workspace_id"}},
      {"half linked",
       "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
       "remote_url TEXT, created_at TEXT NOT NULL, vcs_type TEXT, server_project_id TEXT);",
       {"id", "name", "path", "remote_url", "created_at", "vcs_type", "server_project_id",
        "workspace_id"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    sqlite_tool(dir / "db" / "projects.db", c.create);
    auto store = open_store(dir);
    ASSERT_TRUE(store) << c.name;
    EXPECT_EQ(*store->table_columns("projects"), c.columns) << c.name;
  }
  // Goes through the first layout again, this time for its data: the address must survive the
  // rename from git_url, and the newly added vcs_type must read as empty.
  TempDir dir;
  sqlite_tool(dir / "db" / "projects.db", cases[0].create);
  auto store = open_store(dir);
  auto all = store->list_all_projects();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].remote_url, "https://h/r.git");
  EXPECT_EQ((*all)[0].vcs_type, std::nullopt);
  // Opening again changes nothing.
  store.reset();
  // The file now has the full layout, so this open must succeed with nothing left to migrate.
  ASSERT_TRUE(open_store(dir));
}

// Another program's start holds the database while this one opens it: the open waits its
// turn and then finds the table in its full layout, whatever the other was doing.
TEST(ProjectsDb, AnOpenWaitsForAnotherProcessHoldingTheDatabase) {
  // Lists the same columns as the store's own table, so whichever side creates it first, the other
  // finds the layout it expects.
  const std::string kFull =
      "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT "
      "NOT NULL, remote_url TEXT, created_at TEXT NOT NULL, vcs_type TEXT, server_project_id "
      "TEXT, workspace_id TEXT);";
  struct Case {
    const char* name;
    const char* before;  // the file as an earlier run left it; empty: none
    std::string held;    // what the other process does inside its transaction
    const char* begin;
  } cases[] = {
      // A second start on a fresh folder: the other one is creating the table.
      {"created by the other start", "", kFull, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;"},
      // An older program's file, not yet in write-ahead-log mode, locked whole.
      {"rollback journal locked",
       "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
       "path TEXT NOT NULL, remote_url TEXT, created_at TEXT NOT NULL);",
       "SELECT count(*) FROM projects;", "BEGIN EXCLUSIVE;"},
      // An older layout the open must migrate while the other writes to it.
      {"older layout being written",
       "PRAGMA journal_mode=WAL; CREATE TABLE projects (id TEXT "
       "PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, remote_url TEXT, created_at TEXT NOT "
       "NULL, vcs_type TEXT);",
       "INSERT INTO projects VALUES ('67e55044-10b1-426f-9247-bb680e5fe0c8','Held','/p',NULL,"
       "'2024-05-01T10:20:30+00:00',NULL);",
       "BEGIN IMMEDIATE;"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path db = dir / "db" / "projects.db";
    if (*c.before) sqlite_tool(db, c.before);
    fs::create_directories(db.parent_path());
    const fs::path marker = dir / "held";
    // The marker is touched after the transaction has begun and done its work, so once it exists
    // the lock is held. The tool then sleeps for one second before COMMIT, well within the store's
    // busy timeout of 5000 ms, so an open that waits succeeds and one that doesn't fails.
    const fs::path script =
        dir.write("hold.sql", std::string(c.begin) + "\n" + c.held + "\n.system touch '" +
                                  marker.string() + "'\n.system sleep 1\nCOMMIT;\n");
    facilities::process::Command cmd("/bin/sh");
    cmd.arg("-c").arg("sqlite3 '" + db.string() + "' < '" + script.string() + "'");
    auto other = facilities::process::spawn(cmd);
    ASSERT_TRUE(other) << c.name;
    // Waits at least a minute at most 1 ms steps would add up to, 60000 in all, since starting a
    // shell and the tool can be slow on a busy machine. The loop ends as soon as the marker
    // appears.
    for (int i = 0; i < 60000 && !fs::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(marker)) << c.name;

    auto store = open_project_store(dir.path());
    EXPECT_TRUE(store) << c.name << ": " << (store ? "" : store.error());
    // The other process is waited for before the early continue, so it is finished even when the
    // open failed and before the temporary folder goes away.
    auto done = other->wait();
    ASSERT_TRUE(done) << c.name;
    EXPECT_TRUE(done->success()) << c.name;
    if (!store) continue;
    EXPECT_EQ(*(*store)->table_columns("projects"),
              (std::set<std::string>{"id", "name", "path", "remote_url", "created_at", "vcs_type",
                                     "server_project_id", "workspace_id"}))
        << c.name;
    // Dropping the store first leaves the outside tool to read the file on its own.
    store->reset();
    // As a new process reads the file.
    EXPECT_EQ(sqlite_query(db, "PRAGMA journal_mode;"), "wal\n") << c.name;
    EXPECT_EQ(sqlite_query(db, "SELECT count(*) FROM pragma_table_info('projects');"), "8\n")
        << c.name;
  }
}

// Follows one project through its whole life, ending with what each method does once the row is
// gone.
TEST(ProjectStore, InsertReadUpdateLinkRemove) {
  TempDir dir;
  auto store = open_store(dir);
  auto id =
      store->insert_project("Game", "C:\\Work\\Game", std::string("https://h/g.git"), VcsType::Git);
  ASSERT_TRUE(id);
  // Version 4 is the random kind of UUID.
  EXPECT_EQ(id->version(), 4);
  auto rec = store->get_project_by_id(*id);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->name, "Game");
  EXPECT_EQ((*rec)->vcs_type, VcsType::Git);
  EXPECT_EQ((*rec)->server_project_id, std::nullopt);
  // Reads the stored text directly, because the parsed time in a record no longer shows whether
  // the offset was written as "+00:00" or "Z".
  std::string created =
      sqlite_query(dir / "db" / "projects.db", "SELECT created_at FROM projects;");
  EXPECT_NE(created.find("+00:00"), std::string::npos) << created;

  ASSERT_TRUE(store->update_project_name(*id, "Renamed"));
  ASSERT_TRUE(store->update_project_path(*id, "/new"));
  ASSERT_TRUE(store->update_project_remote_url(*id, std::nullopt));
  ASSERT_TRUE(store->update_project_vcs_type(*id, VcsType::Vorn));
  const Uuid server = text::uuid_v4(), workspace = text::uuid_v4();
  ASSERT_TRUE(store->link_server_project(*id, server, workspace));
  // One fresh read checks all four updates and the link together, which also shows that none of
  // them overwrote another's column.
  rec = store->get_project_by_id(*id);
  EXPECT_EQ((*rec)->name, "Renamed");
  EXPECT_EQ((*rec)->path, "/new");
  EXPECT_EQ((*rec)->remote_url, std::nullopt);
  EXPECT_EQ((*rec)->vcs_type, VcsType::Vorn);
  EXPECT_EQ((*rec)->server_project_id, server);
  EXPECT_EQ((*rec)->workspace_id, workspace);
  EXPECT_EQ(*store->workspace_server_project_ids(workspace), std::vector<Uuid>{server});

  EXPECT_EQ(store->remove_project(*id), true);
  EXPECT_EQ(store->remove_project(*id), false);
  // Renaming a missing project succeeds without effect, while linking one is an error. Callers
  // that need to know whether the project exists can't rely on the rename.
  EXPECT_TRUE(store->update_project_name(*id, "ghost"));
  auto link = store->link_server_project(*id, server, workspace);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, sql::ErrorKind::QueryReturnedNoRows);
  EXPECT_EQ(*store->get_project_by_id(*id), std::nullopt);
}

// The first part feeds in unusual but readable rows: ids in upper case without hyphens or in
// braces, a server id with a urn:uuid: prefix, odd type names and different time forms. The second
// part adds rows that can't be decoded.
TEST(ProjectStore, RowDecoding) {
  TempDir dir;
  auto store = open_store(dir);
  const fs::path db = dir / "db" / "projects.db";
  const std::string ws = "11111111-2222-4333-8444-555555555555";
  sqlite_tool(db,
              "INSERT INTO projects VALUES "
              "('aaaaaaaa-0000-4000-8000-000000000001','Zeta','/"
              "z',NULL,'2024-05-01T10:20:30+02:00','Git','abc','" +
                  ws +
                  "');"
                  "INSERT INTO projects VALUES "
                  "('AAAAAAAA00004000800000000000000A','alpha','/"
                  "a',NULL,'2024-05-01T10:20:30.5Z','git ',NULL,NULL);"
                  "INSERT INTO projects VALUES "
                  "('{aaaaaaaa-0000-4000-8000-00000000000b}','Beta','/"
                  "b',NULL,'2024-05-01T00:00:00+00:00','vorn','urn:uuid:bbbbbbbb-0000-4000-8000-"
                  "000000000001','" +
                  ws + "');");
  auto all = store->list_all_projects();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  // Upper-case letters sort before lower-case ones by byte value: B is 66, Z is 90 and a is 97.
  EXPECT_EQ((*all)[0].name, "Beta");
  EXPECT_EQ((*all)[1].name, "Zeta");
  EXPECT_EQ((*all)[2].name, "alpha");
  EXPECT_EQ((*all)[0].vcs_type, VcsType::Vorn);
  // "Git" and "git " aren't exact matches, so the type is empty but both rows are still listed.
  EXPECT_EQ((*all)[1].vcs_type, std::nullopt);
  EXPECT_EQ((*all)[2].vcs_type, std::nullopt);
  EXPECT_EQ((*all)[1].server_project_id, std::nullopt);
  // The stored time was 10:20:30 at +02:00, which is 08:20:30 in UTC.
  EXPECT_EQ(
      text::format_rfc3339((*all)[1].created_at, text::FractionDigits::None, text::UtcMark::Z),
      "2024-05-01T08:20:30Z");
  // Both Zeta and Beta belong to this workspace, but Zeta's server id is "abc", so only Beta's is
  // returned.
  auto linked = store->workspace_server_project_ids(*text::parse_uuid(ws));
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, std::vector<Uuid>{*text::parse_uuid("bbbbbbbb-0000-4000-8000-000000000001")});

  // Each case damages one column and names the error kind and column index expected. X'2f70' is a
  // blob holding the bytes of "/p": SQLite keeps blobs as they are in a TEXT column, so the type
  // is wrong even though the bytes would read as a path.
  struct Bad {
    const char* row;
    sql::ErrorKind kind;
    int column;
  } bads[] = {
      {"('not-a-uuid','n','/p',NULL,'2024-05-01T00:00:00Z',NULL,NULL,NULL)",
       sql::ErrorKind::Conversion, 0},
      {"('aaaaaaaa-0000-4000-8000-0000000000ff','n','/p',NULL,'yesterday',NULL,NULL,NULL)",
       sql::ErrorKind::Conversion, 4},
      {"('aaaaaaaa-0000-4000-8000-0000000000fe','n',X'2f70',NULL,'2024-05-01T00:00:00Z',NULL,NULL,"
       "NULL)",
       sql::ErrorKind::InvalidColumnType, 2},
      {"('aaaaaaaa-0000-4000-8000-0000000000fd','n','/"
       "p',X'00','2024-05-01T00:00:00Z',NULL,NULL,NULL)",
       sql::ErrorKind::InvalidColumnType, 3},
  };
  for (const Bad& b : bads) {
    TempDir d2;
    auto s2 = open_store(d2);
    // The good row is inserted after the damaged one, so a listing that stopped at the first bad
    // row would be noticed.
    sqlite_tool(d2 / "db" / "projects.db", std::string("INSERT INTO projects VALUES ") + b.row +
                                               ";" +
                                               "INSERT INTO projects VALUES "
                                               "('cccccccc-0000-4000-8000-000000000001','good','/"
                                               "g',NULL,'2024-05-01T00:00:00Z',NULL,NULL,NULL);");
    // The damaged row is left out, and said; the others are listed.
    std::vector<SqlError> unreadable;
    auto r = s2->list_all_projects(&unreadable);
    ASSERT_TRUE(r) << b.row;
    ASSERT_EQ(r->size(), 1u) << b.row;
    EXPECT_EQ((*r)[0].name, "good") << b.row;
    ASSERT_EQ(unreadable.size(), 1u) << b.row;
    EXPECT_EQ(unreadable[0].kind, b.kind) << b.row;
    EXPECT_EQ(unreadable[0].column, b.column) << b.row;
    // The search passes no vector for errors, and must still get past the damaged row to the good
    // one.
    auto found = s2->find_project_by_path("/g");
    ASSERT_TRUE(found && *found) << b.row;
    auto good = s2->get_project_by_id(*text::parse_uuid("cccccccc-0000-4000-8000-000000000001"));
    ASSERT_TRUE(good && *good) << b.row;
  }
}

// Once slashes are unified only "a" equals the wanted path: "b" has a trailing slash and "c"
// differs in letter case, and neither difference is ignored.
TEST(ProjectStore, FindByPathComparesWithSlashesOnly) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store->insert_project("a", "C:/Work/Game", std::nullopt, VcsType::Git));
  ASSERT_TRUE(store->insert_project("b", "C:\\Work\\Game\\", std::nullopt, VcsType::Git));
  ASSERT_TRUE(store->insert_project("c", "c:\\work\\game", std::nullopt, VcsType::Git));
  auto found = store->find_project_by_path("C:\\Work\\Game");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "a");
  EXPECT_EQ(*store->find_project_by_path("C:/Work/Other"), std::nullopt);
}

// Environment variables belong to the whole process, so the values are read first and written back
// after the checks. The cases step down the order of choice one source at a time.
TEST(DataDir, EnvironmentChoices) {
  const char* old_data = std::getenv("QM2_DATA_DIR");
  const std::string saved_data = old_data ? old_data : "";
  const std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  const std::string home = std::getenv("HOME");
  setenv("QM2_DATA_DIR", "/srv/QmData", 1);
  EXPECT_EQ(data_dir(), fs::path("/srv/QmData"));
  // A lone 0xFF byte isn't valid UTF-8, so this value is passed over and XDG_DATA_HOME decides.
  setenv("QM2_DATA_DIR", "\xff", 1);
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(data_dir(), fs::path("/xdg/quillmarrow"));
  unsetenv("QM2_DATA_DIR");
  // A relative XDG_DATA_HOME is ignored, which leaves the folder under HOME.
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(data_dir(), fs::path(home) / ".local/share/quillmarrow");
  setenv("QM2_DATA_DIR", saved_data.c_str(), 1);
  setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  const Uuid id = *text::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(vcs_cache_path("/d", id, VcsType::Git),
            fs::path("/d/vcs-cache/67e55044-10b1-426f-9247-bb680e5fe0c8-git.snap"));
}

}  // namespace
