// The reachability probe against real gRPC servers on loopback: the stateful remote answers its
// environment request, a scripted one holds it, a stopped one refuses the connection.
#include "qm2-vorn/notifications/reachability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/environment_client.hpp"

namespace qm2::vorn_backend {
namespace {

namespace rt = facilities::runtime;
using namespace std::chrono_literals;

TEST(Reachability, AnAnsweringServerIsReachableAndEveryFailureUnreachable) {
  vorn::testing::LoopbackRemote remote;
  rt::ManualClock held(rt::ManualClock::SleepMode::UntilAdvanced);
  const rt::CancellationToken never;
  EXPECT_EQ(probe_server_reachability(remote.address() + "/team/project", never, held),
            Reachability::Reachable);
  EXPECT_EQ(held.now(), rt::Clock::time_point{}) << "the answer ended the wait";

  vorn::testing::ScriptedServer stopped;
  const std::string address = stopped.address() + "/team/project";
  stopped.shutdown();
  EXPECT_EQ(probe_server_reachability(address, never, held), Reachability::Unreachable);

  // An address the connection layer rejects never reaches the network.
  bool asked = false;
  EXPECT_EQ(probe_server_reachability("ftp://example.com/x", never, held),
            Reachability::Unreachable);
  EXPECT_EQ(
      probe_server_reachability("x", never, held,
                                [&](std::string_view) -> std::expected<void, std::string> {
                                  asked = true;
                                  return std::unexpected(std::string("parsing remote url: bad"));
                                }),
      Reachability::Unreachable);
  EXPECT_TRUE(asked);
}

// A server in maintenance answers, though the transport reports its answer as an error; any
// other refusal of the request is no answer.
TEST(Reachability, AServerInMaintenanceIsReachableAndARefusedRequestIsNot) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    Reachability answer;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "Server is in maintenance mode", Reachability::Reachable},
      {grpc::StatusCode::UNAVAILABLE, "planned MAINTENANCE until noon", Reachability::Reachable},
      {grpc::StatusCode::PERMISSION_DENIED, "maintenance", Reachability::Unreachable},
      {grpc::StatusCode::INVALID_ARGUMENT, "no", Reachability::Unreachable},
  };
  rt::ManualClock held(rt::ManualClock::SleepMode::UntilAdvanced);
  const rt::CancellationToken never;
  for (const auto& c : cases) {
    vorn::testing::ScriptedServer server;
    vorn::testing::Reply reply;
    reply.code = c.code;
    reply.message = c.message;
    server.script(std::string(vorn::transport::kEnvironmentGetMethod), reply);
    EXPECT_EQ(probe_server_reachability(server.address() + "/team/project", never, held), c.answer)
        << c.message;
    EXPECT_EQ(held.now(), rt::Clock::time_point{}) << "the answer ended the wait: " << c.message;
  }
}

TEST(Reachability, AServerThatHoldsItsAnswerIsUnreachableAfterSixSeconds) {
  vorn::testing::ScriptedServer server;
  vorn::testing::Reply hold;
  hold.hold = true;
  server.script(std::string(vorn::transport::kEnvironmentGetMethod), hold);
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  const rt::CancellationToken never;
  std::atomic<int> answer{-1};
  std::thread probe([&] {
    answer = static_cast<int>(
        probe_server_reachability(server.address() + "/team/project", never, clock));
  });
  while (clock.sleepers() != 1) std::this_thread::yield();
  // The probe's request is left running once the probe gives up: it has reached the server
  // (its channel set up, the environment read) before the time runs out, so nothing of it runs
  // into the tests after this one.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (server.calls(std::string(vorn::transport::kEnvironmentGetMethod)).empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server.calls(std::string(vorn::transport::kEnvironmentGetMethod)).size(), 1u);
  EXPECT_EQ(clock.next_wake(), rt::Clock::time_point{} + 6s);
  clock.advance(5999ms);
  EXPECT_EQ(answer.load(), -1);
  clock.advance(1ms);
  probe.join();
  EXPECT_EQ(answer.load(), static_cast<int>(Reachability::Unreachable));
  server.release_held();
}

TEST(Reachability, CancellingEndsTheProbeAtOnce) {
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  rt::CancellationToken cancel;
  // The request the probe leaves running reads it after the test has returned: shared.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> answer{-1};
  std::thread probe([&] {
    answer = static_cast<int>(
        probe_server_reachability("grpc://127.0.0.1:1/team/project", cancel, clock,
                                  [release](std::string_view) -> std::expected<void, std::string> {
                                    while (!*release) std::this_thread::yield();
                                    return {};
                                  }));
  });
  while (clock.sleepers() != 1) std::this_thread::yield();
  cancel.cancel();
  probe.join();
  EXPECT_EQ(answer.load(), static_cast<int>(Reachability::Cancelled));
  *release = true;
}

}  // namespace
}  // namespace qm2::vorn_backend
