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

#include <facilities/process/unique_fd.hpp>
#include <facilities/pty/pty.hpp>
#include <facilities/runtime/once_cell.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/webview/invoke.hpp>

namespace desktop {

// How a profile's shell is started: plain (no integration files), PowerShell, or bash with
// the integrated terminal's rcfile.
enum class ShellKind { Plain, Pwsh, Bash };

// One shell the integrated terminal can run.
struct ShellProfile {
  std::string id;
  std::string label;
  std::filesystem::path program;
  std::vector<std::string> args;
  ShellKind kind = ShellKind::Plain;
};

// The shells of this machine, in this order, those not found left out: "sh" (/bin/sh, no
// arguments), "pwsh" ("PowerShell": `pwsh` along the ":"-split `path_env`, else
// /opt/microsoft/powershell/7/pwsh; "-NoLogo"), "bash" ("Bash": `bash` along the path, else
// /bin/bash; "-l", "-i"). A program counts when it is an existing non-directory. Never fails.
std::vector<ShellProfile> discover_terminal_shells(const std::optional<std::string>& path_env);
// The discovery with the program's own PATH.
std::vector<ShellProfile> discover_system_shells();
// The profile of the user's login shell (same program, or the program's name is the id), else
// "bash", "pwsh", the first; none for an empty list.
std::optional<std::string> default_profile_id(const std::vector<ShellProfile>& profiles,
                                              const std::optional<std::filesystem::path>& login);
// The user's login shell from the password database; none when it has none.
std::optional<std::filesystem::path> login_shell();

// A terminal operation's failure; `text()` is what the commands answer.
struct TerminalError {
  enum class Kind { Pty, Spawn, Io };
  Kind kind = Kind::Io;
  std::string message;
  std::string program;  // Spawn only
  std::string text() const;
};

// One open terminal: the shell on its pseudo-terminal. The session lock covers the shell's
// process (kill, reap, resize, the reader's descriptor) and is never held across a write of
// its input: writes take `write_lock` alone, which closing never takes. The `closed` flag is
// shared with the session's output reader, which stops without an exit notice once it is set.
struct TerminalSession {
  std::string id;
  std::string profile_id;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  facilities::text::Uuid project_id;
  std::mutex lock;
  std::mutex write_lock;
  facilities::pty::Pty handles;

  TerminalSession(std::string profile, facilities::text::Uuid project, facilities::pty::Pty pty);
};

// Marks the session closed, ends a write waiting on its input, kills its shell and, when the
// kill worked, reaps it. Never fails.
void terminal_session_close(TerminalSession& session);

// The integrated terminals of the run: the shell profiles, found once on first use, and at
// most one session per project. No session is closed under the table lock.
class TerminalManager {
 public:
  using Discovery = std::function<std::vector<ShellProfile>()>;
  // Discovers this machine's shells (discover_system_shells).
  TerminalManager();
  explicit TerminalManager(Discovery discovery) : discovery_(std::move(discovery)) {}

  // The profiles, discovered on the first call (later callers wait for it); an empty list
  // when no discovery is set.
  const std::vector<ShellProfile>& profiles();

  std::shared_ptr<TerminalSession> get(const facilities::text::Uuid& project);
  // Takes the project's session out of the table, then closes it.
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

// One output message of a terminal's channel: {"type":"output","data":[bytes as numbers]}.
std::string terminal_output_json(std::string_view bytes);
inline constexpr const char* kTerminalExitedJson = R"({"type":"exited"})";

// Runs on a thread of its own: while `closed` is clear, reads up to 8,192 bytes from `reader`
// and sends each read at once as an output message; when the output ends or a read fails it
// sends the exited message unless `closed` is set by then, and returns; a failed send ends it.
// Touches no session table.
void pump_terminal_output(facilities::process::UniqueFd reader,
                          std::shared_ptr<std::atomic<bool>> closed,
                          facilities::webview::Channel channel);

}  // namespace desktop
