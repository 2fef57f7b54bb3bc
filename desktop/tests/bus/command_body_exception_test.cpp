// A command body that throws: the call is answered with that command's error and the exception
// is logged; it reaches neither the caller of the dispatcher nor the task that ran the body.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "desktop/call.hpp"
#include "desktop/dispatch.hpp"
#include "front_end.hpp"

namespace desktop::test {
namespace {

namespace fw = facilities::webview;

std::expected<nlohmann::ordered_json, std::string> throws_standard(Call&) {
  throw std::runtime_error("index out of range");
}
std::expected<nlohmann::ordered_json, std::string> throws_other(Call&) { throw 42; }
std::expected<nlohmann::ordered_json, std::string> throws_after_error_value(Call& call) {
  call.error_value = nlohmann::ordered_json{{"kind", "record"}};
  throw std::logic_error("broken");
}

TEST(CommandBodyException, IsThatCommandsErrorAndIsLogged) {
  route_logs_to_bus();
  struct Case {
    CommandBody body;
    const char* text;
  } cases[] = {
      {throws_standard, "command thrower failed: index out of range"},
      {throws_other, "command thrower failed: unknown exception"},
      // A record set before the throw is not the answer: the call failed otherwise.
      {throws_after_error_value, "command thrower failed: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CommandSpec spec;
    spec.name = "thrower";
    spec.body = c.body;
    Call call(spec);
    std::promise<std::pair<bool, nlohmann::ordered_json>> answered;
    fw::Reply reply([&](bool ok, nlohmann::ordered_json v) { answered.set_value({ok, v}); });
    const auto mark = next_record_id();
    // On a task's thread as well as on the caller's: either way the exception stays inside.
    std::exception_ptr escaped;
    std::thread task([&] {
      try {
        run_and_settle(call, reply);
      } catch (...) {
        escaped = std::current_exception();
      }
    });
    task.join();
    EXPECT_FALSE(escaped) << "the exception left the dispatcher";
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto [ok, value] = future.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, c.text);
    const auto logged = records_since(mark, "app");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, qm2::logging::Level::Error);
    EXPECT_EQ(logged[0].message, "command body threw");
    EXPECT_EQ(logged[0].fields.at("cmd"), "thrower");
  }
}

}  // namespace
}  // namespace desktop::test
