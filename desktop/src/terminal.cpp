#include "desktop/terminal.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace desktop {

std::string TerminalError::text() const {
  switch (kind) {
    case Kind::Pty:
      return "failed to open pseudo-terminal: " + message;
    case Kind::Spawn:
      return "failed to spawn shell '" + program + "': " + message;
    case Kind::Io:
      break;
  }
  return "terminal I/O error: " + message;
}

TerminalSession::TerminalSession(std::string profile, facilities::text::Uuid project,
                                 facilities::pty::Pty pty)
    : id(facilities::text::uuid_to_string(facilities::text::uuid_v4())),
      profile_id(std::move(profile)),
      project_id(project),
      handles(std::move(pty)) {}

void terminal_session_close(TerminalSession& session) {
  session.closed->exchange(true);
  // A write waiting on a shell that does not read ends first; it holds no lock of ours.
  session.handles.stop_input();
  std::lock_guard lock(session.lock);
  if (session.handles.kill()) session.handles.wait();
}

namespace {

namespace fs = std::filesystem;

bool is_program(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<fs::path> on_path(const std::optional<std::string>& path_env, const char* name) {
  if (!path_env) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_env->find(':', start);
    const std::string dir = path_env->substr(start, colon - start);
    // An empty entry is the current folder, which a terminal must not take a shell from.
    if (!dir.empty() && dir.front() == '/' && is_program(fs::path(dir) / name))
      return fs::path(dir) / name;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace

std::vector<ShellProfile> discover_terminal_shells(const std::optional<std::string>& path_env) {
  std::vector<ShellProfile> out;
  if (is_program("/bin/sh")) out.push_back({"sh", "sh", "/bin/sh", {}, ShellKind::Plain});
  std::optional<fs::path> pwsh = on_path(path_env, "pwsh");
  if (!pwsh && is_program("/opt/microsoft/powershell/7/pwsh"))
    pwsh = "/opt/microsoft/powershell/7/pwsh";
  if (pwsh) out.push_back({"pwsh", "PowerShell", *pwsh, {"-NoLogo"}, ShellKind::Pwsh});
  std::optional<fs::path> bash = on_path(path_env, "bash");
  if (!bash && is_program("/bin/bash")) bash = "/bin/bash";
  if (bash) out.push_back({"bash", "Bash", *bash, {"-l", "-i"}, ShellKind::Bash});
  return out;
}

std::vector<ShellProfile> discover_system_shells() {
  const char* path = std::getenv("PATH");
  return discover_terminal_shells(path ? std::optional<std::string>(path) : std::nullopt);
}

std::optional<std::string> default_profile_id(const std::vector<ShellProfile>& profiles,
                                              const std::optional<fs::path>& login) {
  if (login) {
    for (const auto& p : profiles)
      if (p.program == *login || p.id == login->filename().string()) return p.id;
  }
  for (const char* id : {"bash", "pwsh"})
    for (const auto& p : profiles)
      if (p.id == id) return p.id;
  if (profiles.empty()) return std::nullopt;
  return profiles.front().id;
}

std::optional<fs::path> login_shell() {
  std::array<char, 4096> buf{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_shell || !*found->pw_shell)
    return std::nullopt;
  return fs::path(found->pw_shell);
}

TerminalManager::TerminalManager() : discovery_(discover_system_shells) {}

const std::vector<ShellProfile>& TerminalManager::profiles() {
  return profiles_.get_or_init(
      [this] { return discovery_ ? discovery_() : std::vector<ShellProfile>{}; });
}

std::shared_ptr<TerminalSession> TerminalManager::get(const facilities::text::Uuid& project) {
  std::lock_guard lock(table_lock_);
  auto it = sessions_.find(project);
  return it == sessions_.end() ? nullptr : it->second;
}

void TerminalManager::remove(const facilities::text::Uuid& project) {
  std::shared_ptr<TerminalSession> session;
  {
    std::lock_guard lock(table_lock_);
    auto it = sessions_.find(project);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Closed outside the table: reaping one shell holds up no other project's terminal.
  terminal_session_close(*session);
}

void TerminalManager::insert(std::shared_ptr<TerminalSession> session) {
  std::shared_ptr<TerminalSession> replaced;
  {
    std::lock_guard lock(table_lock_);
    auto& slot = sessions_[session->project_id];
    replaced = std::exchange(slot, std::move(session));
  }
  if (replaced) terminal_session_close(*replaced);
}

void TerminalManager::close_all() {
  std::vector<std::shared_ptr<TerminalSession>> sessions;
  {
    std::lock_guard lock(table_lock_);
    for (auto& [id, s] : sessions_) sessions.push_back(std::move(s));
    sessions_.clear();
  }
  for (auto& s : sessions) terminal_session_close(*s);
}

std::size_t TerminalManager::session_count() {
  std::lock_guard lock(table_lock_);
  return sessions_.size();
}

void close_all_terminal_sessions(TerminalManager& terminals) { terminals.close_all(); }

std::string terminal_output_json(std::string_view bytes) {
  static const auto kNumbers = [] {
    std::array<std::string, 256> n;
    for (int i = 0; i < 256; ++i) n[static_cast<std::size_t>(i)] = std::to_string(i);
    return n;
  }();
  std::string out;
  out.reserve(30 + bytes.size() * 4);
  out += R"({"type":"output","data":[)";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += kNumbers[static_cast<unsigned char>(bytes[i])];
  }
  out += "]}";
  return out;
}

void pump_terminal_output(facilities::process::UniqueFd reader,
                          std::shared_ptr<std::atomic<bool>> closed,
                          facilities::webview::Channel channel) {
  std::array<char, 8192> buf;
  while (!closed->load()) {
    const auto n = facilities::pty::read_output(reader.get(), buf.data(), buf.size());
    if (!n || *n == 0) {
      if (!closed->load()) (void)channel.send_json_text(kTerminalExitedJson);
      return;
    }
    if (!channel.send_json_text(terminal_output_json({buf.data(), *n}))) return;
  }
}

}  // namespace desktop
