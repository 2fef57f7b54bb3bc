/*
 * Checks that a write lock belongs to the folder, not to the spelling of its path, and stays taken
 * until the last copy of its token is reset. The tests probe a lock with try_lock, where an empty
 * result means it is held. Where a second thread has to queue, the lock's waiter count shows that
 * it has, so no test sleeps.
 */
#include "vorn-revision/write_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"
#include "vorn-revision/path_key.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;

// Waits (without a clock) until `lock` has a waiter.
void until_waiting(const WriteLock& lock) {
  while (lock.waiter_count() == 0) std::this_thread::yield();
}

TEST(WriteToken, SpellingsOfOneFolderShareOneLock) {
  TempDir dir;
  const auto folder = dir / "repo";
  std::filesystem::create_directory(folder);
  const auto relative = std::filesystem::relative(folder);
  const std::filesystem::path spellings[] = {folder.string() + "/", dir.path() / "." / "repo",
                                             dir.path() / "x" / ".." / "repo", relative};
  WriteToken held = repository_acquire_write_token(folder);
  for (const auto& s : spellings) {
    EXPECT_EQ(path_key(s), path_key(folder)) << s;
    EXPECT_FALSE(repository_write_lock(s).try_lock().has_value()) << s;
  }
  // The folder was never created: a lock needs only a path, and this one is free while "repo" is
  // held.
  EXPECT_TRUE(repository_write_lock(dir / "other").try_lock().has_value());
}

TEST(WriteToken, ConcurrentFirstUsesMakeOneLock) {
  TempDir dir;
  const auto path = dir / "new";
  // Sized before the threads start, so each writes its own element and nothing moves.
  std::vector<WriteLock> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&] { slot = repository_write_lock(path); });
  for (auto& t : threads) t.join();
  auto guard = got[0].try_lock();
  ASSERT_TRUE(guard.has_value());
  // got[0] is tried again too and fails although this same thread holds it; a second lock among
  // the eight would let a try succeed.
  for (auto& l : got) EXPECT_FALSE(l.try_lock().has_value());
}

TEST(WriteToken, SecondHolderWaitsForTheLastReference) {
  TempDir dir;
  const auto path = dir / "r";
  WriteToken first = repository_acquire_write_token(path);
  WriteToken copy = first;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    WriteToken second = repository_acquire_write_token(path);
    got = true;
  });
  until_waiting(repository_write_lock(path));
  first.reset();
  EXPECT_FALSE(got.load());
  // Another path is not held up meanwhile.
  EXPECT_TRUE(repository_write_lock(dir / "other").try_lock().has_value());
  copy.reset();
  // The join comes before the load, since the waiter sets the flag only after it gets the lock.
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(WriteToken, CancelledWaitGivesUpAndTheNextWaiterGetsTheLock) {
  TempDir dir;
  const auto path = dir / "r";
  WriteToken held = repository_acquire_write_token(path);
  facilities::runtime::CancellationToken cancel;
  std::expected<WriteToken, facilities::runtime::WaitError> result;
  std::thread waiter([&] { result = repository_acquire_write_token(path, cancel); });
  // Cancelling before the thread has queued would not test a wait that is given up.
  until_waiting(repository_write_lock(path));
  cancel.cancel();
  waiter.join();
  EXPECT_FALSE(result.has_value());
  held.reset();
  EXPECT_TRUE(repository_write_lock(path).try_lock().has_value());
}

}  // namespace
}  // namespace vorn::revision
