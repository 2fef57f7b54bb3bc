#pragma once

// The workspace tables as the mapper sees them: table names, columns in declaration order,
// value types and nullability, the enumeration texts, and reading one row into its model.

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "facilities/sql/sql.hpp"
#include "facilities/text/uuid.hpp"

namespace qm2::db {

using facilities::text::Uuid;
using Timestamp = std::chrono::system_clock::time_point;

enum class ProjectVisibility { Public, Private };
enum class LocationKind { GitHttps, GitSsh, Vorn, LocalPath };

std::string_view visibility_text(ProjectVisibility v);
// Error text: "unexpected value for ProjectVisibility enum: " + the stored text.
std::expected<ProjectVisibility, std::string> parse_visibility(std::string_view text);
std::string_view location_kind_text(LocationKind k);
// Error text: "unexpected value for LocationKind enum: " + the stored text.
std::expected<LocationKind, std::string> parse_location_kind(std::string_view text);

// A project of the cloud workspace (table "projects" of the workspace database).
struct WorkspaceProject {
  static constexpr std::string_view kTable = "projects";
  static constexpr std::array<std::string_view, 8> kColumns{
      "id",         "workspace_id", "name",       "thumbnail_url",
      "visibility", "created_by",   "created_at", "updated_at"};
  static constexpr std::string_view kPrimaryKey = "id";

  Uuid id;
  Uuid workspace_id;
  std::string name;
  std::optional<std::string> thumbnail_url;
  ProjectVisibility visibility = ProjectVisibility::Private;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  Timestamp updated_at;
};

// One known place of a workspace project's repository (table "project_locations").
struct ProjectLocation {
  static constexpr std::string_view kTable = "project_locations";
  static constexpr std::array<std::string_view, 6> kColumns{"id",    "project_id", "user_id",
                                                            "value", "kind",       "created_at"};
  static constexpr std::string_view kPrimaryKey = "id";

  Uuid id;
  Uuid project_id;
  std::optional<Uuid> user_id;
  std::string value;
  LocationKind kind = LocationKind::LocalPath;
  Timestamp created_at;
};

// "SELECT <columns in order> FROM <table>", the statement the readers below expect.
std::string select_all_sql(std::string_view table, std::span<const std::string_view> columns);

// Reads the current row of a statement selecting the entity's columns in declaration order.
// Errors: InvalidColumnType for NULL in a required column or a wrong storage type;
// Conversion for a bad UUID, time or enumeration text (the enumeration messages above).
std::expected<WorkspaceProject, facilities::sql::Error> read_workspace_project(
    const facilities::sql::Statement& row);
std::expected<ProjectLocation, facilities::sql::Error> read_project_location(
    const facilities::sql::Statement& row);

}  // namespace qm2::db
