/*
 * Turns the output of a real git ls-tree into tree entries and checks kind, size, absolute path
 * and thumbnail key for each sort of entry. The repository gets a file with a space in its name, a
 * symlink and a submodule before the listing is parsed and converted. Hand-made records then cover
 * names that are awkward to keep in a repository, such as bytes that are no UTF-8.
 */
#include "qm2-git-service/actions/tree_listing.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"

namespace qm2::git_service {
namespace {

using git::test::git;

TEST(TreeListing, NodesFromARealListing) {
  git::test::ProviderRepo lib;
  git::test::ProviderRepo repo;
  repo.dir.write("art/a b.png", "png");
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-qm", "art"});
  std::filesystem::create_symlink("a.txt", repo.path() / "link");
  git(repo.path(), {"add", "link"});
  git(repo.path(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                    "file://" + lib.path().string(), "sub"});
  git(repo.path(), {"commit", "-qm", "more"});
  // Without -t a recursive listing leaves folders out and "art" would be missing; -l adds the
  // sizes.
  const auto records = git::parse_tree_listing(
      git(repo.path(), {"ls-tree", "-r", "-t", "-l", "--full-tree", "HEAD"}));
  const auto nodes = ls_tree_to_tree_entries(records, repo.path().string(), false);
  ASSERT_EQ(nodes.size(), records.size());
  auto find = [&](std::string_view p) -> const TreeEntry* {
    for (const auto& n : nodes)
      if (n.path == p) return &n;
    return nullptr;
  };
  const auto* png = find("art/a b.png");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->size, 3u);
  EXPECT_EQ(png->blob_id, repo.rev("HEAD:art/a b.png"));
  EXPECT_EQ(png->absolute_path, (repo.path() / "art/a b.png").string());
  // The key holds both blob and path, so new content or a new place gives a new key.
  EXPECT_EQ(png->thumbnail_key, "ver:" + *png->blob_id + "|art/a b.png");
  // Only plain files get a key here; a folder, a submodule and a symlink have none.
  for (const char* p : {"art", "sub", "link"}) {
    const auto* n = find(p);
    ASSERT_NE(n, nullptr) << p;
    EXPECT_EQ(n->thumbnail_key, std::nullopt) << p;
  }
  EXPECT_EQ(find("art")->kind, git::GitEntryKind::Directory);
  EXPECT_EQ(find("sub")->kind, git::GitEntryKind::Submodule);
  EXPECT_EQ(find("link")->kind, git::GitEntryKind::Symlink);
  EXPECT_EQ(ls_tree_to_tree_entries(records, repo.path().string(), true)[0].size, std::nullopt);

  const std::vector<git::TreeEntry> odd = {
      {1, "x", "x", std::string(40, '0'), git::GitEntryKind::File},
      {1, "y", "a\\y", "", git::GitEntryKind::File},
      {1, "b\xff", "d/b\xff", "ab12", git::GitEntryKind::File}};
  const auto o = ls_tree_to_tree_entries(odd, "/r", false);
  EXPECT_EQ(o[0].thumbnail_key, std::nullopt);
  // A "\\" is a name character of git's bytes: the key keeps it.
  EXPECT_EQ(o[1].thumbnail_key, "ver:|a\\y");
  EXPECT_EQ(o[1].absolute_path, "/r/a\\y");
  // A name that is no UTF-8: the key shows it with U+FFFD, the paths keep git's bytes.
  EXPECT_EQ(o[2].thumbnail_key, "ver:ab12|d/b\xef\xbf\xbd");
  EXPECT_EQ(o[2].absolute_path, "/r/d/b\xff");
  EXPECT_EQ(o[2].path, "d/b\xff");
  // With an empty root the path stays relative: no slash is put in front.
  EXPECT_EQ(ls_tree_to_tree_entries(odd, "", false)[2].absolute_path, "d/b\xff");
}

}  // namespace
}  // namespace qm2::git_service
