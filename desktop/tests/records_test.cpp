/*
 * Checks the hand-written JSON writers, which append a record's text to a string, against exact
 * expected text, so that key order, nulls and number forms are fixed along with the values. Where
 * only the content matters, the text is parsed first and compared as a value. The commit file page
 * can also be built directly as a JSON value, and that path is held to the parsed output of its
 * writer. The last test covers the opposite direction, reading a word from JSON as its position in
 * a list.
 */
#include <gtest/gtest.h>

#include "desktop/records.hpp"

namespace {

using namespace desktop;
using nlohmann::json;

// Starts a writer on an empty string, so the result is that writer's output and nothing else.
template <class F>
std::string written(F f) {
  std::string out;
  f(out);
  return out;
}

TEST(Records, TimelineCommitsWithAndWithoutTags) {
  TimelineCommit plain;
  plain.commit.id = "c1";
  plain.commit.message = "m \"q\"";
  plain.commit.parents = {"p1", "p2"};
  plain.commit.author_timestamp = -5;
  // Copied before the tag is added, so `plain` stays the record without tags.
  TimelineCommit tagged = plain;
  tagged.is_local_only = true;
  tagged.tags.push_back({"v1", "abc", true, "note", std::nullopt, "t@x", 42});
  EXPECT_EQ(
      written([&](std::string& o) { write_timeline_commits(o, {plain}); }),
      R"([{"commit":{"id":"c1","message":"m \"q\"","author":"","author_email":"","author_timestamp":-5,"committer":"","committer_email":"","committer_timestamp":0,"parents":["p1","p2"],"author_id":null,"branch":null},"is_local_only":false,"is_remote_only":false,"is_server_merge":false,"tags":[]}])");
  auto two = json::parse(written([&](std::string& o) {
    write_timeline_commits(o, {plain, tagged});
  }));
  // The default nlohmann::json sorts its keys, so this text is alphabetical; the order in which
  // the writer puts them is not what is checked here.
  EXPECT_EQ(
      two[1]["tags"][0].dump(),
      R"({"annotation":"note","is_annotated":true,"name":"v1","oid":"abc","tagger":null,"tagger_email":"t@x","timestamp":42})");
  EXPECT_EQ(written([](std::string& o) { write_timeline_commits(o, {}); }), "[]");
}

TEST(Records, StashChangedFilesAndLanes) {
  EXPECT_EQ(written([](std::string& o) {
              write_stash_entries(o, {{3, "wip", std::nullopt, "ab", -1}});
            }),
            R"([{"index":3,"message":"wip","branch":null,"parent_sha":"ab","timestamp":-1}])");
  ChangedFileEntry e;
  e.path = "a/b.png";
  e.old_path = "a.png";
  e.status = "renamed";
  // The largest 32-bit unsigned value, which would come out as -1 if it passed through a signed
  // 32-bit type.
  e.additions = 4294967295u;
  EXPECT_EQ(
      written([&](std::string& o) { write_changed_file_entries(o, {e}); }),
      R"([{"path":"a/b.png","old_path":"a.png","status":"renamed","additions":4294967295,"deletions":0,"is_binary":false,"thumbnail_key":null,"display_name":null,"object_class":null,"is_sparse":false}])");
  // Missing lanes are written as null, unlike lanes that are present but empty, which give the
  // full object below.
  EXPECT_EQ(written([](std::string& o) { write_lane_sets(o, std::nullopt); }), "null");
  LaneSets lanes;
  lanes.branch_names = {{"b", "main"}};
  lanes.parent_ref = "origin/main";
  EXPECT_EQ(
      written([&](std::string& o) { write_lane_sets(o, lanes); }),
      R"({"branch_id":null,"parent_id":null,"pending_count":0,"branch_names":{"b":"main"},"branch_only":[],"parent_only":[],"parent_ref":"origin/main","truncated":false,"parent_merged":[],"parent_walk_base":null,"behind_only":false})");
}

// The page value is the parsed text, member for member and type for type, whatever bytes the
// texts hold.
TEST(Records, CommitFilePageValueEqualsItsParsedText) {
  // Mixes characters JSON must escape, valid multi-byte UTF-8 and bytes that are not valid UTF-8.
  // The text with a NUL is given its length, 6, because a plain C string would end at the NUL.
  const std::vector<std::string> texts = {"a/b.png",
                                          "q\"uo\\te/\t\n\x01.txt",
                                          "caf\xc3\xa9/\xe2\x82\xac.txt",
                                          "bad\xff.txt",
                                          "cut\xe2\x82",
                                          "sur\xed\xa0\x80gate",
                                          "over\xc0\xaf",
                                          std::string("nul\0in", 6),
                                          ""};
  std::vector<ChangedFileEntry> entries;
  // The remainders vary which optional fields are set and shift the texts through the fields.
  // Entry 0 has no old path but has a thumbnail, a display name and an object class; entry 1 has
  // an old path and a display name but neither of the others; entry 2 has no display name.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ChangedFileEntry e;
    e.path = texts[i];
    e.status = i % 2 ? "renamed" : texts[(i + 1) % texts.size()];
    if (i % 2) e.old_path = texts[(i + 2) % texts.size()];
    e.additions = i == 0 ? 4294967295u : static_cast<std::uint32_t>(i);
    e.deletions = static_cast<std::uint32_t>(i * 7);
    e.is_binary = i % 3 == 0;
    if (i % 3 != 1) e.thumbnail_key = "blob:" + texts[(i + 3) % texts.size()];
    if (i % 4 != 2) e.display_name = texts[(i + 4) % texts.size()];
    if (i % 2 == 0) e.object_class = texts[(i + 5) % texts.size()];
    e.is_sparse = i % 4 == 1;
    entries.push_back(e);
  }
  // An empty page, the largest 64-bit total, a single entry, and nine entries with a total of 99:
  // the total is independent of how many entries the page holds.
  for (const CommitFilePage& page :
       {CommitFilePage{{}, 0}, CommitFilePage{{}, 18446744073709551615ull},
        CommitFilePage{{entries[0]}, 1}, CommitFilePage{entries, 99}}) {
    SCOPED_TRACE(page.entries.size());
    // The ordered JSON type keeps keys as written, so the dumps compared below also reveal a
    // difference in key order.
    const auto parsed = nlohmann::ordered_json::parse(
        written([&](std::string& o) { write_commit_file_page(o, page); }));
    const auto built = commit_file_page_json(page);
    EXPECT_EQ(built, parsed);
    // By default dump() throws on text that is not valid UTF-8, so the built value must already
    // have had its bad bytes replaced, and in the same way as the writer does it.
    EXPECT_EQ(built.dump(), parsed.dump());
    ASSERT_EQ(built["entries"].size(), parsed["entries"].size());
    // Equality treats a signed and an unsigned number of the same value as equal, so the types
    // need a comparison of their own.
    for (std::size_t i = 0; i < built["entries"].size(); ++i)
      for (const auto& [k, v] : parsed["entries"][i].items())
        EXPECT_EQ(built["entries"][i][k].type(), v.type()) << k;
    EXPECT_EQ(built["total_count"].type(), parsed["total_count"].type());
    // By address, with and without marks that differ from the entries' own.
    std::vector<const ChangedFileEntry*> held;
    std::vector<bool> marks;
    CommitFilePage marked = page;
    // Each mark is the opposite of its entry's own flag, so ignoring the marks would show in every
    // entry. `held` points into `page`, whose entries stay in place meanwhile.
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
      held.push_back(&page.entries[i]);
      marks.push_back(!page.entries[i].is_sparse);
      marked.entries[i].is_sparse = marks[i];
    }
    EXPECT_EQ(commit_file_page_json(held, page.total_count).dump(), parsed.dump());
    // The marks go by position and take the place of the entries' flags; the expected text comes
    // from `marked`, a copy with those flags changed.
    EXPECT_EQ(commit_file_page_json(held, page.total_count, &marks).dump(),
              nlohmann::ordered_json::parse(
                  written([&](std::string& o) { write_commit_file_page(o, marked); }))
                  .dump());
  }
}

TEST(Records, ProjectFieldWriters) {
  // The object is opened by hand because these writers add single members. Their last argument
  // tells whether the member is the first: false puts a comma in front, true does not.
  std::string out = "{";
  out += R"("name":"p")";
  write_vcs_type_field(out, std::nullopt, false);
  // The id is given in upper case and written in lower case.
  write_optional_uuid_field(out, "server_project_id",
                            *facilities::text::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                            false);
  write_optional_uuid_field(out, "workspace_id", std::nullopt, false);
  out += "}";
  EXPECT_EQ(
      out,
      R"({"name":"p","vcs_type":null,"server_project_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workspace_id":null})");
  std::string first;
  write_vcs_type_field(first, qm2::core::VcsType::Vorn, true);
  EXPECT_EQ(first, R"("vcs_type":"vorn")");
}

TEST(Records, TreeNodeKeepsEveryKey) {
  TreeNode leaf;
  leaf.name = "a.txt";
  leaf.path = "d/a.txt";
  leaf.mtime = -7;
  EXPECT_EQ(
      written([&](std::string& o) { write_tree_node(o, leaf); }),
      R"({"name":"a.txt","path":"d/a.txt","kind":"File","children":[],"size":null,"mtime":-7,"status":"unchanged","is_binary":false,"is_lfs":false,"blob_id":null,"thumbnail_key":null,"absolute_path":null,"display_name":null,"object_class":null,"has_subfolders":false,"is_sparse":false,"is_partial":false,"child_status_counts":[],"is_staged":false})");
  TreeNode dir;
  dir.kind = qm2::vcs::GitEntryKind::Directory;
  // Children are numbers and are written as such, not as nested nodes.
  dir.children = {1, 2};
  dir.child_status_counts = {{qm2::vcs::TreeFileStatus::conflicted, 3}};
  auto j = json::parse(written([&](std::string& o) { write_tree_node(o, dir); }));
  EXPECT_EQ(j["kind"], "Directory");
  EXPECT_EQ(j["children"], json({1, 2}));
  EXPECT_EQ(j["child_status_counts"][0].dump(), R"({"count":3,"status":"conflicted"})");
  // As many keys as the leaf's text above has: a directory neither adds nor drops a member.
  EXPECT_EQ(j.size(), 19u);
}

TEST(Records, SettingsPagesContentAndSpine) {
  EXPECT_EQ(
      written([](std::string& o) { write_project_settings(o, {}); }),
      R"({"pull_merge_operation":null,"fsmonitor":null,"default_branch":null,"vorn_default_branch":null})");
  EXPECT_EQ(
      written([](std::string& o) {
        // An explicit false is written as false, while a setting that is absent is written as
        // null.
        write_project_settings(o, {PullMergeOperation::RebaseIfPossible, false, "main", {}});
      }),
      R"({"pull_merge_operation":"rebase_if_possible","fsmonitor":false,"default_branch":"main","vorn_default_branch":null})");
  // A page without entries still reports its total, here 12.
  EXPECT_EQ(written([](std::string& o) {
              write_commit_file_page(o, {{}, 12});
            }),
            R"({"entries":[],"total_count":12})");
  EXPECT_EQ(written([](std::string& o) {
              write_file_content(o, {std::nullopt, true, 9});
            }),
            R"({"content":null,"is_binary":true,"size":9})");
  EXPECT_EQ(
      written([](std::string& o) {
        write_commit_file_tree(o, {{{"d", "a/d", 2, {{"modified", 2}}}}, {}});
      }),
      R"({"folders":[{"name":"d","path":"a/d","file_count":2,"status_counts":[{"status":"modified","count":2}]}],"files":[]})");
  EXPECT_EQ(
      written([](std::string& o) {
        write_spine_preparation(o, {{{"s.skel", "s.atlas", {"s.png"}}}, "4.1", true});
      }),
      R"({"skeletons":[{"skel_path":"s.skel","atlas_path":"s.atlas","page_paths":["s.png"]}],"export_version":"4.1","spine_installed":true})");
}

// read_word returns the position of the word in its list, counted from zero, or a message naming
// the words that are accepted.
TEST(Records, WordEnumerations) {
  EXPECT_EQ(read_word("Incoming", kConflictSideWords).value(), 1u);
  // Case matters: "current" is not "Current".
  EXPECT_EQ(read_word("current", kConflictSideWords).error(),
            "unknown variant `current`, expected `Current` or `Incoming`");
  EXPECT_EQ(read_word("keep_original", kRestoreModeWords).error(),
            "unknown variant `keep_original`, expected `overwrite` or `keepOriginal`");
  // With three words the message changes from "`a` or `b`" to "one of" and a list.
  EXPECT_EQ(read_word("x", kAutoClearCacheWords).error(),
            "unknown variant `x`, expected one of `always`, `older_than_one_week`, `never`");
  // A value that is not a string is refused for its type, before any word is compared.
  EXPECT_EQ(read_word(json{{"local", 1}}, kTimelineSectionWords).error(),
            "invalid type: map, expected variant identifier");
  EXPECT_EQ(read_word("rebase", kPullMergeOperationWords).value(), 1u);
}

}  // namespace
