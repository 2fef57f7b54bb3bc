// The streamed storage operations against the loopback server: one bidirectional call per
// session and kind, requests matched to answers by address or request id, broken calls
// replaced, refused calls reconnected.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/grpc_storage_service.hpp"
#include "vorn-transport/storage_wire.hpp"

namespace vt = vorn::transport;
namespace sw = vorn::transport::storage_wire;
namespace es = vorn::error_set;
using vorn::io::IoBytes;
using vorn::storage::Address;
using vorn::storage::Context;
using vorn::storage::Fragment;
using vorn::storage::Hash;
using vorn::storage::Partition;
using vorn::testing::ScriptedServer;
using vorn::testing::StreamPeer;
using vorn::testing::StreamScript;
using vt::test::address;
using vt::test::filled;
using vt::test::repo;

namespace {

const std::string kGet = "/vorn.storage.v1.StorageService/Get";
const std::string kGetMetadata = "/vorn.storage.v1.StorageService/GetMetadata";
const std::string kPut = "/vorn.storage.v1.StorageService/Put";
const std::string kCopy = "/vorn.storage.v1.StorageService/Copy";
const std::string kGetResolved = "/vorn.storage.v1.StorageService/GetResolved";
const std::string kPutResolved = "/vorn.storage.v1.StorageService/PutResolved";

std::string raw(const Address& a) {
  std::string out;
  sw::encode_address(out, a);
  return out;
}

std::string status_field(int field, int code, const std::string& message = {}) {
  std::string body;
  sw::put_varint_field(body, 1, static_cast<std::uint32_t>(code));
  if (!message.empty()) sw::put_len_field(body, 2, message);
  std::string out;
  sw::put_len_field(out, static_cast<std::uint32_t>(field), body);
  return out;
}

// A GetResponse; `address_bytes` is the wire Address body (empty: no address field).
std::string get_response(const std::string& address_bytes, std::optional<Fragment> fragment,
                         const std::string& payload, std::optional<int> code = std::nullopt) {
  std::string out;
  if (!address_bytes.empty()) sw::put_len_field(out, 1, address_bytes);
  if (fragment) sw::encode_fragment_field(out, 2, *fragment);
  if (!payload.empty()) sw::put_len_field(out, 3, payload);
  if (code) out += status_field(4, *code, "item");
  return out;
}

// The address a Get, Put or Copy request names.
Address requested(const std::string& method, const std::string& body) {
  // A CopyRequest's field 3 is the target context; without it the request reads as a
  // CopyResponse.
  std::string message = method == kCopy ? body.substr(0, 72) : body;
  if (method == kGet || method == kGetMetadata) {
    // A bare Address: read it as the address field of a GetResponse.
    message.clear();
    sw::put_len_field(message, 1, body);
  }
  // A PutRequest has the fields of a GetResponse (address, fragment, payload), a CopyRequest
  // its source address where a CopyResponse has it.
  auto m = sw::decode_stream_response(method == kCopy ? sw::StreamKind::Copy : sw::StreamKind::Get,
                                      message);
  if (!m) ADD_FAILURE() << m.error().text();
  return m ? sw::address_from_wire(m->hash, m->context) : Address{};
}

// Field 1 of a resolved request (always first).
std::uint64_t request_id_of(const std::string& body) {
  vt::WireReader r(body);
  auto key = r.key();
  EXPECT_TRUE(key && key->first == 1);
  auto id = r.varint();
  return id ? *id : 0;
}

std::string id_response(std::uint64_t id, std::optional<int> code = std::nullopt,
                        const std::string& rest = {}) {
  std::string out;
  sw::put_varint_field(out, 1, id);
  if (code) out += status_field(2, *code, "item");
  return out + rest;
}

// Spins (no clock) until `done` holds.
template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::yield();
}

struct Streams : vt::test::SeamsFixture {
  ScriptedServer server;
  std::shared_ptr<vt::SharedChannel> channel;
  std::shared_ptr<vt::GrpcStorageService> service;
  std::uint32_t session = 0;

  void SetUp() override {
    vt::test::SeamsFixture::SetUp();
    vt::test::keep_callback_queue_alive();
    make_service(10000);
  }
  void make_service(std::size_t permits) {
    auto opened = vt::open_shared_channel({}, server.address(), false);
    ASSERT_TRUE(opened) << opened.error().to_string();
    channel = *opened;
    service = std::make_shared<vt::GrpcStorageService>(
        channel, [](const vt::RepositoryId&) { return std::string("tok"); }, permits);
    session = *service->session_start(repo(1), "sync");
  }
  void TearDown() override {
    service.reset();
    server.shutdown();
    wait_until([] { return vt::grpc_storage_streams_alive() == 0; });
    vt::test::SeamsFixture::TearDown();
  }
  std::size_t messages(const std::string& method) { return server.calls(method).size(); }
};

// A Get server answering every request at once with `answer(address)`.
StreamScript answering(std::function<std::string(const Address&)> answer) {
  StreamScript s;
  s.on_message = [answer](const std::shared_ptr<StreamPeer>& peer, const std::string& body) {
    peer->write(answer(requested(kGet, body)));
  };
  return s;
}

// Collects the peers and requests of a stream until the test answers them.
struct Held {
  std::mutex lock;
  std::vector<std::pair<std::shared_ptr<StreamPeer>, std::string>> requests;
  StreamScript script() {
    StreamScript s;
    s.on_message = [this](const std::shared_ptr<StreamPeer>& peer, const std::string& body) {
      std::lock_guard guard(lock);
      requests.emplace_back(peer, body);
    };
    return s;
  }
  std::size_t size() {
    std::lock_guard guard(lock);
    return requests.size();
  }
  std::pair<std::shared_ptr<StreamPeer>, std::string> at(std::size_t i) {
    std::lock_guard guard(lock);
    return requests.at(i);
  }
};

}  // namespace

// What a get makes of the answer: the fragment checks, the payload length, item statuses.
TEST_F(Streams, GetChecksTheAnswer) {
  struct Row {
    std::optional<Fragment> fragment;
    std::string payload;
    std::optional<int> code;
    es::Kind kind;
    std::string text;  // empty: success
  } rows[] = {
      {Fragment{0, 5, 5}, "abcde", std::nullopt, es::Kind::Internal, ""},
      {Fragment{0, 5, 5}, "abcde", 0, es::Kind::Internal, ""},
      {Fragment{0, 5, 5}, "abcd", std::nullopt, es::Kind::Internal, "get: Invalid payload"},
      {Fragment{0, 0, 5}, "", std::nullopt, es::Kind::Internal,
       "get: invalid fragment: fragment response has size_payload == 0"},
      {std::nullopt, "", std::nullopt, es::Kind::Internal,
       "get: successful response has no fragment"},
      {std::nullopt, "", 5, es::Kind::NotFound, ""},
  };
  vt::test::LogCapture log;
  // A call keeps the script it opened with: the answer follows the current row, copied into
  // the script's own state (the server's thread must not read this frame, see below).
  auto current = std::make_shared<Row>();
  auto lock = std::make_shared<std::mutex>();
  server.stream(kGet, answering([current, lock](const Address& a) {
                  std::lock_guard guard(*lock);
                  return get_response(raw(a), current->fragment, current->payload, current->code);
                }));
  for (const auto& row : rows) {
    {
      std::lock_guard guard(*lock);
      *current = row;
    }
    auto got = service->get(session, address(7));
    if (row.text.empty() && row.kind == es::Kind::Internal) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->header, (Fragment{0, 5, 5}));
      EXPECT_EQ(got->payload.view(), "abcde");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), row.kind);
      if (!row.text.empty()) {
        EXPECT_EQ(got.error().to_string(), row.text);
      }
    }
    // Item errors and failed checks leave the stream in use: no new call.
    EXPECT_EQ(server.streams_opened(kGet), 1u);
  }
  EXPECT_EQ(log.count("Fragment payload is invalid in get response : 4 bytes, expected 5"), 1u);
  EXPECT_EQ(log.count("Invalid fragment in get response Fragment { flags: 0, size_payload: 0, "
                      "size_content: 5 }: fragment response has size_payload == 0"),
            1u);
  // Every request went over the one call, with the session's metadata.
  auto calls = server.calls(kGet);
  ASSERT_EQ(calls.size(), std::size(rows));
  EXPECT_EQ(calls[0].body, raw(address(7)));
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer tok");
  const Partition id = repo(1);
  EXPECT_EQ(calls[0].metadata.find("vorn-partition-bin")->second,
            std::string(id.bytes.begin(), id.bytes.end()));
}

// get_metadata keeps the record and drops the payload unchecked; it has a stream of its own.
TEST_F(Streams, GetMetadataDropsThePayload) {
  // Shared with the script, not in this frame: the server's thread reads it.
  auto valid = std::make_shared<std::atomic<bool>>(true);
  server.stream(kGetMetadata, answering([valid](const Address& a) {
                  return *valid ? get_response(raw(a), Fragment{1, 4096, 1 << 20}, "xy")
                                : get_response(raw(a), Fragment{0, 262144, 262145}, "");
                }));
  auto got = service->get_metadata(session, address(1));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (Fragment{1, 4096, 1 << 20}));
  *valid = false;
  auto bad = service->get_metadata(session, address(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "get_metadata: invalid fragment: non-fragmented fragment response size_content "
            "exceeds FRAGMENT_SIZE_THRESHOLD");
  EXPECT_EQ(server.streams_opened(kGetMetadata), 1u);
  EXPECT_EQ(server.streams_opened(kGet), 0u);
}

// Two gets of one address in flight together go out once and both get the answer; once it is
// in, the next get of that address is sent again.
TEST_F(Streams, IdenticalRequestsInFlightGoOutOnce) {
  Held held;
  server.stream(kGet, held.script());
  auto a = std::async(std::launch::async, [&] { return service->get(session, address(3)); });
  auto b = std::async(std::launch::async, [&] { return service->get(session, address(3)); });
  wait_until([&] { return service->streamed_counts().queued == 2; });
  wait_until([&] { return held.size() == 1; });
  held.at(0).first->write(get_response(raw(address(3)), Fragment{0, 3, 3}, "abc"));
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->payload.view(), "abc");
  EXPECT_EQ(rb->payload.view(), "abc");
  EXPECT_EQ(held.size(), 1u);

  auto c = std::async(std::launch::async, [&] { return service->get(session, address(3)); });
  wait_until([&] { return held.size() == 2; });
  held.at(1).first->write(get_response(raw(address(3)), Fragment{0, 3, 3}, "abc"));
  EXPECT_TRUE(c.get());
}

// Puts answered in reverse order each get their own outcome; the encoded request is the
// documented layout.
TEST_F(Streams, AnswersInAnyOrderReachTheirOwnWaiters) {
  Held held;
  server.stream(kPut, held.script());
  std::vector<std::future<std::expected<void, vt::TransportError>>> puts;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    puts.push_back(std::async(std::launch::async, [&, i] {
      return service->put(session, address(i), Fragment{0, 2, 2}, IoBytes::copy_of("ab"));
    }));
  }
  wait_until([&] { return held.size() == 3; });
  const int codes[] = {0, 5, 12};  // by address seed 1..3
  for (std::size_t i = 3; i-- > 0;) {
    auto [peer, body] = held.at(i);
    const Address a = requested(kPut, body);
    std::string response;
    sw::put_len_field(response, 1, raw(a));
    response += status_field(2, codes[a.hash.bytes[0] - 1], "why");
    peer->write(response);
  }
  EXPECT_TRUE(puts[0].get());
  auto second = puts[1].get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), es::Kind::NotFound);
  auto third = puts[2].get();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), es::Kind::NotSupported);
  const auto body = held.at(0).second;
  EXPECT_EQ(body.substr(0, 4), std::string("\x0a\x34\x0a\x20", 4));
  EXPECT_EQ(body.substr(54), std::string("\x12\x04\x10\x02\x18\x02\x1a\x02"
                                         "ab",
                                         10));
}

// An item status of 14 breaks the stream for its waiters: 8 calls per attempt, three attempts
// with a reconnect after each.
TEST_F(Streams, UnavailableItemsRetryOnNewStreamsThenReconnect) {
  server.stream(
      kGet, answering([](const Address& a) { return get_response(raw(a), std::nullopt, "", 14); }));
  const auto generation = channel->generation().load();
  auto got = service->get(session, address(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Disconnected);
  // 24 stream attempts: 8 new calls in the first round; after each reconnect the first attempt
  // tries the last call again (an item status does not end it), then 7 new ones.
  EXPECT_GE(server.streams_opened(kGet), 22u);
  EXPECT_LE(server.streams_opened(kGet), 24u);
  EXPECT_EQ(channel->generation().load(), generation + 3);
  // Codes outside 0..16 count as Unknown: the same path.
  server.stream(kPut,
                StreamScript{nullptr,
                             [](const std::shared_ptr<StreamPeer>& peer, const std::string& b) {
                               std::string r;
                               sw::put_len_field(r, 1, raw(requested(kPut, b)));
                               peer->write(r + status_field(2, 17));
                             },
                             nullptr, nullptr});
  auto put = service->put(session, address(2), Fragment{0, 1, 1}, IoBytes::copy_of("x"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), es::Kind::Disconnected);
  EXPECT_GE(server.streams_opened(kPut), 22u);
  EXPECT_LE(server.streams_opened(kPut), 24u);
}

// A refused call: its registered waiters get the mapped status; a later operation drops the
// refused stream, reconnects and opens a new call.
TEST_F(Streams, RefusedCallsThenRecovery) {
  auto script = answering([](const Address& a) {
    return get_response(raw(a), Fragment{0, 1, 1}, "z");
  });
  script.on_open = [](std::size_t index) {
    return index == 0   ? grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")
           : index == 1 ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")
                        : grpc::Status::OK;
  };
  server.stream(kGet, script);
  vt::test::LogCapture log;
  vorn::base::set_max_log_level(vorn::base::kLogDebug);
  auto denied = service->get(session, address(1));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), es::Kind::NotAuthorized);
  EXPECT_EQ(log.count_prefix("get request failed: "), 1u);
  // The refused stream is found and dropped (Disconnected, reconnect), the next is refused
  // with Unavailable (Disconnected, reconnect), the third serves.
  const auto generation = channel->generation().load();
  auto got = service->get(session, address(1));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(server.streams_opened(kGet), 3u);
  EXPECT_EQ(channel->generation().load(), generation + 2);
  vorn::base::set_max_log_level(vorn::base::kLogInfo);
}

// The server ends the call while three gets wait: each goes again on a new call.
TEST_F(Streams, EndWithThreeWaitersRetriesEach) {
  Held held;
  auto script = held.script();
  auto inner = script.on_message;
  script.on_message = [inner](const std::shared_ptr<StreamPeer>& peer, const std::string& body) {
    if (peer->index() == 0) return inner(peer, body);
    const Address a = requested(kGet, body);
    peer->write(get_response(raw(a), Fragment{0, 1, 1}, "q"));
  };
  server.stream(kGet, script);
  vt::test::LogCapture log;
  vorn::base::set_max_log_level(vorn::base::kLogDebug);
  std::vector<std::future<std::expected<vorn::storage::RemoteFragment, vt::TransportError>>> gets;
  for (std::uint8_t i = 1; i <= 3; ++i)
    gets.push_back(
        std::async(std::launch::async, [&, i] { return service->get(session, address(i)); }));
  wait_until([&] { return held.size() == 3; });
  held.at(0).first->finish();
  for (auto& g : gets) {
    auto r = g.get();
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_EQ(server.streams_opened(kGet), 2u);
  EXPECT_EQ(log.count_prefix("get stream ended with 3 request(s) outstanding: "), 1u);
  vorn::base::set_max_log_level(vorn::base::kLogInfo);
}

// Answers for nobody, or without an address, change nothing but a record.
TEST_F(Streams, StrayAnswersAreLoggedAndDropped) {
  StreamScript s;
  s.on_message = [](const std::shared_ptr<StreamPeer>& peer, const std::string& body) {
    const Address a = requested(kGet, body);
    peer->write(get_response("", Fragment{0, 1, 1}, "x"));
    std::string short_hash;
    sw::put_len_field(short_hash, 1, std::string(31, '\x01'));
    sw::put_len_field(short_hash, 2, std::string(16, '\x02'));
    peer->write(get_response(short_hash, Fragment{0, 1, 1}, "x"));
    peer->write(get_response(raw(a), Fragment{0, 1, 1}, "x"));
  };
  server.stream(kGet, s);
  vt::test::LogCapture log;
  ASSERT_TRUE(service->get(session, address(5)));
  EXPECT_EQ(log.count("get response missing address"), 1u);
  EXPECT_EQ(log.count("get received unexpected result for address " + std::string(64, '0') + "-" +
                      "02020202020202020202020202020202"),
            1u);
}

// Copies of one source coalesce only when the source repository and the target context agree
// too; another copy of that source waits for the answer and is then sent.
TEST_F(Streams, CopiesCoalesceOnlyWhenAllValuesAgree) {
  Held held;
  server.stream(kCopy, held.script());
  auto answer = [&](std::size_t i) {
    auto [peer, body] = held.at(i);
    std::string r;
    sw::put_len_field(r, 2, raw(requested(kCopy, body)));
    peer->write(r);
  };
  auto one = std::async(std::launch::async,
                        [&] { return service->copy(session, repo(9), address(1), repo(2)); });
  wait_until([&] { return held.size() == 1; });
  auto same = std::async(std::launch::async,
                         [&] { return service->copy(session, repo(9), address(1), repo(2)); });
  auto other = std::async(std::launch::async,
                          [&] { return service->copy(session, repo(9), address(1), repo(3)); });
  wait_until([&] { return service->streamed_counts().queued == 3; });
  ASSERT_EQ(held.size(), 1u);
  answer(0);
  wait_until([&] { return held.size() == 2; });
  answer(1);
  EXPECT_TRUE(one.get());
  EXPECT_TRUE(same.get());
  EXPECT_TRUE(other.get());
  auto first = held.at(0).second, second = held.at(1).second;
  ASSERT_EQ(first.size(), 90u);
  const Partition two = repo(2), three = repo(3);
  EXPECT_EQ(first.substr(72),
            std::string("\x1a\x10", 2) + std::string(two.bytes.begin(), two.bytes.end()));
  EXPECT_EQ(second.substr(74), std::string(three.bytes.begin(), three.bytes.end()));
}

// Request ids are the service's, across sessions; answers in the order 3, 1, 2 reach their
// callers; an id nobody waits for is logged.
TEST_F(Streams, ResolvedRepliesMatchByRequestId) {
  Held held;
  server.stream(kPutResolved, held.script());
  auto other_session = *service->session_start(repo(2), "other");
  std::vector<std::future<std::expected<void, vt::TransportError>>> puts;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    puts.push_back(std::async(std::launch::async, [&, i] {
      return service->put_resolved(i == 2 ? other_session : session, filled(i), address(i),
                                   Fragment{0, 100, 100}, IoBytes::copy_of(std::string(100, 'p')));
    }));
    wait_until([&] { return held.size() == i; });
  }
  vt::test::LogCapture log;
  std::map<std::uint64_t, std::shared_ptr<StreamPeer>> by_id;
  for (std::size_t i = 0; i < 3; ++i) by_id[request_id_of(held.at(i).second)] = held.at(i).first;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id.begin()->first, 1u);
  // Ids 1 and 3 share the first session's call: the stray id 0 goes ahead of both there.
  by_id[3]->write(id_response(0));
  by_id[3]->write(id_response(3, 5));
  by_id[1]->write(id_response(1, 0));
  by_id[2]->write(id_response(2));
  std::vector<std::optional<es::Kind>> got;
  for (auto& p : puts) {
    auto r = p.get();
    got.push_back(r ? std::nullopt : std::optional(r.error().kind()));
  }
  // Ids follow the order the three calls were made (each waited for the previous to arrive).
  EXPECT_EQ(got,
            (std::vector<std::optional<es::Kind>>{std::nullopt, std::nullopt, es::Kind::NotFound}));
  EXPECT_EQ(log.count("put_resolved unexpected result for request_id 0"), 1u);
  EXPECT_EQ(held.at(0).second.size(), 198u);
  EXPECT_EQ(held.at(0).second.substr(0, 2), std::string("\x08\x01", 2));
  EXPECT_EQ(server.streams_opened(kPutResolved), 2u);  // one per session
}

// A normal end with requests pending is the kind's own error, not retried.
TEST_F(Streams, ResolvedStreamClosedBeforeResponding) {
  Held held;
  server.stream(kGetResolved, held.script());
  auto get = std::async(std::launch::async,
                        [&] { return service->get_resolved(session, filled(1), repo(1), 7); });
  wait_until([&] { return held.size() == 1; });
  EXPECT_EQ(held.at(0).second.size(), 58u);
  EXPECT_EQ(held.at(0).second.substr(56), std::string("\x18\x07", 2));
  held.at(0).first->finish();
  auto r = get.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "get_resolved: stream closed before responding");
  EXPECT_EQ(server.streams_opened(kGetResolved), 1u);
}

// The four checks of a resolved answer, in order.
TEST_F(Streams, GetResolvedChecksTheAnswer) {
  auto rest = [](std::size_t resolved, std::optional<Fragment> f, std::size_t payload) {
    std::string out;
    sw::put_len_field(out, 3, std::string(resolved, '\x07'));
    if (f) sw::encode_fragment_field(out, 4, *f);
    if (payload) sw::put_len_field(out, 5, std::string(payload, 'r'));
    return out;
  };
  struct Row {
    std::string body;
    std::string text;  // empty: success
  } rows[] = {
      {rest(32, Fragment{0, 100, 100}, 100), ""},
      {rest(31, Fragment{0, 100, 100}, 100), "get_resolved: Invalid resolved hash length"},
      {rest(33, Fragment{0, 100, 100}, 100), "get_resolved: Invalid resolved hash length"},
      {rest(32, std::nullopt, 100), "get_resolved: Missing fragment"},
      {rest(32, Fragment{0, 262145, 262145}, 0),
       "get_resolved: invalid fragment: fragment response size_payload exceeds "
       "FRAGMENT_SIZE_THRESHOLD"},
      {rest(32, Fragment{0, 100, 100}, 99), "get_resolved: Invalid payload"},
  };
  vt::test::LogCapture log;
  // The server's thread reads the answer from the script's own copy, never from this frame:
  // its reads reach the test only through the socket, which the thread checker cannot see.
  auto current = std::make_shared<std::string>();
  auto lock = std::make_shared<std::mutex>();
  StreamScript s;
  s.on_message = [current, lock](const std::shared_ptr<StreamPeer>& peer, const std::string& body) {
    std::lock_guard guard(*lock);
    peer->write(id_response(request_id_of(body), std::nullopt, *current));
  };
  server.stream(kGetResolved, s);
  for (const auto& row : rows) {
    {
      std::lock_guard guard(*lock);
      *current = row.body;
    }
    auto r = service->get_resolved(session, filled(1), repo(1), 0);
    if (row.text.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->resolved, filled(7));
      EXPECT_EQ(r->payload.size(), 100u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), row.text);
    }
  }
  EXPECT_EQ(log.count("Invalid get_resolved response, resolved hash is 31 bytes, expected 32"), 1u);
  EXPECT_EQ(log.count("Fragment payload is invalid in get_resolved response: 99 bytes, expected "
                      "100"),
            1u);
}

// After session_end a running get still completes on its stream; then the stream winds down.
TEST_F(Streams, SessionEndMidGet) {
  Held held;
  server.stream(kGet, held.script());
  auto get = std::async(std::launch::async, [&] { return service->get(session, address(4)); });
  wait_until([&] { return held.size() == 1; });
  ASSERT_TRUE(service->session_end(session));
  EXPECT_EQ(vt::grpc_storage_streams_alive(), 1u);
  held.at(0).first->write(get_response(raw(address(4)), Fragment{0, 1, 1}, "s"));
  ASSERT_TRUE(get.get());
  wait_until([] { return vt::grpc_storage_streams_alive() == 0; });
  auto after = service->get(session, address(4));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "gRPC session not found");
}

// Requests past the permits wait for one to come back.
TEST_F(Streams, RequestsPastThePermitsWait) {
  make_service(2);
  Held held;
  server.stream(kGet, held.script());
  std::vector<std::future<std::expected<vorn::storage::RemoteFragment, vt::TransportError>>> gets;
  for (std::uint8_t i = 1; i <= 3; ++i)
    gets.push_back(
        std::async(std::launch::async, [&, i] { return service->get(session, address(i)); }));
  wait_until([&] {
    auto c = service->streamed_counts();
    return c.queued == 2 && c.waiting_for_permit == 1;
  });
  wait_until([&] { return held.size() == 2; });
  auto [peer, body] = held.at(0);
  peer->write(get_response(body, Fragment{0, 1, 1}, "w"));
  wait_until([&] { return held.size() == 3; });
  for (std::size_t i = 1; i < 3; ++i) {
    auto [p, b] = held.at(i);
    p->write(get_response(b, Fragment{0, 1, 1}, "w"));
  }
  for (auto& g : gets) EXPECT_TRUE(g.get());
}
