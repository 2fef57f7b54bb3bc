#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "facilities/process/command.hpp"
#include "facilities/process/unique_fd.hpp"

namespace facilities::process {

// How a child ended: exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it

  bool success() const { return code == 0; }
  // The exit code, or 128 + signal as shells report it.
  int shell_code() const { return code ? *code : 128 + signal.value_or(0); }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Why spawn() failed.
struct SpawnError {
  enum class Kind { NotFound, StartFailed, System };
  Kind kind;
  std::error_code error;
  std::string message;  // names the program and the cause
};

// A running (or reaped) child process, leader of its own session and process group.
// Owns the parent's ends of the child's pipes until they are taken.
// Destroying a Child that has not been reaped ends its whole tree and reaps it (kill_tree), so
// that no abandoned run leaves processes behind; a reaped child's descendants are left alone.
// Not thread-safe: one thread uses a Child at a time.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // A descriptor that polls readable once the child has terminated.
  int pidfd() const { return pidfd_.get(); }

  // The parent's pipe ends (invalid when that stream is not a pipe or was taken already).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps the child when it has terminated; nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child terminates and reaps it. Returns the known status once reaped.
  std::expected<ExitStatus, std::error_code> wait();
  std::optional<ExitStatus> status() const { return status_; }
  bool reaped() const { return status_.has_value(); }

  // Ends the child's whole tree by force: SIGKILL to its process group, and to every
  // descendant that left the group (found through /proc by parentage, session and the tree
  // mark every child inherits in its environment), then reaps the child. Returns once none of
  // them lives. Does nothing when the child was reaped already. Never fails.
  void kill_tree();

  // The environment variable that marks every process of a tree we started.
  static constexpr const char* kTreeMarkVariable = "QM_PROCESS_TREE";

 private:
  friend std::expected<Child, SpawnError> spawn(const Command& cmd);
  Child() = default;

  pid_t pid_ = -1;
  std::string mark_;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts `cmd`. The pipes are close-on-exec on our side, so no other child inherits them.
std::expected<Child, SpawnError> spawn(const Command& cmd);

// Sends SIGKILL to every live process whose tree mark is `mark` or that descends from `root`
// or belongs to its session, and waits until they are gone. kill_tree uses it; exposed for
// processes started by other means with the same mark.
void kill_marked_tree(pid_t root, const std::string& mark);

}  // namespace facilities::process
