/*
 * Runs the read commands of an opened project against small git repositories built on the spot,
 * and checks both what they answer and whether the answer needed git. A typical test shapes a
 * repository, opens it through open_settled and sends commands with dispatch. Tests about caching
 * put a SwitchableGit between the project and the real git, take an answer, break the git and ask
 * again. The order counts: a cell may be emptied, or the git broken, only after open_settled
 * returns, since the opening refresh needs git and could refill the cell late.
 */
#include "desktop/read_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <qm2-git-service/read_views.hpp>

#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

using qm2::git::test::git;
using qm2::git::test::git_status_of;
using qm2::git::test::identity;
using qm2::git::test::ProviderRepo;
using qm2::git::test::RemotePair;
using qm2::git::test::trimmed;

// A git that runs the real one until `break_git()`, then fails every run: what answers after
// that came from the caches alone.
struct SwitchableGit {
  // Members are initialised in the order they are declared, and the two paths below are built from
  // this folder, so it has to stay first.
  testing_support::TempDir dir{"gitshim"};
  std::filesystem::path shim = dir.path() / "git";
  std::filesystem::path off = dir.path() / "off";
  qm2::git::GitRepoHandles handles;

  // Works on a copy of the context, so the handles passed in keep pointing at the real git and
  // only a project opened on `handles` goes through the script.
  explicit SwitchableGit(const qm2::git::GitRepoHandles& real) : handles(real) {
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before it is run. It looks for the `off` file at the start of a run, which lets a test
    // switch it in the middle, and `exec` hands git's own output and exit status back unchanged.
    std::ofstream(shim) << "#!/bin/sh\nif [ -e '" << off.string()
                        << "' ]; then echo 'fatal: no git' >&2; exit 127; fi\nexec '"
                        << real.context->git_executable.string() << "' \"$@\"\n";
    // A file made by a stream has no execute permission, and without it the script could not be
    // started as git.
    std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
    auto ctx = std::make_shared<qm2::git::GitContext>(*real.context);
    ctx->git_executable = shim;
    handles.context = ctx;
  }
  // The script tests only that the file exists, so its content is irrelevant; removing `off`
  // brings the real git back.
  void break_git() { std::ofstream(off) << "x"; }
};

// The project opened on `handles`, its opening refresh seen through to the cells it fills.
void open_settled(OpenedProject& o, const qm2::git::GitRepoHandles& handles) {
  o.open(handles, false);
  const auto& state = *(*lookup_project(*o.state, kId))->git->git_service()->state();
  // The limit applies to one cell at a time, the five being waited for in turn. A timeout fails
  // the test but returns only from this helper, as ASSERT macros do, so the caller carries on.
  const auto wait = std::chrono::seconds(120);
  ASSERT_TRUE(state.timeline.wait_until_loaded(wait) && state.changes.wait_until_loaded(wait) &&
              state.repo_info.wait_until_loaded(wait) && state.pull_state.wait_until_loaded(wait) &&
              state.tree.wait_until_loaded(wait));
}

// Dereferences the lookup without checking it, so the project must already be open in `o`.
std::shared_ptr<qm2::git_service::GitService> git_service_of(OpenedProject& o) {
  return (*lookup_project(*o.state, kId))->git->git_service();
}

// `branch` with one commit merged into main, which has one of its own.
void merge_side_branch(ProviderRepo& repo, const std::string& branch) {
  git(repo.path(), {"checkout", "-q", "-b", branch});
  repo.commit_file("t.txt", "t\n", "topic");
  git(repo.path(), {"checkout", "-q", "main"});
  // Main's own commit rules out a fast-forward, so the merge below makes a real merge commit:
  // HEAD^1 is this commit and HEAD^2 is the tip of `branch`.
  repo.commit_file("m.txt", "m\n", "main");
  git(repo.path(), {"merge", "-q", "--no-edit", branch});
}

// "topic" and main each with an edit of a.txt of their own; main checked out.
void diverge(ProviderRepo& r) {
  git(r.path(), {"checkout", "-q", "-b", "topic"});
  r.commit_file("a.txt", "topic\n", "topic edit");
  git(r.path(), {"checkout", "-q", "main"});
  // Both branches now change the same file from the same starting commit, which is what makes a
  // later merge, rebase or cherry-pick stop on a.txt.
  r.commit_file("a.txt", "main\n", "main edit");
}

// Two commits on the remote only (fetched) and one on main only.
void remote_two_local_one(RemotePair& pair) {
  pair.push_from_other("r1.txt", "1\n", "remote one");
  pair.push_from_other("r2.txt", "2\n", "remote two");
  // Fetching moves origin/main and leaves main where it was, so after the local commit main is two
  // behind and one ahead.
  git(pair.repo.path(), {"fetch", "-q", "origin"});
  pair.repo.commit_file("l.txt", "l\n", "local one");
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the content.
std::vector<std::string> messages(const json& page) {
  std::vector<std::string> out;
  for (const auto& item : page) out.push_back(item["commit"]["message"].get<std::string>());
  return out;
}

// Each stopped operation gives its own sides; the answer is the status query's while nothing
// is cached, and the cached snapshot's (without git) once it is.
TEST(WorkingCopyStatusCommand, SidesOfEachStoppedOperation) {
  struct Case {
    const char* name;
    std::function<void(ProviderRepo&)> stop;
    const char* type;
    // The expected `conflict_side_revs`; a nullptr in the table becomes JSON null, for a conflict
    // with no operation to take sides from.
    json sides;
    bool rebasing;
  };
  const std::vector<Case> cases = {
      {"merge",
       [&](ProviderRepo& r) {
         diverge(r);
         // A non-zero exit shows that git really stopped; had it succeeded, there would be no
         // conflict to report.
         EXPECT_NE(git_status_of(r.path(), {"merge", "topic"}), 0);
       },
       "Merge",
       {{"ours_rev", "HEAD"}, {"theirs_rev", "MERGE_HEAD"}},
       false},
      {"rebase",
       [&](ProviderRepo& r) {
         diverge(r);
         git(r.path(), {"checkout", "-q", "topic"});
         // A rebase replays topic's commit on top of main, so HEAD is main's side and the user's
         // own change is REBASE_HEAD. That is why the sides are the other way round from a merge.
         EXPECT_NE(git_status_of(r.path(), {"rebase", "main"}), 0);
       },
       "Rebase",
       {{"ours_rev", "REBASE_HEAD"}, {"theirs_rev", "HEAD"}},
       true},
      {"cherry-pick",
       [&](ProviderRepo& r) {
         diverge(r);
         EXPECT_NE(git_status_of(r.path(), {"cherry-pick", "topic"}), 0);
       },
       "CherryPick",
       {{"ours_rev", "HEAD"}, {"theirs_rev", "CHERRY_PICK_HEAD"}},
       false},
      {"revert",
       [](ProviderRepo& r) {
         r.commit_file("a.txt", "two\n", "two");
         r.commit_file("a.txt", "three\n", "three");
         // Undoing "two" collides with "three", which rewrote the same file afterwards. The
         // incoming side is the text from before "two", hence the parent of REVERT_HEAD and not
         // REVERT_HEAD itself.
         EXPECT_NE(git_status_of(r.path(), {"revert", "--no-edit", "HEAD~1"}), 0);
       },
       "Revert",
       {{"ours_rev", "HEAD"}, {"theirs_rev", "REVERT_HEAD~1"}},
       false},
      {"stale",
       [&](ProviderRepo& r) {
         diverge(r);
         EXPECT_NE(git_status_of(r.path(), {"merge", "topic"}), 0);
         // Without MERGE_HEAD git no longer knows of a merge, yet the index still holds a.txt as
         // unmerged. The conflict is therefore still listed, while the type is "Stale" and there
         // are no sides.
         std::filesystem::remove(r.path() / ".git" / "MERGE_HEAD");
       },
       "Stale", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderRepo repo;
    c.stop(repo);
    SwitchableGit shim(repo.handles);
    OpenedProject o;
    open_settled(o, shim.handles);
    // The opening refresh has filled this cell; emptying it makes the next command run a status
    // query.
    git_service_of(o)->state()->changes.replace(std::nullopt);
    auto live = o.dispatch("working_copy_status", project_args());
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ((*live)["in_progress"]["type"], c.type);
    EXPECT_EQ((*live)["conflict_side_revs"], c.sides);
    EXPECT_EQ((*live)["is_rebasing"], c.rebasing);
    EXPECT_EQ((*live)["is_merging"], std::string(c.type) == "Merge");
    EXPECT_FALSE((*live)["entries"].empty());
    EXPECT_EQ((*live)["in_progress"]["conflict_paths"], json::array({"a.txt"}));

    // Cached: the same operation, sides and files with no git at all.
    ASSERT_TRUE(git_service_of(o)->refresh_git_state({qm2::vcs::VcsStateSection::changes},
                                                     qm2::vcs::OperationContext{}));
    // Makes sure the refresh filled the cell before git is taken away, so that a failure further
    // down is not mistaken for a wrong cached answer.
    ASSERT_TRUE(git_service_of(o)->state()->changes.is_loaded());
    shim.break_git();
    auto cached = o.dispatch("working_copy_status", project_args());
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ((*cached)["in_progress"], (*live)["in_progress"]);
    EXPECT_EQ((*cached)["conflict_side_revs"], c.sides);
    // Takes entries that are plain path strings as well as objects with a `path`, and sorts them,
    // so the two answers may differ in form and order but not in files.
    auto paths = [](const json& entries) {
      std::vector<std::string> out;
      for (const auto& e : entries) out.push_back(e.is_string() ? e : e["path"]);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_FALSE((*cached)["entries"].empty());
    EXPECT_EQ(paths((*cached)["entries"]), paths((*live)["entries"]));
    EXPECT_EQ((*cached)["needs_sync"], false);
  }
}

// Answered from the cached changes, the files and their states are those a status run lists,
// and the files the page's changed-paths list shows.
TEST(WorkingCopyStatusCommand, CachedChangesListTheirFiles) {
  // One edited tracked file and one untracked file, so the comparison covers two different
  // worktree states.
  ProviderRepo repo;
  repo.dir.write("a.txt", "edited\n");
  repo.dir.write("new.txt", "new\n");
  SwitchableGit shim(repo.handles);
  OpenedProject o;
  open_settled(o, shim.handles);
  git_service_of(o)->state()->changes.replace(std::nullopt);
  auto live = o.dispatch("working_copy_status", project_args());
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(git_service_of(o)->refresh_git_state({qm2::vcs::VcsStateSection::changes},
                                                   qm2::vcs::OperationContext{}));
  shim.break_git();
  auto cached = o.dispatch("working_copy_status", project_args());
  ASSERT_TRUE(cached) << cached.error();
  // Joins path and state into one string, such as the path new.txt followed by its state as JSON,
  // so a right file with a wrong state also fails.
  auto files = [](const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
      out.push_back(e["path"].get<std::string>() + " " + e["worktree_status"].dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(files((*cached)["entries"]), files((*live)["entries"])) << live->dump();
  // Two empty lists would compare equal above; the count rules that out.
  EXPECT_EQ(files((*cached)["entries"]).size(), 2u);
  // Git is still broken here, so this list too has to come from what is cached.
  auto changed = o.dispatch("get_changed_paths", project_args());
  ASSERT_TRUE(changed) << changed.error();
  std::vector<std::string> listed, answered;
  for (const auto& p : *changed) listed.push_back(p);
  for (const auto& e : (*cached)["entries"]) answered.push_back(e["path"]);
  std::sort(listed.begin(), listed.end());
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, listed);
}

// Covers a repository without a commit, where the branch has a name but HEAD resolves to nothing,
// and a project id that is not open.
TEST(WorkingCopyStatusCommand, KeyOrderUnbornAndErrors) {
  testing_support::TempDir empty{"unborn"};
  git(empty.path(), {"init", "-q", "-b", "main"});
  auto context = qm2::git::test::real_context();
  qm2::git::GitRunLock lock;
  OpenedProject o;
  open_settled(o, {context, lock, empty.path()});
  git_service_of(o)->state()->changes.replace(std::nullopt);
  auto answer = o.dispatch("working_copy_status", project_args());
  ASSERT_TRUE(answer) << answer.error();
  // Comparing the dumped text fixes the order of the keys along with their values, and shows that
  // empty and null members are written out, not left out.
  EXPECT_EQ(o.last_reply.dump(),
            R"({"entries":[],"branch":"main","is_detached":false,"is_unborn":true,)"
            R"("in_progress":{"type":"None"},"is_merging":false,"is_rebasing":false,)"
            R"("conflict_metadata":{},"conflict_side_revs":null,"needs_sync":false})");
  // The id is sent in upper case and comes back in lower case in the message, so it is parsed and
  // printed again, not echoed.
  auto closed =
      o.dispatch("working_copy_status", {{"projectId", "5A4B3C2D-1E0F-4A9B-8C7D-000000000000"}});
  EXPECT_EQ(closed.error(), "project 5a4b3c2d-1e0f-4a9b-8c7d-000000000000 is not open");
}

// Follows one conflicted merge through three calls: refused while a.txt is unmerged, concluded
// once it is staged, and a plain false when nothing is left to conclude.
TEST(FinalizeIfResolvedCommand, GitMergeConcludedOnceResolved) {
  ProviderRepo repo;
  diverge(repo);
  EXPECT_NE(git_status_of(repo.path(), {"merge", "topic"}), 0);
  OpenedProject o;
  open_settled(o, repo.handles);
  auto still = o.dispatch("finalize_if_resolved", project_args());
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(*still, false);
  repo.dir.write("a.txt", "both\n");
  // Staging is what clears the unmerged entry from the index; writing the file alone would leave
  // the conflict standing.
  git(repo.path(), {"add", "a.txt"});
  auto done = o.dispatch("finalize_if_resolved", project_args());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, true);
  // The line holds the commit's id followed by its parents' ids, separated by spaces: 122
  // characters for a merge, where an ordinary commit would give 81.
  EXPECT_EQ(trimmed(git(repo.path(), {"rev-list", "--parents", "-n1", "HEAD"})).size(),
            3 * 40 + 2);  // a merge commit: itself and two parents
  auto nothing = o.dispatch("finalize_if_resolved", project_args());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, false);
}

TEST(CommitInfoCommand, GitSummaries) {
  RemotePair pair;
  ProviderRepo& repo = pair.repo;
  const std::string first = repo.rev("HEAD");
  // The message has a body so that the expected "remote only" proves that just the subject line is
  // returned.
  pair.push_from_other("r.txt", "r\n", "remote only\n\nwith a body");
  git(repo.path(), {"fetch", "-q", "origin"});
  git(repo.path(), {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  const std::string blank = repo.rev("HEAD");
  // Detaching at `first` gives that commit the "(HEAD detached at ...)" label, although main
  // contains it too.
  git(repo.path(), {"checkout", "-q", "--detach", first});
  OpenedProject o;
  open_settled(o, repo.handles);

  struct Case {
    std::string rev;
    std::string branch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"origin/main", "origin/main", "remote only"},
      {first, "(HEAD detached at " + first.substr(0, 7) + ")", "first"},
  };
  for (const auto& c : cases) {
    auto info = o.dispatch("get_commit_info", project_args({{"rev", c.rev}}));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["sha"], repo.rev(c.rev));
    EXPECT_EQ((*info)["author"], "Test");
    EXPECT_EQ((*info)["branch"], c.branch);
    EXPECT_EQ((*info)["message"], c.message);
    // Git's %aI is the author date in strict ISO 8601 form, so the command must return the same
    // form, offset included.
    EXPECT_EQ((*info)["date"], trimmed(git(repo.path(), {"log", "-1", "--format=%aI", c.rev})));
  }
  // A commit with an empty message leaves the log output without a subject, and the command
  // reports that as an error instead of returning a blank summary.
  auto empty = o.dispatch("get_commit_info", project_args({{"rev", blank}}));
  EXPECT_EQ(empty.error(), "unexpected git log output for " + blank);

  // A revision that reads as an option writes nothing and fails.
  const auto target = repo.path() / "written.txt";
  auto option =
      o.dispatch("get_commit_info", project_args({{"rev", "--output=" + target.string()}}));
  // Both checks are needed: git could fail and still have created the file named by --output.
  EXPECT_FALSE(option);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(ResolveRefCommand, GitIdsAndRefusals) {
  ProviderRepo repo;
  merge_side_branch(repo, "topic");
  OpenedProject o;
  open_settled(o, repo.handles);
  auto resolve = [&](const std::string& rev) {
    return o.dispatch("resolve_ref", project_args({{"rev", rev}}));
  };
  EXPECT_EQ(*resolve("HEAD"), repo.rev("HEAD"));
  // The command is not limited to commits: this form names the file's blob and gives the blob's
  // id.
  EXPECT_EQ(*resolve("HEAD:a.txt"), repo.rev("HEAD:a.txt"));
  // `^@` stands for the parents of a commit, so one revision yields two ids, first parent first,
  // joined by a newline.
  EXPECT_EQ(*resolve("HEAD^@"), repo.rev("HEAD^1") + "\n" + repo.rev("HEAD^2"));
  // Git's exit status is carried into the message, which sets an unknown name apart from the
  // "revision not found" below.
  EXPECT_TRUE(resolve("nope").error().starts_with("command failed (exit 128): "))
      << resolve("nope").error();
  // A file of the working tree, which git would give back unchanged, names no revision.
  ASSERT_TRUE(std::filesystem::exists(repo.path() / "a.txt"));
  auto path = resolve("a.txt");
  ASSERT_FALSE(path) << *path;
  EXPECT_EQ(path.error(), "revision not found: a.txt");
  const auto target = repo.path() / "written.txt";
  EXPECT_FALSE(resolve("--output=" + target.string()));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(TimelineCommitsCommand, UpstreamFlagsUnbornAndPaging) {
  RemotePair pair;
  remote_two_local_one(pair);
  ProviderRepo& repo = pair.repo;
  git(repo.path(), {"tag", "light"});
  // Both tags sit on "local one". This one is made second but expected first, so tags are not
  // listed in order of creation.
  git(repo.path(), {"tag", "-a", "-m", "note", "annotated"});
  OpenedProject o;
  open_settled(o, repo.handles);
  auto page = o.dispatch("get_timeline_commits", project_args());
  ASSERT_TRUE(page) << page.error();
  // The shared "first", two remote commits and one local commit: the timeline joins both sides of
  // the divergence.
  ASSERT_EQ(page->size(), 4u);
  // Maps a message to its pair of flags, local-only then remote-only; a commit on both sides has
  // neither set.
  std::map<std::string, std::pair<bool, bool>> flags;
  for (const auto& item : *page)
    flags[item["commit"]["message"]] = {item["is_local_only"], item["is_remote_only"]};
  EXPECT_EQ(flags["local one"], std::make_pair(true, false));
  EXPECT_EQ(flags["remote one"], std::make_pair(false, true));
  EXPECT_EQ(flags["remote two"], std::make_pair(false, true));
  EXPECT_EQ(flags["first"], std::make_pair(false, false));
  for (const auto& item : *page) {
    if (item["commit"]["message"] != "local one") continue;
    ASSERT_EQ(item["tags"].size(), 2u);
    EXPECT_EQ(item["tags"][0]["name"], "annotated");
    EXPECT_EQ(item["tags"][0]["is_annotated"], true);
    EXPECT_EQ(item["tags"][1]["name"], "light");
  }
  // Skipping exactly as many commits as there are, or the largest 32-bit number, gives an empty
  // page and not an error.
  for (std::uint64_t skip : {4ull, 4294967295ull}) {
    auto beyond = o.dispatch("get_timeline_commits", project_args({{"skip", skip}}));
    ASSERT_TRUE(beyond) << beyond.error();
    EXPECT_EQ(*beyond, json::array());
  }
  // A negative skip is refused as an invalid argument, with the argument and the command named.
  auto negative = o.dispatch("get_timeline_commits", project_args({{"skip", -1}}));
  EXPECT_TRUE(
      negative.error().starts_with("invalid args `skip` for command `get_timeline_commits`"));

  testing_support::TempDir empty{"unborn"};
  git(empty.path(), {"init", "-q", "-b", "main"});
  qm2::git::GitRunLock lock;
  OpenedProject u;
  open_settled(u, {repo.context, lock, empty.path()});
  // With no commit to walk from, the answer is an empty page and not git's complaint about a
  // missing HEAD.
  auto none = u.dispatch("get_timeline_commits", project_args({{"skip", 1}}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, json::array());
}

TEST(TimelineSectionCommand, SectionsOfTheViewedBranch) {
  RemotePair pair;
  remote_two_local_one(pair);
  ProviderRepo& repo = pair.repo;
  git(repo.path(), {"tag", "rel-2"});
  // Names are compared as text, so rel-10 is expected ahead of rel-2: '1' sorts before '2'.
  git(repo.path(), {"tag", "rel-10"});
  // Made from a local branch, so it points at the same commit as main but has no upstream.
  git(repo.path(), {"branch", "alone"});
  SwitchableGit shim(repo.handles);
  OpenedProject o;
  open_settled(o, shim.handles);
  // `which` is JSON because a section may be sent as a bare word or as an object with that word as
  // its key; both forms are used below.
  auto section = [&](json which, json extra = json::object()) {
    extra["section"] = std::move(which);
    return o.dispatch("get_timeline_section", project_args(std::move(extra)));
  };
  // A filter forces the walk past the cached first page.
  auto remote = section({{"remote", nullptr}}, {{"filter", "e"}});
  ASSERT_TRUE(remote) << remote.error();
  // The section is the upstream's history, so the shared "first" belongs to it without being
  // remote-only. That message has no "e" in it, so the filter must look at more than the message.
  EXPECT_EQ(messages(*remote), (std::vector<std::string>{"remote two", "remote one", "first"}));
  EXPECT_EQ((*remote)[0]["is_remote_only"], true);
  EXPECT_EQ((*remote)[1]["is_remote_only"], true);
  EXPECT_EQ((*remote)[2]["is_remote_only"], false);
  for (const auto& item : *remote) EXPECT_EQ(item["is_local_only"], false);
  // The filter ignores case: "LOCAL" finds "local one".
  auto local = section("local", {{"filter", "LOCAL"}});
  ASSERT_TRUE(local) << local.error();
  ASSERT_EQ(messages(*local), std::vector<std::string>{"local one"});
  EXPECT_EQ((*local)[0]["is_local_only"], true);
  EXPECT_EQ((*local)[0]["tags"][0]["name"], "rel-10");
  EXPECT_EQ((*local)[0]["tags"][1]["name"], "rel-2");
  EXPECT_EQ(section("Local").error(),
            "invalid args `section` for command `get_timeline_section`: unknown variant `Local`, "
            "expected `local` or `remote`");

  // Unfiltered first pages (a blank filter is none) come from the cache without git.
  const auto live_local = section("local", {{"filter", "o"}, {"limit", 1}});
  shim.break_git();
  auto cached = section("local", {{"filter", "   "}, {"limit", 1}});
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(*cached, *live_local);
  EXPECT_FALSE(section("local", {{"skip", 1}}));  // past the cache: git runs, and fails
  // The calls from here on need a working git again.
  std::filesystem::remove(shim.off);

  // A branch without upstream: everything local, no remote section.
  ASSERT_TRUE(o.dispatch("set_viewed_branch", project_args({{"branch", "alone"}})));
  auto alone = section("local", {{"skip", 0}, {"limit", 10}});
  ASSERT_TRUE(alone) << alone.error();
  // With no upstream to subtract, the section runs down to the oldest commit, including "first",
  // which is missing from main's local section.
  EXPECT_EQ(messages(*alone), (std::vector<std::string>{"local one", "first"}));
  EXPECT_EQ(*section("remote"), json::array());
  // A remote-tracking branch: no local section; its own history as the remote one.
  ASSERT_TRUE(o.dispatch("set_viewed_branch", project_args({{"branch", "origin/main"}})));
  EXPECT_EQ(*section("local"), json::array());
  auto tracking = section("remote");
  ASSERT_TRUE(tracking) << tracking.error();
  EXPECT_EQ(messages(*tracking), (std::vector<std::string>{"remote two", "remote one", "first"}));
  // The same two commits were remote-only when seen from main; seen from origin/main itself there
  // is no local branch to lack them.
  for (const auto& item : *tracking) EXPECT_EQ(item["is_remote_only"], false);
  // Back to HEAD.
  ASSERT_TRUE(o.dispatch("set_viewed_branch", project_args({{"branch", nullptr}})));
  // A null branch ends the choice made above, and main's local section is back to the one commit
  // its upstream lacks.
  EXPECT_EQ(messages(*section("local")), std::vector<std::string>{"local one"});
}

TEST(TimelineSectionCommand, StoppedRebaseShowsOntoAndOrigHead) {
  ProviderRepo repo;
  git(repo.path(), {"checkout", "-q", "-b", "topic"});
  repo.commit_file("a.txt", "topic\n", "topic edit");
  repo.commit_file("t.txt", "t\n", "topic more");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("a.txt", "main\n", "main edit");
  git(repo.path(), {"checkout", "-q", "topic"});
  // The first of topic's two commits conflicts with "main edit", so the rebase stops with HEAD at
  // main's tip and neither topic commit applied.
  EXPECT_NE(git_status_of(repo.path(), {"rebase", "main"}), 0);
  OpenedProject o;
  open_settled(o, repo.handles);
  auto local =
      o.dispatch("get_timeline_section", project_args({{"section", "local"}, {"skip", 1}}));
  ASSERT_TRUE(local) << local.error();
  // Topic as it was before the rebase is "topic more", "topic edit", "first". The first is skipped
  // and the last belongs to the other side, so one commit remains.
  EXPECT_EQ(messages(*local), std::vector<std::string>{"topic edit"});
  auto remote = o.dispatch("get_timeline_section",
                           project_args({{"section", "remote"}, {"skip", 0}, {"filter", "i"}}));
  ASSERT_TRUE(remote) << remote.error();
  // The remote section is the history being rebased onto; both messages contain the "i" of the
  // filter.
  EXPECT_EQ(messages(*remote), (std::vector<std::string>{"main edit", "first"}));
}

TEST(TimelineSectionCommand, FilterLooksAtTheFirst5120Commits) {
  ProviderRepo repo;
  // 6,000 commits in one import; the oldest holds the only match.
  std::string stream;
  // Dates rise by one second per commit, so ordering by date and by ancestry agree.
  for (int i = 1; i <= 6000; ++i) {
    const std::string msg = i == 1 ? "needle" : "c" + std::to_string(i);
    stream += "commit refs/heads/long\nmark :" + std::to_string(i) + "\ncommitter T <t@x> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" +
              msg + "\n";
    // The first commit has no parent line and becomes the root, which puts "needle" at the far end
    // of the chain.
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
  }
  git(repo.path(), {"fast-import", "--quiet"}, stream);
  // 5,000 commits back from c6000 is c1000. On `short` the needle is commit number 1,000 from the
  // tip, inside the 5,120 searched; on `long` it is number 6,000, outside.
  git(repo.path(), {"branch", "short", "long~5000"});
  OpenedProject o;
  open_settled(o, repo.handles);
  for (const auto& [branch, found] : {std::pair{"long", false}, std::pair{"short", true}}) {
    ASSERT_TRUE(o.dispatch("set_viewed_branch", project_args({{"branch", branch}})));
    auto page = o.dispatch("get_timeline_section",
                           project_args({{"section", "local"}, {"filter", "NEEDLE"}}));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->size(), found ? 1u : 0u) << branch;
  }
  // Many messages contain "c", so the empty page comes from the limit: zero means no commits, not
  // a default page size.
  auto none = o.dispatch("get_timeline_section",
                         project_args({{"section", "local"}, {"filter", "c"}, {"limit", 0}}));
  EXPECT_EQ(*none, json::array());
}

TEST(TimelineSectionCommand, RefusedOnVorn) {
  OpenedProject o;
  // The service has its kind set and no git repository behind it, so the refusal has to come from
  // the kind alone.
  auto vorn = std::make_shared<ProjectService>();
  vorn->kind = ProjectKind::Vorn;
  o.open_as(vorn);
  for (const char* name : {"get_timeline_section", "get_timeline_snapshot"}) {
    auto answer = o.dispatch(name, project_args({{"section", "local"}}));
    EXPECT_EQ(answer.error(), "operation not yet supported on Vorn projects") << name;
  }
}

TEST(ParentLaneCommand, CachedLaneAndEmptyLane) {
  ProviderRepo repo;
  git(repo.path(), {"branch", "feature"});
  // These come after `feature` was branched off, so they are exactly the 12 commits main has and
  // `feature` lacks.
  for (int i = 1; i <= 12; ++i)
    repo.commit_file("m" + std::to_string(i) + ".txt", "m\n", "main " + std::to_string(i));
  git(repo.path(), {"checkout", "-q", "feature"});
  repo.commit_file("f.txt", "f\n", "feature one");
  SwitchableGit shim(repo.handles);
  OpenedProject o;
  open_settled(o, shim.handles);
  shim.break_git();
  // Both limits are answered with git broken: 50 returns the whole lane of 12, and 5 cuts it to
  // the newest five.
  for (const auto& [limit, count] : {std::pair{50, 12u}, std::pair{5, 5u}}) {
    auto page = o.dispatch("get_parent_lane", project_args({{"limit", limit}, {"filter", " "}}));
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), count);
    EXPECT_EQ((*page)[0]["commit"]["message"], "main 12");
  }
  std::filesystem::remove(shim.off);
  auto filtered = o.dispatch("get_parent_lane", project_args({{"filter", "MAIN 1"}, {"skip", 1}}));
  ASSERT_TRUE(filtered) << filtered.error();
  // Four messages contain "main 1": 12, 11, 10 and 1. Skipping one drops "main 12", and "main 2"
  // to "main 9" do not match.
  EXPECT_EQ(messages(*filtered), (std::vector<std::string>{"main 11", "main 10", "main 1"}));
  auto lanes = o.dispatch("get_lane_sets", project_args());
  ASSERT_TRUE(lanes) << lanes.error();
  EXPECT_EQ((*lanes)["parent_ref"], "main");
  EXPECT_EQ((*lanes)["parent_only"].size(), 12u);

  // A branch that lacks nothing of its parent: no lane, and no walk.
  git(repo.path(), {"checkout", "-q", "main"});
  OpenedProject m;
  git(repo.path(), {"checkout", "-q", "-b", "level"});
  SwitchableGit level(repo.handles);
  open_settled(m, level.handles);
  auto sets = m.dispatch("get_lane_sets", project_args());
  ASSERT_TRUE(sets) << sets.error();
  EXPECT_EQ((*sets)["parent_only"], json::array());
  level.break_git();
  // A filter is used because it would otherwise call for a walk; with git broken, an empty page
  // shows that the empty lane settled the answer first.
  auto empty = m.dispatch("get_parent_lane", project_args({{"filter", "main"}}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, json::array());
}

TEST(MergeCommitsCommand, PagesOfTheMergedSide) {
  ProviderRepo repo;
  git(repo.path(), {"checkout", "-q", "-b", "topic"});
  for (int i = 1; i <= 60; ++i)
    repo.commit_file("t.txt", std::to_string(i) + "\n", "topic " + std::to_string(i));
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("m.txt", "m\n", "main side");
  git(repo.path(), {"merge", "-q", "--no-ff", "--no-edit", "topic"});
  const std::string merge = repo.rev("HEAD");
  OpenedProject o;
  open_settled(o, repo.handles);
  auto page = [&](json extra) {
    extra["mergeSha"] = merge;
    return o.dispatch("get_merge_commits", project_args(std::move(extra)));
  };
  auto first = page(json::object());
  ASSERT_TRUE(first) << first.error();
  // No limit is given, so this is the default page size: topic 60 down to topic 11. The second
  // page holds the remaining ten, and "main side" is in neither.
  EXPECT_EQ(first->size(), 50u);
  EXPECT_EQ((*first)[0]["commit"]["message"], "topic 60");
  auto last = page({{"skip", 50}, {"limit", 50}});
  ASSERT_TRUE(last) << last.error();
  ASSERT_EQ(last->size(), 10u);
  EXPECT_EQ((*last)[9]["commit"]["message"], "topic 1");
  for (const auto& item : *last) {
    EXPECT_EQ(item["is_local_only"], false);
    EXPECT_EQ(item["is_remote_only"], false);
  }
  for (const std::string bad : {"xyz", ""}) {
    auto refused = o.dispatch("get_merge_commits", project_args({{"mergeSha", bad}}));
    EXPECT_EQ(refused.error(), "not a commit id: " + bad);
  }
  // HEAD^1 is a well-formed id, but of a commit with one parent, so it passes the id check and the
  // error comes from git.
  auto plain = o.dispatch("get_merge_commits", project_args({{"mergeSha", repo.rev("HEAD^1")}}));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("command failed (exit ")) << plain.error();
}

TEST(MergeSourceBranch, ListingLines) {
  struct Case {
    const char* listing;
    std::optional<std::string> want;
  };
  // The first line that names a branch wins. Local branches lose their whole prefix, remote ones
  // keep the remote's name, origin/HEAD is passed over, and so are tags and a bare refs/heads.
  // Surrounding blanks are trimmed, and nullopt means that no line qualified.
  const std::vector<Case> cases = {
      {"refs/heads/feature\nrefs/remotes/origin/feature\n", "feature"},
      {"refs/remotes/origin/HEAD\nrefs/remotes/origin/feature\n", "origin/feature"},
      {"refs/remotes/origin/HEAD\n", std::nullopt},
      {"", std::nullopt},
      {"  refs/heads/feature/x  \n", "feature/x"},
      {"refs/tags/v1\nrefs/heads\nrefs/heads/a\n", "a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qm2::git_service::first_listed_branch(c.listing), c.want) << c.listing;
}

TEST(MergeSourceBranch, GitCommand) {
  ProviderRepo repo;
  merge_side_branch(repo, "feature/x");
  OpenedProject o;
  open_settled(o, repo.handles);
  auto source = [&](const std::string& sha) {
    return o.dispatch("get_merge_source_branch", project_args({{"commitSha", sha}}));
  };
  EXPECT_EQ(*source(repo.rev("HEAD")), "feature/x");
  git(repo.path(), {"merge", "-q", "--no-edit", "main"});
  // Now feature/x contains the merged commit but no longer points at it, so no name is found: the
  // answer depends on where branches stand today, not on the merge message.
  git(repo.path(), {"branch", "-q", "-f", "feature/x", "HEAD"});
  EXPECT_EQ(*source(repo.rev("HEAD")), nullptr);
  // This is the commit both sides started from; asking for its source is an error, unlike the null
  // above.
  EXPECT_TRUE(source(repo.rev("HEAD~1^1")).error().starts_with("command failed (exit "));
}

TEST(PullStateCommand, PreviewsAndTheCache) {
  struct Case {
    const char* name;
    std::function<void(RemotePair&)> shape;
    std::uint64_t pull, push;
    const char* strategy;
    bool timed_out;
    json conflicting;
  };
  // Expected counts, strategy and conflicts per shape. A branch without upstream still counts its
  // one unpushed commit when there is a remote, whereas a detached HEAD or a missing remote gives
  // 0 and 0 despite the same commit. `timed_out` is false only for the case that has an upstream
  // to compare with.
  const std::vector<Case> cases = {
      {"no upstream, one remote",
       [](RemotePair& p) {
         git(p.repo.path(), {"checkout", "-q", "-b", "solo"});
         p.repo.commit_file("s.txt", "s\n", "solo");
       },
       0, 1, "Rebase", true, json::array()},
      {"detached",
       [](RemotePair& p) {
         p.repo.commit_file("s.txt", "s\n", "solo");
         git(p.repo.path(), {"checkout", "-q", "--detach"});
       },
       0, 0, "Merge", true, json::array()},
      {"no remote",
       [](RemotePair& p) {
         git(p.repo.path(), {"remote", "remove", "origin"});
         p.repo.commit_file("s.txt", "s\n", "solo");
       },
       0, 0, "Merge", true, json::array()},
      {"both sides",
       [](RemotePair& p) {
         p.push_from_other("a.txt", "theirs\n", "theirs 1");
         p.push_from_other("a.txt", "theirs 2\n", "theirs 2");
         git(p.repo.path(), {"fetch", "-q", "origin"});
         // Three commits touch a.txt: two on the remote and this one. That gives 2 to pull, 1 to
         // push and a.txt as the conflicting path.
         p.repo.commit_file("a.txt", "ours\n", "ours");
       },
       2, 1, "Merge", false, json::array({"a.txt"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemotePair pair;
    c.shape(pair);
    SwitchableGit shim(pair.repo.handles);
    OpenedProject o;
    open_settled(o, shim.handles);
    // Emptied so that the first call has to work the answer out.
    git_service_of(o)->state()->pull_state.replace(std::nullopt);
    auto first = o.dispatch("get_pull_state", project_args());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["commits_to_pull"], c.pull);
    EXPECT_EQ((*first)["commits_to_push"], c.push);
    EXPECT_EQ((*first)["recommended_strategy"], c.strategy);
    EXPECT_EQ((*first)["timed_out"], c.timed_out);
    EXPECT_EQ((*first)["conflicting_paths"], c.conflicting);
    shim.break_git();
    auto again = o.dispatch("get_pull_state", project_args());
    ASSERT_TRUE(again) << again.error();
    // With git broken, the second call can repeat the full answer only from what is held in
    // memory.
    EXPECT_EQ(*again, *first);
  }
}

}  // namespace
