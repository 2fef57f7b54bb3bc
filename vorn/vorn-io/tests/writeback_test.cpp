#include "vorn-io/writeback.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.is_directory();
  return n;
}

// A write longer than the steps at which the thread asks for durability, its file let go
// before the requests ran: the bytes are as written and no descriptor is left open, neither
// the requests' nor one the durability requests opened.
TEST(Writeback, ALongWriteKeepsItsBytesAndLeavesNoDescriptor) {
  testing_support::TempDir dir;
  io_writeback_drain();
  const std::size_t before = open_descriptors();
  std::string block(1 << 20, 'a');
  constexpr int kBlocks = 300;
  {
    IoFile file = open_new(dir / "long");
    ASSERT_TRUE(file.is_open());
    for (int i = 0; i < kBlocks; ++i) {
      block[0] = static_cast<char>('a' + i % 26);
      const std::uint64_t at = static_cast<std::uint64_t>(i) << 20;
      ASSERT_TRUE(file.write_all_at(at, bytes_of(block)));
      io_start_writeback(file, at, block.size());
    }
  }
  io_writeback_drain();
  EXPECT_EQ(open_descriptors(), before);
  const std::string read = dir.read("long");
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kBlocks) << 20);
  for (int i = 0; i < kBlocks; ++i) {
    block[0] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(read.compare(static_cast<std::size_t>(i) << 20, block.size(), block), 0) << i;
  }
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
