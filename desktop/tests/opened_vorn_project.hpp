#pragma once

// A Vorn working copy opened as the desktop opens a Vorn project.

#include <filesystem>
#include <memory>

#include "desktop/vorn_service_access.hpp"
#include "opened_project.hpp"

namespace {

// The working copy at `root` opened in `o` as the test's project: its Vorn service reports to
// `o`'s recorded events. The project, for a test that reaches its service.
inline std::shared_ptr<ProjectService> open_vorn_project(OpenedProject& o,
                                                         const std::filesystem::path& root) {
  VornProjectOpening opening;
  opening.root = root;
  opening.project = kId;
  opening.app = o.events;
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = open_vorn_service_for(opening);
  project->root = root;
  o.open_as(project);
  return project;
}

}  // namespace
