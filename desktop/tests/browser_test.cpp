/*
 * Checks the file browser at two levels. The first test gives hand-made nodes straight to the
 * label, sort and paging functions. The second sends get_browser_page through the dispatcher to a
 * real git repository with one edited and one new file, and follows folders, hidden entries,
 * drill-down, filtering, refused arguments and the view of another branch. Names are compared in
 * order throughout, so the expected lists also fix the sorting.
 */
#include "desktop/browser.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <qm2-git-service/state.hpp>

#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

using qm2::git::test::git;
using qm2::vcs::GitEntryKind;

// The name is what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to
// 0, so the whole path is the name.
TreeNode file_node(std::string path, std::optional<std::uint64_t> size = std::nullopt,
                   std::optional<std::int64_t> mtime = std::nullopt) {
  TreeNode n;
  n.path = std::move(path);
  n.name = n.path.substr(n.path.rfind('/') + 1);
  n.size = size;
  n.mtime = mtime;
  return n;
}

std::vector<std::string> names_of(const json& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["name"]);
  return out;
}
std::vector<std::string> names_of(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

// A label is the display name, the file's own extension and, when there is a class, its last part
// in brackets: "/Script/Engine.World" gives "World". Without a display name the file name stands
// alone, and a name ending in a bare dot adds no extension.
TEST(BrowserRules, LabelsSortsAndPages) {
  TreeNode hall = file_node("maps/hall.dmap", 5, 10);
  hall.display_name = "Great Hall";
  hall.object_class = "/Script/Engine.World";
  TreeNode actor = file_node("maps/b.uasset", std::nullopt, std::nullopt);
  actor.display_name = "Barrel";
  EXPECT_EQ(browser_label(hall), "Great Hall.dmap (World)");
  EXPECT_EQ(browser_label(actor), "Barrel.uasset");
  EXPECT_EQ(browser_label(file_node("x/plain")), "plain");
  TreeNode dotted = file_node("x/name.");
  dotted.display_name = "Label";
  EXPECT_EQ(browser_label(dotted), "Label");

  // The input order matters: a.txt stands before A.txt, and hall and actor lie between the plain
  // files, so a sort that did nothing or was not stable would show.
  const std::vector<TreeNode> listing = {file_node("maps/z.txt", 1, 3), hall, actor,
                                         file_node("maps/a.txt", 9, 1),
                                         file_node("maps/A.txt", 9, std::nullopt)};
  // The default limit is the largest value, so a call without paging gets the entire listing.
  auto files = [&](std::string field, std::string direction, std::uint64_t offset = 0,
                   std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    BrowserQuery q;
    q.path = "maps";
    q.file_sort_field = std::move(field);
    q.file_sort_direction = std::move(direction);
    q.offset = offset;
    q.limit = limit;
    return browser_page_from(listing, q);
  };
  EXPECT_EQ(names_of(files("name", "asc").files),
            (std::vector<std::string>{"a.txt", "A.txt", "b.uasset", "hall.dmap", "z.txt"}));
  // Only "desc" reverses; equal keys (a.txt, A.txt) keep their order both ways.
  EXPECT_EQ(names_of(files("name", "DESC").files), names_of(files("name", "asc").files));
  // The labels sorted here begin with z, Great Hall, Barrel and a, which gives the same order as
  // the file names would. The last two stay a.txt, A.txt because the comparison is reversed and
  // not the finished list.
  EXPECT_EQ(names_of(files("label", "desc").files),
            (std::vector<std::string>{"z.txt", "hall.dmap", "b.uasset", "a.txt", "A.txt"}));
  // No size counts as 0; no time is the smallest, so first ascending and last descending.
  EXPECT_EQ(names_of(files("size", "asc").files).front(), "b.uasset");
  // b.uasset and A.txt both have no time. As equals they keep their input order, so b.uasset is
  // first ascending and A.txt last descending.
  EXPECT_EQ(names_of(files("modified", "asc").files).front(), "b.uasset");
  EXPECT_EQ(names_of(files("modified", "desc").files).back(), "A.txt");
  // The sorted list is a.txt, A.txt, b.uasset, hall.dmap, z.txt; skipping one and taking two gives
  // the middle pair. The total is counted before paging and stays 5.
  const auto page = files("name", "asc", 1, 2);
  EXPECT_EQ(names_of(page.files), (std::vector<std::string>{"A.txt", "b.uasset"}));
  EXPECT_EQ(page.total_file_count, 5u);
  // An offset equal to the number of files is past the last one and gives an empty page, not an
  // error.
  EXPECT_TRUE(files("name", "asc", 5, 3).files.empty());
  EXPECT_TRUE(files("name", "asc", 0, 0).files.empty());
  EXPECT_EQ(files("name", "asc", 0, 0).total_file_count, 5u);
}

// Folders, hidden entries, links at the root and below, and a change of each kind.
struct BrowserRepo {
  qm2::git::test::ProviderRepo repo;
  BrowserRepo() {
    repo.dir.write(".cache/c.txt", "c");
    repo.dir.write("art/.cache/b.txt", "b");
    repo.dir.write("art/Hero.png", "hero");
    repo.dir.write("art/sub/x.txt", "x");
    repo.dir.write("docs/Zeta.md", "z");
    repo.dir.write("Beta.txt", "beta");
    std::filesystem::create_symlink("a.txt", repo.path() / "rootlink");
    std::filesystem::create_symlink("Hero.png", repo.path() / "art" / "artlink");
    git(repo.path(), {"add", "."});
    git(repo.path(), {"commit", "-q", "-m", "tree"});
    // The branch is made after the commit and before the edits, so side holds the same tree while
    // the two changes below stay uncommitted: one modified file and one untracked.
    git(repo.path(), {"branch", "side"});
    repo.dir.write("art/Hero.png", "hero, edited");
    repo.dir.write("newdir/n.txt", "new");
  }
};

// Runs against one repository from start to end. The order matters: the last part switches the
// viewed branch, after which the changes checked earlier are no longer shown.
TEST(BrowserPage, FoldersFilesHiddenEntriesAndDrillDownThroughTheTable) {
  BrowserRepo r;
  OpenedProject o;
  o.open(r.repo.handles);
  auto page = [&](const std::string& path, bool drill, bool hide, json more = json::object()) {
    json args = {{"projectId", kIdText},
                 {"path", path},
                 {"drillDown", drill},
                 {"folderSortField", "name"},
                 {"folderSortDirection", "asc"},
                 {"fileSortField", "name"},
                 {"fileSortDirection", "asc"},
                 {"filterText", ""},
                 {"hideHidden", hide},
                 {"offset", 0},
                 {"limit", std::numeric_limits<std::uint64_t>::max()}};
    // Entries in more replace defaults of the same name, so a call states only what differs.
    args.update(more);
    auto out = o.dispatch("get_browser_page", args);
    EXPECT_TRUE(out) << out.error();
    // EXPECT does not stop the test, so a failed call yields a null value instead of reading a
    // missing result.
    return out ? *out : json();
  };
  auto root = page("", false, false);
  EXPECT_EQ(names_of(root["folders"]),
            (std::vector<std::string>{".cache", "art", "docs", "newdir"}));
  EXPECT_EQ(names_of(root["files"]), (std::vector<std::string>{"a.txt", "Beta.txt", "rootlink"}));
  EXPECT_EQ(root["hidden_folder_count"], 0);
  // The keys are read from last_reply because it keeps the order in which they were sent, which is
  // not alphabetical.
  std::vector<std::string> keys;
  for (auto it = o.last_reply.begin(); it != o.last_reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"folders", "files", "total_file_count", "total_folder_count",
                                      "hidden_file_count", "hidden_folder_count"}));
  // The new folder exists only in the changes; the changed folder counts its changes.
  EXPECT_EQ(root["folders"][3]["status"], "untracked");
  // Hero.png is the only change below art, hence a single count of 1.
  EXPECT_EQ(root["folders"][1]["child_status_counts"],
            json::parse(R"([{"status":"modified","count":1}])"));

  auto hidden = page("", false, true);
  EXPECT_EQ(names_of(hidden["folders"]), (std::vector<std::string>{"art", "docs", "newdir"}));
  // The folder totals describe what is left after hiding: .cache is counted as hidden and the
  // other three as the total.
  EXPECT_EQ(hidden["hidden_folder_count"], 1);
  EXPECT_EQ(hidden["total_folder_count"], 3);
  // Inside a hidden folder its own entries are not hidden.
  EXPECT_EQ(names_of(page(".cache", false, true)["files"]), std::vector<std::string>{"c.txt"});

  // Drill-down: files only; at the root only plain files of the model, below it links too.
  auto drill = page("", true, true, {{"folderSortField", "size"}});
  EXPECT_TRUE(drill["folders"].empty());
  EXPECT_EQ(drill["total_folder_count"], 0);
  EXPECT_EQ(drill["hidden_folder_count"], 0);
  // The two are .cache/c.txt and art/.cache/b.txt: a file counts as hidden when a folder above it
  // is, at the root or deeper.
  EXPECT_EQ(drill["hidden_file_count"], 2);
  EXPECT_EQ(names_of(drill["files"]), (std::vector<std::string>{"a.txt", "Beta.txt", "Hero.png",
                                                                "n.txt", "x.txt", "Zeta.md"}));
  // Hiding is off here, so b.txt from art/.cache is listed as well.
  EXPECT_EQ(names_of(page("art", true, false)["files"]),
            (std::vector<std::string>{"artlink", "b.txt", "Hero.png", "x.txt"}));
  // Drill-down must merge the changes into the files too, not only into folder counts.
  for (const auto& f : drill["files"])
    if (f["name"] == "Hero.png") {
      EXPECT_EQ(f["status"], "modified");
    }

  // The filter ignores case: "PNG" finds Hero.png.
  auto filtered = page("", true, false, {{"filterText", "PNG"}});
  EXPECT_EQ(names_of(filtered["files"]), std::vector<std::string>{"Hero.png"});
  auto far = page("", true, false, {{"offset", 50}, {"limit", 3}});
  EXPECT_TRUE(far["files"].empty());
  // Eight is the six files listed above plus the two that were hidden there. The total does not
  // depend on the offset.
  EXPECT_EQ(far["total_file_count"], 8);
  // Several keys are missing, and the message names drillDown, the first of them.
  EXPECT_TRUE(o.dispatch("get_browser_page", {{"projectId", kIdText}, {"path", ""}})
                  .error()
                  .ends_with("command get_browser_page missing required key drillDown"));
  // Each key that the page helper sends is present here, and the call with an offset of -1 is
  // still refused.
  EXPECT_FALSE(o.dispatch("get_browser_page", {{"projectId", kIdText},
                                               {"path", ""},
                                               {"drillDown", false},
                                               {"folderSortField", ""},
                                               {"folderSortDirection", ""},
                                               {"fileSortField", ""},
                                               {"fileSortDirection", ""},
                                               {"filterText", ""},
                                               {"hideHidden", false},
                                               {"offset", -1},
                                               {"limit", 1}}));

  // While another branch is viewed the page shows the model alone.
  auto project = *lookup_project(*o.state, kId);
  *project->git->git_service()->state()->viewed_branch.write() = "side";
  // side has the same committed tree, so the missing newdir and the empty counts come from leaving
  // out the changes and not from other content.
  auto viewed = page("", false, false);
  EXPECT_EQ(names_of(viewed["folders"]), (std::vector<std::string>{".cache", "art", "docs"}));
  EXPECT_TRUE(viewed["folders"][1]["child_status_counts"].empty());
  auto viewed_art = page("art", true, false);
  // Hero.png was "modified" in the earlier drill-down and has to read "unchanged" now.
  for (const auto& f : viewed_art["files"]) EXPECT_EQ(f["status"], "unchanged");
}

}  // namespace
