/*
 * Keeps the list of projects in one SQLite table, db/projects.db under the data folder, and works
 * out where that folder is. open_project_store creates the table, brings older layouts up to date
 * and only then hands the connection to a shared ProjectStore. The store's methods hold mutex_
 * while they use the connection, since statements and the change count belong to that one
 * connection. Rows pass through read_row, which turns column text into typed records. Database
 * failures come back as std::expected values, so callers must check each result.
 */
#include "qm2-core/projects.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "facilities/text/rfc3339.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace qm2::core {

namespace fs = std::filesystem;
namespace sql = facilities::sql;
namespace text = facilities::text;

// IF NOT EXISTS leaves a table from an earlier run as it is. A column added here therefore needs
// its own step in migrate, or existing files would lack it and kSelectColumns would fail on them.
const char* const kCreateProjectsTable = R"(
    CREATE TABLE IF NOT EXISTS projects (
        id                TEXT PRIMARY KEY,
        name              TEXT NOT NULL,
        path              TEXT NOT NULL,
        remote_url        TEXT,
        created_at        TEXT NOT NULL,
        vcs_type          TEXT,
        server_project_id TEXT,
        workspace_id      TEXT
    );
)";

// This text is stored in the vcs_type column and ends up in cache file names. read_row compares
// against the same two words, so both places must change together.
std::string_view vcs_type_text(VcsType kind) { return kind == VcsType::Git ? "git" : "vorn"; }

namespace {

// The order here fixes the indexes 0 to 7 that read_row uses. Columns are named rather than taken
// with *, because a migrated table can hold them in another order or keep an extra git_url.
constexpr const char* kSelectColumns =
    "SELECT id, name, path, remote_url, created_at, vcs_type, server_project_id, workspace_id "
    "FROM projects";

// Null and unparsable text both become an empty value, so a damaged server link makes a project
// look unlinked instead of making its whole row unreadable.
std::optional<Uuid> lenient_uuid(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  auto u = text::parse_uuid(*t);
  if (!u) return std::nullopt;
  return *u;
}

// Needs a statement whose last step produced a row. The id and the creation time are strict: bad
// text gives a conversion error carrying the column index, 0 or 4, which tells the caller what is
// damaged. The version control type and the two link columns are lenient and fall back to empty.
std::expected<ProjectRecord, SqlError> read_row(const sql::Statement& st) {
  ProjectRecord r;
  std::string id, created;
  std::optional<std::string> kind, server, workspace;
  FACILITIES_SQL_TRY(id, st.text(0));
  FACILITIES_SQL_TRY(r.name, st.text(1));
  FACILITIES_SQL_TRY(r.path, st.text(2));
  FACILITIES_SQL_TRY(r.remote_url, st.optional_text(3));
  FACILITIES_SQL_TRY(created, st.text(4));
  FACILITIES_SQL_TRY(kind, st.optional_text(5));
  FACILITIES_SQL_TRY(server, st.optional_text(6));
  FACILITIES_SQL_TRY(workspace, st.optional_text(7));

  auto uuid = text::parse_uuid(id);
  if (!uuid) return std::unexpected(sql::conversion_error(0, "invalid UUID: " + id));
  r.id = *uuid;
  auto when = text::parse_rfc3339(created);
  if (!when) return std::unexpected(sql::conversion_error(4, "invalid RFC 3339 time: " + created));
  r.created_at = *when;
  // The match is exact, so null, "Git" or "git " leaves vcs_type empty and the row is still
  // returned.
  if (kind == "git") {
    r.vcs_type = VcsType::Git;
  } else if (kind == "vorn") {
    r.vcs_type = VcsType::Vorn;
  }
  r.server_project_id = lenient_uuid(server);
  r.workspace_id = lenient_uuid(workspace);
  return r;
}

// A failed step ends the whole listing with its error, whereas a row that steps but can't be
// decoded is skipped and the loop goes on. The error of such a row is handed over through
// unreadable when the caller passes a vector.
std::expected<std::vector<ProjectRecord>, SqlError> collect(sql::Statement& st,
                                                            std::vector<SqlError>* unreadable) {
  std::vector<ProjectRecord> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto rec = read_row(st);
    if (!rec) {
      if (unreadable) unreadable->push_back(std::move(rec.error()));
      continue;
    }
    out.push_back(std::move(*rec));
  }
}

// The caller must already hold mutex_, and the statement must take the new value as ?1 and the
// project id as ?2. An UPDATE that matches no row still counts as success, because the change
// count isn't looked at.
std::expected<void, SqlError> run_update(sql::Connection& c, const char* statement,
                                         std::string_view first, const Uuid& id) {
  auto st = c.prepare(statement);
  if (!st) return std::unexpected(st.error());
  st->bind(1, first).bind(2, text::uuid_to_string(id));
  return st->run();
}

// Used for comparing only; stored paths keep their own spelling. "C:\Work\Game" becomes
// "C:/Work/Game", while letter case and a trailing slash are left alone.
std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace

// The id and time are made before the lock is taken, so the lock covers database work only. The
// path isn't unique: inserting the same one twice gives two rows with different ids. Both link
// columns stay null until link_server_project fills them.
std::expected<Uuid, SqlError> ProjectStore::insert_project(
    std::string_view name, std::string_view path, const std::optional<std::string>& remote_url,
    VcsType kind) {
  const Uuid id = text::uuid_v4();
  const std::string created = text::format_rfc3339(
      std::chrono::system_clock::now(), text::FractionDigits::Shortest, text::UtcMark::Offset);
  std::lock_guard lock(mutex_);
  auto st = connection_.prepare(
      "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, text::uuid_to_string(id))
      .bind(2, name)
      .bind(3, path)
      .bind(4, remote_url)
      .bind(5, created)
      .bind(6, vcs_type_text(kind));
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return id;
}

// The order is SQLite's default byte order, so "Zeta" comes before "alpha".
std::expected<std::vector<ProjectRecord>, SqlError> ProjectStore::list_all_projects(
    std::vector<SqlError>* unreadable) {
  std::lock_guard lock(mutex_);
  auto st = connection_.prepare(std::string(kSelectColumns) + " ORDER BY name ASC");
  if (!st) return std::unexpected(st.error());
  return collect(*st, unreadable);
}

// No such project is a success holding an empty optional. Unlike in the listing, a row that can't
// be decoded is an error here, since the caller asked for exactly that one.
std::expected<std::optional<ProjectRecord>, SqlError> ProjectStore::get_project_by_id(
    const Uuid& id) {
  std::lock_guard lock(mutex_);
  auto st = connection_.prepare(std::string(kSelectColumns) + " WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, text::uuid_to_string(id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ProjectRecord>();
  auto rec = read_row(*st);
  if (!rec) return std::unexpected(rec.error());
  return std::optional<ProjectRecord>(std::move(*rec));
}

// Takes no lock itself because list_all_projects does. The comparison runs here rather than in SQL
// since both sides need their slashes unified first. If several rows match, the first in name
// order wins.
std::expected<std::optional<ProjectRecord>, SqlError> ProjectStore::find_project_by_path(
    const fs::path& path) {
  const std::string wanted = slashes(text::path_to_utf8_lossy(path));
  auto all = list_all_projects();
  if (!all) return std::unexpected(all.error());
  for (ProjectRecord& r : *all) {
    if (slashes(r.path) == wanted) return std::optional<ProjectRecord>(std::move(r));
  }
  return std::optional<ProjectRecord>();
}

std::expected<void, SqlError> ProjectStore::update_project_name(const Uuid& id,
                                                                std::string_view name) {
  std::lock_guard lock(mutex_);
  return run_update(connection_, "UPDATE projects SET name = ?1 WHERE id = ?2", name, id);
}

std::expected<void, SqlError> ProjectStore::update_project_path(const Uuid& id,
                                                                std::string_view path) {
  std::lock_guard lock(mutex_);
  return run_update(connection_, "UPDATE projects SET path = ?1 WHERE id = ?2", path, id);
}

// Has its own statement instead of using run_update because the value may be absent, and an empty
// optional clears the column.
std::expected<void, SqlError> ProjectStore::update_project_remote_url(
    const Uuid& id, const std::optional<std::string>& url) {
  std::lock_guard lock(mutex_);
  auto st = connection_.prepare("UPDATE projects SET remote_url = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, url).bind(2, text::uuid_to_string(id));
  return st->run();
}

std::expected<void, SqlError> ProjectStore::update_project_vcs_type(const Uuid& id, VcsType kind) {
  std::lock_guard lock(mutex_);
  return run_update(connection_, "UPDATE projects SET vcs_type = ?1 WHERE id = ?2",
                    vcs_type_text(kind), id);
}

std::expected<void, SqlError> ProjectStore::link_server_project(const Uuid& id,
                                                                const Uuid& server_project_id,
                                                                const Uuid& workspace_id) {
  std::lock_guard lock(mutex_);
  auto st = connection_.prepare(
      "UPDATE projects SET server_project_id = ?1, workspace_id = ?2 WHERE id = ?3");
  if (!st) return std::unexpected(st.error());
  st->bind(1, text::uuid_to_string(server_project_id))
      .bind(2, text::uuid_to_string(workspace_id))
      .bind(3, text::uuid_to_string(id));
  if (auto r = st->run(); !r) return r;
  // The change count describes the latest statement on the connection, so it must be read before
  // the lock is released. Zero means no project has this id, which is reported as an error, unlike
  // in the other updates.
  if (connection_.changes() == 0) return std::unexpected(sql::no_rows_error());
  return {};
}

// DISTINCT returns a server project once even if several local projects link to it.
std::expected<std::vector<Uuid>, SqlError> ProjectStore::workspace_server_project_ids(
    const Uuid& workspace_id) {
  std::lock_guard lock(mutex_);
  auto st = connection_.prepare(
      "SELECT DISTINCT server_project_id FROM projects WHERE workspace_id = ?1 AND "
      "server_project_id IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  st->bind(1, text::uuid_to_string(workspace_id));
  std::vector<Uuid> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto t = st->text(0);
    if (!t) return std::unexpected(t.error());
    // Text that isn't a UUID is passed over, matching how read_row treats the same column.
    if (auto u = text::parse_uuid(*t)) out.push_back(*u);
  }
}

// True means a row was deleted. Removing an unknown id succeeds with false.
std::expected<bool, SqlError> ProjectStore::remove_project(const Uuid& id) {
  std::lock_guard lock(mutex_);
  auto st = connection_.prepare("DELETE FROM projects WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, text::uuid_to_string(id));
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return connection_.changes() > 0;
}

namespace {
std::expected<std::set<std::string>, SqlError> columns_of(sql::Connection& connection,
                                                          std::string_view table) {
  auto st = connection.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, table);
  std::set<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto t = st->text(0);
    if (!t) return std::unexpected(t.error());
    out.insert(std::move(*t));
  }
}
}  // namespace

std::expected<std::set<std::string>, SqlError> ProjectStore::table_columns(std::string_view table) {
  std::lock_guard lock(mutex_);
  return columns_of(connection_, table);
}

std::expected<void, SqlError> ProjectStore::execute_without_params(std::string_view statement) {
  std::lock_guard lock(mutex_);
  return connection_.execute_without_params(statement);
}

namespace {
// Runs inside the transaction of open_project_store. Each step looks at the columns present, so a
// second run changes nothing, and the first failure stays in r and skips the steps after it. cols
// is a snapshot, which is why it is read again after a change.
std::expected<void, std::string> migrate(sql::Connection& connection) {
  std::set<std::string> cols;
  auto read_columns = [&]() -> std::expected<void, std::string> {
    auto c = columns_of(connection, "projects");
    if (!c) return std::unexpected(c.error().message);
    cols = std::move(*c);
    return {};
  };
  auto alter = [&](const char* statement) -> std::expected<void, std::string> {
    auto r = connection.execute_without_params(statement);
    if (!r) return std::unexpected(r.error().message);
    return {};
  };
  std::expected<void, std::string> r = read_columns();
  // Renaming keeps the stored addresses. When both columns exist the rename would clash, so
  // git_url is left in place.
  if (r && cols.contains("git_url") && !cols.contains("remote_url"))
    r = alter("ALTER TABLE projects RENAME COLUMN git_url TO remote_url");
  if (r) r = read_columns();
  if (r && !cols.contains("vcs_type")) r = alter("ALTER TABLE projects ADD COLUMN vcs_type TEXT");
  if (r) r = read_columns();
  if (r && !cols.contains("server_project_id"))
    r = alter("ALTER TABLE projects ADD COLUMN server_project_id TEXT");
  if (r && !cols.contains("workspace_id"))
    r = alter("ALTER TABLE projects ADD COLUMN workspace_id TEXT");
  return r;
}

constexpr int kProjectsBusyTimeoutMs = 5000;
}  // namespace

std::expected<std::shared_ptr<ProjectStore>, std::string> open_project_store(
    const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir / "db", ec);
  if (ec) return std::unexpected(ec.message());
  auto conn = sql::Connection::open(data_dir / "db" / "projects.db");
  if (!conn) return std::unexpected(conn.error().message);
  // Two starts on one data folder open it at once: the second waits for the first's set-up
  // instead of failing on its lock, as the thumbnail cache does. The table is made and brought
  // to its layout under one write lock, so the second finds it whole.
  conn->set_busy_timeout(kProjectsBusyTimeoutMs);
  // This has to come before the transaction, because SQLite can't switch to write-ahead logging
  // inside one.
  if (auto r = conn->use_write_ahead_log(); !r) return std::unexpected(r.error().message);
  {
    // The enclosing block ends the transaction object's life before the connection is moved into
    // the store.
    auto transaction = sql::WriteTransaction::begin(*conn);
    if (!transaction) return std::unexpected(transaction.error().message);
    if (auto r = conn->execute_batch(kCreateProjectsTable); !r)
      return std::unexpected(r.error().message);
    if (auto m = migrate(*conn); !m) return std::unexpected(m.error());
    if (auto r = transaction->commit(); !r) return std::unexpected(r.error().message);
  }
  return std::make_shared<ProjectStore>(std::move(*conn));
}

// The first usable choice wins: QM2_DATA_DIR as given if it is valid UTF-8, then XDG_DATA_HOME if
// absolute, then the home folder. With QM2_DATA_DIR set to the byte 0xFF and XDG_DATA_HOME to
// "/xdg", the result is "/xdg/quillmarrow".
fs::path data_dir() {
  if (const char* v = std::getenv("QM2_DATA_DIR"); v && text::is_valid_utf8(v)) return fs::path(v);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
    return fs::path(x) / "quillmarrow";
  const char* home = std::getenv("HOME");
  // A process can be started without HOME, so the password database is asked for the user's home
  // folder instead.
  if (home == nullptr || *home == '\0') {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return fs::path(home ? home : "") / ".local" / "share" / "quillmarrow";
}

// The kind is part of the name, so a project that changes its version control type gets a
// different file. Only the path is built; nothing is created on disk.
fs::path vcs_cache_path(const fs::path& data_dir, const Uuid& id, VcsType kind) {
  return data_dir / "vcs-cache" /
         (text::uuid_to_string(id) + "-" + std::string(vcs_type_text(kind)) + ".snap");
}

}  // namespace qm2::core
