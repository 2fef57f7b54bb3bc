/*
 * Sends commit, tag, branch, merge, undo and restore commands through the command table for git
 * and Vorn projects, and checks the reply against the repository and the events. A git project is
 * opened from a test repository, through Answering where a command asks for confirmation first.
 * Vorn projects come in two forms: open_vorn gives one with just its kind and id, enough for
 * refusals, and open_committed_vorn one with a real repository and service. An operation shows as
 * op:started followed by op:finished or op:failed, while a refusal before it sends no events.
 */
#include "desktop/commit_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/branch_commands.hpp"
#include "desktop/vorn_service_access.hpp"
#include "opened_project.hpp"
#include "opened_vorn_project.hpp"
#include "provider_fixture.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "vorn_repo.hpp"

namespace {

using qm2::git::test::git;
using qm2::git::test::git_status_of;
using qm2::git::test::trimmed;

// Keeps the order and any repeats, so an event sent twice makes the comparison fail.
std::vector<std::string> names(const std::vector<testing_support::EmittedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Asks git in the given directory, bare or not, and reads the exit code alone. Callers pass full
// names such as refs/tags/v1, because a short v1 could be satisfied by a branch or by a tag.
bool has_ref(const std::filesystem::path& dir, const std::string& ref) {
  return git_status_of(dir, {"rev-parse", "--verify", "-q", ref}) == 0;
}

// A project whose questions are answered through respond_to_prompt with `answer` (none: the
// question is recorded and left to its waiter's end).
struct Answering : OpenedProject {
  // Guards the prompt list while the sink adds to it and while asked() copies it.
  std::mutex mu;
  // The payloads as they were sent, each with the id needed for a reply and the question under
  // "prompt".
  std::vector<json> prompts;
  std::optional<std::string> answer;
  // Does the opening by hand, because the prompt sink has to be handed over when the project is
  // created. The project is then registered under kId, where the commands look for it, and the
  // count of events so far becomes the starting point for since_opening(). With `dirty` set it
  // first waits for five events, so that late ones from the opening are not taken for those of a
  // command.
  void open_answering(const qm2::git::GitRepoHandles& handles, bool dirty = true) {
    PromptSink sink;
    // The lambda holds a pointer to this object, which therefore has to outlive any question the
    // project may still ask.
    sink.to_all = [this](const std::string& payload) {
      auto p = json::parse(payload);
      std::optional<std::string> reply;
      {
        // The lock ends with this block, before the reply is sent. The mutex is not recursive, so
        // a further question raised on this thread during that call would block if it were still
        // held.
        std::lock_guard lock(mu);
        prompts.push_back(p);
        reply = answer;
      }
      // Answers from within the sink, with the id taken from the prompt itself, so the command
      // that asked needs no second thread in the test.
      if (reply)
        (void)call("respond_to_prompt",
                   {{"projectId", kIdText}, {"id", p["id"]}, {"response", *reply}});
    };
    auto project = open_git_project(
        handles, kId, data.path() / "vcs-cache" / (kIdText + "-git.snap"), events, sink);
    state->open_projects.write()->insert_or_assign(kId, project);
    if (dirty) events->wait_for_events(5);
    opening_events = events->events().size();
  }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<json> asked() {
    std::lock_guard lock(mu);
    return prompts;
  }
};

// Builds a Vorn project with no repository or service given to it. It fits refusals that follow
// from the project's kind, and commands that have nothing to do.
void open_vorn(OpenedProject& o) {
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->project_text = kIdText;
  o.open_as(project);
}

// Covers a tag that reaches origin and a name that git would read as an option. The answer, the
// two repositories and the events all have to agree.
TEST(CreateTagCommand, LocalTagPushedTagAndRefusedNames) {
  qm2::git::test::RemotePair pair;
  auto& repo = pair.repo;
  repo.dir.write("a.txt", "edited\n");
  OpenedProject o;
  o.open(repo.handles);
  // A branch of the same name on both sides: the tag still goes out as refs/tags/v1.
  git(repo.path(), {"branch", "v1"});
  // With the branch v1 on both sides, pushing by the short name would be ambiguous once the tag
  // exists too.
  git(repo.path(), {"push", "-q", "origin", "v1"});
  auto answer =
      o.dispatch("create_tag", {{"projectId", kIdText}, {"name", "v1"}, {"commitId", "HEAD"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // Looks in the bare repository under the full tag name, since the branch v1 is there already and
  // would satisfy a short one.
  EXPECT_TRUE(has_ref(pair.bare, "refs/tags/v1"));
  auto events = o.since_opening();
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"op:started", "vcs://state/history", "op:finished"}));
  const auto started = json::parse(events[0].payload);
  EXPECT_EQ(started["title"], "Creating tag v1");
  EXPECT_EQ(started["kind"], "create_tag");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "tag"}}));
  EXPECT_EQ(started["cancelable"], true);

  // "tag -d v1" would delete the tag: refused, and the tag stays.
  o.mark();
  auto refused =
      o.dispatch("create_tag", {{"projectId", kIdText}, {"name", "-d"}, {"commitId", "v1"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has_ref(repo.path(), "refs/tags/v1"));
  events = o.since_opening();
  // The bad name is found after the operation has started, so it ends in op:failed; create_branch
  // refuses a name like this without any event.
  ASSERT_EQ(names(events), (std::vector<std::string>{"op:started", "op:failed"}));
  EXPECT_EQ(json::parse(events[1].payload)["error"], refused.error());
  EXPECT_NE(refused.error().find("refused a revision that starts with"), std::string::npos);
}

// A repository without origin is no error: the tag is made and nothing is pushed.
TEST(CreateTagCommand, WithoutOriginTheTagStaysLocalAndVornIsRefused) {
  qm2::git::test::ProviderRepo repo;
  OpenedProject o;
  o.open(repo.handles);
  auto answer = o.dispatch("create_tag",
                           {{"projectId", kIdText}, {"name", "release-1"}, {"commitId", "HEAD"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(has_ref(repo.path(), "refs/tags/release-1"));
  EXPECT_EQ(json::parse(o.since_opening().at(0).payload)["title"], "Creating tag release-1");

  OpenedProject v;
  open_vorn(v);
  EXPECT_EQ(
      v.dispatch("create_tag", {{"projectId", kIdText}, {"name", "t"}, {"commitId", "c"}}).error(),
      "operation not yet supported on Vorn projects");
  // The full event list is empty, so the refusal came before an operation was started.
  EXPECT_TRUE(v.events->events().empty());
}

// Compares a branch made in place with one that is checked out at once. The first sends a single
// event, the second two rounds of five.
TEST(CreateBranchCommand, ListenerEventsThenTheFiveAfterACheckout) {
  qm2::git::test::ProviderRepo repo;
  // A second commit is needed so that HEAD~1 exists and "side" lies behind main; otherwise a start
  // point that was ignored would go unnoticed.
  repo.commit_file("b.txt", "b\n", "second");
  const auto first = repo.rev("HEAD~1");
  git(repo.path(), {"branch", "side", first});
  OpenedProject o;
  o.open(repo.handles);
  ASSERT_TRUE(o.dispatch(
      "create_branch",
      {{"projectId", kIdText}, {"name", "plain"}, {"startPoint", nullptr}, {"checkout", false}}));
  EXPECT_EQ(names(o.since_opening()), (std::vector<std::string>{"vcs://state/branches"}));
  // A null start point means the current commit.
  EXPECT_EQ(repo.rev("plain"), repo.rev("main"));

  o.mark();
  ASSERT_TRUE(o.dispatch(
      "create_branch",
      {{"projectId", kIdText}, {"name", "work"}, {"startPoint", "side"}, {"checkout", true}}));
  EXPECT_EQ(trimmed(git(repo.path(), {"symbolic-ref", "--short", "HEAD"})), "work");
  // "work" starts at the commit of side, not at HEAD, which is one commit further.
  EXPECT_EQ(repo.rev("work"), first);
  // The listener's events (what the refresh found changed) come first, the command's five
  // (with the project id) after them.
  const auto events = o.since_opening();
  EXPECT_EQ(names(events), (std::vector<std::string>{
                               "vcs://state/branches", "vcs://state/repo_info",
                               "vcs://state/changes", "vcs://state/tree", "vcs://state/history",
                               "vcs://state/branches", "vcs://state/changes", "vcs://state/history",
                               "vcs://state/tree", "vcs://state/pull_state"}));
  for (const auto& e : events) EXPECT_EQ(e.payload, "\"" + kIdText + "\"");

  // "branch -f side" would have moved side to HEAD and answered success.
  o.mark();
  // Read before the call, so that a forced move of side would show as a changed id.
  const auto side = repo.rev("side");
  auto refused = o.dispatch(
      "create_branch",
      {{"projectId", kIdText}, {"name", "-f"}, {"startPoint", "side"}, {"checkout", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(repo.rev("side"), side);
  // Creating a git branch is not an operation, so the failure sends no op:failed; the caller
  // learns of it from the answer.
  EXPECT_TRUE(o.since_opening().empty());
  // Neither startPoint nor checkout is given, yet the error names checkout alone: the start point
  // may be left out, the checkout flag may not.
  EXPECT_EQ(o.dispatch("create_branch", {{"projectId", kIdText}, {"name", "x"}}).error(),
            "invalid args `checkout` for command `create_branch`: command create_branch missing "
            "required key checkout");
}

// Three commands on a bare Vorn project: two refused with their own texts, and one that succeeds
// because it has nothing to do.
TEST(CreateBranchCommand, VornRefusesAStartPoint) {
  OpenedProject v;
  open_vorn(v);
  EXPECT_EQ(
      v.dispatch(
           "create_branch",
           {{"projectId", kIdText}, {"name", "b"}, {"startPoint", "main"}, {"checkout", false}})
          .error(),
      "Vorn branch create does not support a start point");
  EXPECT_EQ(
      v.dispatch(
           "rename_branch",
           {{"projectId", kIdText}, {"oldName", "a"}, {"newName", "b"}, {"pushToRemote", false}})
          .error(),
      "Vorn branches cannot be renamed.");
  // With both delete flags false there is no work, so the call succeeds even though this project
  // has no service behind it.
  EXPECT_TRUE(v.dispatch("delete_branch", {{"projectId", kIdText},
                                           {"name", "b"},
                                           {"deleteLocal", false},
                                           {"deleteRemote", false},
                                           {"force", true}}));
  EXPECT_TRUE(v.events->events().empty());
}

// Follows the two delete flags separately and checks after each step which side lost the branch.
// The tag v1 stands on origin without a branch of that name, to catch a remote delete that would
// take a tag instead.
TEST(DeleteBranchCommand, LocalThenRemoteWithoutThePrefixNeverATag) {
  qm2::git::test::RemotePair pair;
  auto& repo = pair.repo;
  git(repo.path(), {"branch", "feature"});
  git(repo.path(), {"push", "-q", "origin", "feature"});
  git(repo.path(), {"tag", "v1"});
  git(repo.path(), {"push", "-q", "origin", "refs/tags/v1"});
  OpenedProject o;
  o.open(repo.handles);
  // Builds the arguments with force always false, so the deletions below must succeed without it.
  // "feature" can, because it points at the same commit as main and is fully merged.
  auto args = [](std::string name, bool local, bool remote) {
    return json{{"projectId", kIdText},
                {"name", std::move(name)},
                {"deleteLocal", local},
                {"deleteRemote", remote},
                {"force", false}};
  };
  // The name of the remote-tracking branch is given, and "feature" without its "origin/" is what
  // is deleted on the remote. The local branch stays, since its flag is off.
  ASSERT_TRUE(o.dispatch("delete_branch", args("origin/feature", false, true)));
  EXPECT_FALSE(has_ref(pair.bare, "refs/heads/feature"));
  EXPECT_TRUE(has_ref(repo.path(), "refs/heads/feature"));
  ASSERT_TRUE(o.dispatch("delete_branch", args("feature", true, false)));
  EXPECT_FALSE(has_ref(repo.path(), "refs/heads/feature"));
  // No branch v1 on origin: the tag of that name is left alone.
  EXPECT_FALSE(o.dispatch("delete_branch", args("v1", false, true)));
  EXPECT_TRUE(has_ref(pair.bare, "refs/tags/v1"));
  // The checked-out branch fails locally and nothing is tried on the remote.
  auto current = o.dispatch("delete_branch", args("main", true, true));
  ASSERT_FALSE(current);
  EXPECT_TRUE(current.error().starts_with("command failed (exit 1): ")) << current.error();
  // Both flags were set, so main still being on origin shows that the local deletion goes first
  // and that its failure stops the rest.
  EXPECT_TRUE(has_ref(pair.bare, "refs/heads/main"));
  // Nothing is left of this name once the prefix is taken off, and that must be an error.
  EXPECT_FALSE(o.dispatch("delete_branch", args("origin/", false, true)));
}

// The commits are the initial one, then two, three and four. The ids given are those of four and
// two; three lies between them and goes as well.
TEST(DissolveCommand, CountsEveryCommitThatGoesAndAbortsWithoutAnOperation) {
  qm2::git::test::ProviderRepo repo;
  repo.commit_file("b.txt", "b\n", "two");
  const auto oldest = repo.rev("HEAD");
  repo.commit_file("c.txt", "c\n", "three");
  repo.commit_file("d.txt", "d\n", "four");
  Answering o;
  // Set before the opening, so that no question can arrive without its answer in place.
  o.answer = "abort";
  o.open_answering(repo.handles);
  const json args = {{"projectId", kIdText}, {"commitIds", {repo.rev("HEAD"), oldest}}};
  auto declined = o.dispatch("dissolve_commits", args);
  ASSERT_TRUE(declined) << declined.error();
  // Declining is a successful call with the value false; an error is kept for real failures.
  EXPECT_EQ(*declined, false);
  ASSERT_EQ(o.asked().size(), 1u);
  // Two ids listed, three commits above the oldest's parent: the question says three.
  EXPECT_EQ(o.asked()[0]["prompt"],
            (json{{"type", "confirm"},
                  {"title", "Dissolve Commits"},
                  {"description", "This will remove 3 commits. Your file changes will be kept."},
                  {"confirmLabel", "Dissolve"}}));
  // The question comes before the operation, so a refused one leaves no trace in the events.
  EXPECT_TRUE(o.since_opening().empty());

  o.answer = "continue";
  auto done = o.dispatch("dissolve_commits", args);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, true);
  // HEAD is now the parent of "two", the initial commit, while the file of "four" is still in the
  // working copy: the commits are gone but their changes are kept.
  EXPECT_EQ(repo.rev("HEAD"), repo.rev(oldest + "^"));
  EXPECT_EQ(repo.dir.read("d.txt"), "d\n");
  // No mark() is needed after the declined round, because it sent no events.
  const auto events = o.since_opening();
  EXPECT_EQ(events.front().name, "op:started");
  EXPECT_EQ(events.back().name, "op:finished");
  EXPECT_EQ(json::parse(events.front().payload)["title"], "Dissolve");
  // The standing answer is still "continue", so this false comes from the empty list and not from
  // a declined question.
  EXPECT_EQ(o.dispatch("dissolve_commits", {{"projectId", kIdText}, {"commitIds", json::array()}})
                .value(),
            false);
}

// Checks singular and plural: one commit is "your commit" without a number, two are counted.
TEST(DissolveCommand, QuestionTexts) {
  EXPECT_EQ(dissolve_question(1).title, "Dissolve Commit");
  EXPECT_EQ(dissolve_question(1).description,
            "This will remove your commit. Your file changes will be kept.");
  EXPECT_EQ(dissolve_question(2).description,
            "This will remove 2 commits. Your file changes will be kept.");
  OpenedProject v;
  open_vorn(v);
  // The list is empty here too, yet the reply is an error and not false, so the project's kind is
  // looked at before the list.
  EXPECT_EQ(v.dispatch("dissolve_commits", {{"projectId", kIdText}, {"commitIds", json::array()}})
                .error(),
            "Dissolve is not supported on Vorn projects.");
}

// First a project with nobody to ask, then one whose answers are chosen by the test. The local
// edit in a.txt is what a confirmed checkout would discard, so it shows whether a declined one
// touched anything.
TEST(CheckoutCommitCommand, DeclinedWithoutAListenerAndDoneWhenConfirmed) {
  qm2::git::test::ProviderRepo repo;
  const auto first = repo.rev("HEAD");
  repo.commit_file("b.txt", "b\n", "second");
  repo.dir.write("a.txt", "dirty\n");
  {
    OpenedProject nobody;  // no prompt bridge: every question is answered "abort"
    nobody.open(repo.handles);
    auto declined =
        nobody.dispatch("checkout_commit", {{"projectId", kIdText}, {"commitId", first}});
    ASSERT_TRUE(declined) << declined.error();
    EXPECT_EQ(*declined, false);
    EXPECT_TRUE(nobody.since_opening().empty());
  }
  Answering o;
  // Opened after `nobody` has gone out of scope, so the two projects do not share the repository
  // at the same time.
  o.open_answering(repo.handles);
  // Only "continue" confirms: the other answers decline without an operation.
  for (const char* declined : {"abort", "bringChanges"}) {
    SCOPED_TRACE(declined);
    o.answer = declined;
    o.mark();
    auto answer = o.dispatch("checkout_commit", {{"projectId", kIdText}, {"commitId", first}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, false);
    EXPECT_TRUE(o.since_opening().empty());
    // The edit must survive both refusing answers; "bringChanges" is a known word in other
    // questions perhaps, but here it counts as a no.
    EXPECT_EQ(repo.dir.read("a.txt"), "dirty\n");
  }
  o.answer = "continue";
  o.mark();
  auto done = o.dispatch("checkout_commit", {{"projectId", kIdText}, {"commitId", first}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, true);
  EXPECT_EQ(repo.rev("HEAD"), first);
  // Cancelable from the start until just before the reset, then not.
  auto events = o.events->events();
  // opening_events serves as an index into the complete list, so the slice begins with the first
  // event after that point.
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(o.opening_events));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "op:started");
  EXPECT_EQ(json::parse(events.front().payload)["cancelable"], true);
  // Looks for the first progress update that turns cancelling off. The default of true passes over
  // updates that do not mention the key.
  const auto off = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.name == "op:progress" &&
           json::parse(e.payload)["update"].value("cancelable", true) == false;
  });
  ASSERT_NE(off, events.end());
  const auto finished = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.name == "op:finished"; });
  // Cancelling has to end while the operation still runs, so the update must come before
  // op:finished.
  EXPECT_LT(off - events.begin(), finished - events.begin());
  // Index 0 is the question of the first round, the one answered with "abort". The argument true
  // selects the text for a project with local changes, in line with the edited a.txt.
  EXPECT_EQ(o.asked().at(0)["prompt"]["description"], checkout_commit_description(true));
  EXPECT_EQ(o.asked().at(0)["prompt"]["confirmLabel"], "Continue and Discard Changes");
  EXPECT_EQ(checkout_commit_description(false),
            "This will set all files in your project to this commit. You can go back to the "
            "latest state by pulling from the remote.");
}

// Sets up one commit that touches two files and a later one that changes just the wall texture, so
// restoring from the earlier commit meets a file that differs, one that is equal and one it never
// touched.
TEST(RestoreCommitFilesCommand, KeepOriginalWritesBesideAndCountsTheRest) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("Textures/wall.png", "wall v1\n");
  repo.dir.write("Makefile", "all:\n");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-qm", "both"});
  const auto commit = repo.rev("HEAD");
  repo.dir.write("Textures/wall.png", "wall v2\n");
  git(repo.path(), {"commit", "-qam", "wall v2"});
  OpenedProject o;
  o.open(repo.handles);
  // The mode is an object whose single key names the variant, with null because that variant
  // carries no data.
  auto answer = o.dispatch(
      "restore_commit_files",
      {{"projectId", kIdText},
       {"commitId", commit},
       {"selection", {{"mode", "paths"}, {"paths", {"Textures/wall.png", "Makefile", "a.txt"}}}},
       {"mode", {{"keepOriginal", nullptr}}}});
  ASSERT_TRUE(answer) << answer.error();
  // Makefile equals the commit's; a.txt the commit did not change.
  EXPECT_EQ(*answer, (json{{"restored", 1}, {"skipped", 2}}));
  // The suffix goes before the extension, so the copy keeps its file type and stands beside the
  // newer file, which is not overwritten.
  EXPECT_EQ(repo.dir.read("Textures/wall_restored.png"), "wall v1\n");
  EXPECT_EQ(repo.dir.read("Textures/wall.png"), "wall v2\n");
  EXPECT_EQ(json::parse(o.since_opening().at(0).payload)["title"], "Restore Files");
  EXPECT_EQ(json::parse(o.since_opening().at(0).payload)["cancelable"], true);
}

// Two files are changed and one is selected, so the commit must leave the other out. The same
// selection is then sent again to reach the failure path.
TEST(CommitCommand, CommitsTheSelectionAsAnOperation) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("a.txt", "changed\n");
  repo.dir.write("new.txt", "new\n");
  OpenedProject o;
  o.open(repo.handles);
  auto answer = o.dispatch("commit", {{"projectId", kIdText},
                                      {"message", "selected"},
                                      {"selection", {{"mode", "paths"}, {"paths", {"new.txt"}}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(trimmed(git(repo.path(), {"log", "-1", "--format=%s"})), "selected");
  // Lists the files of the new commit: new.txt was untracked and went in, while the edited a.txt
  // did not.
  EXPECT_EQ(trimmed(git(repo.path(), {"show", "--name-only", "--format=", "HEAD"})), "new.txt");
  const auto events = o.since_opening();
  const auto started = json::parse(events.front().payload);
  EXPECT_EQ(started["kind"], "commit");
  EXPECT_EQ(started["icon"]["name"], "pencil");
  EXPECT_EQ(started["cancelable"], true);
  EXPECT_EQ(events.back().name, "op:finished");
  // Each usage event of `name`, with only the command's own properties `keys`.
  auto usage_named = [&](const std::string& name, std::initializer_list<const char*> keys) {
    std::vector<json> out;
    for (const auto& e : o.usage()) {
      if (e.name != name) continue;
      json own = json::object();
      // A missing property becomes null instead of being left out, so the comparison fails visibly
      // when a usage event lacks it.
      for (const char* k : keys) own[k] = e.properties.value(k, json());
      out.push_back(own);
    }
    return out;
  };
  // One file falls into the bucket "1-10"; the usage event carries the range, not the number.
  EXPECT_EQ(usage_named("changes_committed", {"file_count_bucket"}),
            (std::vector<json>{json{{"file_count_bucket", "1-10"}}}));

  // The same path again: nothing to commit, the failure text on both ends and its usage event.
  o.mark();
  auto again = o.dispatch("commit", {{"projectId", kIdText},
                                     {"message", "again"},
                                     {"selection", {{"mode", "paths"}, {"paths", {"new.txt"}}}}});
  ASSERT_FALSE(again);
  const auto failed = o.since_opening();
  ASSERT_EQ(names(failed), (std::vector<std::string>{"op:started", "op:failed"}));
  EXPECT_EQ(json::parse(failed[1].payload)["error"], again.error());
  // The error text is itself JSON. Its category is the precise "nothing_to_commit", while the
  // usage event below files the same failure under "other".
  EXPECT_EQ(json::parse(again.error())["category"], "nothing_to_commit") << again.error();
  EXPECT_EQ(usage_named("operation_failed", {"operation", "error_category"}),
            (std::vector<json>{json{{"operation", "commit"}, {"error_category", "other"}}}));
  // Called without keys this just counts: still one, so the failed commit did not report committed
  // changes a second time.
  EXPECT_EQ(usage_named("changes_committed", {}).size(), 1u);
}

}  // namespace

namespace {

// The other clone pushes b.txt, and a fetch brings it to origin/main without moving the local
// main. The preview is then taken from a topic branch with one staged file.
TEST(MergePreviewCommand, UpstreamAheadUnknownSourceAndVornNotAvailable) {
  qm2::git::test::RemotePair pair;
  auto& repo = pair.repo;
  pair.push_from_other("b.txt", "b\n", "upstream only");
  git(repo.path(), {"fetch", "-q", "origin"});
  git(repo.path(), {"checkout", "-q", "-b", "topic"});
  repo.commit_file("a.txt", "topic\n", "topic edit");
  repo.dir.write("staged.txt", "s\n");
  git(repo.path(), {"add", "staged.txt"});
  OpenedProject o;
  o.open(repo.handles);
  // "main" tracks origin/main, which is ahead: the preview compares against the upstream.
  auto preview = o.dispatch("get_merge_preview", {{"projectId", kIdText}, {"source", "main"}});
  ASSERT_TRUE(preview) << preview.error();
  // "added" is 1 for b.txt, which is on origin/main alone; measured against the local main, an
  // ancestor of topic, it would be 0.
  EXPECT_EQ(o.last_reply.dump(), R"({"modified":0,"added":1,"deleted":0,"renamed":0,"to_merge":0,)"
                                 R"("potential_conflicts":0,"staged_paths":["staged.txt"]})");
  auto unknown = o.dispatch("get_merge_preview", {{"projectId", kIdText}, {"source", "nope"}});
  ASSERT_TRUE(unknown) << unknown.error();
  // An unknown source gives zero counts instead of an error, and the staged paths are still
  // reported because they do not depend on the source.
  EXPECT_EQ((*unknown)["added"], 0);
  EXPECT_EQ((*unknown)["staged_paths"], json::array({"staged.txt"}));
  EXPECT_TRUE(o.since_opening().empty());
}

// Right after the opening the list is loaded once; a refresh loads the same again.
TEST(BranchListCommands, LoadedOnceRightAfterOpeningThenRefreshedAndViewed) {
  qm2::git::test::RemotePair pair;
  auto& repo = pair.repo;
  repo.dir.write("a.txt", "edited\n");
  OpenedProject o;
  o.open(repo.handles);
  const auto first = o.dispatch("list_branches", {{"projectId", kIdText}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);  // main and origin/main, never origin/HEAD
  ASSERT_TRUE(o.dispatch("refresh_branches", {{"projectId", kIdText}}).value().is_null());
  const auto listed = o.dispatch("list_branches", {{"projectId", kIdText}}).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed, *first);
  // The number of fields in one branch entry; adding a field to the answer means changing it here.
  EXPECT_EQ(listed[0].size(), 14u);
  EXPECT_TRUE(o.dispatch("set_viewed_branch", {{"projectId", kIdText}, {"branch", "main"}}));
  // Null is accepted in place of a branch name as well.
  EXPECT_TRUE(o.dispatch("set_viewed_branch", {{"projectId", kIdText}, {"branch", nullptr}}));
}

// An answer is encoded before it goes: a branch name of bytes that are not UTF-8 fails the call
// with the encoder's text; a non-ASCII one is answered as it is.
TEST(BranchListCommands, AnswerTextsAreCheckedBeforeTheyGo) {
  qm2::git::test::ProviderRepo repo;
  OpenedProject o;
  o.open(repo.handles);
  git(repo.path(), {"update-ref", "refs/heads/b\xff", "HEAD"});
  // The ref was written behind the project's back, so a refresh is needed to bring it into the
  // list. The refresh itself succeeds, since its answer is null and carries no name.
  ASSERT_TRUE(o.dispatch("refresh_branches", {{"projectId", kIdText}}));
  auto bad = o.dispatch("list_branches", {{"projectId", kIdText}});
  ASSERT_FALSE(bad);
  // Index 1 because the name is 'b' at index 0 followed by the bad byte.
  EXPECT_EQ(bad.error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  // The bad name has to go first, or the next listing would fail on it again.
  git(repo.path(), {"update-ref", "-d", "refs/heads/b\xff"});
  git(repo.path(), {"update-ref", "refs/heads/zo\xc3\xab", "HEAD"});
  ASSERT_TRUE(o.dispatch("refresh_branches", {{"projectId", kIdText}}));
  auto good = o.dispatch("list_branches", {{"projectId", kIdText}});
  ASSERT_TRUE(good) << good.error();
  std::vector<std::string> listed;
  for (const auto& b : *good) listed.push_back(b["name"]);
  EXPECT_EQ(listed.size(), 2u);
  // The two bytes after "zo" form one valid UTF-8 character, so the name comes back byte for byte.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "zo\xc3\xab"), listed.end());
}

// Both branches change a.txt after the fork, so the merge must conflict. The Vorn part at the end
// needs no repository, since both commands are refused.
TEST(MergeBranchCommand, ConflictsStrategiesAndVornRefusals) {
  qm2::git::test::ProviderRepo repo;
  git(repo.path(), {"checkout", "-q", "-b", "topic"});
  repo.commit_file("a.txt", "topic\n", "topic");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("a.txt", "main\n", "main");
  OpenedProject o;
  o.open(repo.handles);
  // Strategy names are matched with their case: "Merge" is refused before an operation starts,
  // "merge" runs.
  EXPECT_EQ(o.dispatch("merge_branch",
                       {{"projectId", kIdText}, {"source", "topic"}, {"strategy", "Merge"}})
                .error(),
            "unknown merge strategy: Merge");
  EXPECT_TRUE(o.since_opening().empty());
  auto merged = o.dispatch("merge_branch",
                           {{"projectId", kIdText}, {"source", "topic"}, {"strategy", "merge"}});
  ASSERT_TRUE(merged) << merged.error();
  // Conflicts are reported in a successful answer, so callers must read hasConflicts and not rely
  // on the call failing.
  EXPECT_EQ(o.last_reply.dump(), R"({"hasConflicts":true,"upToDate":false})");
  const auto events = o.since_opening();
  EXPECT_EQ(json::parse(events.front().payload)["title"], "Merge Branch");
  EXPECT_EQ(json::parse(events.front().payload)["icon"]["name"], "mergeBranch");

  // Abort: the merge goes; a second abort with nothing in progress is success.
  ASSERT_TRUE(o.dispatch("abort_in_progress", {{"projectId", kIdText}}));
  // Git keeps MERGE_HEAD for as long as a merge is in progress, so its absence shows that the
  // abort reached git.
  EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git/MERGE_HEAD"));
  EXPECT_TRUE(o.dispatch("abort_in_progress", {{"projectId", kIdText}}));

  OpenedProject v;
  open_vorn(v);
  EXPECT_EQ(
      v.dispatch("merge_branch", {{"projectId", kIdText}, {"source", "b"}, {"strategy", "rebase"}})
          .error(),
      "Vorn projects don't support rebase merges; use a merge instead");
  EXPECT_EQ(v.dispatch("remove_worktree", {{"projectId", kIdText}, {"path", "/x"}}).error(),
            "Vorn projects don't use worktrees");
}

// The project is never opened. Unlike the plain text of other commands, the abort's error is JSON
// with a type and a message, so it is parsed before the comparison.
TEST(AbortCommand, ErrorsAreRecords) {
  OpenedProject o;
  auto failed = o.dispatch("abort_in_progress", {{"projectId", kIdText}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(json::parse(failed.error()),
            (json{{"type", "other"}, {"message", "project " + kIdText + " is not open"}}));
}

// The worktree lies outside the repository's folder and has its own branch; the answer, the folder
// on disk and the operation's title are checked.
TEST(WorktreeCommand, RemovedCompletely) {
  qm2::git::test::ProviderRepo repo;
  testing_support::TempDir outside{"wt"};
  const auto wt = outside.path() / "linked";
  git(repo.path(), {"worktree", "add", "-q", "-b", "side", wt.string()});
  OpenedProject o;
  o.open(repo.handles);
  auto answer = o.dispatch("remove_worktree", {{"projectId", kIdText}, {"path", wt.string()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "complete");
  EXPECT_FALSE(std::filesystem::exists(wt));
  EXPECT_EQ(json::parse(o.since_opening().front().payload)["title"], "Removing worktree");
}

}  // namespace

namespace {

// A library-made repository with one commit, opened as the desktop opens a Vorn project.
void open_committed_vorn(OpenedProject& o, const qm2::vorn_backend::test::VornRepo& repo) {
  // Write, stage, commit, and only then open: the project starts with one revision and a branch
  // that has a commit to fork from.
  repo.write("a.txt", "a\n");
  repo.stage({"a.txt"});
  repo.commit("first");
  open_vorn_project(o, repo.root());
}

// Listing is silent and refreshing announces the branches once. The mark() after the opening keeps
// the opening's events out of both checks.
TEST(VornBranchCommands, ListLoadsOnceRefreshTellsWithTheProjectId) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  o.mark();
  auto listed = o.dispatch("list_branches", {{"projectId", kIdText}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "main");
  EXPECT_EQ((*listed)[0]["is_current"], true);
  EXPECT_TRUE(o.since_opening().empty());
  ASSERT_TRUE(o.dispatch("refresh_branches", {{"projectId", kIdText}}));
  const auto events = o.since_opening();
  ASSERT_EQ(names(events), (std::vector<std::string>{"vcs://state/branches"}));
  EXPECT_EQ(events[0].payload, "\"" + kIdText + "\"");
}

// The project-state events after the operation's end (after all of `events` when it has
// none): what the command itself announces once the service's own notices are out. Each
// carries the project id.
std::vector<std::string> state_events_after_op(
    const std::vector<testing_support::EmittedEvent>& events) {
  // Ends up one past the last op: event, or stays 0 when there is none. For op:started, changes,
  // op:finished, tree it becomes 3, so just tree is returned and the notice sent during the
  // operation is passed over.
  std::size_t from = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].name.starts_with("op:")) from = i + 1;
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    // Checks the payload here, so that each caller gets this check along with the names.
    EXPECT_EQ(events[i].payload, "\"" + kIdText + "\"") << events[i].name;
    out.push_back(events[i].name);
  }
  return out;
}
std::vector<std::string> op_events(const std::vector<testing_support::EmittedEvent>& events) {
  // The counterpart of the function above: the operation's own events, without the state events
  // between them, whose number may vary.
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.name.starts_with("op:")) out.push_back(e.name);
  return out;
}

// Reads the branch from the repository itself, so a test does not rely on what the project's
// service believes. On failure the expectation is recorded and an empty name returned, which keeps
// the caller from reading a missing status.
std::string vorn_branch_of(const std::filesystem::path& root) {
  auto status =
      qm2::vorn_backend::branch_info(root, "me", qm2::vorn_backend::fresh_op_context(), false);
  EXPECT_TRUE(status);
  return status ? status->branch_name : "";
}

// Three steps on one repository: "side" is created without leaving main, "topic" is created and
// entered, then "side" is asked for again and fails because the first step made it.
TEST(VornBranchCommands, CreateWithCheckoutIsAnOperationWithoutItOnlyTheBranchesEvent) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  o.mark();
  auto stay = o.dispatch(
      "create_branch",
      {{"projectId", kIdText}, {"name", "side"}, {"startPoint", nullptr}, {"checkout", false}});
  ASSERT_TRUE(stay) << stay.error();
  EXPECT_TRUE(stay->is_null());
  const auto direct = o.since_opening();
  EXPECT_TRUE(op_events(direct).empty());
  ASSERT_FALSE(direct.empty());
  // Just the last event is pinned; the service may send notices of its own before it.
  EXPECT_EQ(direct.back().name, "vcs://state/branches");
  EXPECT_EQ(direct.back().payload, "\"" + kIdText + "\"");
  EXPECT_EQ(vorn_branch_of(repo.root()), "main");

  o.mark();
  // startPoint is left out here and given as null above; both are accepted.
  auto moved =
      o.dispatch("create_branch", {{"projectId", kIdText}, {"name", "topic"}, {"checkout", true}});
  ASSERT_TRUE(moved) << moved.error();
  const auto events = o.since_opening();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "op:started");
  const json started = json::parse(events[0].payload);
  // The kind is that of a checkout although the title says "Create Branch", so the two must be
  // checked separately.
  EXPECT_EQ(started["kind"], "checkout_branch");
  EXPECT_EQ(started["title"], "Create Branch");
  EXPECT_EQ(started["icon"]["name"], "gitBranch");
  EXPECT_EQ(started["cancelable"], false);
  EXPECT_EQ(op_events(events), (std::vector<std::string>{"op:started", "op:finished"}));
  // The branches event comes first after a creation; after a switch or a merge it comes last.
  EXPECT_EQ(state_events_after_op(events),
            (std::vector<std::string>{"vcs://state/branches", "vcs://state/changes",
                                      "vcs://state/history", "vcs://state/tree",
                                      "vcs://state/pull_state"}));
  EXPECT_EQ(vorn_branch_of(repo.root()), "topic");

  // A name already taken fails inside the operation, with its failure text.
  o.mark();
  auto taken =
      o.dispatch("create_branch", {{"projectId", kIdText}, {"name", "side"}, {"checkout", true}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(op_events(o.since_opening()), (std::vector<std::string>{"op:started", "op:failed"}));
  EXPECT_TRUE(state_events_after_op(o.since_opening()).empty());
  // The failed creation has not moved the working copy: it is still on the branch of the step
  // before, and no state event was sent.
  EXPECT_EQ(vorn_branch_of(repo.root()), "topic");
}

// One switch that succeeds and one that a staged file prevents. The branch is read from the
// repository after each.
TEST(VornBranchCommands, SwitchRunsTheSwitchAndAnnouncesTheWholeState) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  // Creating with checkout leaves the project on side, so the switch to main is a real move.
  ASSERT_TRUE(
      o.dispatch("create_branch", {{"projectId", kIdText}, {"name", "side"}, {"checkout", true}}));
  o.mark();
  auto switched = o.dispatch("checkout_branch", {{"projectId", kIdText}, {"name", "main"}});
  ASSERT_TRUE(switched) << switched.error();
  // Both keys are present with null: there was no stash to fail on and no fast-forward to report.
  EXPECT_EQ(o.last_reply.dump(), R"({"stashPopError":null,"fastForwarded":null})");
  const auto events = o.since_opening();
  ASSERT_GE(events.size(), 2u);
  const json started = json::parse(events[0].payload);
  EXPECT_EQ(started["kind"], "checkout_branch");
  EXPECT_EQ(started["title"], "Switch Branch");
  EXPECT_EQ(started["cancelable"], false);
  EXPECT_EQ(op_events(events), (std::vector<std::string>{"op:started", "op:finished"}));
  EXPECT_EQ(
      state_events_after_op(events),
      (std::vector<std::string>{"vcs://state/changes", "vcs://state/history", "vcs://state/tree",
                                "vcs://state/pull_state", "vcs://state/branches"}));
  EXPECT_EQ(vorn_branch_of(repo.root()), "main");

  // A staged file refuses the switch in the user's words; no state event goes out.
  repo.write("a.txt", "edited\n");
  // The same edit is written and then staged; it is the staged file that makes the switch fail.
  repo.stage({"a.txt"});
  o.mark();
  auto refused = o.dispatch("checkout_branch", {{"projectId", kIdText}, {"name", "side"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Commit or revert your changed files before switching branches"),
            std::string::npos)
      << refused.error();
  EXPECT_EQ(op_events(o.since_opening()), (std::vector<std::string>{"op:started", "op:failed"}));
  EXPECT_TRUE(state_events_after_op(o.since_opening()).empty());
  EXPECT_EQ(vorn_branch_of(repo.root()), "main");
}

// Goes through a whole merge: conflict, a continue that is too early, the settling, a continue
// that concludes, and a second merge with nothing left to do.
TEST(VornBranchCommands, MergeReportsConflictsAndContinueConcludesOnceTheyAreSettled) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  // "side" and main both change a.txt after the fork.
  ASSERT_TRUE(
      o.dispatch("create_branch", {{"projectId", kIdText}, {"name", "side"}, {"checkout", true}}));
  repo.write("a.txt", "side\n");
  repo.stage({"a.txt"});
  repo.commit("on side");
  // The commit on side left nothing staged, so this switch is not refused the way a staged file
  // would make it.
  ASSERT_TRUE(o.dispatch("checkout_branch", {{"projectId", kIdText}, {"name", "main"}}));
  repo.write("a.txt", "main\n");
  repo.stage({"a.txt"});
  repo.commit("on main");

  o.mark();
  auto merged = o.dispatch("merge_branch",
                           {{"projectId", kIdText}, {"source", "side"}, {"strategy", "merge"}});
  ASSERT_TRUE(merged) << merged.error();
  // The operation still ends in op:finished and announces the full state, because a merge with
  // conflicts has changed the working copy.
  EXPECT_EQ(o.last_reply.dump(), R"({"hasConflicts":true,"upToDate":false})");
  const auto events = o.since_opening();
  ASSERT_FALSE(events.empty());
  const json started = json::parse(events[0].payload);
  EXPECT_EQ(started["kind"], "merge_branch");
  EXPECT_EQ(started["title"], "Merge Branch");
  EXPECT_EQ(started["icon"]["name"], "mergeBranch");
  EXPECT_EQ(op_events(events), (std::vector<std::string>{"op:started", "op:finished"}));
  EXPECT_EQ(
      state_events_after_op(events),
      (std::vector<std::string>{"vcs://state/changes", "vcs://state/history", "vcs://state/tree",
                                "vcs://state/pull_state", "vcs://state/branches"}));

  auto still = o.dispatch("continue_in_progress", {{"projectId", kIdText}});
  ASSERT_TRUE(still) << still.error();
  // Continuing too early is not an error: the answer names the paths still open and the merge
  // stays in progress.
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"StillConflicted","conflict_paths":["a.txt"]})");

  // Settled with the working file's content: the continue writes the merge revision.
  repo.write("a.txt", "both\n");
  // Marks the conflict as settled in the library directly, without the command under test.
  ASSERT_TRUE(qm2::vorn_backend::resolve_files(qm2::vorn_backend::ResolveKind::MergeMine,
                                               repo.root(), "", {"a.txt"},
                                               qm2::vorn_backend::fresh_op_context()));
  // Written again after the resolve, so that what is staged is "both" whatever the resolve left in
  // the file.
  repo.write("a.txt", "both\n");
  repo.stage({"a.txt"});
  auto done = o.dispatch("continue_in_progress", {{"projectId", kIdText}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"type":"Done"})");
  auto status = qm2::vorn_backend::branch_info(repo.root(), "me",
                                               qm2::vorn_backend::fresh_op_context(), false);
  ASSERT_TRUE(status);
  // Asked of the repository itself: the merge is no longer pending. The file below has the settled
  // text and not that of either side.
  EXPECT_FALSE(status->merge_staged);
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "both\n");

  // Merged already: up to date, and the views are still told.
  o.mark();
  auto again = o.dispatch("merge_branch",
                          {{"projectId", kIdText}, {"source", "side"}, {"strategy", "merge"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(o.last_reply.dump(), R"({"hasConflicts":false,"upToDate":true})");
  EXPECT_EQ(state_events_after_op(o.since_opening()).size(), 5u);
}

}  // namespace

namespace {

// The Vorn side of resolve_conflict reaches the Vorn service: with nothing in progress it is
// refused before the content is written, and the file stays as it was.
TEST(VornResolveConflictCommand, ReachesTheService) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  // Kept for comparison, since the refused call carries new content that must not reach the file.
  const std::string before = read_file(repo.root() / "a.txt");
  auto answer = o.dispatch("resolve_conflict", {{"projectId", kIdText},
                                                {"path", "a.txt"},
                                                {"resolution", "Resolved"},
                                                {"content", "settled\n"}});
  EXPECT_EQ(read_file(repo.root() / "a.txt"), before);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No merge is in progress");
  auto outside = o.dispatch("resolve_conflict", {{"projectId", kIdText},
                                                 {"path", "../escape.txt"},
                                                 {"resolution", "Resolved"},
                                                 {"content", "x"}});
  ASSERT_FALSE(outside);
  // The path leads out of the repository. No merge is in progress here either, yet the error is a
  // different one, so the path is judged before the merge state.
  EXPECT_TRUE(outside.error().starts_with("write resolved content: ")) << outside.error();
  EXPECT_FALSE(std::filesystem::exists(repo.root().parent_path() / "escape.txt"));
}

}  // namespace

namespace {

// Without anybody to answer, the Vorn checkout is declined before any operation; a revision
// that is not on the branch is refused by the preflight.
TEST(VornCheckoutCommand, DeclinedWithoutAListenerAndRefusedOffTheBranch) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  repo.write("b.txt", "b\n");
  repo.stage({"b.txt"});
  repo.commit("second");
  auto vorn = o.state->open_projects.read()->at(kId)->vorn->vorn_service();
  // Loads the history explicitly, so that value() on the next line has something to return.
  ASSERT_TRUE(vorn->load_history());
  const auto history = vorn->state()->history.get().value();
  // Guards the index 1 used in the checkout below.
  ASSERT_EQ(history.size(), 2u);
  o.mark();
  auto declined =
      o.dispatch("checkout_commit", {{"projectId", kIdText}, {"commitId", history[1].commit.id}});
  ASSERT_TRUE(declined) << declined.error();
  // A declined checkout is the value false, whereas the unknown revision in the last line is an
  // error. Callers have to tell the two apart.
  EXPECT_EQ(*declined, false);
  EXPECT_TRUE(std::filesystem::exists(repo.root() / "b.txt"));
  EXPECT_TRUE(o.since_opening().empty());
  EXPECT_FALSE(o.dispatch("checkout_commit", {{"projectId", kIdText}, {"commitId", "nope"}}));
}

}  // namespace

namespace {

// The Vorn restore goes through the command table: an operation named "Restore Files", the
// copy beside the edited file, the answer's two counts; the service's listener announces the
// changes and the tree with the project id, and the restore itself once more with null.
TEST(VornRestoreCommitFilesCommand, KeepOriginalAndOverwriteThroughTheTable) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  auto vorn = o.state->open_projects.read()->at(kId)->vorn->vorn_service();
  // Reads the id of the one revision straight from the repository, before a.txt is edited.
  auto status =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false);
  ASSERT_TRUE(status);
  const std::string commit = status->revision;
  repo.write("a.txt", "edited\n");
  o.mark();
  auto answer = o.dispatch("restore_commit_files",
                           {{"projectId", kIdText},
                            {"commitId", commit},
                            {"selection", {{"mode", "paths"}, {"paths", {"a.txt", "none.txt"}}}},
                            {"mode", {{"keepOriginal", nullptr}}}});
  ASSERT_TRUE(answer) << answer.error();
  // a.txt differs from the commit and is restored; none.txt is not in the commit and is counted as
  // skipped, not as an error.
  EXPECT_EQ(answer->dump(), R"({"restored":1,"skipped":1})");
  EXPECT_EQ(read_file(repo.root() / "a_restored.txt"), "a\n");
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "edited\n");
  const auto events = o.since_opening();
  EXPECT_EQ(json::parse(events.at(0).payload)["title"], "Restore Files");
  // Not cancelable, unlike the same command on a git project.
  EXPECT_EQ(json::parse(events.at(0).payload)["cancelable"], false);
  // Names are kept together with payloads, because the two rounds of events have the same names
  // and differ in the payload alone.
  std::vector<std::pair<std::string, std::string>> state_events;
  for (const auto& e : events)
    if (e.name.starts_with("vcs://state/")) state_events.emplace_back(e.name, e.payload);
  const std::string id = "\"" + kIdText + "\"";
  EXPECT_EQ(state_events,
            (std::vector<std::pair<std::string, std::string>>{{"vcs://state/changes", id},
                                                              {"vcs://state/tree", id},
                                                              {"vcs://state/changes", "null"},
                                                              {"vcs://state/tree", "null"}}));

  // The same commit again, now with every file of it selected and written in place. It touched one
  // file, so one is restored, and the edit that the first restore kept is replaced.
  answer = o.dispatch("restore_commit_files",
                      {{"projectId", kIdText},
                       {"commitId", commit},
                       {"selection", {{"mode", "all"}, {"excluded", json::array()}}},
                       {"mode", {{"overwrite", nullptr}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["restored"], 1);
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "a\n");
}

}  // namespace

namespace {

// The abort of a Vorn project reaches the service: nothing in progress is the library's own
// refusal, as {type "other", message}.
TEST(VornAbortInProgressCommand, NothingInProgressIsRefusedByTheLibrary) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  auto answer = o.dispatch("abort_in_progress", {{"projectId", kIdText}});
  // A git project answers an abort with nothing in progress as success; here it is an error, so
  // the two kinds cannot be handled alike.
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("No merge is in progress"), std::string::npos) << answer.error();
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "a\n");
}

}  // namespace

namespace {

// The Vorn undo through the table: the plan's refusal is the answer; with nobody to answer
// the question the undo is declined and nothing changes.
TEST(VornUndoCommitsCommand, RefusedFirstRevisionAndDeclinedWithoutAListener) {
  qm2::vorn_backend::test::VornRepo repo;
  OpenedProject o;
  open_committed_vorn(o, repo);
  // Read before the second commit is made, because branch_info reports the branch's current
  // revision.
  auto first =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false);
  ASSERT_TRUE(first);
  repo.write("a.txt", "second\n");
  repo.stage({"a.txt"});
  repo.commit("second");
  auto second =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false);
  ASSERT_TRUE(second);
  // The refusal comes as an error and not as false, so it was decided before anybody could have
  // been asked.
  auto refused =
      o.dispatch("undo_commits", {{"projectId", kIdText}, {"commitIds", {first->revision}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The first revision has no earlier state to restore, so it cannot be undone.");
  auto declined =
      o.dispatch("undo_commits", {{"projectId", kIdText}, {"commitIds", {second->revision}}});
  ASSERT_TRUE(declined) << declined.error();
  // This revision can be undone, so the question is reached; with no listener it counts as
  // declined, and the file keeps the second text.
  EXPECT_EQ(*declined, false);
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "second\n");
}

}  // namespace
