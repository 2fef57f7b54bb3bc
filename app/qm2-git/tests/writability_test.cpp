#include "qm2-git/writability.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "git_fixture.hpp"

namespace qm2::git {
namespace {

using K = WritabilityIssueKind;

// Real calls, with chosen failures: root writes through permission bits, so refusals are
// injected here.
struct FaultyFiles : WritabilityFiles {
  std::map<std::string, int> chmod_errors;
  std::map<std::string, int> open_errors;
  std::vector<std::string> opened;
  int chmod(const std::filesystem::path& p, mode_t mode) override {
    auto it = chmod_errors.find(p.filename().string());
    return it != chmod_errors.end() ? it->second : WritabilityFiles::chmod(p, mode);
  }
  int open_for_append(const std::filesystem::path& p) override {
    opened.push_back(p.filename().string());
    auto it = open_errors.find(p.filename().string());
    return it != open_errors.end() ? it->second : WritabilityFiles::open_for_append(p);
  }
};

TEST(CheckWritability, ClearsReadOnlyAndReportsRefusedFilesInOrder) {
  testing_support::TempDir dir;
  const auto ro = dir.write("ro.txt", "x");
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read);
  const auto stuck = dir.write("stuck.txt", "x");
  std::filesystem::permissions(stuck, std::filesystem::perms::owner_read);
  dir.write("eacces.txt", "x");
  dir.write("eperm.txt", "x");
  dir.write("fine.txt", "x");
  std::filesystem::create_directories(dir / "folder");
  const auto outside = dir.write("../outside-target.txt", "x");
  std::filesystem::permissions(outside, std::filesystem::perms::owner_read);
  std::filesystem::create_symlink(outside, dir / "link.txt");

  FaultyFiles files;
  files.chmod_errors["stuck.txt"] = EPERM;
  files.open_errors["stuck.txt"] = EACCES;
  files.open_errors["eacces.txt"] = EACCES;
  files.open_errors["eperm.txt"] = EPERM;
  const std::vector<std::filesystem::path> paths = {
      "missing.txt", "folder",     "ro.txt",
      "fine.txt",    "eacces.txt", "eperm.txt",
      "stuck.txt",   "link.txt",   "../outside-target.txt",
      outside};
  const auto issues = check_writability(dir.path(), paths, files);
  EXPECT_EQ(issues, (std::vector<WritabilityIssue>{{"ro.txt", K::ReadOnlyCleared},
                                                   {"eacces.txt", K::InUse},
                                                   {"eperm.txt", K::InUse},
                                                   {"stuck.txt", K::InUse}}));
  EXPECT_NE(std::filesystem::status(ro).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  // The link's target outside the folder keeps its mode.
  EXPECT_EQ(std::filesystem::status(outside).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  EXPECT_EQ(std::count(files.opened.begin(), files.opened.end(), "ro.txt"), 0);
  EXPECT_TRUE(check_writability(dir.path(), {"ro.txt"}, files).empty());
  EXPECT_TRUE(check_writability(dir.path(), {}).empty());
  std::filesystem::remove(outside);
}

// A running executable cannot be opened for writing (ETXTBSY): a real in-use file, while a file
// another program merely holds open passes.
TEST(CheckWritability, RunningExecutableIsInUse) {
  testing_support::TempDir dir;
  std::filesystem::copy_file("/bin/cat", dir / "tool");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  ::mkfifo((dir / "block").c_str(), 0600);
  facilities::process::Command c(dir / "tool");
  c.arg((dir / "block").string());
  auto child = facilities::process::spawn(c);
  ASSERT_TRUE(child);
  const auto held = dir.write("held.txt", "x");
  std::ofstream keep(held, std::ios::app);
  // Wait until the child runs the copy (its exe link names it), not the spawn's own image.
  for (;;) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec);
    if (!ec && exe == dir / "tool") break;
    std::this_thread::yield();
  }
  EXPECT_EQ(check_writability(dir.path(), {"tool", "held.txt"}),
            (std::vector<WritabilityIssue>{{"tool", K::InUse}}));
  child->kill_tree();
}

}  // namespace
}  // namespace qm2::git
