/*
 * Checks how blocks of 512 state nodes hand out and take back slots, keep node names, and are
 * converted from older formats. A block pairs a fixed-size image, made of a 128-byte header and
 * 96-byte nodes, with a separate name buffer that the nodes point into by offset and length. Most
 * conversion tests share a folder of old files and a manifest of expected values, produced once
 * per suite by run_old_state_writer. The last tests cover the handling of names: lowercase
 * hashing, validity rules, storing, compaction and path joining.
 */
#include "vorn-revision/node/node_block.hpp"

#include <gtest/gtest.h>

#include "node_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {
namespace {

// The name buffer starts empty, so a test that needs names adds them. With block_zero set, slot 0
// already belongs to the root.
NodeBlockData empty_block(bool block_zero) {
  return NodeBlockData{new_empty_node_block_image(block_zero), {}};
}

TEST(NodeBlockSlots, HandOutFreeAndReuse) {
  auto b0 = empty_block(true);
  EXPECT_EQ(block_take_slot(b0, true, nullptr), 1u);  // slot 0 is the root
  auto b1 = empty_block(false);
  EXPECT_EQ(block_take_slot(b1, false, nullptr), 0u);
  EXPECT_TRUE(b1.modified);

  auto b = empty_block(false);
  // Takes slots 0 to 11, so 12 is the next one never used.
  for (int i = 0; i < 12; ++i) block_take_slot(b, false, nullptr);
  block_free_slot(b, 5, false);
  block_free_slot(b, 9, false);
  const auto& h = b.image->header;
  // The free list is last in, first out and linked through sibling: the head is 9, node 9 points
  // to 5, and 5 ends the list.
  EXPECT_EQ(h.free_head, 9u);
  EXPECT_EQ(b.image->nodes[9].sibling, 5u);
  EXPECT_EQ(b.image->nodes[5].sibling, kNoNode);
  EXPECT_EQ(h.free_count, 2u);
  EXPECT_EQ(b.image->nodes[9].flags, node_flags::Discarded);
  EXPECT_NE(h.flags & kBlockSlotFreed, 0u);
  b.image->nodes[9].name_length = 77;  // a reused slot is handed out zeroed
  EXPECT_EQ(block_take_slot(b, false, nullptr), 9u);
  EXPECT_EQ(b.image->nodes[9], StateNode{});
  EXPECT_EQ(block_take_slot(b, false, nullptr), 5u);
  // With the free list used up, slots come from the unused part of the block again.
  EXPECT_EQ(block_take_slot(b, false, nullptr), 12u);
}

TEST(NodeBlockSlots, FullBlockAndReset) {
  auto b = empty_block(false);
  for (std::uint32_t i = 0; i < kNodesPerBlock; ++i)
    ASSERT_EQ(block_take_slot(b, false, nullptr), i);
  EXPECT_EQ(block_take_slot(b, false, nullptr), kNoNode);
  EXPECT_TRUE(block_is_full(b.image->header));
  // Freeing a slot in a full block raises became_non_full, the sign that the block can hand out
  // slots again.
  block_free_slot(b, 100, false);
  EXPECT_TRUE(b.became_non_full);

  auto z = empty_block(true);
  std::uint32_t s = block_take_slot(z, true, nullptr);
  block_free_slot(z, s, true);  // the last handed-out node of block 0
  // Only the root is left, so the used count drops back to 1. The slot stays off the free list,
  // since it would otherwise be both listed as free and counted as never used, and could be handed
  // out twice.
  EXPECT_EQ(z.image->header.used_slots, 1u);
  EXPECT_EQ(z.image->header.free_count, 0u);

  // A damaged block 0 whose used_slots is 0 never hands out the root's slot.
  auto d = empty_block(true);
  d.image->header.used_slots = 0;
  EXPECT_EQ(block_take_slot(d, true, nullptr), 1u);
}

TEST(NodeBlockSlots, DamagedHeadersAreRefused) {
  // A block has 512 slots, so 512 used means full and 513 cannot be; more free than used is
  // refused as well. The head must be below 512, not below the used count, which is why 511 passes
  // with ten used. With nothing free the head is not judged, so 9999 passes.
  struct Case {
    std::uint32_t used, free_count, free_head;
    bool ok;
  } cases[] = {{512, 0, 0, true},  {513, 0, 0, false},  {10, 11, 0, false},
               {10, 1, 511, true}, {10, 1, 512, false}, {10, 0, 9999, true}};
  for (const auto& c : cases) {
    NodeBlockHeader h;
    h.used_slots = c.used;
    h.free_count = c.free_count;
    h.free_head = c.free_head;
    EXPECT_EQ(check_node_block_header(h).has_value(), c.ok)
        << c.used << " " << c.free_count << " " << c.free_head;
  }
}

TEST(NodeBlockFormat, ImageRoundTripsAndEmptyBlock) {
  auto image = new_empty_node_block_image(false);
  EXPECT_EQ(image->header.next_free_block, kNoNode);
  EXPECT_EQ(image->header.version, 1u);
  image->nodes[3].name_hash = 0x0102030405060708;
  image->nodes[3].address[47] = 9;
  auto bytes = image->bytes();
  // 128 + 512 * 96 = 49280, so there is no padding between or behind the nodes.
  ASSERT_EQ(bytes.size(), 49'280u);
  // Offsets of the stored layout.
  EXPECT_EQ(bytes[16], 0xFF);
  EXPECT_EQ(bytes[20], 1);
  // Node 3 starts at 128 + 96 * 3 = 416. Its name hash begins 32 bytes in, lowest byte first, and
  // its 48-byte address fills bytes 48 to 95, the end of the node.
  EXPECT_EQ(bytes[128 + 96 * 3 + 32], 0x08);
  EXPECT_EQ(bytes[128 + 96 * 3 + 95], 9);
  auto copy = allocate_zeroed_node_block_image();
  // A plain byte copy must restore the image, so the order and size of the struct fields are part
  // of the stored format and cannot change without a conversion.
  std::memcpy(copy->mutable_bytes().data(), bytes.data(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), copy->bytes().begin()));
}

TEST(NodeBlockConvert, V2FlagWords) {
  // One 32-bit word is split into flags and mode. In the last case the high bits move down by
  // twelve, from 0x00430000 to 0x430. In 0x8010 the upper bit becomes flag 0x8 the same way, while
  // 0x10 turns into mode 1. The first case also loses its child.
  struct Case {
    std::uint32_t v2;
    std::uint16_t flags, mode;
    bool child_kept;
  } cases[] = {{0x00010101, 0x8011, 0, false},
               {0x8010, 0x8, 1, true},
               {0x2, 0x2, 0, true},
               {0x00030000 | 0x00400000, 0x30 | 0x400, 0, true}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> v2(kNodeBlockV2Size);
    // Old nodes take 88 bytes each behind a 128-byte header, so this is node 1, with the flag word
    // at its start and the child at byte 4.
    std::memcpy(v2.data() + 128 + 88, &c.v2, 4);
    std::uint32_t child = 42;
    std::memcpy(v2.data() + 128 + 88 + 4, &child, 4);
    auto image = convert_v2_node_block(v2);
    ASSERT_TRUE(image);
    EXPECT_EQ((*image)->nodes[1].flags, c.flags) << std::hex << c.v2;
    EXPECT_EQ((*image)->nodes[1].mode, c.mode);
    EXPECT_EQ((*image)->nodes[1].child, c.child_kept ? 42u : 0u);
    EXPECT_EQ((*image)->header.version, 1u);
  }
}

class OldFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist before the writer fills it and must last until the final test, because
    // file() reads from disk on each call.
    dir_ = new testing_support::TempDir("old");
    manifest_ = new nlohmann::json(test::run_old_state_writer(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete manifest_;
    delete dir_;
  }
  static std::vector<std::uint8_t> file(const char* name) {
    return test::read_file_bytes(dir_->path() / name);
  }
  // The manifest keeps its nodes in an array, so the id is searched for. An id that is not listed
  // gives a static null value, which keeps the returned reference valid.
  static const nlohmann::json& node(std::uint32_t id) {
    for (const auto& n : (*manifest_)["nodes"])
      if (n["id"] == id) return n;
    static nlohmann::json none;
    return none;
  }
  static ExternalNameTable external() {
    return ExternalNameTable(file("ext_entries.bin"), file("ext_data.bin"));
  }
  static inline testing_support::TempDir* dir_ = nullptr;
  static inline nlohmann::json* manifest_ = nullptr;
};

TEST_F(OldFormats, ExternalNameLookupWrapsAndStopsAtEmpty) {
  ASSERT_FALSE(manifest_->is_null());
  auto table = external();
  for (const auto& [key, name] : (*manifest_)["external"].items()) {
    // JSON object keys are strings, so the 64-bit key is parsed back from its digits.
    EXPECT_EQ(table.lookup(std::stoull(key)), name.get<std::string>()) << key;
  }
  for (std::uint64_t key : (*manifest_)["external_missing"]) EXPECT_EQ(table.lookup(key), "");
  EXPECT_EQ(ExternalNameTable().lookup(12), "");
  // A record whose length runs past the data reads as empty.
  std::vector<std::uint8_t> entries(16 * 5), data = {200, 0, 0, 0, 'a'};
  std::uint64_t key = 3, offset = 0;
  std::memcpy(entries.data() + 48, &key, 8);
  std::memcpy(entries.data() + 56, &offset, 8);
  EXPECT_EQ(ExternalNameTable(entries, data).lookup(3), "");
  // A length of 1 matches the one byte present, so the same entry now yields its text.
  data[0] = 1;
  EXPECT_EQ(ExternalNameTable(entries, data).lookup(3), "a");
}

TEST_F(OldFormats, InlineBlockConverts) {
  auto table = external();
  // The callback supplies names that the block refers to only by key.
  auto converted = convert_inline_node_block(file("inline_block.bin"), [&](std::uint64_t key) {
    return std::expected<std::string, StateError>(table.lookup(key));
  });
  ASSERT_TRUE(converted) << converted.error().to_string();
  NodeBlockData block{std::move(converted->image), std::move(converted->names)};
  // Nodes 0 to 4 are live and slot 5 is free; the used count includes the free slot, which makes
  // six.
  EXPECT_EQ(block.image->header.used_slots, 6u);
  EXPECT_EQ(block.image->header.free_head, 5u);
  EXPECT_EQ(block.image->header.next_free_block, 1u);
  EXPECT_EQ(block.image->header.version, 1u);
  EXPECT_EQ(block.image->nodes[511], StateNode{});
  for (std::uint32_t id = 0; id < 5; ++id) {
    const auto& want = node(id);
    const StateNode& n = block.image->nodes[id];
    auto name = block_node_name(block, id);
    ASSERT_TRUE(name) << id;
    EXPECT_EQ(*name, want["name"].get<std::string>());
    EXPECT_EQ(n.flags, want["flags"]);
    EXPECT_EQ(n.mode, want["mode"]);
    EXPECT_EQ(n.child, want["child"]);
    EXPECT_EQ(n.sibling, want["sibling"]);
    EXPECT_EQ(n.size, want["size"]);
    EXPECT_EQ(n.name_hash, want["name_hash"].get<std::uint64_t>()) << id;
    EXPECT_EQ(n.unused, 0u);
  }
  EXPECT_EQ(block.image->nodes[2].address[47], 47);

  // A length byte above 43 and inline bytes that are not UTF-8 refuse the block.
  auto bad = file("inline_block.bin");
  // Nodes take 128 bytes each behind a 32-byte header. The length byte is at 63 and the text
  // starts at 20, which leaves 63 - 20 = 43 bytes, so a length of 44 would reach into the length
  // byte itself.
  bad[32 + 128 * 1 + 63] = 44;
  EXPECT_FALSE(convert_inline_node_block(
      bad, [](std::uint64_t) { return std::expected<std::string, StateError>(""); }));
  bad = file("inline_block.bin");
  bad[32 + 128 * 1 + 20] = 0xC3;  // a lead byte followed by "r"
  auto refused = convert_inline_node_block(
      bad, [](std::uint64_t) { return std::expected<std::string, StateError>(""); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid UTF-8 string");
}

TEST_F(OldFormats, V2BlockConverts) {
  auto image = convert_v2_node_block(file("v2_block.bin"));
  ASSERT_TRUE(image);
  auto names = file("v2_names.bin");
  NodeBlockData block{std::move(*image), base::node_name_buffer_with_capacity(names.size())};
  // The old names go in unchanged as one run from offset 0, so the offsets in the converted nodes
  // still lead to the right text.
  base::node_name_buffer_append(block.names, names);
  // This is the whole old block, read again; its name table hash starts at byte 32 and must come
  // through unchanged.
  auto stored_names_hash = file("v2_block.bin");
  EXPECT_TRUE(std::equal(block.image->header.name_table_hash.begin(),
                         block.image->header.name_table_hash.end(),
                         stored_names_hash.begin() + 32));
  for (std::uint32_t id = 512; id < 515; ++id) {
    const auto& want = node(id);
    // Ids run on across blocks, so 512 to 514 are slots 0 to 2 of the block after the first 512
    // nodes.
    const StateNode& n = block.image->nodes[id - 512];
    EXPECT_EQ(*block_node_name(block, id - 512), want["name"].get<std::string>());
    EXPECT_EQ(n.flags, want["flags"]) << id;
    EXPECT_EQ(n.mode, want["mode"]);
    EXPECT_EQ(n.child, want["child"]);
    EXPECT_EQ(n.parent, want["parent"]);
    EXPECT_EQ(n.size, want["size"]);
    EXPECT_EQ(n.name_hash, name_hash_lowercase(want["name"].get<std::string>()));
  }
}

TEST_F(OldFormats, OldFileMetadataBlockConverts) {
  auto old = file("old_metadata.bin");
  auto image = convert_old_file_metadata_block(old);
  EXPECT_TRUE(std::equal(old.begin(), old.begin() + 8, image->bytes.begin()));
  // Of the 32-byte header only the first eight bytes carry over, and the rest must be zero.
  for (std::size_t i = 8; i < 32; ++i) EXPECT_EQ(image->bytes[i], 0) << i;
  for (std::uint32_t s : {2u, 4u, 510u}) {
    EXPECT_TRUE(std::equal(old.begin() + 32 + 128 * s, old.begin() + 32 + 128 * (s + 1),
                           image->entry(s).begin()));
  }
  // Entries up to 510 are checked against the old data, while the last one, 511, must come out
  // zeroed.
  for (auto b : image->entry(511)) EXPECT_EQ(b, 0);
}

TEST(NameHash, MatchesPythonLowerAndXxhsum) {
  testing_support::TempDir scratch("names");
  std::vector<std::string> names = {"",
                                    "ReadMe.TXT",
                                    "readme.txt",
                                    std::string(65, 'Q'),
                                    std::string(64, 'Q'),
                                    "\xC3\x84.png",                      // Ä
                                    "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // ΟΔΟΣ: final sigma
                                    "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 X",
                                    "\xC4\xB0stanbul",  // İ
                                    "Ma\xC3\x9F"};
  auto want = test::reference_name_hashes(names, scratch.path());
  ASSERT_EQ(want.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(name_hash_lowercase(names[i]), want[i]) << names[i];
  // The empty name has a fixed hash that is not zero.
  EXPECT_EQ(name_hash_lowercase(""), 0x2D06800538D394C2u);
  EXPECT_EQ(name_hash_lowercase("ReadMe.TXT"), name_hash_lowercase("readme.txt"));
}

TEST(NodeName, CheckTable) {
  // A zero byte is refused in front but accepted at the end, and one dot passes where two do not.
  // The explicit length of 2 is needed, because a plain literal would end at its first zero byte.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", true},
               {".", true},
               {"..", false},
               {"...", true},
               {"a/b", false},
               {"a\\b", false},
               {std::string("\0a", 2), false},
               {std::string("a\0", 2), true}};
  for (const auto& c : cases) {
    auto r = check_node_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "invalid arguments: invalid node name: " + c.name);
    }
  }
}

TEST(NodeName, RangeAndStore) {
  auto b = empty_block(false);
  // The function is not told which node the name is for. It returns where the text went, and the
  // caller has to set the node's offset and length, as the lines below do.
  auto stored = store_node_name(b, "abc", 0, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, 0u);
  b.image->nodes[0].name_offset = 0;
  b.image->nodes[0].name_length = 3;
  EXPECT_EQ(*block_node_name(b, 0), "abc");
  // Only three bytes are stored, so 0 + 4 runs one past the end and has to fail.
  b.image->nodes[0].name_length = 4;
  auto e = block_node_name(b, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "invalid arguments: node name offset 0 + length 4 exceeds name table size 3");
  // A shorter name over an old one that is not the tail is written in place.
  ASSERT_TRUE(store_node_name(b, "defg", 0, 0));
  auto in_place = store_node_name(b, "x", 0, 3);
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->first, 0u);
  auto too_long = store_node_name(b, std::string(1001, 'n'), 0, 0);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(),
            "Oversized: node name is 1001 bytes, exceeds MAX_NODE_NAME_LEN 1000");
}

TEST(NodeNames, CompactionRules) {
  // The buffer holds 16 bytes, with "AA" at 3 and "CC" at 14 and unused text between them. Slot 2
  // is discarded but still names the range from 10 to 13.
  auto make = [](std::uint32_t flags) {
    auto b = empty_block(false);
    base::node_name_buffer_append(b.names, std::string_view("oldAAnewBBgoneCC"));
    b.image->header.used_slots = 3;
    b.image->header.flags = flags;
    b.image->nodes[0].name_offset = 3;  // "AA"
    b.image->nodes[0].name_length = 2;
    b.image->nodes[1].name_offset = 14;  // "CC" (after garbage)
    b.image->nodes[1].name_length = 2;
    b.image->nodes[2].flags = node_flags::Discarded;
    b.image->nodes[2].name_offset = 10;
    b.image->nodes[2].name_length = 4;
    return b;
  };
  // The two live names move to the front, "AA" to 0 and "CC" to 2. The garbage flag and 0x100 are
  // cleared, while 0x10000 stays.
  auto b = make(kBlockNamesHaveGarbage | 0x10000 | 0x100);
  EXPECT_TRUE(compact_block_names(b));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.names.storage()), b.names.length()),
            "AACC");
  EXPECT_EQ(b.image->nodes[1].name_offset, 2u);
  EXPECT_EQ(b.image->nodes[2].name_offset, 10u);  // a discarded slot keeps its old range
  EXPECT_EQ(b.image->header.flags, 0x10000u);
  EXPECT_TRUE(b.modified);

  // A freed slot holds compaction back altogether. The garbage flag stays set, so the unused text
  // remains marked.
  auto freed = make(kBlockNamesHaveGarbage | kBlockSlotFreed);
  EXPECT_FALSE(compact_block_names(freed));
  EXPECT_EQ(freed.names.length(), 16u);
  EXPECT_NE(freed.image->header.flags & kBlockNamesHaveGarbage, 0u);
}

TEST(SharedPathJoin, Table) {
  // An empty parent or name adds no slash. The display form keeps the spelling and the lower form
  // is lowercased, and the two can differ in length: C4 B0 becomes 69 CC 87. An offset into one is
  // therefore not valid in the other.
  struct Case {
    std::string parent, name, display, lower;
  } cases[] = {
      {"", "b", "b", "b"},
      {"a/B", "C.txt", "a/B/C.txt", "a/b/c.txt"},
      {"a/B", "", "a/B", "a/b"},
      {"x", "\xC3\x84", "x/\xC3\x84", "x/\xC3\xA4"},
      {"x", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "x/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "x/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"x", "\xC4\xB0", "x/\xC4\xB0", "x/i\xCC\x87"},  // lower form longer in bytes
  };
  for (const auto& c : cases) {
    auto joined = SharedPath::from_str(c.parent).join(c.name);
    EXPECT_EQ(joined.display(), c.display);
    EXPECT_EQ(joined.lower(), c.lower);
  }
  // Even an empty path gives a terminated string, and the length does not count the zero byte.
  auto [buffer, length] = SharedPath().to_c_string();
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], '\0');
  PathPair pair;
  pair.push("Top");
  // Pushing an empty name adds no level, so after three pushes two pops are enough to empty the
  // pair.
  pair.push("");
  pair.push("\xC3\x84");
  EXPECT_EQ(pair.lower, "top/\xC3\xA4");
  pair.pop();
  EXPECT_EQ(pair.display, "Top");
  pair.pop();
  EXPECT_EQ(pair.display, "");
}

}  // namespace
}  // namespace vorn::revision
