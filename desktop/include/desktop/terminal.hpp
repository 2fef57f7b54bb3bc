#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <facilities/pty/pty.hpp>
#include <facilities/runtime/once_cell.hpp>
#include <facilities/text/uuid.hpp>

namespace desktop {

// One shell the integrated terminal can run.
struct ShellProfile {
  std::string id;
  std::string label;
  std::filesystem::path program;
  std::vector<std::string> args;
};

// A terminal operation's failure; `text()` is what the commands answer.
struct TerminalError {
  enum class Kind { Pty, Spawn, Io };
  Kind kind = Kind::Io;
  std::string message;
  std::string program;  // Spawn only
  std::string text() const;
};

// One open terminal: the shell on its pseudo-terminal, behind the session lock. The `closed`
// flag is shared with the session's output reader, which stops without an exit notice once
// it is set.
struct TerminalSession {
  std::string id;
  std::string profile_id;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  facilities::text::Uuid project_id;
  std::mutex lock;
  facilities::pty::Pty handles;

  TerminalSession(std::string profile, facilities::text::Uuid project, facilities::pty::Pty pty);
};

// Marks the session closed, kills its shell and, when the kill worked, reaps it. Never fails.
void terminal_session_close(TerminalSession& session);

// The integrated terminals of the run: the shell profiles, found once on first use, and at
// most one session per project. Lock order: the table before a session's lock.
class TerminalManager {
 public:
  using Discovery = std::function<std::vector<ShellProfile>()>;
  TerminalManager() = default;
  explicit TerminalManager(Discovery discovery) : discovery_(std::move(discovery)) {}

  // The profiles, discovered on the first call (later callers wait for it); an empty list
  // when no discovery is set.
  const std::vector<ShellProfile>& profiles();

  std::shared_ptr<TerminalSession> get(const facilities::text::Uuid& project);
  // Takes the project's session out of the table and closes it (under the table lock).
  void remove(const facilities::text::Uuid& project);
  // Puts a new session under its project; one already there is closed and replaced.
  void insert(std::shared_ptr<TerminalSession> session);
  // Empties the table, then closes every session it held.
  void close_all();
  std::size_t session_count();

 private:
  struct UuidLess {
    bool operator()(const facilities::text::Uuid& a, const facilities::text::Uuid& b) const {
      return a.bytes < b.bytes;
    }
  };
  Discovery discovery_;
  facilities::runtime::OnceCell<std::vector<ShellProfile>> profiles_;
  std::mutex table_lock_;
  std::map<facilities::text::Uuid, std::shared_ptr<TerminalSession>, UuidLess> sessions_;
};

// Closes every open terminal session of the run.
void close_all_terminal_sessions(TerminalManager& terminals);

}  // namespace desktop
