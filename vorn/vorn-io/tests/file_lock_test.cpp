/*
 * Tests lock files: how the lock path is derived from a target path, and how acquiring, waiting,
 * cancelling, releasing and logging behave. Most waits run on FakeTime, whose sleep moves a
 * made-up clock and then calls a hook that drops the first holder, so seconds of waiting cost no
 * real time and need no second thread. Where exclusion between processes matters, LockHolder forks
 * a child and talks to it over two pipes. LockLog has to be alive before a wait starts, because it
 * routes the global log callback to the list the tests read.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "vorn-base/log.hpp"
#include "vorn-io/file_lock.hpp"

namespace vorn::io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LockMessages {
  std::mutex mu;
  std::vector<std::string> messages;
  int notify_fd = -1;  // written to once a message arrives

  static void callback(std::uint32_t level, std::string_view target, std::string_view message,
                       void* user) {
    // Messages from other targets or levels are dropped, so the message counts in the tests see
    // the lock's own errors alone.
    if (target != "vorn_base::fs::lock" || level != base::kLogError) return;
    auto* self = static_cast<LockMessages*>(user);
    std::lock_guard lock(self->mu);
    self->messages.emplace_back(message);
    // The message is stored before the byte is sent, so a lock freed by this byte implies that the
    // message is already in the list.
    if (self->notify_fd >= 0) {
      char c = 'R';
      (void)!::write(self->notify_fd, &c, 1);
    }
  }
};

class LockLog {
 public:
  LockLog() { base::set_log_callback(&LockMessages::callback, &messages); }
  // The callback is cleared before the messages member is destroyed, so it cannot be called with a
  // dead pointer. The level is put back because one test changes it.
  ~LockLog() {
    base::set_log_callback(nullptr, nullptr);
    base::set_max_log_level(base::kLogInfo);
  }
  LockMessages messages;
};

// A clock that only moves when the acquisition sleeps. `on_sleep` sees the new time.
struct FakeTime {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point(1000s);
  std::vector<std::chrono::microseconds> delays;
  std::function<void(std::chrono::steady_clock::duration)> on_sleep;
  // Copies t, so it must stay declared after it.
  std::chrono::steady_clock::time_point start = t;

  // The returned functions capture this, so the FakeTime must outlive the acquisition that uses
  // them.
  LockWait wait() {
    LockWait w;
    w.now = [this] { return t; };
    w.sleep = [this](std::chrono::microseconds d) {
      delays.push_back(d);
      t += d;
      if (on_sleep) on_sleep(t - start);
      return true;
    };
    return w;
  }
};

class FileLockTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_{"lock"};
};

TEST_F(FileLockTest, LockPathIsBesideTheCanonicalFolder) {
  fs::create_directories(dir_ / "repo" / ".vorn");
  // Asking through the alias shows that links in the folder are resolved, while config.toml itself
  // need not exist.
  fs::create_directory_symlink(dir_ / "repo", dir_ / "alias");
  auto p = lock_path_for(dir_ / "alias" / ".vorn" / "config.toml");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(*p, fs::canonical(dir_ / "repo" / ".vorn") / "config.toml.lock");
  auto rel = lock_path_for("config.toml");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, fs::current_path() / "config.toml.lock");
}

TEST_F(FileLockTest, PathsWithoutAFileNameFailBeforeTouchingTheDisk) {
  for (fs::path p : {fs::path("/"), dir_ / "a" / "..", dir_ / "a" / ".", fs::path("missing/")}) {
    auto r = acquire_path_lock(p);
    ASSERT_FALSE(r) << p;
    // The folder "a" does not exist either, so Other instead of NotFound shows that the name is
    // checked before the folder is looked up.
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(r.error().to_string(), "Acquiring file lock on path with no file");
  }
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  auto missing = acquire_path_lock(dir_ / "no-folder" / "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(FileLockTest, FailedAcquisitionNamesTheLockPath) {
  // A dangling link makes the open fail even with creation allowed, because the folder "nowhere"
  // that would hold its target is missing.
  fs::create_symlink(dir_ / "nowhere" / "x", dir_ / "cfg.lock");
  auto r = acquire_path_lock(dir_ / "cfg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r.error().to_string(), "Failed to acquire lock file \"" +
                                       (fs::canonical(dir_.path()) / "cfg.lock").string() + "\"");
  // The same failure without the path wrapper keeps the system's own kind, where acquire_path_lock
  // turns it into Other with a message.
  auto direct = acquire_file_lock(dir_ / "cfg.lock");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), IoErrorKind::NotFound);
}

TEST_F(FileLockTest, OpenForLockCreatesAndNeverTruncates) {
  auto created = open_for_lock(dir_ / "new.lock");
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(dir_ / "new.lock"));
  EXPECT_EQ(fs::file_size(dir_ / "new.lock"), 0u);
  dir_.write("old.lock", "keep me");
  auto existing = open_for_lock(dir_ / "old.lock");
  ASSERT_TRUE(existing);
  EXPECT_EQ(dir_.read("old.lock"), "keep me");
}

TEST_F(FileLockTest, ReleaseLeavesTheFileAndAllowsReuse) {
  {
    auto lock = acquire_path_lock(dir_ / "config.toml");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->held());
  }
  // A lock file removed on release could leave one process locking the unlinked file and another a
  // new file of the same name, both believing they hold the lock.
  EXPECT_TRUE(fs::exists(dir_ / "config.toml.lock"));
  auto again = acquire_path_lock(dir_ / "config.toml");
  ASSERT_TRUE(again);
  auto folder = lock_dir(dir_.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path(), fs::canonical(dir_.path()) / "lock");
}

TEST_F(FileLockTest, SecondAcquisitionInProcessWaitsWithGrowingDelays) {
  LockLog log;
  fs::path p = dir_ / "f.lock";
  auto first = acquire_file_lock(p);
  ASSERT_TRUE(first);
  FakeTime time;
  time.on_sleep = [&](auto elapsed) {
    // Assigning an error destroys the held lock, which releases it from inside the waiter's own
    // sleep.
    if (elapsed >= 40ms) first = std::unexpected(IoError::other("released"));
  };
  auto second = acquire_file_lock(p, time.wait());
  ASSERT_TRUE(second) << second.error().to_string();
  // The delay doubles from 200us and stops growing at 10ms. Eight sleeps add up to 32.6ms and nine
  // to 42.6ms, so the release at 40ms comes in the ninth.
  std::vector<std::chrono::microseconds> expected{200us,  400us,   800us,   1600us, 3200us,
                                                  6400us, 10000us, 10000us, 10000us};
  ASSERT_GE(time.delays.size(), expected.size());
  EXPECT_EQ(std::vector(time.delays.begin(), time.delays.begin() + expected.size()), expected);
  EXPECT_TRUE(log.messages.messages.empty());
}

TEST_F(FileLockTest, WaitMessageComesOnceAfterFiveWholeSeconds) {
  struct Case {
    std::chrono::milliseconds release_at;
    bool message;
  } cases[] = {{7000ms, true}, {4990ms, false}, {3000ms, false}};
  for (const auto& c : cases) {
    LockLog log;
    fs::path p = dir_ / "w.lock";
    auto holder = acquire_file_lock(p);
    ASSERT_TRUE(holder);
    FakeTime time;
    time.on_sleep = [&](auto elapsed) {
      if (elapsed >= c.release_at) holder = std::unexpected(IoError::other("released"));
    };
    // The acquired lock is a temporary, already released when the next case takes the same path.
    ASSERT_TRUE(acquire_file_lock(p, time.wait()));
    if (c.message) {
      ASSERT_EQ(log.messages.messages.size(), 1u) << c.release_at.count();
      EXPECT_EQ(log.messages.messages[0], "Still waiting for lock \"" + p.string() +
                                              "\" held by another process after 5 seconds");
    } else {
      EXPECT_TRUE(log.messages.messages.empty()) << c.release_at.count();
    }
  }
}

TEST_F(FileLockTest, LoggingOffAtTheFirstChanceMeansNoMessageAtAll) {
  LockLog log;
  fs::path p = dir_ / "off.lock";
  auto holder = acquire_file_lock(p);
  ASSERT_TRUE(holder);
  FakeTime time;
  time.on_sleep = [&](auto elapsed) {
    // Logging is off just when the message first falls due, and on again from 6s to 8s. Still no
    // message may come, so the single chance is used up at five seconds.
    if (elapsed >= 5s && elapsed < 6s) base::set_max_log_level(base::kLogOff);
    if (elapsed >= 6s) base::set_max_log_level(base::kLogInfo);
    if (elapsed >= 8s) holder = std::unexpected(IoError::other("released"));
  };
  ASSERT_TRUE(acquire_file_lock(p, time.wait()));
  EXPECT_TRUE(log.messages.messages.empty());
}

TEST_F(FileLockTest, CancelledWaitStops) {
  fs::path p = dir_ / "c.lock";
  auto holder = acquire_file_lock(p);
  ASSERT_TRUE(holder);
  facilities::runtime::CancellationToken token;
  // Cancelled before the wait begins, so the real clock can be used without a delay.
  token.cancel();
  auto r = acquire_file_lock(p, &token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Interrupted);
}

// A helper process that takes the lock, says 'L', and holds it until it reads a byte.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock_path) {
    // The child reports through "up" and waits for its release on "down".
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // Opened after the fork, so that the open file belongs to the child alone and is not shared
      // with the parent.
      auto fd = open_for_lock(lock_path);
      if (!fd || !try_lock_exclusive(fd->get())) ::_exit(2);
      char c = 'L';
      if (::write(up[1], &c, 1) != 1) ::_exit(3);
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_fd_ = down[1];
    char c = 0;
    // Blocks until the child has the lock. If the child exits early, the pipe closes and the read
    // returns 0, which fails the test.
    EXPECT_EQ(::read(up[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    ::close(up[0]);
  }
  ~LockHolder() {
    release();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int release_fd() const { return release_fd_; }
  // Closing the pipe gives the child end of file, which ends its read as a byte would. The -1
  // makes a second call do nothing.
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
  }
  void wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

TEST_F(FileLockTest, AnotherProcessExcludesUntilItEnds) {
  fs::path p = dir_ / "x.lock";
  LockHolder holder(p);
  auto mine = open_for_lock(p);
  ASSERT_TRUE(mine);
  auto busy = try_lock_exclusive(mine->get());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), IoErrorKind::WouldBlock);
  holder.release();
  // try_lock_exclusive does not wait, so the child must be gone before the next try.
  holder.wait_exit();
  EXPECT_TRUE(try_lock_exclusive(mine->get()));
}

// The one real wait: the helper holds the lock until the waiting message has been logged,
// so the test lasts a little over five seconds however loaded the machine is.
TEST_F(FileLockTest, WaitingForAnotherProcessLogsOnceThenAcquires) {
  LockLog log;
  fs::path p = dir_ / "shared.lock";
  LockHolder holder(p);
  // The logged message itself frees the lock: the callback writes to this pipe and the child reads
  // the byte and exits.
  log.messages.notify_fd = holder.release_fd();
  auto lock = acquire_file_lock(p);
  ASSERT_TRUE(lock) << lock.error().to_string();
  std::lock_guard guard(log.messages.mu);
  ASSERT_EQ(log.messages.messages.size(), 1u);
  std::smatch m;
  std::regex re("Still waiting for lock \"(.*)\" held by another process after ([0-9]+) seconds");
  ASSERT_TRUE(std::regex_match(log.messages.messages[0], m, re)) << log.messages.messages[0];
  EXPECT_EQ(m[1].str(), p.string());
  // A loaded machine may notice the time late, so more than five seconds is accepted.
  EXPECT_GE(std::stoi(m[2].str()), 5);
}

}  // namespace
}  // namespace vorn::io
