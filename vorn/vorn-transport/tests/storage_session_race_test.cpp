// Callers racing for the storage session of one connection to the loopback remote, its storage
// served over QUIC: the server sees one session set-up, whatever the callers' number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "facilities/runtime/spawn.hpp"
#include "quic_test_server/server.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-transport/connection.hpp"

namespace vorn::transport {
namespace {

namespace rt = facilities::runtime;
using quic_test_server::QuicTestServer;
using quic_test_server::ReceivedCommand;
using quic_test_server::Scripted;

constexpr std::string_view kName = "race";

// A session start (command 0, selector 0) under `kName`.
bool starts_race_session(const ReceivedCommand& c) {
  const auto& p = c.payload;
  if (c.header.cmd != 0 || p.size() < 18 || p[0] != 0) return false;
  const std::size_t n = p[17];
  return p.size() >= 18 + n &&
         std::string_view(reinterpret_cast<const char*>(p.data() + 18), n) == kName;
}

class StorageSessionRace : public ::testing::Test {
 protected:
  void SetUp() override {
    quic_ = quic_test_server::serve_store(remote_.shared_store());
    remote_.set_storage_url(quic_->url());
    (void)take_registered_connections();
  }
  void TearDown() override {
    // Closed, not only dropped: their background tasks end before the servers go.
    if (auto connections = take_registered_connections())
      (void)close_registered_connections(std::move(*connections), std::chrono::seconds(10));
    quic_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }
  std::shared_ptr<RemoteConnection> connect_remote() {
    const std::string grpc = remote_.address();
    ConnectOptions options;
    options.repository = repository_;
    options.storage_clients = 2;
    auto connected = connect("vorn" + grpc.substr(grpc.find("://")) + "/team/project", options);
    EXPECT_TRUE(connected) << connected.error().to_string();
    return connected ? *connected : nullptr;
  }
  // The first set-up under kName is held on the server until `asked` reaches zero, and a
  // moment more for the callers that asked to reach the connection (without the wait for a
  // running set-up each of them would send one of its own then); then `answer` (none: the
  // store's).
  void hold_first_start(std::latch& asked, std::optional<Scripted> answer = std::nullopt) {
    quic_->set_script([&asked, answer, held = std::make_shared<std::atomic<bool>>(false)](
                          const ReceivedCommand& c) -> std::optional<Scripted> {
      if (!starts_race_session(c) || held->exchange(true)) return std::nullopt;
      asked.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return answer;
    });
  }
  vorn::storage::Partition partition() const {
    vorn::storage::Partition p;
    std::copy(repository_.begin(), repository_.end(), p.bytes.begin());
    return p;
  }
  std::size_t race_sessions_started() const {
    std::size_t n = 0;
    for (const auto& [name, token] : quic_->sessions()) n += name == kName;
    return n;
  }

  vorn::testing::LoopbackRemote remote_;
  std::unique_ptr<QuicTestServer> quic_;
  RepositoryId repository_{0x5e, 0x55, 0x10, 0x4e};
};

// The first set-up is held on the server until every caller has asked; those that come while it
// runs wait for it and take its session instead of setting up their own.
TEST_F(StorageSessionRace, CallersAtOnceGetTheOneSessionTheServerSetUp) {
  auto connection = connect_remote();
  ASSERT_TRUE(connection);
  constexpr int kCallers = 8;
  std::latch asked(kCallers);
  hold_first_start(asked);

  std::vector<std::shared_ptr<vorn::storage::StorageSession>> got(kCallers);
  {
    // Half of them from tasks of the runtime's workers, half from plain threads.
    std::vector<rt::JoinHandle<void>> tasks;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      auto ask = [&, i] {
        asked.count_down();
        auto session = start_storage_session(connection, partition(), std::string(kName));
        if (session) got[i] = *session;
      };
      if (i % 2 == 0) {
        tasks.push_back(rt::spawn(std::move(ask)));
      } else {
        threads.emplace_back(std::move(ask));
      }
    }
    for (auto& t : tasks) ASSERT_TRUE(t.join());
    for (auto& t : threads) t.join();
  }
  ASSERT_NE(got[0], nullptr);
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], got[0]) << i;
  // One start per storage endpoint of the one session, none ended.
  EXPECT_EQ(race_sessions_started(), got[0]->endpoints().size());
  EXPECT_EQ(quic_->ended_sessions(), 0u);
}

// A set-up that fails leaves no session behind: the callers that waited for it set up again
// themselves, and one of them succeeds for all.
TEST_F(StorageSessionRace, AfterAFailedSetUpTheWaitingCallersSetUpAgain) {
  auto connection = connect_remote();
  ASSERT_TRUE(connection);
  constexpr int kCallers = 4;
  std::latch asked(kCallers);
  Scripted refused;
  refused.action = Scripted::Action::Status;
  refused.status = 5;
  hold_first_start(asked, refused);
  std::vector<std::expected<std::shared_ptr<vorn::storage::StorageSession>, TransportError>> got;
  for (int i = 0; i < kCallers; ++i)
    got.emplace_back(std::unexpected(TransportError::from_message("not run")));
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        asked.count_down();
        got[i] = start_storage_session(connection, partition(), std::string(kName));
      });
    }
    for (auto& t : threads) t.join();
  }
  int failed = 0;
  std::shared_ptr<vorn::storage::StorageSession> shared;
  for (const auto& g : got) {
    if (!g) {
      ++failed;
      continue;
    }
    if (!shared) shared = *g;
    EXPECT_EQ(*g, shared);
  }
  EXPECT_EQ(failed, 1);  // only the caller whose set-up was refused
  ASSERT_NE(shared, nullptr);
}

}  // namespace
}  // namespace vorn::transport
