#include "desktop/lifecycle_commands.hpp"

#include <sys/stat.h>

#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-core/url_match.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/provider/queries.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vorn/ops/file_content.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lg = qm2::logging;
using facilities::text::Uuid;
using nlohmann::ordered_json;
using Result = std::expected<ordered_json, std::string>;

namespace {

std::string not_found_text(const Uuid& id) {
  return "project " + facilities::text::uuid_to_string(id) + " not found";
}

std::optional<qm2::core::VcsType> core_kind(std::optional<qm2::vcs::VcsKind> kind) {
  if (!kind) return std::nullopt;
  return *kind == qm2::vcs::VcsKind::Git ? qm2::core::VcsType::Git : qm2::core::VcsType::Vorn;
}

std::string kind_name(std::optional<qm2::core::VcsType> kind) {
  if (!kind) return "Git or Vorn";
  return *kind == qm2::core::VcsType::Git ? "Git" : "Vorn";
}

// True when the entry names something below the folder: relative, and no ".." step.
bool stays_inside(const std::string& entry) {
  if (!entry.empty() && entry.front() == '/') return false;
  std::size_t start = 0;
  while (start <= entry.size()) {
    std::size_t end = entry.find('/', start);
    if (end == std::string::npos) end = entry.size();
    if (entry.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

ordered_json forbidden(const char* reason) {
  ordered_json j;
  j["status"] = "forbidden";
  j["reason"] = reason;
  return j;
}

}  // namespace

ordered_json probe_json(const qm2::operations::FolderProbe& probe) {
  ordered_json j;
  const auto kind = core_kind(probe.vcs);
  j["vcs_type"] =
      kind ? ordered_json(std::string(qm2::core::vcs_type_text(*kind))) : ordered_json(nullptr);
  j["remote_url"] = probe.remote_url ? ordered_json(*probe.remote_url) : ordered_json(nullptr);
  j["empty"] = probe.empty;
  return j;
}

Result body_detect_local_repo(Call& call) {
  return probe_json(qm2::operations::probe_folder(text_arg(call, "path"), nullptr));
}

bool vorn_remote_names_repository(const std::optional<std::string>& remote_url,
                                  const std::optional<std::string>& repository_id) {
  if (!remote_url) return true;
  std::string_view rest = facilities::text::trim_white_space(*remote_url);
  bool vorn = false;
  for (std::string_view scheme : {"vorn://", "vorns://", "grpc://", "grpcs://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      vorn = true;
      break;
    }
  }
  if (!vorn) return true;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const auto last = path.rfind('/'); last != std::string_view::npos)
    path = path.substr(last + 1);
  if (path.empty() || !repository_id) return true;
  const std::string_view id = facilities::text::trim_white_space(*repository_id);
  if (id.size() != path.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(id[i]) != lower(path[i])) return false;
  }
  return true;
}

Result body_relink_project_folder(Call& call) {
  const Uuid id = uuid_arg(call, "projectId");
  const std::string path = text_arg(call, "path");
  auto& store = call.state->projects_db;
  if (!store) return std::unexpected(std::string("projects database is not open"));
  auto row = store->get_project_by_id(id);
  if (!row) return std::unexpected(row.error().display());
  if (!*row) return std::unexpected(not_found_text(id));
  const qm2::core::ProjectRecord& project = **row;

  const auto probe = qm2::operations::probe_folder(path, nullptr);
  const auto probed = core_kind(probe.vcs);
  if (!probed || (project.vcs_type && *project.vcs_type != *probed))
    return std::unexpected("This folder is not a " + kind_name(project.vcs_type) + " repository");
  if (*probed == qm2::core::VcsType::Vorn) {
    if (!vorn_remote_names_repository(project.remote_url,
                                      qm2::vorn_backend::read_repository_id(path)))
      return std::unexpected(std::string("This is not the right Vorn repository"));
  } else if (qm2::core::remote_mismatch_message(project.remote_url, probe.remote_url)) {
    return std::unexpected(std::string("This is not the right Git repository"));
  }
  if (auto done = store->update_project_path(id, path); !done)
    return std::unexpected(done.error().display());
  if (auto done = store->update_project_vcs_type(id, *probed); !done)
    return std::unexpected(done.error().display());
  lg::emit("app", lg::Level::Info,
           {{"message", "relinked project folder"}, {"name", project.name}, {"path", path}});
  return nullptr;
}

Result resolve_drag_paths(
    const fs::path& root, const std::vector<std::string>& paths,
    const std::function<std::expected<OutdatedCheck, std::string>()>& revision_check) {
  ordered_json absolute = ordered_json::array();
  for (const std::string& entry : paths) {
    if (!stays_inside(entry)) return forbidden("not_on_disk");
    const fs::path joined = root / entry;
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0) return forbidden("not_on_disk");
    absolute.push_back(facilities::text::path_to_utf8_lossy(joined));
  }
  if (revision_check) {
    auto outdated = revision_check();
    if (!outdated) return std::unexpected(std::move(outdated.error()));
    for (const std::string& entry : paths) {
      auto changed = (*outdated)(entry);
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (*changed) return forbidden("outdated_version");
    }
  }
  ordered_json j;
  j["status"] = "ok";
  j["absolute_paths"] = std::move(absolute);
  return j;
}

Result body_resolve_drag_paths(Call& call) {
  auto project = lookup_project(*call.state, uuid_arg(call, "projectId"));
  if (!project) return std::unexpected(std::move(project.error()));
  const auto paths = call.args.at("paths").get<std::vector<std::string>>();
  const auto revision = optional_text_arg(call, "commitId");
  std::function<std::expected<OutdatedCheck, std::string>()> check;
  if (revision) {
    check = [&]() -> std::expected<OutdatedCheck, std::string> {
      auto git = require_git_service(**project);
      if (!git) return std::unexpected(std::move(git.error()));
      auto service = (*git) ? (*git)->git_service() : nullptr;
      if (!service)
        return std::unexpected("project " +
                               facilities::text::uuid_to_string(uuid_arg(call, "projectId")) +
                               " is not open");
      return OutdatedCheck(
          [service, revision](const std::string& path) -> std::expected<bool, std::string> {
            qm2::git::NumstatOptions options;
            options.revision = *revision;
            options.path = fs::path(path);
            auto changes = qm2::git::diff_numstat(service->repo(), options);
            if (!changes) return std::unexpected(qm2::vcs::display_vcs_error(changes.error()));
            return !changes->empty();
          });
    };
  }
  return resolve_drag_paths((*project)->root, paths, check);
}

}  // namespace desktop
