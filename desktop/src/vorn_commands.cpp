#include "desktop/vorn_commands.hpp"

#include <facilities/text/uuid.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-operations/state_events.hpp>
#include <qm2-project-service/clone_attempt.hpp>
#include <qm2-project-service/clone_preflight.hpp>
#include <qm2-project-service/materialize.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/auth/sign_in.hpp>
#include <qm2-vorn/backend/op_frame.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/vorn_auth.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lg = qm2::logging;
using facilities::text::Uuid;
using nlohmann::ordered_json;
using Result = std::expected<ordered_json, std::string>;

namespace {

// The shell's sign-in record (vorn_login does not name it among its managed values).
std::shared_ptr<VornAuthState> auth_of(const Call& call) {
  if (call.vorn_auth) return call.vorn_auth;
  return call.managed ? call.managed->get<VornAuthState>() : nullptr;
}

// The project's row, none when there is none; the error is the database's display text.
std::expected<std::optional<qm2::core::ProjectRecord>, std::string> project_row(const Call& call,
                                                                                const Uuid& id) {
  auto& store = call.state->projects_db;
  if (!store) return std::unexpected(std::string("projects database is not open"));
  auto row = store->get_project_by_id(id);
  if (!row) return std::unexpected(row.error().display());
  return std::move(*row);
}

}  // namespace

Result body_vorn_clone_repo(Call& call) {
  namespace ps = qm2::project_service;
  const std::string url = text_arg(call, "url");
  const std::string dest_text = text_arg(call, "dest");
  if (auto checked = check_folder_path(dest_text, true); !checked)
    return std::unexpected(std::move(checked.error()));
  const fs::path dest = dest_text;
  if (auto fresh = vorn_ensure_fresh(auth_of(call), url, false); !fresh)
    lg::emit("app", lg::Level::Warn,
             {{"message", "vorn ensure_fresh before clone failed (continuing): " + fresh.error()}});
  // Marked as the create's clone is: a second clone stays out of the folder while this one
  // writes it, and a failed one leaves the folder as it found it (the clone takes back the
  // files it wrote, the attempt what it made besides).
  auto attempt = ps::CloneAttempt::begin(qm2::core::data_dir() / "clones", dest);
  if (!attempt) return std::unexpected(qm2::vcs::display_vcs_error(attempt.error()));
  // A fresh environment's identity is empty; the clone's token is its own, never cancelled.
  auto cloned = ps::vorn_clone(url, dest, "", qm2::vorn_backend::fresh_op_context());
  if (!cloned) return std::unexpected(qm2::vcs::display_vcs_error(cloned.error()));
  attempt->finish();
  return nullptr;
}

Result body_preflight_vorn_clone(Call& call) {
  const std::string path = text_arg(call, "path");
  if (auto checked = check_folder_path(path, true); !checked)
    return std::unexpected(std::move(checked.error()));
  auto auth = auth_of(call);
  auto paths = qm2::project_service::run_clone_preflight(
      text_arg(call, "url"), fs::path(path), qm2::core::data_dir() / "clones",
      [auth](std::string_view remote) { return vorn_ensure_fresh(auth, remote, false); });
  ordered_json out = ordered_json::array();
  for (auto& p : paths) out.push_back(std::move(p));
  return out;
}

Result body_vorn_login(Call& call) {
  const Uuid id = uuid_arg(call, "projectId");
  auto row = project_row(call, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row)
    return std::unexpected("project " + facilities::text::uuid_to_string(id) + " not found");
  if (!(*row)->remote_url) return std::unexpected(std::string(kNoVornServerText));
  // Asked for by the user: offered whatever identity is held.
  auto signed_in = vorn_interactive_login(auth_of(call), *(*row)->remote_url,
                                          qm2::operations::LoginOfferMode::AlwaysOffer);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  if (!*signed_in) return false;
  if (auto open = lookup_project(*call.state, id);
      open && (*open)->kind == ProjectKind::Vorn && (*open)->vorn)
    if (auto notice = (*open)->vorn->sign_in_notice()) notice->notify_one();
  return true;
}

Result body_vorn_needs_login(Call& call) {
  auto row = project_row(call, uuid_arg(call, "projectId"));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->vcs_type != qm2::core::VcsType::Vorn || !(*row)->remote_url) return false;
  const std::string& remote = *(*row)->remote_url;
  auto auth = auth_of(call);
  if (!auth) return false;
  // Both questions are asked, the server first, whatever it answers.
  const bool does_auth = auth_advertised(remote, *auth) == AuthAdvertised::DoesAuth;
  const bool identity = auth->seams().held_identity(remote).has_value();
  const bool refused = auth->has_login_memo(qm2::vorn_backend::remote_host(remote));
  return does_auth && (!identity || refused);
}

Result body_vorn_server_connection(Call& call) {
  auto open = lookup_project(*call.state, uuid_arg(call, "projectId"));
  std::uint8_t state = 0;
  if (open && (*open)->kind == ProjectKind::Vorn && (*open)->vorn)
    if (auto service = (*open)->vorn->vorn_service()) state = service->server_connection_state();
  return std::string(qm2::operations::server_connection_text(state));
}

}  // namespace desktop
