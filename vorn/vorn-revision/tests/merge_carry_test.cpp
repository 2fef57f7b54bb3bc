/*
 * Checks the merge carry, a stored blob of paths reached through one key in the mutable store,
 * against bytes built outside the C++ code. Python packs good and damaged blobs, the fixture
 * stores one and points the key at it, and consume_merge_carry then takes it with the two parents
 * of a commit. Bad input is expected to give a successful but empty result with the key cleared,
 * while a repository without a write token gives an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace proc = facilities::process;
using testing_support::TempDir;

// The carry blobs as the merge's writer lays them out, made with Python's struct module.
std::vector<std::uint8_t> python_carry(const std::string& which) {
  // The layout is little-endian: two 32-bit words, two 32-byte parents, then the path count and a
  // zero word, 80 bytes in all, followed by a 32-bit length before each path. So short79 is the
  // header less one byte, truncated ends with a length of 15 and only 12 bytes after it, and
  // count_max claims 4294967295 paths but holds one.
  proc::Command cmd("/usr/bin/python3");
  cmd.arg("-c").arg(
      "import struct,sys\n"
      "P=bytes([0x11])*32; O=bytes([0x22])*32\n"
      "def blob(paths,parent=P,other=O,version=1,count=None):\n"
      "  n=len(paths) if count is None else count\n"
      "  out=struct.pack('<II',0x4254444d,version)+parent+other+struct.pack('<II',n,0)\n"
      "  for p in paths: out+=struct.pack('<I',len(p))+p\n"
      "  return out\n"
      "cases={\n"
      " 'valid':blob([b'a.txt','art/\\u00e9t\\u00e9.png'.encode()]),\n"
      " 'crossed':blob([b'a.txt'],parent=O,other=P),\n"
      " 'other_merge':blob([b'a.txt'],parent=bytes([0x33])*32),\n"
      " 'short79':blob([])[:79],\n"
      " 'version2':blob([b'a.txt'],version=2),\n"
      " 'truncated':blob([b'a.txt',b'longer/path.bin'])[:-3],\n"
      " 'bad_utf8':blob([b'a.txt',b'\\xff\\xfe.bin']),\n"
      " 'count_max':blob([b'a.txt'],count=2**32-1),\n"
      " 'empty':blob([]),\n"
      " 'bad_path':blob([b'../up',b'ok.txt',b'a//b']),\n"
      "}\n"
      "sys.stdout.buffer.write(cases[sys.argv[1]])\n");
  cmd.arg(which);
  auto out = proc::run(cmd, "");
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  return {out->out.begin(), out->out.end()};
}

es::Hash filled(std::uint8_t b) {
  es::Hash h;
  h.bytes.fill(b);
  return h;
}

// b3sum hashes its standard input, so the key is the digest of the bare name without a line end;
// the newline in the comparison is the one b3sum prints.
TEST(MergeCarryKey, IsBlake3OfItsName) {
  proc::Command cmd("b3sum");
  cmd.arg("--no-names");
  auto out = proc::run(cmd, "hvcmerge-dirty-tracking");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(facilities::text::hex_encode(merge_carry_key().bytes) + "\n", out->out);
}

TEST(MergeCarryBlobLayout, EncodesAsTheWriterDoes) {
  MergeCarryBlob blob{filled(0x11), filled(0x22), {"a.txt", "art/\xc3\xa9t\xc3\xa9.png"}};
  EXPECT_EQ(blob.encode(), python_carry("valid"));
  auto back = MergeCarryBlob::decode(blob.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->paths, blob.paths);
  EXPECT_EQ(back->parent, blob.parent);
  EXPECT_EQ(back->other_parent, blob.other_parent);
}

struct MergeCarry : ::testing::Test {
  TempDir tree;
  std::shared_ptr<Repository> repository = test::memory_repository();
  void SetUp() override {
    repository->worktree = tree.path();
    repository->write_token = repository_acquire_write_token(tree.path());
  }
  void put(const std::vector<std::uint8_t>& bytes) {
    auto address = write_immutable_content(*repository, bytes, 0);
    ASSERT_TRUE(address) << address.error().to_string();
    put_key(address->hash);
  }
  // Stores the hash as given, which lets a test point the key at a blob that was never written.
  void put_key(const es::Hash& value) {
    ASSERT_TRUE(
        repository->mutable_store->store(repository->partition(), merge_carry_key(), value, 0));
  }
  // A failed read and a stored zero hash both come back as the zero hash, so an absent key and a
  // cleared one look alike to the tests.
  es::Hash key() {
    auto v = repository->mutable_store->get(repository->partition(), merge_carry_key(), 0);
    return v ? *v : es::Hash{};
  }
};

TEST_F(MergeCarry, BlobsFromTheWriter) {
  struct Row {
    const char* blob;
    bool carried;                    // paths come back
    std::vector<std::string> paths;  // when carried
    bool key_cleared;
    const char* log;  // "" none
  };
  // The parents may be stored in either order, as crossed shows with 0x22 before 0x11. In bad_path
  // the entry ../up is dropped and a//b becomes a/b, so one unusable path doesn't cost the others.
  // other_merge is well formed but has 0x33 as its first parent; of the rejected blobs it alone
  // logs a record.
  const Row rows[] = {
      {"valid", true, {"a.txt", "art/\xc3\xa9t\xc3\xa9.png"}, true, ""},
      {"crossed", true, {"a.txt"}, true, ""},
      {"empty", true, {}, true, ""},
      {"bad_path", true, {"ok.txt", "a/b"}, true, ""},
      {"other_merge", false, {}, true, "do not match commit parents"},
      {"short79", false, {}, true, ""},
      {"version2", false, {}, true, ""},
      {"truncated", false, {}, true, ""},
      {"bad_utf8", false, {}, true, ""},
      {"count_max", false, {}, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.blob);
    test::LogRecords logs;
    put(python_carry(r.blob));
    const es::Hash before = key();
    auto out = consume_merge_carry(*repository, filled(0x11), filled(0x22));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->has_value(), r.carried);
    if (r.carried) {
      std::vector<std::string> got;
      for (const auto& p : **out) got.emplace_back(p.display());
      EXPECT_EQ(got, r.paths);
    }
    EXPECT_EQ(key(), r.key_cleared ? es::Hash{} : before);
    if (*r.log) {
      EXPECT_EQ(logs.with(r.log).size(), 1u);
    } else {
      EXPECT_TRUE(logs.with("Merge dirty-tracking").empty());
    }
  }
}

TEST_F(MergeCarry, NoKeyUnreadableBlobAndReadOnly) {
  test::LogRecords logs;
  auto none = consume_merge_carry(*repository, filled(0x11), filled(0x22));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(logs.all().empty());

  put_key(filled(0x5C));  // no such blob
  auto unreadable = consume_merge_carry(*repository, filled(0x11), filled(0x22));
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(unreadable->has_value());
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "5c";
  EXPECT_EQ(logs.with("Merge dirty-tracking blob " + hex + " not readable, ignoring").size(), 1u);
  EXPECT_EQ(key(), es::Hash{});

  put(python_carry("valid"));
  const es::Hash kept = key();
  // The blob is stored while the token is still held. Without it the call must fail rather than
  // hand out paths whose key it can't delete, as the same carry could then be used twice.
  repository->write_token.reset();
  auto read_only = consume_merge_carry(*repository, filled(0x11), filled(0x22));
  ASSERT_FALSE(read_only);
  EXPECT_NE(read_only.error().debug_string().find("Write token required to delete merge carry"),
            std::string::npos);
  EXPECT_EQ(key(), kept);
}

}  // namespace
}  // namespace vorn::revision
