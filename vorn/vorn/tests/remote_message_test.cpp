/*
 * Builds remote call messages, serializes them and compares the resulting bytes with literal JSON.
 * A message holds the call's globals and one owned command; serialize_remote_message consumes it
 * and returns either a frame, made of a six-byte header and the JSON payload, or an error with a
 * trace. The first tests use a small command defined here that counts its destruction, and the
 * later ones pass real argument structs through make_remote_message. Helpers strip the header and
 * cut the command out of the envelope, so a table row needs just the command's own text. The
 * comparisons are on exact text, so a change in key order, spacing or number format fails them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vorn/call_table.hpp"
#include "vorn/message_frame.hpp"
#include "vorn/remote_message.hpp"

namespace vorn {
namespace {

// A command with text fields; counts its own destruction.
class TestCommand final : public VornRemoteCommand {
 public:
  // The counter is borrowed, not owned, and must outlive the command; the tests declare it before
  // the message that will hold the command.
  TestCommand(std::string name, std::vector<std::pair<std::string, std::string>> fields,
              int* destroyed)
      : name_(std::move(name)), fields_(std::move(fields)), destroyed_(destroyed) {}
  // Moving the message moves the pointer to the command and not the command itself, so a count of
  // exactly 1 means the one command was released once.
  ~TestCommand() override { ++*destroyed_; }
  std::string_view variant_name() const override { return name_; }
  // Writes the whole object, braces included; the variant name around it comes from the
  // serializer. A value that cannot be written returns early and leaves the object unclosed, so
  // the text written so far is of no use after an error.
  std::expected<void, JsonWriteError> write_fields(JsonWriter& out) const override {
    out.begin_object();
    for (const auto& [key, value] : fields_) {
      out.key(key);
      if (auto r = out.string(value); !r) return r;
    }
    out.end_object();
    return {};
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
  int* destroyed_;
};

// The frame must hold at least kFrameHeaderSize bytes, or the start iterator would lie past the
// end. Callers check that serialization succeeded first.
std::string payload_of(const std::vector<std::uint8_t>& frame) {
  return std::string(frame.begin() + kFrameHeaderSize, frame.end());
}

TEST(RemoteMessageTest, EnvelopeHasFixedKeyOrderAndCompactForm) {
  int destroyed = 0;
  VornRemoteMessage message;
  message.globals.repository_path = "/work/repo";
  message.globals.correlation_id = "c-1";
  message.globals.force = 1;
  message.globals.max_connections = 8;
  // The largest 64-bit value shows that numbers are written as integers: going through a double
  // would round it up to 18446744073709551616, one more than the text expected below.
  message.globals.file_size_limit = std::numeric_limits<std::uint64_t>::max();
  message.globals.cache = 1;
  message.command = std::make_unique<TestCommand>(
      "FileStage", std::vector<std::pair<std::string, std::string>>{{"path", "a b"}}, &destroyed);
  auto frame = serialize_remote_message(std::move(message));
  ASSERT_TRUE(frame) << frame.error().to_string();
  // The command is already gone while the frame is still in use, so the frame holds its own copy
  // of the text.
  EXPECT_EQ(destroyed, 1);
  // Globals that were not set still appear, as 0 or an empty string, so the envelope has the same
  // keys in every call.
  EXPECT_EQ(payload_of(*frame),
            R"({"globals":{"repository_path":"/work/repo","working_directory":"",)"
            R"("correlation_id":"c-1","identity":"","force":1,"offline":0,"local":0,"remote":0,)"
            R"("dry_run":0,"no_atime":0,"max_connections":8,"search_limit":0,)"
            R"("search_nearest":0,"no_gc":0,"in_memory":0,"file_count_limit":0,)"
            R"("file_size_limit":18446744073709551615,"compress_task_limit":0,)"
            R"("store_keep_alive":0,"store_keep_alive_seconds":0,"sync_data":0,"cache":1,)"
            R"("identity_token":"","access_token":""},"command":{"FileStage":{"path":"a b"}}})");
  // The length in the header counts the payload alone. Including the header's own six bytes would
  // make the comparison below fail.
  std::uint32_t length = static_cast<std::uint32_t>(frame->size() - kFrameHeaderSize);
  auto header = encode_frame_header(length, kSerializationJson);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), frame->begin()));
  EXPECT_EQ((*frame)[0], 0);
  EXPECT_EQ((*frame)[5], 1);
}

TEST(RemoteMessageTest, FieldlessCommandAndEscapes) {
  int destroyed = 0;
  VornRemoteMessage message;
  // The explicit length of 14 counts bytes, not characters: the last two, c3 a9, form one
  // character. The input mixes what JSON must escape (quote, backslash, newline, tab, 01 and 1f)
  // with 7f and a two-byte character, which pass through unchanged.
  message.globals.identity = std::string("q\"b\\n\nt\tc\x01\x1f\x7f\xc3\xa9", 14);
  message.command = std::make_unique<TestCommand>(
      "BranchList", std::vector<std::pair<std::string, std::string>>{}, &destroyed);
  auto frame = serialize_remote_message(std::move(message));
  ASSERT_TRUE(frame);
  std::string json = payload_of(*frame);
  // The expected text is joined from two literals because a raw string cannot express the bytes
  // 7f, c3 and a9 through escapes.
  EXPECT_NE(json.find(R"("identity":"q\"b\\n\nt\tc\u0001\u001f)"
                      "\x7f\xc3\xa9\""),
            std::string::npos)
      << json;
  // A command without fields is still written as an empty object. The two braces after it close
  // the command and the envelope.
  EXPECT_TRUE(json.ends_with(R"("command":{"BranchList":{}}})"));
}

TEST(RemoteMessageTest, FrameHeaderIsLittleEndian) {
  // 300 is 0x12c, so bytes 1 to 4 read 2c 01 00 00, lowest byte first. A length above 255 is
  // needed here, since a smaller one would fill a single byte and show less of the order.
  auto header = encode_frame_header(300, kSerializationJson);
  const std::uint8_t expected[] = {0x00, 0x2c, 0x01, 0x00, 0x00, 0x01};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), std::begin(expected)));
}

TEST(RemoteMessageTest, InvalidUtf8FailsWithBothContextsAndStillReleasesTheMessage) {
  // One text is bad per case, first in the globals and then in a command field, so both writing
  // paths are shown to report the error in the same way.
  struct Case {
    std::string repository_path;
    std::string field;
  };
  // The bytes ff and fe cannot occur in UTF-8 at all, while c3 starts a two-byte character whose
  // second byte is absent.
  const Case cases[] = {{"\xff\xfe", "ok"}, {"/ok", "\xc3"}};
  for (const Case& c : cases) {
    int destroyed = 0;
    VornRemoteMessage message;
    message.globals.repository_path = c.repository_path;
    message.command = std::make_unique<TestCommand>(
        "FileStage", std::vector<std::pair<std::string, std::string>>{{"path", c.field}},
        &destroyed);
    auto frame = serialize_remote_message(std::move(message));
    ASSERT_FALSE(frame);
    EXPECT_EQ(destroyed, 1);
    auto locations = frame.error().trace().locations();
    ASSERT_EQ(locations.size(), 2u);
    // The trace runs from the innermost context outwards. The error text shows the outer context
    // and the cause, but not the inner "json serialize".
    EXPECT_EQ(locations[0].context.view(), "json serialize");
    EXPECT_EQ(locations[1].context.view(), "serializing message");
    EXPECT_EQ(frame.error().to_string(), "serializing message: text is not valid UTF-8");
  }
}

// The command text of a request of any variant, as the frame carries it.
template <class Request>
std::string command_of(Request request) {
  // A failed serialization is recorded here and gives an empty string, so the caller's comparison
  // fails as well instead of reading a frame that does not exist.
  auto frame = serialize_remote_message(make_remote_message({}, std::move(request)));
  EXPECT_TRUE(frame);
  if (!frame) return {};
  const std::string payload = payload_of(*frame);
  // The marker is 11 characters long, and the 12th one subtracted is the envelope's closing brace.
  // With the globals shortened to {}, a payload of 33 characters has the marker at 13, so 33 - 13
  // - 12 = 8 characters remain, as in {"X":{}}.
  const auto at = payload.find(",\"command\":");
  return payload.substr(at + 11, payload.size() - at - 12);
}

TEST(RemoteMessageTest, CommandsOfEveryKindAreWrittenExactly) {
  // Just the context is filled; the hash stays zero. The address is therefore written as 64 zeros,
  // a dash and "01" sixteen times, which shows which half comes first.
  error_set::Address zero_and_ones;
  zero_and_ones.context.bytes.fill(0x01);
  VornStorageGetArgs get;
  get.handle.handle_id = 3;
  get.items.push_back({.id = 9, .address = zero_and_ones});
  VornStoragePutArgs put;
  put.handle.handle_id = 2;
  put.items.push_back({.id = 1, .data = {1, 2, 255}, .fixed_size_chunk = 7});
  VornBranchMergeIntoArgs merge_into;
  merge_into.branch = "b";
  merge_into.branch_id.fill(0xAB);
  VornStorageMutableLoadArgs load;
  load.items.push_back({.id = 4, .key_type = VornMutableKeyType::BranchLatestPointer});
  VornRevisionTreeLoadArgs tree_load;
  tree_load.store.handle_id = 5;
  // The formats come out as binary, string and binary: 6 is written as "string", and both 9 and 0
  // as "binary".
  VornRepositoryMetadataSetArgs metadata_set{{"k"}, {"v"}, {9, 6, 0}};
  // Wraps one value in a request with a single entry, so the metadata rows below differ in the
  // value alone.
  auto entry = [](VornRequestMetadataValue value) {
    VornRevisionTreeMetadataSetArgs args;
    args.entries.push_back({.entry_id = 1, .key = "k", .value = std::move(value)});
    return args;
  };
  VornRepositoryCloneArgs clone;
  // 7 is written as "disabled", which is checked at the end by a search because this command's
  // full text is not in the table.
  clone.use_shared_store = 7;

  const std::string zeros32(32, '0');
  const std::string pair_ab = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "ab";
    return s;
  }();
  const std::string ones = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "01";
    return s;
  }();
  // Each row pairs the text produced with the text wanted. Byte data has two forms: storage items
  // list it as numbers, [1,2,255], while metadata uses padded base64, so 01 02 03 gives AQID and
  // 01 02 gives AQI=. Values outside the usual ones still get a defined form: format 40 is written
  // as binary with empty data, and a boolean of 2 as true.
  const std::pair<std::string, std::string> cases[] = {
      {command_of(VornStorageCloseArgs{.handle = 7}),
       R"({"StorageClose":{"handle":{"handle_id":7}}})"},
      {command_of(VornLayerListArgs{}), R"({"LayerList":{}})"},
      {command_of(VornBranchListArgs{.archived = 1}), R"({"BranchList":{"archived":1}})"},
      {command_of(VornStoragePutArgs{}), R"({"StoragePut":{"handle":{"handle_id":0},"items":[]}})"},
      {command_of(put),
       R"({"StoragePut":{"handle":{"handle_id":2},"items":[{"id":1,"partition":")" + zeros32 +
           R"(","context":")" + zeros32 +
           R"(","data":[1,2,255],"remote_write":0,"local_cache":0,"fixed_size_chunk":7}]}})"},
      {command_of(get),
       R"({"StorageGet":{"handle":{"handle_id":3},"items":[{"id":9,"partition":")" + zeros32 +
           R"(","address":")" + std::string(64, '0') + "-" + ones +
           R"(","offset":0,"length":0,"streaming":0,"local_cache":0}]}})"},
      {command_of(merge_into), R"({"BranchMergeInto":{"branch":"b","branch_id":")" + pair_ab +
                                   R"(","message":"","link":"","ignore_links":0}})"},
      {command_of(load), R"({"StorageMutableLoad":{"handle":{"handle_id":0},"items":[{"id":4,)"
                         R"("partition":")" +
                             zeros32 + R"(","key":")" + std::string(64, '0') +
                             R"(","key_type":"branchLatestPointer"}]}})"},
      {command_of(tree_load), R"({"RevisionTreeLoad":{"store":{"handle_id":5},"repository":")" +
                                  zeros32 + R"(","revision_hash":")" + std::string(64, '0') +
                                  R"("}})"},
      {command_of(metadata_set),
       R"({"RepositoryMetadataSet":{"keys":["k"],"values":["v"],"formats":["binary","string","binary"]}})"},
      {command_of(entry({.format = kMetadataBinary, .binary = {1, 2, 3}})),
       R"({"RevisionTreeMetadataSet":{"batch_id":0,"handle":{"handle_id":0},"entries":[{"entry_id":1,"key":"k","value":{"tagName":"binary","data":"AQID"}}]}})"},
      {command_of(entry({.format = kMetadataBinary, .binary = {1, 2}})),
       R"({"RevisionTreeMetadataSet":{"batch_id":0,"handle":{"handle_id":0},"entries":[{"entry_id":1,"key":"k","value":{"tagName":"binary","data":"AQI="}}]}})"},
      {command_of(entry({.format = 40})),
       R"({"RevisionTreeMetadataSet":{"batch_id":0,"handle":{"handle_id":0},"entries":[{"entry_id":1,"key":"k","value":{"tagName":"binary","data":""}}]}})"},
      {command_of(entry({.format = kMetadataBoolean, .boolean = 2})),
       R"({"RevisionTreeMetadataSet":{"batch_id":0,"handle":{"handle_id":0},"entries":[{"entry_id":1,"key":"k","value":{"tagName":"boolean","data":true}}]}})"},
      {command_of(entry({.format = kMetadataNumeric, .numeric = 18446744073709551615ull})),
       R"({"RevisionTreeMetadataSet":{"batch_id":0,"handle":{"handle_id":0},"entries":[{"entry_id":1,"key":"k","value":{"tagName":"numeric","data":18446744073709551615}}]}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_NE(command_of(clone).find(R"("use_shared_store":"disabled")"), std::string::npos);
}

// A text that is not UTF-8 fails the whole request wherever it stands: in the globals, a
// list, an item, a nested record, a metadata value.
TEST(RemoteMessageTest, InvalidUtf8AnywhereInARealRequestFailsIt) {
  // Valid text followed by a cut-off two-byte character, so a check of the first byte alone would
  // miss it.
  const std::string bad = "a\xc3";
  std::vector<VornRemoteMessage> messages;
  VornCallGlobals globals;
  globals.access_token = bad;
  messages.push_back(make_remote_message(globals, VornLayerListArgs{}));
  messages.push_back(make_remote_message({}, VornFileUnstageArgs{.paths = {"ok", bad}}));
  VornStoragePutFileArgs put_file;
  put_file.items.push_back({.id = 1, .path = bad});
  messages.push_back(make_remote_message({}, std::move(put_file)));
  VornStorageOpenArgs open;
  open.remote_config.remote_url = bad;
  messages.push_back(make_remote_message({}, std::move(open)));
  VornRevisionTreeMetadataSetArgs set;
  set.entries.push_back(
      {.entry_id = 1, .key = "k", .value = {.format = kMetadataString, .string = bad}});
  messages.push_back(make_remote_message({}, std::move(set)));
  messages.push_back(make_remote_message({}, VornAuthLoginWithTokenArgs{.token = bad}));
  // Taken by reference because a message owns its command and can be moved but not copied; each
  // one is used up by its serialization.
  for (auto& message : messages) {
    auto frame = serialize_remote_message(std::move(message));
    ASSERT_FALSE(frame);
    auto locations = frame.error().trace().locations();
    // The depth at which the bad text stands adds nothing to the trace: a nested record gives the
    // same two contexts as a global.
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[0].context.view(), "json serialize");
    EXPECT_EQ(locations[1].context.view(), "serializing message");
  }
}

}  // namespace
}  // namespace vorn
