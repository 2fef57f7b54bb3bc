#include "qm2-project-service/create.hpp"

#include "qm2-core/url_match.hpp"
#include "qm2-operations/folder_probe.hpp"
#include "qm2-project-service/clone_attempt.hpp"
#include "qm2-project-service/materialize.hpp"
#include "qm2-vcs/remote_checks.hpp"
#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn/repository_create.hpp"

namespace qm2::project_service {

namespace fs = std::filesystem;
using Error = ProjectCreateError;

namespace {

std::unexpected<Error> vcs_error(vcs::VcsErrorKind e) {
  return std::unexpected(Error{Error::Vcs{std::move(e)}});
}

std::expected<const GitRunContext*, vcs::VcsErrorKind> require_git(
    const std::optional<GitRunContext>& git) {
  if (git) return &*git;
  return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{vcs::kNoGitSupport}});
}

std::expected<void, vcs::VcsErrorKind> create_vorn_repository(const fs::path& dest,
                                                              const vcs::OperationContext& ctx) {
  vorn::VornRepositoryCreateArgs args;
  args.repository_url = std::string(kLocalVornRepositoryUrl);
  args.use_shared_store = 2;
  // The default environment's identity text is empty. The repository is local: with a remote
  // call the library would try to reach the placeholder address and fail.
  vorn::VornCallGlobals globals = vorn_backend::new_call_globals(dest, "");
  globals.local = 1;
  auto made = vorn_backend::run_backend_op("create", std::move(globals), std::move(args), ctx);
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

// The Vorn clone with its one sign-in retry after an authentication failure.
std::expected<void, Error> clone_vorn(const CreateProjectRequest& r, const std::string& url) {
  auto first = r.vorn.clone(url, r.path, r.op);
  if (first) return {};
  if (!is_sign_in_failure(first.error())) return vcs_error(std::move(first.error()));
  if (!r.sign_in) return vcs_error(std::move(first.error()));
  if (auto signed_in = r.sign_in(url); !signed_in)
    return vcs_error(vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{signed_in.error()}});
  auto second = r.vorn.clone(url, r.path, r.op);
  if (second) return {};
  if (is_sign_in_failure(second.error()))
    return vcs_error(vcs::reword_repository_access_error(std::move(second.error())));
  return vcs_error(std::move(second.error()));
}

// Whether a Vorn clone into the folder ran to its end: its state folder is there and no
// longer marked incomplete.
bool finished_vorn_clone(const fs::path& folder) {
  std::error_code ec;
  return (fs::is_directory(folder / ".vorn", ec) || fs::is_directory(folder / ".hvc", ec)) &&
         !cut_vorn_clone(folder);
}

bool is_cancelled(const Error& error) {
  const vcs::VcsErrorKind* cause = error.cause();
  return cause && cause->is<vcs::VcsErrorKind::Cancelled>();
}

// A clone of either kind, marked while it runs and taken back when it does not succeed.
std::expected<void, Error> marked_clone(const CreateProjectRequest& r,
                                        const std::function<std::expected<void, Error>()>& run) {
  auto attempt = CloneAttempt::begin(r.clone_marker_dir, r.path);
  if (!attempt) return vcs_error(std::move(attempt.error()));
  auto done = run();
  // A cancel that came as the clone made its last step counts as cancelled in the call's
  // answer, though the copy is whole: it is kept and the project made, never a working copy
  // stripped of its state folder and left as loose files.
  if (!done && is_cancelled(done.error()) && finished_vorn_clone(r.path)) done = {};
  if (done) attempt->finish();
  return done;
}

}  // namespace

bool cut_vorn_clone(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".vorn" / vorn::revision::kCloneIncompleteMarker, ec) ||
         fs::exists(folder / ".hvc" / vorn::revision::kCloneIncompleteMarker, ec);
}

std::string_view cut_vorn_clone_text() { return vorn::revision::kCloneIncompleteText; }

std::expected<std::string, std::string> readable_vorn_identity(const fs::path& folder) {
  auto id = vorn_backend::read_repository_id(folder);
  if (!id) return std::unexpected(std::string(kUnreadableVornIdText));
  return std::move(*id);
}

VornSteps real_vorn_steps() { return VornSteps{materialize_vorn_project, create_vorn_repository}; }

std::expected<core::ProjectRecord, Error> create_project(const CreateProjectRequest& r) {
  if (r.provision) return std::unexpected(Error{Error::NotSignedIn{}});
  const fs::path folder(r.path);
  if (!r.clone_marker_dir.empty()) {
    if (auto settled = settle_clone_marker(r.clone_marker_dir, folder); !settled)
      return vcs_error(std::move(settled.error()));
  }
  auto probe = operations::probe_folder(
      folder, r.git ? r.git->context : std::shared_ptr<const git::GitContext>());
  // The row keeps the folder's remote: refused before anything is made or stored.
  if (auto texts = operations::check_probe_texts(probe); !texts)
    return std::unexpected(Error{Error::Guard{std::move(texts.error())}});
  // A Vorn clone cut short holds no working copy yet: cloned again, the clone takes over what
  // it left.
  const bool cut_clone = probe.vcs == vcs::VcsKind::Vorn && cut_vorn_clone(folder);
  if (cut_clone) probe.vcs.reset();
  if (probe.vcs == vcs::VcsKind::Git && !r.git)
    return std::unexpected(Error{Error::GitUnsupported{}});
  if (probe.vcs == vcs::VcsKind::Vorn) {
    if (auto identity = readable_vorn_identity(folder); !identity)
      return std::unexpected(Error{Error::Guard{std::move(identity.error())}});
  }
  if (auto mismatch = core::remote_mismatch_message(r.remote_url, probe.remote_url))
    return std::unexpected(Error{Error::Guard{std::move(*mismatch)}});
  std::optional<std::string> remote = probe.vcs ? probe.remote_url : r.remote_url;
  if (cut_clone && !remote) remote = probe.remote_url;

  if (probe.vcs) {
    // The folder holds a working copy already: registered as it is.
  } else if (remote && core::is_vorn_remote_address(*remote)) {
    if (auto done = marked_clone(r, [&] { return clone_vorn(r, *remote); }); !done)
      return std::unexpected(std::move(done.error()));
  } else if (remote) {
    auto git = require_git(r.git);
    if (!git) return vcs_error(std::move(git.error()));
    GitCloneOptions options;
    options.sparse = r.sparse;
    options.pull_lfs = true;
    auto done = marked_clone(r, [&]() -> std::expected<void, Error> {
      auto cloned = clone_git_project(options, **git, *remote, folder, r.op);
      if (!cloned) return vcs_error(std::move(cloned.error()));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return vcs_error(vcs::VcsErrorKind{
          vcs::VcsErrorKind::Io{vcs::IoFailure{ec, "create project folder " + r.path}}});
    // Without a kind asked for, an edition without Git makes a Vorn repository.
    if (r.vcs == core::VcsType::Vorn || (!r.vcs && !r.git)) {
      if (auto made = r.vorn.create(folder, r.op); !made) return vcs_error(std::move(made.error()));
    } else {
      auto git = require_git(r.git);
      if (!git) return vcs_error(std::move(git.error()));
      if (auto made = init_git_project(**git, folder, r.op); !made)
        return vcs_error(std::move(made.error()));
    }
  }

  auto kind = vcs::detect_vcs(folder);
  if (!kind) return vcs_error(std::move(kind.error()));
  if (!r.projects) return std::unexpected(Error{Error::Store{"projects database is not open"}});
  auto id = r.projects->insert_project(
      r.name, r.path, remote,
      *kind == vcs::VcsKind::Git ? core::VcsType::Git : core::VcsType::Vorn);
  if (!id) return std::unexpected(Error{Error::Store{id.error().display()}});
  auto row = r.projects->get_project_by_id(*id);
  if (!row) return std::unexpected(Error{Error::Store{row.error().display()}});
  if (!*row) return std::unexpected(Error{Error::Vanished{}});
  return std::move(**row);
}

}  // namespace qm2::project_service
