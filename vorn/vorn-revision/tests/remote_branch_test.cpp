/*
 * Tests both forms of fetch_remote_branch_by_id: one is given a connection and a repository id,
 * the other takes them from a Repository. The fake revision service returns branches registered
 * with set_branch, fails a call when told to by fail_next, and counts its BranchGet calls.
 * Together these show whether a missing branch can be told from a failed query, and how many
 * queries were sent.
 */
#include "vorn-revision/remote_branch.hpp"

#include <gtest/gtest.h>

#include "state_remote.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;

// Leaves revision_service at the base class's behaviour, which the fetch reports as having no
// revision service.
class NoServiceConnection final : public RemoteConnection {
 public:
  std::string remote_url() const override { return "vorn://127.0.0.1:1/test"; }
  std::string identity() const override { return {}; }
};

TEST(RemoteBranchById, TheRecordOrAnErrorThatTellsAMissingBranchApart) {
  std::array<std::uint8_t, 16> repository{};
  repository.fill(0x11);
  std::array<std::uint8_t, 16> known{};
  known.fill(0xab);
  const std::array<std::uint8_t, 16> zero{};
  es::Hash latest;
  latest.bytes.fill(0x42);

  auto connection = std::make_shared<test::FakeRemoteConnection>(
      std::make_shared<storage_fakes::FakeStorageService>());
  connection->revisions->set_branch(known, latest);
  auto found = fetch_remote_branch_by_id(connection, repository, known);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->id, known);
  EXPECT_EQ(found->latest, latest);

  using Op = revision_fakes::FakeRevisionService::Op;
  struct Case {
    const char* name;
    std::optional<es::Kind> scripted;  // else the branch is simply unknown
    es::Kind kind;
    std::string text;
  };
  // The error text prints the 16-byte id in hex, two digits a byte, hence 32 zeros.
  const std::string zeros(32, '0');
  // Only a branch the server doesn't know keeps BranchNotFound. The scripted failures both become
  // InvalidArguments with just the branch id in the text, so the caller can't see from it whether
  // the server was unreachable or refused.
  const std::vector<Case> cases = {
      {"unknown to the server", std::nullopt, es::Kind::BranchNotFound,
       "branch not found: " + zeros},
      {"server unreachable", es::Kind::Disconnected, es::Kind::InvalidArguments,
       "invalid arguments: " + zeros},
      {"server refuses", es::Kind::NotAuthorized, es::Kind::InvalidArguments,
       "invalid arguments: " + zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be scripted before the fetch. The first case scripts nothing and gets the fake's own
    // answer for an unregistered id.
    if (c.scripted) connection->revisions->fail_next(Op::BranchGet, *c.scripted);
    auto failed = fetch_remote_branch_by_id(connection, repository, zero);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_EQ(failed.error().to_string(), c.text);
  }
  // One call for the branch found above and one for each case, 4 in all, so a failed query is not
  // retried.
  EXPECT_EQ(connection->revisions->calls(Op::BranchGet), 1u + cases.size());

  auto none = fetch_remote_branch_by_id(std::make_shared<NoServiceConnection>(), repository, known);
  ASSERT_FALSE(none);
  // Having no service at all is reported as Internal, apart from the InvalidArguments of a query
  // that failed.
  EXPECT_EQ(none.error().kind(), es::Kind::Internal);
  EXPECT_EQ(none.error().to_string(),
            "Failed to connect to remote revision service: no revision service");
}

TEST(RemoteBranchById, TheRepositorysOwnConnectionAndId) {
  std::array<std::uint8_t, 16> known{};
  known.fill(0xab);
  es::Hash latest;
  latest.bytes.fill(0x42);
  Repository repository;
  repository.repository_id.fill(0x11);

  // No remote, and a connect that failed: the connection's own errors, no call made.
  repository.connection = ConnectionSlot::none();
  auto offline = fetch_remote_branch_by_id(repository, known);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), es::Kind::NoRemote);
  repository.connection =
      ConnectionSlot::failed(es::RemoteConnectionError::make(es::kinds::NotAuthenticated{}));
  // The error kept in the slot comes through with its own text, unlike a failed query, which is
  // reduced to invalid arguments and the branch id.
  auto refused = fetch_remote_branch_by_id(repository, known);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Not authenticated");

  // Replaces the failed slot set above, so the same repository can now reach a service.
  auto service = test::connect_fake_remote(repository);
  (void)service;
  auto connection = repository.connection->connection();
  ASSERT_TRUE(connection);
  // The slot hands out the connection by its base type; the cast gets back to the fake, whose
  // revisions member is needed to register the branch.
  auto fake = std::dynamic_pointer_cast<test::FakeRemoteConnection>(*connection);
  fake->revisions->set_branch(known, latest);
  auto found = fetch_remote_branch_by_id(repository, known);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->latest, latest);
}

}  // namespace
}  // namespace vorn::revision
