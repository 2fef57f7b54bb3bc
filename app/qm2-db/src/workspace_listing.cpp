/*
 * Joins a workspace project with its location and local id, both looked up by the project's id.
 */
#include "qm2-db/workspace_listing.hpp"

namespace qm2::db {

std::optional<WorkspaceProjectEntry> join_workspace_project(
    const WorkspaceProject& project, const std::map<Uuid, LocationTexts>& locations,
    const std::map<Uuid, Uuid>& local_projects) {
  auto loc = locations.find(project.id);
  if (loc == locations.end()) return std::nullopt;
  WorkspaceProjectEntry e{project.id,      project.workspace_id, project.name,
                          loc->second.url, loc->second.kind,     std::nullopt};
  // A project without a local counterpart is still listed, with local_project_id left empty.
  if (auto local = local_projects.find(project.id); local != local_projects.end())
    e.local_project_id = local->second;
  return e;
}

}  // namespace qm2::db
