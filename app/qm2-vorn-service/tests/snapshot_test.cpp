#include "qm2-vorn-service/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstring>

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
  v.current_branch =
      VornBranchInfo{"main", "0123", 7, 9, {VornSyncState::Kind::Behind, 2}, true, false};
  v.branches = std::vector<VornBranchInfo>{
      *v.current_branch,
      VornBranchInfo{"dev", "4567", 1, 1, {VornSyncState::Kind::Diverged, 0}, false, true}};
  v.pull_state = vcs::PullStateInfo{};
  v.pull_state->commits_to_pull = 3;
  v.lanes = vcs::LaneSets{};
  v.lanes->parent_ref = "main";
  vcs::CommitInfo c;
  c.id = "abc";
  c.message = "first";
  v.history = std::vector<vcs::CommitInfo>{c};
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

}  // namespace
}  // namespace qm2::vorn_service
