// The lenient readers of revision metadata: the branch a state was committed on, and the
// summary revision information shows; neither fails, whatever the blob holds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "state_repository.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/state/revision_metadata_read.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;

// An 8-byte header, then entries {key length, value length, kind} little-endian, key, value.
struct Blob {
  // A default-made Blob already holds a valid header of magic and version 1, so a test has only to
  // append entries.
  std::vector<std::uint8_t> bytes = header();
  static std::vector<std::uint8_t> header() {
    std::vector<std::uint8_t> h(8, 0);
    const std::uint32_t magic = kMetadataMagic, version = 1;
    std::memcpy(h.data(), &magic, 4);
    std::memcpy(h.data() + 4, &version, 4);
    return h;
  }
  // Appends one entry as three 4-byte numbers followed by the key and value bytes, so
  // add("message", "m") grows the blob by 12 + 7 + 1 = 20 bytes. Duplicate keys and values of the
  // wrong size for their kind are not refused, which lets the tests build malformed entries.
  Blob& add(std::string_view key, std::string_view value, std::uint32_t kind = 6) {
    auto put = [&](std::uint32_t v) {
      std::uint8_t b[4];
      std::memcpy(b, &v, 4);
      bytes.insert(bytes.end(), b, b + 4);
    };
    put(static_cast<std::uint32_t>(key.size()));
    put(static_cast<std::uint32_t>(value.size()));
    put(kind);
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
};

std::string raw(std::size_t n, char c) { return std::string(n, c); }

TEST(RevisionMetadataSummary, TakesWhatItUnderstandsAndSkipsTheRest) {
  std::string ts(8, '\0');
  const std::uint64_t when = 1700000000123;
  std::memcpy(ts.data(), &when, 8);
  Blob b;
  b.add("message", "first")
      .add("message", "second")
      .add("created-by", "ann")
      .add("committed-by", "\xff\xfe")
      .add("reviewed-by", "rev", 7)  // unknown kind
      .add("timestamp", ts, 5)
      .add("branch", raw(16, '\x0b'), 3)
      .add("cherry-picked-from", raw(32, '\x0c'), 4)
      .add("reverted-from", raw(31, '\x0d'), 4)
      .add("p4-changelist", "42")
      .add("\xff", "binary key");
  const auto s = summarize_revision_metadata(b.bytes);
  // When a key appears twice the later entry wins.
  EXPECT_EQ(s.message, "second");
  EXPECT_EQ(s.created_by, std::optional<std::string>("ann"));
  // The two bytes are not valid UTF-8. An identity that cannot be read stays unset, while an
  // unreadable message becomes "<binary>" further down.
  EXPECT_FALSE(s.committed_by.has_value());
  EXPECT_FALSE(s.reviewed_by.has_value());
  EXPECT_EQ(s.timestamp, when);
  RepositoryId branch;
  branch.fill(0x0b);
  EXPECT_EQ(s.branch, branch);
  EXPECT_EQ(s.cherry_picked_from.bytes[31], 0x0c);
  // With 31 bytes instead of 32 the value is ignored as a whole, so the field keeps its zero hash
  // instead of a partly filled one.
  EXPECT_EQ(s.reverted_from, es::Hash{});
  EXPECT_EQ(s.p4_changelist, std::optional<std::string>("42"));

  Blob binary;
  // 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The timestamp is a four-byte
  // text entry rather than eight bytes of kind 5, so it stays 0.
  binary.add("message", "\xc3\x28").add("timestamp", "four");
  const auto m = summarize_revision_metadata(binary.bytes);
  EXPECT_EQ(m.message, "<binary>");
  EXPECT_EQ(m.timestamp, 0u);
  // Nineteen bytes of 1 give version 0x01010101 instead of 1, and leave 11 bytes after the header,
  // one short of an entry's 12.
  EXPECT_EQ(summarize_revision_metadata(std::vector<std::uint8_t>(19, 1)),
            RevisionMetadataSummary{});
}

TEST(RevisionMetadataSummary, AnEntryRunningPastTheEndStopsTheWalk) {
  Blob b;
  b.add("message", "kept").add("created-by", "lost");
  // Leaves "lost" with three of its four declared bytes; the entry is dropped whole and the one
  // before it is kept.
  b.bytes.resize(b.bytes.size() - 1);
  const auto s = summarize_revision_metadata(b.bytes);
  EXPECT_EQ(s.message, "kept");
  EXPECT_FALSE(s.created_by.has_value());
  // Every cut and random blob reads without failing (and without reading past its end).
  Blob whole;
  whole.add("message", "m").add("branch", raw(16, 1), 3).add("timestamp", raw(8, 2), 5);
  // The blob is 8 + 20 + 34 + 29 = 91 bytes, so the cuts fall inside the header, the lengths, the
  // keys and the values.
  for (std::size_t n = 0; n <= whole.bytes.size(); ++n) {
    (void)summarize_revision_metadata(std::span<const std::uint8_t>(whole.bytes.data(), n));
  }
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> blob(rng() % 200);
    for (auto& x : blob) x = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : rng() % 24);
    (void)summarize_revision_metadata(blob);
  }
}

TEST(ReadRevisionBranch, TheBranchValueOrZero) {
  auto repository = test::memory_repository();
  // Reads the branch of a state that points at `blob` in the store; an empty blob leaves the
  // state's metadata address unset.
  auto with_metadata = [&](const std::vector<std::uint8_t>& blob) {
    auto state = new_empty_state();
    if (!blob.empty()) {
      auto written = write_metadata_blob(*repository, blob);
      EXPECT_TRUE(written) << written.error().to_string();
      state->data.write()->set_hash_at(StateData::kMetadataAt, *written);
    }
    return read_revision_branch(*repository, *state);
  };
  EXPECT_EQ(with_metadata({}), RepositoryId{});
  Blob good;
  good.add("message", "x").add("branch", raw(16, '\x21'), 3);
  RepositoryId expected;
  expected.fill(0x21);
  EXPECT_EQ(with_metadata(good.bytes), expected);
  Blob wrong_size;
  // One byte short of an id, which must read as the zero id and not as a padded one.
  wrong_size.add("branch", raw(15, '\x21'), 3);
  EXPECT_EQ(with_metadata(wrong_size.bytes), RepositoryId{});
  // Metadata that is not in the store reads as none.
  auto state = new_empty_state();
  es::Hash missing;
  missing.bytes.fill(0x99);
  state->data.write()->set_hash_at(StateData::kMetadataAt, missing);
  EXPECT_EQ(read_revision_branch(*repository, *state), RepositoryId{});
}

}  // namespace
}  // namespace vorn::revision
