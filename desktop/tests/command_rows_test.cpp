/*
 * Runs project commands by name through an opened git project on temporary repositories and
 * compares up to three views of the outcome: the reply, what git and the files on disk say, and
 * the ordered events. OpenedProject collects the events; since_opening() gives those after the
 * opening or after the last mark(), so a test calls mark() before a step whose events it wants
 * alone. FetchShim takes the place of the git executable where the exact command line or a failing
 * branch listing matters. One test skips the commands and asks resolve_filtered_selection
 * directly.
 */
#include "desktop/command_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <testing/recording_app_handle.hpp>
#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/git_service_access.hpp"
#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

using namespace desktop;
using nlohmann::json;
using qm2::git::test::git;
using qm2::git::test::trimmed;

// Reduces events to their names, so that one equality checks order, count and absence of extras;
// payloads are checked apart by index.
std::vector<std::string> names(const std::vector<testing_support::EmittedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// The commit is made and pushed by the second clone, so the repository under test can learn of it
// through the fetch alone. The test then pins the exact order of the five events.
TEST(CommandRows, FetchThroughTheTableBringsTheRemotesCommitsAndTellsInOrder) {
  qm2::git::test::RemotePair pair;
  qm2::git::test::ProviderRepo& repo = pair.repo;
  std::ofstream(pair.other / "b.txt") << "from the other clone\n";
  git(pair.other, {"add", "b.txt"});
  git(pair.other, {"commit", "-q", "-m", "second"});
  git(pair.other, {"push", "-q", "origin", "main"});
  const std::string pushed = trimmed(git(pair.other, {"rev-parse", "HEAD"}));
  repo.dir.write("a.txt", "edited\n");

  OpenedProject o;
  o.open(repo.handles);
  auto answer = o.call("fetch", {{"projectId", kIdText}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(repo.rev("origin/main"), pushed);
  EXPECT_NE(repo.rev("HEAD"), pushed);  // the working copy and branch stay

  // The branches event follows op:finished, so the test waits for it instead of expecting it to be
  // out when the call returns. The argument is a total since the start, hence the opening's count
  // plus five.
  o.events->wait_for_events(o.opening_events + 5);
  const auto events = o.since_opening();
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"op:started", "vcs://state/pull_state", "vcs://state/history",
                                      "op:finished", "vcs://state/branches"}));
  const auto started = json::parse(events.at(0).payload);
  EXPECT_EQ(started["kind"], "fetch");
  EXPECT_EQ(started["title"], "Fetch");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "refresh"}}));
  EXPECT_EQ(started["cancelable"], true);
  EXPECT_EQ(started["projectId"], kIdText);
  // Index 3 is op:finished in the list above. Its id must be that of op:started, since the id is
  // what pairs the end of an operation with its start.
  EXPECT_EQ(json::parse(events.at(3).payload)["id"], started["id"]);
}

// Two kinds of failure: an unopened project is refused with plain text, while a fetch that git
// cannot carry out has started as an operation and must end in op:failed.
TEST(CommandRows, FetchRefusalsAndAFailingFetch) {
  qm2::git::test::ProviderRepo repo;  // no remote at all
  repo.dir.write("a.txt", "edited\n");
  OpenedProject o;
  EXPECT_EQ(o.call("fetch", {{"projectId", kIdText}}).error(),
            "project " + kIdText + " is not open");
  o.open(repo.handles);
  // The remote points at a local path that does not exist, so git fails without any network.
  git(repo.path(), {"remote", "add", "origin", "file:///nonexistent/qm-remote.git"});
  auto answer = o.call("fetch", {{"projectId", kIdText}});
  ASSERT_FALSE(answer);
  const auto events = o.since_opening();
  // An ASSERT, because events[1] is read right after it.
  ASSERT_EQ(names(events), (std::vector<std::string>{"op:started", "op:failed"}));
  // The call's error is the operation's failure text.
  EXPECT_EQ(json::parse(events[1].payload)["error"], answer.error());
}

// The runner's git through a shim that writes down each command line and, once the flag
// file is there, fails the branch listing.
struct FetchShim {
  // Declared first: the two paths below are built from it, and members are initialised in
  // declaration order.
  testing_support::TempDir bin{"shim"};
  std::filesystem::path log = bin.path() / "runs.txt";
  // Its presence is what counts, not its content; the script tests it with -e on each run, so it
  // can be created between two commands.
  std::filesystem::path flag = bin.path() / "fail-branch-list";
  // Returns handles whose context is a copy with the shim as git executable. The context passed in
  // is left alone, so other holders of it keep running the real git.
  qm2::git::GitRepoHandles install(qm2::git::GitRepoHandles handles) const {
    const auto shim = bin.path() / "git";
    // The temporary stream is closed at the end of the statement, so the whole script is on disk
    // before it can be run. The script logs its arguments joined by spaces, then either exits with
    // 128 for a for-each-ref while the flag exists, or execs the real git, whose output and exit
    // code pass through unchanged.
    std::ofstream(shim)
        << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\n"
        << "if [ -e '" << flag.string() << "' ]; then for a in \"$@\"; do\n"
        << "  [ \"$a\" = for-each-ref ] && { echo 'fatal: no refs' >&2; exit 128; }\n"
        << "done; fi\nexec '" << handles.context->git_executable.string() << "' \"$@\"\n";
    // A newly written file has no execute permission, and without it the runner could not start
    // the shim.
    std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
    auto ctx = std::make_shared<qm2::git::GitContext>(*handles.context);
    ctx->git_executable = shim;
    handles.context = ctx;
    return handles;
  }
  // Picks the logged runs that look like a fetch: "fetch" at the start of the line or after a
  // space, since the runner's own options may come first. A log that was never written gives an
  // empty list.
  std::vector<std::string> fetches() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find(" fetch") != std::string::npos || line.starts_with("fetch"))
        out.push_back(line);
    return out;
  }
};

// One git run of exactly "fetch --progress --tags" after the runner's own options; a branch
// refresh that fails after it leaves the fetch a success, without the branches event.
TEST(CommandRows, FetchRunsOneCommandLineAndOutlivesAFailedBranchRefresh) {
  qm2::git::test::RemotePair pair;
  pair.push_from_other("b.txt", "b\n", "second");
  pair.repo.dir.write("a.txt", "edited\n");
  FetchShim shim;
  OpenedProject o;
  o.open(shim.install(pair.repo.handles));
  // Created after open(), so the opening can still list branches; from here on a listing through
  // the shim fails.
  std::ofstream(shim.flag).flush();
  auto answer = o.call("fetch", {{"projectId", kIdText}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  const auto fetches = shim.fetches();
  ASSERT_EQ(fetches.size(), 1u);
  // The leading space and ends_with allow options before the subcommand but nothing after --tags.
  // The search for --prune below covers the part in front as well.
  EXPECT_TRUE(fetches[0].ends_with(" fetch --progress --tags")) << fetches[0];
  EXPECT_EQ(fetches[0].find("--prune"), std::string::npos);
  EXPECT_EQ(names(o.since_opening()),
            (std::vector<std::string>{"op:started", "vcs://state/pull_state", "vcs://state/history",
                                      "op:finished"}));
}

// After a fetch, the pull brings the upstream commit in; a local edit of a file that upstream
// changed too refuses the pull with that path and changes nothing.
TEST(CommandRows, PullThroughTheTableAndItsRefusalOverLocalEdits) {
  // The local edit is in a.txt both times; what changes is the upstream file. With b.txt the pull
  // can go through, with a.txt it would overwrite the edit.
  for (const bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "overlapping edit" : "separate files");
    qm2::git::test::RemotePair pair;
    qm2::git::test::ProviderRepo& repo = pair.repo;
    const std::string upstream_file = overlap ? "a.txt" : "b.txt";
    std::ofstream(pair.other / upstream_file) << "from the other clone\n";
    git(pair.other, {"add", upstream_file});
    git(pair.other, {"commit", "-q", "-m", "second"});
    git(pair.other, {"push", "-q", "origin", "main"});
    const std::string pushed = trimmed(git(pair.other, {"rev-parse", "HEAD"}));
    const std::string before = repo.rev("HEAD");
    repo.dir.write("a.txt", "edited\n");

    OpenedProject o;
    o.open(repo.handles);
    ASSERT_TRUE(o.call("fetch", {{"projectId", kIdText}}));
    // The fetch's late branches event has to be in before mark(), or it would be counted among the
    // events of the pull.
    o.events->wait_for_events(o.opening_events + 5);
    o.mark();
    auto answer = o.call("merge_or_rebase", {{"projectId", kIdText}});
    ASSERT_TRUE(answer) << answer.error();
    const auto events = o.since_opening();
    ASSERT_FALSE(events.empty());
    const auto started = json::parse(events.front().payload);
    EXPECT_EQ(started["kind"], "merge_or_rebase");
    EXPECT_EQ(started["title"], "Pull");
    EXPECT_EQ(started["icon"]["name"], "download");
    EXPECT_EQ(started["cancelable"], true);
    // Holds for both passes: potential conflicts are an answer of a finished operation, not a
    // failed one.
    EXPECT_EQ(events.back().name, "op:finished");
    if (overlap) {
      // Comparing the dumped text also fixes the order of the keys, which a comparison of parsed
      // objects might not.
      EXPECT_EQ(answer->dump(), R"({"type":"potentialConflicts","conflictingPaths":["a.txt"]})");
      EXPECT_EQ(repo.rev("HEAD"), before);
      EXPECT_EQ(read_file(repo.path() / "a.txt"), "edited\n");
      EXPECT_EQ(events.size(), 2u);  // no state event
    } else {
      EXPECT_EQ(answer->dump(), R"({"type":"success"})");
      // HEAD is the very commit that the other clone pushed, so the branch was fast-forwarded and
      // no merge commit was made.
      EXPECT_EQ(repo.rev("HEAD"), pushed);
      EXPECT_EQ(read_file(repo.path() / "b.txt"), "from the other clone\n");
      EXPECT_EQ(read_file(repo.path() / "a.txt"), "edited\n");
      // The local edit is the same before and after, so the changes are not announced again.
      EXPECT_EQ(names(events),
                (std::vector<std::string>{"op:started", "vcs://state/history", "vcs://state/tree",
                                          "vcs://state/pull_state", "op:finished"}));
    }
  }
}

// Saves part of the changes, pops them again, then applies an index that does not exist. The files
// are read after the save and after the pop, since the command's answer does not tell which file
// was stashed.
TEST(CommandRows, StashSaveOfASelectionThenPopThroughTheTable) {
  qm2::git::test::ProviderRepo repo;
  repo.commit_file("b.txt", "bee\n", "b");
  repo.dir.write("a.txt", "edited a\n");
  repo.dir.write("b.txt", "edited b\n");
  OpenedProject o;
  o.open(repo.handles);

  // Every change but b.txt: only a.txt goes into the stash.
  auto saved = o.call_with("stash_save", {{"projectId", kIdText}, {"message", "keep a"}},
                           HighlightSelection{AllSelection{{"b.txt"}}, std::nullopt});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "one\n");
  EXPECT_EQ(read_file(repo.path() / "b.txt"), "edited b\n");
  EXPECT_NE(git(repo.path(), {"stash", "list"}).find("keep a"), std::string::npos);
  auto events = o.since_opening();
  // A lower bound, because the state events between start and end are not pinned here.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(json::parse(events.front().payload)["kind"], "stash_save");
  EXPECT_EQ(events.back().name, "op:finished");

  o.mark();
  auto popped = o.call("stash_pop", {{"projectId", kIdText}, {"index", 0}});
  ASSERT_TRUE(popped) << popped.error();
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "edited a\n");
  EXPECT_EQ(trimmed(git(repo.path(), {"stash", "list"})), "");
  events = o.since_opening();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(json::parse(events.front().payload)["title"], "Pop Stash");

  // An entry that is not there fails as its operation.
  o.mark();
  auto missing = o.call("stash_apply", {{"projectId", kIdText}, {"index", 3}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(o.since_opening().back().name, "op:failed");
}

// Calls the resolver directly with a selection and a filter for three changed files, two of them
// in a folder and one with capitals in its name.
TEST(CommandRows, SelectionsResolveAgainstTheProjectsChanges) {
  qm2::git::test::ProviderRepo repo;
  repo.commit_file("docs/Readme.MD", "r\n", "docs");
  repo.commit_file("docs/guide.txt", "g\n", "guide");
  repo.dir.write("a.txt", "edited\n");
  repo.dir.write("docs/Readme.MD", "edited\n");
  repo.dir.write("docs/guide.txt", "edited\n");
  OpenedProject o;
  o.open(repo.handles);
  auto project = *lookup_project(*o.state, kId);

  // One row of the table: what is selected, the name filter, and the paths expected. In the first
  // row the filter "nothing" matches neither path, yet both are expected, so listed paths are not
  // filtered. A missing filter and an empty one both let every change through.
  struct Case {
    CommitSelection selection;
    std::optional<std::string> filter;
    std::vector<std::string> paths;
  } cases[] = {
      // Listed paths stand as given, changed or not, in their order.
      {PathsSelection{{"z.txt", "a.txt"}}, "nothing", {"z.txt", "a.txt"}},
      {AllSelection{{}}, std::nullopt, {"a.txt", "docs/Readme.MD", "docs/guide.txt"}},
      {AllSelection{{"docs/guide.txt"}}, "", {"a.txt", "docs/Readme.MD"}},
      // Exclusion compares exactly: another letter case excludes nothing.
      {AllSelection{{"DOCS/GUIDE.TXT"}},
       std::nullopt,
       {"a.txt", "docs/Readme.MD", "docs/guide.txt"}},
      // The filter matches names after lower-casing both, never folder names.
      {AllSelection{{}}, "README", {"docs/Readme.MD"}},
      {AllSelection{{}}, "docs", {}},
  };
  for (const auto& c : cases) {
    auto paths = resolve_filtered_selection(*project, c.selection, c.filter);
    ASSERT_TRUE(paths) << paths.error();
    auto sorted = *paths;
    // Changes come in the tree's order; compare as sets where "all" was asked.
    if (std::holds_alternative<AllSelection>(c.selection)) std::sort(sorted.begin(), sorted.end());
    // After the byte-wise sort "docs/Readme.MD" stands before "docs/guide.txt", because 'R' is
    // less than 'g'; the expected lists are written in that order.
    EXPECT_EQ(sorted, c.paths) << (c.filter ? *c.filter : "(no filter)");
  }
}

// Both branches change a.txt from the same base, so the merge stops with a conflict that the
// command then settles for one side.
TEST(CommandRows, ResolveConflictTakesASideAndAnswersTheStagesIds) {
  qm2::git::test::ProviderRepo repo;
  git(repo.path(), {"checkout", "-q", "-b", "other"});
  repo.commit_file("a.txt", "theirs\n", "theirs");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("a.txt", "ours\n", "ours");
  EXPECT_NE(qm2::git::test::git_status_of(repo.path(), {"merge", "-q", "other"}), 0);
  // In git's index a conflicted path has stage 1 for the base, 2 for ours and 3 for theirs. The
  // ids are read before the command runs, because settling the conflict removes these entries.
  const std::string base = trimmed(git(repo.path(), {"rev-parse", ":1:a.txt"}));
  const std::string ours = trimmed(git(repo.path(), {"rev-parse", ":2:a.txt"}));
  const std::string theirs = trimmed(git(repo.path(), {"rev-parse", ":3:a.txt"}));
  OpenedProject o;
  o.open(repo.handles);

  // The lower-case word is refused and leaves the conflict standing, so the same path can be
  // resolved by the next call.
  auto bad = o.call("resolve_conflict",
                    {{"projectId", kIdText}, {"path", "a.txt"}, {"resolution", "ours"}});
  EXPECT_EQ(bad.error(), "unknown resolution: ours");
  auto answer = o.call("resolve_conflict",
                       {{"projectId", kIdText}, {"path", "a.txt"}, {"resolution", "Theirs"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            nlohmann::ordered_json({{"base_oid", base}, {"ours_oid", ours}, {"theirs_oid", theirs}})
                .dump());
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "theirs\n");
  // The U filter lists paths still unmerged, so empty output shows that the index was settled too,
  // not just the file's text.
  EXPECT_EQ(trimmed(git(repo.path(), {"diff", "--name-only", "--diff-filter=U"})), "");
}

}  // namespace
