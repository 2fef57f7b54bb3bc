#include "qm2-vcs/snapshot_codec.hpp"

#include <gtest/gtest.h>

namespace qm2::vcs {
namespace {

ArenaTree sample_tree() {
  std::vector<TreeEntry> entries(3);
  entries[0].path = "art";
  entries[0].name = "art";
  entries[0].kind = GitEntryKind::Directory;
  entries[1].path = "art/h.psd";
  entries[1].name = "h.psd";
  entries[1].size = 12;
  entries[1].mtime = -5;
  entries[1].status = TreeFileStatus::conflicted;
  entries[1].blob_id = "abc";
  entries[1].display_name = "Hero";
  entries[1].is_staged = true;
  entries[2].path = "n\\o.txt";  // a backslash in a name survives
  entries[2].name = "n\\o.txt";
  ArenaTree t = from_entries(entries, "/repo");
  t.nodes[1].child_status_counts = {{TreeFileStatus::modified, 3}};
  t.nodes[1].is_partial = true;
  return t;
}

template <class T, class Read>
T round_trip(const T& v, Read read) {
  auto bytes = encode_record(v);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), *encoded_size(v));  // the size pass is the length
  SnapshotReader r(*bytes);
  auto back = read(r);
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message);
  EXPECT_EQ(r.remaining(), 0u);
  return std::move(*back);
}

TEST(SnapshotCodec, RecordsRoundTrip) {
  const ArenaTree t = sample_tree();
  const ArenaTree back = round_trip(t, read_arena_tree);
  EXPECT_EQ(back, t);
  EXPECT_EQ(back.path_index.size(), t.path_index.size());
  // Parents are rebuilt: the stored form has none.
  EXPECT_EQ(node_at(back, "art/h.psd")->parent, 1u);

  LaneSets l;
  l.parent_ref = "main";
  l.branch_names = {{"a", "b"}};
  l.branch_only = {"1", "2"};
  l.parent_walk_base = "3";
  l.pending_count = 4;
  EXPECT_EQ(round_trip(l, read_lane_sets), l);

  const SparseState s{SparseMode::noncone, {"/a/", "!b "}};
  EXPECT_EQ(round_trip(s, read_sparse_state), s);

  RepoInfo info;
  info.branch = "main";
  info.has_conflicts = true;
  info.reserved = 2;
  EXPECT_EQ(round_trip(info, read_repo_info), info);

  ChangesRecord c = empty_changes_record();
  c.tree = sample_tree();
  c.branch = "topic";
  c.is_rebasing = true;
  const ChangesRecord cb = round_trip(c, read_changes_record);
  EXPECT_EQ(cb.tree, c.tree);
  EXPECT_EQ(cb.branch, c.branch);
  EXPECT_TRUE(cb.is_rebasing);

  const ArenaTree empty;
  EXPECT_EQ(*encoded_size(empty), 24u);
  EXPECT_TRUE(round_trip(empty, read_arena_tree).nodes.empty());
}

// More nodes and index entries than any fixed reservation ahead holds: the lists grow past it
// and every value, index entry and parent comes back as it was.
TEST(SnapshotCodec, LargeTreeRoundTrips) {
  std::vector<TreeEntry> entries;
  for (int d = 0; d < 200; ++d) {
    const std::string folder = "d" + std::to_string(d);
    for (int f = 0; f < 100; ++f) {
      TreeEntry e;
      e.name = "f" + std::to_string(f) + ".txt";
      e.path = folder + "/" + e.name;
      e.size = static_cast<std::uint64_t>(d * 100 + f);
      e.mtime = -d;
      e.blob_id = std::string(40, static_cast<char>('a' + f % 6));
      e.absolute_path = "/repo/" + e.path;
      if (f % 7 == 0) e.status = TreeFileStatus::modified;
      if (f % 11 == 0) e.display_name = "Caf\xc3\xa9 " + std::to_string(f);
      entries.push_back(std::move(e));
    }
  }
  const ArenaTree t = from_entries(entries, "/repo");
  ASSERT_EQ(t.nodes.size(), 1u + 200 + 20'000);
  const ArenaTree back = round_trip(t, read_arena_tree);
  EXPECT_EQ(back, t);
  ASSERT_EQ(back.path_index.size(), t.path_index.size());
  for (const auto& [path, index] : t.path_index) {
    auto it = back.path_index.find(path);
    ASSERT_NE(it, back.path_index.end()) << path;
    EXPECT_EQ(it->second, index) << path;
  }
  for (std::size_t i = 0; i < t.nodes.size(); ++i)
    ASSERT_EQ(back.nodes[i].parent, t.nodes[i].parent) << i;
}

TEST(SnapshotCodec, InvalidUtf8IsRefusedByBothPasses) {
  ArenaTree t = sample_tree();
  t.nodes[2].path = "bad\xff";
  EXPECT_EQ(encoded_size(t).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(encode_record(t).error(), "path contains invalid UTF-8 characters");
  SnapshotSink sink;
  EXPECT_FALSE(write_path_list(sink, {"ok", "no\xc3"}).has_value());
}

// Bytes of one small tree, for damaging.
std::string tree_bytes() { return *encode_record(sample_tree()); }

std::size_t offset_of_first_status() {
  // name "" (8), path "" (8), kind (4), children count + 2 (24), size tag (1), mtime tag (1).
  return 8 + 8 + 4 + 8 + 16 + 1 + 1;
}

TEST(SnapshotCodec, DecodeFailures) {
  struct Case {
    const char* what;
    std::string bytes;
    RecordDecodeError::Kind kind;
  };
  std::string status9 = tree_bytes();
  status9.replace(8 + offset_of_first_status(), 4, std::string("\x09\0\0\0", 4));
  std::string bool2 = tree_bytes();
  bool2[8 + offset_of_first_status() + 4] = 2;
  std::string tag2 = tree_bytes();
  tag2[8 + offset_of_first_status() + 6] = 2;
  std::string huge_list("\0\0\0\0\0\x01\0\0abc", 11);  // 2^40 nodes, then three bytes
  std::string cyclic = tree_bytes();
  // Point the root's first child at the root itself.
  cyclic.replace(8 + 8 + 8 + 4 + 8, 8, std::string(8, '\0'));
  std::string bad_text = tree_bytes();
  bad_text.replace(8, 8, std::string("\x01\0\0\0\0\0\0\0", 8));
  bad_text.insert(16, "\xff");
  const Case cases[] = {
      {"status index 9", status9, RecordDecodeError::Kind::InvalidValue},
      {"bool 2", bool2, RecordDecodeError::Kind::InvalidBool},
      {"option tag 2", tag2, RecordDecodeError::Kind::InvalidTag},
      {"count 2^40", huge_list, RecordDecodeError::Kind::UnexpectedEnd},
      {"truncated", tree_bytes().substr(0, 40), RecordDecodeError::Kind::UnexpectedEnd},
      {"not a tree", cyclic, RecordDecodeError::Kind::InvalidValue},
      {"text not UTF-8", bad_text, RecordDecodeError::Kind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    SnapshotReader r(c.bytes);
    auto t = read_arena_tree(r);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_EQ(t.error().kind, c.kind) << c.what << ": " << t.error().message;
  }
  SnapshotReader short_node(std::string(100, '\0'));
  auto n = read_tree_node(short_node, 13);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "invalid length 13, expected struct TreeNode with 19 elements");
}

TEST(SnapshotCodec, NodeWithFourteenFieldsTakesDefaults) {
  TreeNode node;
  node.name = "x";
  node.has_subfolders = true;
  std::string bytes = *encode_record(node);
  bytes.resize(bytes.size() - (1 + 1 + 1 + 8 + 1));  // drop fields 15 to 19
  SnapshotReader r(bytes);
  auto back = read_tree_node(r, 14);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "x");
  EXPECT_FALSE(back->has_subfolders);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(SnapshotCodec, DuplicatePathInIndexLastWins) {
  std::string bytes;
  SnapshotSink sink(bytes);
  TreeNode root;
  root.kind = GitEntryKind::Directory;
  root.children = {1};
  TreeNode leaf;
  leaf.path = "a";
  sink.u64(2);
  ASSERT_TRUE(write_record(sink, root).has_value());
  ASSERT_TRUE(write_record(sink, leaf).has_value());
  sink.u64(2);
  ASSERT_TRUE(sink.path("a").has_value());
  sink.u64(0);
  ASSERT_TRUE(sink.path("a").has_value());
  sink.u64(1);
  sink.u64(0);
  SnapshotReader r(bytes);
  auto t = read_arena_tree(r);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->path_index.at("a"), 1u);
}

}  // namespace
}  // namespace qm2::vcs
