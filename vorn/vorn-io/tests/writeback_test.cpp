#include "vorn-io/writeback.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "testing/temp_dir.hpp"

namespace vorn::io {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

IoFile open_new(const std::filesystem::path& p) {
  IoOpenOptions o = IoOpenOptions::read_write();
  o.create = true;
  auto f = io_open_file(p, o);
  EXPECT_TRUE(f) << p;
  return f ? std::move(*f) : IoFile();
}

// Requests that follow on from each other, overlap, reach past the end or name a file its
// caller has already let go: the file keeps exactly what was written, and a request holds
// its file open only until it has run.
TEST(Writeback, LeavesTheBytesAsWrittenAndLetsTheFileGo) {
  testing_support::TempDir dir;
  const std::string block(64 * 1024, 'w');
  std::string want;
  int fd = -1;
  {
    IoFile file = open_new(dir / "f");
    ASSERT_TRUE(file.is_open());
    fd = file.native_handle();
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(file.write_all_at(want.size(), bytes_of(block)));
      io_start_writeback(file, want.size(), block.size());
      want += block;
    }
    io_start_writeback(file, 0, want.size() * 2);
    io_start_writeback(file, 4096, 0);
  }
  io_writeback_drain();
  EXPECT_EQ(dir.read("f"), want);
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  EXPECT_TRUE(n < 0 || std::string(target, static_cast<std::size_t>(n)) != (dir / "f").string())
      << "the descriptor stayed open after its requests ran";
}

// A forked child has none of its parent's threads: its requests get a thread of their own,
// which runs them (the file a request held is closed once it has run) before the wait ends.
TEST(Writeback, AForkedChildServesItsOwnRequests) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads after a multi-threaded fork";
#endif
  testing_support::TempDir dir;
  IoFile file = open_new(dir / "f");
  ASSERT_TRUE(file.is_open());
  ASSERT_TRUE(file.write_all_at(0, bytes_of(std::string(8192, 'x'))));
  io_start_writeback(file, 0, 4096);
  io_writeback_drain();
  const int fd = file.native_handle();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    io_start_writeback(file, 4096, 4096);
    file = IoFile();  // the queued request holds the last reference
    io_writeback_drain();
    ::_exit(::fcntl(fd, F_GETFD) == -1 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child's wait for its requests never ended";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's request never ran";
}

}  // namespace
}  // namespace vorn::io
