#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn-base/runtime.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/relay/call_relay.hpp"

namespace vorn::revision {
namespace {

// A guard against a relay that never ends, not a measurement.
constexpr auto kHang = std::chrono::seconds(60);

// What a sink saw: the events in order and, per event, whether the token was already
// cancelled when it arrived.
struct Seen {
  std::mutex mu;
  std::vector<RelayEvent> events;
  std::vector<bool> cancelled_at_delivery;
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> attachments;
};

std::shared_ptr<RelaySink> recording_sink(
    const std::shared_ptr<Seen>& seen,
    std::shared_ptr<const facilities::runtime::CancellationToken> token = nullptr) {
  return std::make_shared<RelaySink>([seen, token](const RelayEvent& e) {
    std::lock_guard lock(seen->mu);
    seen->events.push_back(RelayEvent{e.name, e.payload, nullptr});
    seen->cancelled_at_delivery.push_back(token && token->is_cancelled());
    seen->attachments.push_back(e.attachment);
  });
}

TEST(CallRelay, EventsFromManyThreadsArriveInSendOrderAndEndComesLast) {
  auto seen = std::make_shared<Seen>();
  auto relay = start_relay(recording_sink(seen));
  constexpr int kThreads = 4, kEach = 2000;
  {
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([sender = relay.sender, t] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(sender
                          .send(RelayEvent{"progress", std::to_string(t) + ":" + std::to_string(i),
                                           nullptr})
                          .has_value());
      });
    }
    for (auto& s : senders) s.join();
  }
  relay.sender = facilities::runtime::unbounded_channel<RelayEvent>().first;  // the last one goes
  ASSERT_TRUE(relay.completion.wait_for(kHang));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->events.size(), std::size_t{kThreads * kEach + 1});
  EXPECT_EQ(seen->events.back().name, "end");
  EXPECT_EQ(seen->events.back().payload, R"({"unused":0})");
  std::map<int, int> next;
  for (std::size_t i = 0; i + 1 < seen->events.size(); ++i) {
    const auto& p = seen->events[i].payload;
    const int t = std::stoi(p.substr(0, p.find(':')));
    const int n = std::stoi(p.substr(p.find(':') + 1));
    EXPECT_EQ(n, next[t]++) << "sender " << t;
  }
}

TEST(CallRelay, ACallWithoutEventsGetsOneEndBeforeItsTokenIsCancelled) {
  auto seen = std::make_shared<Seen>();
  // The sink reads the token the relay cancels; it is set before the last sender goes.
  auto holder = std::make_shared<facilities::runtime::CancellationToken>();
  auto relay = start_relay(recording_sink(seen, holder));
  *holder = relay.completion;
  EXPECT_FALSE(relay.completion.is_cancelled());
  { auto sender = std::move(relay.sender); }
  ASSERT_TRUE(relay.completion.wait_for(kHang));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->events.size(), 1u);
  EXPECT_EQ(seen->events[0].name, "end");
  EXPECT_FALSE(seen->cancelled_at_delivery[0]);
}

// Open relays wait for their calls' events; they must not hold the threads the calls need
// (a delegated call's send and receive run on the main runtime's blocking pool, capped at a
// couple of threads). With more relays open than that pool has threads, work spawned there
// still runs.
TEST(CallRelay, OpenRelaysLeaveTheMainRuntimesBlockingPoolFree) {
  std::vector<RelayHandle> open;
  for (int i = 0; i < 8; ++i) open.push_back(start_relay(recording_sink(std::make_shared<Seen>())));
  auto job = base::main_runtime_handle().spawn_blocking([] { return 7; });
  ASSERT_TRUE(job.wait_for(kHang));
  EXPECT_EQ(job.join().value_or(0), 7);
  for (auto& relay : open) {
    { auto sender = std::move(relay.sender); }
    EXPECT_TRUE(relay.completion.wait_for(kHang));
  }
}

TEST(CallRelay, WithoutASinkTheTokenIsCancelledAndEventsAreDropped) {
  for (auto sink : {std::shared_ptr<RelaySink>{}, std::make_shared<RelaySink>()}) {
    auto relay = start_relay(sink);
    EXPECT_TRUE(relay.completion.is_cancelled());
    EXPECT_FALSE(relay.sender.send(RelayEvent{"log", "{}", nullptr}).has_value());
    relay.emitter()("log", "{}");  // harmless
  }
}

TEST(CallRelay, AnAttachedBufferIsReleasedOnceItsEventWasDelivered) {
  auto seen = std::make_shared<Seen>();
  auto relay = start_relay(recording_sink(seen));
  for (int i = 0; i < 3; ++i) {
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(1024, std::uint8_t(i));
    ASSERT_TRUE(relay.sender.send(RelayEvent{"metadata", "{}", std::move(buffer)}).has_value());
  }
  { auto last = std::move(relay.sender); }
  ASSERT_TRUE(relay.completion.wait_for(kHang));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->attachments.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen->attachments[i].expired()) << i;
}

// The call's own emit goes through the relay: its last event precedes "end", which comes once
// the context is dropped, also when the relay was started inside the call.
TEST(CallRelay, ACallContextsEventsReachTheSinkAndDroppingItEndsTheRelay) {
  for (bool start_inside : {false, true}) {
    SCOPED_TRACE(start_inside);
    auto seen = std::make_shared<Seen>();
    auto context = std::make_shared<ExecutionContext>();
    std::optional<RelayHandle> relay;
    if (start_inside) {
      with_execution_context(std::shared_ptr<const ExecutionContext>(context),
                             [&] { relay.emplace(start_relay(recording_sink(seen))); });
    } else {
      relay.emplace(start_relay(recording_sink(seen)));
    }
    context->emit = relay->emitter();
    auto completion = relay->completion;
    relay.reset();  // the context's emitter holds the only sending side now
    with_execution_context(std::shared_ptr<const ExecutionContext>(context), [] {
      emit_context_event("progress", R"({"n":1})");
      emit_context_event("complete", R"({"ok":true})");
    });
    EXPECT_FALSE(completion.wait_for(std::chrono::milliseconds(0)));
    context.reset();
    ASSERT_TRUE(completion.wait_for(kHang));
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->events.size(), 3u);
    EXPECT_EQ(seen->events[0].name, "progress");
    EXPECT_EQ(seen->events[1].name, "complete");
    EXPECT_EQ(seen->events[2].name, "end");
  }
}

TEST(CallRelay, InterfaceErrorIsALevelFiveLogRecord) {
  for (std::string text :
       {std::string(), std::string("Failed to send command to Vorn service because: gone")}) {
    auto event = new_interface_error(text, 1700000000123);
    EXPECT_EQ(event.name, "log");
    auto record = nlohmann::json::parse(event.payload);
    EXPECT_EQ(record["level"], "error");  // level 5, as the event codec names it
    EXPECT_EQ(record["timestamp"], 1700000000123);
    EXPECT_EQ(record["category"], 0);
    EXPECT_EQ(record["location"], "");
    EXPECT_EQ(record["message"], text);
  }
}

}  // namespace
}  // namespace vorn::revision
