/*
 * Tests three readers of revision history over an in-memory repository and a fake remote service:
 * listing history from a signature, finding a revision by number or signature prefix, and finding
 * where two lines part. Each test builds chains newest first, puts parts of them in the local
 * store and parts on the fake remote, then runs the search. Results are compared with the
 * signatures of the built chain, and often with log records, remote call counts or what the local
 * store holds afterwards. A chain must be stored or served before the search, because the searches
 * read states by signature and follow the parent inside.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "log_records.hpp"
#include "state_history_support.hpp"
#include "state_remote.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/find/branch_point.hpp"
#include "vorn-revision/find/revision_find.hpp"
#include "vorn-revision/history/history_fetch.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using revision_fakes::FakeRevisionService;
using test::make_history;
using test::Revision;

// Keeps the order of the input, newest revision first, which is also the order in which the
// history and branch point lists are returned; the tests can therefore compare whole vectors.
std::vector<es::Hash> signatures(const std::vector<Revision>& rs) {
  std::vector<es::Hash> out;
  for (const auto& r : rs) out.push_back(r.signature);
  return out;
}

// Looks in the repository's own immutable store under the state's content address, so it tells
// whether a state was stored locally, not whether the remote could serve it.
bool held(const Repository& repository, const es::Hash& h) {
  return immutable_exists(repository, state_content_address(h));
}

// A memory repository connected to a fake revision service. The constructor hands out the service
// through revisions, so a test can fill it, make it fail or count its calls after the connection
// is in place.
struct Remote {
  std::shared_ptr<Repository> repository = test::memory_repository();
  std::shared_ptr<FakeRevisionService> revisions;
  Remote() { test::connect_fake_remote(*repository, 1, &revisions); }
};

TEST(HistoryFetch, LocalWalkStopsAtTheRootOrAtOneHundred) {
  Remote r;
  // A zero signature names no revision, so the list is empty and nothing is asked of the remote.
  EXPECT_TRUE(load_revision_history(r.repository, {}).empty());
  auto chain = make_history(150, 150);
  test::store_locally(*r.repository, chain);
  auto list = load_revision_history(r.repository, chain[0].signature);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), signatures(chain).begin()));
  // Entry 120 of 150 is revision 30, so the walk meets the root after 30 states, well before the
  // limit of 100.
  auto tail = load_revision_history(r.repository, chain[120].signature);
  EXPECT_EQ(tail.size(), 30u);
  // The remote is connected, yet neither the stop at 100 nor the stop at the root may cause a list
  // request: only a state missing locally does.
  EXPECT_EQ(r.revisions->calls(FakeRevisionService::Op::RevisionList), 0u);
}

TEST(HistoryFetch, ThreeLocalThenFiveRemoteWithBadEntriesSkipped) {
  Remote r;
  auto all = make_history(8, 8);
  // Revisions 8, 7 and 6 are local and 5 to 1 are remote only, so the local walk ends when it
  // needs the parent of all[2].
  std::vector<Revision> local(all.begin(), all.begin() + 3), remote(all.begin() + 3, all.end());
  test::store_locally(*r.repository, local);
  test::serve_remotely(*r.revisions, remote);
  // The fourth remote entry is cut short, the fifth's bytes no longer hash to its signature.
  std::string cut = remote[3].bytes();
  cut.pop_back();
  // Adding a signature again replaces what the service serves for it. The parent and number are
  // still given correctly, so the listing stays whole and only the bytes are bad.
  r.revisions->add_revision(remote[3].signature, cut, remote[3].data.parent(), 2);
  std::string altered = remote[4].bytes();
  altered[200] ^= 1;
  r.revisions->add_revision(remote[4].signature, altered, {}, 1);

  test::LogRecords logs;
  auto list = load_revision_history(r.repository, all[0].signature);
  // The two entries with bad bytes still appear in the list, because signatures are listed even
  // when their states can't be stored.
  EXPECT_EQ(list, signatures(all));
  // One request, starting at the first missing signature and not at the head, so the local part
  // isn't fetched again.
  EXPECT_EQ(r.revisions->list_starts(), std::vector<es::Hash>{all[3].signature});
  // Indices 0 to 2 were local and 3 to 5 were stored from the remote answer. Indices 6 and 7 are
  // the cut and the altered entry, which must not enter the local store.
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(held(*r.repository, all[i].signature), i < 6) << i;
  EXPECT_EQ(logs.with("Query remote for revision state history").size(), 1u);
  EXPECT_EQ(logs.with("Got 5 revisions").size(), 1u);

  // The start itself missing locally: only the remote's signatures.
  Remote fresh;
  test::serve_remotely(*fresh.revisions, all);
  EXPECT_EQ(load_revision_history(fresh.repository, all[0].signature), signatures(all));
}

TEST(HistoryFetch, TheRemoteCompletionStopsAtItsLimit) {
  Remote r;
  auto all = make_history(kRemoteHistoryLimit + 10, kRemoteHistoryLimit + 10);
  test::serve_remotely(*r.revisions, all);
  // One page can carry the whole chain, so the limit has to cut inside a page and not merely stop
  // asking for another one.
  r.revisions->set_page_size(all.size());
  auto list = load_revision_history(r.repository, all[0].signature);
  ASSERT_EQ(list.size(), kRemoteHistoryLimit);
  EXPECT_EQ(list.back(), all[kRemoteHistoryLimit - 1].signature);
  EXPECT_TRUE(held(*r.repository, all[kRemoteHistoryLimit - 1].signature));
  // The first revision past the limit was available in the same page, but it is neither listed nor
  // stored.
  EXPECT_FALSE(held(*r.repository, all[kRemoteHistoryLimit].signature));
}

TEST(HistoryFetch, UnreachableRemoteGivesAnEmptyList) {
  auto repository = test::memory_repository();
  auto all = make_history(4, 4);
  // The oldest state, all[3], is left out, so the walk has to turn to a remote after three local
  // hits. Both halves of the test expect an empty list instead of those three: a partial history
  // is not returned as if it were complete.
  test::store_locally(*repository, {all.begin(), all.begin() + 3});
  EXPECT_TRUE(load_revision_history(repository, all[0].signature).empty());
  Remote failing;
  test::store_locally(*failing.repository, {all.begin(), all.begin() + 3});
  // Here a connection exists but the list request itself fails, unlike the first half, where the
  // repository has no remote at all.
  failing.revisions->fail_next(FakeRevisionService::Op::RevisionList, es::Kind::Disconnected);
  EXPECT_TRUE(load_revision_history(failing.repository, all[0].signature).empty());
}

TEST(RevisionFind, ByNumberTable) {
  struct Case {
    std::uint64_t number;
    bool skip_seven;
    bool found;
    const char* log;
  };
  // The walk goes down from revision 10 and counts each state it reads. For 7 it reads 10, 9, 8,
  // 7, which is 4 iterations; for 12 the head is already lower, so it gives up after 1. With 7
  // skipped it reads 10, 9, 8, 6 and stops at 6, since numbers only fall along the line.
  const Case cases[] = {
      {7, false, true, "after 4 iterations"},
      {12, false, false, "Found NO matching revision after 1 iterations"},
      {7, true, false, "Found NO matching revision after 4 iterations"},
      {10, false, true, "after 1 iterations"},
  };
  for (const auto& c : cases) {
    auto repository = test::memory_repository();
    auto chain = make_history(10, 10);
    if (c.skip_seven) {
      // 10, 9, 8, 6: the record numbered 7 is renumbered 6 and those below shifted.
      for (std::size_t k = 3; k < chain.size(); ++k) chain[k].data.set_revision_number(9 - k);
      // Renumbering changes a record's bytes, so its signature changes, and with it the parent
      // field of the next newer record. The chain is therefore relinked from the oldest entry to
      // the newest, each step using the signature just computed.
      chain = [&] {
        std::vector<Revision> out(chain.size());
        es::Hash parent{};
        for (std::size_t k = chain.size(); k-- > 0;) {
          out[k] = chain[k];
          out[k].data.set_hash_at(StateData::kParentAt, parent);
          out[k].signature = storage::content_hash(out[k].data.bytes);
          parent = out[k].signature;
        }
        return out;
      }();
    }
    test::store_locally(*repository, chain);
    test::LogRecords logs;
    auto found = find_revision_by_number(repository, {}, chain[0].signature, c.number);
    EXPECT_EQ(found.has_value(), c.found) << c.number;
    if (c.found) {
      // The chain is newest first from 10, so number n sits at index 10 - n: revision 7 is
      // chain[3].
      EXPECT_EQ(*found, chain[10 - c.number].signature);
    } else {
      EXPECT_EQ(found.error().to_string(), "no revision found");
    }
    EXPECT_EQ(logs.with(c.log).size(), 1u) << c.log;
  }
}

TEST(RevisionFind, BySignaturePrefixAndLimit) {
  Remote r;
  auto chain = make_history(6, 6);
  test::store_locally(*r.repository, chain);
  RepositoryId branch;
  branch.fill(9);
  r.revisions->set_branch(branch, chain[0].signature);

  std::string prefix = es::hash_to_text(chain[3].signature).substr(0, 10);
  // Signatures are matched without regard to case, so an upper-case prefix has to find the same
  // revision.
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::toupper);
  auto found = find_revision_by_signature(std::nullopt, r.repository, prefix, branch);
  ASSERT_TRUE(found.has_value()) << found.error().debug_string();
  EXPECT_EQ(*found, chain[3].signature);
  // The limit counts states looked at from the head. chain[3] is the fourth, so a limit of 3 ends
  // just before it and 4 reaches it; 0 is a real limit that allows none, unlike nullopt, which
  // sets no limit here.
  EXPECT_EQ(find_revision_by_signature(3, r.repository, prefix, branch).error().to_string(),
            "search limit reached");
  EXPECT_TRUE(find_revision_by_signature(4, r.repository, prefix, branch).has_value());
  EXPECT_EQ(find_revision_by_signature(0, r.repository, prefix, branch).error().to_string(),
            "search limit reached");
  // A signature is 64 hex digits as text, so 65 characters are refused for their length, before
  // any matching.
  EXPECT_EQ(find_revision_by_signature(std::nullopt, r.repository, std::string(65, 'a'), branch)
                .error()
                .to_string(),
            "signature too long");
  EXPECT_EQ(find_revision_by_signature(std::nullopt, r.repository, "", branch).error().to_string(),
            "signature too short");
  // The search over any branch reports an empty prefix differently: not as too short, but as
  // nothing found.
  EXPECT_EQ(find_revision_by_signature_any_branch(std::nullopt, r.repository, "", branch)
                .error()
                .to_string(),
            "no revision found");

  // An empty repository: no head, no remote.
  auto empty = test::memory_repository();
  test::LogRecords logs;
  EXPECT_EQ(find_revision_by_signature(std::nullopt, empty, "ab", branch).error().to_string(),
            "no revision found");
  EXPECT_EQ(logs.with("Found NO matching revision after 0 iterations").size(), 1u);
}

TEST(RevisionFind, EdgesOfThePrefixAndTheWalk) {
  Remote r;
  auto chain = make_history(5, 5);
  RepositoryId branch;
  branch.fill(9);
  r.revisions->set_branch(branch, chain[0].signature);
  // Only the remote holds the history: each state is fetched before it is read.
  test::serve_remotely(*r.revisions, chain);
  ASSERT_FALSE(held(*r.repository, chain[2].signature));
  // With a zero start signature the walk begins at the branch's head, which only the remote knows
  // here.
  auto by_number = find_revision_by_number(r.repository, branch, {}, 3);
  ASSERT_TRUE(by_number) << by_number.error().debug_string();
  EXPECT_EQ(*by_number, chain[2].signature);
  EXPECT_TRUE(held(*r.repository, chain[2].signature));

  // The whole signature is a prefix of itself; a text with other characters never matches.
  const std::string full = es::hash_to_text(chain[4].signature);
  ASSERT_EQ(full.size(), 64u);
  auto whole = find_revision_by_signature(std::nullopt, r.repository, full, branch);
  ASSERT_TRUE(whole) << whole.error().debug_string();
  EXPECT_EQ(*whole, chain[4].signature);
  EXPECT_EQ(
      find_revision_by_signature(std::nullopt, r.repository, "zz", branch).error().to_string(),
      "no revision found");

  // A merge revision (10) whose second parent is numbered 8: the walk follows first parents
  // only, so neither the number nor the signature of the second line is found.
  auto local = test::memory_repository();
  auto main_line = make_history(3, 5);
  auto side = make_history(1, 8, main_line[0].signature, 1);
  auto merge = make_history(1, 10, main_line[0].signature, 2);
  // Setting the second parent changes the record's bytes, so the signature has to be computed
  // again before the merge is stored.
  merge[0].data.set_other_parent(side[0].signature);
  merge[0].signature = storage::content_hash(merge[0].data.bytes);
  test::store_locally(*local, main_line);
  test::store_locally(*local, side);
  test::store_locally(*local, merge);
  // From 10 the first parent is 5, already below 8, so the walk ends without seeing the side line.
  // Number 4 lies on the first-parent line and is found.
  EXPECT_EQ(find_revision_by_number(local, branch, merge[0].signature, 8).error().to_string(),
            "no revision found");
  EXPECT_TRUE(find_revision_by_number(local, branch, merge[0].signature, 4));
  testing_support::TempDir lock_dir;
  // Writing the branch head is done under a write token; the lock directory must outlive it for
  // the rest of the test.
  local->write_token = repository_acquire_write_token(lock_dir.path());
  ASSERT_TRUE(write_branch_head(*local, branch, es::Hash{}, merge[0].signature, false));
  EXPECT_EQ(
      find_revision_by_signature(std::nullopt, local, es::hash_to_text(side[0].signature), branch)
          .error()
          .to_string(),
      "no revision found");
}

TEST(RevisionFind, AnyBranchTriesLocalThenRemoteBranches) {
  Remote r;
  auto mine = make_history(3, 3, {}, 1);
  auto theirs = make_history(3, 3, {}, 2);
  test::store_locally(*r.repository, mine);
  test::serve_remotely(*r.revisions, theirs);
  RepositoryId local_branch, remote_branch;
  local_branch.fill(1);
  remote_branch.fill(2);
  // The local branch record: its id in the first 16 bytes of the value.
  es::Hash value;
  std::copy(local_branch.begin(), local_branch.end(), value.bytes.begin());
  es::Hash key;
  key.bytes.fill(0x44);
  ASSERT_TRUE(r.repository->mutable_store->store(r.repository->partition(), key, value, 2));
  auto ids = list_local_branch_ids(*r.repository);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<RepositoryId>{local_branch});

  BranchServices heads_only;
  // The replacement knows a head for the local branch only, so the remote branch's head has to
  // come from the service. It refers to variables of this test, so the services are set back
  // before the test ends.
  heads_only.load_branch_head = [&](const Repository&,
                                    const RepositoryId& b) -> std::optional<es::Hash> {
    if (b == local_branch) return mine[0].signature;
    return std::nullopt;
  };
  set_branch_services(std::move(heads_only));
  r.revisions->set_branch(remote_branch, theirs[0].signature);
  // The prefix belongs to the oldest remote revision, which no local branch reaches; finding it
  // takes the remote branch list and a walk of two parents.
  const std::string deep = es::hash_to_text(theirs[2].signature).substr(0, 12);
  auto found = find_revision_by_signature_any_branch(std::nullopt, r.repository, deep, {});
  ASSERT_TRUE(found.has_value()) << found.error().debug_string();
  EXPECT_EQ(*found, theirs[2].signature);
  const std::string local = es::hash_to_text(mine[1].signature).substr(0, 12);
  EXPECT_EQ(*find_revision_by_signature_any_branch(std::nullopt, r.repository, local, {}),
            mine[1].signature);

  // The same local branch without a remote: its own revisions are still found, while the remote
  // line's prefix gives nothing found rather than a connection error.
  auto offline = test::memory_repository();
  test::store_locally(*offline, mine);
  ASSERT_TRUE(offline->mutable_store->store(offline->partition(), key, value, 2));
  EXPECT_EQ(*find_revision_by_signature_any_branch(std::nullopt, offline, local, {}),
            mine[1].signature);
  EXPECT_EQ(
      find_revision_by_signature_any_branch(std::nullopt, offline, deep, {}).error().to_string(),
      "no revision found");
  set_branch_services(record_branch_services());
}

TEST(BranchPoint, LocalTable) {
  auto repository = test::memory_repository();
  auto base = make_history(5, 5, {}, 0);
  // Numbers run on from base: left is 7 and 6, right is 8, 7 and 6. The last argument differs per
  // line so that left[1] and right[2], both number 6 on base[0], get different signatures.
  auto left = make_history(2, 7, base[0].signature, 1);
  auto right = make_history(3, 8, base[0].signature, 2);
  auto lone = make_history(25, 25, {}, 3);
  for (const auto* h : {&base, &left, &right, &lone}) test::store_locally(*repository, *h);

  auto same = find_branch_point(repository, left[0].signature, left[0].signature);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->point, left[0].signature);
  EXPECT_TRUE(same->first.empty() && same->second.empty());

  // When one side is an ancestor of the other, it is the branch point itself and its list is
  // empty. The point never appears in either list.
  auto ancestor = find_branch_point(repository, base[0].signature, right[0].signature);
  ASSERT_TRUE(ancestor.has_value());
  EXPECT_EQ(ancestor->point, base[0].signature);
  EXPECT_TRUE(ancestor->first.empty());
  EXPECT_EQ(ancestor->second, signatures(right));

  auto meet = find_branch_point(repository, left[0].signature, right[0].signature);
  ASSERT_TRUE(meet.has_value());
  EXPECT_EQ(meet->point, base[0].signature);
  EXPECT_EQ(meet->first, signatures(left));
  EXPECT_EQ(meet->second, signatures(right));

  // Unrelated lines are not an error: the result holds a zero point and the full lists, here all
  // 25 of lone. Only two zero starts together fail.
  auto apart = find_branch_point(repository, {}, lone[0].signature);
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(apart->point, es::Hash{});
  EXPECT_TRUE(apart->first.empty());
  EXPECT_EQ(apart->second, signatures(lone));

  EXPECT_EQ(find_branch_point(repository, {}, {}).error().to_string(),
            "failed to find a branch point");
}

TEST(BranchPoint, CorruptHeldRecordNamesItsSignature) {
  auto repository = test::memory_repository();
  std::array<std::uint8_t, 320> bad{};
  // The bytes are stored under their own hash, so the record is found locally and it is the
  // parsing that fails, not the lookup.
  auto address = write_immutable_content(*repository, bad, 0x101);
  ASSERT_TRUE(address.has_value());
  auto result = find_branch_point(repository, address->hash, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().debug_string().find("failed to deserialize state " +
                                               es::hash_to_text(address->hash)),
            std::string::npos);
}

TEST(BranchPoint, LinesContinueOnTheRemote) {
  Remote r;
  auto base = make_history(30, 30, {}, 0);
  auto mine = make_history(12, 42, base[0].signature, 1);
  auto theirs = make_history(4, 34, base[0].signature, 2);
  test::store_locally(*r.repository, mine);
  // Locally base has only revisions 10 to 1; 30 to 11 are on the remote alone. The line of mine
  // therefore leaves the local store after its 12 states, although older ones are held again
  // further down.
  test::store_locally(*r.repository, {base.begin() + 20, base.end()});
  test::serve_remotely(*r.revisions, base);
  test::serve_remotely(*r.revisions, theirs);
  // Small pages of 7 make the search work across page borders.
  r.revisions->set_page_size(7);
  auto found = find_branch_point(r.repository, mine[0].signature, theirs[0].signature);
  ASSERT_TRUE(found.has_value()) << found.error().debug_string();
  EXPECT_EQ(found->point, base[0].signature);
  EXPECT_EQ(found->first, signatures(mine));
  EXPECT_EQ(found->second, signatures(theirs));
  EXPECT_TRUE(held(*r.repository, theirs[1].signature));  // remote pages are stored

  // Without a remote the line that left the local store ends: no branch point.
  auto offline = test::memory_repository();
  test::store_locally(*offline, mine);
  auto none = find_branch_point(offline, mine[0].signature, theirs[0].signature);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->point, es::Hash{});
  // The start signature counts as part of its line even though its state couldn't be read, so the
  // list holds that one entry.
  EXPECT_EQ(none->second, std::vector<es::Hash>{theirs[0].signature});
}

// A server whose history pages loop back to themselves must not keep the search going.
TEST(BranchPoint, LoopingRemoteHistoryEnds) {
  Remote r;
  auto a = make_history(2, 2, {}, 1);
  auto b = make_history(2, 2, {}, 2);
  // b's older revision names b's newer one as its parent on the server: a loop.
  r.revisions->add_revision(b[0].signature, b[0].bytes(), b[1].signature, 2);
  r.revisions->add_revision(b[1].signature, b[1].bytes(), b[0].signature, 1);
  test::store_locally(*r.repository, a);
  auto result = find_branch_point(r.repository, a[0].signature, b[0].signature);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->point, es::Hash{});
  // Two revisions form the loop, so a few requests are enough to see a signature again; a search
  // without that check would keep asking for pages.
  EXPECT_LE(r.revisions->calls(FakeRevisionService::Op::RevisionList), 3u);
}

}  // namespace
}  // namespace vorn::revision
