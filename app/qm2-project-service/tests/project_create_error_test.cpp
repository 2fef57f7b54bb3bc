/*
 * Checks the text shown for a project creation error, its debug form and whether it exposes a
 * cause. A table pairs error values with expected texts, and a loop runs the same checks on each
 * pair.
 */
#include "qm2-project-service/project_create_error.hpp"

#include <gtest/gtest.h>

namespace qm2::project_service {
namespace {

TEST(ProjectCreateError, TextsOfEveryKind) {
  using E = ProjectCreateError;
  // Guard, Register and Store carry text of their own: the first two show it unchanged, while
  // Store puts "store error: " before it.
  const std::pair<E, std::string> cases[] = {
      {E{E::Guard{""}}, ""},
      {E{E::WorkspaceSyncing{}},
       "Workspace is still syncing. Wait for sync to finish, then create the project again."},
      {E{E::WorkspaceRequired{}}, "Choose a workspace to create a Vorn project in."},
      {E{E::NotSignedIn{}}, "Sign in to Quillmarrow to create a Vorn project on the server."},
      {E{E::Register{"taken"}}, "taken"},
      {E{E::Vcs{vcs::VcsErrorKind{vcs::VcsErrorKind::Timeout{}}}}, "operation timed out"},
      {E{E::Store{"disk"}}, "store error: disk"},
      {E{E::Vanished{}}, "project vanished after create"},
      {E{E::GitUnsupported{}},
       "This folder is a Git repository. This version of Quillmarrow works with Vorn repositories "
       "only."},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.display(), text) << e.debug_text();
    // Both directions are checked: a Vcs error must have a cause, and the other kinds must have
    // none.
    EXPECT_EQ(e.cause() != nullptr, std::holds_alternative<E::Vcs>(e.value));
  }
  EXPECT_EQ(E{E::Store{"x"}}.debug_text(), "Store(\"x\")");
  EXPECT_EQ(E{E::Vanished{}}.debug_text(), "Vanished");
}

}  // namespace
}  // namespace qm2::project_service
