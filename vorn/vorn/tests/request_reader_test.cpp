// The service's reading of a request payload: what the client writes reads back into the same
// globals and command for every row of the call table; malformed requests fail with a placed
// text and nothing else; seeded mutations never crash or leak (the suite runs under ASan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "testing/text_mutation.hpp"
#include "vorn/call_table.hpp"
#include "vorn/json_writer.hpp"
#include "vorn/remote_message.hpp"

namespace vorn {
namespace {

// The request payload the client sends: the frame's bytes behind the 6-byte header.
std::string payload_of(const VornCallGlobals& globals, const CallRequest& request) {
  auto frame = serialize_remote_message(make_remote_message(globals, request));
  EXPECT_TRUE(frame);
  if (!frame) return {};
  return std::string(frame->begin() + 6, frame->end());
}

// Every alternative of the table, default-constructed.
template <std::size_t... I>
std::vector<CallRequest> every_request(std::index_sequence<I...>) {
  return {CallRequest(std::in_place_index<I>)...};
}
std::vector<CallRequest> every_request() {
  return every_request(std::make_index_sequence<std::variant_size_v<CallRequest>>());
}

VornCallGlobals sample_globals() {
  VornCallGlobals g;
  g.repository_path = "/w/r\"epo";
  g.working_directory = "/w\n";
  g.correlation_id = "c-1";
  g.identity = "me@example.com";
  g.force = 1;
  g.dry_run = 1;
  g.max_connections = 4294967295u;
  g.file_size_limit = 18446744073709551615ull;
  g.store_keep_alive_seconds = 9;
  g.cache = 1;
  g.identity_token = "id-tok";
  g.access_token = "acc-tok";
  return g;
}

std::string command_text(const CallRequest& request) {
  JsonWriter out;
  EXPECT_TRUE(write_command(out, request));
  return out.take();
}

std::string globals_text(const VornCallGlobals& globals) {
  JsonWriter out;
  out.begin_object();
  EXPECT_TRUE(write_call_globals(out, globals));
  out.end_object();
  return out.take();
}

TEST(RequestReader, EveryRowReadsBackWhatTheClientWrote) {
  const VornCallGlobals globals = sample_globals();
  for (const CallRequest& request : every_request()) {
    const std::string payload = payload_of(globals, request);
    SCOPED_TRACE(payload);
    auto read = read_remote_request(payload);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->request.index(), request.index());
    EXPECT_EQ(command_text(read->request), command_text(request));
    EXPECT_EQ(globals_text(read->globals), globals_text(globals));
  }
}

TEST(RequestReader, MembersInEitherOrderAndUnknownKeysSkipped) {
  auto read = read_remote_request(
      R"( {"command":{"BranchList":{"extra":[1,{"x":null}],"archived":1}},"note":{"a":[]},)"
      R"("globals":{"identity":"x","future_flag":7}} )");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->globals.identity, "x");
  ASSERT_TRUE(std::holds_alternative<VornBranchListArgs>(read->request));
  EXPECT_TRUE(std::get<VornBranchListArgs>(read->request).archived);
}

TEST(RequestReader, MalformedRequestsFailWithAPlacedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct VornRemoteMessage at line 1 column 0"},
      {R"({"globals":{}})", "missing field `command` at line 1 column 14"},
      {R"({"command":{"LayerList":{}}})", "unknown variant `LayerList` at line 1 column 23"},
      {R"({"globals":{},"globals":{},"command":{}})",
       "duplicate field `globals` at line 1 column 24"},
      {R"({"globals":{"force":2.5},"command":{"AuthList":{"with_token":0}}})",
       "invalid type: floating point `2.5`, expected u8 at line 1 column 23"},
      {R"({"globals":{"max_connections":-1},"command":{"AuthList":{"with_token":0}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"globals":{"identity":null},"command":{"AuthList":{"with_token":0}}})",
       "invalid type: unit value, expected a string at line 1 column 27"},
      {R"({"globals":{},"command":{"AuthList":{"with_token":0,"with_token":1}}})",
       "duplicate field `with_token` at line 1 column 65"},
      {R"({"globals":{},"command":{"AuthList":{}}})",
       "missing field `with_token` at line 1 column 38"},
      {R"({"globals":{},"command":{"AuthList":{"with_token":0},"BranchList":{}}})",
       "invalid length 2, expected 1 element in map at line 1 column 54"},
      {R"({"globals":{},"command":{}})", "expected value at line 1 column 26"},
      {R"({"globals":{},"command":"AuthList"})",
       "invalid type: string \"AuthList\", expected enum VornRemoteCommand at line 1 column 34"},
      {R"({"globals":{},"command":{"FileReset":{"paths":"a","revision":"","purge":0}}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 49"},
      {R"({"globals":{},"command":{"AuthList":{"with_token":0}}} x)",
       "trailing characters at line 1 column 56"},
  };
  for (const auto& [text, want] : cases) {
    auto read = read_remote_request(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), want) << text;
  }
}

TEST(RequestReader, NestingBeyondTheBoundIsRefused) {
  auto nested = [](int levels) {
    return R"({"globals":{"x":)" + std::string(levels, '[') + std::string(levels, ']') +
           R"(},"command":{"AuthList":{"with_token":0}}})";
  };
  // The request object and the globals take two levels of the 127.
  EXPECT_TRUE(read_remote_request(nested(125)));
  auto deep = read_remote_request(nested(126));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
}

// Seeded mutations of real requests (bytes changed, cut, doubled, random bytes): each one
// reads or fails with a placed text.
TEST(RequestReader, MutatedRequestsReadOrFailCleanly) {
  std::vector<std::string> seeds;
  for (const CallRequest& request : every_request())
    seeds.push_back(payload_of(sample_globals(), request));
  std::mt19937 rng(4711);
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string m = testing_support::mutate_text(seeds[rng() % seeds.size()], rng);
    auto got = read_remote_request(m);
    if (got) {
      ++read;
      // What reads is a request of the table, and writes again.
      EXPECT_FALSE(command_text(got->request).empty());
    } else {
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << m << " -> " << got.error();
    }
  }
  EXPECT_GT(read, 100);
}

}  // namespace
}  // namespace vorn
