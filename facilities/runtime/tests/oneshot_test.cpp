/*
 * Tests a channel that carries a single value from one sender to one receiver. The receiver sees
 * distinct errors for nothing sent yet, closed, cancelled and timed out, and a sender whose
 * receiver is gone gets its value back.
 */
#include "facilities/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

namespace rt = facilities::runtime;
using namespace std::chrono_literals;

namespace {

TEST(Oneshot, DeliversOnceAcrossThreads) {
  auto [tx, rx] = rt::oneshot<std::string>();
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty);
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hi").has_value()); });
  EXPECT_EQ(rx.recv().value(), "hi");
  t.join();
  EXPECT_EQ(rx.recv().error(), rt::RecvError::Closed);
}

TEST(Oneshot, DroppedSenderClosesAndDroppedReceiverReturnsValue) {
  {
    auto [tx, rx] = rt::oneshot<std::monostate>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv().error(), rt::RecvError::Closed);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(5);
    ASSERT_FALSE(r.has_value());
    // The unsent value travels back as the error, so the caller does not lose it.
    EXPECT_EQ(r.error(), 5);
  }
}

TEST(Oneshot, RecvHonoursTokenAndDeadline) {
  auto [tx, rx] = rt::oneshot<int>();
  rt::CancellationToken token;
  token.cancel();
  EXPECT_EQ(rx.recv(token).error(), rt::RecvError::Cancelled);
  EXPECT_EQ(rx.recv_until(rt::Clock::now() + 1ms).error(), rt::RecvError::TimedOut);
  tx.send(1).value();
  // The token is still cancelled, yet the receive succeeds: a value that is ready wins over the
  // cancel.
  EXPECT_EQ(rx.recv(token).value(), 1);
}

}  // namespace
