/*
 * Runs the QUIC storage client against a scripted server on loopback and checks both ends: the
 * bytes the server receives and the results, logs and reconnects the client shows. A test usually
 * makes a client, starts a session, installs a script that decides per command whether the server
 * answers normally, badly or not at all, and then issues commands. Scripts run away from the
 * test's thread, which is why their counters are atomic and why some tests poll before looking at
 * what the server recorded. Backoff runs on a manual clock, so failed reconnects cost no real
 * waiting.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <thread>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "quic_test_server/server.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/quic/conn_memory.hpp"
#include "vorn-transport/quic/storage_client.hpp"

namespace vorn::transport::quic {
namespace {

namespace rt = facilities::runtime;
namespace es = vorn::error_set;
using quic_test_server::QuicTestServer;
using quic_test_server::ReceivedCommand;
using quic_test_server::Scripted;
using quic_test_server::ServerOptions;
using quic_test_server::TestCertificates;
using test::LogCapture;
using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::storage::Hash;
using vorn::storage::Partition;
using Bytes = std::vector<std::uint8_t>;

const TestCertificates& certs() { return TestCertificates::get(); }

// address(1) has hash bytes 1 to 32 and context bytes C0 to CF. The context is the same for each
// seed, and neighbouring bytes differ, so a shifted or reordered field shows in a payload
// comparison.
Address address(std::uint8_t seed) {
  Address a;
  for (int i = 0; i < 32; ++i) a.hash.bytes[i] = static_cast<std::uint8_t>(seed + i);
  for (int i = 0; i < 16; ++i) a.context.bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
  return a;
}
Hash hash(std::uint8_t seed) {
  Hash h;
  h.bytes.fill(seed);
  return h;
}
// The bytes A0 to AF print as a0a1...aeaf, the partition text expected in logs and errors.
Partition repo() {
  Partition p;
  for (int i = 0; i < 16; ++i) p.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return p;
}
RepositoryId repo_id() {
  RepositoryId r;
  const Partition p = repo();
  std::copy(p.bytes.begin(), p.bytes.end(), r.begin());
  return r;
}
Bytes repo_bytes() {
  Partition p = repo();
  return Bytes(p.bytes.begin(), p.bytes.end());
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// An address takes 48 bytes on the wire: the 32-byte hash, then the 16-byte context.
Bytes of(const Address& a) {
  Bytes b(a.hash.bytes.begin(), a.hash.bytes.end());
  b.insert(b.end(), a.context.bytes.begin(), a.context.bytes.end());
  return b;
}
Bytes of(const Hash& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }
Bytes le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
// A fragment record is 16 bytes: flags, payload size, then the 64-bit content size as its low and
// high halves, which together are a little-endian 64-bit number.
Bytes of(const Fragment& f) {
  return concat({le32(f.flags), le32(f.size_payload), le32(std::uint32_t(f.size_content)),
                 le32(std::uint32_t(f.size_content >> 32))});
}
// Copies command and session ids from the request and takes the length from body, so the frame is
// well formed and a test can spoil the body alone.
Bytes reply(const ReceivedCommand& c, const Bytes& body) {
  auto h = encode_long_header({c.header.cmd, false, std::uint32_t(body.size()), c.header.command_id,
                               c.header.session_id, true});
  return concat({Bytes(h.begin(), h.end()), body});
}

class QuicStorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(); }

  // A second call replaces the server and with it the url, the recorded commands and the
  // connection count, so inputs() has to be called after it.
  void start_server(ServerOptions o = {}) {
    o.certificate = certs().server_chain;
    o.private_key = certs().server_key;
    server_ = std::make_unique<QuicTestServer>(o);
  }

  // The zero jitter draw and backoff_ make retry waits exact and free of real delay. The callback
  // captures the fixture, so clients must not outlive it; tests keep them as locals.
  QuicStorageClientInputs inputs() {
    QuicStorageClientInputs in;
    in.url = server_->url();
    in.repository = repo_id();
    in.settings.seams.trust = TrustSources{certs().ca, certs().ca, std::nullopt};
    in.settings.backoff_clock = &backoff_;
    in.settings.jitter_draw = [] { return 0u; };
    in.owner_closed = [this] { ++owner_marked_; };
    return in;
  }

  // Records a failure and returns null instead of aborting, because a fatal gtest assertion cannot
  // be used in a function that returns a value.
  std::shared_ptr<QuicStorageClient> make(QuicStorageClientInputs in) {
    auto c = create_quic_storage_client(std::move(in));
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    return c ? *c : nullptr;
  }
  std::shared_ptr<QuicStorageClient> make() { return make(inputs()); }

  // 0 stands for a failed start; the server hands out 1 first.
  std::uint32_t start_session(QuicStorageClient& c) {
    auto id = c.session_start(repo(), "sync");
    EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
    return id.value_or(0);
  }

  // The commands the server received with this command byte.
  std::vector<ReceivedCommand> received(std::uint8_t cmd) {
    std::vector<ReceivedCommand> out;
    for (auto& r : server_->received())
      if (r.header.cmd == cmd) out.push_back(r);
    return out;
  }

  // A script returns a scripted action, or nullopt to let the server answer from its store.
  // Passing nullptr removes the script.
  void script(std::function<std::optional<Scripted>(const ReceivedCommand&)> s) {
    server_->set_script(std::move(s));
  }
  // The server reads every mutable store (command 9) and answers none until `answer`.
  void leave_stores_unanswered(const std::atomic<bool>& answer) {
    // answer is held by reference: flipping it later changes how the running script treats the
    // next store, and it has to live as long as the script is in use.
    script([&answer](const ReceivedCommand& r) -> std::optional<Scripted> {
      if (r.header.cmd == 9 && !answer) return Scripted{Scripted::Action::Silent, 0, {}, 0, {}};
      return std::nullopt;
    });
  }

  std::unique_ptr<QuicTestServer> server_;
  rt::ManualClock backoff_;
  std::atomic<int> owner_marked_{0};
};

TEST_F(QuicStorageClientTest, CreationLogsAndSessionsStartWithAndWithoutToken) {
  LogCapture logs;
  auto client = make();
  ASSERT_TRUE(client);
  EXPECT_EQ(logs.count_prefix("QUIC connection "), 1u);
  bool found = false;
  for (const auto& r : logs.records())
    if (r.target == "vorn_transport::quic::storage_service::client" &&
        r.message.find(" to " + server_->url() +
                       " for partition a0a1a2a3a4a5a6a7a8a9aaabacadaeaf complete in ") !=
            std::string::npos)
      found = true;
  EXPECT_TRUE(found);

  // Without authorization settings: no token.
  EXPECT_EQ(start_session(*client), 1u);
  auto starts = received(0);
  ASSERT_EQ(starts.size(), 1u);
  // The session does not exist yet, so its start travels with session id 0 in the header.
  EXPECT_EQ(starts[0].header.session_id, 0u);
  // A 0 byte marks a start, then follow the 16 partition bytes, the name length in one byte, the
  // name, and the token length in two bytes, low byte first.
  EXPECT_EQ(starts[0].payload, concat({{0}, repo_bytes(), {4}, {'s', 'y', 'n', 'c'}, {0, 0}}));

  // With them: the exchanged token follows the name; it reaches no log line.
  auto in = inputs();
  in.auth_url = "https://auth.invalid";
  in.identity = "artist";
  in.credentials = ConnectionCredentials::create("identity-token", "");
  // Takes the place of the real token exchange, so the test sees the identity and token the client
  // passes on and decides which access token comes back.
  in.exchange = [](const AuthorizationSettings& s, const std::string& identity_token,
                   const std::string&,
                   const RepositoryId&) -> std::expected<std::string, TransportError> {
    EXPECT_EQ(s.identity, "artist");
    EXPECT_EQ(identity_token, "identity-token");
    return std::string("secret-access");
  };
  auto authorized = make(std::move(in));
  EXPECT_EQ(start_session(*authorized), 2u);
  starts = received(0);
  ASSERT_EQ(starts.size(), 2u);
  const Bytes token{'s', 'e', 'c', 'r', 'e', 't', '-', 'a', 'c', 'c', 'e', 's', 's'};
  // The token has 13 bytes, hence the length 13, 0 where the first start had 0, 0.
  EXPECT_EQ(starts[1].payload,
            concat({{0}, repo_bytes(), {4}, {'s', 'y', 'n', 'c'}, {13, 0}, token}));
  EXPECT_EQ(server_->sessions()[1].second, "secret-access");
  for (const auto& r : logs.records())
    EXPECT_EQ(r.message.find("secret-access"), std::string::npos) << r.message;

  // Names and tokens the length fields cannot carry never reach the wire.
  EXPECT_FALSE(client->session_start(repo(), std::string(256, 'n')));
  // The name's one-byte length ends at 255, so 256 characters must fail before sending; the server
  // still counts the two earlier starts.
  EXPECT_EQ(received(0).size(), 2u);
}

TEST_F(QuicStorageClientTest, SessionStartRepliesOfTheWrongSize) {
  auto client = make();
  // One byte too few and one too many: the reply must have exactly four bytes, and a longer one is
  // not cut.
  for (std::size_t n : {3u, 5u}) {
    script([n](const ReceivedCommand& c) -> std::optional<Scripted> {
      return Scripted{Scripted::Action::Raw, 0, reply(c, Bytes(n, 1)), 0, {}};
    });
    auto id = client->session_start(repo(), "x");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().to_string(),
              "session_start: expected 4-byte response, got " + std::to_string(n) + " bytes");
  }
  // 2A 00 00 00 read little-endian is 42, so the id comes from the reply and the earlier bad
  // replies did not hurt the client.
  script([](const ReceivedCommand& c) -> std::optional<Scripted> {
    return Scripted{Scripted::Action::Raw, 0, reply(c, {0x2A, 0, 0, 0}), 0, {}};
  });
  EXPECT_EQ(client->session_start(repo(), "x").value_or(0), 42u);
}

TEST_F(QuicStorageClientTest, StreamsGrowThenRotationSkipsTheFirstTwo) {
  auto client = make();
  const auto s = start_session(*client);  // command 1, stream 0
  // With the session start this makes 14 commands, sent one after the other, so the streams they
  // used show the order in which the client picks them.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(client->mutable_store(s, hash(1), hash(2), 0));
  auto all = server_->received();
  ASSERT_EQ(all.size(), 14u);
  // The two low bits of a QUIC stream id tell who opened it and its direction, so ids of one kind
  // are 4 apart and dividing gives a plain index.
  auto index = [](const ReceivedCommand& c) {
    return c.stream / 4;
  };  // client bidi streams 0, 4, 8, ...
  std::vector<std::int64_t> got;
  for (auto& c : all) got.push_back(index(c));
  // Under three streams everything goes to 0; then rotation over 2.. as streams open one per
  // command.
  EXPECT_EQ(std::vector<std::int64_t>(got.begin(), got.begin() + 3),
            (std::vector<std::int64_t>{0, 0, 2}));
  // Eight streams are open; stream 1 carried nothing, rotation never picks it.
  EXPECT_EQ(client->shared().stream_count.load(), 8u);
  // The server learns of a stream from its first data, so the silent index 1 is missing from its
  // count: 8 opened, 7 seen.
  EXPECT_EQ(server_->max_streams_seen(), 7u);
  // Six commands, entries 8 to 13, fall on six different streams, so a full round of the rotation
  // covers indexes 2 to 7 once each.
  std::set<std::int64_t> last_six(got.begin() + 8, got.end());
  EXPECT_EQ(last_six, (std::set<std::int64_t>{2, 3, 4, 5, 6, 7}));
  // The least loaded stream, all idle, is the first.
  server_->store().insert(repo(), address(1), Fragment{0, 3, 3},
                          io::IoBytes::copy_of(std::string_view("abc")));
  auto got_least = client->get_least_loaded(s, address(1));
  ASSERT_TRUE(got_least) << got_least.error().to_string();
  EXPECT_EQ(got_least->payload.view(), "abc");
  EXPECT_EQ(index(server_->received().back()), 0);
}

TEST_F(QuicStorageClientTest, PayloadLayoutsAsTheServerReceivesThem) {
  auto client = make();
  const auto s = start_session(*client);
  const Address a = address(1), b = address(2);
  // Payload size 5 and content size 9 differ, and a flag is set, so a swap of the record's fields
  // cannot pass unnoticed.
  const Fragment f{0x8, 5, 9};
  ASSERT_TRUE(client->put(s, a, f, io::IoBytes::copy_of(std::string_view("hello"))));
  // An empty payload is allowed on a put and leaves just the 64 bytes of address and fragment
  // record.
  ASSERT_TRUE(client->put(s, b, Fragment{0, 0, 0}, {}));
  ASSERT_TRUE(
      client->put_resolved(s, hash(7), b, f, io::IoBytes::copy_of(std::string_view("hello"))));
  ASSERT_TRUE(client->query(s, std::vector<Address>{a, b}));
  ASSERT_TRUE(client->verify(s, a, true));
  Partition other = repo();
  vorn::storage::Context target;
  target.bytes.fill(0x33);
  ASSERT_TRUE(client->copy(s, other, a, target));
  ASSERT_TRUE(client->mutable_store(s, hash(1), hash(2), 7));
  ASSERT_TRUE(client->mutable_load(s, hash(1), 7));
  ASSERT_TRUE(client->mutable_cas(s, hash(1), hash(2), hash(3), 7));
  ASSERT_TRUE(client->get_resolved(s, hash(7), b.context, 0x01020304));
  ASSERT_TRUE(client->session_end(s));
  // session_end may return before the server has read its message, so wait up to about 200 ms for
  // the second command 0.
  for (int i = 0; i < 200 && received(0).size() < 2; ++i) usleep(1000);

  // at() throws when the command was not received that often, which fails the test with no read
  // past the end.
  auto payload = [&](std::uint8_t cmd, std::size_t nth = 0) {
    return received(cmd).at(nth).payload;
  };
  EXPECT_EQ(payload(2, 0), concat({of(a), of(f), {'h', 'e', 'l', 'l', 'o'}}));
  EXPECT_EQ(payload(2, 1).size(), 64u);
  EXPECT_EQ(received(2).at(1).header.size_or_status, 64u);
  EXPECT_EQ(payload(13), concat({of(hash(7)), of(b), of(f), {'h', 'e', 'l', 'l', 'o'}}));
  EXPECT_EQ(payload(3), concat({of(a), of(b)}));
  EXPECT_EQ(payload(6), concat({of(a), {1}}));
  // A copy names its source as partition and address, and the target by its 16 context bytes
  // alone.
  EXPECT_EQ(payload(7),
            concat({Bytes(other.bytes.begin(), other.bytes.end()), of(a), Bytes(16, 0x33)}));
  // The last argument 7 goes out as a single closing byte in the three mutable commands.
  EXPECT_EQ(payload(9), concat({of(hash(1)), of(hash(2)), {7}}));
  EXPECT_EQ(payload(8), concat({of(hash(1)), {7}}));
  EXPECT_EQ(payload(10), concat({of(hash(1)), of(hash(2)), of(hash(3)), {7}}));
  // get_resolved sends the context of b without its hash, and its number 0x01020304 in four bytes,
  // lowest first.
  EXPECT_EQ(
      payload(12),
      concat({of(hash(7)), Bytes(b.context.bytes.begin(), b.context.bytes.end()), {4, 3, 2, 1}}));
  // Ending a session reuses command 0 with a single byte 1. Unlike the start, it names the session
  // in the header.
  EXPECT_EQ(payload(0, 1), Bytes{1});
  EXPECT_EQ(received(0).at(1).header.session_id, s);
  for (const auto& r : server_->received()) {
    // payload[0] is read for command 0 only, where a start has 0 there and belongs to no session
    // yet.
    EXPECT_EQ(r.header.session_id, r.header.cmd == 0 && r.payload[0] == 0 ? 0u : s);
    EXPECT_EQ(r.header.size_or_status, r.payload.size());
  }
  // And the store answered: the put's bytes come back; the swap took.
  auto back = client->get(s, a);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->header, f);
  EXPECT_EQ(back->payload.view(), "hello");
  // The store put hash(2) there and the swap expected it, so hash(3) is now stored. A failed load
  // would give hash(0) and not match.
  EXPECT_EQ(client->mutable_load(s, hash(1), 7).value_or(hash(0)), hash(3));
}

TEST_F(QuicStorageClientTest, TheLargestMessageGoesOneByteMoreIsRefusedUnwritten) {
  auto client = make();
  const auto s = start_session(*client);
  const Fragment f{1, 262128, 262128};
  // 32 bytes of hash, 48 of address, 16 of record and 262128 of payload make 262224, the largest
  // message the client sends. The content does not matter, so it is left uninitialized.
  auto fits = client->put_resolved(s, hash(1), address(1), f, io::IoBytes::uninitialized(262128));
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(received(13).at(0).payload.size(), 262224u);
  auto over = client->put_resolved(s, hash(1), address(1), f, io::IoBytes::uninitialized(262129));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), es::Kind::Internal);
  EXPECT_EQ(over.error().to_string(),
            "put_resolved: Failed sending command: The client did not send the message because it "
            "is larger than "
            "the agreed chunk size");
  usleep(20000);
  EXPECT_EQ(received(13).size(), 1u);
  // A fragment of the largest payload fits a put.
  EXPECT_TRUE(
      client->put(s, address(2), Fragment{0, 262144, 262144}, io::IoBytes::uninitialized(262144)));
}

TEST_F(QuicStorageClientTest, ResponseChecks) {
  auto client = make();
  const auto s = start_session(*client);
  struct Case {
    const char* name;
    std::uint8_t cmd;
    Bytes body;
    std::string error;  // empty: success
  };
  // Rows pair a limit with its neighbour: a payload of 262144 passes and 262145 fails; 15 bytes
  // cannot hold a fragment record and 16 can, but a get then needs a payload, while get_metadata
  // accepts the same 16 bytes. In the row with bit 8, the fragmented flag lets the content size
  // exceed the threshold, and 5 << 32 puts a value in the high half.
  const Case cases[] = {
      {"get of 16 bytes with no payload", 1, of(Fragment{0, 0, 0}),
       "get: invalid fragment Fragment { flags: 0, size_payload: 0, size_content: 0 }: fragment "
       "response has size_payload == 0"},
      {"get shorter than a record", 1, Bytes(15, 0), "get: Invalid server response"},
      {"payload above the threshold", 1,
       concat({of(Fragment{0, 262145, 262145}), Bytes(262145, 0)}),
       "get: invalid fragment Fragment { flags: 0, size_payload: 262145, size_content: 262145 }: "
       "fragment response size_payload exceeds FRAGMENT_SIZE_THRESHOLD"},
      {"payload of the threshold", 1, concat({of(Fragment{0, 262144, 262144}), Bytes(262144, 0)}),
       ""},
      {"content below payload", 1, concat({of(Fragment{0, 4, 3}), Bytes(4, 0)}),
       "get: invalid fragment Fragment { flags: 0, size_payload: 4, size_content: 3 }: fragment "
       "response size_payload exceeds size_content"},
      {"fragmented and compressed", 1, concat({of(Fragment{3, 4, 4}), Bytes(4, 0)}),
       "get: invalid fragment Fragment { flags: 3, size_payload: 4, size_content: 4 }: fragment "
       "response has both fragmented and compressed flags set"},
      {"fragmented with bit 8", 1,
       concat({of(Fragment{0x101, 4, std::uint64_t{5} << 32}), Bytes(4, 0)}), ""},
      {"large content not fragmented", 1, concat({of(Fragment{0, 4, 262145}), Bytes(4, 0)}),
       "get: invalid fragment Fragment { flags: 0, size_payload: 4, size_content: 262145 }: "
       "non-fragmented fragment response size_content exceeds FRAGMENT_SIZE_THRESHOLD"},
      {"payload length differs", 1, concat({of(Fragment{0, 4, 4}), Bytes(3, 0)}),
       "get: Invalid server payload for fragment Fragment { flags: 0, size_payload: 4, "
       "size_content: 4 }, got 3 bytes"},
      {"metadata of 17 bytes", 11, Bytes(17, 0),
       "get_metadata: expected 16 bytes for Fragment, got 17"},
      {"metadata with no payload", 11, of(Fragment{0, 0, 0}), ""},
      {"resolved of 47 bytes", 12, Bytes(47, 0),
       "get_resolved: Invalid server response, expected at least 48 bytes got 47"},
      {"resolved of 48 bytes", 12, Bytes(48, 0),
       "get_resolved: invalid fragment Fragment { flags: 0, size_payload: 0, size_content: 0 }: "
       "fragment response has size_payload == 0"},
      {"query of the wrong size", 3, Bytes(3, 1),
       "query: Server returned query payload of wrong size, expected 2 got 3"},
      {"verify of 3 bytes", 6, Bytes(3, 0),
       "verify: Invalid server payload for address " + es::address_to_text(address(1)) +
           ", got 3 bytes"},
      {"mutable_load of 31 bytes", 8, Bytes(31, 0),
       "mutable_load: Invalid server response, expected 32 bytes got 31"},
      {"mutable_load of 33 bytes", 8, Bytes(33, 0),
       "mutable_load: Invalid server response, expected 32 bytes got 33"},
      {"mutable_cas of 31 bytes", 10, Bytes(31, 0),
       "mutable_cas: Invalid server response, expected 32 bytes got 31"},
  };
  for (const auto& c : cases) {
    Bytes body = c.body;
    script([body](const ReceivedCommand& r) -> std::optional<Scripted> {
      return Scripted{Scripted::Action::Raw, 0, reply(r, body), 0, {}};
    });
    std::optional<TransportError> error;
    // The calls return different expected types; the generic lambda reduces each to its error. The
    // value of a success is dropped, as the table has nothing to compare it with.
    auto take = [&](auto&& result) {
      if (!result) error.emplace(std::move(result.error()));
    };
    switch (c.cmd) {
      case 1:
        take(client->get(s, address(1)));
        break;
      case 11:
        take(client->get_metadata(s, address(1)));
        break;
      case 12:
        take(client->get_resolved(s, hash(1), address(1).context, 0));
        break;
      case 3:
        take(client->query(s, std::vector<Address>{address(1), address(2)}));
        break;
      case 6:
        take(client->verify(s, address(1), false));
        break;
      case 8:
        take(client->mutable_load(s, hash(1), 0));
        break;
      case 10:
        take(client->mutable_cas(s, hash(1), hash(2), hash(3), 0));
        break;
    }
    EXPECT_EQ(error ? error->to_string() : "", c.error) << c.name;
    if (error) {
      EXPECT_EQ(error->kind(), es::Kind::Internal) << c.name;
    }
  }
  // Verify's two bytes.
  const std::pair<Bytes, std::pair<bool, vorn::storage::HealState>> verdicts[] = {
      {{1, 2}, {true, vorn::storage::HealState::Other}},
      {{0, 1}, {false, vorn::storage::HealState::Healed}},
      {{0, 0}, {false, vorn::storage::HealState::None}}};
  // The first byte tells corruption, the second the heal state: 0 is None, 1 Healed, 2 Other.
  for (const auto& [body, want] : verdicts) {
    Bytes b = body;
    script([b](const ReceivedCommand& r) -> std::optional<Scripted> {
      return Scripted{Scripted::Action::Raw, 0, reply(r, b), 0, {}};
    });
    auto v = client->verify(s, address(1), true);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->corrupted, want.first);
    EXPECT_EQ(v->healed, want.second);
  }
  // Query limits: 1,365 addresses go, 1,366 do not; none is an empty exchange.
  script(nullptr);
  // An address takes 48 bytes, so 1366 would need 65568 and 1365 need 65520, the first above 65536
  // and the second below.
  std::vector<Address> batch(1366, address(1));
  auto too_many = client->query(s, batch);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "query: Invalid address batch count: 1366");
  batch.pop_back();
  auto full = client->query(s, batch);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->size(), 1365u);
  EXPECT_EQ(received(3).back().payload.size(), 65520u);
  auto none = client->query(s, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QuicStorageClientTest, ServerStatusesBecomeTransportErrors) {
  auto client = make();
  const auto s = start_session(*client);
  struct Case {
    std::uint32_t status;
    es::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {2, es::Kind::NotAuthorized, "Not authorized to access repository"},
      {4, es::Kind::NotFound, "Not found"},
      {5, es::Kind::Oversized, "Oversized: put: server rejected oversized fragment"},
      {100, es::Kind::SlowDown, "Store overloaded, slow down"},
      {7, es::Kind::Internal, "put: Failed sending command: Server returned error code 7"},
  };
  for (const auto& c : cases) {
    const std::uint32_t status = c.status;
    script([status](const ReceivedCommand&) -> std::optional<Scripted> {
      return Scripted{Scripted::Action::Status, status, {}, 0, {}};
    });
    auto r =
        client->put(s, address(1), Fragment{0, 1, 1}, io::IoBytes::copy_of(std::string_view("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << c.status;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // A status answers its command and leaves the connection alone, so five refusals in a row cause
  // no reconnect.
  EXPECT_EQ(server_->connections_accepted(), 1u);
}

// A UDP relay on loopback between one client and the server. Once `spare_first` datagrams from
// the client have passed, every `drop_every`-th is dropped and every `hold_every`-th is held
// back until four more have passed: the client finds packets lost, sends their stream data
// again, and then learns that some of what it thought lost arrived after all.
class LossyRelay {
 public:
  // With the values 12, 11 and 5, client datagrams 1 to 12 pass, 15 and 20 are held, 22 is
  // dropped, and 15 is released once 19 has come in. Both sockets must be ready and the port known
  // before the thread starts, as run() uses the sockets at once.
  LossyRelay(std::uint16_t server_port, int spare_first, int drop_every, int hold_every)
      : spare_first_(spare_first), drop_every_(drop_every), hold_every_(hold_every) {
    front_ = bound_socket();
    back_ = bound_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_port);
    // Connecting the back socket fixes the server as its peer, so send and recv need no address
    // and datagrams from elsewhere are not delivered.
    EXPECT_EQ(::connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&me), &len);
    // bound_socket asked for port 0, so the kernel chose one; it is read back here for url().
    port_ = ntohs(me.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the sockets close, or it could poll a closed descriptor. It
  // notices stop_ within the 20 ms limit of its poll.
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::string url() const { return "vorn://127.0.0.1:" + std::to_string(port_); }
  int dropped() const { return dropped_; }
  int held() const { return held_; }

 private:
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // One thread moves datagrams both ways. The count covers what the client sends; replies from the
  // server are neither dropped nor held, so losses hit one direction.
  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in client{};
    socklen_t client_len = 0;
    int from_client = 0;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        client_len = sizeof client;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n > 0) {
          ++from_client;
          const bool spared = from_client <= spare_first_;
          // Dropping is tested first, so datagram 55, a multiple of both 11 and 5, is dropped and
          // not held.
          if (!spared && from_client % drop_every_ == 0) {
            ++dropped_;
          } else if (!spared && from_client % hold_every_ == 0) {
            ++held_;
            // The stored number is the client count at which the datagram goes out. The bytes are
            // copied, because buf is reused for the next one.
            held_back_.push_back({from_client + 4, {buf.begin(), buf.begin() + n}});
          } else {
            (void)::send(back_, buf.data(), static_cast<std::size_t>(n), 0);
          }
          // Release numbers grow towards the back, so looking at the front is enough. A held
          // datagram leaves only when more client traffic arrives, not after a time.
          while (!held_back_.empty() && held_back_.front().first <= from_client) {
            const auto& d = held_back_.front().second;
            (void)::send(back_, d.data(), d.size(), 0);
            held_back_.pop_front();
          }
        }
      }
      // client_len is 0 until the first client datagram, and before that there is no address to
      // reply to.
      if ((fds[1].revents & POLLIN) && client_len != 0) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0)
          (void)::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&client), client_len);
      }
    }
  }

  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  int spare_first_, drop_every_, hold_every_;
  // Only the relay's thread touches the queue; the counters and stop_ are atomic because the
  // test's thread reads or sets them.
  std::deque<std::pair<int, std::vector<std::uint8_t>>> held_back_;
  std::atomic<int> dropped_{0};
  std::atomic<int> held_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(QuicStorageClientTest, PutsOfManyPiecesThroughALossyPathArriveWhole) {
  LossyRelay relay(server_->port(), 12, 11, 5);
  auto in = inputs();
  in.url = relay.url();
  auto client = make(std::move(in));
  ASSERT_TRUE(client);
  const auto s = start_session(*client);
  // Fragments of several pieces each: what is lost is sent again from the pieces it pointed
  // into, trimmed to what the server has not acknowledged yet.
  std::vector<std::string> bodies;
  for (int i = 0; i < 24; ++i) {
    std::string body(48 * 1024 + i * 977, '\0');
    // 31 is odd, so the pattern runs through 256 values before it repeats, and adding i shifts it
    // per body. Bytes at a wrong offset or from another fragment would show.
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 31 + i) & 0xFF);
    bodies.push_back(std::move(body));
  }
  for (int i = 0; i < 24; ++i) {
    const auto& body = bodies[static_cast<std::size_t>(i)];
    const Fragment f{0, static_cast<std::uint32_t>(body.size()), body.size()};
    ASSERT_TRUE(client->put(s, address(static_cast<std::uint8_t>(i)), f,
                            io::IoBytes::copy_of(std::string_view(body))));
  }
  // Small commands from several threads at once: a packet carries pieces of many of them.
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int k = 0; k < 24; ++k) {
        // Each thread reads the 24 fragments once, from a different start: thread 1 begins at 5,
        // thread 5 at 25 % 24 = 1.
        const int i = (t * 5 + k) % 24;
        auto back = client->get(s, address(static_cast<std::uint8_t>(i)));
        if (back && back->payload.view() == bodies[static_cast<std::size_t>(i)]) ++whole;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(whole, 8 * 24);
  // Without a loss and a late datagram the test would pass and prove nothing.
  EXPECT_GT(relay.dropped(), 0);
  EXPECT_GT(relay.held(), 0);
}

TEST(ConnMemory, BlocksLeftByTheLibraryAreFreedWithTheConnection) {
  std::uint8_t* kept = nullptr;
  {
    ConnMemory memory;
    const ngtcp2_mem* mem = memory.mem();
    auto* a = static_cast<std::uint8_t*>(mem->malloc(100, mem->user_data));
    auto* b = static_cast<std::uint8_t*>(mem->calloc(4, 25, mem->user_data));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_TRUE(std::all_of(b, b + 100, [](std::uint8_t v) { return v == 0; }));
    for (int i = 0; i < 100; ++i) a[i] = static_cast<std::uint8_t>(i);
    auto* grown = static_cast<std::uint8_t*>(mem->realloc(a, 100000, mem->user_data));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], i);
    // The grown block replaced a, so the count is grown and b, not three.
    EXPECT_EQ(memory.live_blocks(), 2u);
    mem->free(b, mem->user_data);
    mem->free(nullptr, mem->user_data);
    // realloc of null acts as an allocation. With b freed and the free of null ignored, grown and
    // kept make two live blocks.
    kept = static_cast<std::uint8_t*>(mem->realloc(nullptr, 64, mem->user_data));
    EXPECT_EQ(memory.live_blocks(), 2u);
    // `grown` and `kept` are never freed by their user: the memory's end frees them (the leak
    // checker of the sanitizer build would report them otherwise).
  }
  EXPECT_NE(kept, nullptr);
}

TEST_F(QuicStorageClientTest, SplitAndCoalescedRepliesAreDelivered) {
  auto client = make();
  const auto s = start_session(*client);
  server_->store().insert(repo(), address(1), Fragment{0, 3, 3},
                          io::IoBytes::copy_of(std::string_view("abc")));
  script([](const ReceivedCommand& r) -> std::optional<Scripted> {
    if (r.header.cmd != 1) return std::nullopt;
    // The sizes 5 + 4 + 3 cut the 12-byte header over three pieces, and the 2 after them cuts into
    // the 19-byte body, so the client must join both header and body.
    return Scripted{Scripted::Action::Raw,
                    0,
                    reply(r, concat({of(Fragment{0, 3, 3}), {'a', 'b', 'c'}})),
                    0,
                    {5, 4, 3, 2}};
  });
  auto got = client->get(s, address(1));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->payload.view(), "abc");
}

TEST_F(QuicStorageClientTest, BadRepliesEndTheStreamAndTheCommandIsSentAgain) {
  struct Case {
    const char* name;
    std::function<Scripted(const ReceivedCommand&)> first;
  };
  const Case cases[] = {
      {"id 0",
       [](const ReceivedCommand& r) {
         auto h = encode_long_header({r.header.cmd, false, 0, 0, 0, true});
         return Scripted{Scripted::Action::Raw, 0, Bytes(h.begin(), h.end()), 0, {}};
       }},
      {"unknown id",
       [](const ReceivedCommand& r) {
         auto h = encode_long_header({r.header.cmd, false, 0, r.header.command_id + 100, 0, true});
         return Scripted{Scripted::Action::Raw, 0, Bytes(h.begin(), h.end()), 0, {}};
       }},
      {"oversize length",
       [](const ReceivedCommand& r) {
         auto h = encode_long_header({r.header.cmd, false, 262225, r.header.command_id, 0, true});
         return Scripted{Scripted::Action::Raw, 0, Bytes(h.begin(), h.end()), 0, {}};
       }},
      {"stream reset",
       [](const ReceivedCommand&) {
         return Scripted{Scripted::Action::ResetStream, 0, {}, 0, {}};
       }},
      {"dropped connection",
       [](const ReceivedCommand&) {
         return Scripted{Scripted::Action::Drop, 0, {}, 0, {}};
       }},
  };
  for (const auto& c : cases) {
    // A new server per row, so the counts of commands and connections below start at zero.
    start_server();
    auto client = make();
    const auto s = start_session(*client);
    std::atomic<int> seen{0};
    auto first = c.first;
    script([&seen, first](const ReceivedCommand& r) -> std::optional<Scripted> {
      // Just the first store gets the bad reply. The command is tested before seen is raised, so a
      // session command does not use up that one reply.
      if (r.header.cmd != 9 || seen++ > 0) return std::nullopt;
      return first(r);
    });
    LogCapture logs;
    auto stored = client->mutable_store(s, hash(1), hash(2), 0);
    EXPECT_TRUE(stored) << c.name << ": " << stored.error().to_string();
    // The store went out twice, once before and once after the reconnect, and the caller sees a
    // plain success.
    EXPECT_EQ(received(9).size(), 2u) << c.name;
    EXPECT_EQ(logs.count_prefix("Reconnecting to " + server_->url() + " attempt 1 / 10"), 1u)
        << c.name;
    EXPECT_EQ(server_->connections_accepted(), 2u) << c.name;
    EXPECT_EQ(client->shared().connection_generation.load(), 2u) << c.name;
  }
}

TEST_F(QuicStorageClientTest, ACryptoCloseEndsTheCommandDisconnected) {
  auto client = make();
  const auto s = start_session(*client);
  script([](const ReceivedCommand&) -> std::optional<Scripted> {
    // 0x0128 lies in the TLS alert range 0x100 to 0x1FF, which the client does not retry: no
    // second connection is made. The owner is not marked either, unlike after exhausted
    // reconnects.
    return Scripted{Scripted::Action::CloseConnection, 0, {}, 0x0128, {}};
  });
  auto r = client->mutable_store(s, hash(1), hash(2), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), es::Kind::Disconnected);
  EXPECT_EQ(server_->connections_accepted(), 1u);
  EXPECT_EQ(owner_marked_.load(), 0);
}

TEST_F(QuicStorageClientTest, TenCommandsOnABrokenConnectionReconnectOnce) {
  auto client = make();
  const auto s = start_session(*client);
  std::atomic<int> silent{0};
  script([&](const ReceivedCommand& r) -> std::optional<Scripted> {
    if (r.header.cmd == 9 && silent++ < 10) return Scripted{Scripted::Action::Silent, 0, {}, 0, {}};
    return std::nullopt;
  });
  LogCapture logs;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] { ok += client->mutable_store(s, hash(1), hash(2), 0).has_value(); });
  // Closing waits until the server holds the ten stores, so the one close hits ten waiting
  // commands. The loop gives up after about two seconds.
  for (int i = 0; i < 2000 && silent.load() < 10; ++i) usleep(1000);
  ASSERT_EQ(silent.load(), 10);
  server_->close_all(0x0A);  // a transport error outside the TLS range
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 1u);
  EXPECT_EQ(logs.count_prefix("QUIC lost connection "), 1u);
  EXPECT_EQ(server_->connections_accepted(), 2u);
  EXPECT_EQ(client->shared().connection_generation.load(), 2u);
  // Ten stores left unanswered and the same ten sent again on the new connection, for which a
  // single reconnect was enough.
  EXPECT_EQ(received(9).size(), 20u);
}

// A live connection that never answers a command: the send ends at the command's time limit
// on the call clock and closes the connection, and the command has timed out: it is not sent
// again (its time is spent) and it is not a lost connection.
TEST_F(QuicStorageClientTest, ACommandNeverAnsweredEndsAtItsTimeLimit) {
  auto client = make();
  const auto s = start_session(*client);
  std::atomic<bool> answer{false};
  leave_stores_unanswered(answer);
  rt::ManualClock clock(rt::ManualClock::SleepMode::UntilAdvanced);
  // The call clock is shared by the process, so it is set back below before the local clock goes
  // away; otherwise later commands would use a destroyed clock.
  transport_seams().call_clock = &clock;
  std::optional<std::expected<void, TransportError>> stored;
  const int steps = test::drive(
      clock, transport_seams().unary_deadline,
      [&] { stored = client->mutable_store(s, hash(1), hash(2), 0); },
      [&] {
        answer = true;
        (void)client->close();
      },
      12,
      // Each time limit is passed only once the server has read that send: on a busy machine
      // the server's thread may otherwise not have read it before the client gives up on it.
      [&](int made) {
        // The wait uses real time because the manual clock must stand still here. After made time
        // limits the server should have read made + 1 sends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received(9).size() < static_cast<std::size_t>(made) + 1 &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
  transport_seams().call_clock = &rt::system_clock();
  // One time limit passed was enough: a resend would have needed a second and would show as two
  // received stores.
  EXPECT_EQ(steps, 1);
  ASSERT_TRUE(stored && !*stored);
  EXPECT_TRUE(is_call_timeout(stored->error())) << stored->error().to_string();
  EXPECT_NE(stored->error().to_string().find("within 30000 ms"), std::string::npos)
      << stored->error().to_string();
  EXPECT_EQ(received(9).size(), 1u);
  EXPECT_EQ(server_->connections_accepted(), 1u);
}

// A command whose caller is cancelled while the server leaves it unanswered ends at once as
// cancelled: not at its time limit, not sent again, and the connection stays for the next.
TEST_F(QuicStorageClientTest, ACancelEndsACommandTheServerDoesNotAnswer) {
  auto client = make();
  const auto s = start_session(*client);
  std::atomic<bool> answer{false};
  leave_stores_unanswered(answer);
  auto pool = rt::ThreadPool::fixed("quic-cancel", 1);
  rt::CancellationToken call;
  auto running =
      rt::spawn(pool, call, [&] { return client->mutable_store(s, hash(1), hash(2), 0); });
  // Cancelling before the store reached the server would test a command never sent, so wait for it
  // first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received(9).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(received(9).size(), 1u);
  call.cancel();
  // 15 s is half of the command's own limit of 30 s, so a command that ends by its time limit
  // cannot pass for a cancelled one.
  auto done = running.join_for(std::chrono::seconds(15));
  if (!done) {
    // The task uses client by reference, so it has to finish before FAIL leaves the function.
    answer = true;
    (void)running.join();
    FAIL() << "the cancel did not end the command";
  }
  ASSERT_TRUE(done->has_value());
  // The layers are the wait, the task and the store: joined in time, ran to its end, and returned
  // an error.
  ASSERT_FALSE(**done);
  EXPECT_NE((*done)->error().to_string().find("call cancelled"), std::string::npos)
      << (*done)->error().to_string();
  EXPECT_EQ(received(9).size(), 1u);
  answer = true;
  EXPECT_TRUE(client->mutable_store(s, hash(1), hash(2), 0));
  EXPECT_EQ(server_->connections_accepted(), 1u);
}

TEST_F(QuicStorageClientTest, AnUnreachableServerIsTriedElevenTimesThenTheClientIsDead) {
  auto client = make();
  const auto s = start_session(*client);
  const std::string url = server_->url();
  server_.reset();  // the port now refuses
  LogCapture logs;
  auto r = client->mutable_store(s, hash(1), hash(2), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), es::Kind::Disconnected);
  EXPECT_EQ(owner_marked_.load(), 1);
  // Generation 0 marks a client that has given up for good; a live one counts from 1.
  EXPECT_EQ(client->shared().connection_generation.load(), 0u);
  std::vector<std::int64_t> waits;
  for (auto d : backoff_.sleeps())
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  // Eleven attempts have ten waits between them. With a jitter draw of 0 the first is 1000 ms and
  // the other nine are 1900 ms.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 1900, 1900, 1900, 1900, 1900, 1900, 1900, 1900,
                                              1900}));
  EXPECT_EQ(logs.count_prefix("Reconnect attempt failed: "), 11u);
  EXPECT_EQ(logs.count("Reconnecting to " + url + " attempt 11 / 10"), 1u);
  EXPECT_EQ(logs.count("Reconnect attempts exhausted, giving up"), 1u);
  // Dead: later commands fail at once.
  auto later = client->get(s, address(1));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), es::Kind::Disconnected);
  // Still 11: the get on the dead client did not start another round.
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 11u);
}

TEST_F(QuicStorageClientTest, TheReconnectLimit) {
  auto in = inputs();
  in.max_total_reconnects = 1;
  auto client = make(std::move(in));
  const auto s = start_session(*client);
  script([](const ReceivedCommand& r) -> std::optional<Scripted> {
    // No counter here: the store is dropped on each connection, so the first drop uses the allowed
    // reconnect and the second ends the client.
    if (r.header.cmd == 9) return Scripted{Scripted::Action::Drop, 0, {}, 0, {}};
    return std::nullopt;
  });
  LogCapture logs;
  // Generation 1 equals the limit: one more reconnect runs; the drop after it finds
  // generation 2 above the limit and the client gives up.
  auto r = client->mutable_store(s, hash(1), hash(2), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), es::Kind::Disconnected);
  EXPECT_EQ(server_->connections_accepted(), 2u);
  EXPECT_EQ(logs.count("Total reconnects to " + server_->url() + " exhausted - not reconnecting"),
            1u);
  EXPECT_EQ(client->shared().connection_generation.load(), 0u);
}

class FlakyAuthorizer final : public SessionAuthorizer {
 public:
  std::atomic<int> reauthorizations{0};
  std::expected<void, QuicClientError> authorize_session(QuicStorageClient&) override { return {}; }
  std::expected<void, QuicClientError> reauthorize_session(QuicClientShared&) override {
    // The first call refuses with SlowDown and later ones succeed, so the test can count how often
    // the client came back.
    if (reauthorizations++ == 0) return std::unexpected(QuicClientError(QuicErrorKind::SlowDown));
    return {};
  }
  TlsOptions tls_options() override { return {}; }
};

TEST_F(QuicStorageClientTest, ASlowDownOnReauthorizationWaitsAndConnectsAnew) {
  auto in = inputs();
  auto authorizer = std::make_shared<FlakyAuthorizer>();
  in.authorizer = authorizer;
  auto client = make(std::move(in));
  const auto s = start_session(*client);
  std::atomic<int> seen{0};
  script([&](const ReceivedCommand& r) -> std::optional<Scripted> {
    if (r.header.cmd == 9 && seen++ == 0) return Scripted{Scripted::Action::Drop, 0, {}, 0, {}};
    return std::nullopt;
  });
  LogCapture logs;
  ASSERT_TRUE(client->mutable_store(s, hash(1), hash(2), 0));
  // One refused and one accepted. The three connections below are the first one, the one whose
  // authorization was refused, and the one that stayed.
  EXPECT_EQ(authorizer->reauthorizations.load(), 2);
  EXPECT_EQ(logs.count("Reconnect authorization failed, retry"), 1u);
  EXPECT_EQ(backoff_.sleep_count(), 1u);
  // A whole new connection for the second authorization, not a second try on the first.
  EXPECT_EQ(server_->connections_accepted(), 3u);
  EXPECT_EQ(logs.count("Reconnecting to " + server_->url() + " attempt 2 / 10"), 1u);
}

TEST_F(QuicStorageClientTest, TerminateWithWaitersAndSessionEndWithoutAStream) {
  auto client = make();
  const auto s = start_session(*client);
  std::atomic<int> seen{0};
  script([&](const ReceivedCommand& r) -> std::optional<Scripted> {
    if (r.header.cmd == 9 && seen++ == 0) return Scripted{Scripted::Action::Silent, 0, {}, 0, {}};
    return std::nullopt;
  });
  std::optional<std::expected<void, TransportError>> waited;
  std::thread waiter([&] { waited = client->mutable_store(s, hash(1), hash(2), 0); });
  for (int i = 0; i < 2000 && seen.load() == 0; ++i) usleep(1000);
  ASSERT_TRUE(client->close());
  waiter.join();
  // The waiting command saw the close and went through a reconnect.
  ASSERT_TRUE(waited && *waited) << (waited && !*waited ? waited->error().to_string() : "");
  EXPECT_EQ(server_->connections_accepted(), 2u);
  for (int i = 0; i < 500 && server_->close_reasons().empty(); ++i) usleep(1000);
  ASSERT_FALSE(server_->close_reasons().empty());
  EXPECT_NE(server_->close_reasons()[0].find("\"terminate\""), std::string::npos)
      << server_->close_reasons()[0];

  // After a terminate with no command since, session_end has no stream and sends nothing.
  ASSERT_TRUE(client->close());
  const auto before = received(0).size();
  EXPECT_TRUE(client->session_end(s));
  usleep(20000);
  EXPECT_EQ(received(0).size(), before);
}

TEST_F(QuicStorageClientTest, ACommandOnAStreamTheServerStoppedReadingFailsWithWriteChunks) {
  auto client = make();
  const auto s = start_session(*client);
  std::atomic<int> seen{0};
  script([&](const ReceivedCommand& r) -> std::optional<Scripted> {
    if (r.header.cmd == 9 && seen++ == 0)
      return Scripted{Scripted::Action::StopSending, 0, {}, 0, {}};
    return std::nullopt;
  });
  LogCapture logs;
  auto r = client->mutable_store(s, hash(1), hash(2), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), es::Kind::Internal);
  EXPECT_EQ(r.error().to_string(),
            "mutable_store: Failed sending command: Failed to write chunks to stream");
  // Stopping one stream does not harm the connection, so the command fails without a reconnect or
  // a resend.
  EXPECT_EQ(client->shared().connection_generation.load(), 1u);
  EXPECT_EQ(logs.count("Failed to write chunks to stream: the stream was stopped by the peer"), 1u);
  // Other streams go on; rotation has moved on to a new stream.
  ASSERT_TRUE(client->mutable_store(s, hash(1), hash(2), 0));
  EXPECT_EQ(client->shared().connection_generation.load(), 1u);
  // The stopped stream (the least loaded one, index 0) takes no further command: the next one
  // there reconnects and is answered.
  auto missing = client->get_least_loaded(s, address(9));
  // NotFound is the server's real answer for an address never stored, which shows that the command
  // got through.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), es::Kind::NotFound);
  EXPECT_EQ(client->shared().connection_generation.load(), 2u);
  EXPECT_EQ(server_->connections_accepted(), 2u);
}

TEST_F(QuicStorageClientTest, AWriteChunksFailureAfterAnotherCommandsReconnectIsSentAgain) {
  auto client = make();
  const auto s = start_session(*client);
  script([](const ReceivedCommand& r) -> std::optional<Scripted> {
    // The get breaks connection 1, and each store on connection 2 is stopped, so the store that
    // succeeds in the end must have come over a later connection.
    if (r.connection == 1 && r.header.cmd == 1)
      return Scripted{Scripted::Action::Drop, 0, {}, 0, {}};
    if (r.connection == 2 && r.header.cmd == 9)
      return Scripted{Scripted::Action::StopSending, 0, {}, 0, {}};
    return std::nullopt;
  });
  // Between this command's look at the connection generation and its send, another command
  // meets the dropped connection and reconnects.
  int built = 0;
  // built lets only the first call run a whole get on another thread. Joining it makes sure the
  // reconnect is over before the store goes out.
  auto payload = [&] {
    if (built++ == 0) {
      std::thread other(
          [&] { EXPECT_EQ(client->get(s, address(3)).error().kind(), es::Kind::NotFound); });
      other.join();
    }
    Bytes body = concat({of(hash(1)), of(hash(2)), Bytes{0}});
    return std::vector<io::IoBytes>{io::IoBytes::copy_of(std::span(body.data(), body.size()))};
  };
  LogCapture logs;
  auto r = client->run_storage_command(9, s, payload);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(logs.count("Failed to write chunks to stream: the stream was stopped by the peer"), 1u);
  const auto stores = received(9);
  // The previous test's command failed on the same stop. This one is sent again because the
  // connection generation had moved since it began.
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].connection, 2u);
  EXPECT_GE(client->shared().connection_generation.load(), 2u);
}

TEST_F(QuicStorageClientTest, AServerThatOpensNoStreamsFailsTheCreation) {
  ServerOptions o;
  // The handshake succeeds but the client may open no bidirectional stream, so creation fails in
  // the step after connecting and must still close the connection.
  o.max_streams_bidi = 0;
  start_server(o);
  auto got = create_quic_storage_client(inputs());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Internal);
  EXPECT_EQ(
      got.error().to_string(),
      "connecting to " + server_->url() + ": creating initial QUIC stream to " + server_->url() +
          " for partition a0a1a2a3a4a5a6a7a8a9aaabacadaeaf: Failed to open bidirectional stream");
  for (int i = 0; i < 500 && server_->close_reasons().empty(); ++i) usleep(1000);
  ASSERT_EQ(server_->close_reasons().size(), 1u);
  EXPECT_NE(server_->close_reasons()[0].find("\"terminate\""), std::string::npos);
}

TEST_F(QuicStorageClientTest, CreationFailures) {
  auto bad = inputs();
  bad.url = "not a url";
  auto got = create_quic_storage_client(std::move(bad));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("remote not a url is invalid"))
      << got.error().to_string();
  // A refused connect loses its kind inside "connecting to".
  auto refused = inputs();
  const std::string url = server_->url();
  // refused copied its url while the server was alive; from here on nothing listens on that port.
  server_.reset();
  refused.url = url;
  got = create_quic_storage_client(std::move(refused));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Internal);
  EXPECT_EQ(got.error().to_string(), "connecting to " + url + ": Disconnected from server");
}

TEST_F(QuicStorageClientTest, ReleaseSaysGoodbyeUnlessTheStreamsAreBusy) {
  {
    auto client = make();
    client.reset();
    for (int i = 0; i < 500 && server_->close_reasons().empty(); ++i) usleep(1000);
    ASSERT_EQ(server_->close_reasons().size(), 1u);
  }
  LogCapture logs;
  auto client = make();
  // Keeps the shared state alive past the client, so that its stream lock can be held while the
  // client is released.
  auto shared = client->shared_state();
  {
    // With the write lock taken, the release cannot reach the streams; it logs that and returns
    // instead of waiting, which would hang this thread.
    auto held = shared->streams.write();
    client.reset();
  }
  EXPECT_EQ(logs.count("QUIC connection busy on close, server not notified"), 1u);
  usleep(50000);
  EXPECT_EQ(server_->close_reasons().size(), 1u);
}

// A domain name is returned without scheme and port. For an IPv4 or IPv6 literal the whole url is
// given back.
TEST(QuicRemoteHost, DomainOrWholeUrl) {
  EXPECT_EQ(remote_host_of("vorn://storage.example.com:9000"), "storage.example.com");
  EXPECT_EQ(remote_host_of("vorn://127.0.0.1:9000"), "vorn://127.0.0.1:9000");
  EXPECT_EQ(remote_host_of("vorn://[::1]:9000"), "vorn://[::1]:9000");
}

}  // namespace
}  // namespace vorn::transport::quic

#include "vorn-transport/service_factory.hpp"

namespace vorn::transport::quic {
namespace {

TEST_F(QuicStorageClientTest, TheVornFactoryMakesAQuicEndpointTrustingTheSystemStore) {
  // The system store comes from SSL_CERT_FILE when it is set.
  ::setenv("SSL_CERT_FILE", certs().ca.c_str(), 1);
  VornServiceFactory factory;
  for (std::uint64_t index : {0u, 3u}) {
    ServiceRequest request;
    request.address = server_->url();
    request.repository = repo_id();
    request.index = index;  // changes nothing
    auto endpoint = factory.storage_service(request);
    ASSERT_TRUE(endpoint) << endpoint.error().to_string();
    // The factory returns the general endpoint type; the cast shows which client is behind it.
    EXPECT_NE(dynamic_cast<QuicStorageClient*>(endpoint->get()), nullptr);
    auto id = (*endpoint)->session_start(repo(), "factory");
    EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
  }
  ::unsetenv("SSL_CERT_FILE");
  // Two requests to the same address and repository, two connections: the factory does not share
  // one.
  EXPECT_EQ(server_->connections_accepted(), 2u);
}

}  // namespace
}  // namespace vorn::transport::quic
