/*
 * Checks which index rt::wait_any returns when tokens, channel ends, a task handle and timers are
 * waited on together. The index is the source's position in the argument list, so the same source
 * can answer differently from call to call. Each test makes chosen sources ready and leaves the
 * others pending.
 */
#include "facilities/runtime/wait_source.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/oneshot.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "facilities/runtime/timer.hpp"

namespace rt = facilities::runtime;
using namespace std::chrono_literals;

namespace {

TEST(WaitAny, FirstReadyWinsAmongTokenChannelJoinAndTimer) {
  auto pool = rt::ThreadPool::fixed("race", 2);
  rt::CancellationToken token;
  auto [tx, rx] = rt::unbounded_channel<int>();
  rt::CancellationToken release;
  auto task = rt::spawn(pool, [&] { release.wait(); });
  auto far = rt::Timer::after(std::chrono::hours(1));

  // The task still blocks on release, the token is not cancelled and the timer is an hour off, so
  // only this send can end the wait.
  std::thread sender([tx = tx] { tx.send(1).value(); });
  EXPECT_EQ(rt::wait_any(token, rx, task, far), 1u);
  sender.join();
  // The wait left the value in the channel. Taking it here makes rx unready again, otherwise the
  // next wait would answer 1 instead of 2.
  EXPECT_EQ(rx.try_recv().value(), 1);

  release.cancel();
  EXPECT_EQ(rt::wait_any(token, rx, task, far), 2u);
  task.join();

  token.cancel();
  EXPECT_EQ(rt::wait_any(rx, token, far), 1u);
}

TEST(WaitAny, TimerBoundsTheWait) {
  rt::CancellationToken never;
  auto [tx, rx] = rt::bounded_channel<int>(1);
  EXPECT_EQ(rt::wait_any(never, rx, rt::Timer::after(1ms)), 2u);
  EXPECT_FALSE(rt::wait_any_for(1ms, never, rx).has_value());
}

TEST(WaitAny, LowestIndexWinsWhenSeveralAreReady) {
  rt::CancellationToken a;
  rt::CancellationToken b;
  a.cancel();
  b.cancel();
  EXPECT_EQ(rt::wait_any(b, a), 0u);
  auto [tx, rx] = rt::oneshot<int>();
  tx.send(3).value();
  EXPECT_EQ(rt::wait_any(rt::Timer::after(std::chrono::hours(1)), rx), 1u);
}

TEST(WaitAny, SenderSourceReadyWhenRoom) {
  auto [tx, rx] = rt::bounded_channel<int>(1);
  tx.send(1).value();
  // The single slot is full, so tx becomes ready only once this thread has received.
  std::thread t([rx = rx] { EXPECT_EQ(rx.recv().value(), 1); });
  EXPECT_EQ(rt::wait_any(tx), 0u);
  t.join();
  EXPECT_TRUE(tx.try_send(2).has_value());
}

}  // namespace
