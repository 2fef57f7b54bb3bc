#include "qm2-vcs/vcs_kind.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {

using namespace qm2::vcs;
namespace fs = std::filesystem;
using testing_support::TempDir;

void git(const fs::path& cwd, const std::string& args) {
  std::string cmd = "git -C '" + cwd.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(DetectVcs, RealRepositoriesAndStateFolders) {
  TempDir dir;
  fs::create_directories(dir / "main");
  git(dir / "main", "init -q -b main");
  git(dir / "main", "-c user.name=t -c user.email=t@e commit -q --allow-empty -m init");
  git(dir / "main", "worktree add -q ../linked");
  EXPECT_EQ(detect_vcs(dir / "main"), VcsKind::Git);

  // A linked worktree's ".git" is a file: not recognised.
  ASSERT_TRUE(fs::is_regular_file(dir / "linked" / ".git"));
  auto linked = detect_vcs(dir / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(display_vcs_error(linked.error()),
            "no recognized VCS state directory (.git/ or .vorn/) at " + (dir / "linked").string());

  fs::create_directories(dir / "main" / ".vorn");
  EXPECT_EQ(detect_vcs(dir / "main"), VcsKind::Vorn);
  fs::create_directories(dir / "hvc" / ".hvc");
  EXPECT_EQ(detect_vcs(dir / "hvc"), VcsKind::Vorn);
  dir.write("file-vorn/.vorn", "");
  EXPECT_FALSE(detect_vcs(dir / "file-vorn"));
  EXPECT_FALSE(detect_vcs(dir / "missing"));
}

TEST(WorkspaceMarker, TheLibrarysFolderWhenItIsOne) {
  struct Case {
    const char* name;
    std::vector<std::string> folders, files;
    std::optional<std::string> marker;
  } cases[] = {
      {"both: the library works in .hvc", {".vorn", ".hvc"}, {}, ".hvc"},
      {".vorn only", {".vorn"}, {}, ".vorn"},
      {".hvc only", {".hvc"}, {}, ".hvc"},
      {"a file named .hvc does not count", {".vorn"}, {".hvc"}, ".vorn"},
      {"files only", {}, {".vorn", ".hvc"}, std::nullopt},
      {"neither", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.folders) fs::create_directories(dir / f);
    for (const auto& f : c.files) dir.write(f, "");
    const auto marker = find_workspace_marker(dir.path());
    if (c.marker) {
      EXPECT_EQ(marker, dir / *c.marker);
    } else {
      EXPECT_EQ(marker, std::nullopt);
    }
  }
}

TEST(RestoredCopyPath, Names) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"scene.blend", "scene_restored.blend"}, {"a/archive.tar.gz", "a/archive.tar_restored.gz"},
      {"Makefile", "Makefile_restored"},       {"d/.gitignore", "d/.gitignore_restored"},
      {"draft.", "draft_restored."},           {"dir/", "dir/"}};
  for (const Case& c : cases) EXPECT_EQ(restored_copy_path(c.in), fs::path(c.out)) << c.in;
}

}  // namespace
