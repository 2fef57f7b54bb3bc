/*
 * Checks bounded and unbounded channels: order, refusal when full, blocking, and what each side
 * sees once the other is gone. A failed send hands its value back, and receivers drain queued
 * messages before they see Closed. Threads hold their own copies of the ends where the lifetime of
 * the last sender or receiver decides the result.
 */
#include "facilities/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"

namespace rt = facilities::runtime;
using testing_support::eventually;
using namespace std::chrono_literals;

namespace {

TEST(Channel, BoundedTrySendReportsFullAndGivesValueBack) {
  auto [tx, rx] = rt::bounded_channel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).has_value());
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, rt::SendErrorKind::Full);
  // The refused value travels back in the error; a move-only value would otherwise be lost to the
  // caller.
  EXPECT_EQ(*full.error().value, 3);
  EXPECT_EQ(**rx.try_recv(), 1);
  // Receiving 1 freed a slot, so the returned 3 now fits and queues behind 2.
  EXPECT_TRUE(tx.try_send(std::move(full.error().value)).has_value());
  EXPECT_EQ(**rx.recv(), 2);
  EXPECT_EQ(**rx.recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Empty);
}

TEST(Channel, ReceiversDrainAfterLastSenderGoes) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  {
    auto tx2 = tx;
    tx2.send(1).value();
  }
  tx.send(2).value();
  // The copy tx2 is gone but tx still lives, so the channel stays open.
  EXPECT_FALSE(rx.is_closed());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().error(), rt::RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
}

TEST(Channel, SendFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = rt::bounded_channel<int>(1);
  tx.send(1).value();
  std::thread blocked([&] {
    // The only slot is taken, so this send blocks until the receiver is dropped, or fails at once
    // if that came first. Both orders end in Closed with the value returned.
    auto r = tx.send(2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rt::SendErrorKind::Closed);
    EXPECT_EQ(r.error().value, 2);
  });
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(tx.try_send(3).error().kind, rt::SendErrorKind::Closed);
}

TEST(Channel, BlockedSendAndRecvHonourTokensAndDeadlines) {
  auto [tx, rx] = rt::bounded_channel<int>(1);
  // Fills the only slot, so both later sends have to wait and can end only by token or deadline.
  tx.send(0).value();
  rt::CancellationToken token;
  std::thread t([&] { EXPECT_EQ(tx.send(1, token).error().kind, rt::SendErrorKind::Cancelled); });
  token.cancel();
  t.join();
  EXPECT_EQ(tx.send_until(1, rt::Clock::now() + 1ms).error().kind, rt::SendErrorKind::TimedOut);
  EXPECT_EQ(rx.recv().value(), 0);
  // The queue is empty here: neither failed send left its 1 behind. The token is still cancelled,
  // so this wait ends at once.
  EXPECT_EQ(rx.recv(token).error(), rt::RecvError::Cancelled);
  EXPECT_EQ(rx.recv_until(rt::Clock::now() + 1ms).error(), rt::RecvError::TimedOut);
}

TEST(Channel, BlockedSenderResumesWhenReceiverTakes) {
  auto [tx, rx] = rt::bounded_channel<int>(1);
  tx.send(1).value();
  std::atomic<bool> sent{false};
  std::thread t([&, tx = tx] {
    tx.send(2).value();
    sent = true;
  });
  EXPECT_EQ(rx.recv().value(), 1);
  // Waits for the 2 if the sender, blocked until the first recv() made room, has not queued it
  // yet.
  EXPECT_EQ(rx.recv().value(), 2);
  t.join();
  EXPECT_TRUE(sent.load());
}

struct MpmcCase {
  std::size_t capacity;  // 0: unbounded
  int producers;
  int consumers;
};

class ChannelMpmc : public ::testing::TestWithParam<MpmcCase> {};

TEST_P(ChannelMpmc, EveryMessageArrivesExactlyOnce) {
  const auto c = GetParam();
  constexpr int kPerProducer = 5000;
  auto [tx, rx] =
      c.capacity == 0 ? rt::unbounded_channel<int>() : rt::bounded_channel<int>(c.capacity);
  // One counter per message. Values are p * 5000 + i, so producer 2 covers 10000 to 14999 and no
  // two producers overlap; a lost message leaves 0, a duplicate gives 2.
  std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.producers * kPerProducer));
  std::vector<std::thread> threads;
  for (int p = 0; p < c.producers; ++p) {
    threads.emplace_back([tx = tx, p] {
      for (int i = 0; i < kPerProducer; ++i) tx.send(p * kPerProducer + i).value();
    });
  }
  for (int q = 0; q < c.consumers; ++q) {
    threads.emplace_back([rx = rx, &seen] {
      while (auto v = rx.recv()) seen[static_cast<std::size_t>(*v)].fetch_add(1);
    });
  }
  { auto drop_tx = std::move(tx); }
  { auto drop_rx = std::move(rx); }
  // The original ends were dropped above, so the last producer to finish closes the channel and
  // ends the consumers' loops. With tx still alive here, the consumers would block forever.
  for (auto& t : threads) t.join();
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

// Fields are capacity, producers, consumers: from a single slot with one thread on each side to
// many senders with one receiver and the reverse; capacity 0 takes the unbounded branch.
INSTANTIATE_TEST_SUITE_P(Shapes, ChannelMpmc,
                         ::testing::Values(MpmcCase{1, 1, 1}, MpmcCase{4, 8, 8}, MpmcCase{0, 8, 8},
                                           MpmcCase{64, 15, 1}, MpmcCase{2, 1, 15}));

TEST(Channel, ExplicitCloseLetsQueuedMessagesThrough) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  tx.send(1).value();
  rx.close();
  // Closing from the receiving side refuses new sends at once, while the 1 already queued can
  // still be received.
  EXPECT_EQ(tx.send(2).error().kind, rt::SendErrorKind::Closed);
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().error(), rt::RecvError::Closed);
}

}  // namespace
