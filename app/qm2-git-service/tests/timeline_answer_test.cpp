/*
 * Checks how timeline_answer joins cached commits and pull state with a freshly read stash list,
 * and how to_json writes the result. The first call fills the empty cells and later calls reuse
 * them, so the test changes the repository between calls to see which parts follow.
 */
#include "qm2-git-service/timeline_answer.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"

namespace qm2::git_service {
namespace {

using git::test::git;

// Members are built in the order declared: the state needs the pair and the service needs both, so
// this order must stay.
struct Service {
  git::test::RemotePair pair;
  std::shared_ptr<GitServiceState> state =
      std::make_shared<GitServiceState>(pair.repo.handles.repo_dir.string());
  std::shared_ptr<GitService> service = std::make_shared<GitService>(pair.repo.handles, state);
};

// ordered_json keeps insertion order, so the result also shows the order in which the fields are
// written.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(TimelineAnswer, FillsEmptyCachesOnceAndListsStashesEveryTime) {
  Service s;
  // Committed here and not pushed, hence the one local entry and the one commit to push.
  s.pair.repo.commit_file("b.txt", "b\n", "local only");
  s.pair.repo.dir.write("a.txt", "dirty\n");
  git(s.pair.repo.path(), {"stash", "push", "-q", "-m", "keep this"});

  auto first = timeline_answer(*s.service, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->snapshot.local.size(), 1u);
  EXPECT_EQ(first->snapshot.local[0].commit.message, "local only");
  ASSERT_TRUE(first->pull_state);
  EXPECT_EQ(first->pull_state->commits_to_push, 1u);
  ASSERT_EQ(first->stashes.size(), 1u);
  EXPECT_EQ(first->stashes[0].index, 0u);
  EXPECT_EQ(first->stashes[0].message, "keep this");
  EXPECT_EQ(first->stashes[0].branch, "main");
  EXPECT_EQ(first->stashes[0].parent_sha, s.pair.repo.rev("HEAD"));
  EXPECT_TRUE(s.state->timeline.is_loaded());
  EXPECT_TRUE(s.state->pull_state.is_loaded());

  const auto j = to_json(*first);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"local", "remote", "lanes", "parent_lane",
                                               "pull_state", "stashes"}));
  // Compares the exact text, field order included. The timestamp comes from the answer itself
  // since it differs from run to run.
  EXPECT_EQ(j["stashes"][0].dump(),
            R"({"index":0,"message":"keep this","branch":"main","parent_sha":")" +
                s.pair.repo.rev("HEAD") + R"(","timestamp":)" +
                std::to_string(first->stashes[0].timestamp) + "}");

  // A later commit is not seen until the service refreshes: the caches answer. The stash list
  // is read afresh.
  s.pair.repo.commit_file("c.txt", "c\n", "not yet seen");
  s.pair.repo.dir.write("a.txt", "dirty again\n");
  git(s.pair.repo.path(), {"stash", "push", "-q", "-m", "second"});
  auto second = timeline_answer(*s.service, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->snapshot, first->snapshot);
  EXPECT_EQ(second->pull_state, first->pull_state);
  // The new stash takes index 0 and pushes "keep this" to 1.
  ASSERT_EQ(second->stashes.size(), 2u);
  EXPECT_EQ(second->stashes[0].message, "second");
  EXPECT_EQ(second->stashes[1].index, 1u);
}

TEST(TimelineAnswer, NoStashesIsAnEmptyListAndAFailingLaneWalkIsTheError) {
  Service s;
  auto answer = timeline_answer(*s.service, {});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->stashes.empty());
  // An empty array, not null or a missing field.
  EXPECT_EQ(to_json(*answer)["stashes"].dump(), "[]");

  // A viewed branch that no longer exists fails its walk; nothing is stored.
  auto gone_state = std::make_shared<GitServiceState>(s.state->repo_root());
  *gone_state->viewed_branch.write() = std::string("deleted-branch");
  // This service has its own empty state, so the timeline cached above cannot answer for the
  // missing branch.
  GitService service(s.pair.repo.handles, gone_state);
  auto failed = timeline_answer(service, {});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(gone_state->timeline.is_loaded());
}

}  // namespace
}  // namespace qm2::git_service
