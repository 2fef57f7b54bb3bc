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

// 200 folders of 100 files, with sizes, times, ids, statuses and some non-ASCII names.
ArenaTree large_tree() {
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
  return from_entries(entries, "/repo");
}

// More nodes and index entries than any fixed reservation ahead holds: the lists grow past it
// and every value, index entry and parent comes back as it was.
TEST(SnapshotCodec, LargeTreeRoundTrips) {
  const ArenaTree t = large_tree();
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

// A stored tree in its pieces (each node's bytes, the index entries, the root), to damage one.
struct StoredTree {
  std::vector<std::string> nodes;
  std::vector<std::pair<std::string, std::uint64_t>> index;
  std::uint64_t root = 0;

  explicit StoredTree(const ArenaTree& t) : root(t.root) {
    for (const TreeNode& n : t.nodes) nodes.push_back(*encode_record(n));
    for (const auto& [path, node] : t.path_index) index.emplace_back(std::string(path), node);
  }
  // Where node `i`'s bytes start in joined().
  std::size_t offset_of(std::size_t i) const {
    std::size_t at = 8;
    for (std::size_t k = 0; k < i; ++k) at += nodes[k].size();
    return at;
  }
  std::string joined() const {
    std::string out;
    SnapshotSink sink(out);
    sink.u64(nodes.size());
    for (const auto& n : nodes) sink.bytes(n);
    sink.u64(index.size());
    for (const auto& [path, node] : index) {
      sink.u64(path.size());  // written raw: a damaged path is not refused here
      sink.bytes(path);
      sink.u64(node);
    }
    sink.u64(root);
    return out;
  }
};

// Where a file node's status lies in its own bytes: after its name, path, kind, empty children
// list and both present numbers.
std::size_t status_offset(const TreeNode& n) {
  return 8 + n.name.size() + 8 + n.path.size() + 4 + 8 + 9 + 9;
}

std::string le64(std::uint64_t v) {
  std::string out;
  SnapshotSink(out).u64(v);
  return out;
}

// A large tree is decoded in parts at once; a damaged one is refused with the fault a reading
// from the front meets first, whatever part holds it, and a later fault does not hide it.
TEST(SnapshotCodec, LargeTreeDamageNamesTheFirstFault) {
  const ArenaTree t = large_tree();
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < t.nodes.size(); ++i)
    if (t.nodes[i].kind == GitEntryKind::File && t.nodes[i].size) files.push_back(i);
  ASSERT_GT(files.size(), 19'000u);
  const std::size_t early = files[3000], late = files[15000], last = files[19000];
  const StoredTree clean(t);

  struct Case {
    const char* what;
    std::string bytes;
    RecordDecodeError::Kind kind;
    std::string message;  // checked when not empty
  };
  std::vector<Case> cases;
  {
    StoredTree s = clean;
    s.nodes[early][status_offset(t.nodes[early]) + 4] = 2;  // is_binary
    std::string bytes = s.joined();
    bytes.resize(s.offset_of(late) + 20);  // and cut inside a later node
    cases.push_back({"bool 2, then the end", bytes, RecordDecodeError::Kind::InvalidBool, ""});
  }
  {
    StoredTree s = clean;
    s.nodes[late].replace(status_offset(t.nodes[late]), 4, std::string("\x09\0\0\0", 4));
    s.nodes[last][status_offset(t.nodes[last]) + 6] = 2;  // the id's option tag
    cases.push_back({"status 9, then tag 2", s.joined(), RecordDecodeError::Kind::InvalidValue,
                     "invalid variant index 9, expected one of 9 cases"});
  }
  {
    StoredTree s = clean;
    s.nodes[last][status_offset(t.nodes[last]) + 6] = 2;
    cases.push_back({"tag 2 near the end", s.joined(), RecordDecodeError::Kind::InvalidTag, ""});
  }
  cases.push_back({"cut inside a node", clean.joined().substr(0, clean.offset_of(late) + 20),
                   RecordDecodeError::Kind::UnexpectedEnd, ""});
  {
    StoredTree s = clean;
    const std::size_t count_at = 8 + t.nodes[late].name.size() + 8 + t.nodes[late].path.size() + 4;
    s.nodes[late].replace(count_at, 8, le64(std::uint64_t{1} << 40));
    const std::string bytes = s.joined();
    const std::size_t left = bytes.size() - (s.offset_of(late) + count_at + 8);
    cases.push_back({"children count 2^40", bytes, RecordDecodeError::Kind::UnexpectedEnd,
                     "count 1099511627776 exceeds the " + std::to_string(left) + " bytes left"});
  }
  {
    StoredTree s = clean;
    s.index[7000].first = "d1/\xff";
    cases.push_back({"index path not UTF-8", s.joined(), RecordDecodeError::Kind::InvalidUtf8, ""});
  }
  {
    StoredTree s = clean;
    s.index[7000].second = 99'999;
    cases.push_back({"index past the nodes", s.joined(), RecordDecodeError::Kind::InvalidValue,
                     "tree path index names node 99999 of 20201"});
  }
  {
    StoredTree s = clean;
    // The root lists its second folder where its first was: one node twice, one nobody's.
    const std::size_t first = 8 + t.nodes[0].name.size() + 8 + t.nodes[0].path.size() + 4 + 8;
    s.nodes[0].replace(first + 8, 8, s.nodes[0].substr(first, 8));
    cases.push_back({"a folder listed twice", s.joined(), RecordDecodeError::Kind::InvalidValue,
                     "tree children do not form one tree from its root"});
  }
  for (const auto& c : cases) {
    SnapshotReader r(c.bytes);
    auto back = read_arena_tree(r);
    ASSERT_FALSE(back.has_value()) << c.what;
    EXPECT_EQ(back.error().kind, c.kind) << c.what << ": " << back.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(back.error().message, c.message) << c.what;
    }
  }

  // A repeated index path: the later entry's node wins and the count of entries stays.
  StoredTree repeated = clean;
  const auto [path, node] = repeated.index[5];
  repeated.index.emplace_back(path, repeated.index[6].second);
  const std::string bytes = repeated.joined() + "tail";
  SnapshotReader r(bytes);
  auto back = read_arena_tree(r);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->path_index.size(), t.path_index.size());
  EXPECT_EQ(back->path_index.at(path), repeated.index[6].second);
  EXPECT_NE(node, repeated.index[6].second);
  EXPECT_EQ(r.remaining(), 4u) << "the bytes after the tree are left to the next record";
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
