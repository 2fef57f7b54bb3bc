#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "facilities/sql/sql.hpp"
#include "facilities/text/uuid.hpp"

namespace qm2::core {

using facilities::text::Uuid;
using SqlError = facilities::sql::Error;

enum class VcsType { Git, Vorn };
// "git" or "vorn".
std::string_view vcs_type_text(VcsType kind);

// One row of the local table `projects`.
struct ProjectRecord {
  Uuid id;
  std::string name;
  std::string path;
  std::optional<std::string> remote_url;
  std::chrono::system_clock::time_point created_at;
  std::optional<VcsType> vcs_type;
  std::optional<Uuid> server_project_id;
  std::optional<Uuid> workspace_id;
};

// The statement that creates the table (one batch, as written).
extern const char* const kCreateProjectsTable;

// The program's local registry of projects: one connection to "projects.db" behind one
// mutex. Every operation takes the mutex for its whole duration and returns the SQL layer's
// error unchanged. Safe for concurrent use.
class ProjectStore {
 public:
  explicit ProjectStore(facilities::sql::Connection connection)
      : connection_(std::move(connection)) {}

  // A new row with a fresh random id and the current time; returns the id.
  std::expected<Uuid, SqlError> insert_project(std::string_view name, std::string_view path,
                                               const std::optional<std::string>& remote_url,
                                               VcsType kind);
  // Every row, by name in byte order. A row that does not convert (an id or creation time that
  // does not parse: Conversion error for column 0 or 4; a number or blob in a text column:
  // InvalidColumnType) is left out, its error added to `unreadable` when given: one damaged
  // row never fails the list of all. Texts are the stored bytes, UTF-8 or not.
  std::expected<std::vector<ProjectRecord>, SqlError> list_all_projects(
      std::vector<SqlError>* unreadable = nullptr);
  std::expected<std::optional<ProjectRecord>, SqlError> get_project_by_id(const Uuid& id);
  // The first listed row whose path equals `path` once backslashes are slashes on both sides.
  std::expected<std::optional<ProjectRecord>, SqlError> find_project_by_path(
      const std::filesystem::path& path);
  // These four succeed without effect for an unknown id.
  std::expected<void, SqlError> update_project_name(const Uuid& id, std::string_view name);
  std::expected<void, SqlError> update_project_path(const Uuid& id, std::string_view path);
  std::expected<void, SqlError> update_project_remote_url(const Uuid& id,
                                                          const std::optional<std::string>& url);
  std::expected<void, SqlError> update_project_vcs_type(const Uuid& id, VcsType kind);
  // Error QueryReturnedNoRows for an unknown id.
  std::expected<void, SqlError> link_server_project(const Uuid& id, const Uuid& server_project_id,
                                                    const Uuid& workspace_id);
  // Distinct linked server project ids of a workspace; texts that are not UUIDs are skipped.
  std::expected<std::vector<Uuid>, SqlError> workspace_server_project_ids(const Uuid& workspace_id);
  // True when a row was deleted.
  std::expected<bool, SqlError> remove_project(const Uuid& id);
  // The column names of a table. The name is bound as a value, never spliced into SQL.
  std::expected<std::set<std::string>, SqlError> table_columns(std::string_view table);
  std::expected<void, SqlError> execute_without_params(std::string_view statement);

 private:
  std::mutex mutex_;
  facilities::sql::Connection connection_;
};

// Opens (creating) `data_dir`/db/projects.db in write-ahead-log mode, creates the table and
// brings older tables up to date (git_url renamed to remote_url; vcs_type, server_project_id
// and workspace_id added when missing). Errors: the folder's or SQLite's display text.
std::expected<std::shared_ptr<ProjectStore>, std::string> open_project_store(
    const std::filesystem::path& data_dir);

// The data directory: QM2_DATA_DIR as given when set to valid UTF-8; else "quillmarrow" in
// $XDG_DATA_HOME (absolute values only), else in ~/.local/share. Not created here.
std::filesystem::path data_dir();

// data_dir/vcs-cache/<id>-<git|vorn>.snap
std::filesystem::path vcs_cache_path(const std::filesystem::path& data_dir, const Uuid& id,
                                     VcsType kind);

}  // namespace qm2::core
