#include "qm2-git/lfs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "git_fixture.hpp"

namespace qm2::git {
namespace {

using vcs::VcsErrorKind;

// The product's LFS build stands in as a script beside a "git" link in a folder of its own:
// git finds "git-lfs" there through PATH, which the context's folder heads. It records its
// arguments and input, prints a progress line and behaves as $LFS_MODE says.
struct StandIn : test::Repo {
  testing_support::TempDir tools{"tools"};
  std::filesystem::path record = tools / "argv";
  std::filesystem::path input = tools / "stdin";
  std::shared_ptr<GitContext> lfs_context;

  explicit StandIn(std::string version) {
    std::filesystem::create_symlink(context->git_executable, tools / "git");
    tools.write("git-lfs",
                "#!/bin/sh\n"
                "if [ \"$1\" = version ]; then echo '" +
                    version +
                    "'; exit 0; fi\n"
                    "printf '%s\\n' \"$@\" > '" +
                    record.string() +
                    "'\n"
                    "cat > '" +
                    input.string() +
                    "'\n"
                    "printf 'Downloading LFS objects:  50%% (1/2), 3.5 MB | 1.2 MB/s\\r' >&2\n"
                    "case \"$LFS_MODE\" in fail) printf 'a\\r\\nb\\nc' >&2; exit 2;; block) exec "
                    "cat \"$LFS_FIFO\";; esac\n");
    std::filesystem::permissions(tools / "git-lfs", std::filesystem::perms::owner_all);
    lfs_context = std::make_shared<GitContext>(*context);
    lfs_context->git_executable = tools / "git";
    test::git(path(), {"remote", "add", "origin", "https://127.0.0.1:9/none.git"});
  }
  std::string recorded() const { return tools.read("argv"); }
  std::string fed() const { return tools.read("stdin"); }
};

TEST(LfsPrefetch, ProductBuildSendsThePathList) {
  StandIn repo("git-lfs/3.3.0 (Quillmarrow build)");
  auto version = lfs_version(repo.lfs_context);
  ASSERT_TRUE(version) << vcs::display_vcs_error(version.error());
  EXPECT_TRUE(version->custom_build);
  auto [tx, rx] = vcs::new_progress_relay();
  vcs::OperationContext relay{vcs::CancelToken(), tx, nullptr};
  auto r = lfs_prefetch(relay, repo.path(), {"Art/hero.psd", "odd\\name.bin", "bad\nline"},
                        repo.lfs_context, false);
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_TRUE(*r);
  EXPECT_EQ(repo.recorded(), "fetch\norigin\nHEAD\n-I\n*\n--stdin\n");
  EXPECT_EQ(repo.fed(), "Art/hero.psd\nodd\\name.bin\nflush");
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<vcs::ProgressUpdate::Message>(first->value).text,
            "Downloading LFS objects (1/2) \u00b7 3.5 MB \u00b7 1.2 MB/s");
}

// On a channel of its own the pre-fetch reports git's line as a text and its share as a percent,
// and the channel is closed once the pre-fetch has returned.
TEST(LfsPrefetch, OnItsOwnChannelLinesAreTextsAndTheChannelClosesAtTheEnd) {
  StandIn repo("git-lfs/3.3.0 (Quillmarrow build)");
  auto [tx, rx] = facilities::runtime::bounded_channel<PrefetchProgress>(kPrefetchChannelCapacity);
  auto r = lfs_prefetch(std::move(tx), vcs::CancelToken(), repo.path(), {"Art/hero.psd"},
                        repo.lfs_context, false);
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_TRUE(*r);
  EXPECT_EQ(repo.fed(), "Art/hero.psd\nflush");
  std::vector<std::string> texts;
  std::vector<int> percents;
  while (auto next = rx.recv()) {
    if (next->kind == PrefetchProgress::Kind::Text) texts.push_back(next->text);
    if (next->kind == PrefetchProgress::Kind::Percent) percents.push_back(next->percent);
  }
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{"Downloading LFS objects (1/2) \u00b7 3.5 MB \u00b7 1.2 MB/s"}));
  EXPECT_EQ(percents, (std::vector<int>{50}));
}

TEST(LfsPrefetch, OtherBuildsFetchEverything) {
  StandIn repo("git-lfs/3.3.0 (GitHub; linux amd64; go 1.19.8)");
  vcs::OperationContext relay{vcs::CancelToken(), std::nullopt, nullptr};
  auto r = lfs_prefetch(relay, repo.path(), {"a.psd"}, repo.lfs_context, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(repo.recorded(), "fetch\n");
  auto [args, text] = lfs_path_fetch_args("origin", "HEAD", true, {});
  EXPECT_EQ(args[4], "-X");
  EXPECT_EQ(text, "\nflush");
}

TEST(RunLfsCommand, FailureTextIsTheErrorLinesAndCancelEndsTheTree) {
  StandIn repo("git-lfs/3.3.0");
  ::setenv("LFS_MODE", "fail", 1);
  vcs::OperationContext relay{vcs::CancelToken(), std::nullopt, nullptr};
  auto failed = lfs_fetch_all(repo.lfs_context, repo.path(), relay);
  ::unsetenv("LFS_MODE");
  ASSERT_FALSE(failed);
  const auto& f = std::get<VcsErrorKind::CommandFailed>(failed.error().value);
  EXPECT_EQ(f.exit_code, 2);
  EXPECT_EQ(f.stderr_text, "Downloading LFS objects:  50% (1/2), 3.5 MB | 1.2 MB/s\na\nb\nc");

  const auto fifo = repo.tools / "block";
  ::mkfifo(fifo.c_str(), 0600);
  ::setenv("LFS_MODE", "block", 1);
  ::setenv("LFS_FIFO", fifo.c_str(), 1);
  auto [tx, rx] = vcs::new_progress_relay();
  vcs::OperationContext blocking{vcs::CancelToken(), tx, nullptr};
  std::thread canceller([&, rx = rx] {
    (void)rx.recv();  // the progress line: the stand-in is running
    blocking.token.cancel();
  });
  auto cancelled = lfs_fetch_all(repo.lfs_context, repo.path(), blocking);
  canceller.join();
  ::unsetenv("LFS_MODE");
  ::unsetenv("LFS_FIFO");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<VcsErrorKind::Cancelled>());
}

TEST(LfsPointers, Table) {
  const std::string v = "version https://git-lfs.github.com/spec/v1\n";
  const std::string id(64, 'a');
  struct Case {
    std::string bytes;
    std::optional<LfsPointer> want;
  };
  const Case cases[] = {
      {v + "oid sha256:" + id + "\nsize 12\n", LfsPointer{"sha256:" + id, 12}},
      {v + "oid sha256:ABC\r\nsize +12\r\n", LfsPointer{"sha256:ABC", 12}},
      {"version https://git-lfs.github.com/spec/v1", std::nullopt},
      {v + "oid sha256:" + id + "\nsize -1\n", std::nullopt},
      {v + "oid sha256:" + id + "\nsize 1.5\n", std::nullopt},
      {v + "oid sha256:" + id + "\nsize 3\nsize x\n", std::nullopt},
      {v + "oid sha256:" + id + "\nsize 18446744073709551616\n", std::nullopt},
      {v + "oid sha256:\xff\nsize 1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lfs_pointer(c.bytes), c.want) << c.bytes;
  EXPECT_EQ(lfs_pointer_oid("x oid sha256:" + id + " y"), id);
  EXPECT_EQ(lfs_pointer_oid("oid sha256:" + std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(lfs_pointer_oid("oid sha256:" + std::string(64, 'A')), std::nullopt);
  EXPECT_EQ(lfs_file_text("a.psd", v + "oid sha256:" + id + "\nsize 999\n"),
            (FileText{std::nullopt, 999, true}));
  EXPECT_EQ(lfs_file_text("a.txt", "plain\n").text, "plain\n");
}

// The store path is built from a checked id only: a pointer's "oid" text is outside input.
TEST(LfsObjectPath, OnlyFromSixtyFourLowerHexDigits) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(lfs_object_path("/r", "sha256:" + id),
            std::filesystem::path("/r/.git/lfs/objects/01/23") / id);
  for (const std::string& bad :
       {std::string("sha256:../../../../etc/passwd"), std::string("sha256:abcd"),
        "sha256:" + std::string(64, 'A'), "sha256:" + id + "/x"}) {
    EXPECT_EQ(lfs_object_path("/r", bad), std::nullopt) << bad;
  }
}

TEST(LfsAttributes, PatternsAndTests) {
  const auto a = parse_lfs_attributes(
      "*.PSD filter=lfs diff=lfs merge=lfs -text\n"
      "# *.fbx filter=lfs\n"
      "Big/File.BIN filter=LFS\n"
      "*.tar.gz filter=lfs\n"
      "*.txt text\n");
  EXPECT_TRUE(is_lfs_tracked(a, "art/Hero.psd"));
  EXPECT_FALSE(is_lfs_tracked(a, "m.fbx"));
  EXPECT_TRUE(is_lfs_tracked(a, "BIG/file.bin"));
  EXPECT_FALSE(is_lfs_tracked(a, "other/file.bin"));
  EXPECT_FALSE(is_lfs_tracked(a, "x.tar.gz"));
  EXPECT_TRUE(tracks_lfs_extension(a, "Psd"));
  EXPECT_FALSE(tracks_lfs_extension(a, "txt"));
}

}  // namespace
}  // namespace qm2::git

namespace qm2::git {
namespace {

// The real git-lfs against a bare remote on a file:// address: a clone made without its
// objects gets them from lfs_fetch_all, at the path lfs_object_path names.
TEST(LfsFetchAll, RealLfsFetchesTheObjectsOfAFileRemote) {
  test::Repo src;
  testing_support::TempDir remote{"remote"};
  testing_support::TempDir clones{"clones"};
  test::git(remote.path(), {"init", "-q", "--bare", "-b", "main"});
  test::git(src.path(), {"lfs", "install", "--local"});
  test::git(src.path(), {"lfs", "track", "*.bin"});
  const std::string content(100000, 'x');
  src.dir.write("big.bin", content);
  test::git(src.path(), {"add", ".gitattributes", "big.bin"});
  test::git(src.path(), {"commit", "-q", "-m", "lfs"});
  const std::string url = "file://" + remote.path().string();
  test::git(src.path(), {"remote", "add", "origin", url});
  test::git(src.path(), {"push", "-q", "origin", "main"});

  ::setenv("GIT_LFS_SKIP_SMUDGE", "1", 1);
  test::git(clones.path(), {"clone", "-q", url, "dst"});
  ::unsetenv("GIT_LFS_SKIP_SMUDGE");
  const auto dst = clones.path() / "dst";
  auto pointer = parse_lfs_pointer(test::git(dst, {"show", "HEAD:big.bin"}));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->size, content.size());
  auto object = lfs_object_path(dst, pointer->oid);
  ASSERT_TRUE(object);
  EXPECT_FALSE(std::filesystem::exists(*object));

  vcs::OperationContext relay{vcs::CancelToken(), std::nullopt, nullptr};
  auto fetched = lfs_fetch_all(src.context, dst, relay);
  ASSERT_TRUE(fetched) << vcs::display_vcs_error(fetched.error());
  ASSERT_TRUE(std::filesystem::exists(*object));
  std::ifstream in(*object, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

}  // namespace
}  // namespace qm2::git
