#include "qm2-vorn-service/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "qm2-vcs/timeline_codec.hpp"
#include "testing/temp_dir.hpp"

namespace qm2::vorn_service {
namespace {

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);
  return out;
}
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

VornSnapshotItems full_items() {
  VornSnapshotItems v;
  vcs::TreeEntry file;
  file.path = "levels/one.umap";
  v.tree = vcs::from_entries({file});
  v.changes_tree = vcs::from_entries({});
  RepositorySummary summary;
  summary.branch_name = "main";
  summary.branch_id = "0123";
  summary.sync_state = vorn_backend::SyncState::Behind;
  summary.sync_count = 2;
  summary.local_number = 7;
  summary.remote_number = 9;
  summary.merge_recorded = true;
  v.current_branch = summary;
  vcs::BranchInfo main_branch;
  main_branch.name = "main";
  main_branch.is_current = true;
  main_branch.id = "0123";
  vcs::BranchInfo dev;
  dev.name = "dev";
  v.branches = std::vector<vcs::BranchInfo>{main_branch, dev};
  v.pull_state = vcs::PullStateInfo{};
  v.pull_state->commits_to_pull = 3;
  v.lanes = vcs::LaneSets{};
  v.lanes->parent_ref = "main";
  vcs::CommitInfo c;
  c.id = "abc";
  c.message = "first";
  TimelineEntry entry;
  entry.commit = c;
  entry.is_local_only = true;
  vcs::TagInfo tag;
  tag.name = "v1";
  tag.oid = "abc";
  tag.timestamp = 5;
  entry.tags = {tag};
  v.history = std::vector<TimelineEntry>{entry};
  v.remote_heads = {{"main", "ff00"}};
  return v;
}

std::string file_bytes(std::uint32_t version, const VornSnapshotItems& items) {
  return le32(version) + *vcs::encode_record(items);
}

TEST(VornSnapshot, EveryItemReadsBackAndBytesAfterTheRecordAreIgnored) {
  const auto items = full_items();
  auto back = decode_vorn_snapshot(file_bytes(18, items) + "trailing");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, items);
  EXPECT_EQ(back->tree->nodes.size(), items.tree->nodes.size());
  auto empty = decode_vorn_snapshot(file_bytes(18, VornSnapshotItems{}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->tree || empty->branches || empty->history);
}

// A history entry without tags has the bytes that snapshots of this version always held: the
// commit record, the three flags, then a count of 0.
TEST(VornSnapshot, AHistoryEntryKeepsTheBytesOfItsVersion) {
  vcs::CommitInfo c;
  c.id = std::string(64, 'a');
  c.message = "first";
  c.author = "ann";
  c.author_timestamp = -3;
  c.parents = {std::string(64, '0'), std::string(64, 'b')};
  c.author_id = "ann@studio";
  std::string commit;
  vcs::encode(commit, c);
  const std::string earlier = commit + "\x01" + std::string(1, '\0') + "\x01" + le64(0);
  TimelineEntry entry;
  entry.commit = c;
  entry.is_local_only = true;
  entry.is_server_merge = true;
  const auto bytes = vcs::encode_record(std::vector<TimelineEntry>{entry});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, le64(1) + earlier);
  vcs::SnapshotReader r(earlier);
  auto back = vcs::read_timeline_item(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entry);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(VornSnapshot, VersionAndDamageTexts) {
  const std::string deserialize = "vorn snapshot deserialize: ";
  const auto starts = [&](const std::expected<VornSnapshotItems, std::string>& r) {
    return !r && r.error().starts_with(deserialize);
  };
  EXPECT_TRUE(starts(decode_vorn_snapshot("")));
  EXPECT_TRUE(starts(decode_vorn_snapshot(le32(18))));
  EXPECT_EQ(decode_vorn_snapshot(file_bytes(17, full_items())).error(),
            "vorn snapshot version mismatch: got 17, expected 18");
  EXPECT_EQ(decode_vorn_snapshot(file_bytes(19, VornSnapshotItems{})).error(),
            "vorn snapshot version mismatch: got 19, expected 18");
  // Another version whose later bytes do not decode is a decoding failure.
  EXPECT_TRUE(starts(decode_vorn_snapshot(le32(17) + std::string(3, '\x07'))));
  const std::string all_absent(7, '\0');
  // An enumeration index of 5, an optional tag of 2, a boolean of 2.
  std::string branch =
      le32(18) + std::string(2, '\0') + "\x01" + le64(0) + le64(0) + le64(0) + le64(0) + le32(5);
  EXPECT_TRUE(starts(decode_vorn_snapshot(branch)));
  EXPECT_TRUE(starts(decode_vorn_snapshot(le32(18) + "\x02")));
  std::string flag = le32(18) + std::string(2, '\0') + "\x01" + le64(0) + le64(0) + le64(0) +
                     le64(0) + le32(3) + "\x02";
  EXPECT_TRUE(starts(decode_vorn_snapshot(flag)));
  // A text of 2^63 bytes and a list of 2^63 branches fail at once, reserving nothing.
  std::string long_name = le32(18) + std::string(2, '\0') + "\x01" + le64(1ull << 63);
  EXPECT_TRUE(starts(decode_vorn_snapshot(long_name)));
  std::string many = le32(18) + std::string(3, '\0') + "\x01" + le64(1ull << 63);
  auto refused = decode_vorn_snapshot(many);
  ASSERT_TRUE(starts(refused));
  EXPECT_NE(refused.error().find("exceeds"), std::string::npos) << refused.error();
  std::string heads = le32(18) + all_absent + le64(~0ull);
  EXPECT_TRUE(starts(decode_vorn_snapshot(heads)));
  // Text that is not UTF-8.
  std::string bad = le32(18) + std::string(2, '\0') + "\x01" + le64(1) + "\xff";
  EXPECT_TRUE(starts(decode_vorn_snapshot(bad)));
}

TEST(VornSnapshot, TheServiceStateSurvivesACopyAndARestore) {
  const auto items = full_items();
  VornServiceState state("/p");
  restore_vorn_snapshot(state, items);
  EXPECT_TRUE(state.snapshot_loaded);
  auto copied = copy_vorn_snapshot_items(state);
  EXPECT_EQ(copied, items);
  // An all-absent snapshot empties every cell and still marks the state as restored.
  VornServiceState other("/p");
  restore_vorn_snapshot(other, items);
  other.snapshot_loaded = false;
  restore_vorn_snapshot(other, VornSnapshotItems{});
  EXPECT_FALSE(other.tree.is_loaded());
  EXPECT_FALSE(other.history.is_loaded());
  EXPECT_TRUE(other.remote_heads_snapshot().empty());
  EXPECT_TRUE(other.snapshot_loaded);
}

TEST(VornSnapshot, AMissingFileIsAReadFailure) {
  testing_support::TempDir dir;
  auto missing = read_vorn_snapshot(dir / "none.snap");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("vorn snapshot read: ")) << missing.error();
  dir.write("ok.snap", file_bytes(18, full_items()));
  auto ok = read_vorn_snapshot(dir / "ok.snap");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->remote_heads.at("main"), "ff00");
}

// A snapshot of tens of MB (a tree of 60,000 files) is mapped in parts: every byte comes back in
// its place, whatever part holds it, and the items outlive the mapping. Cut short, it is
// refused as damage.
TEST(VornSnapshot, ALargeFileIsReadBackWhole) {
  testing_support::TempDir dir;
  std::vector<vcs::TreeEntry> files;
  for (int i = 0; i < 60'000; ++i) {
    vcs::TreeEntry e;
    e.path = "d" + std::to_string(i % 300) + "/f" + std::to_string(i) + ".txt";
    e.name = "f" + std::to_string(i) + ".txt";
    e.size = static_cast<std::uint64_t>(i);
    e.blob_id = std::string(64, static_cast<char>('0' + i % 10));
    e.absolute_path = "/home/someone/projects/a-large-one/" + e.path;
    files.push_back(std::move(e));
  }
  VornSnapshotItems items = full_items();
  items.tree = vcs::from_entries(files, "/home/someone/projects/a-large-one");
  const std::string bytes = file_bytes(18, items);
  ASSERT_GT(bytes.size(), std::size_t{12} << 20);
  dir.write("big.snap", bytes);
  auto back = read_vorn_snapshot(dir / "big.snap");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, items);
  EXPECT_EQ(back->tree->path_index.size(), items.tree->path_index.size());

  dir.write("big.snap", bytes.substr(0, bytes.size() - (std::size_t{1} << 20)));
  auto cut = read_vorn_snapshot(dir / "big.snap");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("vorn snapshot deserialize: ")) << cut.error();
  EXPECT_EQ(*back, items);
}

// A folder where the file should be is a read failure like any other (its stream size is the
// largest offset, which a buffer of that size once threw on).
TEST(VornSnapshot, AFolderInItsPlaceIsAReadFailure) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "folder.snap");
  auto folder = read_vorn_snapshot(dir / "folder.snap");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "vorn snapshot read: Is a directory");
}

}  // namespace
}  // namespace qm2::vorn_service
