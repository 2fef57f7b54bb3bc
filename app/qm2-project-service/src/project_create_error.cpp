/*
 * Turns a project creation error into text in two forms: a sentence for the user and a compact
 * debug form that names the alternative and quotes its payload. Both visit the same variant, and
 * errors from version control are passed on to that library's own formatters. The underlying
 * version control error can also be reached directly, for callers that need its classification or
 * exit code.
 */
#include "qm2-project-service/project_create_error.hpp"

namespace qm2::project_service {
namespace {

// Merges several lambdas into one visitor. Neither visit below has a catch-all lambda, so a new
// alternative in the variant fails to compile until both texts handle it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Escapes only quotes and backslashes: a"b becomes "a\"b", while a line break passes through
// unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string ProjectCreateError::display() const {
  using E = ProjectCreateError;
  // std::visit needs one return type from all the lambdas, which is why bare literals are wrapped
  // in std::string.
  return std::visit(
      Overloaded{
          [](const E::Guard& g) { return g.text; },
          [](const E::WorkspaceSyncing&) {
            return std::string(
                "Workspace is still syncing. Wait for sync to finish, then create the project "
                "again.");
          },
          [](const E::WorkspaceRequired&) {
            return std::string("Choose a workspace to create a Vorn project in.");
          },
          [](const E::NotSignedIn&) {
            return std::string("Sign in to Quillmarrow to create a Vorn project on the server.");
          },
          [](const E::Register& r) { return r.text; },
          [](const E::Vcs& v) { return vcs::display_vcs_error(v.error); },
          [](const E::Store& s) { return "store error: " + s.text; },
          [](const E::Vanished&) { return std::string("project vanished after create"); },
          [](const E::GitUnsupported&) {
            return std::string(
                "This folder is a Git repository. This version of Quillmarrow works with Vorn "
                "repositories only.");
          },
      },
      value);
}

std::string ProjectCreateError::debug_text() const {
  using E = ProjectCreateError;
  return std::visit(
      Overloaded{
          [](const E::Guard& g) { return "Guard(" + quoted(g.text) + ")"; },
          [](const E::WorkspaceSyncing&) { return std::string("WorkspaceSyncing"); },
          [](const E::WorkspaceRequired&) { return std::string("WorkspaceRequired"); },
          [](const E::NotSignedIn&) { return std::string("NotSignedIn"); },
          [](const E::Register& r) { return "Register(" + quoted(r.text) + ")"; },
          [](const E::Vcs& v) { return "Vcs(" + vcs::vcs_error_debug(v.error) + ")"; },
          [](const E::Store& s) { return "Store(" + quoted(s.text) + ")"; },
          [](const E::Vanished&) { return std::string("Vanished"); },
          [](const E::GitUnsupported&) { return std::string("GitUnsupported"); },
      },
      value);
}

// Null for every alternative but Vcs. The pointer leads into this object, so it must not be used
// after the error is destroyed or given another value.
const vcs::VcsErrorKind* ProjectCreateError::cause() const {
  auto* v = std::get_if<Vcs>(&value);
  return v ? &v->error : nullptr;
}

}  // namespace qm2::project_service
