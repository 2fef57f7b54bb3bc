/*
 * Turns rows of the workspace tables into models and builds the SELECT whose column order the
 * readers rely on. Each reader walks the columns by index through small helpers that fetch the
 * text, convert it and tie a conversion failure to its column. The enumeration texts are kept here
 * in both directions, for reading and for writing.
 */
#include "qm2-db/entities.hpp"

#include "facilities/text/rfc3339.hpp"

namespace qm2::db {

namespace sql = facilities::sql;
namespace text = facilities::text;

std::string_view visibility_text(ProjectVisibility v) {
  // Any value other than Public gives "private", so a new enumerator needs its own case here.
  return v == ProjectVisibility::Public ? "public" : "private";
}

// The match is exact and case-sensitive: "Private" is an error, not Private.
std::expected<ProjectVisibility, std::string> parse_visibility(std::string_view t) {
  if (t == "public") return ProjectVisibility::Public;
  if (t == "private") return ProjectVisibility::Private;
  return std::unexpected("unexpected value for ProjectVisibility enum: " + std::string(t));
}

std::string_view location_kind_text(LocationKind k) {
  switch (k) {
    case LocationKind::GitHttps:
      return "git_https";
    case LocationKind::GitSsh:
      return "git_ssh";
    case LocationKind::Vorn:
      return "vorn";
    case LocationKind::LocalPath:
      return "local_path";
  }
  // Reached only when k holds none of the enumerators above.
  return "local_path";
}

std::expected<LocationKind, std::string> parse_location_kind(std::string_view t) {
  // Parsing compares against location_kind_text, so the two directions cannot drift apart. A new
  // kind must also join this list, or its own text is rejected.
  for (LocationKind k : {LocationKind::GitHttps, LocationKind::GitSsh, LocationKind::Vorn,
                         LocationKind::LocalPath}) {
    if (t == location_kind_text(k)) return k;
  }
  return std::unexpected("unexpected value for LocationKind enum: " + std::string(t));
}

// Names go in unquoted, so pass only fixed identifiers such as kTable and kColumns. Table "t" with
// columns "a" and "b" gives "SELECT a, b FROM t".
std::string select_all_sql(std::string_view table, std::span<const std::string_view> columns) {
  std::string s = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) s += ", ";
    s += columns[i];
  }
  s += " FROM ";
  s += table;
  return s;
}

namespace {
using Row = const sql::Statement&;

std::expected<Uuid, sql::Error> uuid_at(Row row, int col) {
  auto t = row.text(col);
  if (!t) return std::unexpected(t.error());
  auto u = text::parse_uuid(*t);
  if (!u) return std::unexpected(sql::conversion_error(col, "invalid UUID: " + *t));
  return *u;
}

std::expected<std::optional<Uuid>, sql::Error> optional_uuid_at(Row row, int col) {
  // NULL has to be tested first, since uuid_at reports it as an error.
  if (row.is_null(col)) return std::optional<Uuid>();
  auto u = uuid_at(row, col);
  if (!u) return std::unexpected(u.error());
  return std::optional<Uuid>(*u);
}

std::expected<Timestamp, sql::Error> time_at(Row row, int col) {
  auto t = row.text(col);
  if (!t) return std::unexpected(t.error());
  auto when = text::parse_rfc3339(*t);
  if (!when) return std::unexpected(sql::conversion_error(col, "invalid timestamp: " + *t));
  return *when;
}

// `parse` returns an expected whose error is a plain string; the column is added here.
template <class T, class F>
std::expected<T, sql::Error> enum_at(Row row, int col, F parse) {
  auto t = row.text(col);
  if (!t) return std::unexpected(t.error());
  auto v = parse(*t);
  if (!v) return std::unexpected(sql::conversion_error(col, v.error()));
  return *v;
}
}  // namespace

// The indexes are positions in WorkspaceProject::kColumns, so reordering that array means
// renumbering these reads.
std::expected<WorkspaceProject, sql::Error> read_workspace_project(Row row) {
  WorkspaceProject p;
  FACILITIES_SQL_TRY(p.id, uuid_at(row, 0));
  FACILITIES_SQL_TRY(p.workspace_id, uuid_at(row, 1));
  FACILITIES_SQL_TRY(p.name, row.text(2));
  FACILITIES_SQL_TRY(p.thumbnail_url, row.optional_text(3));
  FACILITIES_SQL_TRY(p.visibility, enum_at<ProjectVisibility>(row, 4, parse_visibility));
  FACILITIES_SQL_TRY(p.created_by, optional_uuid_at(row, 5));
  FACILITIES_SQL_TRY(p.created_at, time_at(row, 6));
  FACILITIES_SQL_TRY(p.updated_at, time_at(row, 7));
  return p;
}

std::expected<ProjectLocation, sql::Error> read_project_location(Row row) {
  ProjectLocation l;
  FACILITIES_SQL_TRY(l.id, uuid_at(row, 0));
  FACILITIES_SQL_TRY(l.project_id, uuid_at(row, 1));
  FACILITIES_SQL_TRY(l.user_id, optional_uuid_at(row, 2));
  FACILITIES_SQL_TRY(l.value, row.text(3));
  FACILITIES_SQL_TRY(l.kind, enum_at<LocationKind>(row, 4, parse_location_kind));
  FACILITIES_SQL_TRY(l.created_at, time_at(row, 5));
  return l;
}

}  // namespace qm2::db
