// The one short bound of a local command's server calls, against a loopback server that takes
// the calls and never answers them: the waits of one command add up to one bound, the commands
// right after it do not wait again, and an answer of the server lifts that.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/server_wait.hpp"

namespace vt = vorn::transport;
namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using vt::test::filled;
using vt::test::repo;

namespace {

const std::string kCas = "/vorn.storage.v1.StorageService/MutableCompareAndSwap";
const std::string kLoad = "/vorn.storage.v1.StorageService/MutableLoad";

using CasResult = std::expected<vorn::storage::Hash, vt::TransportError>;

struct ServerWait : vt::test::SeamsFixture {
  rt::ManualClock call_clock{rt::ManualClock::SleepMode::UntilAdvanced};
  ScriptedServer server;
  std::shared_ptr<vt::SharedChannel> channel;
  std::shared_ptr<vt::GrpcStorageService> service;
  std::uint32_t session = 0;

  void SetUp() override {
    vt::test::SeamsFixture::SetUp();
    vt::test::keep_callback_queue_alive();
    // Compare-and-swap is taken and never answered; a load is answered at once.
    Reply held = Reply::ok("");
    held.hold = true;
    server.set_default(kCas, held);
    auto opened = vt::open_shared_channel({}, server.address(), false);
    ASSERT_TRUE(opened) << opened.error().to_string();
    channel = *opened;
    service = std::make_shared<vt::GrpcStorageService>(channel, nullptr);
    auto started = service->session_start(repo(1), "sync");
    ASSERT_TRUE(started) << started.error().to_string();
    session = *started;
    vt::transport_seams().call_clock = &call_clock;
  }
  void TearDown() override {
    server.release_held();
    // What the server answers clears the endpoint's mark for the tests after this one.
    (void)service->mutable_load(session, filled(9), 0);
    vt::transport_seams().call_clock = &rt::system_clock();
    vt::test::SeamsFixture::TearDown();
  }

  CasResult cas() { return service->mutable_cas(session, filled(1), filled(2), filled(3), 0); }
  std::size_t sent() const { return server.calls(kCas).size(); }

  // Runs `calls` compare-and-swaps under one bound; the steps of the bound's length the call
  // clock took until they all returned.
  int bounded(int calls, std::vector<CasResult>& results) {
    return vt::test::drive(
        call_clock, vt::transport_seams().local_server_wait,
        [&] {
          vt::LocalServerWait wait;
          for (int i = 0; i < calls; ++i) results.push_back(cas());
        },
        [&] { server.release_held(); });
  }
};

void expect_timed_out(const std::vector<CasResult>& results, std::size_t count) {
  ASSERT_EQ(results.size(), count);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(vt::is_call_timeout(r.error())) << r.error().to_string();
  }
}

}  // namespace

// Three calls of one command to a server that never answers: one wait of the bound in all (not
// three, nor a unary deadline of 30 s), the later calls not even sent.
TEST_F(ServerWait, TheCallsOfOneCommandShareOneShortBound) {
  std::vector<CasResult> results;
  EXPECT_EQ(bounded(3, results), 1);
  expect_timed_out(results, 3);
  EXPECT_NE(results[0].error().to_string().find("within 3000 ms"), std::string::npos)
      << results[0].error().to_string();
  EXPECT_LE(sent(), 1u);
}

// After a command's bound ran out on the endpoint, the next command's calls fail at once without
// being sent; a call outside a bound (push, sync) still goes to the server, and its answer lets
// the next command ask again.
TEST_F(ServerWait, AnUnansweredEndpointHoldsTheNextCommandsUntilItAnswers) {
  std::vector<CasResult> first;
  ASSERT_EQ(bounded(1, first), 1);

  std::vector<CasResult> next;
  EXPECT_EQ(bounded(2, next), 0) << "the next command waited again";
  expect_timed_out(next, 2);
  EXPECT_LE(sent(), 1u);

  auto answered = service->mutable_load(session, filled(9), 0);
  ASSERT_EQ(server.calls(kLoad).size(), 1u) << "an unbounded call was not sent";
  (void)answered;

  std::vector<CasResult> again;
  EXPECT_EQ(bounded(1, again), 1) << "the answer did not let the next command ask";
  expect_timed_out(again, 1);
}

// The mark of an unanswered endpoint lasts the seams' hold on the call clock: a command after it
// asks the server once more.
TEST_F(ServerWait, TheMarkOfAnUnansweredEndpointExpires) {
  std::vector<CasResult> first;
  ASSERT_EQ(bounded(1, first), 1);
  EXPECT_TRUE(vt::endpoint_unanswered(channel->address()));
  call_clock.advance(vt::transport_seams().unanswered_hold);
  EXPECT_FALSE(vt::endpoint_unanswered(channel->address()));
  std::vector<CasResult> later;
  EXPECT_EQ(bounded(1, later), 1) << "the command after the hold did not ask";
  expect_timed_out(later, 1);
}

// A call that needs no bound keeps the seams' deadline under a lifted bound, and outside one.
TEST_F(ServerWait, ALiftedBoundKeepsTheCallsOwnDeadline) {
  vt::LocalServerWait wait;
  {
    vt::FullServerWait lifted;
    EXPECT_EQ(vt::current_server_wait(), nullptr);
    vt::CallDeadline deadline;
    EXPECT_EQ(vt::call_deadline_length(), vt::transport_seams().call_deadline);
  }
  ASSERT_NE(vt::current_server_wait(), nullptr);
  vt::CallDeadline deadline;
  EXPECT_EQ(vt::call_deadline_length(), vt::kLocalServerWait);
}
