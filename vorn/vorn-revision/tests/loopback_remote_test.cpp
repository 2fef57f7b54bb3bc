// The stateful loopback remote as the production gRPC clients see it: the storage service
// checks what it takes, the revision service keeps branches and refuses pushes it cannot hold.
#include <gtest/gtest.h>

#include <cstring>

#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/revision_client.hpp"

namespace {

namespace tr = vorn::transport;
namespace st = vorn::storage;
using vorn::testing::LoopbackRemote;

std::array<std::uint8_t, 16> id_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> id{};
  id.fill(b);
  return id;
}

st::IoBytes bytes(std::string_view text) { return st::IoBytes::copy_of(text); }

st::Address address_of(const st::IoBytes& content, std::uint8_t context = 0) {
  st::Address a;
  // The hash depends on the content alone. The same bytes under context 0 and context 9 thus have
  // two addresses with one hash, which the query and copy checks rely on.
  a.hash = st::content_hash(content.span());
  a.context.bytes.fill(context);
  return a;
}

st::Fragment header_of(const st::IoBytes& payload) {
  // Both size fields get the payload's length, since these tests send the bytes just as they are.
  return st::Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()};
}

// A 320-byte state record numbered `number` on `parent`.
st::IoBytes state_record(std::uint64_t number, const st::Hash& parent, std::uint8_t salt) {
  // The number sits at bytes 24 to 31 and the parent's hash at 32 to 63. The salt at byte 300 sets
  // apart records that would otherwise be equal: two records numbered 1 on the zero parent hash
  // differently only through it.
  std::string s(320, '\0');
  std::memcpy(s.data() + 24, &number, 8);
  std::memcpy(s.data() + 32, parent.bytes.data(), 32);
  s[300] = static_cast<char>(salt);
  return bytes(s);
}

class Loopback : public ::testing::Test {
 protected:
  // Registered connections are taken and dropped here and again in TearDown, so that a test does
  // not pick up one left by the test before it.
  void SetUp() override {
    (void)tr::take_registered_connections();
    tr::ConnectOptions options;
    options.repository = repo_;
    options.storage_clients = 2;
    auto c = tr::connect(remote_.address(), options);
    ASSERT_TRUE(c) << c.error().to_string();
    connection_ = *c;
    auto storage = tr::connection_storage_client(*connection_);
    ASSERT_TRUE(tr::connect_or_close(connection_));
    storage = tr::connection_storage_client(*connection_);
    // The client is fetched once more after connect_or_close, and it is this second result that is
    // checked and used.
    ASSERT_TRUE(storage) << storage.error().to_string();
    auto session = (*storage)->open_session({st::Partition(partition()), "test"});
    ASSERT_TRUE(session) << session.error().to_string();
    // A session may be served over several endpoints; one is picked and kept, so that the calls of
    // a test share one endpoint and its session id.
    session_ = (*session)->pick();
    auto revisions = tr::connection_revision_client(connection_, repo_);
    ASSERT_TRUE(revisions) << revisions.error().to_string();
    revisions_ = *revisions;
  }
  // The session and the revision client are released before the connection they were made from,
  // and all of them before the remote, which is destroyed as a member later.
  void TearDown() override {
    session_.reset();
    revisions_.reset();
    connection_.reset();
    (void)tr::take_registered_connections();
  }
  st::Partition partition() const { return vorn::testing::partition_of(repo_); }
  std::expected<void, st::TransportError> put(const st::IoBytes& payload) {
    return session_->endpoint->put(session_->session_id, address_of(payload), header_of(payload),
                                   payload);
  }

  std::array<std::uint8_t, 16> repo_ = id_of(0x42);
  LoopbackRemote remote_;
  std::shared_ptr<tr::RemoteConnection> connection_;
  std::shared_ptr<const st::EndpointSession> session_;
  std::shared_ptr<tr::RevisionClient> revisions_;
};

TEST_F(Loopback, StorageTakesOnlyFragmentsThatHashToTheirAddressAndAnswersWhatItHolds) {
  const auto a = bytes("first fragment");
  ASSERT_TRUE(put(a));
  EXPECT_TRUE(remote_.holds(partition(), address_of(a)));

  // A payload under another fragment's address is refused and not stored.
  const auto b = bytes("second fragment");
  // The address has the hash of a, but the payload is b. Context 7 is used nowhere else, so
  // finding nothing there afterwards proves that the refused bytes were not stored.
  auto wrong = session_->endpoint->put(session_->session_id, address_of(a, 7), header_of(b), b);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("does not hash to its address"), std::string::npos)
      << wrong.error().to_string();
  EXPECT_FALSE(remote_.holds(partition(), address_of(a, 7)));

  const auto missing = address_of(bytes("never sent"));
  const st::Address queried[] = {address_of(a), address_of(a, 9), missing};
  auto answer = session_->endpoint->query(session_->session_id, queried);
  ASSERT_TRUE(answer) << answer.error().to_string();
  // One answer for each address, in order: 0 is held at exactly that address, 1 means the hash is
  // held but under another context, so a copy will do, and 2 is not held at all.
  EXPECT_EQ(*answer, (std::vector<std::uint8_t>{0, 1, 2}));

  // The copyable one is made by a copy without its bytes.
  ASSERT_TRUE(session_->endpoint->copy(session_->session_id, partition(), address_of(a, 9),
                                       address_of(a, 9).context));
  EXPECT_TRUE(remote_.holds(partition(), address_of(a, 9)));
  auto got = session_->endpoint->get(session_->session_id, address_of(a, 9));
  ASSERT_TRUE(got) << got.error().to_string();
  // The bytes were sent once, under context 0, and can now be read through context 9.
  EXPECT_EQ(got->payload.view(), a.view());
  auto writes = remote_.writes();
  // The refused put leaves no entry, so the list holds the accepted put and the copy.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].kind, LoopbackRemote::Write::Put);
  EXPECT_EQ(writes[1].kind, LoopbackRemote::Write::Copy);
  EXPECT_FALSE(session_->endpoint->get(session_->session_id, missing));
}

TEST_F(Loopback, FaultsAreScriptedPerCallAndPerItem) {
  // The scripted fault is used up by the next Put: the same payload goes through on the second
  // try.
  remote_.fail_next("Put", grpc::StatusCode::INTERNAL, "disk full");
  EXPECT_FALSE(put(bytes("one")));
  EXPECT_TRUE(put(bytes("one")));
  remote_.fail_next("Query", grpc::StatusCode::UNAVAILABLE, "busy");
  const st::Address one[] = {address_of(bytes("one"))};
  auto slow = session_->endpoint->query(session_->session_id, one);
  ASSERT_FALSE(slow);
  // The client turns the status UNAVAILABLE into the kind SlowDown, which a caller can tell apart
  // from a lasting failure.
  EXPECT_EQ(slow.error().kind(), vorn::error_set::Kind::SlowDown);
  auto again = session_->endpoint->query(session_->session_id, one);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::uint8_t>{0});
  // A rewritten answer goes out as it is: one byte short.
  remote_.set_query_rewrite([](std::vector<std::uint8_t> v) {
    v.pop_back();
    return v;
  });
  auto cut = session_->endpoint->query(session_->session_id, one);
  // The one-byte answer has become empty and the call still succeeds. The client passes on what it
  // received, so a caller cannot take one answer per address for granted.
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());
}

TEST_F(Loopback, BranchPushNeedsTheRevisionsRecordsAndFollowsTheBranchsLatest) {
  const auto branch = id_of(0x0B);
  tr::BranchCreateArgs create{branch, "main", "", "me", {}};
  auto latest = tr::await_call(revisions_->branch_create(create));
  ASSERT_TRUE(latest) << latest.error().to_string();
  // A branch without revisions has the zero hash as its latest, and so the first revision pushed
  // must name the zero parent.
  EXPECT_TRUE(vorn::storage::is_zero_hash(*latest));
  auto info = tr::await_call(revisions_->branch_get(branch, std::nullopt));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_FALSE(vorn::storage::is_zero_hash(info->metadata));

  // Its parent is the zero hash, matching the empty branch. The revision's signature is simply the
  // hash of these 320 bytes.
  const auto first = state_record(1, {}, 1);
  const auto r1 = address_of(first).hash;
  // Not held yet: refused, the branch stays.
  auto refused = tr::await_call(revisions_->branch_push(branch, r1, false, false));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("missing fragments"), std::string::npos)
      << refused.error().to_string();
  EXPECT_TRUE(vorn::storage::is_zero_hash(remote_.branch(partition(), branch)->latest));

  // Storing the record is all that was missing: the same push is now accepted.
  ASSERT_TRUE(put(first));
  auto taken = tr::await_call(revisions_->branch_push(branch, r1, false, false));
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(taken->revision_signature, r1);
  // The number comes from the record itself, where state_record wrote 1.
  EXPECT_EQ(taken->revision_number, 1u);
  // The same push again: the server holds it already.
  auto resent = tr::await_call(revisions_->branch_push(branch, r1, false, false));
  ASSERT_TRUE(resent);
  // A repeated push is not an error, so a client that lost the first answer can send it again and
  // recognise the outcome from the signature.
  EXPECT_TRUE(tr::push_already_applied(*resent, r1));

  // A revision on another parent is refused with the latest; force takes it.
  const auto side = state_record(1, {}, 2);
  ASSERT_TRUE(put(side));
  const auto r2 = address_of(side).hash;
  auto moved = tr::await_call(revisions_->branch_push(branch, r2, false, false));
  // The call itself succeeds. A refusal over the parent shows in the answer instead: number 0 and
  // the branch's current latest, r1.
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->revision_number, 0u);
  EXPECT_EQ(moved->revision_signature, r1);
  // Built on r1, the current latest, so it is accepted without force and the branch moves to
  // number 2.
  const auto second = state_record(2, r1, 3);
  ASSERT_TRUE(put(second));
  const auto r3 = address_of(second).hash;
  ASSERT_EQ(tr::await_call(revisions_->branch_push(branch, r3, false, false))->revision_number, 2u);

  auto page = tr::await_call(revisions_->revision_list(tr::BySignature{r3}));
  ASSERT_TRUE(page) << page.error().to_string();
  // The listing follows parents back from r3 to r1 and ends there, as r1's parent is zero. The
  // refused r2 is stored but lies on no path from r3.
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].signature, r3);
  EXPECT_EQ(page->items[1].signature, r1);
  EXPECT_EQ(page->items[1].state, std::string(first.view()));

  // A branch the server does not know answers NotFound.
  auto unknown = tr::await_call(revisions_->branch_push(id_of(0x0C), r3, false, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), vorn::error_set::Kind::NotFound);
  // Only pushes that moved a branch are counted, r1 and r3. The resend and the three refusals add
  // nothing.
  EXPECT_EQ(remote_.pushes().size(), 2u);
}

}  // namespace
