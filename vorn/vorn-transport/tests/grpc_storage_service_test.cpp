// The gRPC storage client's sessions, request metadata and unary operations against the
// loopback server (raw bytes in, scripted raw answers out).
#include "vorn-transport/grpc_storage_service.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/storage_wire.hpp"

namespace vt = vorn::transport;
namespace sw = vorn::transport::storage_wire;
namespace es = vorn::error_set;
using vorn::storage::Address;
using vorn::storage::Hash;
using vorn::storage::HealState;
using vorn::storage::Partition;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using vt::test::address;
using vt::test::filled;
using vt::test::repo;

namespace {

const std::string kLoad = "/vorn.storage.v1.StorageService/MutableLoad";
const std::string kStore = "/vorn.storage.v1.StorageService/MutableStore";
const std::string kCas = "/vorn.storage.v1.StorageService/MutableCompareAndSwap";
const std::string kVerify = "/vorn.storage.v1.StorageService/Verify";
const std::string kQuery = "/vorn.storage.v1.StorageService/Query";

// The error of a result, or none.
template <class T>
std::optional<vt::TransportError> failure(std::expected<T, vt::TransportError> r) {
  if (r) return std::nullopt;
  return std::move(r.error());
}

std::string len_field(int field, const std::string& body) {
  std::string out;
  sw::put_len_field(out, static_cast<std::uint32_t>(field), body);
  return out;
}

struct Fixture : vt::test::SeamsFixture {
  ScriptedServer server;
  std::string token = "repo-token";
  std::shared_ptr<vt::SharedChannel> channel;
  std::shared_ptr<vt::GrpcStorageService> service;
  void SetUp() override {
    vt::test::SeamsFixture::SetUp();
    auto opened = vt::open_shared_channel({}, server.address(), false);
    ASSERT_TRUE(opened) << opened.error().to_string();
    channel = *opened;
    service = std::make_shared<vt::GrpcStorageService>(
        channel, [this](const vt::RepositoryId&) { return token; });
  }
};

class GrpcStorage : public Fixture {};

}  // namespace

TEST_F(GrpcStorage, SessionIdsCountFromOneAndUnknownIdsSendNothing) {
  auto first = service->session_start(repo(1), "sync");
  auto second = service->session_start(repo(2), "sync");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);
  ASSERT_TRUE(service->session_end(*first));
  ASSERT_TRUE(service->session_end(*first));  // nothing there: still success
  const Address a = address(4);
  std::vector<std::function<std::optional<vt::TransportError>(std::uint32_t)>> ops = {
      [&](std::uint32_t s) { return failure(service->mutable_load(s, filled(1), 0)); },
      [&](std::uint32_t s) { return failure(service->verify(s, a, true)); },
      [&](std::uint32_t s) { return failure(service->query(s, std::span(&a, 1))); },
      [&](std::uint32_t s) { return failure(service->get(s, a)); },
      [&](std::uint32_t s) { return failure(service->put_resolved(s, filled(1), a, {}, {})); },
  };
  for (std::uint32_t id : {*first, 99u}) {
    for (auto& op : ops) {
      auto e = op(id);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->to_string(), "gRPC session not found");
    }
  }
  EXPECT_TRUE(server.calls().empty());
}

// The four entries of every call: the id twice (binary), the correlation text and the bearer
// token only when present and legal; a bad value is left out and the call still goes.
TEST_F(GrpcStorage, RequestMetadataPerSession) {
  struct Case {
    std::string correlation, token;
    bool has_correlation, has_authorization;
  } cases[] = {{"sync-7", "tok", true, true},
               {"", "", false, false},
               {"sync", "bad\ntoken", true, false},
               {"bad\ncorrelation", "tok", false, true}};
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    token = c.token;
    auto id = service->session_start(repo(seed), c.correlation);
    ASSERT_TRUE(service->mutable_store(*id, filled(1), filled(2), 0)) << c.correlation;
    auto calls = server.calls(kStore);
    ASSERT_FALSE(calls.empty());
    const auto& md = calls.back().metadata;
    const Partition id_of = repo(seed);
    const std::string id_bytes(id_of.bytes.begin(), id_of.bytes.end());
    ASSERT_EQ(md.count("vorn-partition-bin"), 1u);
    EXPECT_EQ(md.find("vorn-partition-bin")->second, id_bytes);
    EXPECT_EQ(md.find("hvc-repository-id-bin")->second, id_bytes);
    EXPECT_EQ(md.count("x-vask-correlation-id"), c.has_correlation ? 1u : 0u);
    if (c.has_correlation) {
      EXPECT_EQ(md.find("x-vask-correlation-id")->second, c.correlation);
    }
    EXPECT_EQ(md.count("authorization"), c.has_authorization ? 1u : 0u);
    if (c.has_authorization) {
      EXPECT_EQ(md.find("authorization")->second, "Bearer " + c.token);
    }
    ++seed;
  }
}

// The session copies the token of its start; a later change reaches only later sessions.
// A store whose reply is late is sent again (a plain set, so the resend is harmless): each
// session's sends are told apart by their key, and every send carries its session's token.
TEST_F(GrpcStorage, SessionsKeepTheTokenOfTheirStart) {
  auto old_session = service->session_start(repo(1), "a");
  token = "fresh";
  auto new_session = service->session_start(repo(1), "a");
  ASSERT_TRUE(service->mutable_store(*old_session, filled(1), filled(2), 0));
  ASSERT_TRUE(service->mutable_store(*new_session, filled(3), filled(2), 0));
  const std::string old_body = sw::encode_mutable_store_request(filled(1), filled(2), 0);
  const std::string new_body = sw::encode_mutable_store_request(filled(3), filled(2), 0);
  std::size_t old_sends = 0, new_sends = 0;
  for (const auto& call : server.calls(kStore)) {
    const bool old_one = call.body == old_body;
    ASSERT_TRUE(old_one || call.body == new_body);
    EXPECT_FALSE(new_sends > 0 && old_one) << "the old session's store came first";
    ++(old_one ? old_sends : new_sends);
    ASSERT_EQ(call.metadata.count("authorization"), 1u);
    EXPECT_EQ(call.metadata.find("authorization")->second,
              old_one ? "Bearer repo-token" : "Bearer fresh");
  }
  EXPECT_GE(old_sends, 1u);
  EXPECT_GE(new_sends, 1u);
}

TEST_F(GrpcStorage, UnaryRequestsAndAnswers) {
  auto s = *service->session_start(repo(1), "sync");
  const Hash key = filled(0x11), want = filled(0x22), value = filled(0x33);

  server.script(kLoad, Reply::ok(len_field(1, std::string(32, '\x22'))));
  auto loaded = service->mutable_load(s, key, 3);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, want);
  EXPECT_EQ(server.calls(kLoad).back().body, sw::encode_mutable_load_request(key, 3));
  EXPECT_EQ(server.calls(kLoad).back().body.size(), 36u);

  server.script(kLoad, Reply::ok(""));  // absent: the zero value
  EXPECT_EQ(*service->mutable_load(s, key, 0), Hash{});

  ASSERT_TRUE(service->mutable_store(s, key, value, 0));
  EXPECT_EQ(server.calls(kStore).back().body.size(), 68u);

  server.script(kCas, Reply::ok(len_field(1, std::string(32, '\x22'))));
  auto held = service->mutable_cas(s, key, want, value, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, want);  // equal to the expected value: the swap took effect
  EXPECT_EQ(server.calls(kCas).back().body.size(), 102u);

  server.script(kVerify, Reply::ok(std::string("\x08\x81\x02\x10\x01", 5)));  // healed 257
  auto verified = service->verify(s, address(5), true);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->healed, HealState::Healed);
  EXPECT_TRUE(verified->corrupted);
  EXPECT_EQ(server.calls(kVerify).back().body.size(), 56u);

  const std::vector<Address> batch{address(1), address(2), address(3)};
  server.script(kQuery, Reply::ok(len_field(1, std::string("\x00\x01\x11", 3))));
  auto codes = service->query(s, batch);
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, (std::vector<std::uint8_t>{0, 1, 17}));  // as they came
  EXPECT_EQ(server.calls(kQuery).back().body.size(), 162u);
}

// A short value must not read as the zero value: to a create-if-absent swap that would look
// like success. A long one is refused as well, as the QUIC client refuses it: its first 32
// bytes are no value the server holds.
TEST_F(GrpcStorage, MutableValuesOfAnotherLengthAreErrors) {
  auto s = *service->session_start(repo(1), "sync");
  for (int n : {1, 31, 33, 37, 64}) {
    server.script(kCas, Reply::ok(len_field(1, std::string(n, '\x01'))));
    auto cas = service->mutable_cas(s, filled(1), Hash{}, filled(2), 0);
    ASSERT_FALSE(cas) << n;
    EXPECT_EQ(cas.error().kind(), es::Kind::Internal);
    EXPECT_NE(cas.error().to_string().find("mutable_cas"), std::string::npos);
    server.script(kLoad, Reply::ok(len_field(1, std::string(n, '\x01'))));
    EXPECT_FALSE(service->mutable_load(s, filled(1), 0));
  }
}

// The unary status table: one attempt each, no reconnect.
TEST_F(GrpcStorage, UnaryStatusTable) {
  auto s = *service->session_start(repo(1), "sync");
  const Address a = address(1);
  struct Op {
    std::string name, method;
    std::function<std::optional<vt::TransportError>()> run;
  };
  std::vector<Op> ops = {
      {"mutable_load", kLoad, [&] { return failure(service->mutable_load(s, filled(1), 0)); }},
      {"mutable_store", kStore,
       [&] { return failure(service->mutable_store(s, filled(1), filled(2), 0)); }},
      {"mutable_cas", kCas,
       [&] { return failure(service->mutable_cas(s, filled(1), filled(2), filled(3), 0)); }},
      {"verify", kVerify, [&] { return failure(service->verify(s, a, false)); }},
      {"query", kQuery, [&] { return failure(service->query(s, std::span(&a, 1))); }},
  };
  for (const auto& op : ops) {
    struct Row {
      grpc::StatusCode code;
      es::Kind kind;
      std::string text;  // empty: the kind's own
    };
    const bool keeps_not_found = op.name == "mutable_load" || op.name == "verify";
    const std::vector<Row> rows = {
        {grpc::StatusCode::UNAVAILABLE, es::Kind::SlowDown, ""},
        {grpc::StatusCode::NOT_FOUND, keeps_not_found ? es::Kind::NotFound : es::Kind::Internal,
         keeps_not_found ? "" : op.name + ": code: 'Some requested entity was not found'"},
        {grpc::StatusCode::UNIMPLEMENTED, es::Kind::Internal,
         op.name == "query" ? "query: code: 'Operation is not implemented or not supported'"
                            : "unsupported: " + op.name},
        {grpc::StatusCode::PERMISSION_DENIED, es::Kind::Internal,
         op.name + ": code: 'The caller does not have permission to execute the specified "
                   "operation'"},
    };
    for (const auto& row : rows) {
      const auto before = server.calls(op.method).size();
      server.script(op.method, Reply::status(row.code));
      auto e = op.run();
      ASSERT_TRUE(e) << op.name;
      EXPECT_EQ(e->kind(), row.kind) << op.name << " " << static_cast<int>(row.code);
      if (!row.text.empty()) {
        EXPECT_EQ(e->to_string(), row.text);
      }
      EXPECT_EQ(server.calls(op.method).size(), before + 1) << op.name;
    }
  }
}

// A channel that cannot take the call is not the server saying Unavailable: no SlowDown, but a
// lost connection that the reconnect loop answers.
TEST_F(GrpcStorage, ALocalFailureIsNotSlowDown) {
  auto s = *service->session_start(repo(1), "sync");
  auto handle = channel->read_locked_call();
  server.shutdown();
  // Until the channel has seen the connection go, a call would still be sent.
  while (handle->GetState(false) == GRPC_CHANNEL_READY) {
    handle->WaitForStateChange(GRPC_CHANNEL_READY,
                               std::chrono::system_clock::now() + std::chrono::seconds(30));
  }
  auto e = service->mutable_store(s, filled(1), filled(2), 0);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().kind(), es::Kind::SlowDown);
  EXPECT_EQ(e.error().kind(), es::Kind::Disconnected) << e.error().to_string();
}
