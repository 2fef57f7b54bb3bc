#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "testing/eventually.hpp"
#include "testing/thread_names.hpp"
#include "vorn-transport/quic/reactor.hpp"

namespace vorn::transport::quic {
namespace {

using testing_support::eventually;
using testing_support::thread_named;

// A connection freed by the work it posted releases the last handle of its reactor on the
// reactor's own thread: that must stop the loop, not wait for itself (the process aborted).
TEST(QuicReactor, ReleasedFromItsOwnThreadStopsItsLoop) {
  const std::string name = "qm-reactor-self";
  auto reactor = std::make_shared<Reactor>(name);
  ASSERT_TRUE(thread_named(name));
  std::atomic<bool> ran{false};
  Reactor* raw = reactor.get();
  raw->post([held = std::move(reactor), &ran]() mutable {
    ran = true;
    held.reset();
  });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(eventually([&] { return !thread_named(name); }));
}

// Released from another thread, it stops its loop before it returns.
TEST(QuicReactor, ReleasedElsewhereJoinsItsThread) {
  const std::string name = "qm-reactor-main";
  auto reactor = std::make_shared<Reactor>(name);
  bool ran = false;
  reactor->run_and_wait([&] { ran = reactor->on_reactor_thread(); });
  EXPECT_TRUE(ran);
  reactor.reset();
  EXPECT_FALSE(thread_named(name));
}

}  // namespace
}  // namespace vorn::transport::quic
