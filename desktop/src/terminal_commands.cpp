#include "desktop/terminal_commands.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include <facilities/text/uuid.hpp>
#include <qm2-settings/settings.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/terminal_integration.hpp"

extern char** environ;

namespace desktop {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::ordered_json, std::string>;
using facilities::text::Uuid;

namespace {

constexpr const char* kNoSession = "no terminal session for project";

Uuid project_of(const Call& call) {
  return *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
}

std::uint16_t at_least_one(const Call& call, const char* key) {
  const auto v = call.args.at(key).get<std::uint16_t>();
  return v == 0 ? 1 : v;
}

std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::string joined(const std::vector<fs::path>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += ':';
    out += f.string();
  }
  return out;
}

// The program's environment with the pairs applied over it, as NAME=value entries.
std::vector<std::string> child_environment(const TerminalEnvironment& env) {
  std::vector<std::pair<std::string, std::string>> merged;
  std::map<std::string, std::size_t> at;
  auto put = [&](std::string name, std::string value) {
    if (auto it = at.find(name); it != at.end()) {
      merged[it->second].second = std::move(value);
      return;
    }
    at.emplace(name, merged.size());
    merged.emplace_back(std::move(name), std::move(value));
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    put(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env) put(name, value);
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::vector<fs::path> terminal_path_prefix(const std::optional<fs::path>& git_executable,
                                           const std::optional<fs::path>& own_dir,
                                           const std::optional<fs::path>& vorn_tools_dir) {
  std::vector<fs::path> out;
  std::optional<fs::path> git = git_executable;
  // A bare name runs the first git along PATH: that one's folder goes first.
  if (git && !git->has_parent_path()) {
    auto found = qm2::git::find_git_on_path();
    git = found ? std::optional<fs::path>(*found) : std::nullopt;
  }
  if (git && git->has_parent_path()) out.push_back(git->parent_path());
  if (own_dir) {
    std::error_code ec;
    if (fs::is_regular_file(*own_dir / "qm", ec)) out.push_back(*own_dir);
  }
  if (vorn_tools_dir) out.push_back(*vorn_tools_dir);
  return out;
}

TerminalEnvironment terminal_environment(const TerminalEnvironment& git_pairs,
                                         const std::vector<fs::path>& prefix,
                                         const std::optional<std::string>& own_path,
                                         bool crash_reports) {
  TerminalEnvironment env = git_pairs;
  const std::string pre = joined(prefix);
  if (!pre.empty() || own_path) {
    std::string path = pre;
    if (own_path) path += (path.empty() ? "" : ":") + *own_path;
    env.emplace_back("PATH", path);
  }
  if (!pre.empty()) env.emplace_back("_QM2_PATH_PREFIX", pre);
  env.emplace_back("QM2_TERMINAL", "1");
  env.emplace_back("QM2_CRASH_REPORTS", crash_reports ? "1" : "0");
  return env;
}

std::expected<std::shared_ptr<TerminalSession>, std::string> open_terminal_session(
    TerminalManager& terminals, const Uuid& project, const ShellProfile& profile,
    const fs::path& cwd, const TerminalEnvironment& env, std::uint16_t rows, std::uint16_t cols) {
  terminals.remove(project);
  facilities::pty::PtySpawn spawn;
  spawn.program = profile.program;
  spawn.args = profile.args;
  spawn.cwd = cwd;
  spawn.env = child_environment(env);
  spawn.size = {static_cast<std::uint16_t>(rows == 0 ? 1 : rows),
                static_cast<std::uint16_t>(cols == 0 ? 1 : cols)};
  auto pty = facilities::pty::Pty::spawn(spawn);
  if (!pty)
    return std::unexpected(
        TerminalError{TerminalError::Kind::Spawn, pty.error(), profile.program.string()}.text());
  auto session = std::make_shared<TerminalSession>(profile.id, project, std::move(*pty));
  terminals.insert(session);
  return session;
}

Result body_terminal_list_profiles(Call& call) {
  const auto& profiles = call.state->terminals.profiles();
  const auto chosen = default_profile_id(profiles, login_shell());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : profiles) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["label"] = p.label;
    j["is_default"] = chosen && *chosen == p.id;
    out.push_back(std::move(j));
  }
  return out;
}

Result body_terminal_open(Call& call) {
  AppState& state = *call.state;
  const Uuid id = project_of(call);
  auto project = lookup_project(state, id);
  if (!project) return std::unexpected(project.error());
  const auto& profiles = state.terminals.profiles();
  std::string profile_id;
  if (auto it = call.args.find("profileId"); it != call.args.end() && it->is_string()) {
    profile_id = it->get<std::string>();
  } else {
    auto chosen = default_profile_id(profiles, login_shell());
    if (!chosen) return std::unexpected(std::string("no shell profiles detected"));
    profile_id = *chosen;
  }
  const ShellProfile* found = nullptr;
  for (const auto& p : profiles)
    if (p.id == profile_id) found = &p;
  if (!found) return std::unexpected("unknown shell profile: " + profile_id);
  ShellProfile profile = *found;

  fs::path cwd = (*project)->root;
  if (cwd.empty() && state.projects_db) {
    if (auto row = state.projects_db->get_project_by_id(id); row && *row) cwd = (*row)->path;
  }
  TerminalEnvironment git_pairs;
  std::optional<fs::path> git_executable;
  if ((*project)->kind == ProjectKind::Git && (*project)->git_context) {
    for (const auto& pair : qm2::git::git_config_environment(*(*project)->git_context))
      git_pairs.push_back(pair);
    git_executable = (*project)->git_context->git_executable;
  }
  IntegrationOptions options;
  options.resource_dir = event_handle(call)->resource_dir();
  const auto prefix = terminal_path_prefix(git_executable, program_dir(),
                                           find_vorn_tools_dir(options.resource_dir));
  const char* own_path = std::getenv("PATH");
  const bool crash_reports =
      qm2::settings::application_settings_from_ini(state.data_dir / "application.ini")
          .crash_reports.value_or(true);
  const auto env = terminal_environment(
      git_pairs, prefix, own_path ? std::optional<std::string>(own_path) : std::nullopt,
      crash_reports);
  stage_shell_integration(profile, prefix.empty(), options);

  auto opened = open_terminal_session(state.terminals, id, profile, cwd, env,
                                      call.args.at("rows").get<std::uint16_t>(),
                                      call.args.at("cols").get<std::uint16_t>());
  if (!opened) return std::unexpected(opened.error());
  opened->reset();
  auto session = state.terminals.get(id);
  if (!session) return std::unexpected(std::string(kNoSession));
  std::expected<facilities::process::UniqueFd, std::string> reader;
  {
    std::lock_guard lock(session->lock);
    reader = session->handles.clone_reader();
  }
  if (!reader)
    return std::unexpected(TerminalError{TerminalError::Kind::Pty, reader.error(), ""}.text());
  auto channel = call.channels.find("channel");
  facilities::webview::Channel out =
      channel != call.channels.end() ? channel->second : facilities::webview::Channel(0, nullptr);
  std::thread(pump_terminal_output, std::move(*reader), session->closed, std::move(out)).detach();
  if (call.telemetry)
    qm2::telemetry::telemetry_track(*call.telemetry, "terminal_opened", nlohmann::json::object());
  return nullptr;
}

Result body_terminal_write(Call& call) {
  auto session = call.state->terminals.get(project_of(call));
  if (!session) return std::unexpected(std::string(kNoSession));
  // Only writers take this lock, so that one call's bytes are not interleaved with another's;
  // closing the session ends a write that waits on a shell which does not read.
  std::lock_guard lock(session->write_lock);
  if (auto written = session->handles.write_all(call.args.at("data").get<std::string>()); !written)
    return std::unexpected(TerminalError{TerminalError::Kind::Io, written.error(), ""}.text());
  return nullptr;
}

Result body_terminal_resize(Call& call) {
  auto session = call.state->terminals.get(project_of(call));
  if (!session) return std::unexpected(std::string(kNoSession));
  std::lock_guard lock(session->lock);
  if (auto resized =
          session->handles.resize({at_least_one(call, "rows"), at_least_one(call, "cols")});
      !resized)
    return std::unexpected(TerminalError{TerminalError::Kind::Pty, resized.error(), ""}.text());
  return nullptr;
}

Result body_terminal_close(Call& call) {
  call.state->terminals.remove(project_of(call));
  return nullptr;
}

}  // namespace desktop
