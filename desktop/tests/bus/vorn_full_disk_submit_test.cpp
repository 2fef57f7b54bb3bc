// A submit on a full disk, in a project made as a user makes one: create_project of a plain
// folder that lies on a small filesystem of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <facilities/process/run.hpp>
#include <qm2-vorn/ops/file_content.hpp>
#include <vorn/library_start.hpp>

#include "front_end.hpp"
#include "lifecycle_fixture.hpp"
#include "testing/small_filesystem.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
namespace vb = qm2::vorn_backend;
using nlohmann::json;
using qm2::project_service::test::write_file;

constexpr const char* kFullDiskRoot = "QM_FULL_DISK_ROOT";

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Bytes no compression makes smaller.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// The child: reads every file of the working copy at kFullDiskRoot from the head revision and
// prints "same <path>" when it holds the file's bytes, else "differs <path>: <why>".
TEST(VornFullDiskSubmitChild, ReadsTheHeadBack) {
  const char* root = std::getenv(kFullDiskRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel.starts_with(".vorn") || !e.is_regular_file()) continue;
    auto held = vb::read_file_at_revision(root, "", "HEAD", rel);
    if (!held) {
      std::printf("differs %s: %s\n", rel.c_str(),
                  qm2::vcs::display_vcs_error(held.error()).c_str());
    } else if (std::string(held->begin(), held->end()) !=
               qm2::project_service::test::read_file(e.path())) {
      std::printf("differs %s: other bytes\n", rel.c_str());
    } else {
      std::printf("same %s\n", rel.c_str());
    }
  }
  std::fflush(stdout);
}

std::vector<std::string> read_back_in_new_process(const fs::path& root, const fs::path& temp) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=VornFullDiskSubmitChild.ReadsTheHeadBack");
  cmd.set_env(kFullDiskRoot, root.string());
  cmd.set_env("TMPDIR", temp.string());
  cmd.unset_env("VORN_USE_SERVICE");
  auto run = facilities::process::run(cmd);
  if (!run) return {run.error().message};
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  std::vector<std::string> lines;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("same ") || line.starts_with("differs ")) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The submit that runs out of room leaves the store no larger than it found it, so once the
// user has made as much room as the content needs, the next submit of it goes through; in
// this process and through the service process.
class VornFullDiskSubmit : public ::testing::TestWithParam<bool> {};

TEST_P(VornFullDiskSubmit, AFailedSubmitKeepsNothingAndTheNextNeedsOnlyTheRoomOfItsContent) {
  std::optional<vb::test::DelegatedScope> road;
  if (GetParam()) {
    road.emplace();
    ASSERT_TRUE(road->ready());
  }
  vorn::start_library();
  FrontEnd fe;
  fe.state->start_vorn_project = start_vorn_project;
  const fs::path folder = fe.data.path() / "work" / "local";
  testing_support::SmallFilesystem small(folder, 48 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mount refused: " << small.refusal();
  auto created =
      fe.call("create_project", {{"name", "Local"}, {"path", folder.string()}, {"vcs", "vorn"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value.value("id", "");
  ASSERT_TRUE(fe.call("open_project", {{"projectId", id}}).ok);
  auto submit = [&](const std::string& message, const json& paths) {
    return fe.call("vorn_submit", {{"projectId", id},
                                   {"message", message},
                                   {"selection", {{"mode", "paths"}, {"paths", paths}}}});
  };
  write_file(folder / "first.txt", "first\n");
  auto first = submit("first", {"first.txt"});
  ASSERT_TRUE(first.ok) << first.value.dump();

  constexpr std::uint64_t kFiles = 16, kFileBytes = 1 << 20, kContent = kFiles * kFileBytes;
  json art = json::array();
  std::vector<std::string> expected = {"same first.txt"};
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    art.push_back("art/f" + std::to_string(i) + ".bin");
    write_file(folder / art.back().get<std::string>(),
               noise(kFileBytes, static_cast<std::uint32_t>(i + 1)));
    expected.push_back("same " + art.back().get<std::string>());
  }
  std::sort(expected.begin(), expected.end());
  const std::uint64_t free_at_start = small.free_bytes();
  const std::uint64_t before = folder_bytes(folder / ".vorn");

  ASSERT_TRUE(small.leave_free(kContent / 2));
  auto failed = submit("no room", art);
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.value.dump().find("No space left on device"), std::string::npos)
      << failed.value.dump();
  // What may stay: the groups' markers and the few small entries whose flush got through.
  EXPECT_LT(folder_bytes(folder / ".vorn"), before + (64 << 10));

  // The user frees as much as the content needs (and a little for the index and the
  // filesystem's pages), counted from the disk as it was before the failed submit.
  small.release();
  const std::uint64_t room = kContent + (4 << 20);
  const std::uint64_t kept = free_at_start - std::min(free_at_start, small.free_bytes());
  ASSERT_TRUE(small.leave_free(room > kept ? room - kept : 0));
  auto done = submit("room", art);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_LT(folder_bytes(folder / ".vorn"), before + kContent + (1 << 20));

  small.release();
  const fs::path temp = fe.data.path() / "tmp";
  fs::create_directories(temp);
  EXPECT_EQ(read_back_in_new_process(folder, temp), expected);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornFullDiskSubmit, ::testing::Bool(),
                         vb::test::path_name);

}  // namespace
}  // namespace desktop::test
