/*
 * Both halves of crash capture: the application starts a server child and installs a signal
 * handler, and the child reads the crashed process from outside. On a crash the handler sends one
 * CrashMessage over the Unix socket and blocks; meanwhile the server captures threads, stacks and
 * maps, writes the minidump and answers one byte, after which the application dies of its signal.
 * The handler can't take arguments, so the socket and its flag are globals that must be set before
 * it is installed. A closed connection without a message tells the server that the application
 * ended normally.
 */
#include "facilities/crash/reporter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace facilities::crash {

namespace fs = std::filesystem;

namespace {

// The one message the crash handler sends: fixed size, written with a single send().
struct CrashMessage {
  // Both ends copy this struct as raw bytes, so they must agree on its layout. Six 4-byte fields,
  // one of 8 and 27 words of 8 make 248 bytes without padding.
  std::uint32_t magic;
  std::uint32_t pid;
  std::uint32_t tid;
  std::uint32_t signal;
  std::uint32_t code;
  std::uint32_t register_count;
  std::uint64_t fault_address;
  std::uint64_t registers[27];
};
constexpr std::uint32_t kMagic = 0x51434d31;  // "QCM1"
constexpr std::size_t kStackCopy = 64 * 1024;

// Reads errno at the time of the call, so it has to run before any cleanup that could change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<void, std::string> private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
  // Set explicitly because create_directories applies the umask and leaves the mode of an existing
  // folder alone. It also makes the call fail for a folder that an ordinary user does not own.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text("chmod"));
  return {};
}

// State the signal handler reads; set before the handler is installed.
int g_socket = -1;
// Raised by the first crash and never lowered, so a fault inside the handler does not start a
// second report.
std::atomic<bool> g_handling{false};
char* g_alt_stack = nullptr;

void fill_registers(CrashMessage& m, const ucontext_t* uc) {
  // ucontext's gregs use another order than user_regs_struct; map into the latter.
  const greg_t* g = uc->uc_mcontext.gregs;
  // The indices are the word positions in user_regs_struct, which capture_process and the minidump
  // writer rely on: 16 is the instruction pointer, 19 the stack pointer. Words not set here stay 0
  // from the message's initialization.
  std::uint64_t* r = m.registers;
  r[0] = g[REG_R15];
  r[1] = g[REG_R14];
  r[2] = g[REG_R13];
  r[3] = g[REG_R12];
  r[4] = g[REG_RBP];
  r[5] = g[REG_RBX];
  r[6] = g[REG_R11];
  r[7] = g[REG_R10];
  r[8] = g[REG_R9];
  r[9] = g[REG_R8];
  r[10] = g[REG_RAX];
  r[11] = g[REG_RCX];
  r[12] = g[REG_RDX];
  r[13] = g[REG_RSI];
  r[14] = g[REG_RDI];
  r[15] = 0;
  r[16] = g[REG_RIP];
  r[17] = 0;
  r[18] = g[REG_EFL];
  r[19] = g[REG_RSP];
  m.register_count = 27;
}

// Runs in a process whose heap or locks may be broken, so it works with a message on its own stack
// and system calls, without allocating. When no report can be sent it goes straight on to end the
// process.
void crash_handler(int sig, siginfo_t* info, void* context) {
  if (!g_handling.exchange(true) && g_socket >= 0) {
    CrashMessage m{};
    m.magic = kMagic;
    m.pid = static_cast<std::uint32_t>(getpid());
    m.tid = static_cast<std::uint32_t>(gettid());
    m.signal = static_cast<std::uint32_t>(sig);
    m.code = static_cast<std::uint32_t>(info ? info->si_code : 0);
    m.fault_address = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    if (context) fill_registers(m, static_cast<const ucontext_t*>(context));
    // MSG_NOSIGNAL turns a vanished server into a failed send instead of a SIGPIPE. Only after a
    // complete send is there an answer to wait for.
    if (send(g_socket, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) {
      // Wait for the server to finish the minidump (it answers one byte or closes).
      char ack;
      while (read(g_socket, &ack, 1) < 0 && errno == EINTR) {
      }
    }
  }
  // Die of the original signal.
  signal(sig, SIG_DFL);
  // The signal is blocked while its own handler runs, so this one stays pending and takes effect,
  // with the default action, when the handler returns.
  raise(sig);
}

void install_handler(int fd) {
  // Set before the sigaction calls below, since a crash right after them already needs the socket.
  g_socket = fd;
  constexpr std::size_t kAltStack = 256 * 1024;
  // After a stack overflow there is no room left on the normal stack to run the handler, hence a
  // separate one. It must outlive the handler and is not freed.
  g_alt_stack = new char[kAltStack];
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = kAltStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigaction(sig, &sa, nullptr);
}

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  // Reads to the end of the stream without asking for a size first, because files under /proc
  // report a size of 0.
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

__attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) void
crash_with_access_violation() {
  // volatile keeps the compiler from seeing that the address is zero and dropping or replacing the
  // store.
  volatile std::uintptr_t address = 0;
  *reinterpret_cast<volatile int*>(address) = 1;
  // Keeps the noreturn promise should the store ever come back.
  __builtin_trap();
}

std::string socket_path_from_argument(std::string_view argument) {
  auto eq = argument.rfind('=');
  // Without a '=' the result is empty, which a caller can tell from a real path.
  return eq == std::string_view::npos ? std::string() : std::string(argument.substr(eq + 1));
}

// Merges the several mappings of one file: 0x1000-0x2000 and 0x3000-0x5000 of the same path become
// one module with base 0x1000 and size 0x4000, gaps included.
std::vector<ModuleRecord> modules_from_maps(std::string_view maps) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::istringstream in{std::string(maps)};
  std::string line;
  while (std::getline(in, line)) {
    std::uint64_t start = 0, end = 0;
    char perms[8] = {};
    unsigned long long offset = 0;
    char dev[16] = {};
    unsigned long inode = 0;
    int path_at = 0;
    // %n is not counted in the result, so 6 means that all fields were read. It yields where the
    // path starts, which keeps paths with spaces whole.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %llx %15s %lu %n", &start, &end, perms, &offset, dev,
                    &inode, &path_at) < 6)
      continue;
    // An anonymous mapping has nothing after the inode, so the position is the end of the line.
    // Names such as [stack] fall to the '/' test below.
    if (path_at <= 0 || static_cast<std::size_t>(path_at) >= line.size()) continue;
    std::string path = line.substr(static_cast<std::size_t>(path_at));
    if (path.empty() || path[0] != '/') continue;
    auto [it, fresh] = ranges.emplace(path, std::make_pair(start, end));
    if (!fresh) {
      it->second.first = std::min(it->second.first, start);
      it->second.second = std::max(it->second.second, end);
    }
  }
  std::vector<ModuleRecord> out;
  for (auto& [path, r] : ranges) out.push_back({r.first, r.second - r.first, path});
  // The map is ordered by path, so address order has to be made here.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.base < b.base; });
  return out;
}

// Records each thread in turn: attach, registers, stack, detach. A thread that can't be attached
// stays in the list without registers or stack, unless it is the crashing one, whose registers
// came with the message. Only an unreadable maps file or thread folder makes the whole capture
// fail.
std::expected<CrashRecord, std::string> capture_process(pid_t pid, pid_t crashing_tid,
                                                        std::uint32_t signal, std::uint32_t code,
                                                        std::uint64_t fault_address,
                                                        std::span<const std::uint64_t> crash_regs) {
  CrashRecord rec;
  rec.pid = static_cast<std::uint32_t>(pid);
  rec.crashing_tid = static_cast<std::uint32_t>(crashing_tid);
  rec.signal = signal;
  rec.signal_code = code;
  rec.fault_address = fault_address;
  if (!read_file("/proc/" + std::to_string(pid) + "/maps", rec.maps))
    return std::unexpected(errno_text("read maps"));
  rec.modules = modules_from_maps(rec.maps);
  std::vector<pid_t> tids;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    tids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  if (ec) return std::unexpected("list threads: " + ec.message());
  std::sort(tids.begin(), tids.end());
  for (pid_t tid : tids) {
    ThreadRecord t;
    t.tid = static_cast<std::uint32_t>(tid);
    bool attached = ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) == 0;
    if (attached) {
      int status = 0;
      // PTRACE_ATTACH only requests the stop; registers can be read once it has happened. __WALL
      // makes the wait cover threads that are not ordinary child processes.
      waitpid(tid, &status, __WALL);
    }
    if (tid == crashing_tid) {
      // By now this thread sits in the signal handler waiting for the answer, so ptrace would show
      // the handler's registers and not those at the fault.
      t.registers.assign(crash_regs.begin(), crash_regs.end());
    } else if (attached) {
      user_regs_struct regs{};
      if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
        auto* words = reinterpret_cast<const std::uint64_t*>(&regs);
        t.registers.assign(words, words + sizeof regs / 8);
      }
    }
    // Word 19 is the stack pointer. Without it there is no stack to copy, and the thread keeps an
    // empty one.
    std::uint64_t sp = t.registers.size() > 19 ? t.registers[19] : 0;
    if (sp) {
      t.stack_start = sp;
      t.stack.resize(kStackCopy);
      iovec local{t.stack.data(), t.stack.size()};
      iovec remote{reinterpret_cast<void*>(sp), t.stack.size()};
      ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
      // The stack ends below 64 KiB more often than not; read what its mapping holds.
      if (n < 0) {
        std::size_t got = 0;
        // Goes on in steps of 4096 bytes, at most 16, until one can't be read in full. With 10000
        // readable bytes above the stack pointer it keeps 8192.
        while (got < kStackCopy) {
          iovec l{t.stack.data() + got, 4096};
          iovec r{reinterpret_cast<void*>(sp + got), 4096};
          if (process_vm_readv(pid, &l, 1, &r, 1, 0) != 4096) break;
          got += 4096;
        }
        n = static_cast<ssize_t>(got);
      }
      // Cut to what was really read, so no zero filling passes for stack contents.
      t.stack.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    // Lets the thread run again; the crashing one has to wake up to read the answer and end the
    // process.
    if (attached) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    rec.threads.push_back(std::move(t));
  }
  return rec;
}

// The order matters: the folders exist before the child needs them, tracing is allowed before a
// crash can be reported, and the handler goes in last, when a connected socket is there for it.
std::expected<ReporterConnection, std::string> start_crash_reporter(const ReporterSettings& s) {
  if (auto ok = private_folder(s.socket_folder); !ok) return std::unexpected(ok.error());
  if (auto ok = private_folder(s.minidump_folder); !ok) return std::unexpected(ok.error());
  // Process id and clock value keep several starts, in one process or many, from sharing a socket
  // name.
  std::string name = "temp-socket-" + std::to_string(getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  ReporterConnection conn;
  conn.socket_path = s.socket_folder / name;
  // sun_path must also hold the terminating zero, so a path of exactly its size is already too
  // long.
  if (conn.socket_path.string().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected("socket path too long: " + conn.socket_path.string());
  std::string arg = std::string(kServerArgument) + "=" + conn.socket_path.string();
  std::string exe = s.executable.string();
  char* argv[] = {exe.data(), arg.data(), nullptr};
  // posix_spawn returns its error code directly, so rc is used here and not errno.
  if (int rc = posix_spawn(&conn.server_pid, exe.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return std::unexpected(std::string("start crash reporter: ") + std::strerror(rc));
  // The child may trace this process, whatever the system's ptrace restriction.
  prctl(PR_SET_PTRACER, conn.server_pid, 0, 0, 0);
  // Created after the spawn and closed on exec, so neither the server nor later programs hold a
  // copy; the server thus sees the connection close when this process ends.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, conn.socket_path.c_str(), sizeof addr.sun_path - 1);
  auto deadline = std::chrono::steady_clock::now() + s.connect_limit;
  for (;;) {
    // Fails until the child has bound its socket and is listening, so a failure here just means
    // another try.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int status = 0;
    // Notices a child that has already ended, and reaps it, instead of using up the whole connect
    // limit.
    if (waitpid(conn.server_pid, &status, WNOHANG) == conn.server_pid) {
      close(fd);
      return std::unexpected("crash reporter ended before accepting the connection");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      kill(conn.server_pid, SIGKILL);
      // Collects the killed child so that it does not remain as a zombie.
      waitpid(conn.server_pid, nullptr, 0);
      return std::unexpected("crash reporter not reachable within the connect limit");
    }
    // The child is starting; poll its socket again shortly.
    poll(nullptr, 0, 5);
  }
  conn.socket_fd = fd;
  install_handler(fd);
  return conn;
}

// Works in two phases: wait for the one accepted connection, then wait for one message on it. The
// stale limit is only the interval for checking on the parent; silence alone does not end the
// server.
std::expected<void, std::string> run_crash_server(const fs::path& socket_path,
                                                  const fs::path& minidump_folder,
                                                  std::chrono::milliseconds stale_limit,
                                                  const MinidumpHandler& handler) {
  // Remembered at the start because an orphan gets a new parent: a later getppid() with another
  // value means that the application is gone.
  pid_t parent = getppid();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(errno_text("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.string().size() >= sizeof addr.sun_path)
    return std::unexpected("socket path too long");
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(socket_path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0) {
    // Taken before close(), which may overwrite errno.
    auto e = errno_text("listen");
    close(listener);
    return std::unexpected(e);
  }
  int fd = -1;
  while (fd < 0) {
    pollfd p{listener, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(stale_limit.count()));
    if (ready == 0) {
      // Nobody connected: a parent that is gone will never come.
      if (getppid() != parent) break;
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != parent ||
        cred.uid != getuid()) {
      close(c);  // only the process that started us may report
      continue;
    }
    fd = c;
  }
  // One connection is all this server takes, so the listener and its file go as soon as the
  // connection stands.
  close(listener);
  ::unlink(socket_path.c_str());
  if (fd < 0) return {};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(stale_limit.count()));
    if (ready == 0) {
      if (getppid() != parent) break;  // silent and the parent is gone
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    CrashMessage m{};
    // A stream socket may hand over a message in pieces; MSG_WAITALL waits for all 248 bytes, and
    // a shorter result means that the peer stopped midway.
    ssize_t n = recv(fd, &m, sizeof m, MSG_WAITALL);
    if (n == 0) break;  // the application ended normally
    if (n != static_cast<ssize_t>(sizeof m) || m.magic != kMagic ||
        m.pid != static_cast<std::uint32_t>(parent))
      break;
    // The count comes from the message, so it is capped at the array's length.
    std::span<const std::uint64_t> regs(m.registers, std::min<std::size_t>(m.register_count, 27));
    auto record = capture_process(static_cast<pid_t>(m.pid), static_cast<pid_t>(m.tid), m.signal,
                                  m.code, m.fault_address, regs);
    if (record) {
      auto bytes = write_minidump(*record);
      auto path = minidump_folder / ("crash-" + std::to_string(m.pid) + ".dmp");
      // Mode 0600 because the dump holds process memory. An existing dump of the same pid is
      // overwritten.
      int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        (void)!::write(out, bytes.data(), bytes.size());
        ::close(out);
      }
      // Sent once the dump is done and before the handler runs, so the application can end without
      // waiting for what the handler does.
      char ack = 1;
      (void)!::write(fd, &ack, 1);
      close(fd);
      // Gets the bytes from memory, so it can work even if the file could not be opened.
      if (handler) handler(bytes, path);
      return {};
    }
    // A failed capture is answered as well, to release the application from its wait;
    // crash_handler does not look at the byte's value.
    char ack = 0;
    (void)!::write(fd, &ack, 1);
    close(fd);
    return std::unexpected(record.error());
  }
  close(fd);
  return {};
}

}  // namespace facilities::crash
