/*
 * Checks how fragments reach the local store from a remote, and how a block's address expands to
 * the fragments behind it. A fake storage service stands for the remote: tests insert fragments,
 * make chosen operations fail or return a corrupt copy, then look at the local store and the call
 * counts. Filling goes level by level, since a list has to arrive before its children are known.
 * Failed fetches are only counted, while a failed connection fails the whole call. Sessions are
 * opened once per connection slot and shared while they are held.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "log_records.hpp"
#include "state_remote.hpp"
#include "state_repository.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/immutable/fragment_addresses.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-storage/fragment_engine.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using storage_fakes::FakeStorageService;
using test::leaf_fragment;
using test::list_fragment;
using test::memory_repository;
using test::RemoteLeaf;
using test::text_of;

// The sizes are compared first because std::equal takes only the start of the second range and
// would read past its end. An entry without a payload counts as not held.
bool held(const Repository& r, const RemoteLeaf& f) {
  auto got = r.immutable_store->get(r.partition(), f.address);
  return got.has_value() && got->payload && got->payload->span().size() == f.payload.size() &&
         std::equal(got->payload->span().begin(), got->payload->span().end(),
                    f.payload.span().begin());
}

struct Tree {
  std::vector<RemoteLeaf> leaves;  // a1 a2 b1 b2 b3
  RemoteLeaf a, b, root;
};
Tree three_level_tree() {
  Tree t;
  // The order matters: the lists below pick leaves by index, and index 3 is the one corrupted
  // later.
  for (const char* s : {"a1", "a2", "b1", "b2 payload", "b3"}) t.leaves.push_back(leaf_fragment(s));
  // A list is made from the addresses of its children, so the tree is built from the leaves up.
  t.a = list_fragment({t.leaves[0], t.leaves[1]});
  t.b = list_fragment({t.leaves[2], t.leaves[3], t.leaves[4]});
  t.root = list_fragment({t.a, t.b});
  return t;
}
void serve(FakeStorageService& service, const storage::Partition& p, const Tree& t) {
  // All eight fragments go to the service only; the local store stays empty until a fill.
  for (const auto* f : {&t.root, &t.a, &t.b}) service.insert(p, f->address, f->header, f->payload);
  for (const auto& f : t.leaves) service.insert(p, f.address, f.header, f.payload);
}

TEST(StateFill, ThreeLevelTreeFillsInThreePassesAndSkipsACorruptCopy) {
  test::LogRecords logs;
  auto repository = memory_repository();
  auto service = test::connect_fake_remote(*repository);
  const Tree tree = three_level_tree();
  serve(*service, repository->partition(), tree);
  // Corrupting one leaf leaves the other seven fragments usable, so the test can tell a skipped
  // copy from a failed fill.
  service->corrupt(repository->partition(), tree.leaves[3].address, false);

  // The root is asked for twice but fetched once. The eight are the root, two lists and five
  // leaves.
  auto missing =
      cache_immutable_fragments(repository, {tree.root.address, tree.root.address}, true);
  ASSERT_TRUE(missing.has_value()) << text_of(missing.error());
  // The result counts the fragments that were missing locally and asked for, not the ones that
  // failed. The corrupt leaf is therefore included although it is never stored.
  EXPECT_EQ(*missing, 8u);
  for (const auto* f : {&tree.root, &tree.a, &tree.b}) EXPECT_TRUE(held(*repository, *f));
  for (std::size_t i = 0; i < tree.leaves.size(); ++i) {
    EXPECT_EQ(held(*repository, tree.leaves[i]), i != 3) << i;
  }
  EXPECT_EQ(service->calls(FakeStorageService::Op::Get), 8u);
  auto closing = logs.with("immutable fragments from remote in ");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_TRUE(closing[0].message.starts_with("Cached 8 / 8 immutable fragments from remote in "))
      << closing[0].message;
  EXPECT_EQ(closing[0].target, "vorn_revision::immutable");

  // A local root is not fetched again, so its children are not looked at; the corrupt leaf
  // asked for itself is still missing.
  auto again = cache_immutable_fragments(repository, {tree.root.address}, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  auto leaf = cache_immutable_fragments(repository, {tree.leaves[3].address}, true);
  ASSERT_TRUE(leaf.has_value());
  // The corrupt copy was not kept, so this leaf is missing again and is counted on every attempt.
  EXPECT_EQ(*leaf, 1u);
  EXPECT_FALSE(held(*repository, tree.leaves[3]));
}

TEST(StateFill, NotRecursiveStoresTheListOnly) {
  auto repository = memory_repository();
  auto service = test::connect_fake_remote(*repository);
  const Tree tree = three_level_tree();
  serve(*service, repository->partition(), tree);
  // Without recursion the root is stored as it is and its children are neither counted nor
  // fetched.
  auto missing = cache_immutable_fragments(repository, {tree.root.address}, false);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 1u);
  EXPECT_TRUE(held(*repository, tree.root));
  EXPECT_FALSE(held(*repository, tree.a));
}

TEST(StateFill, FailedFetchIsCountedAndDropped) {
  auto repository = memory_repository();
  auto service = test::connect_fake_remote(*repository);
  auto a = leaf_fragment("one"), b = leaf_fragment("two");
  for (const auto* f : {&a, &b})
    service->insert(repository->partition(), f->address, f->header, f->payload);
  // Just one of the two fetches fails, and which one is not fixed. The last check therefore asks
  // only that the two differ in being held.
  service->fail_next(FakeStorageService::Op::Get, es::Kind::NotFound, 1);
  auto missing = cache_immutable_fragments(repository, {a.address, b.address}, true);
  ASSERT_TRUE(missing.has_value());
  // The failed fetch still counts, and the call as a whole succeeds.
  EXPECT_EQ(*missing, 2u);
  EXPECT_NE(held(*repository, a), held(*repository, b));
}

// The two connection steps fail with different context texts, which tells them apart: no remote at
// all, then a remote that refuses the session. Both happen even with an empty list, so connecting
// comes before any look at the addresses.
TEST(StateFill, ConnectionStepsAreTheOnlyFailures) {
  auto repository = memory_repository();
  auto none = cache_immutable_fragments(repository, {}, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().debug_string().find("connecting to remote for cache"), std::string::npos);

  auto service = test::connect_fake_remote(*repository);
  service->fail_next(FakeStorageService::Op::SessionStart, es::Kind::NotAuthenticated, 1);
  auto refused = cache_immutable_fragments(repository, {}, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().debug_string().find("connecting to remote storage for cache"),
            std::string::npos);

  // Capturing starts after the two failed calls, so only the last call can produce the closing
  // line.
  test::LogRecords logs;
  // The zero address is dropped before counting, which gives "0 / 0" and a success.
  auto empty = cache_immutable_fragments(repository, {Address{}}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  ASSERT_EQ(logs.with("Cached 0 / 0 immutable").size(), 1u);
}

TEST(StateFill, NormalizeSortsDeduplicatesAndDropsLeadingZero) {
  Address z, a, b;
  // Both share a hash and differ only in context, so they must stay two entries, ordered by
  // context.
  a.hash.bytes[0] = 1;
  b.hash.bytes[0] = 1;
  b.context.bytes[0] = 2;
  std::vector<Address> list{b, z, a, b, z};
  // The list b, z, a, b, z sorts to z, z, a, b, b, loses its repeats to become z, a, b, and then
  // drops the zero at the front.
  normalize_addresses(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
}

TEST(StateRemoteSession, ReusedWhileHeldThenOpenedAnewAndClientsRotate) {
  auto repository = memory_repository();
  auto service = test::connect_fake_remote(*repository, 3);
  auto first = open_immutable_remote_session("k", *repository);
  ASSERT_TRUE(first.has_value());
  // Three connections were asked for, and the first open starts a session on each of them.
  EXPECT_EQ(service->calls(FakeStorageService::Op::SessionStart), 3u);
  auto second = open_immutable_remote_session("k", *repository);
  auto third = open_immutable_remote_session("k", *repository);
  ASSERT_TRUE(second && third);
  // Later opens under the same key start nothing new; they hand out the sessions already there in
  // turn, so neighbouring results differ.
  EXPECT_EQ(service->calls(FakeStorageService::Op::SessionStart), 3u);
  EXPECT_NE((*first)->session_id, (*second)->session_id);
  EXPECT_NE((*second)->session_id, (*third)->session_id);
  // Once the connection lets the session go, the slot's weak reference is dead.
  first = {};
  second = {};
  third = {};
  (*test::fake_storage_connection(*repository))->clear_sessions();
  auto fresh = open_immutable_remote_session("k", *repository);
  ASSERT_TRUE(fresh.has_value());
  // Three more starts on top of the first three: all slots are opened again, not just the one
  // handed out.
  EXPECT_EQ(service->calls(FakeStorageService::Op::SessionStart), 6u);

  auto offline = memory_repository();
  auto refused = open_immutable_remote_session("k", *offline);
  ASSERT_FALSE(refused.has_value());
  // A repository without a remote is refused with a kind of its own, so callers can tell it from a
  // failed session.
  EXPECT_EQ(refused.error().kind(), es::Kind::NoRemote);
}

// A state read of content the local store lacks fetches it through the lazily opened session.
TEST(StateRemoteSession, StateReadFetchesMissingContentFromTheRemote) {
  auto repository = memory_repository();
  auto service = test::connect_fake_remote(*repository);
  auto leaf = leaf_fragment("remote content");
  // The content exists only on the service, so a successful read proves that it was fetched.
  service->insert(repository->partition(), leaf.address, leaf.header, leaf.payload);
  auto read = read_immutable_data(*repository, leaf.address, state_block_read_options(*repository));
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  EXPECT_EQ(read->view(), "remote content");
  EXPECT_TRUE(held(*repository, leaf));  // written back
}

TEST(StateFragmentAddresses, ListsExpandToTheirFragmentsThenThemselves) {
  auto repository = memory_repository();
  // Content past one fragment is stored as pieces under a list.
  std::vector<std::uint8_t> big(700000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto list = write_immutable_content(*repository, big, kStateBlockWriteFlags);
  ASSERT_TRUE(list.has_value());
  std::vector<std::uint8_t> small(100, 3);
  auto single = write_immutable_content(*repository, small, kStateBlockWriteFlags);
  ASSERT_TRUE(single.has_value());
  // This address is never stored. It must still come back in the result, since a missing fragment
  // is not an error here.
  Address unknown;
  unknown.hash.bytes.fill(0x77);

  auto stored_list = repository->immutable_store->get(repository->partition(), *list);
  // The stored entry must be a list before its payload is read as child addresses.
  ASSERT_TRUE(stored_list.has_value() && stored_list->header.fragmented());
  auto expected = fragment_list_children(stored_list->payload->span(), list->context);
  ASSERT_GE(expected.size(), 3u);

  auto got =
      collect_block_addresses(repository, {*list, Address{}, *single, unknown, *single}, false);
  ASSERT_TRUE(got.has_value());
  // The zero address is dropped. The list gives its fragments and itself, the single block comes
  // twice and the unknown address once, so four more than the fragments. Repeats in the input are
  // kept.
  EXPECT_EQ(got->size(), expected.size() + 4);
  // Within the list's own result its fragments (in completion order) come first, then the list.
  auto at = std::find(got->begin(), got->end(), *list);
  ASSERT_NE(at, got->end());
  // The distance is checked before stepping back from the list's position, as the iterator would
  // otherwise pass the start of the result.
  ASSERT_GE(at - got->begin(), static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_TRUE(std::is_permutation(expected.begin(), expected.end(),
                                  at - static_cast<std::ptrdiff_t>(expected.size())));
  EXPECT_EQ(std::count(got->begin(), got->end(), *single), 2);
  EXPECT_EQ(std::count(got->begin(), got->end(), unknown), 1);

  // Marked as held by the remote: skipped when asked, the unknown address still reported.
  ASSERT_TRUE(repository->immutable_store
                  ->put(repository->partition(), *single,
                        storage::Fragment{storage::kFlagRemote, 100, 100}, std::nullopt, true)
                  .has_value());
  auto skipped = collect_block_addresses(repository, {*single, unknown}, true);
  ASSERT_TRUE(skipped.has_value());
  // The block marked as held by the remote is gone, and only the unknown address is left.
  EXPECT_EQ(*skipped, std::vector<Address>{unknown});

  // With nothing but a zero address the call succeeds with an empty result.
  auto none = collect_block_addresses(repository, {Address{}}, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(StateFragmentAddresses, ManyAddressesStayBounded) {
  auto repository = memory_repository();
  std::vector<Address> many(2500);
  for (std::size_t i = 0; i < many.size(); ++i) {
    // The low and high byte of the index keep all 2500 addresses distinct: 2499 is 0x09C3 and
    // gives C3, 09.
    many[i].hash.bytes[0] = static_cast<std::uint8_t>(i);
    many[i].hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    // Without this byte the first address would be all zero and would be dropped, leaving 2499.
    many[i].hash.bytes[2] = 1;
  }
  auto got = collect_block_addresses(repository, many, false);
  ASSERT_TRUE(got.has_value());
  // Results come in completion order, so both sides are sorted by the same byte order before
  // comparing. None of the addresses is stored, so each comes back just as itself.
  std::sort(got->begin(), got->end(),
            [](const Address& a, const Address& b) { return std::memcmp(&a, &b, sizeof a) < 0; });
  std::sort(many.begin(), many.end(),
            [](const Address& a, const Address& b) { return std::memcmp(&a, &b, sizeof a) < 0; });
  EXPECT_EQ(*got, many);
}

}  // namespace
}  // namespace vorn::revision
