#pragma once

#include <string>
#include <variant>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::project_service {

// Why creating a project failed; display() is the text the front end receives.
struct ProjectCreateError {
  struct Guard {
    std::string text;
  };
  struct WorkspaceSyncing {};
  struct WorkspaceRequired {};
  struct NotSignedIn {};
  struct Register {
    std::string text;
  };
  struct Vcs {
    vcs::VcsErrorKind error;
  };
  struct Store {
    std::string text;
  };
  struct Vanished {};
  struct GitUnsupported {};
  std::variant<Guard, WorkspaceSyncing, WorkspaceRequired, NotSignedIn, Register, Vcs, Store,
               Vanished, GitUnsupported>
      value;

  std::string display() const;
  // The kind's name, with the carried value in parentheses for the four that carry one.
  std::string debug_text() const;
  // The wrapped VCS error (its cause is that error's), for Vcs only.
  const vcs::VcsErrorKind* cause() const;
};

}  // namespace qm2::project_service
