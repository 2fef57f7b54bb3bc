/*
 * Pins down how path text is cleaned up, resolved against a repository root, parsed as a
 * repository path and joined to a parent. Most rules sit in tables of input and expected result,
 * and a seeded random test looks for combinations the tables miss. Relative input depends on a
 * working folder, which comes from the execution context around a call or else from the process.
 * The last test changes the process folder, so it has to put it back for whatever runs next.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "facilities/runtime/rw_lock.hpp"
#include "log_records.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;

// Splits on '/' only, so it expects text whose backslashes are already converted. The loop bound
// is <= so that an empty last part is visited too: "a/" gives "a" and "", neither a step, while
// "a/.." gives "a" and then "..". Names such as "..." don't count.
bool has_step_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

std::shared_ptr<ExecutionContext> context_in(const fs::path& folder) {
  auto context = std::make_shared<ExecutionContext>();
  context->working_folder = folder;
  return context;
}

// A ".." with nothing left to cancel is kept in a relative path ("a/../../b" gives "../b") but
// dropped in a rooted one ("/a/../../b" gives "/b"), although "/.." alone stays as it is. A drive
// acts as a root of its own, so "C:/a/../.." stops at "C:". A trailing slash survives in "a/b/"
// but not in "a..b/".
TEST(PathNormalize, Rules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"./", ""},
      {"/.", ""},
      {"./a", "a"},
      {"././a", "a"},
      {"a/.", "a"},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"a/b/", "a/b/"},
      {"a..b/", "a..b"},
      {"a/b/..", "a"},
      {"a/../../b", "../b"},
      {"/a/../../b", "/b"},
      {"/../../a", "/a"},
      {"/..", "/.."},
      {"/../..", "/.."},
      {"C:\\Users\\x\\..\\y", "C:/Users/y"},
      {"C:/..", "C:"},
      {"C:/a/../..", "C:"},
      {"\\\\srv\\share\\x", "/srv/share/x"},
      {"\\\\?\\C:\\x", "C:/x"},
      {"a\\\\?\\b", "ab"},
      {"\\\\.\\pipe\\p", "pipe/p"},
      {"Mixed/Case/../Keep", "Mixed/Keep"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << "'" << c.in << "'";
}

// The argument is normalized before it is compared with the root, so "/repo/a/../../x" becomes
// "/x" and is refused under that name. The comparison respects case: "/Repo/Dir" is not inside
// "/repo". Only the `lower` form of an accepted path is folded, including letters beyond ASCII.
TEST(PathNormalize, InputPathsAgainstTheRoot) {
  testing_support::TempDir work("work");
  const std::string w = work.path().string();
  auto context = context_in(work.path());
  struct Case {
    std::string root, arg;
    std::string display, lower;  // expected path, or the error text in `display`
    bool fails = false;
  } cases[] = {
      // "" and "." are the root without looking at the root argument (here not UTF-8).
      {"/r\xff", "", "", ""},
      {"/r\xff", ".", "", ""},
      {"/repo", "/repo", "", ""},
      {"/repo", "/repo/", "", ""},
      {"/repo/", "/repo//", "", ""},
      {"/repo", "/repo/Dir/File.txt", "Dir/File.txt", "dir/file.txt"},
      {"/repo", "/repo/./Dir//x/../File.txt", "Dir/File.txt", "dir/file.txt"},
      {"/repo", "/repo/Ä/B", "Ä/B", "ä/b"},
      // A Windows peer's text against the working folder: its rules still apply.
      {w + "/C:/Repo", "C:\\Repo\\Dir\\File.txt", "Dir/File.txt", "dir/file.txt"},
      {w + "/repo", "repo/dir/f", "dir/f", "dir/f"},
      {"repo", "repo/dir/f", "dir/f", "dir/f"},
      {"/repo", "/Repo/Dir", "invalid path: /Repo/Dir", "", true},
      {"/repo", "/other/x", "invalid path: /other/x", "", true},
      {"/repo", "/", "invalid path: /", "", true},
      {"/repo", "/repo/a/../../x", "invalid path: /x", "", true},
      {"/repo/sub", "/repo", "invalid path: /repo", "", true},
      {"/", "/..", "invalid path: /..", "", true},
      {"/repo", "/repo/\xff", "invalid path: /repo/\xEF\xBF\xBD", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root '" + c.root + "' arg '" + c.arg + "'");
    // Relative roots and arguments both resolve against the temporary folder here, which is why
    // "repo/dir/f" matches the root "repo" as well as the absolute one.
    auto got = with_execution_context(context, [&] { return resolve_input_paths(c.root, c.arg); });
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), error_set::Kind::InvalidPath);
      EXPECT_EQ(got.error().to_string(), c.display);
      // A failed result holds no paths, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->display(), c.display);
    EXPECT_EQ(got->lower(), c.lower);
  }
}

TEST(PathNormalize, RelativeArgumentsUseTheProcessFolderOutsideACall) {
  // Serves as the root and as the expected prefix, so the test passes from whichever folder it is
  // started in.
  fs::path here = fs::current_path();
  auto got = resolve_input_paths(here, "dir/F");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display(), "dir/F");
  // The call's folder wins over the process's; an empty one counts as none.
  testing_support::TempDir other("other");
  auto in_call = with_execution_context(context_in(other.path()),
                                        [&] { return absolute_normalized_path("x/y"); });
  ASSERT_TRUE(in_call);
  EXPECT_EQ(*in_call, other.path().string() + "/x/y");
  auto empty_folder =
      with_execution_context(context_in(fs::path()), [&] { return absolute_normalized_path("x"); });
  ASSERT_TRUE(empty_folder);
  EXPECT_EQ(*empty_folder, here.string() + "/x");
}

// One '/' at either end is dropped, but a backslash there stays as a '/': "/a/b/" gives "a/b",
// while "\a" gives "/a". Any ':' is refused, and so is a ".." that would cancel out, as in
// "a/../b". Error texts show the path with its backslashes already converted.
TEST(PathNormalize, RelativeRepositoryPaths) {
  struct Case {
    std::string in, out, fails;
  } cases[] = {
      {"/a/b/", "a/b", ""},
      {"a\\b", "a/b", ""},
      {"./a", "a", ""},
      {"", "", ""},
      {".", "", ""},
      {"/", "", ""},
      {"./", "", ""},
      {"a\\", "a/", ""},
      {"\\a", "/a", ""},
      {"a//b", "a/b", ""},
      {"C:/x", "", "invalid path: C:/x"},
      {"C:x", "", "invalid path: C:x"},
      {"a:b", "", "invalid path: a:b"},
      {"a/../b", "", "invalid path: a/../b"},
      {"..", "", "invalid path: .."},
      // A "." step would address a node named "." that lands on its parent folder.
      {"a/./b", "", "invalid path: a/./b"},
      {"a/.", "", "invalid path: a/."},
      {"a\\.\\b", "", "invalid path: a/./b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.in + "'");
    auto got = parse_relative_path(c.in);
    // Both parsers must agree on every case, in the accepted text and in the error.
    auto owned = parse_relative_path_owned(c.in);
    // An empty `fails` marks a case that must succeed, since an empty `out` is also a valid
    // result.
    if (!c.fails.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.fails);
      ASSERT_FALSE(owned);
      EXPECT_EQ(owned.error().to_string(), c.fails);
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->display, c.out);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->display(), c.out);
  }
  auto upper = parse_relative_path("Dir/Ä.TXT");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->lower, "dir/ä.txt");
}

TEST(PathNormalize, NoResultKeepsAStepComponent) {
  const char* parts[] = {"a", "B", ".", "..", "", "...", "c.d", "\\", "/", "//"};
  // The fixed seed and plain remainders, with no library distribution, give the same inputs on
  // each run and platform. The separators among the parts create runs such as "a///b" and mixed
  // slashes.
  std::mt19937 rng(15);
  for (int round = 0; round < 4000; ++round) {
    std::string arg = rng() % 2 ? "/repo/" : "";
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (i) arg += rng() % 3 ? "/" : "\\";
      arg += parts[rng() % std::size(parts)];
    }
    SCOPED_TRACE("'" + arg + "'");
    // A refusal is a fine outcome for random input; only accepted paths are checked.
    if (auto r = parse_relative_path(arg)) {
      EXPECT_FALSE(has_step_component(r->display));
    }
    // Input without a leading '/' gets the root in front, as it would otherwise resolve against
    // the process folder and fall outside "/repo".
    auto in_root = resolve_input_paths("/repo", arg.starts_with('/') ? arg : "/repo/" + arg);
    if (in_root) {
      EXPECT_FALSE(has_step_component(in_root->display()));
    }
  }
}

TEST(PathNormalize, JoinUnderALockReleasesIt) {
  facilities::runtime::RwLock<std::string> name_lock("B.TXT");
  auto parent = shared_path_new("Dir", "dir");
  auto guard = name_lock.read();
  // The view points into the guarded string, so it is taken before the guard is moved away. Once
  // the join returns, the lock no longer protects it.
  std::string_view name = *guard;
  PathPair joined = shared_path_join_guarded(parent, std::move(guard), name.substr(0));
  EXPECT_EQ(joined.display, "Dir/B.TXT");
  EXPECT_EQ(joined.lower, "dir/b.txt");
  // Getting the write lock proves that the join let go of its read guard. The write guard is a
  // temporary that ends with this statement, so the reads below don't block.
  EXPECT_TRUE(name_lock.try_write().has_value());

  // An empty parent adds no leading slash, and an empty name further down adds no trailing one.
  PathPair top = shared_path_join_guarded(SharedPath(), name_lock.read(), "A");
  EXPECT_EQ(top.display, "A");
  EXPECT_EQ(top.lower, "a");
  PathPair same = shared_path_join_guarded(parent, name_lock.read(), "");
  EXPECT_EQ(same.display, "Dir");
  EXPECT_EQ(same.lower, "dir");
}

TEST(PathNormalize, AFailedWorkingFolderQueryIsLoggedOnce) {
  // Taken first, because the process folder can't be queried once it has been deleted.
  fs::path here = fs::current_path();
  testing_support::TempDir holder("gone");
  fs::path gone = holder / "cwd";
  fs::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Removing the folder the process stands in makes the next query for it fail.
  fs::remove(gone);
  test::LogRecords logs;
  auto failed = normalize_path_with_base("x", std::nullopt);
  auto quiet_context = std::make_shared<ExecutionContext>();
  quiet_context->suppress_error_log = true;
  auto quiet = with_execution_context(quiet_context, [] { return normalize_path_in_context("y"); });
  // Goes back before any result is checked, because a failing ASSERT returns at once and would
  // leave later tests in a deleted folder.
  ASSERT_EQ(::chdir(here.c_str()), 0);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error_set::Kind::Internal);
  EXPECT_EQ(failed.error().to_string(), "failed to get current working directory");
  ASSERT_FALSE(quiet);
  auto records = logs.with("failed to get current working directory");
  // Two calls failed but only one record exists, as the second ran with error logging suppressed.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 5u);
  EXPECT_EQ(records[0].target, "vorn_revision::error");
  EXPECT_TRUE(records[0].message.starts_with("failed to get current working directory: "));
  // The log carries the underlying I/O error, which the returned error's own text leaves out.
  EXPECT_NE(records[0].message.find(" | IoError"), std::string::npos) << records[0].message;
  // With a base there is nothing to ask.
  auto based = normalize_path_with_base("a\\b", fs::path("/base"));
  ASSERT_TRUE(based);
  EXPECT_EQ(based->string(), "/base/a/b");
}

}  // namespace
}  // namespace vorn::revision
