/*
 * Starts a child in its own session, reaps it, and can end it with all its descendants. spawn()
 * builds the environment with a unique tree mark, makes the pipes or sockets, and hands ordered
 * file actions to posix_spawn. The resulting Child caches its exit status, and that cache decides
 * whether anything is left to kill or wait for. kill_tree() passes the pid and mark to
 * kill_marked_tree(), which scans /proc repeatedly, first to stop the members and then to kill
 * them, and leaves the reaping of the root to wait().
 */
#include "facilities/process/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "facilities/process/proc_stat.hpp"

namespace facilities::process {
namespace {

// Through syscall(): the C library's declarations of these lack C linkage in C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

std::error_code errno_code(int e) { return {e, std::system_category()}; }

std::string path_of_environment(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return {};
}

// The atomic counter separates concurrent spawns of one process, and the clock value separates
// processes that get the same pid at different times. The third mark made by process 4120 starts
// with "4120-3-".
std::string new_tree_mark() {
  static std::atomic<unsigned long long> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// One pipe with both ends close-on-exec; the child's end is dup2'ed onto its stream, which
// clears the flag on that copy only.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// One stream socket pair, both ends close-on-exec, as make_pipe; the parent's end is shut for
// the direction it does not use, so the pair carries bytes one way as a pipe does.
bool make_socket_pair(UniqueFd& read_end, UniqueFd& write_end, bool parent_reads) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  // The parent holds fds[0] when it reads and fds[1] when it feeds stdin, so the end that is shut
  // changes with the direction.
  if (::shutdown(parent_reads ? fds[0] : fds[1], parent_reads ? SHUT_WR : SHUT_RD) != 0)
    return false;
  return true;
}

// waitpid is called without WUNTRACED, so just one of the two fields gets set. On Linux a raw
// status of 256 gives code 1, and a raw 9 gives signal 9, which shell_code() reports as 137.
ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

bool has_mark(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string var;
  // Entries are NUL-separated and compared whole, so a mark ending in 12 does not match one ending
  // in 123. An unreadable file yields no entries and counts as unmarked.
  while (std::getline(in, var, '\0')) {
    if (var == entry) return true;
  }
  return false;
}

// The live processes of the tree: in the root's group or session, descended from the root, or
// carrying the mark.
std::vector<pid_t> scan_tree(pid_t root, const std::string& mark_entry) {
  std::vector<ProcStat> all;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* d = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(d->d_name, &end, 10);
      // Keeps just the names that are a positive number throughout; entries such as "self" or
      // "meminfo" are no processes.
      if (end == d->d_name || *end != '\0' || pid <= 0) continue;
      if (auto info = read_proc_stat(static_cast<pid_t>(pid))) all.push_back(*info);
    }
    ::closedir(dir);
  }
  const pid_t self = ::getpid();
  std::set<pid_t> tree;
  std::map<pid_t, pid_t> parent;
  for (const auto& p : all) {
    parent[p.pid] = p.ppid;
    // The caller must never stop or kill itself, even if it shares the mark, group or session. Its
    // parent link is still recorded for the walk below.
    if (p.pid == self) continue;
    if (p.pid == root || p.pgrp == root || p.session == root ||
        (!mark_entry.empty() && has_mark(p.pid, mark_entry))) {
      tree.insert(p.pid);
    }
  }
  // A second pass, because /proc order says nothing about ancestry and the walk needs the complete
  // parent map. With root 100, process 300 whose parent is 200 steps up to 200, then to 100, and
  // joins the tree.
  for (const auto& p : all) {
    if (p.pid == self || tree.contains(p.pid)) continue;
    // Stops at init or an unknown parent. The hop limit ends the walk should links read at
    // different moments form a cycle.
    for (pid_t up = p.ppid, hops = 0; up > 1 && hops < 4096; ++hops) {
      if (up == root || tree.contains(up)) {
        tree.insert(p.pid);
        break;
      }
      auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
  }
  std::vector<pid_t> live;
  for (const auto& p : all) {
    // Zombies count for ancestry but not as live: the killed root stays a zombie until wait()
    // reaps it, so counting it would keep kill_marked_tree from finishing.
    if (tree.contains(p.pid) && proc_state_alive(p.state)) live.push_back(p.pid);
  }
  return live;
}

}  // namespace

void kill_marked_tree(pid_t root, const std::string& mark) {
  // An empty mark gives an empty entry, which scan_tree takes as "do not match by mark".
  const std::string entry =
      mark.empty() ? std::string() : std::string(Child::kTreeMarkVariable) + "=" + mark;
  // Freeze the tree first: a stopped process cannot fork, exec or leave its session, and its
  // parent stays alive, so the next scan sees every descendant with its parentage and mark.
  // Scanning stops once a round finds no new member.
  std::set<pid_t> frozen;
  for (int round = 0; round < 64; ++round) {
    ::kill(-root, SIGSTOP);
    bool grew = false;
    for (pid_t pid : scan_tree(root, entry)) {
      // Insertion fails for a process stopped in an earlier round, so only new members call for
      // another scan.
      if (frozen.insert(pid).second) {
        grew = true;
        ::kill(pid, SIGSTOP);
      }
    }
    if (!grew) break;
  }
  // A tree stuck in the kernel could hold us forever; a minute of rounds is the bound.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (pid_t pid : frozen) ::kill(pid, SIGKILL);
  for (;;) {
    ::kill(-root, SIGKILL);
    // Scanned afresh each round, so that members missed by the freeze or still dying are found and
    // killed again.
    const auto live = scan_tree(root, entry);
    if (live.empty() || std::chrono::steady_clock::now() > give_up) return;
    std::vector<UniqueFd> handles;
    for (pid_t pid : live) {
      UniqueFd h(open_pidfd(pid));
      if (!h) continue;
      // The pidfd pins the process; the kill through it cannot reach a reused id.
      signal_pidfd(h.get(), SIGKILL);
      handles.push_back(std::move(h));
    }
    std::vector<pollfd> fds;
    for (auto& h : handles) fds.push_back({h.get(), POLLIN, 0});
    while (!fds.empty()) {
      // A timeout returns to the outer loop, which scans again and checks the time limit. After
      // EINTR no revents are set, so the same handles are polled again.
      const int n = ::poll(fds.data(), fds.size(), 1000);
      if (n < 0 && errno != EINTR) break;
      if (n == 0) break;
      std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
    }
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      mark_(std::move(other.mark_)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old tree has to end before its pid_ and mark_ are overwritten, since kill_tree() finds
    // the processes by them.
    if (pid_ > 0 && !status_) kill_tree();
    pid_ = std::exchange(other.pid_, -1);
    mark_ = std::move(other.mark_);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill_tree();
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  // Once reaped, the pid may be given to another process, so waitpid is not called again.
  if (status_) return status_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    // Zero from WNOHANG means the child still runs, which is reported as an empty optional and not
    // as an error.
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = decode_status(status);
      return *status_;
    }
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

void Child::kill_tree() {
  if (pid_ <= 0 || status_) return;
  // Leaves the root as a zombie, which wait() below then reaps and records in status_.
  kill_marked_tree(pid_, mark_);
  if (!wait()) {
    // Only an outside reaper (SIGCHLD ignored) gets here; the child is gone either way.
    status_ = ExitStatus{std::nullopt, SIGKILL};
  }
}

std::expected<Child, SpawnError> spawn(const Command& cmd) {
  Command effective = cmd;
  const std::string mark = new_tree_mark();
  // Added as an environment change, so the mark also reaches a child that starts from an empty
  // environment through clear_env.
  effective.env.insert(effective.env.begin(), EnvChange{Child::kTreeMarkVariable, mark});
  std::vector<std::string> env = child_environment(effective);
  // The search uses the PATH of the child's final environment and the child's working directory,
  // not this process's.
  const auto resolved = find_executable(cmd.program, path_of_environment(env),
                                        cmd.cwd.value_or(std::filesystem::path()));
  if (!resolved) {
    return std::unexpected(SpawnError{SpawnError::Kind::NotFound, errno_code(ENOENT),
                                      "program not found: " + cmd.program.string()});
  }

  Child child;
  child.mark_ = mark;
  // Closed when spawn() returns, on success too. If the parent kept a write end open, reading the
  // child's output would never reach end of stream.
  UniqueFd child_ends[3];
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe && modes[i] != Stdio::Socket) continue;
    // For stdin the child reads and the parent writes; for the two outputs the roles are swapped.
    UniqueFd& read_end = i == 0 ? child_ends[0] : *parent_ends[i];
    UniqueFd& write_end = i == 0 ? *parent_ends[0] : child_ends[i];
    const bool ok = modes[i] == Stdio::Pipe ? make_pipe(read_end, write_end)
                                            : make_socket_pair(read_end, write_end, i != 0);
    if (!ok) {
      const std::error_code code = errno_code(errno);
      return std::unexpected(SpawnError{
          SpawnError::Kind::System, code,
          modes[i] == Stdio::Pipe ? "cannot create a pipe" : "cannot create a socket pair"});
    }
  }

  // Actions run in the child in the order added. Closing from 3 upward comes last, because the
  // dup2 sources must still be open. An inherited stream gets no action and passes through.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == Stdio::Pipe || modes[i] == Stdio::Socket) {
      posix_spawn_file_actions_adddup2(&actions, child_ends[i].get(), i);
    }
  }
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  // Ignored signals stay ignored across exec, so each is set back to its default for the child.
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // SETSID makes the child's pid equal to its group and session ids, which kill(-root) and the
  // comparisons in scan_tree rely on.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.push_back(cmd.program.string());
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_text is complete, since growing the vector could move the
  // strings. Both lists end with a null pointer, as exec requires.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, so rc is what gets reported.
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(
        SpawnError{SpawnError::Kind::StartFailed, errno_code(rc),
                   "cannot start " + cmd.program.string() + ": " + std::strerror(rc)});
  }
  // Set only after a successful start: on the earlier returns pid_ is still -1 and the destructor
  // kills nothing.
  child.pid_ = pid;
  child.pidfd_.reset(open_pidfd(pid));
  return child;
}

}  // namespace facilities::process
