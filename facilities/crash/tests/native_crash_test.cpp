/*
 * Crashes a real process and checks the minidump its reporter leaves behind. The test spawns this
 * same binary as the crasher, which starts it once more as the server; kRoles picks the role from
 * the first argument and the environment during static initialisation. The server reports the
 * dump's path and size through a pipe both processes inherit. The test reads that pipe to its end,
 * then opens the dump and compares it with the crashed process.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <facilities/crash/minidump.hpp>
#include <facilities/crash/reporter.hpp>
#include <testing/temp_dir.hpp>

extern char** environ;

namespace {

namespace fc = facilities::crash;

// Static initialisers get no argv, so the arguments come from /proc, where each ends in a NUL
// byte. Index 0 is the program; an index past the end gives an empty string.
std::string cmdline_arg(int index) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  for (int i = 0; std::getline(in, arg, '\0'); ++i)
    if (i == index) return arg;
  return {};
}

void write_all(int fd, const std::string& s) { (void)!::write(fd, s.data(), s.size()); }

// This test binary plays the two other processes too, before any test runs: the crashing
// application (QM_CRASH_TEST_ROLE=crasher) and, started by it, the crash-reporter server.
const bool kRoles = [] {
  const char* out_fd = std::getenv("QM_CRASH_TEST_FD");
  std::string first = cmdline_arg(1);
  // The server role is tested first: the server inherits the crasher's environment,
  // QM_CRASH_TEST_ROLE included, and would otherwise crash as well.
  if (first.rfind(fc::kServerArgument, 0) == 0 && out_fd) {
    int fd = std::atoi(out_fd);
    auto dir = std::getenv("QM_CRASH_TEST_DIR");
    auto served = fc::run_crash_server(
        fc::socket_path_from_argument(first), dir, std::chrono::milliseconds(5000),
        [&](std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
          write_all(fd, "minidump " + path.string() + " " + std::to_string(bytes.size()) + "\n");
        });
    if (!served) write_all(fd, "error " + served.error() + "\n");
    // _exit leaves at once, so neither main nor a test runs in the server process.
    _exit(served ? 0 : 1);
  }
  const char* role = std::getenv("QM_CRASH_TEST_ROLE");
  if (role && std::strcmp(role, "crasher") == 0) {
    std::string dir = std::getenv("QM_CRASH_TEST_DIR");
    fc::ReporterSettings s{"/proc/self/exe", std::filesystem::path(dir) / "sock",
                           std::filesystem::path(dir) / "dumps", std::chrono::milliseconds(10000),
                           std::chrono::milliseconds(5000)};
    // /proc/self/exe names this binary in the child too.
    s.executable = std::filesystem::read_symlink("/proc/self/exe");
    // conn stays in scope until the crash below, so the connection to the reporter is still held
    // when the signal arrives.
    auto conn = fc::start_crash_reporter(s);
    if (!conn) {
      write_all(std::atoi(out_fd), "error " + conn.error() + "\n");
      _exit(3);
    }
    fc::crash_with_access_violation();
  }
  return true;
}();

TEST(NativeCrash, ReporterChildWritesAMinidumpOfTheCrashedProcess) {
  ASSERT_TRUE(kRoles);
  testing_support::TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Only the read end closes on exec. The write end must stay open across both spawns, under the
  // number passed in QM_CRASH_TEST_FD.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("QM_CRASH_TEST_ROLE=crasher");
  env_store.push_back("QM_CRASH_TEST_FD=" + std::to_string(fds[1]));
  env_store.push_back("QM_CRASH_TEST_DIR=" + dir.path().string());
  std::vector<char*> envp;
  // These pointers lead into env_store's strings, so every variable must be added before this
  // loop; a later push_back could move them.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // The parent's own write end must go, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  int status = 0;
  // This waits for the crasher only. The server is the crasher's child, so its end shows through
  // the pipe instead.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  }
  // The server's result line arrives before every writer of the pipe is gone.
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  ASSERT_EQ(out.rfind("minidump ", 0), 0u) << out;
  // 9 is the length of "minidump ". The fields are split at whitespace, so the dump's path must
  // hold none.
  std::istringstream line(out.substr(9));
  std::string path;
  std::size_t size = 0;
  line >> path >> size;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), size);
  auto dump = fc::read_minidump(bytes);
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(dump->exception_code, static_cast<std::uint32_t>(SIGSEGV));
  // The provoked access goes to the null address.
  EXPECT_EQ(dump->exception_address, 0u);
  bool crashing_listed = false;
  for (const auto& t : dump->threads) {
    if (t.tid != dump->exception_tid) continue;
    crashing_listed = true;
    EXPECT_NE(t.instruction_pointer, 0u);
    EXPECT_GT(t.stack_size, 0u);
  }
  EXPECT_TRUE(crashing_listed);
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(dump->exception_tid, static_cast<std::uint32_t>(pid));  // the main thread crashed
  bool exe_listed = false;
  for (const auto& m : dump->modules) exe_listed |= m.path == exe;
  EXPECT_TRUE(exe_listed);
  // The folders that hold the socket and the dumps are private.
  struct stat st {};
  ASSERT_EQ(stat((dir / "dumps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
