/*
 * Runs the row readers against a real SQLite file and checks the workspace listing join on plain
 * maps. The fixture creates both tables; its helpers replace the table's content with one row,
 * select it with the generated statement and hand it to the reader. Values arrive as raw SQL text,
 * so tests can store content that the enumerations would never produce.
 */
#include "qm2-db/entities.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace {

using namespace qm2::db;
namespace sql = facilities::sql;

class Entities : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open(dir_ / "ws.db");
    ASSERT_TRUE(c);
    db_.emplace(std::move(*c));
    ASSERT_TRUE(db_->execute_batch(
        "CREATE TABLE projects (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, name TEXT NOT "
        "NULL,"
        " thumbnail_url TEXT, visibility TEXT NOT NULL, created_by TEXT, created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL);"
        "CREATE TABLE project_locations (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, user_id "
        "TEXT,"
        " value TEXT NOT NULL, kind TEXT NOT NULL, created_at TEXT NOT NULL);"));
  }
  // `values` is a parenthesised SQL tuple in column order. Deleting first leaves the new row as
  // the only one and lets tests reuse the same primary key.
  std::expected<WorkspaceProject, sql::Error> read_project(const std::string& values) {
    EXPECT_TRUE(
        db_->execute_batch("DELETE FROM projects; INSERT INTO projects VALUES " + values + ";"));
    auto st = db_->prepare(select_all_sql(WorkspaceProject::kTable, WorkspaceProject::kColumns));
    EXPECT_TRUE(st);
    // The reader takes the current row, so the statement must be stepped onto it first.
    EXPECT_EQ(st->step(), true);
    return read_workspace_project(*st);
  }
  std::expected<ProjectLocation, sql::Error> read_location(const std::string& values) {
    EXPECT_TRUE(db_->execute_batch(
        "DELETE FROM project_locations; INSERT INTO project_locations VALUES " + values + ";"));
    auto st = db_->prepare(select_all_sql(ProjectLocation::kTable, ProjectLocation::kColumns));
    EXPECT_EQ(st->step(), true);
    return read_project_location(*st);
  }
  // Members are destroyed in reverse order, so the connection closes before dir_ goes away; keep
  // dir_ declared first.
  testing_support::TempDir dir_;
  std::optional<sql::Connection> db_;
};

// The single quotes are part of the text, so it can be spliced into a tuple as an SQL literal.
constexpr const char* kId = "'67e55044-10b1-426f-9247-bb680e5fe0c8'";

TEST_F(Entities, ReadsRowsAndEveryEnumText) {
  auto p =
      read_project(std::string("(") + kId + "," + kId +
                   ",'Game',NULL,'public',NULL,'2024-01-01T00:00:00Z','2024-01-02T00:00:00Z')");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->name, "Game");
  EXPECT_EQ(p->visibility, ProjectVisibility::Public);
  EXPECT_EQ(p->created_by, std::nullopt);
  // Each text is checked both ways: read from a row into its kind, then written back from the
  // kind.
  for (auto [t, k] : {std::pair{"git_https", LocationKind::GitHttps},
                      {"git_ssh", LocationKind::GitSsh},
                      {"vorn", LocationKind::Vorn},
                      {"local_path", LocationKind::LocalPath}}) {
    auto l = read_location(std::string("(") + kId + "," + kId + ",NULL,'/x','" + t +
                           "','2024-01-01T00:00:00Z')");
    ASSERT_TRUE(l) << t;
    EXPECT_EQ(l->kind, k);
    EXPECT_EQ(location_kind_text(k), t);
  }
}

TEST_F(Entities, BadRowsFailWithTheMapperError) {
  // The capital P makes the stored text invalid.
  auto vis =
      read_project(std::string("(") + kId + "," + kId +
                   ",'G',NULL,'Private',NULL,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  ASSERT_FALSE(vis);
  EXPECT_NE(vis.error().message.find("unexpected value for ProjectVisibility enum: Private"),
            std::string::npos);
  auto kind = read_location(std::string("(") + kId + "," + kId +
                            ",NULL,'/x','ssh','2024-01-01T00:00:00Z')");
  ASSERT_FALSE(kind);
  EXPECT_NE(kind.error().message.find("unexpected value for LocationKind enum: ssh"),
            std::string::npos);
  auto user = read_location(std::string("(") + kId + "," + kId +
                            ",'nope','/x','vorn','2024-01-01T00:00:00Z')");
  ASSERT_FALSE(user);
  // Columns count from 0, so 2 is user_id; an optional column still fails when it holds text that
  // is no UUID.
  EXPECT_EQ(user.error().column, 2);
  // The table is made again without NOT NULL, so that the NULL name below can be stored and
  // reaches the reader instead of being refused by the INSERT.
  EXPECT_TRUE(
      db_->execute_batch("DROP TABLE projects; CREATE TABLE projects (id, workspace_id, name, "
                         "thumbnail_url, visibility, created_by, created_at, updated_at);"));
  auto null_name =
      read_project(std::string("(") + kId + "," + kId +
                   ",NULL,NULL,'public',NULL,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  ASSERT_FALSE(null_name);
  EXPECT_EQ(null_name.error().kind, sql::ErrorKind::InvalidColumnType);
  EXPECT_EQ(null_name.error().column, 2);
}

}  // namespace

#include "qm2-db/workspace_listing.hpp"

namespace {

TEST(WorkspaceListing, JoinNeedsALocationAndTakesTheLocalId) {
  using facilities::text::uuid_v4;
  WorkspaceProject p;
  p.id = uuid_v4();
  p.workspace_id = uuid_v4();
  p.name = "Game";
  const Uuid local = uuid_v4();
  // A local id alone is not enough: without a location there is no entry.
  EXPECT_FALSE(join_workspace_project(p, {}, {{p.id, local}}));
  auto listed = join_workspace_project(p, {{p.id, {"vorn://h/game", "vorn"}}}, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->url, "vorn://h/game");
  EXPECT_EQ(listed->local_project_id, std::nullopt);
  // With both maps filled, the entry carries the mapped local id, not the project's own.
  EXPECT_EQ(
      join_workspace_project(p, {{p.id, {"u", "git_https"}}}, {{p.id, local}})->local_project_id,
      local);
}

}  // namespace
