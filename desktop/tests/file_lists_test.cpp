/*
 * Checks how file lists are filtered, sorted and cut into pages, and what the commands built on
 * those rules answer. The ListRules tests call the functions directly on hand-made nodes and
 * entries, where ties and odd ranges are easy to set up. The ChangedLists tests build a real
 * repository, open it as a project and compare the JSON replies, in two cases with git's own view
 * or a count of cache queries. Tests of display names first list the files to learn their
 * thumbnail keys, store a label under each key, and then list again.
 */
#include "desktop/file_lists.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>

#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/provider.hpp>

#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

using qm2::git::test::git;
using qm2::vcs::GitEntryKind;
using qm2::vcs::TreeFileStatus;

TreeNode node(std::string path, std::optional<std::uint64_t> size = std::nullopt,
              std::optional<std::int64_t> mtime = std::nullopt,
              std::optional<std::string> display = std::nullopt) {
  TreeNode n;
  // Has to come before the move below, after which path no longer holds a usable value.
  n.name = std::string(file_name_of(path));
  n.path = std::move(path);
  n.size = size;
  n.mtime = mtime;
  n.display_name = std::move(display);
  return n;
}
// Sets only the fields that the commit list rules look at; the name they compare is the last part
// of path.
ChangedFileEntry entry(std::string path, std::string status,
                       std::optional<std::string> display = std::nullopt) {
  ChangedFileEntry e;
  e.path = std::move(path);
  e.status = std::move(status);
  e.display_name = std::move(display);
  return e;
}
// Takes filter, sort field, direction, offset and limit, in that order. What is left out is
// absent, not an empty text or a zero.
ListArgs la(std::optional<std::string> filter = std::nullopt,
            std::optional<std::string> field = std::nullopt,
            std::optional<std::string> direction = std::nullopt,
            std::optional<std::uint64_t> offset = std::nullopt,
            std::optional<std::uint64_t> limit = std::nullopt) {
  return {std::move(filter), std::move(field), std::move(direction), offset, limit};
}
// Reduces a list of nodes or entries to its paths, so an order can be compared in one line.
template <class T>
std::vector<std::string> paths(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.path);
  return out;
}

// An offset past the end gives an empty range at the end, (5, 5), and a limit of 0 gives an empty
// range at the offset. With offset 3 and limit kMax a plain sum would wrap round to 2, before the
// start; the end must be 5.
TEST(ListRules, PageRangeClampsAndNeverOverflows) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::size_t n;
    std::optional<std::uint64_t> offset, limit;
    std::size_t start, end;
  } cases[] = {{5, std::nullopt, std::nullopt, 0, 5},
               {5, 2, std::nullopt, 2, 5},
               {5, 5, 1, 5, 5},
               {5, 9, 3, 5, 5},
               {5, 1, 0, 1, 1},
               {5, 1, 2, 1, 3},
               {5, 3, kMax, 3, 5},
               {5, kMax, kMax, 5, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(page_range(c.n, c.offset, c.limit), std::pair(c.start, c.end))
        << c.n << " " << c.offset.value_or(0) << " " << c.limit.value_or(0);
}

TEST(ListRules, APageInOrderIsThatSliceOfTheStableSort) {
  // Keys with many ties, so a wrong tie rule or a page cut at the wrong place shows.
  std::vector<int> keys;
  // Gives 0, 2, 4, 1, 3 over and over, so each of the five keys occurs eight times among the 40.
  for (int i = 0; i < 40; ++i) keys.push_back((i * 7) % 5);
  const auto key = [](int k) { return k; };
  for (const bool desc : {false, true}) {
    // The full stable sort is the reference; each page must equal the same slice of it.
    const auto whole = sorted_order(keys, desc, key);
    // Goes one past the size, and the ends below go further, so ranges partly or wholly outside
    // the list are covered too.
    for (std::size_t start = 0; start <= keys.size() + 1; ++start)
      for (const std::size_t end : {start, start + 1, start + 9, keys.size(), keys.size() + 3}) {
        std::vector<std::size_t> slice;
        // Stops at the list's size; a start at or past the end leaves the expected slice empty.
        for (std::size_t i = start; i < std::min(end, whole.size()); ++i) slice.push_back(whole[i]);
        EXPECT_EQ(sorted_page_order(keys, desc, key, start, end), slice)
            << desc << " " << start << " " << end;
      }
  }
}

TEST(ListRules, WorkingCopyNodesFilterSortAndPage) {
  // Covers a missing size, a missing time, and a label "Alpha" that equals another node's name
  // when case is ignored.
  const std::vector<TreeNode> nodes = {
      node("art/Hero.png", 30, 5), node("docs/b.txt", std::nullopt, 9),
      node("a.txt", 10, std::nullopt), node("z/c.txt", 20, 1, "Alpha"), node("y/alpha", 5, 2)};
  auto sorted = [&](ListArgs args) { return paths(filter_sort_page(nodes, args).entries); };
  // The name order: the display label, then the lower-cased name.
  EXPECT_EQ(sorted(la()), (std::vector<std::string>{"a.txt", "y/alpha", "z/c.txt", "docs/b.txt",
                                                    "art/Hero.png"}));
  // Only "desc" reverses; the label "Alpha" ties with the name "alpha", the names decide.
  EXPECT_EQ(sorted(la(std::nullopt, "name", "DESC")), sorted(la()));
  // The exact reverse of the ascending order, tie included: z/c.txt now comes before y/alpha.
  // Commit entries behave differently and keep their ties in source order.
  EXPECT_EQ(
      sorted(la(std::nullopt, "name", "desc")),
      (std::vector<std::string>{"art/Hero.png", "docs/b.txt", "z/c.txt", "y/alpha", "a.txt"}));
  // Sizes: none counts as 0; times: none is the smallest, so last descending.
  EXPECT_EQ(sorted(la(std::nullopt, "size")).front(), "docs/b.txt");
  EXPECT_EQ(sorted(la(std::nullopt, "modified", "desc")).back(), "a.txt");
  EXPECT_EQ(sorted(la(std::nullopt, "modified")).front(), "a.txt");
  EXPECT_EQ(
      sorted(la(std::nullopt, "location")),
      (std::vector<std::string>{"a.txt", "art/Hero.png", "docs/b.txt", "y/alpha", "z/c.txt"}));
  // "status" is no field of the working-copy list: the name order.
  EXPECT_EQ(sorted(la(std::nullopt, "status")), sorted(la()));
  // The filter: name, then display name, case ignored; never the folder part.
  EXPECT_EQ(sorted(la("PNG")), std::vector<std::string>{"art/Hero.png"});
  // y/alpha matches by its name and z/c.txt by its label.
  EXPECT_EQ(sorted(la("ALPH")), (std::vector<std::string>{"y/alpha", "z/c.txt"}));
  // docs is only a folder here, so nothing matches.
  EXPECT_TRUE(sorted(la("docs")).empty());
  EXPECT_EQ(sorted(la("")).size(), 5u);
  // The filter leaves a.txt, z/c.txt and docs/b.txt in name order; offset 1 and limit 1 pick the
  // middle one, while total still counts all three. art/Hero.png has its "t" in the folder part
  // only.
  const auto page = filter_sort_page(nodes, la("t", std::nullopt, std::nullopt, 1, 1));
  EXPECT_EQ(page.total, 3u);  // a.txt, z/c.txt (named c.txt, labelled Alpha), docs/b.txt
  EXPECT_EQ(paths(page.entries), std::vector<std::string>{"z/c.txt"});
}

TEST(ListRules, CommitEntriesSortByNameLocationOrStatus) {
  // Two pairs of names are equal when case is ignored, a.txt twice and B.txt with b.txt, so the
  // order within each pair shows how ties are handled.
  const std::vector<ChangedFileEntry> entries = {
      entry("x/B.txt", "modified"), entry("a.txt", "renamed"), entry("y/b.txt", "added"),
      entry("c/a.txt", "deleted"), entry("q.bin", "copied", "Zed")};
  auto sorted = [&](ListArgs args) { return paths(filter_sort_page(entries, args).entries); };
  EXPECT_EQ(sorted(la()),
            (std::vector<std::string>{"a.txt", "c/a.txt", "x/B.txt", "y/b.txt", "q.bin"}));
  // Ties keep their source order in both directions.
  EXPECT_EQ(sorted(la(std::nullopt, "name", "desc")),
            (std::vector<std::string>{"q.bin", "x/B.txt", "y/b.txt", "a.txt", "c/a.txt"}));
  // Statuses sort as text, which gives the alphabetical order below.
  std::vector<std::string> statuses;
  for (const auto& e : filter_sort_page(entries, la(std::nullopt, "status")).entries)
    statuses.push_back(e.status);
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"added", "copied", "deleted", "modified", "renamed"}));
  // Size is no field of this list, so the request falls back to the name order.
  EXPECT_EQ(sorted(la(std::nullopt, "size")), sorted(la()));
  EXPECT_EQ(sorted(la(std::nullopt, "location")).front(), "a.txt");
  EXPECT_EQ(sorted(la("zed")), std::vector<std::string>{"q.bin"});
  EXPECT_TRUE(sorted(la("x/")).empty());
  // An offset of 7 is past the five entries: the page is empty but the count stays whole.
  const auto page = filter_sort_page(entries, la(std::nullopt, std::nullopt, "asc", 7, 2));
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.total_count, 5u);
}

TEST(ListRules, OneIndexAnswersEveryLaterPageAsAFreshOne) {
  // Ties in every field: equal names in other folders, equal folders, equal statuses.
  const std::vector<ChangedFileEntry> entries = {entry("b/x.txt", "modified"),
                                                 entry("a/x.txt", "added"),
                                                 entry("b/y.txt", "added"),
                                                 entry("a/Y.txt", "modified"),
                                                 entry("c/z.txt", "deleted", "X.txt"),
                                                 entry("z.png", "added"),
                                                 entry("b/x.txt2", "renamed")};
  // Built once and asked many times below, so an answer it keeps from one request must not spoil
  // the next.
  const CommitEntryIndex index(entries);
  // The index answers with positions in entries, not with copies of them, so the list's order must
  // not change while they are used.
  auto paths_of = [&](const CommitEntryIndex::Page& page) {
    std::vector<std::string> out;
    for (std::size_t i : page.positions) out.push_back(entries[i].path);
    return out;
  };
  // Asked in this order, each after others that filled the index with other orders and filters.
  const std::vector<ListArgs> asks = {la(),
                                      la("x."),
                                      la("X.", "location", "desc"),
                                      la("x.", "location", "desc", 1, 2),
                                      la(std::nullopt, "status", "desc"),
                                      la("txt", "status", "desc", 2),
                                      la("x."),
                                      la(std::nullopt, "name", "desc", 3, 3),
                                      la("nothing"),
                                      la("t", "location", "asc", 1),
                                      la(std::nullopt, "status", "asc", 6, 9),
                                      la("x.", std::nullopt, "desc", 0, 1)};
  // The plain function computes each answer from scratch and serves as the reference for the
  // index.
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto page = index.page(asks[i]);
    const auto fresh = filter_sort_page(entries, asks[i]);
    EXPECT_EQ(paths_of(page), paths(fresh.entries)) << i;
    EXPECT_EQ(page.total_count, fresh.total_count) << i;
  }
  // Descending keeps ties in list order, also inside a filter and past an offset.
  EXPECT_EQ(paths_of(index.page(la("x.", "location", "desc"))),
            (std::vector<std::string>{"c/z.txt", "b/x.txt", "b/x.txt2", "a/x.txt"}));
  EXPECT_EQ(paths_of(index.page(la("x.", "location", "desc", 1, 2))),
            (std::vector<std::string>{"b/x.txt", "b/x.txt2"}));
  // Descending by status gives renamed, modified, modified, deleted and then the added ones.
  // Skipping the first and taking three leaves the two modified files, in list order, and the
  // deleted one.
  EXPECT_EQ(paths_of(index.page(la(std::nullopt, "status", "desc", 1, 3))),
            (std::vector<std::string>{"b/x.txt", "a/Y.txt", "c/z.txt"}));
  // Counts b/x.txt, a/x.txt and b/x.txt2 by name and c/z.txt by its label X.txt.
  EXPECT_EQ(index.page(la("x.")).total_count, 4u);
  EXPECT_EQ(index.page(la("y")).total_count, 2u);
}

// A repository with a conflicted file, modified and new files, and an ignored one.
struct ChangesRepo {
  qm2::git::test::ProviderRepo repo;
  ChangesRepo() {
    repo.commit_file("art/hero.png", "png-1", "art");
    repo.commit_file("docs/readme.md", "one\n", "docs");
    repo.commit_file("clash.txt", "base\n", "clash");
    // Both branches change clash.txt from the same base, which is what makes the merge below
    // conflict.
    git(repo.path(), {"checkout", "-q", "-b", "side"});
    repo.commit_file("clash.txt", "side\n", "side");
    git(repo.path(), {"checkout", "-q", "main"});
    repo.commit_file("clash.txt", "main\n", "main");
    // The merge is expected to stop with a conflict, so its exit status is not checked.
    qm2::git::test::git_status_of(repo.path(), {"merge", "-q", "side"});
    repo.dir.write("docs/readme.md", "one\ntwo\nthree\n");
    // The length is needed because the text begins with a NUL byte; it counts three control bytes
    // and "png".
    repo.dir.write("art/hero.png", std::string("\0\1\2png", 6));
    // A file git does not track yet, in a folder that is new as well.
    repo.dir.write("art/new/ogre.txt", "ogre\n");
    repo.dir.write("a.txt", "one\nmore\n");
  }
};

TEST(ChangedLists, WorkingCopyEntriesPathsAndFoldersThroughTheTable) {
  ChangesRepo r;
  OpenedProject o;
  o.open(r.repo.handles);
  auto all = o.dispatch("get_changed_file_entries", {{"projectId", kIdText}});
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> listed;
  for (const auto& e : (*all)["entries"]) listed.push_back(e["path"]);
  // The conflicted file is in none of the answers; the name order sorts "a.txt" first.
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "art/hero.png", "art/new/ogre.txt",
                                              "docs/readme.md"}));
  // Five files differ, but the conflicted clash.txt is left out of the total as well as of the
  // list.
  EXPECT_EQ((*all)["total_count"], 4);
  EXPECT_EQ((*all)["total_unfiltered_count"], 4);
  // Pins the number of fields in an entry, so adding or dropping one fails here.
  EXPECT_EQ((*all)["entries"][0].size(), 19u);
  // Binary by the name's extension, as the entries of a Vorn project are.
  std::vector<bool> binary;
  for (const auto& e : (*all)["entries"]) binary.push_back(e["is_binary"]);
  EXPECT_EQ(binary, (std::vector<bool>{false, true, false, false}));

  // The filter ignores case and keeps three files; offset 1 leaves two of them, and a null limit
  // means no limit.
  auto page = o.dispatch("get_changed_file_entries", {{"projectId", kIdText},
                                                      {"filterText", "E"},
                                                      {"sortField", "size"},
                                                      {"sortDirection", "desc"},
                                                      {"offset", 1},
                                                      {"limit", nullptr}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["total_count"], 3);  // hero.png, ogre.txt, readme.md hold an "e"
  EXPECT_EQ((*page)["total_unfiltered_count"], 4);
  EXPECT_EQ((*page)["entries"].size(), 2u);
  // A negative offset is refused as a bad argument, not clamped to 0. Only the first 14 characters
  // are compared, up to the backquote.
  EXPECT_EQ(o.dispatch("get_changed_file_entries", {{"projectId", kIdText}, {"offset", -1}})
                .error()
                .substr(0, 14),
            "invalid args `");

  // Picks the command by whether a folder is given, and sorts the answer because the order of
  // paths is not under test.
  auto paths_of = [&](json args) {
    args["projectId"] = kIdText;
    auto out = o.dispatch(
        args.contains("folderPath") ? "get_changed_paths_in_folder" : "get_changed_paths", args);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed call is
    // recorded here and goes on with an empty list.
    EXPECT_TRUE(out) << out.error();
    std::vector<std::string> got =
        out ? out->get<std::vector<std::string>>() : std::vector<std::string>{};
    std::sort(got.begin(), got.end());
    return got;
  };
  const std::vector<std::string> every = {"a.txt", "art/hero.png", "art/new/ogre.txt",
                                          "docs/readme.md"};
  EXPECT_EQ(paths_of({}), every);
  EXPECT_EQ(paths_of({{"filter", ""}}), every);
  EXPECT_EQ(paths_of({{"filter", "README"}}), std::vector<std::string>{"docs/readme.md"});
  // The text is matched against file names, and art is only a folder.
  EXPECT_EQ(paths_of({{"filter", "art"}}), std::vector<std::string>{});
  EXPECT_EQ(paths_of({{"folderPath", ""}}), every);
  const std::vector<std::string> art = {"art/hero.png", "art/new/ogre.txt"};
  EXPECT_EQ(paths_of({{"folderPath", "art"}}), art);
  // A trailing slash makes no difference, whereas the letter case in the next check does.
  EXPECT_EQ(paths_of({{"folderPath", "art/"}}), art);
  EXPECT_EQ(paths_of({{"folderPath", "ART"}}), std::vector<std::string>{});
  // A file's own path selects just that file; the conflicted file gives nothing even when named
  // directly.
  EXPECT_EQ(paths_of({{"folderPath", "a.txt"}}), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(paths_of({{"folderPath", "clash.txt"}}), std::vector<std::string>{});

  // The tree: one level at a time, files in the changes' order, the conflict counted nowhere.
  auto root = o.dispatch("get_changed_file_tree", {{"projectId", kIdText}, {"folderPath", ""}});
  ASSERT_TRUE(root) << root.error();
  ASSERT_EQ((*root)["folders"].size(), 2u);
  const json& art_folder = (*root)["folders"][0];
  EXPECT_EQ(art_folder["path"], "art");
  // Counts the files at any depth: hero.png directly inside and ogre.txt in art/new.
  EXPECT_EQ(art_folder["file_count"], 2);
  std::vector<std::string> statuses;
  for (const auto& c : art_folder["status_counts"]) statuses.push_back(c["status"]);
  std::sort(statuses.begin(), statuses.end());  // equal counts come in no set order
  EXPECT_EQ(statuses, (std::vector<std::string>{"modified", "untracked"}));
  EXPECT_EQ((*root)["folders"][1]["path"], "docs");
  ASSERT_EQ((*root)["files"].size(), 1u);
  EXPECT_EQ((*root)["files"][0]["path"], "a.txt");
  // Asking for a folder lists its direct contents, with art/new as a folder entry instead of its
  // file.
  auto art_level =
      o.dispatch("get_changed_file_tree", {{"projectId", kIdText}, {"folderPath", "art"}});
  ASSERT_TRUE(art_level);
  EXPECT_EQ((*art_level)["folders"][0]["path"], "art/new");
  EXPECT_EQ((*art_level)["files"][0]["path"], "art/hero.png");
}

// git's diff fails as a whole on a FIFO in a tracked file's place; the other files are
// still counted.
TEST(ChangedLists, LineStatsLeaveAFifoOutAndCountTheRest) {
  qm2::git::test::ProviderRepo repo;
  repo.commit_file("a.txt", "a\n", "a");
  repo.commit_file("b.txt", "b\n", "b");
  // The tracked file has to go first, since mkfifo fails on a path that exists.
  std::filesystem::remove(repo.path() / "a.txt");
  ASSERT_EQ(::mkfifo((repo.path() / "a.txt").c_str(), 0600), 0);
  repo.dir.write("b.txt", "b\nbb\n");
  OpenedProject o;
  o.open(repo.handles);
  auto stats = o.dispatch("get_changed_line_stats", {{"projectId", kIdText}});
  ASSERT_TRUE(stats) << stats.error();
  // b.txt gained one line. a.txt has no entry at all, not one with zero counts.
  EXPECT_EQ(*stats,
            json::parse(R"([{"path":"b.txt","additions":1,"deletions":0,"is_binary":false}])"));
}

TEST(ChangedLists, LineStatsAgainstHeadAndTheirEmptyAnswers) {
  qm2::git::test::ProviderRepo repo;
  // Git takes a file with a NUL byte as binary and counts no lines for it.
  repo.commit_file("pic.dat", std::string("\0\1", 2), "binary");
  repo.dir.write("a.txt", "one\ntwo\n");
  git(repo.path(), {"add", "a.txt"});
  // The commit holds a.txt with one line. The index adds a second and this write a third, so the
  // count against HEAD is 2, where either step alone would give 1.
  repo.dir.write("a.txt", "one\ntwo\nthree\n");  // staged and unstaged edits together
  repo.dir.write("pic.dat", std::string("\0\2\3", 3));
  OpenedProject o;
  o.open(repo.handles);
  auto stats = o.dispatch("get_changed_line_stats", {{"projectId", kIdText}});
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats,
            json::parse(R"([{"path":"a.txt","additions":2,"deletions":0,"is_binary":false},)"
                        R"({"path":"pic.dat","additions":0,"deletions":0,"is_binary":true}])"));
  // The same as git's own count.
  EXPECT_EQ(git(repo.path(), {"diff", "--numstat", "HEAD"}), "2\t0\ta.txt\n-\t-\tpic.dat\n");

  // Puts the files back to what is staged; the reset that follows also drops the staged edit, so
  // nothing differs from HEAD.
  git(repo.path(), {"checkout", "-q", "--", "."});
  git(repo.path(), {"reset", "-q", "--hard"});
  EXPECT_EQ(*o.dispatch("get_changed_line_stats", {{"projectId", kIdText}}), json::array());

  // A repository without any commit answers [] too.
  testing_support::TempDir unborn{"unborn"};
  git(unborn.path(), {"init", "-q"});
  unborn.write("x.txt", "x\n");
  // Lends its context and lock to the handles below, whose path is the repository without a
  // commit. It has to outlive the project opened on them.
  qm2::git::test::ProviderRepo holder;
  qm2::git::GitRepoHandles handles{holder.context, holder.lock, unborn.path()};
  OpenedProject fresh;
  fresh.open(handles, false);
  EXPECT_EQ(*fresh.dispatch("get_changed_line_stats", {{"projectId", kIdText}}), json::array());
}

TEST(ChangedLists, FolderChildrenAndOneEntry) {
  qm2::git::test::ProviderRepo repo;
  repo.commit_file("Zeta/z.txt", "z", "z");
  repo.commit_file("docs/d.txt", "d", "d");
  repo.commit_file("alpha.txt", "a", "a");
  repo.commit_file("Beta.txt", "b", "b");
  repo.commit_file("Zeta/cover.WEBP", "webp", "cover");
  // Removes the file that the fixture starts with, so the listing below holds only what this test
  // adds.
  git(repo.path(), {"rm", "-q", "a.txt"});
  git(repo.path(), {"commit", "-q", "-m", "drop"});
  // The link is committed as a link, so its entry must describe the link and not alpha.txt.
  std::filesystem::create_symlink("alpha.txt", repo.path() / "link");
  git(repo.path(), {"add", "link"});
  git(repo.path(), {"commit", "-q", "-m", "link"});
  repo.dir.write("alpha.txt", "edited");
  OpenedProject o;
  o.open(repo.handles);
  auto kids = o.dispatch("get_folder_children", {{"projectId", kIdText}, {"path", ""}});
  ASSERT_TRUE(kids) << kids.error();
  std::vector<std::string> names;
  for (const auto& k : *kids) names.push_back(k["name"]);
  // Folders come before files, and case is ignored within each group: by bytes, Zeta would come
  // before docs and Beta.txt before alpha.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "Zeta", "alpha.txt", "Beta.txt", "link"}));
  EXPECT_EQ((*kids)[2]["status"], "modified");
  // An unknown folder gives an empty list and no error.
  EXPECT_EQ(*o.dispatch("get_folder_children", {{"projectId", kIdText}, {"path", "nowhere"}}),
            json::array());

  auto entry_of = [&](const char* path) {
    return *o.dispatch("get_file_entry", {{"projectId", kIdText}, {"path", path}});
  };
  EXPECT_EQ(entry_of("alpha.txt")["path"], "alpha.txt");
  EXPECT_EQ(entry_of("Zeta")["kind"], "Directory");
  // A trailing slash is dropped, even after a file's name.
  EXPECT_EQ(entry_of("Zeta/z.txt/")["path"], "Zeta/z.txt");
  // The extension decides, in any letter case: the content is just the letters "webp".
  EXPECT_EQ(entry_of("Zeta/cover.WEBP")["is_binary"], true);
  EXPECT_EQ(entry_of("link")["kind"], "Symlink");
  EXPECT_EQ(entry_of("alpha.txt")["is_binary"], false);
  EXPECT_EQ(entry_of("Zeta")["is_binary"], false);
  // Paths are matched with their case. An unknown path and the empty one give null, not an error.
  EXPECT_TRUE(entry_of("ALPHA.txt").is_null());
  EXPECT_TRUE(entry_of("").is_null());
  EXPECT_TRUE(entry_of("missing/x").is_null());
}

TEST(ChangedLists, DisplayNamesFromTheMetadataCacheInOneBatch) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("level.dmap", "level");
  repo.dir.write("plain.txt", "plain");
  OpenedProject o;
  o.open(repo.handles);
  auto conn =
      qm2::file_metadata::open_thumbnail_cache(o.data.path() / "meta.db", o.data.path() / "files");
  ASSERT_TRUE(conn);
  // Installed after the project is opened, and takes over the cache connection.
  o.state->metadata_provider = std::make_shared<qm2::file_metadata::MetadataProvider>(
      o.data.path() / "files", std::move(*conn), std::make_shared<qm2::core::ExtractorRegistry>());
  // Asked first only to learn the thumbnail key of level.dmap, under which its label is stored
  // below.
  auto before = o.dispatch("get_changed_file_entries", {{"projectId", kIdText}});
  ASSERT_TRUE(before);
  std::string key;
  for (const auto& e : (*before)["entries"])
    if (e["path"] == "level.dmap") key = e["thumbnail_key"];
  ASSERT_FALSE(key.empty());
  auto ref = qm2::core::ContentRef::parse(key);
  ASSERT_TRUE(ref);
  // The label goes in under the reference parsed from the file's own key, so the next listing can
  // find it. actor_label comes back as display_name.
  ASSERT_TRUE(o.state->metadata_provider->store_render(
      *ref, qm2::core::Resolution::low(), std::nullopt,
      qm2::core::Json{{"actor_label", "Great Hall"}, {"object_class", "/Script.World"}}));
  // "great" occurs only in the label, so this matches only if labels are fetched before the filter
  // runs.
  auto found =
      o.dispatch("get_changed_file_entries", {{"projectId", kIdText}, {"filterText", "great"}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ((*found)["entries"].size(), 1u);
  EXPECT_EQ((*found)["entries"][0]["display_name"], "Great Hall");
  EXPECT_EQ((*found)["entries"][0]["object_class"], "/Script.World");
  // Counts plain.txt too, which the filter left out.
  EXPECT_EQ((*found)["total_unfiltered_count"], 2);
  auto tree = o.dispatch("get_changed_file_tree", {{"projectId", kIdText}, {"folderPath", ""}});
  ASSERT_TRUE(tree);
  for (const auto& f : (*tree)["files"])
    if (f["path"] == "level.dmap") {
      EXPECT_EQ(f["display_name"], "Great Hall");
    }
}

// The labels of a call come from the file-metadata cache in one batch, whatever the number of
// candidates: each batch is one statement compiled on the cache's SQLite connection, counted
// there. The path lists never consult the cache.
TEST(ChangedLists, OneLabelBatchPerCall) {
  qm2::git::test::ProviderRepo repo;
  for (const char* name : {"hall.dmap", "tower.dmap", "gate.dmap", "notes.txt"})
    repo.dir.write(name, name);
  OpenedProject o;
  o.open(repo.handles);
  auto conn =
      qm2::file_metadata::open_thumbnail_cache(o.data.path() / "meta.db", o.data.path() / "files");
  ASSERT_TRUE(conn);
  std::atomic<int> selects{0};
  // Set while the test still has the connection, because the provider takes it over below. SQLite
  // calls this while it compiles a statement, not while it runs one.
  sqlite3_set_authorizer(
      conn->sql().handle(),
      [](void* counter, int action, const char*, const char*, const char*, const char*) {
        // One such action is reported for each SELECT compiled; the others, such as column reads,
        // are passed over. Any result but SQLITE_OK would make the statement fail or change what
        // it reads.
        if (action == SQLITE_SELECT) ++*static_cast<std::atomic<int>*>(counter);
        return SQLITE_OK;
      },
      &selects);
  o.state->metadata_provider = std::make_shared<qm2::file_metadata::MetadataProvider>(
      o.data.path() / "files", std::move(*conn), std::make_shared<qm2::core::ExtractorRegistry>());
  // Supplies the thumbnail keys that the labels are stored under.
  auto first = o.dispatch("get_changed_file_entries", {{"projectId", kIdText}});
  ASSERT_TRUE(first) << first.error();
  const std::map<std::string, std::string> labels = {
      {"hall.dmap", "Great Hall"}, {"tower.dmap", "North Tower"}, {"gate.dmap", "Iron Gate"}};
  for (const auto& e : (*first)["entries"]) {
    auto it = labels.find(e["path"]);
    // notes.txt has no label and stays without one.
    if (it == labels.end()) continue;
    auto ref = qm2::core::ContentRef::parse(e["thumbnail_key"].get<std::string>());
    ASSERT_TRUE(ref);
    ASSERT_TRUE(
        o.state->metadata_provider->store_render(*ref, qm2::core::Resolution::low(), std::nullopt,
                                                 qm2::core::Json{{"actor_label", it->second}}));
  }

  struct Case {
    const char* command;
    json args;
    int batches;
  };
  // Entry lists and the tree need one batch, with or without a filter or limit, although there are
  // four files. The path lists need none.
  const Case cases[] = {
      {"get_changed_file_entries", json::object(), 1},
      {"get_changed_file_entries", {{"filterText", "tower"}, {"limit", 1}}, 1},
      {"get_changed_file_tree", {{"folderPath", ""}}, 1},
      {"get_changed_paths", {{"filter", "hall"}}, 0},
      {"get_changed_paths_in_folder", {{"folderPath", ""}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Earlier calls have raised the counter, storing the labels included, so each case starts from
    // zero.
    selects = 0;
    auto out = o.dispatch(c.command, project_args(c.args));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(selects.load(), c.batches);
  }
  // The one batch held every candidate: all three labels arrive in a single answer.
  auto all = o.dispatch("get_changed_file_entries", {{"projectId", kIdText}});
  ASSERT_TRUE(all);
  std::map<std::string, std::string> got;
  // Only entries with a label are collected, so the comparison also shows that notes.txt got none.
  for (const auto& e : (*all)["entries"])
    if (e["display_name"].is_string()) got[e["path"]] = e["display_name"];
  EXPECT_EQ(got, labels);
}

TEST(ChangedLists, ProjectNotOpenTextUsesTheLowerCaseId) {
  // No project is opened, so each command must stop at looking up the id.
  OpenedProject o;
  for (const char* name : {"get_changed_file_entries", "get_changed_paths",
                           "get_changed_line_stats", "get_folder_children", "get_file_entry",
                           "get_changed_file_tree", "get_changed_paths_in_folder"}) {
    // Sent in capitals, while the expected text has the same id in lower case.
    json args = {{"projectId", "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D"}};
    // These commands need a path or folder argument. Without it the error could be about the
    // arguments and not about the project.
    if (std::string(name) == "get_folder_children" || std::string(name) == "get_file_entry")
      args["path"] = "";
    if (std::string(name).ends_with("tree") || std::string(name).ends_with("folder"))
      args["folderPath"] = "";
    EXPECT_EQ(o.dispatch(name, args).error(), "project " + kIdText + " is not open") << name;
  }
}

}  // namespace
