/*
 * Dispatches the sync, push, tag, undo and offset commands against real Git repositories and
 * checks the answers together with what is left behind: refs, files, operation events and usage
 * events. Cases with a server use Remote, where a second clone can push competing commits; the
 * others open a ProviderRepo directly. A case usually prepares the repository, marks the event
 * log, dispatches, and reads the events after the mark. Replies to prompts must be set before the
 * dispatch that asks. Usage events add up within one opened project, so expected counts depend on
 * the cases before them.
 */
#include "desktop/history_commands.hpp"
#include "desktop/command_table.hpp"

#include <gtest/gtest.h>

#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

using qm2::git::test::git;
using qm2::git::test::git_status_of;
using qm2::git::test::trimmed;

// The usage events queued since `from`: name and properties (the client's common ones left out).
std::vector<std::pair<std::string, json>> usage_since(const OpenedProject& o, std::size_t from) {
  // Copies a property only where the event has it, so a missing one stays missing in the
  // comparison instead of turning into null. A start at or past the end gives an empty list.
  std::vector<std::pair<std::string, json>> out;
  auto all = o.usage();
  for (std::size_t i = from; i < all.size(); ++i) {
    json props = json::object();
    for (const char* key : {"duration_bucket", "source", "operation", "error_category"})
      if (all[i].properties.contains(key)) props[key] = all[i].properties[key];
    out.emplace_back(all[i].name, props);
  }
  return out;
}

// A clone of a local bare remote opened as a Git project, with a second clone that pushes.
struct Remote {
  // Declared before the opened project, so that the project is destroyed first, while its
  // repositories still exist.
  qm2::git::test::RemotePair pair;
  OpenedProject o;
  // Passing false leaves the opening to the caller, who can then prepare history or settings that
  // must be in place beforehand.
  explicit Remote(bool open_now = true) {
    if (open_now) open();
  }
  void open() {
    // Leaves one untracked file in the working copy, which the sync of everything has to exclude
    // by name to end up with nothing to commit.
    pair.repo.dir.write("scratch.txt", "untracked\n");
    o.open(pair.repo.handles);
  }
  const std::filesystem::path& path() const { return pair.repo.path(); }
  std::string remote_rev(const std::string& ref) {
    // Asks the bare repository itself; the clone's origin/ refs would only tell what it last saw.
    return trimmed(git(pair.bare, {"rev-parse", ref}));
  }
  // Goes into the data directory before open() in the case that uses it, so the project starts
  // with the setting.
  void merge_strategy() { o.data.write("user.ini", "[git]\npull_merge_operation = merge\n"); }
  void refuse_pushes() {
    const auto hook = pair.bare / "hooks" / "pre-receive";
    std::ofstream(hook) << "#!/bin/sh\necho refused >&2\nexit 1\n";
    // Git skips a hook that is not executable, and the push would then go through. A pre-receive
    // hook that exits with non-zero refuses the whole push.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
};

json sync_args(json selection) {
  return project_args({{"message", "synced"}, {"selection", std::move(selection)}});
}

TEST(HistoryCommands, SyncOutcomesAndTheirUsageEvents) {
  {
    // Each block has its own remote and project, so its usage events are counted from zero.
    Remote r;
    r.pair.repo.dir.write("a.txt", "mine\n");
    r.o.mark();
    auto out = r.o.dispatch("sync", sync_args({{"mode", "paths"}, {"paths", {"a.txt"}}}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, (json{{"type", "success"}}));
    EXPECT_EQ(r.remote_rev("main"), r.pair.repo.rev("HEAD"));
    // The first event after the mark describes the started operation, so mark() has to come after
    // the preparation and before the dispatch.
    const json started = json::parse(r.o.since_opening().front().payload);
    EXPECT_EQ(started["kind"], "sync");
    EXPECT_EQ(started["icon"]["name"], "refresh");
    EXPECT_EQ(started["cancelable"], true);
    EXPECT_EQ(usage_since(r.o, 0),
              (std::vector<std::pair<std::string, json>>{
                  {"changes_pushed", {{"duration_bucket", "<1s"}, {"source", "sync"}}}}));

    // Nothing selected that changed: no commit, no push, no usage event.
    auto nothing =
        r.o.dispatch("sync", sync_args({{"excluded", {"scratch.txt"}}, {"mode", "all"}}));
    ASSERT_TRUE(nothing) << nothing.error();
    // The sync above committed a.txt, so scratch.txt is the one change left, and it is excluded.
    EXPECT_EQ(*nothing, (json{{"type", "nothingToCommit"}}));
    EXPECT_EQ(r.o.usage().size(), 1u);

    // The remote refuses: the commit stands, the answer says so, and the failure is counted.
    r.refuse_pushes();
    r.pair.repo.dir.write("a.txt", "again\n");
    auto refused = r.o.dispatch("sync", sync_args({{"mode", "paths"}, {"paths", {"a.txt"}}}));
    ASSERT_TRUE(refused) << refused.error();
    // A value and not an error, since the commit was made and the caller needs its id.
    EXPECT_EQ((*refused)["type"], "committedSyncFailed");
    const auto id = (*refused)["commitId"].get<std::string>();
    // Checked separately because the prefix test below would accept an empty id. It is a prefix
    // test so that a shortened id passes too.
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(r.pair.repo.rev("HEAD").starts_with(id)) << id;
    EXPECT_FALSE((*refused)["syncError"].get<std::string>().empty());
    // The operation ends as finished although the push failed; the failure shows in the answer and
    // in the usage event.
    EXPECT_EQ(r.o.since_opening().back().name, "op:finished");
    // One changes_pushed from the first sync and one failure from this one; the sync with nothing
    // to commit added none.
    ASSERT_EQ(r.o.usage().size(), 2u);
    EXPECT_EQ(r.o.usage()[1].name, "operation_failed");
    EXPECT_EQ(r.o.usage()[1].properties["operation"], "sync");
  }
  {
    // An unpushed commit of a.txt meets an incoming change of a.txt: the pull after the
    // commit stops on conflicts.
    Remote r(false);
    // Both sides change a.txt from the same base, so merging them conflicts whatever the sync
    // itself commits.
    r.pair.push_from_other("a.txt", "theirs\n", "theirs");
    r.pair.repo.commit_file("a.txt", "ours\n", "ours");
    r.pair.repo.dir.write("b.txt", "new\n");
    r.merge_strategy();
    r.open();
    // Moves origin/main to the other clone's commit, so the branch is known to be behind before
    // the sync starts.
    git(r.path(), {"fetch", "-q"});
    auto out = r.o.dispatch("sync", sync_args({{"mode", "paths"}, {"paths", {"b.txt"}}}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, (json{{"type", "mergeConflicts"}}));
    EXPECT_TRUE(r.o.usage().empty());
  }
  {
    // A change left out of the commit meets an incoming change of the same file: the pull
    // after the commit is refused, nothing is pushed, and this is no success.
    Remote r;
    r.pair.push_from_other("a.txt", "theirs\n", "theirs");
    git(r.path(), {"fetch", "-q"});
    r.pair.repo.dir.write("a.txt", "mine, not committed\n");
    r.pair.repo.dir.write("b.txt", "new\n");
    // Taken after the other clone's push, so it already includes that commit and any further move
    // would come from the sync.
    const auto remote_before = r.remote_rev("main");
    auto out = r.o.dispatch("sync", sync_args({{"mode", "paths"}, {"paths", {"b.txt"}}}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["type"], "pullConflicts");
    EXPECT_EQ((*out)["conflictingPaths"], json::array({"a.txt"}));
    EXPECT_EQ(r.remote_rev("main"), remote_before);
    // The uncommitted text survives: the refused pull did not write over it.
    EXPECT_EQ(read_file(r.path() / "a.txt"), "mine, not committed\n");
    EXPECT_TRUE(r.o.usage().empty());
  }
}

TEST(HistoryCommands, RefusalsBeforeRegistration) {
  OpenedProject o;
  auto vorn = std::make_shared<ProjectService>();
  // Sets the kind and attaches no Vorn service, so the commands have to be turned down before they
  // would use one.
  vorn->kind = ProjectKind::Vorn;
  o.open_as(vorn);
  EXPECT_EQ(o.dispatch("delete_tag", project_args({{"name", "v1"}})).error(),
            "operation not yet supported on Vorn projects");
  EXPECT_EQ(o.dispatch("push", project_args()).error(), command_unavailable_text("push"));
  // With no ids the answer is false, ahead of the refusal that a single id gets. A Git project
  // treats the empty list differently: it asks, and then answers true.
  EXPECT_EQ(o.dispatch("undo_commits", project_args({{"commitIds", json::array()}}))->get<bool>(),
            false);
  EXPECT_EQ(o.dispatch("undo_commits", project_args({{"commitIds", {"ab"}}})).error(),
            command_unavailable_text("undo_commits"));
  EXPECT_EQ(o.dispatch("vorn_sync_working_copy", project_args()).error(),
            command_unavailable_text("vorn_sync_working_copy"));
  // A refusal at this stage leaves no trace: no operation was announced and no failure counted.
  EXPECT_TRUE(o.events->events().empty());
  EXPECT_TRUE(o.usage().empty());

  qm2::git::test::ProviderRepo repo;
  repo.dir.write("x.txt", "x\n");
  OpenedProject g;
  g.open(repo.handles);
  g.mark();
  EXPECT_EQ(g.dispatch("vorn_sync_working_copy", project_args()).error(),
            "this operation is Vorn-only");
  EXPECT_TRUE(g.since_opening().empty());
}

TEST(HistoryCommands, PushFormsAndRefusals) {
  Remote r;
  // A new branch has no upstream, so the tracking ref checked below can only come from
  // setUpstream.
  git(r.path(), {"checkout", "-q", "-b", "feature/x"});
  r.pair.repo.commit_file("f.txt", "f\n", "feature");
  r.o.mark();
  ASSERT_TRUE(r.o.dispatch("push", project_args({{"setUpstream", true}})));
  EXPECT_EQ(r.remote_rev("feature/x"), r.pair.repo.rev("HEAD"));
  EXPECT_EQ(trimmed(git(r.path(), {"rev-parse", "--abbrev-ref", "@{u}"})), "origin/feature/x");
  auto seen = event_names(r.o.since_opening());
  const auto at = [&](const std::string& n) {
    // A name that was not seen gives the length of the list, so a missing branches or pull_state
    // event fails the comparisons below.
    return std::find(seen.begin(), seen.end(), n) - seen.begin();
  };
  EXPECT_LT(at("vcs://state/branches"), at("vcs://state/pull_state"));
  EXPECT_LT(at("vcs://state/pull_state"), at("op:finished"));
  EXPECT_EQ(json::parse(r.o.since_opening().front().payload)["cancelable"], true);
  ASSERT_EQ(r.o.usage().size(), 1u);
  EXPECT_EQ(r.o.usage()[0].name, "changes_pushed");
  // The source property marks a push made by a sync; a direct push goes without it.
  EXPECT_FALSE(r.o.usage()[0].properties.contains("source"));

  // A named branch without upstream: that branch alone.
  git(r.path(), {"branch", "side", "HEAD~1"});
  // feature/x is still checked out, so the push has to go by the given name. A null setUpstream is
  // accepted like an absent one.
  ASSERT_TRUE(r.o.dispatch("push", project_args({{"branch", "side"}, {"setUpstream", nullptr}})));
  EXPECT_EQ(r.remote_rev("side"), r.pair.repo.rev("side"));

  // Detached: refused after the refresh, nothing pushed.
  git(r.path(), {"checkout", "-q", "--detach", "HEAD"});
  r.o.mark();
  auto detached = r.o.dispatch("push", project_args());
  ASSERT_FALSE(detached);
  // The error text is itself JSON, with the readable sentence under message.
  EXPECT_EQ(json::parse(detached.error())["message"],
            "Cannot operate in detached HEAD state. Checkout a branch first.");
  EXPECT_EQ(r.o.since_opening().back().name, "op:failed");
  // The two pushes above counted one event each, and the refusal is the third.
  ASSERT_EQ(r.o.usage().size(), 3u);
  EXPECT_EQ(r.o.usage()[2].name, "operation_failed");
  EXPECT_EQ(r.o.usage()[2].properties["operation"], "push");
}

// A submodule with a commit its upstream lacks: refused before anything is pushed, and counted.
TEST(HistoryCommands, APushWaitsForItsSubmodules) {
  qm2::git::test::RemotePair lib;
  Remote r(false);
  // Git refuses local file URLs for submodules by default, so the setting is allowed for this one
  // command.
  git(r.path(),
      {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.url(), "libs/lib"});
  git(r.path(), {"commit", "-qm", "sub"});
  const auto sub = r.path() / "libs/lib";
  // A submodule is a repository with its own configuration, so it needs an identity of its own
  // before the commit below.
  qm2::git::test::identity(sub);
  // The outer repository still records the submodule's upstream commit. The refusal therefore has
  // to come from the state of the submodule's checkout, not from the recorded pointer.
  git(sub, {"commit", "-q", "--allow-empty", "-m", "only here"});
  const auto before = r.remote_rev("main");
  r.open();
  r.o.mark();
  auto out = r.o.dispatch("push", project_args());
  ASSERT_FALSE(out);
  const json detail = json::parse(out.error());
  EXPECT_EQ(detail["message"], "1 submodule(s) have unpushed commits. Push them first.");
  EXPECT_EQ(detail["metadata"]["submodule_paths"], "libs/lib");
  EXPECT_EQ(r.remote_rev("main"), before);
  EXPECT_EQ(r.o.since_opening().back().name, "op:failed");
  ASSERT_EQ(r.o.usage().size(), 1u);
  EXPECT_EQ(r.o.usage()[0].name, "operation_failed");
  EXPECT_EQ(r.o.usage()[0].properties["operation"], "push");
}

TEST(HistoryCommands, ARejectedPushRecoversWhenTheUserContinues) {
  Remote r;
  // The two sides add different files, so the histories diverge and the push is rejected, yet the
  // pull that follows merges without conflicts.
  r.pair.push_from_other("o.txt", "theirs\n", "theirs");
  r.pair.repo.commit_file("m.txt", "mine\n", "mine");
  r.o.answers = {"continue"};
  auto out = r.o.dispatch("push", project_args());
  ASSERT_TRUE(out) << out.error();
  // Fetched, pulled and pushed again: the remote holds both commits.
  EXPECT_EQ(r.remote_rev("main"), r.pair.repo.rev("HEAD"));
  EXPECT_EQ(git_status_of(r.path(), {"merge-base", "--is-ancestor", "origin/main", "HEAD"}), 0);
  // A single question: the push after the pull was not rejected again.
  ASSERT_EQ(r.o.questions.size(), 1u);
  EXPECT_EQ(r.o.questions[0]["prompt"]["title"], "Push rejected");

  // Declined: the first failure stands.
  git(r.pair.other, {"pull", "-q", "--no-rebase"});
  r.pair.push_from_other("p.txt", "theirs\n", "again");
  r.pair.repo.commit_file("n.txt", "mine\n", "again");
  r.o.answers = {"abort"};
  EXPECT_FALSE(r.o.dispatch("push", project_args()));
}

TEST(HistoryCommands, DeleteTagLocallyAndOnOriginKeepsASameNamedBranch) {
  Remote r;
  git(r.path(), {"tag", "v1"});
  git(r.path(), {"push", "-q", "origin", "v1"});
  // Origin now has a tag and a branch named v1, so a deletion by the bare name would be ambiguous.
  git(r.path(), {"push", "-q", "origin", "HEAD:refs/heads/v1"});
  r.o.mark();
  ASSERT_TRUE(r.o.dispatch("delete_tag", project_args({{"name", "v1"}})));
  EXPECT_EQ(trimmed(git(r.path(), {"tag", "-l", "v1"})), "");
  EXPECT_EQ(trimmed(git(r.pair.bare, {"tag", "-l", "v1"})), "");
  EXPECT_EQ(json::parse(r.o.since_opening().front().payload)["title"], "Deleting tag v1");

  // The tag is gone on the server: the deletion names the tag's ref, so the branch of that
  // name survives (git only warns about a ref that is not there).
  git(r.path(), {"tag", "v1"});
  ASSERT_TRUE(r.o.dispatch("delete_tag", project_args({{"name", "v1"}})));
  EXPECT_EQ(trimmed(git(r.path(), {"tag", "-l", "v1"})), "");
  // The full ref name is needed to ask for the branch and not for a tag of that name.
  EXPECT_EQ(r.remote_rev("refs/heads/v1"), r.pair.repo.rev("HEAD"));
  EXPECT_TRUE(r.o.usage().empty());

  // Without origin only the local tag goes; an unknown tag fails.
  git(r.path(), {"remote", "remove", "origin"});
  git(r.path(), {"tag", "v2"});
  ASSERT_TRUE(r.o.dispatch("delete_tag", project_args({{"name", "v2"}})));
  EXPECT_FALSE(r.o.dispatch("delete_tag", project_args({{"name", "nope"}})));
}

TEST(HistoryCommands, UndoPromptsThenRevertsIntoTheWorkingCopy) {
  EXPECT_EQ(undo_prompt_texts(1, false),
            (std::pair<std::string, std::string>{
                "Undo Commit", "This will undo this commit by creating new changed files."}));
  EXPECT_EQ(undo_prompt_texts(3, false).second,
            "This will undo 3 commits by creating new changed files.");
  // The count selects the form: 1 gives "this commit", while 0 and 3 are written as numbers with a
  // plural. The flag switches the wording from commits to revisions.
  EXPECT_EQ(undo_prompt_texts(0, true),
            (std::pair<std::string, std::string>{
                "Undo Revisions", "This will undo 0 revisions by creating new changed files."}));

  qm2::git::test::ProviderRepo repo;
  // Builds b.txt up as base, b1, b2 in three commits, so that reverting the last one is clean
  // while reverting the middle one conflicts.
  repo.commit_file("b.txt", "base\n", "b base");
  repo.commit_file("b.txt", "b1\n", "b one");
  const auto second = repo.rev("HEAD");
  repo.commit_file("b.txt", "b2\n", "b two");
  const auto third = repo.rev("HEAD");
  repo.dir.write("x.txt", "untracked\n");
  OpenedProject o;
  o.open(repo.handles);

  for (const char* reply : {"abort", "bringChanges"}) {
    o.answers = {reply};
    o.mark();
    auto out = o.dispatch("undo_commits", project_args({{"commitIds", {third}}}));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, false);
    // The question comes before the operation is started, so declining leaves no events.
    // "bringChanges" is a known response but does not count as consent.
    EXPECT_TRUE(o.since_opening().empty());
  }
  EXPECT_EQ(o.questions.back()["prompt"],
            (json{{"type", "confirm"},
                  {"title", "Undo Commit"},
                  {"description", "This will undo this commit by creating new changed files."},
                  {"confirmLabel", "Undo"}}));

  // Two commits of which the first revert conflicts (the file moved on since): rolled back.
  o.answers = {"continue"};
  // Undoing second means going from b1 to base, but the file holds b2 by now.
  auto several = o.dispatch("undo_commits", project_args({{"commitIds", {second, third}}}));
  ASSERT_FALSE(several);
  EXPECT_EQ(json::parse(several.error())["message"],
            "Conflicts encountered while undoing multiple commits. Please undo each commit "
            "individually to resolve conflicts.");
  EXPECT_EQ(read_file(repo.path() / "b.txt"), "b2\n");
  // The rollback covers the index as well as the file.
  EXPECT_EQ(trimmed(git(repo.path(), {"diff", "--cached", "--name-only"})), "");

  // One commit (named three times: it is one commit all the same): reverted as uncommitted
  // changes.
  o.answers = {"continue"};
  o.mark();
  auto one = o.dispatch("undo_commits", project_args({{"commitIds", {third, third, third}}}));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, true);
  // The singular title shows that repeated ids are merged before the question is asked; counted as
  // three, they would take the path for several commits.
  EXPECT_EQ(o.questions.back()["prompt"]["title"], "Undo Commit");
  EXPECT_EQ(read_file(repo.path() / "b.txt"), "b1\n");
  // HEAD stays put: the revert changes the files and makes no commit.
  EXPECT_EQ(repo.rev("HEAD"), third);
  EXPECT_EQ(json::parse(o.since_opening().front().payload)["cancelable"], true);
  // Drops the reverted text so that the next commit starts from b2.
  git(repo.path(), {"reset", "-q", "--hard"});

  // One commit that conflicts: true, the conflicts left for the user.
  repo.commit_file("b.txt", "b3\n", "b three");
  o.answers = {"continue"};
  auto conflicted = o.dispatch("undo_commits", project_args({{"commitIds", {second}}}));
  ASSERT_TRUE(conflicted) << conflicted.error();
  EXPECT_EQ(*conflicted, true);
  EXPECT_NE(read_file(repo.path() / "b.txt").find("<<<<<<<"), std::string::npos);
  // The command left its revert in progress. Aborting it removes the conflict markers and brings
  // b3 back for the next case.
  git(repo.path(), {"revert", "--abort"});

  // A dirty file in the way of a single revert: the operation fails.
  repo.dir.write("b.txt", "dirty\n");
  o.answers = {"continue"};
  o.mark();
  auto dirty = o.dispatch("undo_commits", project_args({{"commitIds", {second}}}));
  ASSERT_FALSE(dirty);
  EXPECT_EQ(o.since_opening().back().name, "op:failed");
  EXPECT_EQ(read_file(repo.path() / "b.txt"), "dirty\n");

  // Several while something is staged: refused before any revert.
  git(repo.path(), {"add", "b.txt"});
  o.answers = {"continue"};
  EXPECT_FALSE(o.dispatch("undo_commits", project_args({{"commitIds", {second, third}}})));
  // What was staged before is still staged, so the refusal came before anything touched the index.
  EXPECT_EQ(trimmed(git(repo.path(), {"diff", "--cached", "--name-only"})), "b.txt");

  // No ids: asked with 0, then nothing is reverted and the undo is done.
  const auto head = repo.rev("HEAD");
  o.answers = {"continue"};
  o.mark();
  // b.txt is still dirty and staged, which stopped the undo of several commits but does not matter
  // when there is nothing to revert.
  auto none = o.dispatch("undo_commits", project_args({{"commitIds", json::array()}}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, true);
  EXPECT_EQ(o.questions.back()["prompt"]["description"],
            "This will undo 0 commits by creating new changed files.");
  EXPECT_EQ(o.since_opening().back().name, "op:finished");
  EXPECT_EQ(read_file(repo.path() / "b.txt"), "dirty\n");
  EXPECT_EQ(repo.rev("HEAD"), head);
}

TEST(HistoryCommands, CommitOffsetAlongFirstParents) {
  qm2::git::test::ProviderRepo repo;
  const auto first = repo.rev("HEAD");
  repo.commit_file("b.txt", "1\n", "1");
  repo.commit_file("b.txt", "2\n", "2");
  repo.commit_file("b.txt", "3\n", "3");
  repo.dir.write("x.txt", "untracked\n");
  OpenedProject o;
  o.open(repo.handles);
  auto offset = [&](const std::string& commit, const std::string& branch) {
    return o.dispatch("get_commit_offset",
                      project_args({{"commitSha", commit}, {"branchRef", branch}}));
  };
  // The offset counts steps back from the branch tip: the tip itself is 0, and the first commit is
  // 3 because three commits were added after it.
  EXPECT_EQ(*offset(repo.rev("HEAD"), "main"), 0);
  EXPECT_EQ(*offset(first, "main"), 3);
  // Well-formed as an id, but it names no commit.
  EXPECT_FALSE(offset("0000000000000000000000000000000000000000", "main"));
  // Option-like texts never reach git.
  for (const auto& [c, b] : std::vector<std::pair<std::string, std::string>>{
           {"--output=/tmp/x", "main"}, {first, "-n1"}}) {
    // Each pair has one option-like text beside a usable value, so both arguments are checked
    // separately.
    auto out = offset(c, b);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("-"), std::string::npos);
  }
}

}  // namespace
