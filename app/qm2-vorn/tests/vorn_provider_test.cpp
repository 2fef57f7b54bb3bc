#include "qm2-vorn/provider/vorn_provider.hpp"

#include <gtest/gtest.h>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "testing/log_capture.hpp"
#include "vorn_repo.hpp"

namespace qm2::vorn_backend {
namespace {

namespace rt = facilities::runtime;

StateDumpEntry file(std::string path, std::string hash, std::uint64_t size = 3) {
  StateDumpEntry e;
  e.path = std::move(path);
  e.hash = std::move(hash);
  e.size = size;
  e.flags = 1;
  return e;
}
StateDumpEntry folder(std::string path) {
  StateDumpEntry e;
  e.path = std::move(path);
  e.first_child = 4;
  return e;
}

TEST(TreeEntriesFromDump, HashesKeysFoldersAndNames) {
  const std::string h(64, 'a');
  const auto entries = tree_entries_from_dump(
      {folder("art"), file("art/hero.png", h, 10), file("zero.bin", std::string(64, '0')),
       file("empty.txt", ""), file("dir\\odd.psd", h)},
      "/proj");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].kind, vcs::GitEntryKind::Directory);
  EXPECT_FALSE(entries[0].blob_id);
  EXPECT_FALSE(entries[0].thumbnail_key);
  EXPECT_EQ(entries[0].name, "art");
  EXPECT_EQ(entries[1].blob_id, h);
  EXPECT_EQ(entries[1].thumbnail_key, "ver:" + h + "|art/hero.png");
  EXPECT_EQ(entries[1].absolute_path, "/proj/art/hero.png");
  EXPECT_EQ(entries[1].name, "hero.png");
  EXPECT_EQ(entries[1].size, 10u);
  EXPECT_TRUE(entries[1].is_binary);
  EXPECT_FALSE(entries[2].blob_id);
  EXPECT_FALSE(entries[2].thumbnail_key);
  EXPECT_EQ(entries[2].kind, vcs::GitEntryKind::File);
  EXPECT_EQ(entries[3].blob_id, "");
  EXPECT_EQ(entries[3].thumbnail_key, "ver:|empty.txt");
  EXPECT_EQ(entries[4].path, "dir\\odd.psd");
  EXPECT_EQ(entries[4].name, "dir\\odd.psd");
  EXPECT_EQ(entries[4].thumbnail_key, "ver:" + h + "|dir/odd.psd");
}

TEST(TreeEntriesFromDump, PathsOutsideTheTreeAreLeftOutWithAWarning) {
  testing_support::install_log_capture();
  (void)testing_support::take_captured_events();
  const std::string h(64, 'b');
  const auto entries =
      tree_entries_from_dump({file("/etc/passwd", h), file("../up.txt", h), file("a/../b", h),
                              file("a//b", h), file("./a", h), file("", h), file("ok/fine", h)},
                             "/proj");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "ok/fine");
  int warnings = 0;
  for (const auto& e : testing_support::take_captured_events())
    warnings += e.target == "app" && e.level == logging::Level::Warn;
  EXPECT_EQ(warnings, 6);
}

// Names and absolute paths are those of the path forms (`root / path`, its file name), for
// roots with and without a closing separator, and names with dots or bytes that are not UTF-8.
TEST(TreeEntriesFromDump, NamesAndAbsolutePathsAsThePathFormsGiveThem) {
  const std::string h(64, 'c');
  const std::vector<std::string> paths{"top.txt", "a/b/c.png", "...",
                                       "a/.b",    "..x/y..",   "bad\xff/n\xc3.txt"};
  for (const std::string root : {"/proj", "/proj/", "/", "", "rel/dir"}) {
    SCOPED_TRACE(root);
    std::vector<StateDumpEntry> dump;
    for (const auto& p : paths) dump.push_back(file(p, h));
    const auto entries = tree_entries_from_dump(dump, root);
    ASSERT_EQ(entries.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::filesystem::path path(paths[i]);
      EXPECT_EQ(entries[i].name, facilities::text::path_to_utf8_lossy(path.filename()));
      EXPECT_EQ(entries[i].absolute_path,
                facilities::text::path_to_utf8_lossy(std::filesystem::path(root) / path));
    }
  }
}

TEST(SortBranchInfos, CurrentFirstThenBytewiseNames) {
  auto b = [](std::string name, bool current) {
    vcs::BranchInfo info;
    info.name = std::move(name);
    info.is_current = current;
    return info;
  };
  std::vector<vcs::BranchInfo> list{b("main", false), b("feature", true), b("Zeta", false),
                                    b("alpha", true), b("mai", false),    b("main", false)};
  sort_branch_infos(list);
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.name + (i.is_current ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha*", "feature*", "Zeta", "mai", "main", "main"}));
}

TEST(BranchSets, IdsAndTheLaterLatest) {
  std::vector<VornBranchEntry> entries{{"1", "a", "x", "", 0, false, 0},
                                       {"2", "b", "y", "", 0, false, 1},
                                       {"1", "a", "z", "", 0, false, 1}};
  std::set<std::string> ids{"0"};
  branch_id_set(entries, ids);
  EXPECT_EQ(ids, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(latest_by_branch_id(entries),
            (std::map<std::string, std::string>{{"1", "z"}, {"2", "y"}}));
}

TEST(WithRemoteDeadline, AnAnswerBeforeTheDeadlineIsUsedALateOneIsNot) {
  rt::ManualClock clock;
  const auto start = clock.now();
  auto quick = rt::spawn_blocking([] { return 5; });
  quick.wait_for(std::chrono::seconds(30));
  EXPECT_EQ(with_remote_deadline(quick, start + std::chrono::seconds(3), clock), 5);

  rt::CancellationToken release;
  auto slow = rt::spawn_blocking([release] {
    release.wait();
    return 6;
  });
  const auto late = with_remote_deadline(slow, clock.now() + std::chrono::seconds(3), clock);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "timed out");
  EXPECT_GE(clock.now() - start, std::chrono::seconds(3));
  release.cancel();
}

TEST(VornProvider, ListsTheLocalBranchesUnderTheEnvironmentsIdentity) {
  test::VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  repo.commit("first");
  auto env = new_vorn_environment();
  env->set_identity({"ann", "ann@studio"}, true);
  VornProvider provider(env);
  EXPECT_EQ(provider.identity(), "ann@studio");
  auto listed = provider.list_local_branches(repo.root(), fresh_op_context());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "main");
}

}  // namespace
}  // namespace qm2::vorn_backend
