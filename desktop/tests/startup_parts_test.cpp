/*
 * Checks three parts of program start: the stack size new threads get, a named thread with a stack
 * of its own, and the crash bridge that passes front-end reports to a crash client. The thread
 * test measures sizes from inside running threads. The bridge test sends a breadcrumb and then an
 * event through front_end_reports and reads the envelope that reaches a test endpoint.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include <facilities/runtime/spawn.hpp>
#include <facilities/runtime/thread_name.hpp>

#include "crash_endpoint.hpp"
#include "desktop/crash_reporting.hpp"
#include "desktop/frontend.hpp"
#include "desktop/thread_stack.hpp"

namespace {

using nlohmann::json;

// std::thread takes the process-wide default attributes, so this shows what the last
// set_default_thread_stack() did. join() makes size readable here.
std::size_t stack_of_new_thread() {
  std::size_t size = 0;
  std::thread([&size] { size = desktop::current_thread_stack_size(); }).join();
  return size;
}

TEST(ThreadStacks, NewThreadsTakeTheDefaultAndTheContextThreadItsOwn) {
  // A size above the system's default first, so the check cannot pass on that default. (The
  // C library may hand out a cached stack somewhat larger than asked for, never a smaller one.)
  constexpr std::size_t large = 12 * 1024 * 1024 + 64 * 1024;
  ASSERT_TRUE(desktop::set_default_thread_stack(large));
  EXPECT_GE(stack_of_new_thread(), large);
  ASSERT_TRUE(desktop::set_default_thread_stack(desktop::kThreadStackSize));
  EXPECT_GE(stack_of_new_thread(), desktop::kThreadStackSize);
  pthread_attr_t attr;
  // The default attribute is compared exactly; a cached larger stack can affect a running thread's
  // size but not this value.
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  std::size_t default_size = 0;
  pthread_attr_getstacksize(&attr, &default_size);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(default_size, desktop::kThreadStackSize);

  std::size_t size = 0;
  std::string name;
  constexpr std::size_t own = 10 * 1024 * 1024;
  auto ran = desktop::run_on_new_thread("generate-context-and-more", own, [&] {
    size = desktop::current_thread_stack_size();
    name = facilities::runtime::current_thread_name();
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_GE(size, own);
  // Linux keeps at most 15 bytes of a thread name, and "generate-contex" is the first 15.
  EXPECT_EQ(name, "generate-contex");
  // A size the system refuses is the caller's error, not a crash.
  EXPECT_FALSE(desktop::run_on_new_thread("x", 1, [] {}));
}

TEST(CrashBridge, OnlyWithAClientAndFirstAmongThePlugins) {
  desktop::CrashReportGuard none;
  auto plain = desktop::shell_config();
  auto before = plain.plugins;
  desktop::add_crash_bridge(plain, none);
  EXPECT_EQ(plain.plugins, before);
  EXPECT_FALSE(plain.front_end_reports);
  EXPECT_EQ(before, (std::vector<std::string>{"clipboard-manager", "dialog", "opener",
                                              "window-state", "updater", "process", "drag"}));

  desktop_testing::CrashEndpoint endpoint;
  desktop::CrashReportGuard guard;
  guard.client = *facilities::crash::parse_dsn(endpoint.dsn());
  auto config = desktop::shell_config();
  desktop::add_crash_bridge(config, guard);
  // The seven plugins of the plain configuration and the bridge's own.
  ASSERT_EQ(config.plugins.size(), 8u);
  EXPECT_EQ(config.plugins.front(), "sentry");
  ASSERT_TRUE(config.front_end_reports);

  // Sent ahead of the event: a breadcrumb travels with the event that follows it.
  config.front_end_reports(
      json{{"kind", "breadcrumb"}, {"message", "opened settings"}, {"category", "ui"}});
  config.front_end_reports(json{{"kind", "event"},
                                {"level", "error"},
                                {"message", "TypeError: x is undefined"},
                                {"stack", "at render (app.js:3)"},
                                {"window", "main"}});
  auto envelope = endpoint.first_envelope();
  ASSERT_TRUE(envelope) << "no report arrived";
  auto items = desktop_testing::envelope_items(*envelope);
  ASSERT_EQ(items.size(), 2u);
  auto event = json::parse(items[0].payload);
  EXPECT_EQ(event["level"], "error");
  // Searched in the raw envelope, where the line break that joins message and stack is still the
  // two characters \n.
  EXPECT_NE(envelope->find("TypeError: x is undefined\\nat render (app.js:3)"), std::string::npos);
  EXPECT_NE(envelope->find("\"origin\":\"frontend\""), std::string::npos);
  EXPECT_EQ(items[1].header["filename"], "breadcrumbs.json");
  auto crumbs = json::parse(items[1].payload);
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["message"], "opened settings");
}

}  // namespace
