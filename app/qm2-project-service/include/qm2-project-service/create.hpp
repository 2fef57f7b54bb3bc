#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm2-core/projects.hpp"
#include "qm2-operations/folder_probe.hpp"
#include "qm2-project-service/git_clone.hpp"
#include "qm2-project-service/project_create_error.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::project_service {

// Signs in to the Vorn server of a remote; the failure text.
using VornSignInHook = std::function<std::expected<void, std::string>(std::string_view remote)>;

// The Vorn steps of creation; the defaults are the real ones (materialize_vorn_project and the
// library's repository create), tests may put their own.
struct VornSteps {
  std::function<std::expected<void, vcs::VcsErrorKind>(
      std::string_view url, const std::filesystem::path& dest, const vcs::OperationContext& ctx)>
      clone;
  std::function<std::expected<void, vcs::VcsErrorKind>(const std::filesystem::path& dest,
                                                       const vcs::OperationContext& ctx)>
      create;
};
VornSteps real_vorn_steps();

struct CreateProjectRequest {
  std::shared_ptr<core::ProjectStore> projects;
  // None in the program: every Git step then fails (the folder kinds, init and clone).
  std::optional<GitRunContext> git;
  VornSignInHook sign_in;
  std::string name;
  std::string path;
  std::optional<std::string> remote_url;
  bool sparse = false;
  std::optional<core::Uuid> workspace_id;
  bool provision = false;
  std::optional<core::VcsType> vcs;
  vcs::OperationContext op;
  // Where clones in progress are marked (see CloneAttempt).
  std::filesystem::path clone_marker_dir;
  VornSteps vorn = real_vorn_steps();
};

// Registers the folder's repository (a Vorn one only with a readable identity, else Guard with
// kUnreadableVornIdText), or clones the remote into it (Vorn or Git), or creates an
// empty repository (the kind asked for; without one Vorn when there is no Git side, else Git),
// then inserts and reads back the project's row. A clone into the folder that another attempt
// is still running refuses with kCloneInProgressText. A clone that fails or is cancelled takes
// back what it made in this run (the state folder, the folder when it made that too and it is
// empty again), never what anyone else put there; a Vorn clone cut short by the end of the
// program is cloned again, the clone taking over what it left (the remote from its
// configuration when none is given). Blocking.
std::expected<core::ProjectRecord, ProjectCreateError> create_project(
    const CreateProjectRequest& request);

// The repository id in the folder's Vorn state folder ("id" in ".hvc" when that is a folder,
// else ".vorn"), or kUnreadableVornIdText when it is missing, empty or not a file to read:
// without it the library opens no repository there, and the project would show no branch and
// no files. What every command that takes such a folder checks before it registers or opens it.
std::expected<std::string, std::string> readable_vorn_identity(const std::filesystem::path& folder);
inline constexpr const char* kUnreadableVornIdText =
    "This folder's Vorn repository has no readable identity";

// Whether the folder's Vorn state folder is one a clone cut short left: it holds only part of
// the tree and never opens as a repository. The text its open answers.
bool cut_vorn_clone(const std::filesystem::path& folder);
std::string_view cut_vorn_clone_text();

using operations::kLocalVornRepositoryUrl;

}  // namespace qm2::project_service
