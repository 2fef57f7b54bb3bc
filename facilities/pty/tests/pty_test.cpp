/*
 * Exercises Pty with real /bin/sh scripts: a dialogue over the terminal, a kill that takes a
 * background job along, and starts that fail. Each script prints a marker that read_until waits
 * for, which keeps the test in step with the shell without sleeping.
 */
#include "facilities/pty/pty.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <testing/temp_dir.hpp>

namespace {

using facilities::pty::Pty;
using facilities::pty::PtySpawn;

// Reads the terminal's output until `want` shows up or the terminal is hung up.
std::string read_until(int fd, std::string_view want) {
  std::string out;
  char buf[512];
  // Searches all the output so far, since one read may end in the middle of `want`.
  while (out.find(want) == std::string::npos) {
    auto n = facilities::pty::read_output(fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

PtySpawn shell(std::string script, const std::filesystem::path& cwd = {}) {
  PtySpawn s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.cwd = cwd;
  // This is the whole environment, so PATH must be here for the scripts to find stty and sleep.
  s.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  s.size = {30, 100};
  return s;
}

TEST(Pty, RunsOnATerminalOfItsSizeInItsFolderAndTakesInput) {
  testing_support::TempDir dir;
  auto pty = Pty::spawn(shell(
      "pwd; stty size; tty >/dev/null && echo has-tty; read line; echo \"got:$line\"; read x; "
      "stty size",
      dir.path()));
  ASSERT_TRUE(pty) << pty.error();
  auto reader = pty->clone_reader();
  ASSERT_TRUE(reader) << reader.error();
  // has-tty is printed last, so the folder and the size are already in `first`.
  auto first = read_until(reader->get(), "has-tty");
  EXPECT_NE(first.find(std::filesystem::canonical(dir.path()).string()), std::string::npos)
      << first;
  EXPECT_NE(first.find("30 100"), std::string::npos) << first;

  ASSERT_TRUE(pty->write_all("h\xc3\xa9llo\n"));
  // The terminal may echo the input itself; the "got:" prefix proves that the shell read the line.
  EXPECT_NE(read_until(reader->get(), "got:h\xc3\xa9llo").find("got:h\xc3\xa9llo"),
            std::string::npos);
  // The script is held at its second read, so the new size is set before the last stty runs.
  ASSERT_TRUE(pty->resize({33, 101}));
  ASSERT_TRUE(pty->write_all("\n"));
  EXPECT_NE(read_until(reader->get(), "33 101").find("33 101"), std::string::npos);
  int status = pty->wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(pty->wait(), -1);
}

TEST(Pty, KillEndsTheShellAndItsJobs) {
  auto pty = Pty::spawn(shell("sleep 1000 & echo started; wait"));
  ASSERT_TRUE(pty) << pty.error();
  auto reader = pty->clone_reader();
  ASSERT_TRUE(reader);
  // Makes sure the background job was started before the kill.
  read_until(reader->get(), "started");
  ASSERT_TRUE(pty->kill());
  int status = pty->wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(pty->kill());
  // The background job went with the group: nobody holds the terminal open any more, so the
  // reader sees the hang-up.
  char c;
  std::expected<std::size_t, std::string> n;
  // Drains leftover output; a hang-up gives 0 and leaves n without an error.
  do {
    n = facilities::pty::read_output(reader->get(), &c, 1);
  } while (n && *n > 0);
  EXPECT_TRUE(n) << n.error();
}

TEST(Pty, StartFailuresAreErrors) {
  auto relative = shell("true");
  relative.program = "sh";
  EXPECT_FALSE(Pty::spawn(relative));
  auto missing = shell("true");
  missing.program = "/no/such/shell";
  auto r = Pty::spawn(missing);
  ASSERT_FALSE(r);
  // The child's ENOENT, passed through the pipe and turned into text by the parent.
  EXPECT_EQ(r.error(), "No such file or directory");
  auto bad_dir = shell("true", "/no/such/folder");
  EXPECT_FALSE(Pty::spawn(bad_dir));
}

}  // namespace
