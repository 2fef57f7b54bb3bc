#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "access_support.hpp"
#include "facilities/process/run.hpp"
#include "own_global_path.hpp"
#include "realize_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/file/write.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/state/state_write.hpp"

// What a working tree holds besides plain files, through stage and commit and back out
// through realization and file write in another process: symbolic links of every shape (kept
// as links, never followed) and a file whose name is as long as a folder allows.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using testing_support::TempDir;

const std::string kLongName = std::string(251, 'n') + ".txt";  // 255 bytes

struct Shape {
  std::string path;    // in the working tree
  std::string target;  // the link's text
};

std::shared_ptr<ExecutionContext> call() { return std::make_shared<ExecutionContext>(); }

// The second process: reopens the repository at QM_SHAPES_TREE, realizes its current revision
// into QM_SHAPES_FRESH and writes the paths listed in QM_SHAPES_WRITE ("path\n" each) to
// QM_SHAPES_OUT with the file-write call. Skipped unless started by the test below.
TEST(WorkingTreeShapesChild, RealizeAndWriteTheCurrentRevision) {
  const char* tree = std::getenv("QM_SHAPES_TREE");
  if (!tree) GTEST_SKIP() << "run by WorkingTreeShapes";
  const fs::path fresh = std::getenv("QM_SHAPES_FRESH");
  const fs::path out = std::getenv("QM_SHAPES_OUT");
  auto opened = with_execution_context(
      call(), [&] { return open_repository_instance(std::nullopt, tree, OpenAccess::Read); });
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto anchor = load_current_anchor(**opened);
  ASSERT_TRUE(anchor.has_value()) << anchor.error().to_string();
  auto state = read_state_data(state_content_address(anchor->revision), **opened);
  ASSERT_TRUE(state.has_value()) << state.error().to_string();

  auto elsewhere = std::make_shared<Repository>(**opened);
  elsewhere->worktree = fresh;
  auto listed =
      collect_state_changes(std::nullopt, elsewhere, new_empty_state(), elsewhere, *state, 0);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  RealizeContext context;
  auto begun = working_tree_provider()->begin_operation(elsewhere);
  ASSERT_TRUE(begun.has_value());
  context.provider = *begun;
  context.repository = elsewhere;
  context.progress = std::make_shared<RealizeProgress>();
  auto changes = std::make_shared<const std::vector<NodeChange>>(std::move(*listed));
  auto realized =
      with_execution_context(call(), [&] { return realize_state_changes(context, changes); });
  ASSERT_TRUE(realized.has_value()) << realized.error().debug_string();

  std::ifstream list(std::getenv("QM_SHAPES_WRITE"));
  auto in_tree = call();
  in_tree->globals.working_directory = tree;  // the paths are the working tree's
  int n = 0;
  for (std::string path; std::getline(list, path); ++n) {
    const FileWriteArgs args{"", path, "", (out / std::to_string(n)).string()};
    auto written =
        with_execution_context(in_tree, [&] { return write_file_revision(*opened, args); });
    EXPECT_TRUE(written.has_value()) << path << ": " << written.error().to_string();
  }
}

struct WorkingTreeShapes : ::testing::Test {
  test::OwnGlobalPath global;
  TempDir tree{"tree"};
  TempDir outside{"outside"};
  std::shared_ptr<Repository> repo;
  CommitSteps steps;

  void SetUp() override {
    auto made = test::make_disk_repository(tree.path());
    ASSERT_NE(made, nullptr);
    repo = std::make_shared<Repository>(*made);
    steps = test::core_commit_steps();
  }

  es::Hash stage_and_commit(const std::string& message) {
    repo->filters = load_repository_filters(tree.path());
    StageOptions scan;
    scan.scan = true;
    auto staged = with_execution_context(call(), [&] { return stage_files(repo, {""}, scan); });
    EXPECT_TRUE(staged) << staged.error().to_string();
    CommitOptions options;
    options.message = message;
    auto committed = with_execution_context(
        call(), [&] { return commit_staged(options, repo, CommitMetadataLists{}, steps); });
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? *committed : es::Hash{};
  }

  // path -> the committed node, for every file node of a revision.
  std::map<std::string, StateNode> committed_files(const es::Hash& revision) {
    auto state = *read_state_data(state_content_address(revision), *repo);
    std::map<std::string, StateNode> out;
    std::vector<std::pair<std::uint32_t, std::string>> folders{{0, ""}};
    while (!folders.empty()) {
      auto [id, at] = folders.back();
      folders.pop_back();
      auto children = list_child_nodes(*state, *repo, id);
      EXPECT_TRUE(children.has_value());
      for (std::uint32_t child : children ? *children : std::vector<std::uint32_t>{}) {
        const std::string path =
            (at.empty() ? "" : at + "/") + *resolve_node_name(*state, *repo, child);
        auto node = *load_state_node(*state, *repo, child);
        if (node.is_file()) {
          out[path] = node;
        } else {
          folders.emplace_back(child, path);
        }
      }
    }
    return out;
  }
};

TEST_F(WorkingTreeShapes, LinksAndTheLongestNameComeBackAsTheyWereCommitted) {
  tree.write(".vornignore", "");
  tree.write("sub/file.txt", "inside\n");
  tree.write("sub/" + kLongName, "a long name in a folder\n");
  tree.write(kLongName, "a long name\n");
  const fs::path victim = outside.write("target.txt", "outside the tree\n");
  const std::vector<Shape> shapes{
      {"absolute", victim.string()},
      {"relative", "sub/file.txt"},
      {"relative-out", "../" + outside.path().filename().string() + "/target.txt"},
      {"dangling", "no/such/file"},
      {"folder", "sub"},
      {"sub/up", "../" + kLongName},
      {"long-" + std::string(245, 'l'), std::string(150, 'x') + "/" + std::string(149, 'y')},
  };
  for (const Shape& s : shapes) fs::create_symlink(s.target, tree / s.path);

  const es::Hash first = stage_and_commit("first");
  auto files = committed_files(first);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.path);
    ASSERT_TRUE(files.contains(s.path));
    EXPECT_TRUE(files[s.path].is_symlink());
    EXPECT_EQ(files[s.path].size, s.target.size());
    auto text =
        read_immutable_data(*repo, node_address(files[s.path]), state_block_read_options(*repo));
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(text->view(), s.target);
  }
  for (const std::string& plain : {std::string("sub/file.txt"), kLongName, "sub/" + kLongName})
    EXPECT_FALSE(files.at(plain).is_symlink()) << plain;
  // Nothing behind a link was taken: the folder link holds no nodes of its own.
  EXPECT_FALSE(files.contains("folder/file.txt"));
  EXPECT_EQ(outside.read("target.txt"), "outside the tree\n");

  // A retargeted link, a link become a file and a file become a link are commits of their own.
  fs::remove(tree / "relative");
  fs::create_symlink("sub/" + kLongName, tree / "relative");
  fs::remove(tree / "dangling");
  tree.write("dangling", "now a file\n");
  fs::remove(tree / kLongName);
  fs::create_symlink("sub/file.txt", tree / kLongName);
  const es::Hash second = stage_and_commit("second");
  ASSERT_NE(second, first);
  files = committed_files(second);
  EXPECT_TRUE(files.at("relative").is_symlink());
  EXPECT_EQ(files.at("relative").size, ("sub/" + kLongName).size());
  EXPECT_FALSE(files.at("dangling").is_symlink());
  EXPECT_EQ(files.at("dangling").size, std::string("now a file\n").size());
  EXPECT_TRUE(files.at(kLongName).is_symlink());
  // Put the first shapes back for the round trip.
  fs::remove(tree / "relative");
  fs::create_symlink("sub/file.txt", tree / "relative");
  fs::remove(tree / "dangling");
  fs::create_symlink("no/such/file", tree / "dangling");
  fs::remove(tree / kLongName);
  tree.write(kLongName, "a long name\n");
  stage_and_commit("third");

  // Another process reopens the repository and writes the revision out twice.
  TempDir scratch{"scratch"};
  const fs::path fresh = scratch / "fresh";
  const fs::path out = scratch / "out";
  fs::create_directories(fresh);
  fs::create_directories(out);
  std::vector<std::string> writes;
  for (const Shape& s : shapes) writes.push_back(s.path);
  writes.push_back(kLongName);
  writes.push_back("sub/" + kLongName);
  {
    std::ofstream list(scratch / "writes");
    for (const auto& w : writes) list << w << "\n";
  }
  // As every call ends: the stores flushed, and the repository (with its lock) let go.
  ASSERT_TRUE(flush_stores(*repo).has_value());
  repo.reset();
  facilities::process::Command child("/proc/self/exe");
  child.arg("--gtest_filter=WorkingTreeShapesChild.*");
  child.set_env("QM_SHAPES_TREE", tree.path().string());
  child.set_env("QM_SHAPES_FRESH", fresh.string());
  child.set_env("QM_SHAPES_OUT", out.string());
  child.set_env("QM_SHAPES_WRITE", (scratch / "writes").string());
  auto ran = facilities::process::run(child);
  ASSERT_TRUE(ran.has_value());
  ASSERT_TRUE(ran->status.success()) << ran->out << ran->err;

  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.path);
    ASSERT_TRUE(fs::is_symlink(fresh / s.path));
    EXPECT_EQ(fs::read_symlink(fresh / s.path).string(), s.target);
  }
  EXPECT_EQ(test::read_file(fresh / kLongName), "a long name\n");
  EXPECT_EQ(test::read_file(fresh / "sub" / kLongName), "a long name in a folder\n");
  EXPECT_EQ(test::read_file(fresh / "sub/file.txt"), "inside\n");
  // The link to a folder was made as a link: nothing was written below it or through it.
  EXPECT_EQ(fs::read_symlink(fresh / "folder").string(), "sub");
  EXPECT_EQ(outside.read("target.txt"), "outside the tree\n");
  EXPECT_EQ(test::disk_files(fresh, {".vorn"}), test::disk_files(tree.path(), {".vorn"}));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].path);
    const fs::path written = out / std::to_string(i);
    ASSERT_TRUE(fs::is_symlink(written));
    EXPECT_EQ(fs::read_symlink(written).string(), shapes[i].target);
  }
  EXPECT_EQ(test::read_file(out / std::to_string(shapes.size())), "a long name\n");
  EXPECT_EQ(test::read_file(out / std::to_string(shapes.size() + 1)), "a long name in a folder\n");
  EXPECT_TRUE(testing_support::leftover_temporaries(fresh).empty());
  EXPECT_TRUE(testing_support::leftover_temporaries(out).empty());
}

}  // namespace
}  // namespace vorn::revision
