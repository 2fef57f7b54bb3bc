// The repository and revision service handles against the scripted loopback server: the
// exact request bytes, the reply conversions, the frame's retries and the log records.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "support.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/repository_client.hpp"
#include "vorn-transport/revision_client.hpp"

namespace vt = vorn::transport;
namespace es = vorn::error_set;
using vorn::testing::Reply;
using vorn::testing::ScriptedServer;
using namespace std::chrono_literals;
using vt::test::bytes_of;

namespace {

// Method names are appended directly to these prefixes, so the trailing slash belongs to them. The
// full path is the key under which the scripted server is given its replies and hands back the
// calls it recorded.
const std::string kRepo = "/vorn.repository.v1.RepositoryService/";
const std::string kRev = "/vorn.revision.v1.RevisionService/";

// Sixteen consecutive byte values from `start`: seq16(0x40) is 40 41 ... 4f. Since neighbouring
// bytes differ, a shifted, reversed or cut id shows up in a comparison, which a constant fill
// would hide.
std::array<std::uint8_t, 16> seq16(int start) {
  std::array<std::uint8_t, 16> a{};
  for (int i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}
// The 32-byte counterpart of seq16. Tests choose starts whose ranges do not meet, for example 0x20
// (20 to 3f) and 0x60 (60 to 7f), so that two swapped hashes cannot compare equal.
es::Hash seq32(int start) {
  es::Hash h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(start + i);
  return h;
}
// Builds the string from pointer and length, so zero bytes inside an id or hash are kept and do
// not end the text.
std::string raw(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
std::string raw(const es::Hash& h) { return raw(h.bytes); }

// A length-delimited field.
std::string ld(int field, const std::string& body) {
  // The tag is one byte, field number shifted left by three plus wire type 2, so `field` must stay
  // at 15 or below: field 6 gives 0x32 and field 15 gives 0x7A, while 16 would need a second tag
  // byte.
  std::string out(1, static_cast<char>(field << 3 | 2));
  std::size_t n = body.size();
  // The length is a base-128 varint, low seven bits first, with the high bit set on every byte but
  // the last. A body of 200 bytes gets C8 01; one of up to 127 bytes skips the loop and gets a
  // single length byte.
  for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
  out += static_cast<char>(n);
  return out + body;
}
// Writes tag and value as one byte each, so `field` must be at most 15 and `v` below 0x80; a
// larger value would read as the start of a longer varint. varint_field(2, 7) is 10 07.
std::string varint_field(int field, std::uint8_t v) {
  return std::string(1, static_cast<char>(field << 3)) + std::string(1, static_cast<char>(v));
}

// A reply that carries no message at all. It differs from Reply::ok(""), whose message is present
// but empty and decodes to default values; the client reports this one as "Missing response
// message."
Reply no_message() {
  Reply r;
  r.no_message = true;
  return r;
}

// Installs an authorization exchange with two fixed texts for the length of a scope. The first
// text ends up as the token of repository calls, the second as that of revision calls. Tests
// declare it ahead of their handles, so it is destroyed after them.
class ExchangeGuard {
 public:
  ExchangeGuard(std::string first, std::string second) {
    exchange_ = std::make_shared<Fixed>(std::move(first), std::move(second));
    vt::set_authorization_exchange(exchange_);
  }
  // The exchange is set through a free function and not on a handle, so it has to be taken out
  // again or the texts would still be in place for the tests that follow.
  ~ExchangeGuard() { vt::set_authorization_exchange(nullptr); }

 private:
  struct Fixed final : vt::AuthorizationExchange {
    Fixed(std::string a, std::string b) : texts{std::move(a), std::move(b)} {}
    // Request and credentials are ignored: however often the exchange runs, the texts stay the
    // same. A test that needs to tell one run from the next uses CountingTokens instead.
    vt::AuthorizationTexts exchange(const vt::AuthorizationRequest&,
                                    const vt::CredentialsSnapshot&) override {
      return texts;
    }
    vt::AuthorizationTexts texts;
  };
  std::shared_ptr<Fixed> exchange_;
};

// Gives each test its own scripted server and makes handles connected to it. A test sets replies
// on the server, runs operations through await_call, then reads back what the server recorded.
// Recorded calls pile up within a test, so later checks index them or subtract an earlier count.
class Handles : public vt::test::SeamsFixture {
 protected:
  std::shared_ptr<vt::SharedChannel> open() {
    auto ch = vt::open_shared_channel({}, server.address(), false);
    EXPECT_TRUE(ch) << ch.error().to_string();
    return *ch;
  }
  // The repository given here does not appear in the request bodies; it travels in the metadata of
  // the handle's calls. The default reads 404142...4f in hex, which the log test expects in its
  // records.
  vt::RevisionServiceHandle revision(vt::RepositoryId repository = seq16(0x40)) {
    return vt::RevisionServiceHandle(open(), "auth", "me", vt::ConnectionCredentials::create(),
                                     repository);
  }
  vt::RepositoryServiceHandle repository() {
    return vt::RepositoryServiceHandle(open(), "auth", "me", vt::ConnectionCredentials::create());
  }
  // Returns the body of the i-th recorded call of `method`. With too few calls it records a
  // failure and returns an empty string in place of reading past the end. That failure matters
  // where the expected body is itself empty, as with the list operations: the comparison alone
  // would pass.
  std::string body(const std::string& method, std::size_t i = 0) {
    auto calls = server.calls(method);
    EXPECT_GT(calls.size(), i);
    return calls.size() > i ? calls[i].body : std::string();
  }
  ScriptedServer server;
};

}  // namespace

// Each operation is awaited and the body the server recorded is compared with bytes put together
// by ld and varint_field, not by the client's own encoder. The sizes checked beside them are
// worked out by hand, as a second guard against a mistake shared by helper and client.
TEST_F(Handles, RequestBytesOfEveryOperation) {
  auto rev = revision();
  auto repo = repository();
  auto id = seq16(0x00);
  auto sig = seq32(0x20);
  auto other = seq32(0x60);
  // These four operations fail on a reply that lacks its branch or repository, so they get one
  // holding an empty message in field 1 (0A 00). The operations left without a scripted reply
  // accept what the server sends by default.
  server.set_default(kRev + "BranchGet", Reply::ok(ld(1, "")));
  server.set_default(kRev + "BranchCreate", Reply::ok(ld(1, "")));
  server.set_default(kRepo + "RepositoryCreate", Reply::ok(ld(1, "")));
  server.set_default(kRepo + "RepositoryGet", Reply::ok(ld(1, "")));

  ASSERT_TRUE(vt::await_call(repo.repository_metadata_get(id)));
  EXPECT_EQ(body(kRepo + "RepositoryMetadataGet"), ld(1, raw(id)));
  ASSERT_TRUE(vt::await_call(repo.repository_metadata_set(id, sig, other)));
  EXPECT_EQ(body(kRepo + "RepositoryMetadataSet"),
            ld(1, raw(id)) + ld(2, raw(sig)) + ld(3, raw(other)));
  // 18 bytes for the id (tag, length, 16) and 34 for each of the two hashes (tag, length, 32): 18
  // + 34 + 34 = 86.
  EXPECT_EQ(body(kRepo + "RepositoryMetadataSet").size(), 86u);
  // The id wins when both are given: the name "ignored" must not show up in the body. Without an
  // id the name goes out as field 2, and an empty name is still written, as 12 00, so the server
  // sees a query by name and not an empty request.
  ASSERT_TRUE(vt::await_call(repo.repository_get(id, "ignored")));
  ASSERT_TRUE(vt::await_call(repo.repository_get(std::nullopt, "main")));
  ASSERT_TRUE(vt::await_call(repo.repository_get(std::nullopt, "")));
  EXPECT_EQ(body(kRepo + "RepositoryGet", 0), ld(1, raw(id)));
  EXPECT_EQ(body(kRepo + "RepositoryGet", 1), bytes_of({0x12, 4}) + "main");
  EXPECT_EQ(body(kRepo + "RepositoryGet", 2), bytes_of({0x12, 0}));
  // Of the empty texts only the last is written, as field 6 with length zero (32 00); empty name,
  // description and field 5 are left out. That makes 18 + 18 + 2 = 38 bytes. The next create fills
  // every text and so pins the field numbers 2, 3, 5 and 6.
  ASSERT_TRUE(vt::await_call(repo.repository_create({id, "", "", seq16(0x10), "", ""})));
  EXPECT_EQ(body(kRepo + "RepositoryCreate"),
            ld(1, raw(id)) + ld(4, raw(seq16(0x10))) + bytes_of({0x32, 0}));
  EXPECT_EQ(body(kRepo + "RepositoryCreate").size(), 38u);
  ASSERT_TRUE(vt::await_call(repo.repository_create({id, "n", "d", seq16(0x10), "b", "c"})));
  EXPECT_EQ(
      body(kRepo + "RepositoryCreate", 1),
      ld(1, raw(id)) + ld(2, "n") + ld(3, "d") + ld(4, raw(seq16(0x10))) + ld(5, "b") + ld(6, "c"));
  // A default id is sent as sixteen zero bytes; it is not treated as an empty field and dropped.
  ASSERT_TRUE(vt::await_call(repo.repository_delete(vt::RepositoryId{})));
  EXPECT_EQ(body(kRepo + "RepositoryDelete"), ld(1, std::string(16, '\0')));
  ASSERT_TRUE(vt::await_call(repo.repository_list()));
  EXPECT_EQ(body(kRepo + "RepositoryList"), "");

  // A false flag is left out and a true one is written as 1: 18 01 for the first flag (field 3),
  // 20 01 for the second (field 4). The third push sets only the second flag, so a swap of the two
  // would be noticed. Without flags the body is 18 + 34 = 52 bytes.
  ASSERT_TRUE(vt::await_call(rev.branch_push(id, sig, false, false)));
  ASSERT_TRUE(vt::await_call(rev.branch_push(id, sig, true, true)));
  ASSERT_TRUE(vt::await_call(rev.branch_push(id, sig, false, true)));
  auto push = ld(1, raw(id)) + ld(2, raw(sig));
  EXPECT_EQ(body(kRev + "BranchPush", 0), push);
  EXPECT_EQ(push.size(), 52u);
  EXPECT_EQ(body(kRev + "BranchPush", 1), push + bytes_of({0x18, 1, 0x20, 1}));
  EXPECT_EQ(body(kRev + "BranchPush", 2), push + bytes_of({0x20, 1}));

  // A BranchPoint lists the revision before the branch, whereas on the wire the branch is field 1
  // and the revision field 2. The expected entries below are built in wire order, and the two
  // points differ so that their order in the stack is checked too.
  std::vector<vt::BranchPoint> stack{{sig, seq16(0x30)}, {other, seq16(0x50)}};
  ASSERT_TRUE(vt::await_call(rev.branch_create({id, "", "", "", stack})));
  auto entry0 = ld(1, raw(seq16(0x30))) + ld(2, raw(sig));
  // An entry is 18 + 34 = 52 bytes, and its own tag and length inside the request add two more.
  EXPECT_EQ(entry0.size() + 2, 54u);
  EXPECT_EQ(body(kRev + "BranchCreate"), ld(1, raw(id)) + bytes_of({0x1A, 0}) + ld(5, entry0) +
                                             ld(5, ld(1, raw(seq16(0x50))) + ld(2, raw(other))));
  // The arguments run name, category, creator, but the creator is field 3 and the category field
  // 4. The create before this one shows that an empty creator is still sent (1A 00), while an
  // empty name and category are left out.
  ASSERT_TRUE(vt::await_call(rev.branch_create({id, "feature", "cat", "me", {}})));
  EXPECT_EQ(body(kRev + "BranchCreate", 1),
            ld(1, raw(id)) + ld(2, "feature") + ld(3, "me") + ld(4, "cat"));

  server.set_default(kRev + "RevisionList", Reply::ok(""));
  // A query by branch is a message nested in field 1, and its number is left out when zero and
  // written as 10 07 for seven. A query by signature is the bare hash in field 2, so the two kinds
  // never share a field.
  ASSERT_TRUE(vt::await_call(rev.revision_list(vt::ByBranchNumber{id, 0})));
  ASSERT_TRUE(vt::await_call(rev.revision_list(vt::ByBranchNumber{id, 7})));
  ASSERT_TRUE(vt::await_call(rev.revision_list(vt::BySignature{sig})));
  EXPECT_EQ(body(kRev + "RevisionList", 0), ld(1, ld(1, raw(id))));
  EXPECT_EQ(body(kRev + "RevisionList", 1), ld(1, ld(1, raw(id)) + varint_field(2, 7)));
  EXPECT_EQ(body(kRev + "RevisionList", 2), ld(2, raw(sig)));

  ASSERT_TRUE(vt::await_call(rev.branch_get(id, "main")));
  // With neither id nor name the request still goes out, carrying an empty name (12 00). This
  // differs from repository_get, which refuses such a query before sending anything.
  ASSERT_TRUE(vt::await_call(rev.branch_get(std::nullopt, std::nullopt)));
  EXPECT_EQ(body(kRev + "BranchGet", 0), ld(1, raw(id)));
  EXPECT_EQ(body(kRev + "BranchGet", 1), bytes_of({0x12, 0}));
  ASSERT_TRUE(vt::await_call(rev.branch_delete(id)));
  EXPECT_EQ(body(kRev + "BranchDelete"), ld(1, raw(id)));
  ASSERT_TRUE(vt::await_call(rev.branch_metadata_get(vt::BranchKey{})));
  EXPECT_EQ(body(kRev + "BranchMetadataGet"), ld(1, std::string(16, '\0')));
  ASSERT_TRUE(vt::await_call(rev.branch_metadata_set(id, es::Hash{}, es::Hash{})));
  // Default hashes are written in full as well, which gives the same 18 + 34 + 34 bytes as for
  // real ones.
  EXPECT_EQ(body(kRev + "BranchMetadataSet").size(), 86u);
  ASSERT_TRUE(vt::await_call(rev.branch_list()));
  EXPECT_EQ(body(kRev + "BranchList"), "");
}

// Checks the metadata of three calls side by side: a revision handle with a repository, one with
// the default repository, and a repository handle. Each kind of handle must pick its own token,
// and only the first call may name a repository.
TEST_F(Handles, MetadataCarriesTheTokenAndTheRepositoryOfRevisionCallsOnly) {
  ExchangeGuard tokens("repo-token", "rev-token");
  auto rev = revision(seq16(0x40));
  // An all-zero repository counts as none: neither of the two repository keys is sent, rather than
  // sixteen zero bytes under each.
  auto zero = revision(vt::RepositoryId{});
  auto repo = repository();
  ASSERT_TRUE(vt::await_call(rev.branch_metadata_get(seq16(1))));
  ASSERT_TRUE(vt::await_call(zero.branch_metadata_get(seq16(1))));
  ASSERT_TRUE(vt::await_call(repo.repository_metadata_get(seq16(1))));
  auto rev_calls = server.calls(kRev + "BranchMetadataGet");
  ASSERT_EQ(rev_calls.size(), 2u);
  auto value = [](const vorn::testing::RecordedCall& c, const std::string& key) {
    auto it = c.metadata.find(key);
    return it == c.metadata.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(value(rev_calls[0], "authorization"), "Bearer rev-token");
  EXPECT_EQ(value(rev_calls[0], "vorn-partition-bin"), raw(seq16(0x40)));
  EXPECT_EQ(value(rev_calls[0], "hvc-repository-id-bin"), raw(seq16(0x40)));
  EXPECT_EQ(rev_calls[1].metadata.count("vorn-partition-bin"), 0u);
  EXPECT_EQ(rev_calls[1].metadata.count("hvc-repository-id-bin"), 0u);
  auto repo_call = server.calls(kRepo + "RepositoryMetadataGet").at(0);
  EXPECT_EQ(value(repo_call, "authorization"), "Bearer repo-token");
  EXPECT_EQ(repo_call.metadata.count("vorn-partition-bin"), 0u);
}

TEST_F(Handles, IllegalTokenIsRefusedUnsentAndNeverLogged) {
  // The byte 0x80 cannot stand in a text metadata value, so building the metadata fails before the
  // call leaves. Only the second text is bad; the empty first one is used further down for a
  // repository call.
  ExchangeGuard tokens("", "bad\x80token");
  vt::test::LogCapture logs;
  auto rev = revision();
  auto got = vt::await_call(rev.branch_push(seq16(0), seq32(0), false, false));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), es::Kind::Internal);
  EXPECT_NE(got.error().to_string().find("failed to parse metadata value"), std::string::npos);
  // The error must say that a metadata value did not parse without quoting the value, since errors
  // end up in output and logs.
  EXPECT_EQ(got.error().to_string().find("bad"), std::string::npos);
  EXPECT_TRUE(server.calls(kRev + "BranchPush").empty());
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("token"), std::string::npos);
  // An empty token sends no authorization at all.
  auto repo = repository();
  ASSERT_TRUE(vt::await_call(repo.repository_list()));
  EXPECT_EQ(server.calls(kRepo + "RepositoryList").at(0).metadata.count("authorization"), 0u);
}

// Runs decode_push_reply directly on hand-built bytes, without the server, to pin how lenient it
// is: overlong hashes are cut, unknown fields skipped and repeated fields overwritten, whereas
// short hashes, wrong wire types, broken text and cut-off input are refused as Internal.
TEST_F(Handles, PushRepliesAndTheirMends) {
  auto sig = seq32(0x20);
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    // Absent and empty are different answers here: nothing when field 4 is missing, an empty
    // string when it is present with length zero.
    std::optional<std::string> message;
    es::Hash signature;
    std::uint64_t number;
    bool merged;
    const char* error_part;
  };
  // A signature of 40 bytes, eight more than a hash holds. The decoder keeps the first 32 and
  // drops the rest.
  std::string s40 = raw(sig) + std::string(8, 'z');
  // The unknown fields all use number 5, once per wire type: varint, eight fixed bytes (tag 29),
  // length-delimited, four fixed bytes (tag 2D) and a group (2B to 2C). The number 9 placed after
  // them is read correctly only if each was skipped by its exact length. In "truncated", 0A 20
  // announces 32 bytes and only two follow.
  Case cases[] = {
      {"empty", "", true, std::nullopt, {}, 0, false, ""},
      {"exact", ld(1, raw(sig)) + varint_field(2, 5), true, std::nullopt, sig, 5, false, ""},
      {"long", ld(1, s40), true, std::nullopt, sig, 0, false, ""},
      {"short is refused",
       ld(1, raw(sig).substr(0, 31)),
       false,
       {},
       {},
       0,
       false,
       "BranchPushResponse.revision_signature"},
      {"empty message kept", ld(4, ""), true, std::string(), {}, 0, false, ""},
      {"merged as 2", varint_field(3, 2), true, std::nullopt, {}, 0, true, ""},
      {"merged wrong wire type",
       ld(3, "x"),
       false,
       {},
       {},
       0,
       false,
       "BranchPushResponse.fast_forward_merged"},
      {"unknown fields of every wire type",
       varint_field(5, 1) + bytes_of({0x29, 1, 2, 3, 4, 5, 6, 7, 8}) + ld(5, "abc") +
           bytes_of({0x2D, 1, 2, 3, 4}) + bytes_of({0x2B, 0x08, 0x01, 0x2C}) + varint_field(2, 9),
       true,
       std::nullopt,
       {},
       9,
       false,
       ""},
      {"bad utf-8", ld(4, "\xFF"), false, {}, {}, 0, false, "BranchPushResponse.message"},
      {"truncated",
       bytes_of({0x0A, 0x20, 1, 2}),
       false,
       {},
       {},
       0,
       false,
       "BranchPushResponse.revision_signature"},
      {"repeated field keeps the last",
       ld(4, "a") + ld(4, "b"),
       true,
       std::string("b"),
       {},
       0,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = vt::decode_push_reply(c.reply);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().to_string());
    if (!c.ok) {
      EXPECT_EQ(got.error().kind(), es::Kind::Internal);
      EXPECT_NE(got.error().to_string().find(c.error_part), std::string::npos)
          << got.error().to_string();
      // A refused reply holds no value, so the field comparisons below must not be reached.
      continue;
    }
    EXPECT_EQ(got->message, c.message);
    EXPECT_EQ(got->revision_signature, c.signature);
    EXPECT_EQ(got->revision_number, c.number);
    EXPECT_EQ(got->fast_forward_merged, c.merged);
  }
  // A refusal that names the very signature sent is the reply of an earlier send of this push.
  vt::BranchPushResult refused{std::nullopt, sig, 0, false};
  EXPECT_TRUE(vt::push_already_applied(refused, sig));
  EXPECT_FALSE(vt::push_already_applied(refused, seq32(1)));
  // A matching signature is not enough: once the reply also carries a nonzero revision number, it
  // no longer counts as the sign of an earlier send.
  refused.revision_number = 3;
  EXPECT_FALSE(vt::push_already_applied(refused, sig));
}

// Covers the branch message in its three wrappings: list item, get reply and create reply. All of
// them put the branch in field 1, but they differ when it is missing: a list item yields nothing
// without an error, while get and create fail.
TEST_F(Handles, BranchRepliesIdsHashesAndErrors) {
  auto id = seq16(0x10);
  auto latest = seq32(0x30);
  auto point = ld(1, raw(seq16(1))) + ld(2, raw(seq32(2)));
  auto branch = ld(1, raw(id)) + ld(2, "main") + ld(3, "me") + ld(4, "cat") + varint_field(5, 9) +
                ld(6, raw(latest)) + ld(9, point) + ld(9, point) + ld(9, point);
  auto entry = vt::decode_branch_list_item(ld(1, branch));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->id, id);
  EXPECT_EQ((*entry)->name, "main");
  EXPECT_EQ((*entry)->category, "cat");
  EXPECT_EQ((*entry)->creator, "me");
  EXPECT_EQ((*entry)->created, 9u);
  EXPECT_EQ((*entry)->latest, latest);
  ASSERT_EQ((*entry)->stack.size(), 3u);
  EXPECT_EQ((*entry)->stack[2], (vt::BranchPoint{seq32(2), seq16(1)}));
  // An empty list item decodes without error to no entry. The stream test relies on this: such
  // messages are skipped and do not end the list.
  auto none = vt::decode_branch_list_item("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // branch_get: an empty branch takes the requested id; the deleted flag passes through.
  auto empty = vt::decode_branch_get_reply(ld(1, ""), id);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, id);
  EXPECT_EQ(empty->latest, es::Hash{});
  // With no requested id to fall back on, a branch that carries no id keeps the default one.
  auto by_name = vt::decode_branch_get_reply(ld(1, varint_field(7, 1)), std::nullopt);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->id, vt::BranchKey{});
  EXPECT_TRUE(by_name->deleted);
  // An id sent as sixteen zero bytes is handled like a missing one and replaced by the requested
  // id.
  auto zero_id = vt::decode_branch_get_reply(ld(1, ld(1, std::string(16, '\0'))), id);
  ASSERT_TRUE(zero_id);
  EXPECT_EQ(zero_id->id, id);
  // Overlong values are cut, not refused: 20 bytes give a 16-byte id and 34 bytes a 32-byte hash.
  // One byte too few is an error, as the table of bad replies shows.
  auto longer = vt::decode_branch_get_reply(
      ld(1, ld(1, raw(id) + "abcd") + ld(6, raw(latest) + "xy")), std::nullopt);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->id, id);
  EXPECT_EQ(longer->latest, latest);
  // Two branch fields merge field by field.
  auto merged =
      vt::decode_branch_get_reply(ld(1, ld(1, raw(id))) + ld(1, ld(6, raw(latest))), std::nullopt);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->id, id);
  EXPECT_EQ(merged->latest, latest);

  struct Bad {
    std::string reply;
    const char* text;
  };
  // Each text gives the path to the offending field, outer message first, so a nested fault names
  // every level down to BranchPoint.branch_id. The cases cover a missing branch, hashes and ids
  // short by one byte, wrong wire types at each level, and a name that ends inside a UTF-8
  // sequence.
  Bad bad[] = {
      {"", "BranchGet response missing branch"},
      {ld(1, ld(1, raw(id).substr(0, 15))), "BranchGetResponse.branch: Branch.id"},
      {ld(1, ld(6, raw(latest).substr(0, 31))), "BranchGetResponse.branch: Branch.latest"},
      {ld(1, ld(7, "x")), "BranchGetResponse.branch: Branch.deleted"},
      {ld(1, varint_field(9, 1)), "BranchGetResponse.branch: Branch.stack"},
      {ld(1, ld(9, ld(1, "short"))),
       "BranchGetResponse.branch: Branch.stack: BranchPoint.branch_id"},
      {ld(1, ld(2, "\xC3")), "BranchGetResponse.branch: Branch.name"},
      {varint_field(1, 0), "BranchGetResponse.branch"},
  };
  for (const auto& b : bad) {
    auto got = vt::decode_branch_get_reply(b.reply, id);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().kind(), es::Kind::Internal);
    EXPECT_NE(got.error().to_string().find(b.text), std::string::npos) << got.error().to_string();
  }
  // Nesting past 100 levels of unknown groups is refused.
  std::string deep;
  // Opens 101 groups of field 5 and closes them again. The bytes are therefore balanced, and a
  // complete branch stands before them, which leaves the depth as the only reason to refuse the
  // reply.
  for (int i = 0; i < 101; ++i) deep += bytes_of({0x2B});
  for (int i = 0; i < 101; ++i) deep += bytes_of({0x2C});
  EXPECT_FALSE(vt::decode_branch_get_reply(ld(1, "") + deep, id));

  // The create reply is reduced to the branch's latest hash; its eight surplus bytes are cut off
  // like those of the other hashes.
  auto created = vt::decode_branch_create_reply(ld(1, ld(6, raw(latest) + "12345678")));
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, latest);
  auto missing = vt::decode_branch_create_reply(varint_field(2, 1));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("BranchCreate response missing branch"),
            std::string::npos);
}

TEST_F(Handles, RepositoryAndRevisionListReplies) {
  auto id = seq16(0x10);
  auto meta = seq32(0x30);
  // The result keeps only name, id and metadata hash. Field 7 is still checked although its value
  // is not kept: given as text, it makes the next reply fail. Field 15 is unknown and skipped.
  auto repo = vt::decode_repository_reply(
      ld(1, ld(1, raw(id)) + ld(2, "r") + varint_field(7, 3) + ld(8, raw(meta)) + ld(15, "x")),
      "RepositoryGetResponse");
  ASSERT_TRUE(repo && *repo);
  EXPECT_EQ(**repo, (vt::RemoteRepository{"r", id, meta}));
  // The second argument only names the message at the head of error texts, which lets several
  // replies of the same shape share one decoder.
  auto wrong = vt::decode_repository_reply(ld(1, ld(7, "x")), "RepositoryDeleteResponse");
  ASSERT_FALSE(wrong);
  EXPECT_NE(
      wrong.error().to_string().find("RepositoryDeleteResponse.repository: Repository.created"),
      std::string::npos)
      << wrong.error().to_string();
  auto short_id =
      vt::decode_repository_reply(ld(1, ld(1, raw(id).substr(0, 15))), "RepositoryGetResponse");
  ASSERT_FALSE(short_id);
  EXPECT_NE(short_id.error().to_string().find("Repository.id"), std::string::npos);

  struct MetaCase {
    std::string reply;
    bool ok;
    es::Hash hash;
  };
  // No hash at all is a success with the zero hash, 33 bytes are cut to 32, and 31 are refused. In
  // the fifth case a too short value is followed by a good one and the reply is accepted, so the
  // length is judged on the last value and not on each as it is read.
  MetaCase metas[] = {{"", true, {}},
                      {ld(1, raw(meta)), true, meta},
                      {ld(1, raw(meta) + "x"), true, meta},
                      {ld(1, raw(meta).substr(0, 31)), false, {}},
                      {ld(1, "x") + ld(1, raw(meta)), true, meta},
                      {varint_field(1, 1), false, {}}};
  for (const auto& m : metas) {
    auto got = vt::decode_metadata_reply(m.reply, "RepositoryMetadataGetResponse");
    ASSERT_EQ(got.has_value(), m.ok);
    if (got)
      EXPECT_EQ(*got, m.hash);
    else
      EXPECT_NE(got.error().to_string().find("RepositoryMetadataGetResponse.metadata"),
                std::string::npos)
          << got.error().to_string();
  }

  auto item = varint_field(1, 4) + ld(2, raw(meta)) + ld(3, raw(meta)) + ld(4, "st\0te");
  // Only field 2, the forward signature, is present. The backward one must come out as the zero
  // hash, not as an error or a copy of the forward one.
  auto page = vt::decode_revision_list_reply(ld(1, item) + ld(1, item) + ld(2, raw(seq32(1))));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].number, 4u);
  EXPECT_EQ(page->items[0].signature, meta);
  EXPECT_EQ(page->items[0].state, "st");
  EXPECT_EQ(page->signature_forward, seq32(1));
  EXPECT_EQ(page->signature_backward, es::Hash{});
  auto bad_item = vt::decode_revision_list_reply(ld(1, ld(2, "short")));
  ASSERT_FALSE(bad_item);
  EXPECT_NE(bad_item.error().to_string().find("RevisionListResponse.items: RevisionItem.signature"),
            std::string::npos)
      << bad_item.error().to_string();

  // The strategy header's text rule.
  EXPECT_EQ(vt::strategy_header_text("walk back"), "walk back");
  EXPECT_EQ(vt::strategy_header_text("a\tb"), "a\tb");
  // A single character outside the allowed set replaces the whole text with "unknown"; it is not
  // merely dropped. A tab passes, the control character 7F and bytes from 80 up do not.
  EXPECT_EQ(vt::strategy_header_text("a\x7F"), "unknown");
  EXPECT_EQ(vt::strategy_header_text("a\x80"), "unknown");
}

// Repeats the reply rules through real calls, where an operation adds its own reading of an empty
// reply: a metadata set reports no swap, a get reports NotFound and a create reports a missing
// repository. The call counts show which failures happen before anything is sent.
TEST_F(Handles, ReplyConversionsThroughTheServer) {
  auto rev = revision();
  auto repo = repository();
  auto meta = seq32(0x30);
  // Scripted replies are used up in the order given, one per call: the first set gets a hash back,
  // the second an empty reply.
  server.script(kRepo + "RepositoryMetadataSet", Reply::ok(ld(1, raw(meta))));
  server.script(kRepo + "RepositoryMetadataSet", Reply::ok(""));
  auto set = vt::await_call(repo.repository_metadata_set(seq16(0), seq32(0), meta));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (vt::MetadataSwap{true, meta}));
  auto unset = vt::await_call(repo.repository_metadata_set(seq16(0), seq32(0), meta));
  ASSERT_TRUE(unset);
  // Without a hash in the reply the set is still a successful call; the false flag is what tells
  // the caller that no value came back.
  EXPECT_EQ(*unset, (vt::MetadataSwap{false, es::Hash{}}));

  server.script(kRepo + "RepositoryGet", Reply::ok(""));
  auto missing = vt::await_call(repo.repository_get(seq16(0), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), es::Kind::NotFound);
  // Fails on the client's side, so the number of recorded gets stays at the one made before.
  auto neither = vt::await_call(repo.repository_get(std::nullopt, std::nullopt));
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().to_string().find("query: No query parameters specified"),
            std::string::npos);
  EXPECT_EQ(server.calls(kRepo + "RepositoryGet").size(), 1u);
  server.script(kRepo + "RepositoryCreate", Reply::ok(""));
  auto created = vt::await_call(repo.repository_create({}));
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().to_string().find("RepositoryCreate response missing repository"),
            std::string::npos);
  EXPECT_EQ(server.calls(kRepo + "RepositoryCreate").size(), 1u);
  // Text that is not UTF-8 fails unsent.
  auto bad_text = vt::await_call(repo.repository_create({{}, "\xFF", "", {}, "", ""}));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind(), es::Kind::Internal);
  EXPECT_EQ(server.calls(kRepo + "RepositoryCreate").size(), 1u);

  // A missing message must be reported for both kinds of call: the revision list here and a unary
  // one below.
  server.script(kRev + "RevisionList", no_message());
  auto no_reply = vt::await_call(rev.revision_list(vt::BySignature{meta}));
  ASSERT_FALSE(no_reply);
  EXPECT_NE(no_reply.error().to_string().find("Missing response message."), std::string::npos);
  server.script(kRev + "BranchMetadataGet", no_message());
  auto unary_no_message = vt::await_call(rev.branch_metadata_get(seq16(0)));
  ASSERT_FALSE(unary_no_message);
  EXPECT_NE(unary_no_message.error().to_string().find("Missing response message."),
            std::string::npos);
}

// Separates two ways of resending. A lost server leads to a reconnect and a new attempt, three
// sends at most; throttling leads to a back-off on the same channel, sixty resends at most. The
// other statuses tried here are mapped to an error after a single send.
TEST_F(Handles, FrameRetriesAndMapsStatuses) {
  auto rev = revision();
  const std::string push = kRev + "BranchPush";
  struct Case {
    grpc::StatusCode code;
    es::Kind kind;
    std::size_t calls;
  };
  Case cases[] = {{grpc::StatusCode::NOT_FOUND, es::Kind::NotFound, 1},
                  {grpc::StatusCode::UNAUTHENTICATED, es::Kind::Internal, 1},
                  {grpc::StatusCode::PERMISSION_DENIED, es::Kind::NotAuthorized, 1},
                  {grpc::StatusCode::UNAVAILABLE, es::Kind::Disconnected, 3}};
  std::size_t before = 0;
  for (const auto& c : cases) {
    // Set as the default and not scripted once, so each resend meets the same status and the count
    // shows where the client stops.
    server.set_default(push, Reply::status(c.code, "m"));
    auto got = vt::await_call(rev.branch_push(seq16(0), seq32(0), false, false));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    auto now = server.calls(push).size();
    EXPECT_EQ(now - before, c.calls) << static_cast<int>(c.code);
    before = now;
  }
  // A new channel starts at generation 1, so 4 means that all three sends answered with
  // UNAVAILABLE led to a reconnect, the last included.
  EXPECT_EQ(rev.channel()->generation().load(), 4u);  // three reconnects

  // Throttled 60 times: the 61st send succeeds; 61 times: SlowDown.
  server.set_default(push, Reply::ok(ld(1, raw(seq32(5)))));
  for (int i = 0; i < 60; ++i)
    server.script(push, Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED));
  vt::test::LogCapture logs;
  auto got = vt::await_call(rev.branch_push(seq16(1), seq32(2), true, false));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->revision_signature, seq32(5));
  auto calls = server.calls(push);
  // `before` still holds the count from the status cases, so the difference is this push alone:
  // sixty throttled sends and the one that got the default reply.
  ASSERT_EQ(calls.size() - before, 61u);
  EXPECT_EQ(calls[before].body, calls.back().body);
  // One back-off per resend, none before the first send and none after the success.
  EXPECT_EQ(clock_.sleeps().size(), 60u);
  // The record is written once per attempt, and throttled resends stay within one attempt, so 61
  // sends leave a single record. A new attempt after a lost server logs again.
  EXPECT_EQ(logs.count_prefix("Pushing branch: "), 1u);
  // One more refusal than the client will sit out: the sixtieth resend is throttled too, and the
  // call ends with SlowDown.
  for (int i = 0; i < 61; ++i)
    server.script(push, Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED));
  auto slow = vt::await_call(rev.branch_push(seq16(1), seq32(2), true, false));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), es::Kind::SlowDown);
  EXPECT_EQ(rev.channel()->generation().load(), 4u);  // throttling never reconnects
}

// A list is returned whole or not at all. Items received before a failing status are thrown away,
// whether the call is then resent or fails.
TEST_F(Handles, StreamsAreCollectedWholeAndRetriedFromTheStart) {
  auto rev = revision();
  auto repo = repository();
  auto branch = [](int n) { return ld(1, ld(1, raw(seq16(n))) + ld(2, "b" + std::to_string(n))); };
  const std::string list = kRev + "BranchList";
  server.script(list, Reply::messages({branch(1), branch(2), branch(3)},
                                      grpc::StatusCode::RESOURCE_EXHAUSTED));
  // The second stream begins with the branches already seen. Four entries in the result, and not
  // seven, show that the three from the throttled stream were dropped. The empty message among
  // them adds no entry.
  server.script(list, Reply::messages({branch(1), "", branch(2), branch(3), branch(4)}));
  auto got = vt::await_call(rev.branch_list());
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].name, "b1");
  EXPECT_EQ((*got)[3].name, "b4");
  EXPECT_EQ(server.calls(list).size(), 2u);

  // The three good messages do not soften the result: the status at the end decides, and the
  // caller gets only the error.
  server.script(list,
                Reply::messages({branch(1), branch(2), branch(3)}, grpc::StatusCode::NOT_FOUND));
  auto failed = vt::await_call(rev.branch_list());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), es::Kind::NotFound);
  server.script(list, Reply::messages({}));
  auto empty = vt::await_call(rev.branch_list());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A trailers-only failure of a stream.
  server.script(list, Reply::status(grpc::StatusCode::PERMISSION_DENIED));
  auto denied = vt::await_call(rev.branch_list());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), es::Kind::NotAuthorized);

  const std::string repos = kRepo + "RepositoryList";
  auto r = [](const std::string& name) { return ld(1, ld(2, name)); };
  // Entries are neither sorted nor made unique: "a" is listed twice, and only the empty message is
  // left out, so four messages give three entries.
  server.script(repos, Reply::messages({r("a"), r("a"), "", r("b")}));
  auto listed = vt::await_call(repo.repository_list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].name, "a");
  EXPECT_EQ((*listed)[2].name, "b");
  // One message that does not decode fails the whole list, even though the one before it was good.
  server.script(repos, Reply::messages({r("a"), ld(1, ld(7, "x"))}));
  auto undecodable = vt::await_call(repo.repository_list());
  ASSERT_FALSE(undecodable);
  EXPECT_NE(
      undecodable.error().to_string().find("RepositoryListResponse.repository: Repository.created"),
      std::string::npos);
}

// A server that streams small messages without end (empty ones here, which cost the client
// all the same): the reply is refused as oversized once its messages together pass the limit,
// for the branch, revision and repository lists alike, and no list is asked for again.
TEST_F(Handles, AStreamedReplyIsBoundedInAllAndRefusedOnce) {
  // The limit is lowered to 1048576 bytes to keep the test small. The messages below carry no
  // payload, so 40000 of them pass the limit only if each is charged for its own cost, at more
  // than 1048576 / 40000, about 26.2 bytes.
  vt::transport_seams().stream_reply_limit = 1 << 20;
  auto rev = revision();
  auto repo = repository();
  const std::vector<std::string> many(40000, std::string());
  const std::string branches = kRev + "BranchList";
  const std::string revisions = kRev + "RevisionList";
  const std::string repositories = kRepo + "RepositoryList";
  for (const auto& method : {branches, revisions, repositories})
    server.set_default(method, Reply::messages(many));
  struct Failure {
    std::string method;
    std::optional<es::Kind> kind;  // nothing: the whole reply was taken
    std::string text;
  };
  std::vector<Failure> failures;
  // The three lists return different types. This turns each result into the same plain record, so
  // that one loop can check them and a failure in one list does not keep the others from being
  // tried.
  const auto failure = [](const std::string& method, const auto& got) {
    if (got) return Failure{method, std::nullopt, {}};
    return Failure{method, got.error().kind(), got.error().to_string()};
  };
  failures.push_back(failure(branches, vt::await_call(rev.branch_list())));
  failures.push_back(
      failure(revisions, vt::await_call(rev.revision_list(vt::ByBranchNumber{seq16(1), 0}))));
  failures.push_back(failure(repositories, vt::await_call(repo.repository_list())));
  for (const auto& f : failures) {
    SCOPED_TRACE(f.method);
    EXPECT_EQ(f.kind, std::optional(es::Kind::Oversized)) << f.text;
    EXPECT_NE(f.text.find("the limit of 1048576 bytes in all"), std::string::npos) << f.text;
    // A single call shows that Oversized is final: asking again would only stream the same amount
    // once more.
    EXPECT_EQ(server.calls(f.method).size(), 1u);
  }
}

// Compares the complete sequence of messages, so a missing, repeated or reordered record fails.
// The second block repeats two operations with the level raised and expects silence.
TEST_F(Handles, LogRecordsOncePerAttemptAndNoneWhenFiltered) {
  auto rev = revision(seq16(0x40));
  auto id = seq16(0x00);
  std::string repo_hex = "404142434445464748494a4b4c4d4e4f";
  std::string id_hex = "000102030405060708090a0b0c0d0e0f";
  server.set_default(kRev + "BranchGet", Reply::ok(ld(1, "")));
  server.set_default(kRev + "BranchCreate", Reply::ok(ld(1, "")));
  {
    vt::test::LogCapture logs;
    ASSERT_TRUE(vt::await_call(rev.branch_get(id, std::nullopt)));
    // The quote inside the name has to appear escaped in the record, as ma\"in, so that a name
    // cannot be mistaken for the end of its own quoting.
    ASSERT_TRUE(vt::await_call(rev.branch_get(std::nullopt, "ma\"in")));
    ASSERT_TRUE(vt::await_call(rev.branch_create({id, "feature", "", "", {}})));
    std::vector<vt::BranchPoint> stack{{seq32(0x20), seq16(0)}};
    ASSERT_TRUE(vt::await_call(rev.branch_create({id, "f", "", "", stack})));
    ASSERT_TRUE(vt::await_call(rev.branch_push(id, seq32(0x20), false, false)));
    ASSERT_TRUE(vt::await_call(rev.branch_delete(id)));
    ASSERT_TRUE(vt::await_call(rev.branch_metadata_get(id)));
    ASSERT_TRUE(vt::await_call(rev.branch_metadata_set(id, {}, {})));
    // Only this one reply carries the strategy header. The reply is built in a lambda because its
    // headers have to be set after Reply::ok.
    server.script(kRev + "RevisionList", [] {
      auto reply = Reply::ok("");
      reply.headers = {{"x-vorn-revision-list-strategy", "walk back"}};
      return reply;
    }());
    ASSERT_TRUE(vt::await_call(rev.revision_list(vt::BySignature{})));
    // The same call without the header must add no record, which is why the strategy appears only
    // once in the expected list.
    ASSERT_TRUE(vt::await_call(rev.revision_list(vt::BySignature{})));
    // Losing the server makes the list take a second attempt, and each attempt logs its own "List
    // branches"; hence the two equal records at the end.
    server.script(kRev + "BranchList", Reply::status(grpc::StatusCode::UNAVAILABLE));
    ASSERT_TRUE(vt::await_call(rev.branch_list()));
    std::string query =
        "Query branch: id[Some(" + id_hex + ")] / name[None] in repository " + repo_hex;
    std::string z64(64, '0');
    std::vector<std::string> expected = {
        query,
        query + " complete: ID " + id_hex + " latest " + z64 + " metadata " + z64,
        "Query branch: id[None] / name[Some(\"ma\\\"in\")] in repository " + repo_hex,
        "Query branch: id[None] / name[Some(\"ma\\\"in\")] in repository " + repo_hex +
            " complete: ID 00000000000000000000000000000000 latest " + z64 + " metadata " + z64,
        "Creating remote branch feature (" + id_hex + ") with stack []",
        "Creating remote branch f (" + id_hex + ") with stack [BranchPoint { branch: " + id_hex +
            ", revision: 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f }]",
        "Pushing branch: " + id_hex +
            " at 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
        "Deleting remote branch " + id_hex,
        "Getting branch metadata for " + id_hex,
        "Setting branch metadata for " + id_hex,
        "Revision list strategy: walk back",
        "List branches",
        "List branches",
    };
    std::vector<std::string> got;
    // Other targets may log during these calls too; leaving them out keeps the exact comparison to
    // the revision client's own records.
    for (const auto& r : logs.records())
      if (r.target == "vorn_transport::grpc::revision_client") {
        EXPECT_EQ(r.level, vorn::base::kLogInfo);
        got.push_back(r.message);
      }
    EXPECT_EQ(got, expected);
  }
  {
    vt::test::LogCapture logs;
    // The records checked above are all at info level, so a maximum of warn must suppress every
    // one of them. The level is not tied to the block and is set back by hand at its end.
    vorn::base::set_max_log_level(vorn::base::kLogWarn);
    ASSERT_TRUE(vt::await_call(rev.branch_push(id, seq32(0x20), false, false)));
    ASSERT_TRUE(vt::await_call(rev.branch_list()));
    EXPECT_TRUE(logs.records().empty());
    vorn::base::set_max_log_level(vorn::base::kLogInfo);
  }
}

TEST_F(Handles, TwoCallsLosingTheServerReconnectOnce) {
  auto rev = revision();
  const std::string push = kRev + "BranchPush";
  // Both replies are held until the server has both calls, so both are sent on the same generation
  // before either fails. Without the hold, the first could fail and reconnect before the second
  // was sent, and the test would no longer cover two losses at once.
  Reply held = Reply::status(grpc::StatusCode::UNAVAILABLE);
  held.hold = true;
  server.script(push, held);
  server.script(push, held);
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  std::expected<vt::BranchPushResult, vt::TransportError> a, b;
  std::thread ta([&] { a = vt::await_call(rev.branch_push(seq16(1), seq32(1), false, false)); });
  std::thread tb([&] { b = vt::await_call(rev.branch_push(seq16(2), seq32(2), false, false)); });
  while (server.calls(push).size() < 2) std::this_thread::yield();
  server.release_held();
  ta.join();
  tb.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // One reconnect moves the generation from 1 to 2. The call that comes second has to notice that
  // the channel was already replaced and use it; a reconnect of its own would give 3.
  EXPECT_EQ(rev.channel()->generation().load(), 2u);
  // Two failed sends and one resend of each.
  EXPECT_EQ(server.calls(push).size(), 4u);
}

namespace {

// A manual clock that runs `hook` before each sleep (at most `times` times).
class HookClock final : public facilities::runtime::SleepClock {
 public:
  explicit HookClock(std::function<void()> hook, int times = 1)
      : hook_(std::move(hook)), left_(times) {}
  facilities::runtime::Clock::time_point now() const override { return inner_.now(); }
  // The hook runs on the sleeping thread and before the sleep itself, so whatever it sets up is
  // complete when the caller goes on to its next send or reconnect attempt. Once its runs are used
  // up, sleeps go straight to the inner clock.
  bool sleep_for(facilities::runtime::Clock::duration d,
                 const facilities::runtime::CancellationToken& token) override {
    if (left_ > 0) {
      --left_;
      hook_();
    }
    return inner_.sleep_for(d, token);
  }
  // Public so that a test can read how many sleeps were completed.
  facilities::runtime::ManualClock inner_;

 private:
  std::function<void()> hook_;
  int left_;
};

// An exchange whose second text is "t<n>", n counting its runs.
struct CountingTokens final : vt::AuthorizationExchange {
  vt::AuthorizationTexts exchange(const vt::AuthorizationRequest&,
                                  const vt::CredentialsSnapshot&) override {
    // The count is raised before it is used, so the first run yields "t1". The first text stays
    // empty, which leaves repository calls without an authorization.
    return {"", "t" + std::to_string(++runs)};
  }
  // Atomic because a test polls it from one thread while the exchange may run on another.
  std::atomic<int> runs{0};
};

std::string authorization(const vorn::testing::RecordedCall& call) {
  auto it = call.metadata.find("authorization");
  return it == call.metadata.end() ? "<none>" : it->second;
}

}  // namespace

// Dropping a running task must cancel its call and release what it held on the channel. The second
// half proves the release indirectly: it forces a reconnect, which could not finish while a guard
// was still held.
TEST_F(Handles, ATaskDroppedInFlightCancelsItsCallAndFreesTheSlot) {
  auto rev = revision();
  const std::string push = kRev + "BranchPush";
  Reply held = Reply::ok(ld(1, raw(seq32(9))));
  held.hold = true;
  server.script(push, held);
  {
    auto task = rev.branch_push(seq16(1), seq32(1), false, false);
    // Creating the task sends nothing; the work begins with start(). The unstarted task further
    // down depends on the same rule.
    EXPECT_FALSE(task.started());
    task.start();
    while (server.calls(push).size() < 1) std::this_thread::yield();
    // Leaving the scope cancels the call the server still holds and waits for the task.
  }
  // A never-started task runs nothing.
  { auto unstarted = rev.branch_push(seq16(2), seq32(2), false, false); }
  // Still only the first push: the task that was created and dropped without a start never reached
  // the server.
  EXPECT_EQ(server.calls(push).size(), 1u);
  // The read guard is gone: a reconnect can take the slot's write guard.
  server.script(push, Reply::status(grpc::StatusCode::UNAVAILABLE));
  // The scripted UNAVAILABLE makes this push reconnect and then succeed on the default reply. If
  // the dropped task still held its guard, the wait here would not end.
  auto got = vt::await_call(rev.branch_push(seq16(3), seq32(3), false, false));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(rev.channel()->generation().load(), 2u);
  server.release_held();
}

TEST_F(Handles, ATaskDroppedInItsBackOffSendsNoMore) {
  // Sleeps on this clock last until it is advanced, and nothing in this test advances it. The
  // task's back-off can therefore end only by cancellation, which is the case under test.
  facilities::runtime::ManualClock held(facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  vt::transport_seams().clock = &held;
  auto rev = revision();
  const std::string list = kRev + "BranchList";
  // A default rather than a single scripted reply, so any resend would be answered in the same way
  // and show up in the count.
  server.set_default(list, Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED));
  {
    auto task = rev.branch_list();
    task.start();
    while (held.sleepers() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(held.sleepers(), 0u);
  EXPECT_EQ(held.sleep_count(), 0u);  // the wait was cut short, not completed
  EXPECT_EQ(server.calls(list).size(), 1u);
  // The seam points at a clock local to this test, so it is set back to the fixture's clock before
  // that one goes away.
  vt::transport_seams().clock = &clock_;
}

// Drops a task between two reconnect attempts. The abandoned reconnect must neither count as a new
// generation nor be marked as given up, and the next call must be able to reconnect by itself.
TEST_F(Handles, ATaskDroppedWhileReconnectingLeavesTheChannelToOthers) {
  vorn::testing::TcpProxy proxy(server.port());
  facilities::runtime::ManualClock held(facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  vt::transport_seams().clock = &held;
  vt::test::LogCapture logs;
  auto channel =
      vt::open_shared_channel({}, "grpc://127.0.0.1:" + std::to_string(proxy.port()), false);
  ASSERT_TRUE(channel);
  vt::RevisionServiceHandle rev(*channel, "auth", "me", vt::ConnectionCredentials::create(),
                                seq16(0x40));
  const std::string push = kRev + "BranchPush";
  server.script(push, Reply::status(grpc::StatusCode::UNAVAILABLE));
  // Refuse turns away new connections while the open one goes on passing bytes. The push therefore
  // still reaches the server and gets its UNAVAILABLE, and only the reconnect after it is refused.
  proxy.set_mode(vorn::testing::TcpProxy::Mode::Refuse);
  {
    auto task = rev.branch_push(seq16(1), seq32(1), false, false);
    task.start();
    // The first reconnect attempt was refused; the task waits before the second.
    while (held.sleepers() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 1u);
  EXPECT_EQ(logs.count("Reconnect attempts exhausted, giving up"), 0u);
  EXPECT_EQ(rev.channel()->generation().load(), 1u);  // not given up
  proxy.set_mode(vorn::testing::TcpProxy::Mode::Forward);
  server.script(push, Reply::status(grpc::StatusCode::UNAVAILABLE));
  // The clock is still never advanced, so this reconnect has to succeed on its first attempt; a
  // back-off would hang the test. It takes the generation from 1 to 2, with no trace of the
  // abandoned one.
  auto got = vt::await_call(rev.branch_push(seq16(2), seq32(2), false, false));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(rev.channel()->generation().load(), 2u);
  vt::transport_seams().clock = &clock_;
}

TEST_F(Handles, TwoTasksLosingARestartedServerReconnectOnce) {
  auto first = std::make_unique<ScriptedServer>();
  // Read before the server is destroyed, because its replacement has to listen on the same port,
  // the one the proxy passes to.
  const int port = first->port();
  // The clients reach the server through a proxy so that losing it closes the port before
  // any call fails: a server shutting down answers its held calls while it still listens, and
  // a reconnect in that moment would reach the dying server (a second loss, not this case).
  vorn::testing::TcpProxy proxy(port);
  std::unique_ptr<ScriptedServer> second;
  // Tells the hook that the first server is gone. The hook runs on a task's thread and could
  // otherwise try to take the port while the old server still has it.
  std::atomic<bool> first_gone{false};
  // The first reconnect attempt finds the port closed; the server is back before the second.
  HookClock clock([&] {
    while (!first_gone.load()) std::this_thread::yield();
    // The new server must be listening before the proxy forwards again; in the other order a
    // reconnect could get through the proxy and find nobody behind it.
    second = std::make_unique<ScriptedServer>(std::nullopt, port);
    proxy.set_mode(vorn::testing::TcpProxy::Mode::Forward);
  });
  vt::transport_seams().clock = &clock;
  vt::test::LogCapture logs;
  auto channel =
      vt::open_shared_channel({}, "grpc://127.0.0.1:" + std::to_string(proxy.port()), false);
  ASSERT_TRUE(channel);
  vt::RevisionServiceHandle rev(*channel, "auth", "me", vt::ConnectionCredentials::create(),
                                seq16(0x40));
  const std::string push = kRev + "BranchPush";
  Reply held = Reply::ok(ld(1, raw(seq32(9))));
  held.hold = true;
  // Held replies keep both pushes in flight until the server goes away, so both are lost together
  // and neither gets an answer from the first server.
  first->script(push, held);
  first->script(push, held);
  auto a = rev.branch_push(seq16(1), seq32(1), false, false);
  auto b = rev.branch_push(seq16(2), seq32(2), false, false);
  a.start();
  b.start();
  while (first->calls(push).size() < 2) std::this_thread::yield();
  // The server goes away: its port refuses, then the open connections drop.
  proxy.set_mode(vorn::testing::TcpProxy::Mode::Refuse);
  proxy.cut();
  first.reset();
  first_gone = true;
  auto got_a = vt::await_call(a);
  auto got_b = vt::await_call(b);
  ASSERT_TRUE(got_a) << got_a.error().to_string();
  ASSERT_TRUE(got_b) << got_b.error().to_string();
  ASSERT_TRUE(second);
  // Each push is sent once to the new server. With the two calls the first server recorded, that
  // is one resend per task.
  EXPECT_EQ(second->calls(push).size(), 2u);
  EXPECT_EQ(rev.channel()->generation().load(), 2u);
  EXPECT_EQ(logs.count_prefix("Reconnecting to "), 2u);  // attempts 1 and 2 of one reconnect
  // The only completed wait lies between the refused attempt and the successful one. The task that
  // did not reconnect waits for the channel, not on this clock.
  EXPECT_EQ(clock.inner_.sleep_count(), 1u);
  vt::transport_seams().clock = &clock_;
}

// A resend must read the token again and not reuse the metadata built for the first send. The
// order is forced: first send with t1, throttled, refresh to t2 during the back-off, then the
// resend.
TEST_F(Handles, TheTokenIsReadAfreshForEverySend) {
  auto tokens = std::make_shared<CountingTokens>();
  vt::set_authorization_exchange(tokens);
  // The refresher gets a clock of its own, apart from the one used for back-offs, so the hook can
  // let its minute pass in the middle of a retry without waking anything else.
  facilities::runtime::ManualClock refresh(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  vt::transport_seams().refresh_clock = &refresh;
  {
    // Between the throttled send and the resend the refresher's minute passes.
    HookClock clock([&] {
      while (refresh.sleepers() != 1) std::this_thread::yield();
      // The refresher is known to be asleep at this point, so advancing by its 60 seconds wakes
      // it. Advancing earlier could miss the sleep and leave the wait for a second run without an
      // end.
      refresh.advance(60s);
      while (tokens->runs.load() < 2) std::this_thread::yield();
      // The exchange counts its run before the refresher stores its token: that is stored
      // once the refresher sleeps again.
      while (refresh.sleepers() != 1) std::this_thread::yield();
    });
    vt::transport_seams().clock = &clock;
    auto rev = revision();
    const std::string push = kRev + "BranchPush";
    server.script(push, Reply::status(grpc::StatusCode::RESOURCE_EXHAUSTED));
    auto got = vt::await_call(rev.branch_push(seq16(1), seq32(1), false, false));
    ASSERT_TRUE(got) << got.error().to_string();
    auto calls = server.calls(push);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(authorization(calls[0]), "Bearer t1");
    EXPECT_EQ(authorization(calls[1]), "Bearer t2");
    // Only the token changes between the two sends; the request itself is repeated byte for byte.
    EXPECT_EQ(calls[0].body, calls[1].body);
  }
  vt::transport_seams().clock = &clock_;
  // `refresh` is local to this test, so the seam must point at the system clock again before the
  // body returns.
  vt::transport_seams().refresh_clock = &facilities::runtime::system_clock();
  vt::set_authorization_exchange(nullptr);
}
