/*
 * Drives the spine_prepare and spine_seed_preview commands through dispatch, with a shell script
 * in the place of the Spine editor. SpineProject lays out a temporary project, the script and a
 * log of its runs. A test may change what the script does with behave(), then calls prepare() and
 * compares the answer, the entries of the cache folder and the number of runs. behave() has to
 * come before the call it is meant for, because the script reads that text when it starts. The run
 * count tells a cached answer from a new export, which the answer alone cannot show.
 */
#include "desktop/spine_preview.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <facilities/runtime/clock.hpp>

#include "desktop/media_cache.hpp"
#include "opened_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;

// A recording stand-in for the installed editor: it logs each run, then runs the shell text
// of "behaviour" with $out set to the export folder it was given.
struct SpineProject {
  OpenedProject o;
  // Declared ahead of root and editor_dir, which are built from its path: members are initialised
  // in this order.
  testing_support::TempDir work{"spine-work"};
  fs::path root = work.path() / "root";
  fs::path editor_dir = work.path() / "editor";
  facilities::runtime::ManualClock clock;

  // Two sources of the editor's locator are replaced: the user install names editor_dir, and the
  // list of standard executables is empty, which keeps an editor installed in such a place on this
  // machine out of the tests.
  SpineProject() {
    fs::create_directories(root / "anims");
    std::ofstream(root / "anims" / "hero.spine") << "project v1";
    fs::create_directories(editor_dir);
    const fs::path script = editor_dir / fm::kSpineExecutable;
    // The arguments are logged before the behaviour runs, so a run that fails or hangs is counted
    // too. With the export folder as $6, --output is $5, the project file $4 and --input $3;
    // another argument order would break this. The behaviour is sourced with a dot, so its "exit
    // 1" ends the script itself with that status.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$@\" >> '" << (work.path() / "runs.log").string() << "'\n"
                          << "out=\"$6\"\n"
                          << ". '" << (work.path() / "behaviour").string() << "'\n";
    ::chmod(script.c_str(), 0755);
    behave(exported({"hero.skel", "hero.atlas", "hero.png"}));
    const std::string install = editor_dir.string();
    o.state->spine_export.locator.user_install = [install] { return install; };
    o.state->spine_export.locator.standard_executables = std::vector<fs::path>{};
    auto project = std::make_shared<ProjectService>();
    project->root = root;
    o.open_as(project);
  }
  // Builds one shell line per name, each writing a single x below $out: exported({"b.skel"}) gives
  // printf x > "$out/b.skel". The quotes let $out hold spaces; the names go in unescaped.
  static std::string exported(std::initializer_list<const char*> names) {
    std::string s;
    for (const char* n : names) s += std::string("printf x > \"$out/") + n + "\"\n";
    return s;
  }
  void behave(const std::string& shell) { std::ofstream(work.path() / "behaviour") << shell; }
  // One line of the log is one run, so the count is cumulative over the life of the project.
  // Before the first run there is no log; the stream fails to open and the loop ends at 0.
  int runs() {
    std::ifstream in(work.path() / "runs.log");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::expected<json, std::string> prepare(bool force = false,
                                           const std::string& rel = "anims/hero.spine") {
    return o.dispatch("spine_prepare", project_args({{"relPath", rel}, {"force", force}}));
  }
  fs::path base() const { return o.data.path() / "conversions" / "spine-previews"; }
  // The key is computed afresh from the file as it is now, so the path returned changes once
  // hero.spine is edited. The key is dereferenced unchecked: hero.spine must exist.
  fs::path folder() const { return base() / *spine_cache_key(root / "anims" / "hero.spine"); }
  // With the error code a missing cache folder gives an empty list instead of an exception, so
  // "not created" and "created but empty" compare alike. Names are sorted because directory order
  // is unspecified.
  std::vector<std::string> base_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> skel_paths(const json& answer) const {
    std::vector<std::string> out;
    for (const auto& s : answer.at("skeletons")) out.push_back(s.at("skel_path"));
    return out;
  }
};

TEST(SpinePrepare, ExportsOnceAndAnswersLaterCallsFromTheFolder) {
  SpineProject p;
  auto first = p.prepare();
  ASSERT_TRUE(first) << first.error();
  const std::string f = p.folder().string();
  // The dumped text is compared, not the parsed value, so the order of the keys is fixed here as
  // well.
  EXPECT_EQ(p.o.last_reply.dump(),
            R"({"skeletons":[{"skel_path":")" + f + R"(/hero.skel","atlas_path":")" + f +
                R"(/hero.atlas","page_paths":[")" + f +
                R"(/hero.png"]}],"export_version":"4.3.XX","spine_installed":true})");
  EXPECT_EQ(p.runs(), 1);
  // The editor was given the project file and the export folder in progress.
  std::ifstream log(p.work.path() / "runs.log");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find("--input " + (p.root / "anims" / "hero.spine").string() + " --output " + f +
                      ".tmp."),
            std::string::npos)
      << line;
  // An unchanged file is a hit; the only entry of the cache is the finished folder.
  auto second = p.prepare();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(p.runs(), 1);
  EXPECT_EQ(p.base_entries(), std::vector<std::string>{p.folder().filename()});

  // Force deletes the folder and exports again: only the new files are answered.
  p.behave(SpineProject::exported({"b.skel", "b.atlas"}));
  auto forced = p.prepare(true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(p.runs(), 2);
  EXPECT_EQ(p.skel_paths(*forced), std::vector<std::string>{f + "/b.skel"});
  EXPECT_FALSE(fs::exists(p.folder() / "hero.skel"));

  // A changed file has a new key: exported into a folder of its own, the old one kept.
  std::ofstream(p.root / "anims" / "hero.spine") << "project v2, longer";
  // The rewritten file also has another length, so it differs from the first even if both writes
  // got the same timestamp.
  auto changed = p.prepare();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(p.runs(), 3);
  EXPECT_EQ(p.base_entries().size(), 2u);
}

TEST(SpinePrepare, TwoCallsAtOnceShareOneExport) {
  SpineProject p;
  // Two marker files form a handshake: the script creates "started" once it is running, then polls
  // until the test creates "release".
  const fs::path started = p.work.path() / "started", release = p.work.path() / "release";
  p.behave("touch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
           "' ]; do sleep 0.01; done\n" + SpineProject::exported({"hero.skel", "hero.atlas"}));
  std::expected<json, std::string> a, b;
  std::thread first([&] { a = p.prepare(); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // While the editor runs, no finished folder is there to be taken.
  EXPECT_FALSE(fs::exists(p.folder()));
  std::thread second([&] { b = p.prepare(); });
  // The second call finds no folder and waits for the key's lock (or, if it comes late, finds
  // the finished folder); either way the editor runs once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(release).close();
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(p.skel_paths(*a), std::vector<std::string>{p.folder().string() + "/hero.skel"});
  EXPECT_EQ(p.runs(), 1);
}

TEST(SpinePrepare, AFailedExportLeavesNothingThatLooksFinished) {
  // Each case is a behaviour and the exact error text the command must give. In the last one exec
  // lets sleep take over the script's process, so the hanging process is the very one that was
  // started.
  const struct {
    const char* behaviour;
    const char* error;
  } cases[] = {
      {"echo 'Spine Professional is required'; exit 1",
       "spine export failed: ProfessionalRequired"},
      // The editor wrote a skeleton before it failed: it must not be served later.
      {"printf x > \"$out/hero.skel\"; printf x > \"$out/hero.atlas\"; echo 'ERROR: disk full'; "
       "exit 1",
       "spine export failed: Failed(\"disk full\")"},
      {"printf x > \"$out/hero.skel\"; exec sleep 1000", "spine export failed: Timeout"},
  };
  for (const auto& c : cases) {
    SpineProject p;
    // A hanging editor times out at once on the manual clock.
    if (std::string_view(c.error).ends_with("Timeout")) p.o.state->spine_export.clock = &p.clock;
    p.behave(c.behaviour);
    auto failed = p.prepare();
    ASSERT_FALSE(failed) << c.behaviour;
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(p.base_entries(), std::vector<std::string>{}) << c.behaviour;
    // The next call exports again and answers the new export.
    p.o.state->spine_export.clock = nullptr;
    p.behave(SpineProject::exported({"hero.skel", "hero.atlas"}));
    // Only the growth matters: a failed answer must not be cached, so this call has to run the
    // editor once more.
    const int before = p.runs();
    auto next = p.prepare();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(p.runs(), before + 1) << c.behaviour;
    EXPECT_EQ(p.skel_paths(*next).size(), 1u);
  }
}

TEST(SpinePrepare, NoEditorIsAnAnswerAndOtherFailuresAreTexts) {
  SpineProject p;
  p.o.state->spine_export.locator.user_install = [] { return std::string(); };
  // The second call shows that the first one stored nothing and that the answer stays the same.
  for (int call = 0; call < 2; ++call) {
    auto answer = p.prepare();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(p.o.last_reply.dump(),
              R"({"skeletons":[],"export_version":"4.3.XX","spine_installed":false})");
    EXPECT_EQ(p.base_entries(), std::vector<std::string>{});
  }
  const fs::path missing = p.root / "anims" / "gone.spine";
  // Still without an editor, yet the missing file is an error: the file is looked at before the
  // editor's absence is answered.
  EXPECT_EQ(p.prepare(false, "anims/gone.spine").error(),
            "stat " + missing.string() + ": No such file or directory (os error 2)");
  auto other = p.o.dispatch("spine_prepare", {{"projectId", "00000000-0000-4000-8000-000000000001"},
                                              {"relPath", "anims/hero.spine"},
                                              {"force", false}});
  EXPECT_EQ(other.error(), "project 00000000-0000-4000-8000-000000000001 is not open");
  // A file where the cache folder belongs: the folder's own error, the file kept.
  fs::remove_all(p.o.data.path() / "conversions");
  std::ofstream(p.o.data.path() / "conversions") << "in the way";
  // Fails where the calls above succeeded without an editor, so the cache folder is needed before
  // the no-editor answer is given.
  auto blocked = p.prepare();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().find("spine export failed"), std::string::npos) << blocked.error();
  EXPECT_EQ(read_file(p.o.data.path() / "conversions"), "in the way");
  EXPECT_EQ(p.runs(), 0);
}

TEST(SpinePrepare, SkeletonsNeedTheirAtlasAndAreOrderedByteWise) {
  SpineProject p;
  // c.skel has a page but no c.atlas and must be left out; notes.txt belongs to nothing. "A" is
  // byte 0x41 and "b" is 0x62, so A.skel comes first.
  p.behave(SpineProject::exported({"b.skel", "b.atlas", "hero.skel", "hero.atlas", "hero.png",
                                   "hero2.png", "heroic.png", "A.skel", "A.atlas", "c.skel",
                                   "c.png", "notes.txt"}));
  auto answer = p.prepare();
  ASSERT_TRUE(answer) << answer.error();
  const std::string f = p.folder().string();
  EXPECT_EQ(p.skel_paths(*answer),
            (std::vector<std::string>{f + "/A.skel", f + "/b.skel", f + "/hero.skel"}));
  // hero takes every page whose stem begins with "hero", in listing order.
  std::vector<std::string> hero_pages;
  // Directory order is unspecified, so the expected list comes from walking the same folder rather
  // than from fixed names.
  for (const auto& e : fs::directory_iterator(p.folder())) {
    const std::string name = e.path().filename();
    if (name.starts_with("hero") && name.ends_with(".png")) hero_pages.push_back(e.path());
  }
  EXPECT_EQ(answer->at("skeletons")[2].at("page_paths").get<std::vector<std::string>>(),
            hero_pages);
  EXPECT_EQ(hero_pages.size(), 3u);
  EXPECT_EQ(answer->at("skeletons")[0].at("atlas_path"), f + "/A.atlas");
  EXPECT_TRUE(answer->at("skeletons")[0].at("page_paths").empty());
}

TEST(SpineSeedPreview, ChecksItsArgumentsAndRefusesTheCall) {
  SpineProject p;
  const fs::path exported = p.work.path() / "exported";
  fs::create_directories(exported);
  std::ofstream(exported / "hero.skel") << "x";
  std::ofstream(exported / "hero.atlas") << "x";
  // The open project and an unknown one get the same text: the refusal does not depend on the
  // project.
  for (const char* project : {kIdText.c_str(), "00000000-0000-4000-8000-000000000001"}) {
    auto refused = p.o.dispatch(
        "spine_seed_preview",
        {{"projectId", project}, {"relPath", "anims/hero.spine"}, {"srcDir", exported.string()}});
    ASSERT_FALSE(refused) << project;
    EXPECT_EQ(refused.error(), "spine_seed_preview is test-only");
  }
  // One malformed id, one absent key, one value of the wrong type; the error has to name the key
  // at fault.
  struct Case {
    json args;
    const char* key;
  } bad[] = {
      {{{"projectId", "not-a-uuid"}, {"relPath", "anims/hero.spine"}, {"srcDir", "x"}},
       "projectId"},
      {{{"projectId", kIdText}, {"relPath", "anims/hero.spine"}}, "srcDir"},
      {{{"projectId", kIdText}, {"relPath", 7}, {"srcDir", "x"}}, "relPath"},
  };
  for (const auto& c : bad) {
    auto refused = p.o.dispatch("spine_seed_preview", c.args);
    ASSERT_FALSE(refused) << c.args.dump();
    EXPECT_TRUE(refused.error().starts_with(std::string("invalid args `") + c.key +
                                            "` for command `spine_seed_preview`"))
        << refused.error();
  }
  // Nothing was read into the preview cache or exported.
  EXPECT_FALSE(fs::exists(p.base()));
  EXPECT_EQ(p.runs(), 0);
  EXPECT_TRUE(p.o.events->events().empty());
}

}  // namespace
