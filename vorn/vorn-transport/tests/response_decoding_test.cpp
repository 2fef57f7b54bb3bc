// Our reader of received messages: unknown fields, bad UTF-8, short ids, timestamps, field 0.
#include <gtest/gtest.h>

#include "support.hpp"
#include "vorn-transport/admin_client.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/lock_client.hpp"

namespace vt = vorn::transport;
using vt::test::bytes_of;
using vt::test::range_bytes;

namespace {
std::string len(int field, const std::string& body) {
  std::string out(1, static_cast<char>(field << 3 | 2));
  std::size_t n = body.size();
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out + body;
}
std::string varint_field(int field, std::uint64_t v) {
  std::string out(1, static_cast<char>(field << 3));
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
const std::string kUnknown = varint_field(9, 7) + len(10, "zz");
}  // namespace

TEST(EnvironmentResponse, ConvertsAddressesAndConfig) {
  std::string endpoint = len(1, "") + len(3, "grpc://storage") + kUnknown;
  std::string config = varint_field(1, 4294967295u) + varint_field(2, 0) + kUnknown;
  auto got = vt::decode_environment_response(len(1, len(1, endpoint) + len(2, config) + kUnknown));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->endpoint);
  EXPECT_FALSE(got->endpoint->auth_url);
  EXPECT_EQ(got->endpoint->storage_url, "grpc://storage");
  ASSERT_TRUE(got->config);
  EXPECT_EQ(got->config->max_query_batch, 4294967295u);
  EXPECT_EQ(got->config->compression_mode, vt::CompressionMode{0});

  auto empty_config = vt::decode_environment_response(len(1, len(2, varint_field(1, 0))));
  ASSERT_TRUE(empty_config);
  EXPECT_FALSE(empty_config->endpoint);
  ASSERT_TRUE(empty_config->config);
  EXPECT_FALSE(empty_config->config->max_query_batch);
  EXPECT_FALSE(empty_config->config->compression_mode);

  auto empty_env = vt::decode_environment_response(len(1, ""));
  ASSERT_TRUE(empty_env);
  EXPECT_EQ(*empty_env, vt::EnvironmentConfig{});
}

TEST(EnvironmentResponse, Errors) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", "get: No environment config data in response"},
      {kUnknown, "get: No environment config data in response"},
      {len(1, len(1, len(1, "\xC3\x28"))),
       "code: 'Internal error', message: \"failed to decode Protobuf message: "
       "EnvironmentGetResponse.environment: Environment.endpoint: Endpoint.auth_url: invalid "
       "string value: data is not UTF-8 encoded\""},
      {len(1, len(2, len(1, "x"))),
       "code: 'Internal error', message: \"failed to decode Protobuf message: "
       "EnvironmentGetResponse.environment: Environment.config: Config.max_query_batch: invalid "
       "wire type: 2 (expected 0)\""},
      {bytes_of({0x0A, 0x05, 0x0A}),
       "code: 'Internal error', message: \"failed to decode Protobuf message: "
       "EnvironmentGetResponse.environment: buffer underflow\""},
  };
  for (const auto& c : cases) {
    auto got = vt::decode_environment_response(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), vorn::error_set::Kind::Internal);
    EXPECT_EQ(got.error().to_string(), c.text);
  }
}

TEST(LockResponses, ResourcesOwnersAndTimes) {
  std::string full =
      len(1, range_bytes(1, 20)) + len(2, range_bytes(50, 32)) + len(3, "a.png") + kUnknown;
  std::string short_ids = len(2, range_bytes(50, 31));
  std::string time = varint_field(1, 1'700'000'000) + varint_field(2, 123'456'789) + kUnknown;
  std::string lock1 = len(1, full) + len(2, "ann") + len(3, time) + kUnknown;
  std::string lock2 = len(1, short_ids);
  std::string lock3 = len(2, "bob");
  auto got = vt::decode_lock_list(len(1, lock1) + kUnknown + len(1, lock2) + len(1, lock3),
                                  "StatusResponse", "locks");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  vt::LockInfo first = (*got)[0];
  EXPECT_EQ(first.resource.description, "a.png");
  EXPECT_EQ(std::string(first.resource.branch.begin(), first.resource.branch.end()),
            range_bytes(1, 16));
  EXPECT_EQ(std::string(first.resource.hash.begin(), first.resource.hash.end()),
            range_bytes(50, 32));
  EXPECT_EQ(first.owner, "ann");
  EXPECT_EQ(first.locked_at, 1'700'000'000'123u);
  EXPECT_EQ((*got)[1].resource, vt::LockResource{});  // 31-byte hash: zero
  EXPECT_EQ((*got)[2], (vt::LockInfo{vt::LockResource{}, "bob", 0}));

  auto unlocked = vt::decode_unlock_response(len(1, full) + kUnknown + len(1, ""));
  ASSERT_TRUE(unlocked);
  ASSERT_EQ(unlocked->size(), 2u);
  EXPECT_EQ((*unlocked)[0].description, "a.png");
  EXPECT_EQ((*unlocked)[1], vt::LockResource{});
}

TEST(LockResponses, TimestampsOutsideTheirRangeGiveZero) {
  struct Case {
    std::int64_t seconds, nanos;
    std::uint64_t want;
  } cases[] = {
      {1'700'000'000, 123'456'789, 1'700'000'000'123u},
      {0, 999'999'999, 999},
      {-1, 0, 0},
      {5, -1, 0},
      {5, 1'000'000'000, 0},
      {INT64_MAX, 999'999'999, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vt::timestamp_millis(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
  // A negative nanos on the wire is a ten-byte varint of the sign-extended value.
  auto got = vt::decode_lock_list(
      len(1, len(3, varint_field(1, 5) + varint_field(2, static_cast<std::uint64_t>(-7)))),
      "QueryResponse", "result");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].locked_at, 0u);
}

TEST(LockResponses, ErrorsNameMessageAndField) {
  struct Case {
    std::string bytes;
    const char* message;
    std::string text;
  } cases[] = {
      {len(1, len(2, "\xFF")), "StatusResponse",
       "failed to decode Protobuf message: StatusResponse.locks: Lock.owner: invalid string "
       "value: data is not UTF-8 encoded"},
      {len(1, len(1, len(3, "\xC0\x80"))), "AdminLockResponse",
       "failed to decode Protobuf message: AdminLockResponse.locks: Lock.resource: "
       "Resource.description: invalid string value: data is not UTF-8 encoded"},
      {varint_field(1, 3), "LockResponse",
       "failed to decode Protobuf message: LockResponse.locks: invalid wire type: 0 (expected 2)"},
      {len(1, len(3, len(2, "x"))), "QueryResponse",
       "failed to decode Protobuf message: QueryResponse.result: Lock.locked_at: Timestamp.nanos: "
       "invalid wire type: 2 (expected 0)"},
  };
  for (const auto& c : cases) {
    auto got = vt::decode_lock_list(
        c.bytes, c.message, std::string_view(c.message) == "QueryResponse" ? "result" : "locks");
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().text(), c.text);
  }
  auto bad = vt::decode_unlock_response(len(1, len(3, "\xED\xA0\x80")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "failed to decode Protobuf message: UnlockResponse.resources: Resource.description: "
            "invalid string value: data is not UTF-8 encoded");
}

TEST(ObliterateResponse, SkipsFieldsAndRefusesMalformedInput) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"", true},
      {kUnknown + bytes_of({0x0D, 1, 2, 3, 4}) + bytes_of({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), true},
      {bytes_of({0x1B, 0x08, 0x01, 0x1C}), true},  // a group of field 3 holding a varint
      {bytes_of({0x00, 0x01}), false},             // field number 0
      {bytes_of({0x0E}), false},                   // wire type 6
      {bytes_of({0x0A, 0x05, 'a'}), false},        // truncated
      {bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false},  // key beyond 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(vt::decode_obliterate_response(c.bytes).has_value(), c.ok);
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += bytes_of({0x1B});
  EXPECT_FALSE(vt::decode_obliterate_response(deep));
}
