// The service's reading of a request payload: what the client writes reads back into the same
// globals and command for every row of the call table; malformed requests fail with a placed
// text and nothing else; seeded mutations never crash or leak (the suite runs under ASan).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "testing/shell_output.hpp"
#include "testing/text_mutation.hpp"
#include "vorn/call_table.hpp"
#include "vorn/json_writer.hpp"
#include "vorn/remote_message.hpp"

namespace vorn {
namespace {

// The request payload the client sends: the frame's bytes behind the 6-byte header.
std::string payload_of(const VornCallGlobals& globals, const CallRequest& request) {
  auto frame = serialize_remote_message(make_remote_message(globals, request));
  // EXPECT_TRUE records a failure but lets the function go on, so the return below is what keeps a
  // missing frame from being dereferenced.
  EXPECT_TRUE(frame);
  if (!frame) return {};
  return std::string(frame->begin() + 6, frame->end());
}

// Every alternative of the table, default-constructed.
template <std::size_t... I>
std::vector<CallRequest> every_request(std::index_sequence<I...>) {
  // in_place_index picks the alternative by position, so element k of the list is the request with
  // index k.
  return {CallRequest(std::in_place_index<I>)...};
}
// The count comes from the variant itself, so a request type added to it joins the tests that loop
// over this list without a change here.
std::vector<CallRequest> every_request() {
  return every_request(std::make_index_sequence<std::variant_size_v<CallRequest>>());
}

// Values picked to strain the writer and the reader: a quote and a newline that JSON must escape,
// and the largest 32-bit and 64-bit unsigned numbers. 18446744073709551615 fits neither a signed
// 64-bit integer nor, exactly, a double, so a reader that went through either would not give it
// back.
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

// The written text stands in for a field-by-field comparison: two requests count as equal when
// they serialize alike.
std::string command_text(const CallRequest& request) {
  JsonWriter out;
  EXPECT_TRUE(write_command(out, request));
  return out.take();
}
// Takes the wider type, which holds either a call of the table or an unserved request; the
// mutation test needs it because what it reads may be of either kind.
std::string command_text(const RemoteCommand& command) {
  JsonWriter out;
  EXPECT_TRUE(write_remote_command(out, command));
  return out.take();
}

// The table's call of a request that must be one.
const CallRequest& call_of(const RemoteRequest& read) {
  // The function returns a reference, so the fallback has to outlive the call. On an unserved
  // request the test is marked failed and goes on with this empty request instead of following a
  // null pointer.
  static const CallRequest none;
  const auto* call = std::get_if<CallRequest>(&read.command);
  EXPECT_TRUE(call) << "not a call of the table";
  return call ? *call : none;
}

std::string globals_text(const VornCallGlobals& globals) {
  JsonWriter out;
  // write_call_globals writes members into an object that is already open, so the braces are
  // opened and closed here.
  out.begin_object();
  EXPECT_TRUE(write_call_globals(out, globals));
  out.end_object();
  return out.take();
}

// The requests are default-constructed while the globals carry values, so this covers the choice
// of variant, empty arguments and filled globals. Filled arguments are left to the test against
// the independent writer.
TEST(RequestReader, EveryRowReadsBackWhatTheClientWrote) {
  const VornCallGlobals globals = sample_globals();
  for (const CallRequest& request : every_request()) {
    const std::string payload = payload_of(globals, request);
    SCOPED_TRACE(payload);
    auto read = read_remote_request(payload);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(call_of(*read).index(), request.index());
    EXPECT_EQ(command_text(call_of(*read)), command_text(request));
    EXPECT_EQ(globals_text(read->globals), globals_text(globals));
  }
}

// The variant's name and tag, in whichever table it stands.
std::pair<std::string_view, int> row_of(const RemoteCommand& command) {
  // The name comes back as a view, and the caller still prints it after the request has been moved
  // from, so it must refer to the table's text and not to the command.
  if (const auto* call = std::get_if<CallRequest>(&command))
    return {call_row(*call).variant, call_row(*call).tag};
  const auto& unserved = std::get<UnservedRequest>(command);
  return {unserved_row(unserved).variant, unserved_row(unserved).tag};
}

// Takes the request by value because the globals and the command are both moved into the message.
// The visit hands over the alternative actually held, so calls of the table and unserved requests
// take the same path.
std::string payload_of(RemoteRequest request) {
  auto frame = std::visit(
      [&](auto&& command) {
        return serialize_remote_message(
            make_remote_message(std::move(request.globals), std::move(command)));
      },
      std::move(request.command));
  EXPECT_TRUE(frame);
  if (!frame) return {};
  return std::string(frame->begin() + 6, frame->end());
}

// Requests with random fields, written by the standard library of another language from
// field tables of its own, in tag order: every variant reads, under its tag, and the client
// writes it back byte for byte. Nothing of a request is printed (its globals hold tokens).
TEST(RequestReader, EveryVariantReadsAndWritesAsAnIndependentWriterDoes) {
  // The shell answers non-zero when it cannot find python3; the test is then skipped, not failed.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 is not installed";
  // The 4 belongs with the factor in the line count checked after the loop: the output has to hold
  // four passes over the tags. Change both together.
  const std::string command =
      "python3 " + std::string(QM_TEST_DATA_DIR) + "/request_writer.py 2026 4";
  // One request a line; the last line's end is given back.
  const std::string all = testing_support::shell_output(command) + "\n";
  std::size_t line_no = 0;
  std::set<int> tags;
  for (std::size_t at = 0; at < all.size(); ++line_no) {
    // The newline put back above ends the last line too, so this search succeeds on each pass;
    // without it the final request would stop the test here.
    const std::size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    const int tag = static_cast<int>(line_no % kRemoteCommandCount);
    auto read = read_remote_request(line);
    ASSERT_TRUE(read) << "request " << line_no << " (tag " << tag << ") does not read";
    const auto [variant, read_tag] = row_of(read->command);
    EXPECT_EQ(read_tag, tag) << variant;
    tags.insert(read_tag);
    const std::string written = payload_of(std::move(*read));
    if (written != line) {
      // Finds the first differing byte, so that the failure can name a place without showing the
      // request. If one text is the beginning of the other, this is the length of the shorter one.
      std::size_t diff = 0;
      while (diff < written.size() && diff < line.size() && written[diff] == line[diff]) ++diff;
      ADD_FAILURE() << variant << " is written otherwise from byte " << diff << " of "
                    << line.size();
    }
  }
  // Guards against output that ends early: lines that were never written cannot fail in the loop.
  // The set of tags shows in addition that no variant was left out.
  EXPECT_EQ(line_no, 4 * kRemoteCommandCount);
  EXPECT_EQ(tags.size(), kRemoteCommandCount);
}

// The command comes before the globals here, and unknown keys stand at three depths: in the
// arguments, beside the command and in the globals. The known fields after or beside them must
// still arrive.
TEST(RequestReader, MembersInEitherOrderAndUnknownKeysSkipped) {
  auto read = read_remote_request(
      R"( {"command":{"BranchList":{"extra":[1,{"x":null}],"archived":1}},"note":{"a":[]},)"
      R"("globals":{"identity":"x","future_flag":7}} )");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->globals.identity, "x");
  ASSERT_TRUE(std::holds_alternative<VornBranchListArgs>(call_of(*read)));
  EXPECT_TRUE(std::get<VornBranchListArgs>(call_of(*read)).archived);
}

TEST(RequestReader, MalformedRequestsFailWithAPlacedText) {
  // Columns count the bytes read when the error is raised, starting at 1. In the row with the
  // variant `Nope`, the text up to and including the second opening brace takes 12 bytes and the
  // quoted name 6 more, hence column 18. An empty input has read nothing and reports column 0.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct VornRemoteMessage at line 1 column 0"},
      {R"({"globals":{}})", "missing field `command` at line 1 column 14"},
      {R"({"command":{"Nope":{}}})", "unknown variant `Nope` at line 1 column 18"},
      {R"({"command":{"LayerList":{}}})", "missing field `globals` at line 1 column 28"},
      {R"({"globals":{},"command":{"StorageClose":{"handle":{}}}})",
       "missing field `handle_id` at line 1 column 52"},
      {R"({"globals":{},"command":{"StorageGet":{"handle":{"handle_id":1},"items":[{"id":1,)"
       R"("partition":"00","address":"","offset":0,"length":0,"streaming":0,"local_cache":0}]}}})",
       "Invalid string length at line 1 column 97"},
      {R"({"globals":{},"command":{"StorageMutableList":{"handle":{"handle_id":1},"items":[{"id":1,)"
       R"("partition":"00000000000000000000000000000000","key_type":"typed"}]}}})",
       "unknown variant `typed`, expected one of `untyped`, `branchMetadata`, `branchId`, "
       "`branchLatestPointer`, `repositoryMetadata`, `repositoryId`, `instance`, `resolve` "
       "at line 1 column 154"},
      {R"({"globals":{},"command":{"StoragePut":{"handle":{"handle_id":1},"items":[{"id":1,)"
       R"("partition":"00000000000000000000000000000000","context":)"
       R"("00000000000000000000000000000000","data":[1,256],"remote_write":0,"local_cache":0,)"
       R"("fixed_size_chunk":0}]}}})",
       "invalid value: integer `256`, expected u8 at line 1 column 186"},
      {R"({"globals":{},"command":{"RevisionTreeMetadataSet":{"batch_id":1,"handle":{"handle_id":1},)"
       R"("entries":[{"entry_id":1,"key":"k","value":{"data":"AQ","tagName":"binary"}}]}}})",
       "Invalid input length: 2 at line 1 column 164"},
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
  // The whole text is compared, so a change in wording or in the place of an error shows up here.
  for (const auto& [text, want] : cases) {
    auto read = read_remote_request(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), want) << text;
  }
}

TEST(RequestReader, NestingBeyondTheBoundIsRefused) {
  // The brackets balance, so depth is all that differs between the two inputs: 2 + 125 = 127
  // levels read, 2 + 126 = 128 do not. The arrays stand under a key the globals do not know, which
  // shows that the bound also holds for values that are skipped.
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
  // A fixed seed gives the same inputs on each run, so a failure can be repeated. mutate_text
  // draws from the same generator, so a change in how much it draws alters the rounds after it.
  std::mt19937 rng(4711);
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string m = testing_support::mutate_text(seeds[rng() % seeds.size()], rng);
    auto got = read_remote_request(m);
    if (got) {
      ++read;
      // What reads is a request of the table, and writes again.
      EXPECT_FALSE(command_text(got->command).empty());
    } else {
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << m << " -> " << got.error();
    }
  }
  // Keeps the test from passing on failures alone: if nearly all mutations were refused, the
  // branch that writes a request again would hardly run.
  EXPECT_GT(read, 100);
}

}  // namespace
}  // namespace vorn
