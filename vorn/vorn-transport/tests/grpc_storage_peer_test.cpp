// One round trip per storage method against a second implementation of the protocol: a
// storage peer on Python's gRPC with generic handlers (raw bytes), which refuses calls without
// the session's metadata.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "support.hpp"
#include "vorn-grpc-server/python_peer.hpp"
#include "vorn-transport/grpc_storage_service.hpp"

namespace vt = vorn::transport;
using vorn::io::IoBytes;
using vorn::storage::Address;
using vorn::storage::Fragment;
using vt::test::address;
using vt::test::filled;
using vt::test::repo;

TEST(GrpcStoragePeer, OneRoundTripPerMethod) {
  vt::test::keep_callback_queue_alive();
  auto peer = vorn::testing::start_python_peer(QM_STORAGE_PEER_SCRIPT);
  if (!peer) GTEST_SKIP() << "python3 with grpcio is not available";
  const std::string line = peer->port;
  {
    auto channel = vt::open_shared_channel({}, "grpc://127.0.0.1:" + line, false);
    ASSERT_TRUE(channel) << channel.error().to_string();
    auto service = std::make_shared<vt::GrpcStorageService>(
        *channel, [](const vt::RepositoryId&) { return std::string("tok"); });
    const auto s = *service->session_start(repo(1), "peer");
    const Address a = address(2);
    const Fragment three{0, 3, 3};

    auto got = service->get(s, a);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->header, three);
    EXPECT_EQ(got->payload.view(), "abc");
    auto meta = service->get_metadata(s, a);
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(*meta, three);
    auto put = service->put(s, a, three, IoBytes::copy_of("abc"));
    EXPECT_TRUE(put) << put.error().to_string();
    auto copied = service->copy(s, repo(3), a, repo(4));
    EXPECT_TRUE(copied) << copied.error().to_string();
    auto resolved = service->get_resolved(s, filled(9), repo(1), 7);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->resolved, filled(7));
    EXPECT_EQ(resolved->payload.view(), "abc");
    auto put_resolved = service->put_resolved(s, filled(9), a, three, IoBytes::copy_of("abc"));
    EXPECT_TRUE(put_resolved) << put_resolved.error().to_string();

    auto loaded = service->mutable_load(s, filled(1), 0);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(*loaded, filled(5));
    EXPECT_TRUE(service->mutable_store(s, filled(1), filled(2), 0));
    auto swapped = service->mutable_cas(s, filled(1), filled(2), filled(3), 0);
    ASSERT_TRUE(swapped) << swapped.error().to_string();
    EXPECT_EQ(*swapped, filled(2));
    auto verified = service->verify(s, a, true);
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(verified->healed, vorn::storage::HealState::Healed);
    const std::vector<Address> batch{address(1), address(2), address(3)};
    auto codes = service->query(s, batch);
    ASSERT_TRUE(codes) << codes.error().to_string();
    EXPECT_EQ(*codes, (std::vector<std::uint8_t>{1, 1, 1}));
  }
  while (vt::grpc_storage_streams_alive() != 0) std::this_thread::yield();
  EXPECT_TRUE(peer->stop());
}
