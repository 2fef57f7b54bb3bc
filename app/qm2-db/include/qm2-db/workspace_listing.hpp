#pragma once

#include <map>
#include <optional>
#include <string>

#include "qm2-db/entities.hpp"

namespace qm2::db {

// One element of the workspace listing, keys in this order.
struct WorkspaceProjectEntry {
  Uuid server_project_id;
  Uuid workspace_id;
  std::string name;
  std::string url;
  std::string kind;
  std::optional<Uuid> local_project_id;
};

struct LocationTexts {
  std::string url;
  std::string kind;
};

// The entry for one workspace project, or none when it has no location in `locations`.
std::optional<WorkspaceProjectEntry> join_workspace_project(
    const WorkspaceProject& project, const std::map<Uuid, LocationTexts>& locations,
    const std::map<Uuid, Uuid>& local_projects);

}  // namespace qm2::db
