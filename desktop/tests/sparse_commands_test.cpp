/*
 * Runs the sparse checkout commands through the project's dispatcher on real Git repositories,
 * then compares three things: the reply, the events sent, and what Git and the disk show
 * afterwards. Each repository is built and set up before the project opens on it. Later changes
 * made directly with Git or on disk are followed by a refresh, because the commands work from
 * state the service has cached. A recording LFS stands in for the real fetch and keeps its command
 * lines and input. The last two tests leave Git aside and push progress items through a channel
 * into a relay.
 */
#include "desktop/sparse_commands.hpp"

#include <gtest/gtest.h>

#include "opened_project.hpp"
#include "provider_fixture.hpp"
#include "recording_lfs.hpp"

namespace {

using qm2::git::test::git;
using qm2::git::test::trimmed;

// A repository with the folders .qm (optional), Art, Audio and Video, one file each, opened
// as a Git project with a dirty working copy.
struct SparseRepo {
  // Members are destroyed in reverse order, so the project handle and the opened project go before
  // the folders they were opened with.
  qm2::git::test::ProviderRepo repo;
  testing_support::TempDir shims{"shims"};
  OpenedProject o;
  // `failing`: a git subcommand every run of which fails for the project.
  explicit SparseRepo(bool with_qm = true, std::vector<std::string> cone = {},
                      RecordingLfs* lfs = nullptr, const std::string& failing = {}) {
    if (with_qm) repo.commit_file(".qm/project.ini", "[git]\n", "settings");
    repo.commit_file("Art/hero.psd", "hero\n", "art");
    repo.commit_file("Art/Big/huge.psd", "huge\n", "big");
    repo.commit_file("Audio/theme.wav", "theme\n", "audio");
    repo.commit_file("Video/intro.mp4", "intro\n", "video");
    // The cone is set after the commits, so Git takes the folders outside it off the disk. With
    // {"Art", "Audio"}, both Video and .qm are offloaded from the start.
    if (!cone.empty()) {
      std::vector<std::string> a = {"sparse-checkout", "set", "--cone"};
      a.insert(a.end(), cone.begin(), cone.end());
      git(repo.path(), a);
    }
    repo.dir.write("scratch.txt", "untracked\n");
    // The repository is its own remote, which gives the commands an `origin` to name in a fetch.
    git(repo.path(), {"remote", "add", "origin", repo.path().string()});
    // A copy of the handles takes the recording LFS and the failing subcommand. Both must be in
    // place before the project opens with it. The plain `git` helper does not go through these
    // handles, so a test can still list the cone while `sparse-checkout` fails for the project.
    auto handles = repo.handles;
    if (lfs) handles.context = lfs->context(handles);
    if (!failing.empty()) qm2::git::test::fail_git_subcommand(handles, shims.path(), failing);
    o.open(handles);
    project = *lookup_project(*o.state, kId);
  }
  std::shared_ptr<ProjectService> project;
  // Re-reads the working copy's status after a test's edits.
  void refresh_changes() {
    ASSERT_TRUE(project->git->git_service()->refresh_git_state({qm2::vcs::VcsStateSection::changes},
                                                               qm2::vcs::OperationContext{}));
  }
  // The state events around the operation's end: the command's own comes last, after it.
  std::vector<std::string> end_order() {
    // Filters the events down to the two names and keeps the last two. For example, state,
    // finished, state becomes finished, state. If one of them never came, the list is shorter and
    // the caller's comparison fails.
    std::vector<std::string> order;
    for (const auto& e : event_names(o.since_opening()))
      if (e == "op:finished" || e == "vcs://state/sparse") order.push_back(e);
    while (order.size() > 2) order.erase(order.begin());
    return order;
  }
  // Makes the copy non-cone with `patterns` and has the service read its sparse state again.
  void use_non_cone(const std::vector<std::string>& patterns) {
    std::vector<std::string> set = {"sparse-checkout", "set", "--no-cone"};
    set.insert(set.end(), patterns.begin(), patterns.end());
    git(repo.path(), set);
    // Git was run behind the service's back, so without this refresh the commands would still
    // decide by the earlier mode and patterns.
    ASSERT_TRUE(project->git->git_service()->refresh_git_state({qm2::vcs::VcsStateSection::sparse},
                                                               qm2::vcs::OperationContext{}));
  }
  // In cone mode Git lists the folder names, otherwise the raw patterns in their order. Tests tell
  // the two modes apart by this text.
  std::string list() { return trimmed(git(repo.path(), {"sparse-checkout", "list"})); }
  bool present(const std::string& p) { return std::filesystem::exists(repo.path() / p); }
};

TEST(SparseCommands, PreflightAnswersTheDecisionTable) {
  SparseRepo s(true, {"Art", "Audio"});
  s.repo.dir.write("Art/hero.psd", "edited\n");
  s.refresh_changes();
  auto project = s.project;
  struct Case {
    json action;
    std::string cone_safety;
    std::vector<std::string> pending;
    std::vector<std::string> protected_paths;
  };
  // The cone is Art and Audio, and Art/hero.psd is the one edited file. "Ar" matches nothing
  // because targets match by whole path parts, not by leading letters. A single file cannot be
  // expressed in a cone, so offloading or downloading one would violate it, and the settings file
  // is protected as well. Empty lists are written as json::array() because bare braces would not
  // give an array.
  const std::vector<Case> cases = {
      {{{"kind", "make_sparse"}, {"paths", json::array()}}, "safe", {}, {}},
      {{{"paths", {"Art"}}, {"kind", "make_sparse"}}, "safe", {"Art/hero.psd"}, {}},
      {{{"kind", "make_sparse"}, {"paths", {"Ar"}}}, "safe", {}, {}},
      {{{"kind", "make_sparse"}, {"paths", {".qm/project.ini"}}},
       "would_violate",
       {},
       {".qm/project.ini"}},
      {{{"kind", "download"}, {"paths", {"Video/intro.mp4"}}}, "would_violate", {}, {}},
      {{{"kind", "disable_all"}}, "safe", {}, {}},
  };
  for (const auto& c : cases) {
    auto out = s.o.dispatch("preflight_sparse", project_args({{"action", c.action}}));
    ASSERT_TRUE(out) << out.error();
    // The dumped text is compared instead of the parsed values, so the order of the reply's fields
    // is checked too.
    EXPECT_EQ(s.o.last_reply.dump(),
              nlohmann::ordered_json({{"cone_safety", c.cone_safety},
                                      {"current_mode", "cone"},
                                      {"pending_changes_in_target", c.pending},
                                      {"protected_paths_in_target", c.protected_paths}})
                  .dump())
        << c.action;
  }
  auto bad = s.o.dispatch("preflight_sparse", project_args({{"action", {{"kind", "offload"}}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `action` for command `preflight_sparse`: unknown variant `offload`, "
            "expected one of `make_sparse`, `download`, `disable_all`");
  auto missing =
      s.o.dispatch("preflight_sparse", project_args({{"action", {{"kind", "download"}}}}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `paths`"), std::string::npos);
  // Non-cone: no approval is needed whatever the targets.
  s.use_non_cone({"/*"});
  // The same kind of request, a download of one file, answered "would_violate" while the copy was
  // in cone mode.
  auto noncone =
      s.o.dispatch("preflight_sparse",
                   project_args({{"action", {{"kind", "download"}, {"paths", {"Art/hero.psd"}}}}}));
  ASSERT_TRUE(noncone);
  EXPECT_EQ((*noncone)["cone_safety"], "already_non_cone");
  EXPECT_EQ((*noncone)["current_mode"], "noncone");
}

TEST(SparseCommands, MakeSparseKeepsTheConeAndEndsWithTheStateEvent) {
  SparseRepo s(true, {"Art", "Audio"});
  // Moves the starting point of since_opening(), so that its first event below is this operation's
  // own op:started.
  s.o.mark();
  ASSERT_TRUE(s.o.dispatch(
      "make_sparse",
      project_args({{"paths", {"Audio"}}, {"options", {{"proceed_non_cone", false}}}})));
  EXPECT_EQ(s.list(), "Art");
  EXPECT_FALSE(s.present("Audio/theme.wav"));
  const json started = json::parse(s.o.since_opening().front().payload);
  EXPECT_EQ(started["title"], "Offloading");
  EXPECT_EQ(started["icon"]["name"], "remove_folder");
  // Offloading is announced as not cancelable, unlike the download and disable operations tested
  // further down.
  EXPECT_EQ(started["cancelable"], false);
  EXPECT_EQ(s.end_order(), (std::vector<std::string>{"op:finished", "vcs://state/sparse"}));
  auto state = s.o.dispatch("get_sparse_state", project_args());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (json{{"mode", "cone"}, {"patterns", {"Art"}}}));

  // Art too: the cone is empty, so it holds the settings folder alone.
  s.o.mark();
  // The options are given as an array here, whose one element takes the place of proceed_non_cone.
  // Both forms must be accepted.
  ASSERT_TRUE(s.o.dispatch("make_sparse",
                           project_args({{"paths", {"Art"}}, {"options", json::array({false})}})));
  EXPECT_EQ(s.list(), ".qm");
  EXPECT_TRUE(s.present(".qm/project.ini"));
  EXPECT_FALSE(s.present("Art/hero.psd"));
}

TEST(SparseCommands, MakeSparseFromAFullCopyAndTheEmptyCone) {
  {
    // With no cone yet, the new one is built from the folders that remain: .qm, Art, Audio and
    // Video less the two targets leaves .qm and Audio.
    SparseRepo s(true);
    ASSERT_TRUE(s.o.dispatch(
        "make_sparse",
        project_args({{"paths", {"Art", "Video"}}, {"options", {{"proceed_non_cone", false}}}})));
    EXPECT_EQ(s.list(), ".qm\nAudio");
    // The title counts the targets from two upwards; a single one gives plain "Offloading", as in
    // the test above.
    EXPECT_EQ(json::parse(s.o.since_opening().front().payload)["title"], "Offloading 2 items");
  }
  {
    // Without a settings folder, offloading every folder turns sparse checkout off.
    SparseRepo s(false, {"Art"});
    ASSERT_TRUE(
        s.o.dispatch("make_sparse", project_args({{"paths", {"Art", "Audio", "Video"}},
                                                  {"options", {{"proceed_non_cone", false}}}})));
    // The setting is read from the configuration because Git has no sparse list to show once
    // sparse checkout is off.
    EXPECT_EQ(trimmed(git(s.repo.path(), {"config", "--get", "core.sparseCheckout"})), "false");
    EXPECT_TRUE(s.present("Art/hero.psd"));
  }
  {
    // Non-cone needs no approval: the folder's include and what lies below it give way to its
    // exclusion, "/*" stays first.
    SparseRepo s(true);
    s.use_non_cone({"/*", "/Art/Big/", "!/Art/x.psd"});
    ASSERT_TRUE(s.o.dispatch(
        "make_sparse",
        project_args({{"paths", {"Art"}}, {"options", {{"proceed_non_cone", false}}}})));
    EXPECT_EQ(s.list(), "/*\n!/Art/");
    EXPECT_FALSE(s.present("Art/Big/huge.psd"));
    EXPECT_TRUE(s.present("Audio/theme.wav"));
  }
}

TEST(SparseCommands, RefusalsChangeNothing) {
  // Both edited files lie in Art, which gives the count of 2 in the pending changes message. The
  // Audio cases are refused for other reasons, and the edits in Art do not block the approved
  // offload of an Audio file later on.
  SparseRepo s(true, {"Art", "Audio"});
  s.repo.dir.write("Art/hero.psd", "edited\n");
  s.repo.dir.write("Art/Big/huge.psd", "edited\n");
  s.refresh_changes();
  struct Case {
    json paths;
    bool approved;
    std::string message;
  };
  // The three refusals share one repository, which works only because each leaves the cone and the
  // files as they were. The second case is approved and still refused: approval covers the switch
  // of mode, not protected paths.
  for (const Case& c :
       {Case{{"Audio/theme.wav"},
             false,
             "This operation would break cone mode. Approve the mode switch to continue."},
        Case{{"Audio", ".qm/project.ini"},
             true,
             "Path '.qm/project.ini' is protected and cannot be made sparse"},
        Case{{"Art"}, false, "Cannot make sparse \u2014 2 file(s) have pending changes"}}) {
    s.o.mark();
    auto out = s.o.dispatch(
        "make_sparse",
        project_args({{"paths", c.paths}, {"options", {{"proceed_non_cone", c.approved}}}}));
    ASSERT_FALSE(out) << c.paths;
    // The error of a failed operation is itself JSON text, so it is parsed before its message is
    // compared.
    EXPECT_EQ(json::parse(out.error())["message"], c.message);
    EXPECT_EQ(event_names(s.o.since_opening()),
              (std::vector<std::string>{"op:started", "op:failed"}));
    EXPECT_EQ(s.list(), "Art\nAudio");
    EXPECT_TRUE(s.present("Audio/theme.wav"));
  }
  // Approved, a file leaves the cone as a non-cone exclusion.
  ASSERT_TRUE(s.o.dispatch(
      "make_sparse",
      project_args({{"paths", {"Audio/theme.wav"}}, {"options", {{"proceed_non_cone", true}}}})));
  EXPECT_EQ(s.list(), "/*\n!/*/\n/Art/\n/Audio/\n!/Audio/theme.wav");
  EXPECT_FALSE(s.present("Audio/theme.wav"));
  EXPECT_TRUE(s.present("Art/hero.psd"));

  // A Vorn project is refused before anything registers.
  auto vorn = std::make_shared<ProjectService>();
  // Nothing but the kind is set, so the commands have to refuse by the kind before they reach for
  // any Git service.
  vorn->kind = ProjectKind::Vorn;
  s.o.open_as(vorn);
  s.o.mark();
  for (const char* name : {"make_sparse", "download"}) {
    auto out = s.o.dispatch(
        name, project_args({{"paths", json::array()}, {"options", {{"proceed_non_cone", false}}}}));
    EXPECT_EQ(out.error(), "operation not yet supported on Vorn projects");
  }
  EXPECT_EQ(s.o.dispatch("disable_sparse", project_args()).error(),
            "operation not yet supported on Vorn projects");
  EXPECT_EQ(s.o.dispatch("get_sparse_state", project_args()).error(),
            "operation not yet supported on Vorn projects");
  // Unlike the refusals above, which send op:started and op:failed, these leave no event at all.
  EXPECT_TRUE(s.o.since_opening().empty());
}

TEST(SparseCommands, DownloadAddsFoldersAndNeedsApprovalForFiles) {
  // Declared before the repository, because the project is opened with a context taken from it and
  // must be gone first.
  RecordingLfs lfs;
  SparseRepo s(true, {"Art"}, &lfs);
  s.o.mark();
  ASSERT_TRUE(s.o.dispatch("download", project_args({{"paths", {"Audio", "Video"}},
                                                     {"options", {{"proceed_non_cone", false}}}})));
  EXPECT_EQ(s.list(), "Art\nAudio\nVideo");
  EXPECT_TRUE(s.present("Video/intro.mp4"));
  // One fetch serves both folders. Their paths go in through standard input, one to a line, and
  // not on the command line.
  EXPECT_EQ(lfs.calls(), "fetch origin HEAD -I * --stdin\n");
  EXPECT_EQ(lfs.input(), "Audio\nVideo\nflush");
  auto all = s.o.events->events();
  // The upper bound in the loop would also hold if no progress came at all, so this records that
  // the 90 % mark was really reached.
  bool ninety = false;
  for (std::size_t i = s.o.opening_events; i < all.size(); ++i) {
    if (all[i].name == "op:progress") {
      const auto update = json::parse(all[i].payload)["update"];
      // The fetch's 100 % is 90 % of the operation.
      if (update.contains("progress") && update["progress"].is_number()) {
        const double p = update["progress"].get<double>();
        // The limits lie a little to either side of 0.9, which leaves room for floating-point
        // rounding.
        EXPECT_LE(p, 0.905);
        if (p > 0.895) ninety = true;
      }
    }
    if (all[i].name == "op:started") {
      const json started = json::parse(all[i].payload);
      EXPECT_EQ(started["kind"], "download");
      EXPECT_EQ(started["title"], "Downloading Files");
      EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "download"}}));
      EXPECT_EQ(started["cancelable"], true);
    }
  }
  EXPECT_TRUE(ninety);
  EXPECT_EQ(s.end_order(), (std::vector<std::string>{"op:finished", "vcs://state/sparse"}));

  // A file without approval: refused before any fetch.
  auto refused = s.o.dispatch(
      "download",
      project_args({{"paths", {"Art/Big/huge.psd"}}, {"options", {{"proceed_non_cone", false}}}}));
  ASSERT_FALSE(refused);
  // The recorder adds each fetch to the same text, so an unchanged single line proves that the
  // refused download started none.
  EXPECT_EQ(lfs.calls(), "fetch origin HEAD -I * --stdin\n");
  // Brings the cone back to Art alone. The approved download below then has to add one file of a
  // folder that is not in the cone.
  ASSERT_TRUE(s.o.dispatch(
      "make_sparse",
      project_args({{"paths", {"Audio", "Video"}}, {"options", {{"proceed_non_cone", false}}}})));
  ASSERT_TRUE(s.o.dispatch("download", project_args({{"paths", {"Audio/theme.wav"}},
                                                     {"options", {{"proceed_non_cone", true}}}})));
  // Only the file is included, not "/Audio/", so the rest of that folder would stay offloaded.
  EXPECT_EQ(s.list(), "/*\n!/*/\n/Art/\n/Audio/theme.wav");
  EXPECT_TRUE(s.present("Audio/theme.wav"));
}

// Non-cone needs no approval: a target's own exclusion and those below it give way to its
// include, appended after the patterns that stay.
TEST(SparseCommands, DownloadOnANonConeCopy) {
  struct Case {
    std::vector<std::string> patterns;
    std::string target;
    std::string list;
    std::string appears;
  };
  // In the first case the target is a folder and the exclusion below it goes. In the second the
  // target is a file whose own exclusion goes, while "/Art/" stays because it lies above the
  // target.
  for (const Case& c :
       {Case{{"/*", "!/*/", "!/Art/Big/"}, "Art", "/*\n!/*/\n/Art/", "Art/Big/huge.psd"},
        Case{{"/*", "!/*/", "/Art/", "!/Art/hero.psd"},
             "Art/hero.psd",
             "/*\n!/*/\n/Art/\n/Art/hero.psd",
             "Art/hero.psd"}}) {
    SCOPED_TRACE(c.target);
    RecordingLfs lfs;
    SparseRepo s(true, {}, &lfs);
    s.use_non_cone(c.patterns);
    // The file must be missing beforehand, or its presence after the download would prove nothing.
    ASSERT_FALSE(s.present(c.appears));
    ASSERT_TRUE(s.o.dispatch(
        "download",
        project_args({{"paths", {c.target}}, {"options", {{"proceed_non_cone", false}}}})));
    EXPECT_EQ(s.list(), c.list);
    EXPECT_TRUE(s.present(c.appears));
    // The fetch is given the target as the caller named it, folder or file, not a list of the
    // files inside.
    EXPECT_EQ(lfs.input(), c.target + "\nflush");
  }
}

// On a non-cone copy the pre-fetch takes the offloaded files of the working-tree model by
// name; with none offloaded no fetch runs. Sparse checkout is off afterwards either way.
TEST(SparseCommands, DisableOnANonConeCopyPrefetchesTheOffloadedFiles) {
  struct Case {
    std::vector<std::string> patterns;
    std::string calls, input;
  };
  for (const Case& c : {Case{{"/*", "!/*/", "/Art/"},
                             "fetch origin HEAD -I * --stdin\n",
                             ".qm/project.ini\nAudio/theme.wav\nVideo/intro.mp4\nflush"},
                        Case{{"/*"}, "", ""}}) {
    SCOPED_TRACE(c.patterns.size());
    RecordingLfs lfs;
    SparseRepo s(true, {}, &lfs);
    s.use_non_cone(c.patterns);
    ASSERT_TRUE(s.o.dispatch("disable_sparse", project_args()));
    EXPECT_EQ(lfs.calls(), c.calls);
    EXPECT_EQ(lfs.input(), c.input);
    EXPECT_EQ(trimmed(git(s.repo.path(), {"config", "--get", "core.sparseCheckout"})), "false");
    for (const char* p : {".qm/project.ini", "Art/Big/huge.psd", "Audio/theme.wav"})
      EXPECT_TRUE(s.present(p)) << p;
  }
}

// A sparse-checkout run that fails fails the operation, and the sparse view is not reloaded.
TEST(SparseCommands, AFailingSparseCheckoutRunFailsTheOperation) {
  const json options = {{"proceed_non_cone", false}};
  const std::vector<std::pair<std::string, json>> calls = {
      {"make_sparse", project_args({{"paths", {"Audio"}}, {"options", options}})},
      {"download", project_args({{"paths", {"Video"}}, {"options", options}})},
      {"disable_sparse", project_args()}};
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    // A fresh repository for each command, so that an earlier failure cannot influence the next
    // one.
    SparseRepo s(true, {"Art", "Audio"}, nullptr, "sparse-checkout");
    s.o.mark();
    auto out = s.o.dispatch(name, args);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("sparse-checkout failed"), std::string::npos) << out.error();
    EXPECT_EQ(event_names(s.o.since_opening()),
              (std::vector<std::string>{"op:started", "op:failed"}));
    // The old cone and the files on disk must survive the failure, whichever way the command was
    // going to change them.
    EXPECT_EQ(s.list(), "Art\nAudio");
    EXPECT_TRUE(s.present("Audio/theme.wav"));
    EXPECT_FALSE(s.present("Video/intro.mp4"));
  }
}

TEST(SparseCommands, DisablePrefetchesWhatReappearsAndWarnsOnAFailedFetch) {
  // This recorder makes the fetch fail. The dispatch below must still succeed, since a failed
  // pre-fetch does not stop the files from being restored.
  RecordingLfs lfs(true);
  SparseRepo s(true, {"Art", "Audio"}, &lfs);
  s.o.mark();
  ASSERT_TRUE(s.o.dispatch("disable_sparse", project_args()));
  const json started = json::parse(s.o.since_opening().front().payload);
  EXPECT_EQ(started["kind"], "disable_sparse");
  EXPECT_EQ(started["title"], "Downloading All Files");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "download"}}));
  EXPECT_EQ(started["cancelable"], true);
  EXPECT_EQ(s.end_order(), (std::vector<std::string>{"op:finished", "vcs://state/sparse"}));
  // On a cone copy the fetch works by exclusion: Art and Audio are already here, so they are
  // passed as what to leave out. The non-cone copy above names the offloaded files with -I
  // instead.
  EXPECT_EQ(lfs.calls(), "fetch origin HEAD -X * --stdin\n");
  EXPECT_EQ(lfs.input(), "Art\nAudio\nflush");
  EXPECT_EQ(trimmed(git(s.repo.path(), {"config", "--get", "core.sparseCheckout"})), "false");
  EXPECT_TRUE(s.present("Video/intro.mp4"));
  std::vector<std::string> descriptions;
  for (const auto& e : s.o.events->events())
    if (e.name == "op:progress") {
      const auto update = json::parse(e.payload)["update"];
      if (update.contains("description") && update["description"].is_string())
        descriptions.push_back(update["description"]);
    }
  // The command's two texts, the fetch's own lines between them.
  const auto at = [&](const std::string& text) {
    // Gives the index of the first match, or the size of the list when the text never came.
    return std::find(descriptions.begin(), descriptions.end(), text) - descriptions.begin();
  };
  // The two offloaded files are .qm/project.ini and Video/intro.mp4, the ones outside the cone.
  const auto downloading = at("Downloading 2 offloaded file(s)\u2026");
  const auto restoring = at("Restoring files to working tree\u2026");
  EXPECT_LT(downloading, restoring);
  // Proves that the second text was found. Together with the check before it, this proves the
  // first was found too, since a missing text has the size as its index.
  EXPECT_LT(restoring, static_cast<long>(descriptions.size()));
  auto state = s.o.dispatch("get_sparse_state", project_args());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (json{{"mode", "disabled"}, {"patterns", json::array()}}));
  // Nothing cached: null, and nothing is read from git to fill it.
  s.project->git->git_service()->state()->sparse.replace(std::nullopt);
  auto none = s.o.dispatch("get_sparse_state", project_args());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  // Asking for the state must not have loaded it as a side effect.
  EXPECT_FALSE(s.project->git->git_service()->state()->sparse.is_loaded());
}

}  // namespace

namespace {

TEST(PrefetchProgress, TransfersBecomeWholePercentsAndEverythingQueuedIsForwarded) {
  struct Case {
    std::uint64_t done, total;
    std::optional<std::uint8_t> percent;
  };
  // A total of zero gives no percent, and more done than the total is held at 100. Fractions are
  // cut, not rounded: 29 of 100 gives 28 because 0.29 * 100 is slightly below 29 in a double.
  const std::vector<Case> cases = {{0, 0, std::nullopt}, {5, 10, 50},   {1, 3, 33},
                                   {29, 100, 28},        {12, 10, 100}, {0, 7, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(desktop::prefetch_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;

  // Queued before the producer let go: still forwarded, in order, then the task ends.
  auto [sender, receiver] = facilities::runtime::bounded_channel<desktop::PrefetchProgress>(
      desktop::kPrefetchChannelCapacity);
  // The five items are sent before anything reads the channel, so they have to fit into its
  // capacity.
  ASSERT_TRUE(sender.send(desktop::PrefetchProgress::line("Fetching")));
  // A transfer with no total has no percent to show, so neither this item nor the `other` one
  // after it reaches the relay. That leaves three updates out of five items.
  ASSERT_TRUE(sender.send(desktop::PrefetchProgress::transfer("big.psd", 0, 0)));
  ASSERT_TRUE(sender.send(desktop::PrefetchProgress::other()));
  ASSERT_TRUE(sender.send(desktop::PrefetchProgress::transfer(std::nullopt, 29, 100)));
  ASSERT_TRUE(sender.send(desktop::PrefetchProgress::share(90)));
  { auto gone = std::move(sender); }
  auto [relay, updates] = qm2::vcs::new_progress_relay();
  // Runs on this same thread and returns only because the sender was moved into a block and
  // destroyed there. With a sender still alive it would go on waiting for more items.
  desktop::forward_prefetch_progress(std::move(receiver), relay);
  std::vector<std::string> got;
  // try_recv does not wait, which is enough here: the forwarding has finished and what it passed
  // on is already in the relay.
  while (auto u = updates.try_recv()) {
    if (const auto* m = std::get_if<qm2::vcs::ProgressUpdate::Message>(&u->value))
      got.push_back(m->text);
    if (const auto* p = std::get_if<qm2::vcs::ProgressUpdate::Percent>(&u->value))
      got.push_back(std::to_string(p->value) + "%");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Fetching", "28%", "90%"}));
}

TEST(PrefetchProgress, NoRelayOrAFullOneStillDrainsTheChannel) {
  for (const bool with_relay : {false, true}) {
    // Unbounded, because the hundred sends come before the reader starts on the same thread and
    // must not wait for room.
    auto [sender, receiver] = facilities::runtime::unbounded_channel<desktop::PrefetchProgress>();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.send(desktop::PrefetchProgress::share(1)));
    { auto gone = std::move(sender); }
    auto [relay, updates] = qm2::vcs::new_progress_relay();
    // Nobody reads the relay during this call. Waiting for room in a full relay would therefore
    // hang the test, so returning at all shows that the channel is drained without it.
    desktop::forward_prefetch_progress(std::move(receiver),
                                       with_relay ? std::optional(relay) : std::nullopt);
    std::size_t kept = 0;
    while (updates.try_recv()) ++kept;
    // The relay keeps as many updates as it has room for and the surplus is dropped. Without a
    // relay the items are read and discarded, so nothing arrives.
    EXPECT_EQ(kept, with_relay ? qm2::vcs::kProgressRelayCapacity : 0u);
  }
}

}  // namespace
