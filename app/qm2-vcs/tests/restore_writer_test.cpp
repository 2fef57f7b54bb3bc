/*
 * Runs the path check and the restore writer against real temporary directories. The check decides
 * whether a relative path stays inside the tree and out of the marker folders; the writer puts a
 * fill's bytes under the first free name and reports the path it chose. Failures are provoked
 * through a failing fill and through a hook that fails a chosen step.
 */
#include "qm2-vcs/restore_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace qm2::vcs {
namespace {

namespace fs = std::filesystem;

// Matched at any depth and without regard to case: `d/.HVC/x` is refused below because of `.hvc`.
constexpr std::string_view kMarkers[] = {".vorn", ".hvc"};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text is moved into the closure, so the fill can run after the argument is gone.
RestoreFill bytes_of(std::string text) {
  return [text = std::move(text)](const RestoreSink& sink) -> std::expected<void, VcsErrorKind> {
    sink(text);
    return {};
  };
}

TEST(CheckedWorktreePath, RefusesWhatWouldLeaveTheTreeOrEnterTheMarker) {
  testing_support::TempDir root("root");
  testing_support::TempDir outside("outside");
  fs::create_directory_symlink(outside.path(), root.path() / "away");
  fs::create_directories(root.path() / "d");
  // The target `x` is never created, so the link dangles: a check that merely asked whether the
  // path exists would miss it.
  fs::create_symlink(outside.path() / "x", root.path() / "d" / "link");
  struct Case {
    std::string rel;
    bool refused;
  };
  // A doubled slash is accepted but a leading `./` is not, and `d/../../x` is refused because it
  // climbs one level above the root.
  const Case cases[] = {
      {"a.txt", false},  {"d/e/f.txt", false}, {"", true},           {"/etc/passwd", true},
      {"../x", true},    {"d/../../x", true},  {"./a.txt", true},    {"d//a.txt", false},
      {".vorn/x", true}, {"d/.HVC/x", true},   {"away/x.txt", true}, {"d/link/x", true},
  };
  for (const auto& c : cases) {
    auto checked = checked_worktree_path(root.path(), c.rel, kMarkers);
    EXPECT_EQ(!checked, c.refused)
        << c.rel << ": " << (checked ? checked->string() : checked.error());
  }
  // A link as the last part: refused unless the caller only writes beside it.
  EXPECT_FALSE(checked_worktree_path(root.path(), "d/link", kMarkers));
  EXPECT_TRUE(checked_worktree_path(root.path(), "d/link", kMarkers, LastEntry::MayBeLink));
}

TEST(WriteRestoredFile, TakesTheFirstFreeNameAndLeavesNoTemporary) {
  testing_support::TempDir root("root");
  auto files = system_restore_files();
  // `d` does not exist yet, so the writer has to create the parent folder as well.
  auto first = write_restored_file(*files, root.path(), "d/a.txt", kMarkers, bytes_of("one"));
  ASSERT_TRUE(first) << display_vcs_error(first.error());
  EXPECT_EQ(*first, root.path() / "d/a.txt");
  // Each pass asks for the same `d/a.txt`; the copies already written push the name on, with
  // numbers starting at 2.
  for (const char* expected : {"d/a_restored.txt", "d/a_restored_2.txt", "d/a_restored_3.txt"}) {
    auto next = write_restored_file(*files, root.path(), "d/a.txt", kMarkers, bytes_of(expected));
    ASSERT_TRUE(next) << display_vcs_error(next.error());
    EXPECT_EQ(*next, root.path() / expected);
    EXPECT_EQ(read(*next), expected);
  }
  EXPECT_EQ(read(root.path() / "d/a.txt"), "one");
  // A failing fill leaves nothing behind under any name.
  auto failed = write_restored_file(
      *files, root.path(), "d/b.txt", kMarkers,
      [](const RestoreSink& sink) -> std::expected<void, VcsErrorKind> {
        // Some bytes are handed over before the error, so there is partial output to clean up.
        sink("half");
        return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"source gone"}});
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(display_vcs_error(failed.error()), "source gone");
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".qm2-restore")) << e.path();
  EXPECT_FALSE(fs::exists(root.path() / "d/b.txt"));
  // A fault on the write names the file the copy was meant to become.
  auto faulty = system_restore_files([](std::string_view step, const fs::path&) {
    // The hook is asked by step name: an error code makes that step fail, an empty one lets it go
    // ahead.
    return step == "write" ? std::make_error_code(std::errc::no_space_on_device)
                           : std::error_code();
  });
  auto refused = write_restored_file(*faulty, root.path(), "d/a.txt", kMarkers, bytes_of("x"));
  ASSERT_FALSE(refused);
  // The name ends in 4 because the loop above took the plain `_restored` name, 2 and 3.
  EXPECT_EQ(display_vcs_error(refused.error()), "restore: write " +
                                                    (root.path() / "d/a_restored_4.txt").string() +
                                                    ": No space left on device");
}

}  // namespace
}  // namespace qm2::vcs
