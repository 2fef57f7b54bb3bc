/*
 * Runs the stash commands through dispatch against real git repositories and checks the reply, the
 * operation events, and the state in which git and the working tree are left. A test prepares the
 * repository first, then opens it, then calls mark() where since_opening() should hold only the
 * events of the next command. Commands that change something report op:started and then
 * op:finished or op:failed; listing commands are judged by their reply. Vorn projects are turned
 * away before any of this.
 */
#include "desktop/stash_commands.hpp"

#include <gtest/gtest.h>

#include <qm2-git-service/state.hpp>

#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

using qm2::git::test::git;
using qm2::git::test::git_status_of;
using qm2::git::test::trimmed;

TEST(StashCommands, AVornProjectIsRefusedBeforeAnyOperation) {
  OpenedProject o;
  auto vorn = std::make_shared<ProjectService>();
  vorn->kind = ProjectKind::Vorn;
  o.open_as(vorn);
  // The arguments are valid for each command, so the refusal is due to the kind of project and not
  // to decoding.
  for (const auto& [name, extra] : std::vector<std::pair<std::string, json>>{
           {"stash_save", json::object()},
           {"stash_apply", {{"index", 0}}},
           {"stash_pop", {{"index", 0}}},
           {"stash_drop", {{"index", 0}}},
           {"checkout_stash_files", {{"index", 0}, {"paths", json::array()}}},
           {"stash_list", json::object()},
           {"get_stash_files", {{"index", 0}}}}) {
    auto out = o.dispatch(name, project_args(extra));
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), "operation not yet supported on Vorn projects") << name;
  }
  EXPECT_TRUE(o.events->events().empty());
  // An index that is no whole number never reaches the body.
  auto bad = o.dispatch("stash_drop", project_args({{"index", -1}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid args `index` for command `stash_drop`"), std::string::npos);
}

TEST(StashCommands, SaveListApplyDropThroughTheTable) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("a.txt", "edited\n");
  repo.dir.write("new.txt", "untracked\n");
  OpenedProject o;
  o.open(repo.handles);

  o.mark();
  // No message is given here, so the name seen in the list below is one the command makes up.
  ASSERT_TRUE(o.dispatch("stash_save", project_args({{"includeUntracked", true}})));
  auto events = o.since_opening();
  ASSERT_FALSE(events.empty());
  const json started = json::parse(events.front().payload);
  EXPECT_EQ(started["kind"], "stash_save");
  EXPECT_EQ(started["title"], "Stash Changes");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "download"}}));
  EXPECT_EQ(started["cancelable"], false);
  EXPECT_EQ(events.back().name, "op:finished");
  // a.txt is back at its committed text, and includeUntracked took new.txt out of the tree as
  // well.
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "one\n");
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "new.txt"));

  auto listed = o.dispatch("stash_list", project_args());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // last_reply is checked for the key order, index first.
  EXPECT_EQ(o.last_reply[0].begin().key(), "index");
  EXPECT_EQ((*listed)[0]["index"], 0);
  EXPECT_EQ((*listed)[0]["branch"], "main");
  EXPECT_EQ((*listed)[0]["message"], "Stash on main/first");
  EXPECT_EQ((*listed)[0]["parent_sha"], repo.rev("HEAD"));
  EXPECT_GT((*listed)[0]["timestamp"].get<std::int64_t>(), 0);

  // Its files: the tracked change, then the untracked file it saved.
  auto files = o.dispatch("get_stash_files", project_args({{"index", 0}}));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0]["path"], "a.txt");
  EXPECT_EQ((*files)[0]["status"], "modified");
  // One line replaced by another counts as one added and one deleted.
  EXPECT_EQ((*files)[0]["additions"], 1);
  EXPECT_EQ((*files)[0]["deletions"], 1);
  // The key names the blob inside the stash, not the one in HEAD; the untracked file below has
  // none.
  EXPECT_EQ((*files)[0]["thumbnail_key"],
            "blob:" + trimmed(git(repo.path(), {"rev-parse", "stash@{0}:a.txt"})));
  EXPECT_EQ((*files)[1]["path"], "new.txt");
  EXPECT_EQ((*files)[1]["status"], "added");
  EXPECT_TRUE((*files)[1]["thumbnail_key"].is_null());

  // Beyond the list: git's failure is the operation's, and the command's.
  o.mark();
  auto missing = o.dispatch("stash_apply", project_args({{"index", 5}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(event_names(o.since_opening()), (std::vector<std::string>{"op:started", "op:failed"}));
  // The event and the reply carry the same text, so the two cannot tell different stories.
  EXPECT_EQ(json::parse(o.since_opening().back().payload)["error"], missing.error());
  EXPECT_FALSE(o.dispatch("get_stash_files", project_args({{"index", 5}})));

  // Apply keeps the entry, which the list below still shows; pop, at the end, removes it.
  ASSERT_TRUE(o.dispatch("stash_apply", project_args({{"index", 0}})));
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "edited\n");
  EXPECT_EQ(trimmed(git(repo.path(), {"stash", "list"})).empty(), false);

  o.mark();
  ASSERT_TRUE(o.dispatch("stash_drop", project_args({{"index", 0}})));
  EXPECT_EQ(json::parse(o.since_opening().front().payload)["title"], "Drop Stash");
  EXPECT_EQ(json::parse(o.since_opening().front().payload)["icon"]["name"], "trash");
  EXPECT_EQ(trimmed(git(repo.path(), {"stash", "list"})), "");
  auto none = o.dispatch("stash_list", project_args());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json::array());

  // Pop: the work comes back and the entry is gone.
  ASSERT_TRUE(o.dispatch("stash_save", project_args({{"message", "again"}})));
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "one\n");
  o.mark();
  ASSERT_TRUE(o.dispatch("stash_pop", project_args({{"index", 0}})));
  const json popped = json::parse(o.since_opening().front().payload);
  EXPECT_EQ(popped["kind"], "stash_pop");
  EXPECT_EQ(popped["title"], "Pop Stash");
  EXPECT_EQ(o.since_opening().back().name, "op:finished");
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "edited\n");
  EXPECT_EQ(trimmed(git(repo.path(), {"stash", "list"})), "");
}

TEST(StashCommands, AConflictingApplyFailsWithoutARefresh) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("a.txt", "stashed\n");
  git(repo.path(), {"stash", "push", "-q", "-m", "mine"});
  // The stash was made on the older a.txt; committing another text to the same line makes the
  // apply conflict and write markers.
  repo.commit_file("a.txt", "committed\n", "second");
  repo.dir.write("other.txt", "untracked\n");
  OpenedProject o;
  o.open(repo.handles);
  o.mark();
  auto applied = o.dispatch("stash_apply", project_args({{"index", 0}}));
  ASSERT_FALSE(applied);
  EXPECT_NE(read_file(repo.path() / "a.txt").find("<<<<<<<"), std::string::npos);
  // After git's failure nothing is re-read: the operation's own two events only.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause gives a late refresh the time to show; these two events must remain the only ones.
  EXPECT_EQ(event_names(o.since_opening()), (std::vector<std::string>{"op:started", "op:failed"}));
}

TEST(StashCommands, StillLoadingFailsAsTheOperationWithTheReadinessText) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("a.txt", "edited\n");
  OpenedProject o;
  o.open(repo.handles);
  auto project = *lookup_project(*o.state, kId);
  // Set by hand, as if the project were still being read from its cache.
  project->git->git_service()->state()->loading_from_cache = true;
  o.mark();
  auto out = o.dispatch("stash_save", project_args({{"message", "m"}}));
  ASSERT_FALSE(out);
  // This error is JSON text with a message and a category, unlike the plain texts above.
  const json detail = json::parse(out.error());
  EXPECT_EQ(detail["message"], "Please wait — loading project data");
  EXPECT_EQ(detail["category"], "state_not_ready");
  EXPECT_EQ(event_names(o.since_opening()), (std::vector<std::string>{"op:started", "op:failed"}));
  // The check comes after op:started but before git: the edit stays and no stash is made.
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "edited\n");
  EXPECT_EQ(trimmed(git(repo.path(), {"stash", "list"})), "");
}

TEST(StashCommands, CheckoutOfStashFilesTakesNamesLiterally) {
  qm2::git::test::ProviderRepo repo;
  repo.commit_file("ab.psd", "base\n", "psd");
  repo.commit_file("two words.txt", "base\n", "words");
  repo.dir.write("ab.psd", "stashed psd\n");
  repo.dir.write("two words.txt", "stashed words\n");
  git(repo.path(), {"stash", "push", "-q"});
  // A later edit that differs from both the commit and the stash, so any unwanted checkout of
  // ab.psd is visible.
  repo.dir.write("ab.psd", "edited since\n");
  OpenedProject o;
  o.open(repo.handles);

  // No names: nothing is taken out of the stash, and HEAD stays on its branch (a bare
  // "checkout stash@{0} --" would have moved it off).
  const std::string head = trimmed(git(repo.path(), {"symbolic-ref", "HEAD"}));
  auto none = o.dispatch("checkout_stash_files", project_args({{"index", 0}, {"paths", json::array()}}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(trimmed(git(repo.path(), {"symbolic-ref", "-q", "HEAD"})), head);
  EXPECT_EQ(read_file(repo.path() / "ab.psd"), "edited since\n");

  // "a[b].psd" is not in the stash; as a pattern it would have matched ab.psd.
  auto refused =
      o.dispatch("checkout_stash_files", project_args({{"index", 0}, {"paths", {"a[b].psd"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(repo.path() / "ab.psd"), "edited since\n");

  o.mark();
  ASSERT_TRUE(o.dispatch("checkout_stash_files",
                         project_args({{"index", 0}, {"paths", {"two words.txt"}}})));
  EXPECT_EQ(json::parse(o.since_opening().front().payload)["title"], "Checkout Stash Files");
  EXPECT_EQ(read_file(repo.path() / "two words.txt"), "stashed words\n");
  // Only the named file is taken, although the stash holds both.
  EXPECT_EQ(read_file(repo.path() / "ab.psd"), "edited since\n");
}

TEST(StashCommands, FilesWithUnusualNamesAndNoUntrackedPart) {
  qm2::git::test::ProviderRepo repo;
  // Git puts names with tabs or double quotes in quotes with escapes unless told otherwise, so the
  // plain names must survive the trip.
  const std::string tabbed = "tab\there.txt";
  const std::string quoted = "say \"hi\".txt";
  repo.commit_file(tabbed, "base\n", "tab");
  repo.commit_file(quoted, "base\n", "quote");
  // "base" gives way to two lines: 2 additions, 1 deletion.
  repo.dir.write(tabbed, "changed\nmore\n");
  std::filesystem::remove(repo.path() / quoted);
  git(repo.path(), {"stash", "push", "-q"});
  // Written after the stash, so it is not part of the entry; the size of 2 below shows it is not
  // picked up.
  repo.dir.write("other.txt", "untracked\n");
  OpenedProject o;
  o.open(repo.handles);
  auto files = o.dispatch("get_stash_files", project_args({{"index", 0}}));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  // Looked up by path, as this test does not fix the order.
  std::map<std::string, json> by_path;
  for (const auto& f : *files) by_path[f["path"]] = f;
  ASSERT_TRUE(by_path.contains(tabbed));
  ASSERT_TRUE(by_path.contains(quoted));
  EXPECT_EQ(by_path[tabbed]["additions"], 2);
  EXPECT_EQ(by_path[tabbed]["deletions"], 1);
  EXPECT_EQ(by_path[quoted]["status"], "deleted");
  // A deleted file's key is its old blob.
  EXPECT_EQ(by_path[quoted]["thumbnail_key"],
            "blob:" + trimmed(git(repo.path(), {"rev-parse", "HEAD:" + quoted})));
}

}  // namespace
