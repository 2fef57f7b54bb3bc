// The live log stream's task against a bus of its own: what reaches the page's channel and when
// the task ends.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "desktop/project_commands.hpp"

namespace desktop {
namespace {

namespace lg = qm2::logging;
namespace rt = facilities::runtime;

void publish(lg::LogBus& bus, const std::string& message) {
  const lg::Field fields[] = {{"message", message}};
  bus.capture(lg::Event{"app", lg::Level::Info, fields, std::chrono::system_clock::now()});
}

// The task sends from its own thread while the test polls, so the mutex guards both the list and
// the open flag. The callback holds a pointer to this object, which must therefore stay in place
// until the task is joined.
struct Page {
  std::mutex mu;
  std::vector<nlohmann::json> got;
  bool open = true;
  facilities::webview::Channel channel{7, [this](std::uint64_t, std::string text) {
                                         std::lock_guard lock(mu);
                                         // Returning false reports the page as gone, and the text
                                         // is not recorded.
                                         if (!open) return false;
                                         got.push_back(nlohmann::json::parse(text));
                                         return true;
                                       }};
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(LogStream, AGapIsOneLaggedThenTheHeldRecordsAndTheStreamEndsWithTheBus) {
  // Held by pointer so that the test can destroy the bus while the task is still reading from it.
  auto bus = std::make_unique<lg::LogBus>();
  publish(*bus, "before the subscription");
  auto receiver = bus->subscribe();
  // Nobody reads yet, so once the capacity is exceeded the oldest records are lost. The count must
  // stay above the capacity, or there is no gap to report.
  for (int i = 0; i < 1100; ++i) publish(*bus, "record " + std::to_string(i));
  Page page;
  std::thread task([&, r = std::move(receiver)]() mutable {
    forward_log_stream(std::move(r), page.channel, rt::CancellationToken());
  });
  const std::size_t held = lg::LogBus::kBroadcastCapacity;
  while (page.size() < 1 + held) std::this_thread::yield();
  // Done after the wait, when the page has the held records. Destroying the bus is what lets the
  // join below return.
  bus.reset();
  task.join();
  ASSERT_EQ(page.got.size(), 1 + held);
  EXPECT_EQ(page.got[0], (nlohmann::json{{"kind", "lagged"}}));
  EXPECT_EQ(page.got[1]["kind"], "record");
  // With a capacity of 1000, for example, records 0 to 99 would be lost and "record 100" would
  // come first.
  EXPECT_EQ(page.got[1]["message"], "record " + std::to_string(1100 - held)) << "oldest held first";
  EXPECT_EQ(page.got.back()["message"], "record 1099");
}

TEST(LogStream, AGonePageEndsTheTaskAtTheNextRecord) {
  lg::LogBus bus;
  Page page;
  std::atomic<bool> ended{false};
  // The subscription is made here on the test's thread, before the new thread starts, so "one"
  // cannot be missed.
  std::thread task([&, r = bus.subscribe()]() mutable {
    forward_log_stream(std::move(r), page.channel, rt::CancellationToken());
    ended = true;
  });
  publish(bus, "one");
  while (page.size() < 1) std::this_thread::yield();
  {
    std::lock_guard lock(page.mu);
    page.open = false;
  }
  // Closing the page does not wake the task; it learns of it from the next failed send.
  EXPECT_FALSE(ended.load());
  publish(bus, "two");
  task.join();
  EXPECT_EQ(page.got.size(), 1u);
  EXPECT_EQ(page.got[0]["message"], "one");
}

}  // namespace
}  // namespace desktop
