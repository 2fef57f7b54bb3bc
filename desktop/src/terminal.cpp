#include "desktop/terminal.hpp"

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
  std::lock_guard lock(session.lock);
  if (session.handles.kill()) session.handles.wait();
}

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
  std::lock_guard lock(table_lock_);
  auto it = sessions_.find(project);
  if (it == sessions_.end()) return;
  auto session = std::move(it->second);
  sessions_.erase(it);
  terminal_session_close(*session);
}

void TerminalManager::insert(std::shared_ptr<TerminalSession> session) {
  std::lock_guard lock(table_lock_);
  auto& slot = sessions_[session->project_id];
  if (slot) terminal_session_close(*slot);
  slot = std::move(session);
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

}  // namespace desktop
