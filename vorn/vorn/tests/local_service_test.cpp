/*
 * Drives the client side of the local service over Unix sockets, from choosing the socket path to
 * a whole call that relays events until a result or a failure. Most tests point XDG_RUNTIME_DIR or
 * TMPDIR at a temporary folder, put a scripted peer on the socket path there and then connect,
 * send or run a call against it. The peer has to be in place before the client connects, and it is
 * joined before what it recorded is examined. Reply parsing is tested apart from it, on socket
 * pairs filled in advance. The tests of calls given up also compare counts of open descriptors and
 * threads, since a leak shows in no return value.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include "testing/call_events.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_frame_peer.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/call_table.hpp"
#include "vorn/local_service.hpp"
#include "vorn/message_frame.hpp"
#include "vorn/remote_message.hpp"
#include "vorn/service_request.hpp"

namespace vorn {
namespace {

using testing_support::ScopedEnv;

using testing_support::ScriptedFramePeer;

// The count includes "." and "..", and a folder that cannot be opened counts as 0. Only the
// difference between two readings means anything, not the number itself.
std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Reading /proc/self/fd opens a descriptor of its own, which is listed too. It adds one to each
// reading, so it cancels out when two readings are compared.
std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
std::size_t threads() { return entries_of("/proc/self/task"); }

// The smallest command that can be framed: the variant name becomes the key and write_fields
// supplies its value, giving {"BranchList":{}}. The braces come from write_fields itself, so an
// empty command still has to begin and end its object.
class NoFieldsCommand final : public VornRemoteCommand {
 public:
  std::string_view variant_name() const override { return "BranchList"; }
  std::expected<void, JsonWriteError> write_fields(JsonWriter& out) const override {
    out.begin_object();
    out.end_object();
    return {};
  }
};

TEST(LocalServiceTest, RequestReachesTheServiceAsOneFrame) {
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto endpoint = local_service_endpoint();
  ASSERT_TRUE(endpoint);
  // With XDG_RUNTIME_DIR set, the socket name sits directly in that folder; the per-user subfolder
  // belongs to the fallback under TMPDIR.
  EXPECT_EQ(*endpoint, (dir.path() / "vorn_service").string());

  ScriptedFramePeer service(*endpoint);
  service.read_one_frame();
  auto socket = connect_local_service();
  ASSERT_TRUE(socket) << socket.error().to_string();

  VornRemoteMessage message;
  message.globals.access_token = "secret";
  message.command = std::make_unique<NoFieldsCommand>();
  auto frame = serialize_remote_message(std::move(message));
  ASSERT_TRUE(frame);
  ASSERT_TRUE(write_all_or_error(*socket, *frame));
  close_socket(std::move(socket));
  // The peer has finished with its frame once join returns, so header() and payload() are read
  // only after it.
  service.join();

  ASSERT_EQ(service.header().size(), kFrameHeaderSize);
  // Byte 0 is the version, bytes 1 to 4 hold the payload length and byte 5 is the serialization
  // type, which makes a header of six bytes.
  EXPECT_EQ(service.header()[0], kFrameVersion);
  EXPECT_EQ(service.header()[5], kSerializationJson);
  std::string payload(service.payload().begin(), service.payload().end());
  // The frame counts header and payload together, so the header size is taken off before comparing
  // with what the peer received as payload.
  EXPECT_EQ(payload.size(), frame->size() - kFrameHeaderSize);
  EXPECT_TRUE(payload.starts_with(R"({"globals":{"repository_path":"",)"));
  EXPECT_TRUE(payload.ends_with(R"("access_token":"secret"},"command":{"BranchList":{}}})"));
}

TEST(LocalServiceTest, WithoutRuntimeDirUsesAPrivateFolderUnderTemp) {
  testing_support::TempDir dir("tmp");
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv temp("TMPDIR", dir.path().c_str());
  auto endpoint = local_service_endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error().to_string();
  // The effective user id is part of the folder name, so users who share one temporary folder get
  // different service folders.
  auto folder = dir.path() / ("vorn-" + std::to_string(::geteuid()));
  EXPECT_EQ(*endpoint, (folder / "vorn_service").string());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask keeps only the permission bits, because st_mode also carries the file type. 0700
  // leaves group and others no access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(local_service_endpoint());  // an existing private folder is reused
}

TEST(LocalServiceTest, RefusesASharedOrLinkedFallbackFolder) {
  testing_support::TempDir dir("tmp");
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv temp("TMPDIR", dir.path().c_str());
  auto folder = dir.path() / ("vorn-" + std::to_string(::geteuid()));

  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // mkdir's mode is cut down by the umask: under umask 077 the folder would come out as 0700 and
  // be accepted. chmod ignores the umask and makes it 0755 for certain.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto shared = local_service_endpoint();
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().to_string().find("is not a private folder"), std::string::npos);

  // The name has to be free again before the link can take its place.
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  auto elsewhere = dir.path() / "elsewhere";
  // The link's target is itself a 0700 folder of this user, so a check that followed the link
  // would accept it. The refusal therefore depends on looking at the link and not at its target.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  EXPECT_FALSE(local_service_endpoint());
}

TEST(LocalServiceTest, RefusesAPeerOfAnotherUser) {
  testing_support::TempDir dir("svc");
  std::string path = (dir.path() / "vorn_service").string();
  ScriptedFramePeer service(path);
  service.hang_up();
  // The second argument is the user id the peer must have. The peer runs as the current user, so
  // asking for the next id produces a mismatch without needing a second account.
  auto socket = connect_local_service_at(path, ::geteuid() + 1);
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().to_string().find("another user"), std::string::npos);
  EXPECT_EQ(socket.error().trace().locations().size(), 1u);
}

TEST(LocalServiceTest, ConnectFailures) {
  testing_support::TempDir dir("svc");
  std::string missing = (dir.path() / "vorn_service").string();
  auto none = connect_local_service_at(missing, ::geteuid());
  ASSERT_FALSE(none);
  // The text ends in the raw errno number and not its description, so it does not depend on the
  // locale.
  EXPECT_EQ(none.error().to_string(), "failed to connect: " + std::to_string(ENOENT));
  EXPECT_FALSE(none.error().trace().locations()[0].context);

  // One slash and 107 letters make 108 characters. A Linux socket address has 108 bytes for the
  // path, and the closing NUL needs one of them, so this is the shortest path that no longer fits.
  std::string too_long = "/" + std::string(107, 'x');
  auto refused = connect_local_service_at(too_long, ::geteuid());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("108 bytes"), std::string::npos);
  // close_socket takes the whole connect result, so it must also accept one that holds an error
  // and no socket.
  close_socket(std::move(refused));
}

TEST(LocalServiceTest, PathOf107BytesFits) {
  testing_support::TempDir dir("svc");
  std::string base = dir.path().string() + "/";
  // This guards the subtraction below: the sizes are unsigned, so a base longer than 107 would
  // wrap round to an enormous length instead of going negative.
  ASSERT_LT(base.size(), 100u);
  // Pads the name so that the full path has exactly 107 bytes whatever the temporary folder is
  // called. A base of 20 bytes gets 87 letters.
  std::string path = base + std::string(107 - base.size(), 's');
  ASSERT_EQ(path.size(), 107u);
  ScriptedFramePeer service(path);
  service.hang_up();
  EXPECT_TRUE(connect_local_service_at(path, ::geteuid()));
}

// Writing to a stream socket whose peer has closed raises SIGPIPE by default, which would end the
// whole test process. Reaching the EPIPE check thus shows that the write suppresses the signal and
// reports an ordinary error.
TEST(LocalServiceTest, WriteToAClosedPeerFailsWithoutSignal) {
  testing_support::TempDir dir("svc");
  std::string path = (dir.path() / "vorn_service").string();
  ScriptedFramePeer service(path);
  service.hang_up();
  auto socket = connect_local_service_at(path, ::geteuid());
  ASSERT_TRUE(socket);
  // Waiting here lets the peer finish hanging up before the first write.
  service.join();
  std::vector<std::uint8_t> big(1 << 20, 'x');
  // The result starts as a success, which is what lets the loop below make its first write. The
  // loop then stops at the first failure, or after 64 writes of 1 MiB.
  io::IoResult<void> result;
  for (int i = 0; i < 64 && result; ++i) result = write_all_or_error(*socket, big);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().raw_os_error(), EPIPE);
}

TEST(ServiceRequest, SyncRequestIsSentWholeAndTheSocketHandedOver) {
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  ScriptedFramePeer service((dir.path() / "vorn_service").string());
  service.read_one_frame();
  VornRevisionSyncArgs args;
  args.revision = "r1";
  args.forward_changes = 1;
  // The tab in the second name must travel as the two characters \t, since JSON allows no raw
  // control characters in a string.
  args.root_files = {"a.txt", "b\t.txt"};
  args.dependency_depth_limit = 3;
  VornCallGlobals globals;
  globals.repository_path = "/work/tree";
  // Two results are nested here: the outer one says whether the background job could be joined,
  // the inner one whether the request was sent. Both are checked before the socket is used.
  auto sent = send_service_request(make_remote_message(std::move(globals), std::move(args))).join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().to_string();
  // A successful send leaves the connection open and passes it to the caller, because the reply
  // arrives on the same socket.
  EXPECT_TRUE((*sent)->is_open());
  (*sent)->close();
  service.join();
  const std::string payload(service.payload().begin(), service.payload().end());
  EXPECT_TRUE(payload.starts_with(R"({"globals":{"repository_path":"/work/tree",)"));
  // Fields the test left unset are still written: reset and dependency_recursive as 0,
  // dependency_tags as an empty list. The order of the fields is part of the comparison too.
  EXPECT_TRUE(payload.ends_with(
      R"("command":{"RevisionSync":{"revision":"r1","forward_changes":1,"reset":0,)"
      R"("root_files":["a.txt","b\t.txt"],"dependency_tags":[],"dependency_recursive":0,)"
      R"("dependency_depth_limit":3}}})"))
      << payload;
}

TEST(ServiceRequest, FailedSendsCloseTheirSocket) {
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto request = [](std::string revision) {
    VornRevisionSyncArgs args;
    args.revision = std::move(revision);
    return make_remote_message(VornCallGlobals{}, std::move(args));
  };
  // No peer exists yet, so the send fails while connecting. The last location of the trace carries
  // the context of the step that failed, which tells this case from the serializing one below.
  auto nobody = send_service_request(request("r")).join();
  ASSERT_TRUE(nobody);
  ASSERT_FALSE(*nobody);
  EXPECT_EQ(nobody->error().trace().locations().back().context.view(),
            "connecting to local socket");

  // A text that is not UTF-8 stops the request before any byte is sent; the service sees the
  // connection end without a frame.
  ScriptedFramePeer service((dir.path() / "vorn_service").string());
  service.read_one_frame();
  // The byte 0xff cannot occur in UTF-8. The connection is already made when the message is
  // serialized, so this failure has an open socket to clean up.
  auto bad = send_service_request(request("\xff")).join();
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().trace().locations().back().context.view(), "serializing message");
  service.join();
  EXPECT_TRUE(service.header().empty());
}

// A connected pair of local stream sockets: the reply side writes `bytes`, then ends.
std::pair<LocalSocket, LocalSocket> reply_pair(const std::string& bytes) {
  int fds[2];
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  LocalSocket ours(fds[0]), theirs(fds[1]);
  // The whole reply is written before anyone reads, so it has to fit in the kernel's socket
  // buffer; a longer one would block here for good.
  EXPECT_EQ(::send(theirs.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  ::shutdown(theirs.fd(), SHUT_WR);
  // The writing direction is already shut, so the reader meets the end of the stream after the
  // last byte. The second socket stays open all the same, and a test can still use it to see
  // whether our end was closed.
  return {std::move(ours), std::move(theirs)};
}

// Puts a header with the payload's length and the given type before the payload. Type 0 selects
// the compact binary form, and 2 serves as a type the reader must reject.
std::string frame_of(std::string payload, std::uint8_t type = kSerializationJson) {
  auto h = encode_frame_header(static_cast<std::uint32_t>(payload.size()), type);
  return std::string(h.begin(), h.end()) + payload;
}

TEST(ServiceRequest, ReplyFramesAndTheirFaults) {
  // The message, the envelope and the record take three levels; the skipped member the rest.
  const auto bisect = [](int levels) {
    return R"({"Event":{"tagName":"revisionBisect","data":{"startRevisionNumber":1,)"
           R"("targetRevisionNumber":2,"endRevisionNumber":3,"done":true,"x":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}}}";
  };
  // 124 arrays inside the three objects make 127 levels, the deepest nesting accepted. One more
  // array makes 128 and the whole message is refused.
  const std::string deep_ok = bisect(124);
  const std::string too_deep = bisect(125);
  const std::string log_record =
      R"({"level":"info","category":0,"timestamp":1,"location":"","message":"m"})";
  using Kind = VornServiceMessage::Kind;
  // One reply and its expected outcome. An expected message with empty event_data leaves that
  // field uncompared, so a case can check the tag alone.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<VornServiceMessage> message;  // else an error beginning with `error`
    std::string error;
  };
  // Binary strings carry an explicit length, because they contain zero bytes that would end a C
  // string. The compact result is two little-endian 32-bit numbers: variant 1, then fe ff ff ff,
  // which is -2. The length after the version byte is little-endian as well: 01 00 00 10 is
  // 268435457, one over the cap, while 00 00 00 10 is 268435456, which passes the size check and
  // fails only because no payload follows. The short payload keeps the six header bytes and 4 of
  // its 15.
  const std::vector<Case> cases = {
      {"result", frame_of(" \t{\"ApiResult\":-3}\r\n"),
       VornServiceMessage{Kind::ApiResult, "", "", -3}, ""},
      {"event", frame_of(R"({"Event":{"tagName":"log","data":)" + log_record + "}}"),
       VornServiceMessage{Kind::Event, "log", log_record, 0}, ""},
      {"event, data first", frame_of(R"({"Event":{"data":)" + log_record + R"(,"tagName":"log"}})"),
       VornServiceMessage{Kind::Event, "log", log_record, 0}, ""},
      {"nested to the limit", frame_of(deep_ok),
       VornServiceMessage{Kind::Event, "revisionBisect", "", 0}, ""},
      {"event without data", frame_of(R"({"Event":{"tagName":"log"}})"), std::nullopt,
       "deserializing message: missing field `data` at line 1 column 26"},
      {"unknown tag", frame_of(R"({"Event":{"tagName":"Log","data":{}}})"), std::nullopt,
       "deserializing message"},
      {"record of the wrong type", frame_of(R"({"Event":{"tagName":"log","data":{"level":2}}})"),
       std::nullopt, "deserializing message"},
      // A storage item whose status is a number (not its name), and a data run, which never
      // decodes: the whole message fails.
      {"a storage status as a number",
       frame_of(R"({"Event":{"tagName":"storageGetItemComplete","data":{"id":1,"address":")" +
                std::string(64, '0') + R"(","errorCode":2}}})"),
       std::nullopt, "deserializing message: expected value at line 1 column "},
      {"a data run",
       frame_of(R"({"Event":{"data":{"id":1,"address":")" + std::string(64, '0') +
                R"(","offset":0,"bytes":[1]},"tagName":"storageGetData"}})"),
       std::nullopt, "deserializing message: VornBytes cannot be deserialized"},
      {"compact result", frame_of(std::string("\x01\0\0\0\xfe\xff\xff\xff", 8), 0),
       VornServiceMessage{Kind::ApiResult, "", "", -2}, ""},
      {"end in the header", std::string(1, '\0'), std::nullopt,
       "reading message header: failed to fill whole buffer"},
      {"wrong version", std::string("\x01\0\0\0\0\x01", 6), std::nullopt,
       "Message received with wrong version"},
      {"serialization 2", frame_of("{}", 2), std::nullopt,
       "Message received with invalid serialization type: 2"},
      {"short payload", frame_of("{\"ApiResult\":0}").substr(0, 10), std::nullopt,
       "reading message payload"},
      {"trailing text", frame_of("{\"ApiResult\":0} x"), std::nullopt, "deserializing message"},
      {"bare variant name", frame_of("\"Event\""), std::nullopt, "deserializing message"},
      {"empty payload", frame_of(""), std::nullopt, "deserializing message"},
      {"too deep", frame_of(too_deep), std::nullopt, "deserializing message"},
      {"result beyond i32", frame_of("{\"ApiResult\":2147483648}"), std::nullopt,
       "deserializing message"},
      {"compact event", frame_of(std::string("\0\0\0\0", 4), 0), std::nullopt,
       "deserializing message"},
      {"over the cap", frame_of("").substr(0, 1) + std::string("\x01\0\0\x10\x01", 5), std::nullopt,
       "Message received with payload too large: 268435457"},
      {"at the cap, nothing sent", frame_of("").substr(0, 1) + std::string("\0\0\0\x10\x01", 5),
       std::nullopt, "reading message payload"},
      {"compact trailing", frame_of(std::string("\x01\0\0\0\0\0\0\0\0", 9), 0), std::nullopt,
       "deserializing message"},
  };
  // Each case read alone and by the buffered receiver of a whole reply stream.
  for (const bool buffered : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ""));
      // Reading consumes the stream, so each case gets a new pair in each of the two passes.
      auto [ours, theirs] = reply_pair(c.bytes);
      auto got = buffered ? ServiceReceiver(ours).next() : read_service_message(ours);
      if (c.message) {
        ASSERT_TRUE(got) << got.error().to_string();
        // A read has three outcomes: an error, a clean end without a message, or a message. Both
        // layers have to be checked before the message is used.
        ASSERT_TRUE(got->has_value());
        const VornServiceMessage& m = (*got)->message;
        EXPECT_EQ(m.kind, c.message->kind);
        EXPECT_EQ(m.result, c.message->result);
        EXPECT_EQ(m.event_tag, c.message->event_tag);
        if (!c.message->event_data.empty()) {
          EXPECT_EQ(m.event_data, c.message->event_data);
        }
        // The length covers the payload as it arrived, including white space around the JSON, but
        // not the header.
        EXPECT_EQ((*got)->payload_length, c.bytes.size() - kFrameHeaderSize);
      } else {
        ASSERT_FALSE(got);
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // rest of the message may vary.
        EXPECT_EQ(got.error().to_string().rfind(c.error, 0), 0u) << got.error().to_string();
      }
    }
  // An end before the first byte is a normal close. The "end in the header" case above sends a
  // single byte first, and that already makes the same end an error.
  auto [ours, theirs] = reply_pair("");
  auto closed = read_service_message(ours);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_value()) << "a stream ending before a frame is no message";
}

TEST(ServiceRequest, ReceivingClosesTheHandleWhateverTheOutcome) {
  // The first reply is a complete frame. The second is a lone byte that cannot be a header, so the
  // handle is followed through both a success and a failure.
  for (const std::string& bytes : {frame_of("{\"ApiResult\":0}"), std::string("\x07", 1)}) {
    auto [ours, theirs] = reply_pair(bytes);
    auto got = receive_service_message(std::move(ours)).join();
    ASSERT_TRUE(got);
    // A valid frame begins with version byte 0 and the broken reply with 7, so the first byte
    // tells which outcome to expect.
    EXPECT_EQ(got->has_value(), bytes[0] == 0);
    char byte = 0;
    // recv gives 0 only when the other end is closed. Had the receiver kept its socket, this call
    // would wait for data instead.
    EXPECT_EQ(::recv(theirs.fd(), &byte, 1, 0), 0) << "our end is closed";
  }
}

using SeenEvents = testing_support::CallEventLog;

TEST(ServiceCall, RelaysTheServicesEventsUntilItsResult) {
  // The odd space, the number 2.50 and the extra member "b" would probably not survive parsing and
  // writing again, so they reveal whether the record is passed on as received.
  const std::string log = frame_of(
      R"({"Event":{"tagName":"log","data":{"level":"debug", "b":2.50,"category":1,"timestamp":2,"location":"","message":"m"}}})");
  const std::string pushed = frame_of(
      R"({"Event":{"data":{"userId":"u","branch":"abababababababababababababababab","revisionNumber":2,"revision":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"},"tagName":"notificationBranchPushed"}})");
  struct Case {
    const char* name;
    std::string reply;
    std::uint32_t code;
    std::vector<std::string> names;
    std::string failure;  // the text after "because: ", when the exchange failed
  };
  // A negative result is returned as its unsigned 32-bit value: -3 becomes 4294967296 - 3 =
  // 4294967293. Whatever follows the result is not relayed, as the log frame in "a result at once"
  // shows. When the exchange fails, the code is 1 and the call adds a "log" and an "error" event
  // of its own after those already relayed, hence "log" twice.
  const std::vector<Case> cases = {
      {"events then the result",
       log + pushed + frame_of("{\"ApiResult\":-3}"),
       4294967293u,
       {"log", "notificationBranchPushed"},
       ""},
      {"three events then 0",
       log + pushed + log + frame_of("{\"ApiResult\":0}"),
       0,
       {"log", "notificationBranchPushed", "log"},
       ""},
      {"a result at once", frame_of("{\"ApiResult\":0}") + log, 0, {}, ""},
      {"the stream ends first",
       log,
       1,
       {"log", "log", "error"},
       "Vorn service closed connection without sending a result"},
      {"a broken frame",
       log + std::string("\x01\0\0\0\0\x01", 6),
       1,
       {"log", "log", "error"},
       "receiving message: Message received with wrong version"},
      {"an event its row cannot read",
       log + frame_of(R"({"Event":{"tagName":"branchInfo","data":{"id":7}}})") +
           frame_of("{\"ApiResult\":0}"),
       1,
       {"log", "log", "error"},
       "receiving message: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("svc");
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    ScriptedFramePeer service((dir.path() / "vorn_service").string());
    service.answer(c.reply);
    SeenEvents seen;
    const std::uint32_t code = run_service_call(seen.handler(), {}, VornBranchListArgs{true});
    service.join();
    EXPECT_EQ(code, c.code);
    const auto list = seen.events();
    EXPECT_EQ(seen.names(), c.names);
    ASSERT_FALSE(service.payload().empty());
    const auto request = nlohmann::json::parse(service.payload());
    // The bool true in the arguments is sent as the number 1.
    EXPECT_EQ(request["command"].dump(), R"({"BranchList":{"archived":1}})");
    EXPECT_FALSE(request["globals"]["working_directory"].get<std::string>().empty())
        << "the current folder stands in for a missing working directory";
    if (!c.names.empty()) {
      // The record as the service wrote it, not a re-rendering.
      EXPECT_EQ(
          list[0].second,
          R"({"level":"debug", "b":2.50,"category":1,"timestamp":2,"location":"","message":"m"})");
    }
    if (c.names.size() > 1 && c.names[1] == "notificationBranchPushed") {
      EXPECT_EQ(
          list[1].second,
          R"({"userId":"u","branch":"abababababababababababababababab","revisionNumber":2,"revision":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"})");
    }
    if (!c.failure.empty()) {
      // In the failing cases the service's own log is event 0, so the call's log record is event 1
      // and its error record event 2.
      const auto logged = nlohmann::json::parse(list[1].second);
      EXPECT_EQ(logged["level"], "error");
      EXPECT_EQ(logged["category"], 0);
      EXPECT_EQ(logged["location"], "");
      EXPECT_EQ(logged["message"].get<std::string>().rfind(
                    "Failed to send command to Vorn service because: " + c.failure, 0),
                0u)
          << logged["message"];
      const auto error = nlohmann::json::parse(list[2].second);
      // 4294967295 is -1 as an unsigned 32-bit number. The inner text starts directly with the
      // cause, without the sentence that precedes it in the log record.
      EXPECT_EQ(error["errorType"], 4294967295u);
      EXPECT_EQ(error["errorInner"].get<std::string>().rfind(c.failure, 0), 0u);
    }
  }
}

TEST(ServiceCall, WithoutAServiceTheConnectFailsTheCall) {
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  const auto open_before = open_descriptors();
  SeenEvents seen;
  EXPECT_EQ(run_service_call(seen.handler(), {}, VornBranchListArgs{}), 1u);
  const auto list = seen.events();
  // No event came from a service, so the failure pair is all there is.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, "log");
  EXPECT_EQ(list[1].first, "error");
  EXPECT_NE(list[1].second.find("connecting to local socket"), std::string::npos);
  EXPECT_EQ(open_descriptors(), open_before) << "no socket is left open";
}

TEST(ServiceCall, APeerThatHangsUpGivesTheClosedConnectionText) {
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  ScriptedFramePeer service((dir.path() / "vorn_service").string());
  // The request is read first, so sending succeeds and the failure arises while waiting for the
  // reply. That separates this case from the one where connecting fails.
  service.read_one_frame();  // then closes without a word
  SeenEvents seen;
  EXPECT_EQ(run_service_call(seen.handler(), {}, VornBranchListArgs{}), 1u);
  service.join();
  const auto list = seen.events();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[1].second.find("Vorn service closed connection without sending a result"),
            std::string::npos)
      << list[1].second;
}

TEST(ServiceCall, AReplyInPiecesIsReadAsTheSameMessages) {
  // A stream socket may hand over a frame in any cut: one byte at a time, or cut inside the
  // header, must give the same events and result as one send.
  const std::string pushed = frame_of(
      R"({"Event":{"data":{"userId":"u","branch":"abababababababababababababababab","revisionNumber":2,"revision":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"},"tagName":"notificationBranchPushed"}})");
  const std::string reply = pushed + pushed + frame_of("{\"ApiResult\":7}");
  // Pieces of 1 and 4 bytes both split the six-byte header. A piece of 13 holds the first header
  // and the start of its payload, and later cuts fall at shifting places because the frames are no
  // multiple of 13.
  for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{13}}) {
    SCOPED_TRACE(piece);
    testing_support::TempDir dir("svc");
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    ScriptedFramePeer service((dir.path() / "vorn_service").string());
    // The 2 ms pause between the larger pieces makes it likely that the reader sees them one by
    // one and not joined in the buffer.
    service.answer(reply, piece, std::chrono::milliseconds(piece == 13 ? 2 : 0));
    SeenEvents seen;
    EXPECT_EQ(run_service_call(seen.handler(), {}, VornBranchListArgs{}), 7u);
    service.join();
    EXPECT_EQ(seen.names(),
              (std::vector<std::string>{"notificationBranchPushed", "notificationBranchPushed"}));
    for (const auto& [name, record] : seen.events())
      EXPECT_EQ(
          record,
          R"({"userId":"u","branch":"abababababababababababababababab","revisionNumber":2,"revision":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"})");
  }
}

TEST(ServiceCall, ACallerThatGivesUpClosesTheConnection) {
  // The service has sent one event and holds the call open; the caller cancels, and the
  // service does not end its call within the grace. The call ends with the failure events
  // saying so and the code of a service that never said its call had ended (not a cancel),
  // the service sees its connection closed and no socket of ours stays open.
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  ScriptedFramePeer service((dir.path() / "vorn_service").string());
  service.answer_and_hold(frame_of(
      R"({"Event":{"data":{"userId":"u","branch":"abababababababababababababababab","revisionNumber":2,"revision":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"},"tagName":"notificationBranchPushed"}})"));
  // Taken once the peer exists, so that what the peer already holds open is part of both counts.
  const auto open_before = open_descriptors();
  facilities::runtime::CancellationToken cancel;
  SeenEvents seen;
  // Waiting for the first event puts the cancel in the middle of the receive, after the request
  // has been sent and answered.
  std::thread giver_up([&] {
    while (seen.events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.cancel();
  });
  EXPECT_EQ(run_service_call(seen.handler(), {}, VornBranchListArgs{}, cancel,
                             std::chrono::milliseconds(200)),
            kServiceCallNotEnded);
  giver_up.join();
  // Joined before the descriptors are counted again, so that the peer is done with the connection
  // by then.
  service.join();
  EXPECT_TRUE(service.client_closed());
  const auto names = seen.names();
  // Fatal on a wrong count, because the lines below index the list.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "notificationBranchPushed");
  EXPECT_EQ(names[1], "log");
  EXPECT_EQ(names[2], "error");
  EXPECT_NE(seen.events()[2].second.find(
                "Vorn service timed out: it did not end the cancelled call within 200 ms"),
            std::string::npos)
      << seen.events()[2].second;
  EXPECT_EQ(open_descriptors(), open_before);
}

// After a cancel, a service that sends nothing at all within the quiet wait shows no life: the
// call is a time-out of the service then, well within the grace. One that sends a message in
// that time lives, and its call's end is waited for past the quiet wait.
TEST(ServiceCall, ACancelledCallGivesUpOnASilentServiceAndWaitsForALiveOne) {
  using std::chrono::milliseconds;
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  ScriptedFramePeer service((dir.path() / "vorn_service").string());
  const std::string progress = frame_of(R"({"Event":{"tagName":"progress","data":{"unused":0}}})");
  // Cancelled before it starts: the cancel follows the request at once.
  auto cancelled_call = [&](SeenEvents& seen) {
    facilities::runtime::CancellationToken cancel;
    cancel.cancel();
    // The grace is 60 seconds and the quiet wait 200 ms. With limits so far apart, a call ended by
    // the grace would be plain from the test's running time as well as from its text.
    const auto code = run_service_call(seen.handler(), {}, VornBranchListArgs{}, cancel,
                                       std::chrono::seconds(60), milliseconds(200));
    // One peer serves both scenarios, so the first script has to be finished before the next is
    // given.
    service.join();
    return code;
  };

  service.answer_and_hold("");
  SeenEvents silent;
  EXPECT_EQ(cancelled_call(silent), kServiceCallNotEnded);
  EXPECT_TRUE(service.client_closed());
  ASSERT_EQ(silent.names(), (std::vector<std::string>{"log", "error"}));
  EXPECT_NE(silent.events()[1].second.find(
                "Vorn service timed out: it sent nothing within 200 ms of the cancel"),
            std::string::npos)
      << silent.events()[1].second;

  // A message 150 ms after the cancel, the result 150 ms later: past the quiet wait.
  service.answer_after_cancel({progress, frame_of("{\"ApiResult\":5}")}, milliseconds(150));
  SeenEvents live;
  // The code is the service's own 5 and not that of a call that was not ended. The event sent
  // after the cancel is still relayed, and no failure events are added.
  EXPECT_EQ(cancelled_call(live), 5u);
  EXPECT_EQ(live.names(), (std::vector<std::string>{"progress"}));
}

// Each call of the file, branch, merge and storage families given up while the service holds
// its reply: the receive blocked on the duplicate handle returns once the call shuts the socket,
// so neither a socket nor a pool thread is left behind, however many calls are given up.
TEST(ServiceCall, CallsGivenUpWhileReceivingLeaveNoThreadAndNoSocket) {
  testing_support::TempDir dir("svc");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  ScriptedFramePeer service((dir.path() / "vorn_service").string());
  const std::string progress = frame_of(R"({"Event":{"tagName":"progress","data":{"unused":0}}})");
  // Runs one call to the point where its receive is waiting, then cancels it. Both threads are
  // joined before it returns, so the next call can script the same peer and the counts taken
  // afterwards do not include leftovers of this one.
  auto give_up = [&](CallRequest request) {
    service.answer_and_hold(progress);
    facilities::runtime::CancellationToken cancel;
    SeenEvents seen;
    std::thread giver_up([&] {
      while (seen.events().empty()) std::this_thread::yield();
      cancel.cancel();
    });
    EXPECT_EQ(run_service_call(seen.handler(), {}, std::move(request), cancel,
                               std::chrono::milliseconds(100)),
              kServiceCallNotEnded);
    giver_up.join();
    service.join();
    EXPECT_TRUE(service.client_closed());
    EXPECT_EQ(seen.names(), (std::vector<std::string>{"progress", "log", "error"}));
  };
  give_up(VornBranchInfoArgs{});  // the pool has its threads from here on
  // Measured after one complete call given up, so threads that are started once and kept do not
  // look like a leak.
  const std::size_t threads_before = threads(), open_before = open_descriptors();
  // The argument values hardly matter, since the peer answers each request with the same progress
  // event. Twelve calls are enough to make a leak of one thread per call stand out from the two
  // extra threads allowed below.
  const std::vector<CallRequest> family = {
      VornBranchInfoArgs{},
      VornBranchSwitchArgs{"main", "", 0, 0},
      VornFileResetArgs{{"a"}, "", 0},
      VornFileUnstageArgs{{""}},
      VornFileWriteArgs{"", "a", "", "out"},
      VornBranchMergeResolveArgs{{"a"}},
      VornBranchMergeUnresolveArgs{{"a"}},
      VornBranchMergeAbortArgs{"", 0},
      VornRevisionCherryPickResolveTheirsArgs{{"a"}},
      VornStorageOpenArgs{"", 1, {}, 0, 0, 0},
      VornStorageFlushArgs{3},
      VornStorageCloseArgs{3},
  };
  for (const CallRequest& request : family) {
    // Names the request's variant in a failure, as the loop would otherwise not show which call
    // left something behind.
    SCOPED_TRACE(call_row(request).variant);
    give_up(request);
  }
  EXPECT_EQ(open_descriptors(), open_before);
  // A receive left blocked would hold one thread for each call given up.
  EXPECT_LE(threads(), threads_before + 2);
}

}  // namespace
}  // namespace vorn
