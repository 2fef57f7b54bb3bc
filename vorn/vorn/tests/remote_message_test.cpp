#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vorn/message_frame.hpp"
#include "vorn/remote_message.hpp"

namespace vorn {
namespace {

// A command with text fields; counts its own destruction.
class TestCommand final : public VornRemoteCommand {
 public:
  TestCommand(std::string name, std::vector<std::pair<std::string, std::string>> fields,
              int* destroyed)
      : name_(std::move(name)), fields_(std::move(fields)), destroyed_(destroyed) {}
  ~TestCommand() override { ++*destroyed_; }
  std::string_view variant_name() const override { return name_; }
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
  message.globals.file_size_limit = std::numeric_limits<std::uint64_t>::max();
  message.globals.cache = 1;
  message.command = std::make_unique<TestCommand>(
      "FileStage", std::vector<std::pair<std::string, std::string>>{{"path", "a b"}}, &destroyed);
  auto frame = serialize_remote_message(std::move(message));
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(payload_of(*frame),
            R"({"globals":{"repository_path":"/work/repo","working_directory":"",)"
            R"("correlation_id":"c-1","identity":"","force":1,"offline":0,"local":0,"remote":0,)"
            R"("dry_run":0,"no_atime":0,"max_connections":8,"search_limit":0,)"
            R"("search_nearest":0,"no_gc":0,"in_memory":0,"file_count_limit":0,)"
            R"("file_size_limit":18446744073709551615,"compress_task_limit":0,)"
            R"("store_keep_alive":0,"store_keep_alive_seconds":0,"sync_data":0,"cache":1,)"
            R"("identity_token":"","access_token":""},"command":{"FileStage":{"path":"a b"}}})");
  std::uint32_t length = static_cast<std::uint32_t>(frame->size() - kFrameHeaderSize);
  auto header = encode_frame_header(length, kSerializationJson);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), frame->begin()));
  EXPECT_EQ((*frame)[0], 0);
  EXPECT_EQ((*frame)[5], 1);
}

TEST(RemoteMessageTest, FieldlessCommandAndEscapes) {
  int destroyed = 0;
  VornRemoteMessage message;
  message.globals.identity = std::string("q\"b\\n\nt\tc\x01\x1f\x7f\xc3\xa9", 14);
  message.command = std::make_unique<TestCommand>(
      "BranchList", std::vector<std::pair<std::string, std::string>>{}, &destroyed);
  auto frame = serialize_remote_message(std::move(message));
  ASSERT_TRUE(frame);
  std::string json = payload_of(*frame);
  EXPECT_NE(json.find(R"("identity":"q\"b\\n\nt\tc\u0001\u001f)"
                      "\x7f\xc3\xa9\""),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("command":{"BranchList":{}}})"));
}

TEST(RemoteMessageTest, FrameHeaderIsLittleEndian) {
  auto header = encode_frame_header(300, kSerializationJson);
  const std::uint8_t expected[] = {0x00, 0x2c, 0x01, 0x00, 0x00, 0x01};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), std::begin(expected)));
}

TEST(RemoteMessageTest, InvalidUtf8FailsWithBothContextsAndStillReleasesTheMessage) {
  struct Case {
    std::string repository_path;
    std::string field;
  };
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
    EXPECT_EQ(locations[0].context.view(), "json serialize");
    EXPECT_EQ(locations[1].context.view(), "serializing message");
    EXPECT_EQ(frame.error().to_string(), "serializing message: text is not valid UTF-8");
  }
}

}  // namespace
}  // namespace vorn
