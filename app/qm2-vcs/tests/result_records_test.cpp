/*
 * Pins the two stored forms of the result records: JSON, compared as exact text, and a binary
 * layout, checked by size, by bytes at computed offsets and by reading it back. A decoder takes a
 * string view and moves it past the record it read, so records can follow one another in one
 * buffer. Damaged copies of good bytes then show which error is reported.
 */
#include "qm2-vcs/result_records.hpp"

#include <gtest/gtest.h>

namespace qm2::vcs {
namespace {

TEST(ResultRecords, JsonKeysInOrderWithNulls) {
  // Nothing but the name is set, so every optional must appear as null and not be left out.
  BranchInfo b;
  b.name = "main";
  EXPECT_EQ(
      to_json(b).dump(),
      R"({"name":"main","is_current":false,"is_remote":false,"upstream":null,"ahead":null,"behind":null,)"
      R"("last_commit_date":null,"last_commit_email":null,"last_commit_name":null,"is_merged_to_current":false,)"
      R"("id":null,"head":null,"out_of_sync":null,"worktree_path":null})");
  PullStateInfo p;
  // JSON stores the strategy by name, while the binary form below stores it as a number.
  p.recommended_strategy = PullStrategy::RebaseIfPossible;
  EXPECT_EQ(
      to_json(p).dump(),
      R"({"commits_to_pull":0,"commits_to_push":0,"files_to_pull":[],"files_to_push":[],"conflicting_paths":[],)"
      R"("has_conflicting_pending_changes":false,"recommended_strategy":"RebaseIfPossible","timed_out":false})");
  CommitInfo c;
  c.id = "abc";
  c.author_timestamp = -5;
  c.parents = {"p1", "p2"};
  EXPECT_EQ(
      to_json(c).dump(),
      R"({"id":"abc","message":"","author":"","author_email":"","author_timestamp":-5,"committer":"",)"
      R"("committer_email":"","committer_timestamp":0,"parents":["p1","p2"],"author_id":null,"branch":null})");
}

TEST(ResultRecords, StashFolderAndConflictJson) {
  struct Case {
    nlohmann::ordered_json got;
    std::string want;
  };
  const Case cases[] = {
      {to_json(StashEntry{2, "fix", "main", "abc", -1}),
       R"({"index":2,"message":"fix","branch":"main","parent_sha":"abc","timestamp":-1})"},
      // A stash made without a branch: "branch" is null, never left out.
      {to_json(StashEntry{0, "m", std::nullopt, "", 0}),
       R"({"index":0,"message":"m","branch":null,"parent_sha":"","timestamp":0})"},
      {to_json(FolderSummary{"art", "assets/art", 3, {{"modified", 2}, {"added", 1}}}),
       R"({"name":"art","path":"assets/art","file_count":3,"status_counts":)"
       R"([{"status":"modified","count":2},{"status":"added","count":1}]})"},
      {to_json(FolderSummary{}), R"({"name":"","path":"","file_count":0,"status_counts":[]})"},
      {to_json(ConflictMetadataMap{}), "{}"},
      {to_json(ConflictMetadataMap{{"a.psd", {"k", std::nullopt, "Hero"}}}),
       R"({"a.psd":{"thumbnail_key":"k","object_class":null,"display_name":"Hero"}})"},
      // Git's bytes that are not UTF-8 are replaced rather than making the dump throw.
      {to_json(StashEntry{1, "bad\xff", "b\xfe", "", 0}),
       "{\"index\":1,\"message\":\"bad\xef\xbf\xbd\",\"branch\":\"b\xef\xbf\xbd\","
       "\"parent_sha\":\"\",\"timestamp\":0}"},
      {to_json(ConflictMetadataMap{{"x\xff.psd", {}}}),
       "{\"x\xef\xbf\xbd.psd\":{\"thumbnail_key\":null,\"object_class\":null,"
       "\"display_name\":null}}"},
  };
  // The dump is compared as text, so key order and the replacement of bad bytes are checked as
  // well.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

TEST(ResultRecords, BinaryRoundTripsAndLayout) {
  PullStateInfo p{3, 4, {"a"}, {}, {"c", "d"}, true, PullStrategy::RebaseIfPossible, true};
  std::string bytes;
  encode(bytes, p);
  // counts 16, lists (8+9) + 8 + (8+9+9), flag 1, strategy 4, flag 1
  EXPECT_EQ(bytes.size(), 73u);
  // The last five bytes are the strategy and the `timed_out` flag; RebaseIfPossible is 2, stored
  // in four bytes with the lowest first.
  EXPECT_EQ(bytes.substr(bytes.size() - 5, 4), std::string("\x02\0\0\0", 4));
  std::string_view in = bytes;
  EXPECT_EQ(decode_pull_state(in), p);
  EXPECT_TRUE(in.empty());

  BranchInfo b{"feature", true, false, "origin/feature", 1,   std::nullopt, -7,
               "e@x",     "n",  true,  std::nullopt,     "h", false,        "/w"};
  CommitInfo c{"id", "msg\n\nbody\n", "A", "a@x", -1, "C", "c@x", 2, {"p"}, std::nullopt, "main"};
  // The two records lie back to back with no separator, so decode_branch must stop exactly where
  // the commit begins.
  std::string both;
  encode(both, b);
  encode(both, c);
  std::string_view rest = both;
  EXPECT_EQ(decode_branch(rest), b);
  EXPECT_EQ(decode_commit(rest), c);
  EXPECT_TRUE(rest.empty());

  std::string empty_list;
  encode(empty_list, CommitInfo{});
  // In an empty commit four text lengths take 32 bytes, a timestamp 8, two more lengths 16 and a
  // timestamp 8, so the count of parents starts at byte 64.
  EXPECT_EQ(empty_list.substr(4 * 8 + 8 + 2 * 8 + 8, 8), std::string(8, '\0'));
}

TEST(ResultRecords, BinaryReadsRefuseBadBytesWhole) {
  BranchInfo b;
  b.name = "x";
  std::string good;
  encode(good, b);
  struct Case {
    std::string bytes;
    RecordDecodeError::Kind kind;
  };
  std::string bad_tag = good;
  // The name takes 8 bytes of length and 1 of text, then two flags follow, which puts the tag at
  // byte 11.
  bad_tag[8 + 1 + 2] = 2;  // the upstream's tag
  std::string bad_bool = good;
  // Byte 9 is `is_current`, the first flag after the name; a flag other than 0 or 1 is refused.
  bad_bool[8 + 1] = 7;
  std::string bad_utf8 = good;
  // Byte 8 is the name's single character; its length stays 1, so the text itself is what fails.
  bad_utf8[8] = '\xFF';
  const Case cases[] = {
      {bad_tag, RecordDecodeError::Kind::InvalidTag},
      {bad_bool, RecordDecodeError::Kind::InvalidBool},
      {bad_utf8, RecordDecodeError::Kind::InvalidUtf8},
      {good.substr(0, good.size() - 1), RecordDecodeError::Kind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    // The decoder gets this view and not the bytes, so an unchanged size shows that a failure
    // leaves the caller's position alone.
    std::string_view in = c.bytes;
    auto r = decode_branch(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(in.size(), c.bytes.size()) << "a failed read consumes nothing";
  }
  PullStateInfo p;
  std::string ps;
  encode(ps, p);
  // The strategy's lowest byte; 0 to 2 are valid, so 3 is the first index out of range.
  ps[ps.size() - 5] = 3;
  std::string_view in = ps;
  auto r = decode_pull_state(in);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("variant index 0 <= i < 3"), std::string::npos);
  // A count of 2^60 texts with no bytes behind it fails without reserving them.
  std::string huge(8, '\0');
  // The lowest byte comes first, so byte 7 is the highest: 0x10 there is 16 * 2^56 = 2^60.
  huge[7] = 0x10;
  std::string commit;
  encode(commit, CommitInfo{});
  // Overwrites the count of parents at byte 64 and keeps the record's length, so the count is the
  // sole damage.
  commit.replace(4 * 8 + 8 + 2 * 8 + 8, 8, huge);
  std::string_view ci = commit;
  EXPECT_FALSE(decode_commit(ci));
}

}  // namespace
}  // namespace qm2::vcs
