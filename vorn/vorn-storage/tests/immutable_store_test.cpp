#include "vorn-storage/immutable_store.hpp"
#include "vorn-storage/store_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "storage_test_support.hpp"
#include "testing/small_filesystem.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/mutable_store.hpp"
#include "vorn-storage/storage_utils.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

struct Blob {
  Address address;
  std::vector<std::uint8_t> bytes;
  Fragment header() const {
    return Fragment{0, static_cast<std::uint32_t>(bytes.size()), bytes.size()};
  }
  IoBytes payload() const { return IoBytes::copy_of(std::span<const std::uint8_t>(bytes)); }
};

// Content addressed: the hash is BLAKE3 of the bytes; `group` forces the first hash byte
// by searching seeds (cheap for small payloads).
Blob blob(std::uint64_t seed, std::size_t size = 64, int group = -1, std::uint8_t ctx = 0) {
  for (std::uint64_t s = seed;; s += 1000003) {
    Blob b;
    b.bytes = storage_test::random_bytes(size, s);
    b.address.hash = content_hash(b.bytes);
    b.address.context.bytes[0] = ctx;
    if (group < 0 || b.address.hash.bytes[0] == group) return b;
  }
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<LocalImmutableStore> open_store(std::optional<fs::path> base,
                                                ImmutableStoreOptions o = {}) {
  auto s = LocalImmutableStore::open({}, o, base);
  EXPECT_TRUE(s) << (s ? "" : s.error().debug_string());
  return s ? *s : nullptr;
}

void expect_reads(LocalImmutableStore& s, const Partition& p, const Blob& b) {
  auto g = s.get(p, b.address);
  ASSERT_TRUE(g) << g.error().debug_string();
  ASSERT_TRUE(g->payload);
  EXPECT_EQ(std::vector<std::uint8_t>(g->payload->data(), g->payload->data() + g->payload->size()),
            b.bytes);
}

TEST(ImmutableStore, PutGetAndReopenAfterFlush) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(1), b = blob(2, 300);
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
    expect_reads(*s, p, a);
    ASSERT_TRUE(s->flush(true));
  }
  auto s = open_store(dir.path());
  expect_reads(*s, p, a);
  expect_reads(*s, p, b);
  EXPECT_TRUE(fs::exists(dir / "immutable" / "lock"));
  EXPECT_TRUE(fs::exists(group_folder(dir / "immutable", a.address.hash.bytes[0]) / "level"));
  auto missing = s->get(p, blob(3).address);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error_set::Kind::AddressNotFound);
}

// A store shared by many calls is flushed after each: the folder of a group it has not used
// is looked for on disk by the first flush only, whether it is there or not, and a group that
// changes afterwards is still written and read back.
TEST(ImmutableStore, AFlushLooksOnceAtTheFolderOfAnUnusedGroup) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(1);
  auto b = blob(2, 300, a.address.hash.bytes[0]);  // in the group looked at
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    ASSERT_TRUE(s->flush(true));
  }
  const fs::path index = dir / "immutable" / "index";
  auto s = open_store(dir.path());
  io::IoSeam seam;
  ASSERT_TRUE(s->flush(true));
  EXPECT_GT(
      seam.count(io::IoOp::Metadata, group_folder(dir / "immutable", a.address.hash.bytes[0])), 0u);
  seam.clear_calls();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->flush(true));
  EXPECT_EQ(seam.count(io::IoOp::Metadata, index), 0u);

  ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
  ASSERT_TRUE(s->flush(true));
  s.reset();
  s = open_store(dir.path());
  expect_reads(*s, p, a);
  expect_reads(*s, p, b);
}

TEST(ImmutableStore, UnflushedEntriesAreNotThereAfterReopen) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(1), b = blob(2);
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    ASSERT_TRUE(s->flush(false));
    ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
  }
  auto s = open_store(dir.path());
  expect_reads(*s, p, a);
  EXPECT_FALSE(s->get(p, b.address));
  EXPECT_EQ(s->verify().invalid, 0u);
}

TEST(ImmutableStore, SharedPayloadIsWrittenOnceAndSurvivesOneObliterate) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  Partition p{}, q{};
  q.bytes[0] = 1;
  auto a = blob(5, 1000);
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  ASSERT_TRUE(s->put(q, a.address, a.header(), a.payload(), false));
  const fs::path pack = group_folder(dir / "immutable", a.address.hash.bytes[0]) / "pack" / "1";
  EXPECT_EQ(fs::file_size(pack), 1000u);
  ObliterateCounters c;
  const auto timed = s->metrics().operation_duration.measurements();
  ASSERT_TRUE(s->obliterate(p, a.address, c));
  EXPECT_EQ(s->metrics().operation_duration.measurements(), timed + 1);
  EXPECT_EQ(c.entries.load(), 1u);
  EXPECT_EQ(c.payloads.load(), 0u);  // q still refers to it
  EXPECT_FALSE(s->get(p, a.address) && s->metadata(p, a.address)->match_level == MatchFull);
  expect_reads(*s, q, a);
  ASSERT_TRUE(s->obliterate(q, a.address, c));
  EXPECT_EQ(c.payloads.load(), 1u);
  EXPECT_FALSE(s->get(q, a.address));
  auto raw = read_all(pack);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 0), 1000);

  // A later put of the same content for another context does not bring the tombstones back.
  Blob again = a;
  again.address.context.bytes[0] = 9;
  ASSERT_TRUE(s->put(p, again.address, again.header(), again.payload(), false));
  expect_reads(*s, p, again);
  auto m = s->metadata(q, a.address);
  ASSERT_TRUE(m);
  EXPECT_NE(m->match_level, MatchFull);
  std::array<FragmentState, 1> st;
  ASSERT_TRUE(s->query_state(q, std::span(&a.address, 1), st));
  EXPECT_NE(st[0].kind, MatchFull);
}

TEST(ImmutableStore, FragmentListObliteratesItsPieces) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  Partition p{};
  auto x = blob(7), y = blob(8);
  std::vector<std::uint8_t> list(80, 0);
  std::memcpy(list.data(), x.address.hash.bytes.data(), 32);
  std::memcpy(list.data() + 40, y.address.hash.bytes.data(), 32);
  Blob l{{content_hash(list), {}}, list};
  ASSERT_TRUE(s->put(p, x.address, x.header(), x.payload(), false));
  ASSERT_TRUE(s->put(p, y.address, y.header(), y.payload(), false));
  Fragment lh = l.header();
  lh.flags = kFlagFragmented;
  ASSERT_TRUE(s->put(p, l.address, lh, l.payload(), false));
  ObliterateCounters c;
  ASSERT_TRUE(s->obliterate(p, l.address, c));
  EXPECT_EQ(c.entries.load(), 3u);
  EXPECT_FALSE(s->get(p, x.address));
  EXPECT_FALSE(s->get(p, y.address));
  ASSERT_FALSE(s->obliterate(p, blob(99).address, c));
}

// A forced put and an obliterate of a fragment list say what they do, step by step.
TEST(ImmutableStore, ForcedPutsAndObliteratesLogTheirSteps) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  Partition p{};
  auto x = blob(17);
  std::vector<std::uint8_t> list(40, 0);
  std::memcpy(list.data(), x.address.hash.bytes.data(), 32);
  Blob l{{content_hash(list), {}}, list};
  ASSERT_TRUE(s->put(p, x.address, x.header(), x.payload(), false));
  Fragment lh = l.header();
  lh.flags = kFlagFragmented;
  testing_support::LogCapture logs;
  ASSERT_TRUE(s->put(p, l.address, lh, l.payload(), true));
  EXPECT_EQ(logs.count("Force overwrite fragment in local store"), 1u);
  ObliterateCounters c;
  ASSERT_TRUE(s->obliterate(p, l.address, c));
  const std::string list_text = error_set::address_to_text(l.address);
  const std::string piece_text = error_set::address_to_text(x.address);
  EXPECT_EQ(logs.count("Obliterating address " + list_text), 1u);
  EXPECT_EQ(logs.count("Lookup match for " + list_text + ": MatchFull"), 1u);
  EXPECT_EQ(logs.count("Payload fragmented, obliterating subfragments"), 1u);
  EXPECT_EQ(logs.count("Obliterating address " + piece_text), 1u);
  // The list and its one piece: each payload was its entry's alone.
  EXPECT_EQ(logs.count("Fragment payload has no other references, obliterating from packstore"),
            2u);
}

// Putting other content over an obliterated entry is logged by the check and by the store step;
// a forced put skips the check, so only the store step speaks.
TEST(ImmutableStore, PutOverAnObliteratedEntryLogsEachStep) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  Partition p{};
  auto a = blob(21, 900);
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  ObliterateCounters c;
  ASSERT_TRUE(s->obliterate(p, a.address, c));
  const std::string text = error_set::address_to_text(a.address);
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "unforced");
    Fragment h = a.header();
    h.size_content += force ? 2 : 1;
    testing_support::LogCapture logs;
    ASSERT_TRUE(s->put(p, a.address, h, a.payload(), force));
    EXPECT_EQ(logs.count("Overwriting obliterated fragment at " + text), force ? 0u : 1u);
    EXPECT_EQ(logs.count("Overwriting obliterated fragment for address: " + text), 1u);
    ASSERT_TRUE(s->obliterate(p, a.address, c));
  }
}

// A bucket that cannot be read fails an unforced put at its look-up and a forced one at its
// store step; each says which, and the bucket file is left as it was.
TEST(ImmutableStore, PutOnAnUnreadableBucketSaysWhichStepFailed) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(31, 200, 0x21);
  auto b = blob(32, 200, 0x21);  // the group's one bucket holds both
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    ASSERT_TRUE(s->flush(true));
  }
  const std::string text = error_set::address_to_text(b.address);
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "unforced");
    auto s = open_store(dir.path());
    {
      io::IoSeam seam;
      seam.fail({.op = io::IoOp::OpenRead,
                 .path = bucket_index_path(dir / "immutable", 0x21, 0),
                 .error = EIO});
      auto r = s->put(p, b.address, b.header(), b.payload(), force);
      ASSERT_FALSE(r);
      // Where the context ends, in the error's debug form.
      const std::string context =
          force ? "Failed to store in immutable store for put " + text + "\")"
                : "Failed to find in immutable store for put " + text + ".\")";
      EXPECT_NE(r.error().debug_string().find(context), std::string::npos)
          << r.error().debug_string();
    }
    expect_reads(*s, p, a);
  }
}

// A damaged list that names its own address fails the obliterate and removes nothing, instead
// of recursing without end.
TEST(ImmutableStore, SelfNamingFragmentListFailsToObliterate) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  Partition p{};
  auto x = blob(7);
  Address self{};
  self.hash.bytes.fill(0x5a);
  std::vector<std::uint8_t> list(80, 0);
  std::memcpy(list.data(), self.hash.bytes.data(), 32);
  std::memcpy(list.data() + 40, x.address.hash.bytes.data(), 32);
  Blob l{self, list};
  ASSERT_TRUE(s->put(p, x.address, x.header(), x.payload(), false));
  Fragment lh = l.header();
  lh.flags = kFlagFragmented;
  ASSERT_TRUE(s->put(p, self, lh, l.payload(), false));
  ObliterateCounters c;
  auto r = s->obliterate(p, self, c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().debug_string().find("nest too deep"), std::string::npos);
  EXPECT_TRUE(s->get(p, self));
  EXPECT_TRUE(s->get(p, x.address));
}

TEST(ImmutableStore, GroupFansOutAndReopensAtTheNewCount) {
  testing_support::TempDir dir;
  ImmutableStoreOptions o;
  o.bucket_split_threshold = 10;
  Partition p{};
  std::vector<Blob> blobs;
  for (int i = 0; i < 11; ++i) blobs.push_back(blob(100 + i, 32, 0x42));
  {
    auto s = open_store(dir.path(), o);
    for (auto& b : blobs) ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
    ASSERT_TRUE(s->flush(true));
    EXPECT_EQ(s->group_bucket_count(0x42), 32u);
    for (auto& b : blobs) expect_reads(*s, p, b);
  }
  const fs::path g = group_folder(dir / "immutable", 0x42);
  auto level = read_level_header(g / "level");
  ASSERT_TRUE(level && *level);
  EXPECT_EQ(**level, 32u);
  EXPECT_FALSE(fs::exists(g / "level.pending"));
  auto s = open_store(dir.path(), o);
  EXPECT_EQ(s->group_bucket_count(0x42), 32u);
  for (auto& b : blobs) expect_reads(*s, p, b);
  EXPECT_EQ(s->group_bucket_count(0x43), 1u);
}

// Options under which a group of five entries fans out at its next flush.
ImmutableStoreOptions small_buckets() {
  ImmutableStoreOptions o;
  o.bucket_split_threshold = 4;
  return o;
}

// Five entries of `group`, one more than a bucket of `small_buckets` holds.
std::vector<Blob> put_past_split(LocalImmutableStore& s, int seed, std::uint8_t group) {
  std::vector<Blob> blobs;
  for (int i = 0; i < 5; ++i) blobs.push_back(blob(seed + i, 32, group));
  for (auto& b : blobs) EXPECT_TRUE(s.put({}, b.address, b.header(), b.payload(), false));
  return blobs;
}

TEST(ImmutableStore, FailedFanOutLosesNoEntry) {
  testing_support::TempDir dir;
  const ImmutableStoreOptions o = small_buckets();
  Partition p{};
  std::vector<Blob> blobs;
  {
    auto s = open_store(dir.path(), o);
    blobs = put_past_split(*s, 200, 0x10);
    {
      io::IoSeam seam;
      // The third ".new" bucket cannot be written.
      seam.fail_when([n = 0](const io::IoCall& c) mutable -> std::optional<int> {
        if (c.op == io::IoOp::OpenWrite && c.path.string().ends_with(".new.tmp") && ++n == 3)
          return ENOSPC;
        return std::nullopt;
      });
      EXPECT_FALSE(s->flush(true));
    }
    for (auto& b : blobs) expect_reads(*s, p, b);
  }
  {
    auto s = open_store(dir.path(), o);
    // Nothing had been committed: the entries are gone with the store, not half there.
    for (auto& b : blobs) EXPECT_FALSE(s->get(p, b.address));
    for (auto& b : blobs) ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
    ASSERT_TRUE(s->flush(true));
  }
  auto s = open_store(dir.path(), o);
  for (auto& b : blobs) expect_reads(*s, p, b);
  for (const auto& e : fs::directory_iterator(group_folder(dir / "immutable", 0x10))) {
    EXPECT_FALSE(e.path().string().ends_with(".new")) << e.path();
  }
}

TEST(ImmutableStore, FailedFanOutStepSaysWhichStepFailed) {
  struct Case {
    const char* step;
    std::function<bool(const io::IoCall&)> fails;
    const char* message;
  } cases[] = {
      {"pending marker",
       [](const io::IoCall& c) {
         return c.op == io::IoOp::OpenWrite && c.path.filename() == "level.pending.tmp";
       },
       "Failed to write level.pending"},
      {"bucket rename",
       [](const io::IoCall& c) { return c.op == io::IoOp::Rename && c.path.extension() == ".new"; },
       "Failed to rename .new bucket file during fan-out commit"},
      {"level marker",
       [](const io::IoCall& c) {
         return c.op == io::IoOp::Rename && c.target.filename() == "level";
       },
       "Failed to write level marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    testing_support::TempDir dir;
    const ImmutableStoreOptions o = small_buckets();
    std::vector<Blob> blobs;
    {
      auto s = open_store(dir.path(), o);
      blobs = put_past_split(*s, 300, 0x11);
      {
        io::IoSeam seam;
        seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
          if (c.fails(call)) return EIO;
          return std::nullopt;
        });
        auto r = s->flush(true);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().debug_string().find(c.message), std::string::npos)
            << r.error().debug_string();
      }
      ASSERT_TRUE(s->flush(true));
    }
    auto s = open_store(dir.path(), o);
    EXPECT_EQ(s->group_bucket_count(0x11), 32u);
    for (auto& b : blobs) expect_reads(*s, {}, b);
  }
}

TEST(ImmutableStore, FailedBucketWriteIsRetriedByTheNextFlush) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(11);
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    {
      io::IoSeam seam;
      seam.fail({.op = io::IoOp::Rename, .path = {}, .error = EIO});
      EXPECT_FALSE(s->flush(true));
    }
    ASSERT_TRUE(s->flush(true));
  }
  auto s = open_store(dir.path());
  expect_reads(*s, p, a);
}

// A flush that meets a full disk leaves no temporary of a bucket or a level marker behind,
// and the next flush, once there is room, writes what the failed one could not.
TEST(ImmutableStore, FlushOnAFullDiskLeavesNoTemporaries) {
  testing_support::TempDir dir;
  testing_support::SmallFilesystem small(dir / "small", 4 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mount refused: " << small.refusal();
  const fs::path base = small / "store";
  Partition p{};
  std::vector<Blob> blobs;
  for (int g = 0; g < 8; ++g) blobs.push_back(blob(300 + g, 64, g * 31));
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (e.path().extension() == ".tmp") found.push_back(e.path().string());
    return found;
  };
  {
    auto s = open_store(base);
    ASSERT_TRUE(s);
    for (const auto& b : blobs) ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
    ASSERT_TRUE(small.leave_free(0));
    EXPECT_FALSE(s->flush(true));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    small.release();
    ASSERT_TRUE(s->flush(true));
  }
  auto s = open_store(base);
  for (const auto& b : blobs) expect_reads(*s, p, b);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A store closed with index changes that no flush wrote: the payloads they named are cut off
// the pack files, so the next write of that content needs no more room than the first did,
// but never a byte that a bucket file on disk names, whatever way that file got there.
TEST(ImmutableStore, PayloadsOfIndexChangesLostAtCloseAreCutOffThePackFiles) {
  constexpr int kGroup = 7;
  struct Row {
    const char* name;
    bool flushed_b;  // b's entry reached its bucket file before c was stored
    io::IoOp failing;
    bool b_kept, c_kept;
  };
  const Row rows[] = {
      {"BucketWriteFails", false, io::IoOp::Write, false, false},
      {"LaterBucketWriteFails", true, io::IoOp::Write, true, false},
      // The new bucket file is in place when the folder's flush fails: it names b and c.
      {"FolderFlushFailsAfterTheRename", false, io::IoOp::SyncFolder, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    const fs::path folder = group_folder(dir / "immutable", kGroup);
    auto pack_bytes = [&] {
      std::uint64_t total = 0;
      for (const auto& e : fs::directory_iterator(folder / "pack")) total += fs::file_size(e);
      return total;
    };
    Partition p{};
    const Blob a = blob(1, 1000, kGroup), b = blob(2, 1500, kGroup), c = blob(3, 2000, kGroup);
    {
      auto s = open_store(dir.path());
      ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
      ASSERT_TRUE(s->flush(true));
    }
    {
      auto s = open_store(dir.path());
      ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
      if (row.flushed_b) ASSERT_TRUE(s->flush(true));
      ASSERT_TRUE(s->put(p, c.address, c.header(), c.payload(), false));
      io::IoSeam seam;
      seam.fail({.op = row.failing,
                 .path = row.failing == io::IoOp::Write ? folder / "index_00.tmp" : folder,
                 .error = ENOSPC});
      EXPECT_FALSE(s->flush(true));
    }
    EXPECT_EQ(pack_bytes(), a.bytes.size() + (row.b_kept ? b.bytes.size() : 0) +
                                (row.c_kept ? c.bytes.size() : 0));
    auto s = open_store(dir.path());
    expect_reads(*s, p, a);
    for (const auto& [lost, kept] : {std::pair{&b, row.b_kept}, std::pair{&c, row.c_kept}}) {
      if (kept) {
        expect_reads(*s, p, *lost);
      } else {
        EXPECT_FALSE(s->get(p, lost->address));
      }
    }
    EXPECT_EQ(s->verify().invalid, 0u);
    // What went with the index is stored again where it was cut off.
    for (const Blob* again : {&b, &c})
      ASSERT_TRUE(s->put(p, again->address, again->header(), again->payload(), false));
    ASSERT_TRUE(s->flush(true));
    EXPECT_EQ(pack_bytes(), a.bytes.size() + b.bytes.size() + c.bytes.size());
  }
}

// The temporary of a small file whose write fails goes with the failure.
TEST(StoreFiles, FailedSmallFileWriteRemovesItsTemporary) {
  testing_support::TempDir dir;
  const std::vector<std::uint8_t> bytes(16, 7);
  for (bool durable : {false, true}) {
    io::IoSeam seam;
    seam.fail({.op = io::IoOp::Write, .path = dir / "level.tmp", .error = ENOSPC});
    EXPECT_FALSE(replace_small_file(dir / "level", bytes, durable));
    EXPECT_FALSE(fs::exists(dir / "level.tmp")) << durable;
    EXPECT_FALSE(fs::exists(dir / "level")) << durable;
  }
}

TEST(ImmutableStore, FailedWriteVerificationMakesTheNextPutWriteAgain) {
  testing_support::TempDir dir;
  ImmutableStoreOptions o;
  o.verify_write = true;
  auto s = open_store(dir.path(), o);
  Partition p{};
  auto a = blob(12, 500);
  const fs::path pack = group_folder(dir / "immutable", a.address.hash.bytes[0]) / "pack";
  {
    io::IoSeam seam;
    seam.fail({.op = io::IoOp::Read, .path = pack, .error = EINVAL});
    EXPECT_FALSE(s->put(p, a.address, a.header(), a.payload(), false));
  }
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  EXPECT_EQ(fs::file_size(pack / "1"), 1000u);
  expect_reads(*s, p, a);
}

TEST(ImmutableStore, CopyAndStateQuery) {
  auto s = open_store(std::nullopt);
  ASSERT_TRUE(s);
  Partition p{}, q{};
  q.bytes[0] = 3;
  auto a = blob(13);
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  Context c2{};
  c2.bytes[0] = 2;
  ASSERT_TRUE(s->copy(p, a.address, q, c2, true));
  Address target{a.address.hash, c2};
  Blob tb = a;
  tb.address = target;
  expect_reads(*s, q, tb);
  std::array<Address, 2> addrs = {target, blob(14).address};
  std::array<FragmentState, 2> st;
  ASSERT_TRUE(s->query_state(q, addrs, st));
  EXPECT_EQ(st[0].kind, MatchFull);
  EXPECT_TRUE(st[0].locally_present);
  EXPECT_TRUE(st[0].held_by_remote);
  EXPECT_EQ(st[1].kind, MatchNone);
  EXPECT_FALSE(s->copy(p, blob(15).address, q, c2, false));
}

using storage_test::RecordingReporter;

// The capacity whose per-bucket share is `budget` in a group of one bucket at 70 %.
std::uint64_t capacity_for_budget(std::uint64_t budget) { return (budget * 25600 + 69) / 70; }

TEST(ImmutableStore, EvictionKeepsEachBucketAtItsShareDroppingTheOldest) {
  enum Kind { Remote, Local, Tombstone };
  struct Entry {
    Kind kind;
    std::uint64_t age;  // seconds after the first put
  };
  struct Case {
    const char* name;
    bool marked_only;
    std::uint64_t budget;
    std::vector<Entry> entries;
    std::vector<bool> evicted;  // per entry
  };
  const Case cases[] = {
      {"three over the share: the three oldest go",
       true,
       3,
       {{Remote, 50}, {Remote, 10}, {Remote, 40}, {Remote, 0}, {Remote, 30}, {Remote, 20}},
       {false, true, false, true, false, true}},
      {"ties at the cut-off go together",
       true,
       1,
       {{Remote, 0}, {Remote, 5}, {Remote, 5}},
       {true, true, true}},
      {"all of one time go", true, 1, {{Remote, 5}, {Remote, 5}, {Remote, 5}}, {true, true, true}},
      {"at the share nothing goes", true, 2, {{Remote, 0}, {Remote, 1}}, {false, false}},
      {"local-only entries are neither counted nor dropped when only marked ones count",
       true,
       1,
       {{Local, 0}, {Local, 1}, {Remote, 2}, {Remote, 3}},
       {false, false, true, false}},
      {"tombstones go first when every entry counts; local-only entries never go",
       false,
       2,
       {{Local, 0}, {Remote, 10}, {Tombstone, 20}, {Remote, 30}},
       {false, true, true, false}},
      {"every entry counting can leave a bucket over its share rather than lose data",
       false,
       0,
       {{Local, 0}, {Remote, 10}, {Local, 20}},
       {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    facilities::runtime::ManualClock clock;
    ImmutableStoreOptions o;
    o.clock = &clock;
    o.evict_marked_only = c.marked_only;
    auto s = open_store(std::nullopt, o);
    Partition p{};
    std::vector<std::pair<std::uint64_t, std::size_t>> by_age;
    for (std::size_t i = 0; i < c.entries.size(); ++i) by_age.push_back({c.entries[i].age, i});
    std::sort(by_age.begin(), by_age.end());
    std::vector<Blob> blobs(c.entries.size());
    const auto t0 = clock.now();
    for (auto [age, i] : by_age) {
      clock.advance(t0 + std::chrono::seconds(age) - clock.now());
      blobs[i] = blob(700 + i, 64, 0x21);
      Fragment h = blobs[i].header();
      if (c.entries[i].kind == Remote) h.flags = kFlagRemote;
      ASSERT_TRUE(s->put(p, blobs[i].address, h, blobs[i].payload(), false));
      if (c.entries[i].kind == Tombstone) {
        ObliterateCounters oc;
        ASSERT_TRUE(s->obliterate(p, blobs[i].address, oc));
      }
    }
    auto reporter = std::make_shared<RecordingReporter>();
    const std::uint64_t want =
        static_cast<std::uint64_t>(std::count(c.evicted.begin(), c.evicted.end(), true));
    EXPECT_EQ(s->evict(capacity_for_budget(c.budget), reporter), want);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      SCOPED_TRACE(i);
      auto m = s->metadata(p, blobs[i].address);
      ASSERT_TRUE(m);
      if (c.evicted[i]) {
        EXPECT_NE(m->match_level, MatchFull);
      } else if (c.entries[i].kind != Tombstone) {
        expect_reads(*s, p, blobs[i]);
      }
    }
    if (want == 0) continue;
    const std::vector<std::string> calls = {
        "begin " + std::to_string(capacity_for_budget(c.budget)), "advance " + std::to_string(want),
        "finish " + std::to_string(want)};
    EXPECT_EQ(reporter->calls, calls);
  }
}

TEST(ImmutableStore, EvictionSharesAndWhatItLeavesAlone) {
  testing_support::TempDir dir;
  Partition p{};
  std::vector<Blob> blobs;
  {
    auto s = open_store(dir.path());
    for (int i = 0; i < 4; ++i) {
      blobs.push_back(blob(800 + i, 64, i < 2 ? 0x31 : 0x32));
      Fragment h = blobs.back().header();
      h.flags = kFlagRemote;
      ASSERT_TRUE(s->put(p, blobs.back().address, h, blobs.back().payload(), false));
    }
    // Room for everything: no report, nothing gone.
    auto reporter = std::make_shared<RecordingReporter>();
    EXPECT_EQ(s->evict(1u << 30, reporter), 0u);
    EXPECT_TRUE(reporter->calls.empty());
    ASSERT_TRUE(s->flush(true));
  }
  // Buckets not yet loaded hold nothing in memory and are not counted.
  auto s = open_store(dir.path());
  auto reporter = std::make_shared<RecordingReporter>();
  EXPECT_EQ(s->evict(0, reporter), 0u);
  EXPECT_TRUE(reporter->calls.empty());
  expect_reads(*s, p, blobs[0]);  // loads group 0x31's bucket
  EXPECT_EQ(s->evict(0, reporter), 2u);
  EXPECT_EQ(reporter->calls, (std::vector<std::string>{"begin 0", "advance 2", "finish 2"}));
  expect_reads(*s, p, blobs[2]);
  // The bucket file loses them at the next write of the bucket.
  ASSERT_TRUE(s->flush(true));
  s.reset();
  s = open_store(dir.path());
  EXPECT_FALSE(s->get(p, blobs[0].address));
  EXPECT_FALSE(s->get(p, blobs[1].address));
  expect_reads(*s, p, blobs[3]);
  // Once maintenance is stopped nothing more is evicted, and nothing is timed twice.
  s->stop_maintenance();
  const auto timed = s->metrics().operation_duration.measurements();
  EXPECT_EQ(s->evict(0), 0u);
  expect_reads(*s, p, blobs[2]);
  EXPECT_EQ(s->metrics().operation_duration.measurements(), timed + 1);
}

TEST(ImmutableStore, CompactionKeepsLiveEntriesAndGivesSpaceBack) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(20, 4000, 0x33), b = blob(21, 3000, 0x33);
  const fs::path pack = group_folder(dir / "immutable", 0x33) / "pack";
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
    ObliterateCounters c;
    ASSERT_TRUE(s->obliterate(p, a.address, c));
    auto reclaimed = s->compact_group(0x33);
    ASSERT_TRUE(reclaimed) << reclaimed.error().debug_string();
    EXPECT_EQ(*reclaimed, 7000u);
    expect_reads(*s, p, b);
    EXPECT_EQ(fs::file_size(pack / "1"), 0u);
    EXPECT_EQ(fs::file_size(pack / "2"), 3000u);
  }
  auto s = open_store(dir.path());
  expect_reads(*s, p, b);
  EXPECT_EQ(s->verify().invalid, 0u);
}

// Compaction names each pack file it works on, what it moved out of it, and a payload it could
// not load.
TEST(ImmutableStore, CompactionLogsEachPackFile) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(30, 4000, 0x35), b = blob(31, 3000, 0x35);
  auto s = open_store(dir.path());
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
  ObliterateCounters c;
  ASSERT_TRUE(s->obliterate(p, a.address, c));
  {
    testing_support::LogCapture logs;
    ASSERT_TRUE(s->compact_group(0x35));
    EXPECT_EQ(logs.count("Packstore compactor running on group 53 packfile 1 size 7000"), 1u);
    EXPECT_EQ(logs.count("Packstore compactor group 53 truncating packfile 1"), 1u);
    EXPECT_EQ(logs.count("Packstore compactor finished group 53 packfile 1, 7000 -> 3000 bytes"),
              1u);
  }
  const fs::path pack = group_folder(dir / "immutable", 0x35) / "pack";
  testing_support::LogCapture logs;
  io::IoSeam seam;
  seam.fail({.op = io::IoOp::Read, .path = pack / "2", .error = EINVAL});
  ASSERT_TRUE(s->compact_group(0x35));
  EXPECT_EQ(logs.count_prefix(
                "Failed to load data for compaction: packfile 2 offset 0 payload size 3000: "),
            1u);
  EXPECT_EQ(logs.count_prefix("Packstore compactor group 53 truncating packfile 2"), 0u);
}

TEST(ImmutableStore, CompactionNeverDropsAPayloadItCouldNotMove) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(22, 2000, 0x34);
  const fs::path pack = group_folder(dir / "immutable", 0x34) / "pack";
  auto s = open_store(dir.path());
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  {
    io::IoSeam seam;
    seam.fail({.op = io::IoOp::Read, .path = pack / "1", .error = EINVAL});
    auto r = s->compact_group(0x34);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
  }
  EXPECT_EQ(fs::file_size(pack / "1"), 2000u);
  expect_reads(*s, p, a);

  // A failing bucket write keeps every old pack file too.
  {
    io::IoSeam seam;
    seam.fail({.op = io::IoOp::Rename, .error = EIO});
    EXPECT_FALSE(s->compact_group(0x34));
  }
  EXPECT_EQ(fs::file_size(pack / "1"), 2000u);
  expect_reads(*s, p, a);
}

// Size eviction over one bucket: payload sizes and access times decide, and only what the
// remote holds takes part.
TEST(ImmutableStore, SizeEvictionTable) {
  struct Item {
    std::size_t size;
    std::uint64_t time;
    bool remote;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::uint64_t target;
    std::pair<std::uint64_t, std::uint64_t> result;
    std::vector<bool> evicted;
  } cases[] = {
      {"below target", {{100, 1, true}, {200, 2, true}}, 301, {0, 0}, {false, false}},
      // Equal is not below: the bucket's first sorted record sets the cutoff.
      {"at target", {{100, 5, true}, {200, 2, true}}, 300, {2, 300}, {true, true}},
      {"smallest first",
       {{100, 1, true}, {200, 5, true}, {300, 9, true}},
       550,
       {1, 100},
       {true, false, false}},
      {"up to the record that brings the rest under",
       {{100, 1, true}, {200, 5, true}, {300, 9, true}},
       500,
       {2, 300},
       {true, true, false}},
      // Sorted by size, the cutoff is the first record's time that brings the rest under the
      // target; every entry at or before that time goes, whatever its size.
      {"cutoff by time",
       {{100, 7, true}, {200, 3, true}, {300, 5, true}},
       250,
       {2, 500},
       {false, true, true}},
      {"target zero", {{100, 7, true}, {200, 3, true}}, 0, {2, 300}, {true, true}},
      {"local entries neither count nor go",
       {{100, 1, false}, {200, 2, true}, {50, 3, true}},
       210,
       {2, 250},
       {false, true, true}},
  };
  for (const auto& c : cases) {
    facilities::runtime::ManualClock clock;
    ImmutableStoreOptions o;
    o.clock = &clock;
    auto s = open_store(std::nullopt, o);
    Partition p{};
    std::vector<Blob> bs;
    // The stamps come from the clock, which only moves forwards: put in ascending time.
    std::vector<std::size_t> order(c.items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](auto a, auto b) { return c.items[a].time < c.items[b].time; });
    bs.resize(c.items.size());
    std::uint64_t now = 0;
    for (std::size_t i : order) {
      clock.advance(std::chrono::seconds(c.items[i].time - now));
      now = c.items[i].time;
      bs[i] = blob(900 + i, c.items[i].size, 0x41);
      Fragment h = bs[i].header();
      h.flags = c.items[i].remote ? kFlagRemote : 0;
      ASSERT_TRUE(s->put(p, bs[i].address, h, bs[i].payload(), false));
    }
    ASSERT_EQ(s->group_bucket_count(0x41), 1u);
    EXPECT_EQ(s->evict_group_by_size(0x41, c.target), c.result) << c.name;
    for (std::size_t i = 0; i < bs.size(); ++i) {
      auto m = s->metadata(p, bs[i].address);
      ASSERT_TRUE(m);
      // An evicted entry stays, with its sizes and flags, only without its payload.
      EXPECT_EQ(m->match_level, static_cast<std::uint32_t>(MatchFull)) << c.name << " " << i;
      EXPECT_EQ(m->data.size_payload, c.items[i].size);
      EXPECT_EQ(m->data.pack_file == 0, c.evicted[i]) << c.name << " " << i;
      EXPECT_EQ((m->data.flags & kFlagRemote) != 0, c.items[i].remote);
      // Without its payload here, get answers that the payload is missing.
      auto g = s->get(p, bs[i].address);
      if (c.evicted[i]) {
        ASSERT_FALSE(g) << c.name << " " << i;
        EXPECT_EQ(g.error().kind(), error_set::Kind::PayloadNotFound);
      } else {
        ASSERT_TRUE(g) << c.name << " " << i;
        EXPECT_TRUE(g->payload.has_value());
      }
    }
  }
}

TEST(ImmutableStore, SizeEvictionCountsASharedPayloadOnce) {
  auto s = open_store(std::nullopt);
  Partition p{}, q{};
  q.bytes[0] = 1;
  auto a = blob(950, 400, 0x42);
  Fragment h = a.header();
  h.flags = kFlagRemote;
  ASSERT_TRUE(s->put(p, a.address, h, a.payload(), false));
  ASSERT_TRUE(s->copy(p, a.address, q, a.address.context, true));
  EXPECT_EQ(s->evict_group_by_size(0x42, 0), (std::pair<std::uint64_t, std::uint64_t>{1, 400}));
  EXPECT_EQ(s->metadata(p, a.address)->data.pack_file, 0u);
  EXPECT_EQ(s->metadata(q, a.address)->data.pack_file, 0u);
}

// Compaction with a target evicts first and then gives the orphaned bytes back; what it
// evicted is on disk before the pack file shrinks.
TEST(ImmutableStore, CompactionWithATargetEvictsAndReclaims) {
  testing_support::TempDir dir;
  Partition p{};
  auto remote = blob(960, 3000, 0x43), local = blob(961, 2000, 0x43);
  const fs::path pack = group_folder(dir / "immutable", 0x43) / "pack";
  {
    auto s = open_store(dir.path());
    Fragment h = remote.header();
    h.flags = kFlagRemote;
    ASSERT_TRUE(s->put(p, remote.address, h, remote.payload(), false));
    ASSERT_TRUE(s->put(p, local.address, local.header(), local.payload(), false));
    // A target above what the group holds leaves it alone.
    EXPECT_EQ(s->compact_group(0x43, 6000).value_or(1), 0u);
    EXPECT_EQ(fs::file_size(pack / "1"), 5000u);
    auto r = s->compact_group(0x43, 10);
    ASSERT_TRUE(r) << r.error().debug_string();
    EXPECT_EQ(*r, 5000u);
    EXPECT_EQ(fs::file_size(pack / "2"), 2000u);
  }
  auto s = open_store(dir.path());
  expect_reads(*s, p, local);
  auto g = s->get(p, remote.address);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), error_set::Kind::PayloadNotFound);
  EXPECT_EQ(s->metadata(p, remote.address)->match_level, MatchFull);
  EXPECT_EQ(s->verify().invalid, 0u);
}

TEST(ImmutableStore, CompactionReportsItsProgressAndRecordsItsSizes) {
  testing_support::TempDir dir;
  Partition p{};
  ImmutableStoreOptions o;
  o.compaction_parallelism = 256;  // one step is the whole run
  auto s = open_store(dir.path(), o);
  auto remote = blob(962, 3000, 0x43), local = blob(963, 2000, 0x43);
  Fragment h = remote.header();
  h.flags = kFlagRemote;
  ASSERT_TRUE(s->put(p, remote.address, h, remote.payload(), false));
  ASSERT_TRUE(s->put(p, local.address, local.header(), local.payload(), false));
  // The instruments of whichever store `s` holds now.
  auto counts = [&] {
    const telemetry::StoreMetrics& m = s->metrics();
    return std::vector<std::uint64_t>{m.compaction_target_size.measurements(),
                                      m.compaction_total_size.measurements(),
                                      m.compaction_group_target_size.measurements(),
                                      m.compaction_group_evicted_count.measurements(),
                                      m.compaction_group_evicted_size.measurements(),
                                      m.compaction_group_final_total_size.measurements(),
                                      m.compaction_final_size.measurements(),
                                      m.operation_duration.measurements()};
  };
  const auto before = counts();
  telemetry::MeasurementRecorder recorder;
  auto reporter = std::make_shared<RecordingReporter>();
  auto r = s->compact_step(100, std::nullopt, false, reporter);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(s->reclaimed_bytes(), 5000u);
  EXPECT_EQ(reporter->calls,
            (std::vector<std::string>{"compaction_start 100", "compaction_advance 5000",
                                      "compaction_end 5000"}));
  // One group holds pack files: its three instruments once; the finished run records no
  // final size.
  std::vector<std::uint64_t> want = before;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 7}) ++want[i];
  EXPECT_EQ(counts(), want);
  expect_reads(*s, p, local);
  // The values: 70 % of the limit, the 5000 bytes found, its 256th share, the remote payload
  // evicted in its group, the local one left; the duration labelled as a successful compact.
  const telemetry::StoreMetrics& m = s->metrics();
  const telemetry::Attributes group = {
      {"group", static_cast<std::int64_t>(remote.address.hash.bytes[0])}};
  auto value = [&](const telemetry::Instrument& i) {
    auto kept = recorder.of(i);
    EXPECT_EQ(kept.size(), 1u) << i.name();
    return kept.empty() ? -1.0 : kept[0].value;
  };
  EXPECT_EQ(value(m.compaction_target_size), 70);
  EXPECT_EQ(value(m.compaction_total_size), 5000);
  EXPECT_EQ(value(m.compaction_group_target_size), 0);
  EXPECT_EQ(value(m.compaction_group_evicted_count), 1);
  EXPECT_EQ(value(m.compaction_group_evicted_size), 3000);
  EXPECT_EQ(value(m.compaction_group_final_total_size), 2000);
  EXPECT_EQ(recorder.of(m.compaction_group_evicted_size)[0].attributes, group);
  EXPECT_EQ(recorder.of(m.compaction_group_final_total_size)[0].attributes, group);
  const auto timed = recorder.of(m.operation_duration);
  ASSERT_EQ(timed.size(), 1u);
  telemetry::Attributes compact = telemetry::duration_attributes("compact");
  compact.push_back({"success", true});
  EXPECT_EQ(timed[0].attributes, compact);
  EXPECT_GE(timed[0].value, 0);

  // Below the threshold: the target and the size, the duration, nothing reported.
  auto skipped = s->compact_step(1u << 30, std::nullopt, false, reporter);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->has_value());
  EXPECT_EQ(reporter->calls.size(), 3u);
  for (std::size_t i : {0, 1, 7}) ++want[i];
  EXPECT_EQ(counts(), want);

  // A step that leaves groups to do records the size it left.
  o.compaction_parallelism = 8;
  s.reset();
  s = open_store(dir.path(), o);
  const auto base = counts();
  auto step = s->compact_step(1, 0, false, reporter);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->value_or(0), 8u);
  EXPECT_EQ(s->metrics().compaction_final_size.measurements(), base[6] + 1);
}

struct StoreLog {
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  static void record(std::uint32_t level, std::string_view target, std::string_view message,
                     void* user) {
    if (target != "vorn_storage::local::immutable_store") return;
    auto* self = static_cast<StoreLog*>(user);
    std::lock_guard l(self->mu);
    self->lines.emplace_back(level, std::string(message));
  }
  StoreLog() { base::set_log_callback(&StoreLog::record, this); }
  ~StoreLog() { base::set_log_callback(nullptr, nullptr); }
  std::vector<std::pair<std::uint32_t, std::string>> take() {
    std::lock_guard l(mu);
    return std::move(lines);
  }
};

void overwrite(const fs::path& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ImmutableStore, VerificationLogsEachFindingAndHealsOnRequest) {
  testing_support::TempDir dir;
  Partition p{};
  const std::uint8_t g = 0x51;
  const fs::path pack = group_folder(dir / "immutable", g) / "pack" / "1";
  auto good = blob(1100, 100, g), small = blob(1101, 40, g), big = blob(1102, 200, g);
  // A compressed one: text-like bytes that zstd shrinks.
  Blob packed;
  for (std::uint64_t seed = 1103;; ++seed) {
    packed.bytes = storage_test::mixed_bytes(4000, seed);
    packed.address.hash = content_hash(packed.bytes);
    if (packed.address.hash.bytes[0] == g) break;
  }
  auto out = compress_fragment(packed.header(), packed.payload(), CompressionMode::Zstd);
  auto* z = std::get_if<LoadedFragment>(&out);
  ASSERT_NE(z, nullptr);
  auto no_payload = blob(1104, 10, g);
  std::vector<std::uint64_t> offsets;
  {
    auto s = open_store(dir.path());
    for (const Blob* b : {&good, &small, &big}) {
      ASSERT_TRUE(s->put(p, b->address, b->header(), b->payload(), false));
      offsets.push_back(s->metadata(p, b->address)->data.pack_offset);
    }
    ASSERT_TRUE(s->put(p, packed.address, z->header, z->payload, false));
    Fragment remote_only = no_payload.header();
    remote_only.flags = kFlagRemote;
    ASSERT_TRUE(s->put(p, no_payload.address, remote_only, std::nullopt, false));
    ASSERT_TRUE(s->flush(true));
    StoreLog log;
    EXPECT_EQ(s->verify(), (VerifyReport{5, 4, 0}));
    EXPECT_EQ(log.take(),
              (std::vector<std::pair<std::uint32_t, std::string>>{
                  {base::kLogInfo, "Verified 4 fragments with payloads of 5 total fragments"},
                  {base::kLogInfo, "Store verification complete"}}));
  }
  // Damage three payloads on disk: a short one, a long one and the compressed one.
  const std::uint64_t z_offset = 100 + 40 + 200;
  overwrite(pack, offsets[1], {0xFF});
  overwrite(pack, offsets[2] + 10, {1, 2, 3});
  overwrite(pack, z_offset, std::vector<std::uint8_t>(8, 0));
  auto damaged = [&](std::uint64_t offset, std::uint64_t size) {
    std::vector<std::uint8_t> all = read_all(pack);
    return std::vector<std::uint8_t>(all.begin() + offset, all.begin() + offset + size);
  };
  auto dump = [](const std::vector<std::uint8_t>& bytes) {
    std::string s = "First 64 bytes [";
    for (std::size_t i = 0; i < std::min<std::size_t>(64, bytes.size()); ++i)
      s += (i ? ", " : "") + std::to_string(bytes[i]);
    return s + "]";
  };
  auto where = [&](std::uint64_t payload, std::uint64_t content, std::uint64_t offset) {
    return "group 81 bucket 0 payload size " + std::to_string(payload) + " content size " +
           std::to_string(content) + " packfile 1 offset " + std::to_string(offset) + " size " +
           std::to_string(payload);
  };
  for (bool heal : {false, true}) {
    SCOPED_TRACE(heal);
    auto s = open_store(dir.path());
    StoreLog log;
    EXPECT_EQ(s->verify(heal), (VerifyReport{5, 1, 3}));
    auto lines = log.take();
    ASSERT_GE(lines.size(), 9u);
    std::vector<std::string> errors;
    for (auto& [level, text] : lines)
      if (level == base::kLogError) errors.push_back(text);
    ASSERT_EQ(errors.size(), 6u);
    // Entries are checked in the bucket's stored order: small, big, then the compressed one.
    EXPECT_EQ(errors[0], "Raw data failed hash validation: " + where(40, 40, offsets[1]));
    EXPECT_EQ(errors[1], dump(damaged(offsets[1], 40)));
    EXPECT_EQ(errors[2], "Raw data failed hash validation: " + where(200, 200, offsets[2]));
    EXPECT_EQ(errors[3], dump(damaged(offsets[2], 200)));
    EXPECT_EQ(std::count(errors[3].begin(), errors[3].end(), ','), 63);  // 64 values at most
    EXPECT_TRUE(errors[4].starts_with(
        "Failed decompress payload data: " + where(z->header.size_payload, 4000, z_offset) + ": "))
        << errors[4];
    EXPECT_EQ(errors[5], dump(damaged(z_offset, z->header.size_payload)));
    std::vector<std::string> info;
    for (auto& [level, text] : lines)
      if (level == base::kLogInfo) info.push_back(text);
    std::vector<std::string> want_info = {"Verified 1 fragments with payloads of 5 total fragments",
                                          "3 invalid fragments"};
    if (heal) want_info.push_back("Store healing complete");
    want_info.push_back("Store verification complete");
    EXPECT_EQ(info, want_info);
    expect_reads(*s, p, good);
    EXPECT_EQ(s->metadata(p, small.address)->match_level, heal ? MatchNone : MatchFull);
  }
  // Healing reached the bucket file; the sound entries are all still there.
  auto s = open_store(dir.path());
  EXPECT_EQ(s->verify(), (VerifyReport{2, 1, 0}));
  expect_reads(*s, p, good);
  EXPECT_EQ(s->metadata(p, big.address)->match_level, MatchNone);
  EXPECT_EQ(s->metadata(p, no_payload.address)->match_level, MatchFull);
}

// Two entries whose payloads share bytes of one pack file (a store damaged by hand): when
// one fails, the other is reported as overlapping it, and healing removes only the failing
// one.
TEST(ImmutableStore, VerificationReportsOverlapsAndHealsOnlyTheFailingEntry) {
  testing_support::TempDir dir;
  const std::uint8_t g = 0x52;
  const fs::path root = dir / "immutable";
  const fs::path folder = group_folder(root, g);
  auto bytes = storage_test::random_bytes(150, 1230);
  ImmutableBucket bucket;
  for (std::uint32_t i = 0; i < 2; ++i) {
    ImmutableStoreEntry e{};
    e.address.hash = content_hash(std::span<const std::uint8_t>(bytes).subspan(i * 50, 100));
    e.data = ImmutableData{kFlagInPack, 100, 100, i * 50, 1, 0};
    insert_entry(bucket, search_bucket(bucket, e.partition, e.address).insert, e);
  }
  const ImmutableStoreEntry first = bucket.entries[0], second = bucket.entries[1];
  bytes[10] ^= 0xFF;  // inside the first payload only
  storage_test::put_file(folder / "pack" / "1", bytes);
  ASSERT_TRUE(write_level_file(folder, "level", 1, true));
  ASSERT_TRUE(write_bucket(bucket, bucket_index_path(root, g, 0), 5, true));
  EXPECT_EQ(debug_text(ImmutableData{1, 2, 3, 4, 5, 6}),
            "ImmutableData { flags: 1, size_payload: 2, size_content: 3, pack_offset: 4, "
            "pack_file: 5, last_access: 6 }");
  {
    auto s = open_store(dir.path());
    StoreLog log;
    EXPECT_EQ(s->verify(true), (VerifyReport{2, 1, 1}));
    const std::string overlap = "Data overlap, failing data " + debug_text(first.data) +
                                " overlaps with data " + debug_text(second.data) +
                                " in group 82 bucket 0 entry 1";
    bool found = false;
    for (auto& [level, text] : log.take()) found |= level == base::kLogError && text == overlap;
    EXPECT_TRUE(found) << overlap;
  }
  // The healed bucket file holds the sound entry alone.
  auto s = open_store(dir.path());
  EXPECT_EQ(s->verify(), (VerifyReport{1, 1, 0}));
}

TEST(ImmutableStore, ResolveStopsAtTheFirstFailingLookupNamingItsHash) {
  testing_support::TempDir dir;
  Partition p{};
  const Blob a = blob(1200, 64, 0x61), b = blob(1201, 64, 0x62), c = blob(1202, 64, 0x63);
  {
    auto s = open_store(dir.path());
    for (const Blob* x : {&a, &b, &c})
      ASSERT_TRUE(s->put(p, x->address, x->header(), x->payload(), false));
    ASSERT_TRUE(s->flush(true));
  }
  auto s = open_store(dir.path());
  io::IoSeam seam;
  seam.fail(
      {.op = io::IoOp::OpenRead, .path = group_folder(dir / "immutable", 0x62), .error = EIO});
  const Address addresses[] = {a.address, b.address, c.address};
  FragmentState untouched;
  untouched.kind = 77;
  FragmentState out[3] = {untouched, untouched, untouched};
  auto r = s->query_state(p, addresses, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to resolve immutable store " +
                                                error_set::hash_to_text(b.address.hash) + "."))
      << r.error().to_string();
  EXPECT_EQ(out[0].kind, MatchFull);
  EXPECT_TRUE(out[0].locally_present);
  EXPECT_EQ(out[1].kind, 77u);
  EXPECT_EQ(out[2].kind, 77u);
  // Fewer records than addresses: only as many are looked up.
  seam.clear_faults();
  FragmentState two[2];
  ASSERT_TRUE(s->query_state(p, addresses, two));
  EXPECT_EQ(two[1].kind, MatchFull);
}

TEST(ImmutableStore, WaitIdleWaitsOnlyBehindWriters) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  EXPECT_TRUE(s->wait_idle(std::chrono::milliseconds(0)));
  // A put held inside its pack append keeps its bucket's write lock.
  const Blob a = blob(1240, 64, 0x73);
  const fs::path pack = group_folder(dir / "immutable", 0x73) / "pack";
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  io::IoSeam seam;
  seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
    if (call.op != io::IoOp::Write || !io::io_path_within(call.path, pack)) return std::nullopt;
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return std::nullopt;
  });
  std::thread writer([&] { EXPECT_TRUE(s->put({}, a.address, a.header(), a.payload(), false)); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  EXPECT_FALSE(s->wait_idle(std::chrono::milliseconds(5)));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  writer.join();
  seam.clear_faults();
  EXPECT_TRUE(s->wait_idle(std::chrono::milliseconds(0)));
  expect_reads(*s, {}, a);
}

TEST(ImmutableStore, AccessStampsAreWallClockSeconds) {
  auto s = open_store(std::nullopt);
  const Blob a = blob(1210);
  const std::uint64_t before = unix_time_millis() / 1000;
  ASSERT_TRUE(s->put({}, a.address, a.header(), a.payload(), false));
  const std::uint64_t after = unix_time_millis() / 1000;
  const std::uint64_t stamp = s->metadata({}, a.address)->data.last_access;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// A write-back delay of 0 writes a changed bucket at once in the immutable store, and turns
// the write-back off in the mutable store (only a flush writes there).
TEST(WriteBackDelay, ZeroMeansAtOnceHereAndNeverThere) {
  testing_support::TempDir dir;
  {
    ImmutableStoreOptions o;
    o.write_behind_delay = 0;
    auto s = open_store(dir.path(), o);
    const Blob a = blob(1220, 64, 0x71);
    ASSERT_TRUE(s->put({}, a.address, a.header(), a.payload(), false));
    s->wait_write_behind();
    EXPECT_TRUE(fs::exists(bucket_index_path(dir / "immutable", 0x71, 0)));
  }
  MutableStoreOptions mo;
  mo.write_behind_delay = 0;
  auto m = LocalMutableStore::open(dir.path(), mo);
  ASSERT_TRUE(m) << m.error().debug_string();
  Hash key{};
  key.bytes[0] = 0x72;
  MutableValue value{};
  value.bytes[0] = 1;
  ASSERT_TRUE((*m)->store({}, key, value, 1));
  (*m)->wait_write_behind();
  EXPECT_FALSE(fs::exists(dir / "mutable/index/72"));
  ASSERT_TRUE((*m)->flush(true));
  EXPECT_TRUE(fs::exists(dir / "mutable/index/72/index_00"));
}

// A clock whose waits end only when the waiting task is told to stop, or when released.
class HeldClock final : public facilities::runtime::SleepClock {
 public:
  facilities::runtime::Clock::time_point now() const override { return {}; }
  bool sleep_for(facilities::runtime::Clock::duration,
                 const facilities::runtime::CancellationToken& token) override {
    // A child of the caller's token ends the wait on either side's word.
    auto wake = token.child_token();
    {
      std::lock_guard l(mu_);
      if (released_) wake.cancel();
      waits_.push_back(wake);
    }
    wake.wait();
    return !token.is_cancelled();
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    for (auto& w : waits_) w.cancel();
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  std::vector<facilities::runtime::CancellationToken> waits_;
};

TEST(ImmutableStore, WriteBackWritesChangedBucketsOnceAfterTheDelay) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(970, 100, 0x44), b = blob(971, 100, 0x44);
  const fs::path bucket_file = bucket_index_path(dir / "immutable", 0x44, 0);
  HeldClock clock;
  ImmutableStoreOptions o;
  o.clock = &clock;
  {
    auto s = open_store(dir.path(), o);
    io::IoSeam seam;
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
    EXPECT_FALSE(fs::exists(bucket_file));  // still waiting
    clock.release();
    s->wait_write_behind();
    EXPECT_TRUE(fs::exists(bucket_file));
    fs::path tmp = bucket_file;
    tmp += ".tmp";
    // Both changes in one write, through a flushed temporary file.
    EXPECT_EQ(seam.count(io::IoOp::Rename, bucket_file), 1u);
    EXPECT_EQ(seam.count(io::IoOp::Sync, tmp), 1u);
  }
  auto s = open_store(dir.path());
  expect_reads(*s, p, a);
  expect_reads(*s, p, b);
}

std::size_t threads_now() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Every group dirty within the delay: one write-back thread waits for all of them (a thread a
// group kept up to 256 stacks and heaps per store), and each group still reaches its bucket
// file once the delay is over, after which nothing is left waiting.
TEST(ImmutableStore, WriteBackOfManyGroupsWaitsOnOneThread) {
  testing_support::TempDir dir;
  Partition p{};
  HeldClock clock;
  ImmutableStoreOptions o;
  o.clock = &clock;
  std::vector<Blob> blobs;
  for (int g = 0; g < 256; g += 2) blobs.push_back(blob(5000 + g, 64, g));
  {
    auto s = open_store(dir.path(), o);
    ASSERT_TRUE(s->put(p, blobs[0].address, blobs[0].header(), blobs[0].payload(), false));
    const std::size_t before = threads_now();
    for (std::size_t i = 1; i < blobs.size(); ++i)
      ASSERT_TRUE(s->put(p, blobs[i].address, blobs[i].header(), blobs[i].payload(), false));
    EXPECT_EQ(threads_now(), before);
    for (const Blob& b : blobs)
      EXPECT_FALSE(fs::exists(bucket_index_path(dir / "immutable", b.address.hash.bytes[0], 0)));
    clock.release();
    s->wait_write_behind();
    for (const Blob& b : blobs)
      EXPECT_TRUE(fs::exists(bucket_index_path(dir / "immutable", b.address.hash.bytes[0], 0)));
    // A change after the write-back gets one of its own.
    const Blob late = blob(6000, 64, 0);
    ASSERT_TRUE(s->put(p, late.address, late.header(), late.payload(), false));
    s->wait_write_behind();
    blobs.push_back(late);
  }
  auto s = open_store(dir.path());
  for (const Blob& b : blobs) expect_reads(*s, p, b);
}

TEST(ImmutableStore, WriteBackOfAClosedStoreWritesNothing) {
  testing_support::TempDir dir;
  auto a = blob(972, 100, 0x45);
  HeldClock clock;  // never released: only the store's closing ends the wait
  ImmutableStoreOptions o;
  o.clock = &clock;
  auto s = open_store(dir.path(), o);
  ASSERT_TRUE(s->put({}, a.address, a.header(), a.payload(), false));
  std::vector<std::pair<std::uint32_t, std::string>> logged;
  {
    StoreLog log;
    s.reset();
    logged = log.take();
  }
  EXPECT_FALSE(fs::exists(bucket_index_path(dir / "immutable", 0x45, 0)));
  EXPECT_FALSE(open_store(dir.path())->get({}, a.address));
  // The loss is told.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, base::kLogError);
  EXPECT_EQ(logged[0].second, "Store " + (dir / "immutable").string() +
                                  " closed with unwritten changes: 1 group(s) lost their changes");
}

TEST(ImmutableStore, FailedWriteBackKeepsTheMarkForTheNextFlush) {
  testing_support::TempDir dir;
  auto a = blob(973, 100, 0x46);
  facilities::runtime::ManualClock clock;
  ImmutableStoreOptions o;
  o.clock = &clock;
  {
    auto s = open_store(dir.path(), o);
    {
      io::IoSeam seam;
      seam.fail({.op = io::IoOp::Rename, .error = EIO});
      ASSERT_TRUE(s->put({}, a.address, a.header(), a.payload(), false));
      s->wait_write_behind();
    }
    EXPECT_FALSE(fs::exists(bucket_index_path(dir / "immutable", 0x46, 0)));
    ASSERT_TRUE(s->flush(false));
  }
  expect_reads(*open_store(dir.path()), {}, a);
}

TEST(ImmutableStore, SecondOpenerOfTheFolderIsLockedOut) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  auto fd = io::open_for_lock(fs::canonical(dir / "immutable") / "lock");
  ASSERT_TRUE(fd);
  auto r = io::try_lock_exclusive(fd->get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), io::IoErrorKind::WouldBlock);
}

TEST(ImmutableStore, CompactionResumePoint) {
  testing_support::TempDir dir;
  auto s = open_store(dir.path());
  EXPECT_FALSE(s->read_compaction_resume_point());
  for (auto [size, want] : std::vector<std::pair<int, std::optional<std::uint64_t>>>{
           {7, {}}, {9, {}}, {8, 0x0807060504030201ull}}) {
    std::string bytes;
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i + 1));
    dir.write("immutable/compact", bytes);
    EXPECT_EQ(s->read_compaction_resume_point(), want) << size;
  }
  EXPECT_FALSE(open_store(std::nullopt)->read_compaction_resume_point());
}

// Bucket files the next plain flush writes: the buckets marked since the last one.
std::size_t buckets_flushed(LocalImmutableStore& s) {
  io::IoSeam seam;
  EXPECT_TRUE(s.flush(false));
  std::size_t n = 0;
  for (const auto& c : seam.calls()) {
    n += c.op == io::IoOp::Rename && c.target.filename().string().starts_with("index_");
  }
  return n;
}

std::uint64_t seconds_of(const facilities::runtime::ManualClock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
}

// A second opener of the folder waits in the lock for as long as the first store lives, and
// opens once it is gone; a stopped wait fails the open.
TEST(ImmutableStore, SecondOpenWaitsForTheFirstStoreToGo) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(31);
  auto first = open_store(dir.path());
  ASSERT_TRUE(first->put(p, a.address, a.header(), a.payload(), false));
  ASSERT_TRUE(first->flush(true));

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t sleeps = 0;
  ImmutableStoreOptions o;
  o.lock_wait.sleep = [&](std::chrono::microseconds) {
    {
      std::lock_guard l(mu);
      ++sleeps;
    }
    cv.notify_all();
    std::this_thread::yield();
    return true;
  };
  std::atomic<bool> opened{false};
  std::shared_ptr<LocalImmutableStore> second;
  std::thread opener([&] {
    second = open_store(dir.path(), o);
    opened = true;
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return sleeps >= 3; });
  }
  EXPECT_FALSE(opened.load()) << "the lock is held: the open waits";
  first.reset();
  opener.join();
  ASSERT_TRUE(second);
  expect_reads(*second, p, a);

  // The wait told to stop: the open fails and the holder keeps its lock.
  ImmutableStoreOptions stop;
  stop.lock_wait.sleep = [](std::chrono::microseconds) { return false; };
  auto refused = LocalImmutableStore::open({}, stop, dir.path());
  ASSERT_FALSE(refused);
  const std::string text = refused.error().debug_string();
  EXPECT_NE(text.find("Failed to acquire store lock"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to create data store for repository."), std::string::npos) << text;
  expect_reads(*second, p, a);
}

// Another process that holds the store: the open gives up as in use once the limit has passed
// on the wait's clock (here one that moves a second per look).
TEST(ImmutableStore, AStoreAnotherProcessHoldsFailsAsInUseAfterTheLimit) {
  testing_support::TempDir dir;
  { ASSERT_TRUE(open_store(dir.path())); }
  const fs::path lock = fs::canonical(dir.path() / "immutable") / "lock";
  storage_test::LockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  ImmutableStoreOptions o;
  o.lock_wait.now = [clock] { return *clock += std::chrono::seconds(1); };
  // Bounded, so that a wait without a limit fails the test instead of hanging it.
  auto sleeps = std::make_shared<int>(0);
  o.lock_wait.sleep = [sleeps](std::chrono::microseconds) { return ++*sleeps < 10000; };
  auto refused = LocalImmutableStore::open({}, o, dir.path());
  ASSERT_FALSE(refused);
  const std::string text = refused.error().debug_string();
  EXPECT_NE(text.find("Failed to acquire store lock"), std::string::npos) << text;
  // The debug form quotes the message: its parts are looked for one by one.
  EXPECT_NE(text.find("store in use: lock"), std::string::npos) << text;
  EXPECT_NE(text.find(lock.string() + "\\\" is held by another process"), std::string::npos)
      << text;
  EXPECT_GE(*clock - std::chrono::steady_clock::time_point{}, kStoreLockLimit);
}

// What get answers for the entries a bucket can hold.
TEST(ImmutableStore, GetOfTombstonesMissingPayloadsAndLooserMatches) {
  Partition p{}, q{};
  q.bytes[0] = 4;
  auto a = blob(41, 500);
  Blob other_ctx = a;
  other_ctx.address.context.bytes[0] = 9;
  for (bool strict : {false, true}) {
    ImmutableStoreOptions o;
    o.match_strictness = strict;
    auto s = open_store(std::nullopt, o);
    EXPECT_EQ(s->match_strictness(), strict ? 1 : 0);
    ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
    // Another context of the hash: the stored payload at a looser level, else not found.
    auto loose = s->get(q, other_ctx.address);
    if (strict) {
      ASSERT_FALSE(loose);
      EXPECT_EQ(loose.error().kind(), error_set::Kind::AddressNotFound);
    } else {
      expect_reads(*s, q, other_ctx);
      // The answer names the entry that matched and how closely.
      ASSERT_TRUE(loose);
      EXPECT_EQ(loose->partition, p);
      EXPECT_EQ(loose->match_level, static_cast<std::uint32_t>(MatchHash));
      auto near = s->get(p, other_ctx.address);
      ASSERT_TRUE(near);
      EXPECT_EQ(near->partition, p);
      EXPECT_EQ(near->match_level, static_cast<std::uint32_t>(MatchPartition));
    }
    auto exact = s->get(p, a.address);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->partition, p);
    EXPECT_EQ(exact->match_level, static_cast<std::uint32_t>(MatchFull));
    // An obliterated address is not found, though another context shares its payload.
    ASSERT_TRUE(s->copy(p, a.address, p, other_ctx.address.context, false));
    ObliterateCounters c;
    ASSERT_TRUE(s->obliterate(p, a.address, c));
    auto gone = s->get(p, a.address);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), error_set::Kind::AddressNotFound);
    expect_reads(*s, p, other_ctx);
    // An entry without its payload here is a missing payload, not an empty answer.
    auto r = blob(42, 300);
    ASSERT_TRUE(s->put(p, r.address, Fragment{kFlagRemote, 300, 300}, std::nullopt, false));
    auto none = s->get(p, r.address);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), error_set::Kind::PayloadNotFound);
    EXPECT_NE(none.error().to_string().find("Payload not found: " +
                                            error_set::hash_to_text(r.address.hash)),
              std::string::npos)
        << none.error().debug_string();
    EXPECT_EQ(s->type_identity(), LocalImmutableStore::type_identity());
  }
}

TEST(ImmutableStore, FragmentSizeRules) {
  struct Case {
    Fragment info;
    std::uint64_t buffer;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {{0, 262144, 262144}, 262144, ""},
      {{kFlagFragmented, 100, 1u << 30}, 100, ""},
      {{0, 262145, 10},
       262145,
       "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {{0, 10, 262145},
       10,
       "unfragmented size_content 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
      {{0, 10, 10}, 9, "fragment payload length mismatch: buffer 9 vs size_payload 10"},
  };
  for (const Case& c : cases) {
    auto r = check_fragment_sizes(c.info, c.buffer);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error().debug_string();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_NE(r.error().debug_string().find(c.error), std::string::npos)
          << r.error().debug_string();
    }
  }
}

// A short pack file: the read fails under the contexts of the payload load.
TEST(ImmutableStore, GetOfATruncatedPackFileNamesThePayloadLoad) {
  testing_support::TempDir dir;
  Partition p{};
  auto a = blob(43, 800);
  auto s = open_store(dir.path());
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  fs::resize_file(group_folder(dir / "immutable", a.address.hash.bytes[0]) / "pack" / "1", 100);
  auto r = s->get(p, a.address);
  ASSERT_FALSE(r);
  const std::string text = r.error().debug_string();
  EXPECT_NE(text.find("Read from packstore failed"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to load payload from local storage."), std::string::npos) << text;
}

// Which entry copy takes as its source, and what it makes of the target.
TEST(ImmutableStore, CopySourcesAndTargets) {
  Partition p{}, q{};
  q.bytes[0] = 7;
  auto a = blob(51, 400);
  Context zero{}, c1{}, c2{}, c3{};
  c1.bytes[0] = 1;
  c2.bytes[0] = 2;
  c3.bytes[0] = 3;
  auto at = [&](const Context& c) { return Address{a.address.hash, c}; };
  auto meta = [&](LocalImmutableStore& s, const Partition& part, const Context& c) {
    auto m = s.metadata(part, at(c));
    EXPECT_TRUE(m);
    return *m;
  };
  {
    // A named context copies only that very entry.
    auto s = open_store(std::nullopt);
    ASSERT_TRUE(s->put(p, at(c1), a.header(), a.payload(), false));
    auto r = s->copy(p, at(c2), q, c3, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_set::Kind::AddressNotFound);
  }
  {
    // The zero context takes the entry of the partition whose payload is here.
    auto s = open_store(std::nullopt);
    ASSERT_TRUE(s->put(p, at(c1), Fragment{kFlagRemote, 400, 400}, std::nullopt, false));
    ASSERT_TRUE(s->put(p, at(c3), a.header(), a.payload(), false));
    ASSERT_TRUE(s->copy(p, at(zero), q, c2, true));
    Blob copied = a;
    copied.address = at(c2);
    expect_reads(*s, q, copied);
    EXPECT_EQ(meta(*s, q, c2).data.flags, kFlagRemote | kFlagInPack);
  }
  {
    // With no payload anywhere, the first live entry, pack location 0 and all.
    auto s = open_store(std::nullopt);
    ASSERT_TRUE(s->put(p, at(c1), Fragment{kFlagRemote, 400, 400}, std::nullopt, false));
    ASSERT_TRUE(s->copy(p, at(zero), q, c2, false));
    EXPECT_EQ(meta(*s, q, c2).match_level, MatchFull);
    EXPECT_EQ(meta(*s, q, c2).data.flags & kFlagInPack, 0u);
    EXPECT_EQ(s->get(q, at(c2)).error().kind(), error_set::Kind::PayloadNotFound);
  }
  {
    // Onto itself: nothing changes without the mark; the mark is added once.
    testing_support::TempDir dir;
    ImmutableStoreOptions o;
    o.write_behind_delay = 100000;  // only flushes write here
    auto s = open_store(dir.path(), o);
    Fragment h = a.header();
    h.flags = kFlagInPack;
    ASSERT_TRUE(s->put(p, at(c1), h, a.payload(), false));
    EXPECT_EQ(buckets_flushed(*s), 1u);
    ASSERT_TRUE(s->copy(p, at(c1), p, c1, false));
    EXPECT_EQ(buckets_flushed(*s), 0u) << "an unchanged entry marks nothing";
    ASSERT_TRUE(s->copy(p, at(c1), p, c1, true));
    EXPECT_EQ(buckets_flushed(*s), 1u);
    EXPECT_EQ(meta(*s, p, c1).data.flags, kFlagInPack | kFlagRemote);
  }
  {
    // Onto a tombstone: the target lives again on the source's payload.
    auto s = open_store(std::nullopt);
    ASSERT_TRUE(s->put(p, at(c1), a.header(), a.payload(), false));
    ASSERT_TRUE(s->put(q, at(c2), a.header(), a.payload(), false));
    ObliterateCounters c;
    ASSERT_TRUE(s->obliterate(q, at(c2), c));
    EXPECT_EQ(meta(*s, q, c2).match_level, MatchNone);
    ASSERT_TRUE(s->copy(p, at(c1), q, c2, false));
    Blob back = a;
    back.address = at(c2);
    expect_reads(*s, q, back);
  }
}

// Lookups stamp the entry they meet and mark its bucket, also when the match then falls
// short; tombstones keep their zero record.
TEST(ImmutableStore, TrackedAccessStampsOnLookup) {
  testing_support::TempDir dir;
  facilities::runtime::ManualClock clock(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  ImmutableStoreOptions o;
  o.clock = &clock;
  o.track_last_access = true;
  o.match_strictness = true;
  o.write_behind_delay = 100000;  // only flushes write here
  Partition p{}, q{};
  q.bytes[0] = 2;
  auto a = blob(61, 200);
  auto stamp = [&] {
    ImmutableBucket bucket;
    bool converted = false;
    EXPECT_TRUE(load_bucket(bucket, dir / "immutable", a.address.hash.bytes[0], 0, converted));
    return bucket.entries.size() == 1 ? bucket.entries[0].data : ImmutableData{};
  };
  auto s = open_store(dir.path(), o);
  ASSERT_TRUE(s->put(p, a.address, a.header(), a.payload(), false));
  EXPECT_EQ(buckets_flushed(*s), 1u);
  for (int step = 0; step < 3; ++step) {
    clock.advance(std::chrono::seconds(500));
    if (step == 0) {
      EXPECT_FALSE(s->get(q, a.address)) << "a partition match is below the strict bound";
    } else if (step == 1) {
      EXPECT_EQ(s->metadata(p, a.address)->match_level, MatchFull);
    } else {
      std::array<FragmentState, 1> st;
      ASSERT_TRUE(s->query_state(p, std::span(&a.address, 1), st));
    }
    EXPECT_EQ(buckets_flushed(*s), 1u) << step;
    EXPECT_EQ(stamp().last_access, seconds_of(clock)) << step;
  }
  // The obliterate writes its tombstone itself, before the payload is zeroed.
  ObliterateCounters c;
  ASSERT_TRUE(s->obliterate(p, a.address, c));
  EXPECT_EQ(buckets_flushed(*s), 0u);
  EXPECT_EQ(stamp(), (ImmutableData{kFlagObliterated, 0, 0, 0, 0, 0}));
  clock.advance(std::chrono::seconds(500));
  EXPECT_FALSE(s->get(p, a.address));
  EXPECT_EQ(buckets_flushed(*s), 0u) << "a tombstone is not stamped";
  EXPECT_EQ(stamp(), (ImmutableData{kFlagObliterated, 0, 0, 0, 0, 0}));
}

// Random operations against a map, flushed and reopened every few steps.
void run_model(std::uint64_t seed, int steps) {
  testing_support::TempDir dir;
  ImmutableStoreOptions o;
  o.bucket_split_threshold = 8;
  std::mt19937_64 rng(seed);
  std::map<std::pair<int, std::uint64_t>, Blob> model;  // (partition, seed) -> blob
  std::set<std::pair<int, std::uint64_t>> tombstones;   // obliterated, answered as done
  std::vector<Blob> pool;
  for (int i = 0; i < 60; ++i)
    pool.push_back(blob(seed * 1000 + i, 16 + (i * 37) % 900, i % 3 == 0 ? 0x77 : -1));
  auto s = open_store(dir.path(), o);
  for (int step = 0; step < steps; ++step) {
    const int op = static_cast<int>(rng() % 25);
    const int pi = static_cast<int>(rng() % 2);
    Partition p{};
    p.bytes[0] = static_cast<std::uint8_t>(pi);
    const std::uint64_t k = rng() % pool.size();
    const Blob& b = pool[k];
    if (op < 10) {
      ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
      model[{pi, k}] = b;
      tombstones.erase({pi, k});
    } else if (op < 12) {
      ObliterateCounters c;
      auto r = s->obliterate(p, b.address, c);
      EXPECT_EQ(r.has_value(), model.count({pi, k}) == 1 || tombstones.count({pi, k}) == 1) << step;
      if (model.erase({pi, k})) tombstones.insert({pi, k});
    } else if (op < 13) {
      ASSERT_TRUE(s->flush(rng() % 2 == 0));
      s.reset();
      s = open_store(dir.path(), o);
    } else if (op < 14) {
      ASSERT_TRUE(s->compact_group(b.address.hash.bytes[0]));
    } else {
      auto g = s->get(p, b.address);
      const bool held = model.count({pi, k}) == 1;
      // A hash held under the other partition also serves a read (content addressed),
      // unless this very address was obliterated.
      const bool other = model.count({1 - pi, k}) == 1 && tombstones.count({pi, k}) == 0;
      if (held || other) {
        ASSERT_TRUE(g) << step;
        ASSERT_TRUE(g->payload);
        EXPECT_EQ(content_hash(g->payload->span()), b.address.hash) << step;
      } else {
        EXPECT_FALSE(g) << step;
      }
    }
  }
  ASSERT_TRUE(s->flush(true));
  s.reset();
  s = open_store(dir.path(), o);
  for (auto& [key, b] : model) {
    Partition p{};
    p.bytes[0] = static_cast<std::uint8_t>(key.first);
    expect_reads(*s, p, b);
  }
  EXPECT_EQ(s->verify().invalid, 0u);
}

TEST(ImmutableStoreModel, RandomSequencesAcrossReopens) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) run_model(seed, 120);
}

TEST(LongImmutableStoreModel, RandomSequences) {
  for (std::uint64_t seed = 10; seed <= 15; ++seed) run_model(seed, 800);
}

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

// The crash workload: a child process of this test binary runs it against a folder and
// reports on fd 3 what it did ("P k" after a put, "O k" before an obliterate, "M k v" after
// a mutable record got value v by store or compare-and-swap, "F" after a durable flush of
// both stores); the parent kills it at a random point and checks what survived.
Blob crash_blob(std::uint64_t k) {
  return blob(7000 + k, 40 + (k * 53) % 2000, 0x20 + static_cast<int>(k % 3));
}

// Mutable keys in two groups, spread over key byte 1 so that the groups fan out.
Hash crash_key(std::uint64_t k) {
  Hash h{};
  h.bytes[0] = static_cast<std::uint8_t>(0x30 + k % 2);
  h.bytes[1] = static_cast<std::uint8_t>(k * 37);
  h.bytes[3] = static_cast<std::uint8_t>(k);
  return h;
}

MutableValue crash_value(std::uint64_t k, std::uint64_t step) {
  MutableValue v{};
  const std::uint64_t n = step + 1;
  std::memcpy(v.bytes.data(), &n, 8);
  v.bytes[8] = static_cast<std::uint8_t>(k);
  return v;
}

MutableStoreOptions crash_mutable_options() {
  MutableStoreOptions o;
  o.max_bucket_entries = 4;
  return o;
}
constexpr int kPowerLossExit = 86;

TEST(ImmutableStoreCrash, ChildWorkload) {
  const char* dir = std::getenv("QM_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the crash test's child";
  const std::uint64_t seed = std::strtoull(std::getenv("QM_CRASH_SEED"), nullptr, 10);
  // With a power-loss point, writes and folder changes reach the "disk" only when flushed,
  // and at that call the unflushed ones are dropped and the process ends.
  std::optional<io::IoSeam> seam;
  if (const char* at = std::getenv("QM_CRASH_POWER_AT")) {
    seam.emplace();
    seam->hold_until_sync(fs::path(dir));
    seam->lose_power_at(std::strtoull(at, nullptr, 10), kPowerLossExit);
  }
  ImmutableStoreOptions o;
  o.bucket_split_threshold = 4;
  auto s = open_store(fs::path(dir), o);
  ASSERT_TRUE(s);
  auto m = LocalMutableStore::open(fs::path(dir), crash_mutable_options());
  ASSERT_TRUE(m);
  std::map<std::uint64_t, MutableValue> records;
  std::mt19937_64 rng(seed);
  auto say = [](const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(3, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  Partition p{};
  for (int step = 0; step < 400; ++step) {
    const std::uint64_t k = rng() % 40;
    const int op = static_cast<int>(rng() % 16);
    const Blob b = crash_blob(k);
    const MutableValue v = crash_value(k, static_cast<std::uint64_t>(step));
    if (op >= 12) {
      auto& now = records[k];
      if (op < 14) {
        if ((*m)->store(p, crash_key(k), v, 3)) {
          now = v;
          say("M " + std::to_string(k) + " " + std::to_string(step));
        }
      } else {
        // A stale expectation must leave the record alone; the right one swaps.
        auto stale = (*m)->compare_and_swap(p, crash_key(k), crash_value(k, 9999), v, 3);
        ASSERT_TRUE(stale);
        ASSERT_EQ(*stale, now);
        auto prev = (*m)->compare_and_swap(p, crash_key(k), now, v, 3);
        ASSERT_TRUE(prev);
        ASSERT_EQ(*prev, now);
        now = v;
        say("M " + std::to_string(k) + " " + std::to_string(step));
      }
    } else if (op < 6) {
      if (s->put(p, b.address, b.header(), b.payload(), false)) say("P " + std::to_string(k));
    } else if (op < 7) {
      say("O " + std::to_string(k));
      ObliterateCounters c;
      (void)s->obliterate(p, b.address, c);
    } else if (op < 8) {
      Context c1{};
      c1.bytes[0] = 1;
      if (s->copy(p, b.address, p, c1, false)) say("P " + std::to_string(k + 1000));
    } else if (op < 10) {
      if (s->flush(true) && (*m)->flush(true)) say("F");
    } else {
      (void)s->compact_group(b.address.hash.bytes[0]);
    }
  }
  say("END");
}

// Kill rounds end the child with SIGKILL after a random number of its reports; power-loss
// rounds let it lose its unflushed writes at a random file call and end itself.
void run_crash_rounds(int rounds, std::uint64_t first_seed, bool power_loss = false) {
  int lost_power = 0;
  for (int round = 0; round < rounds; ++round) {
    testing_support::TempDir dir;
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(round);
    std::mt19937_64 rng(seed);
    const int kill_after = power_loss ? -1 : 5 + static_cast<int>(rng() % 120);
    const std::uint64_t power_at = 20 + rng() % 5000;
    std::set<std::uint64_t> flushed, pending;
    // Per mutable key: the value at the last durable flush, and the values given since.
    struct Record {
      std::optional<std::uint64_t> durable;
      std::set<std::uint64_t> since;
      std::uint64_t last = 0;
    };
    std::map<std::uint64_t, Record> records;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls are allowed in a process with threads.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("QM_CRASH_DIR=" + dir.path().string());
    env_text.push_back("QM_CRASH_SEED=" + std::to_string(seed));
    if (power_loss) env_text.push_back("QM_CRASH_POWER_AT=" + std::to_string(power_at));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "crash-child", arg1[] = "--gtest_filter=ImmutableStoreCrash.ChildWorkload",
         arg2[] = "--gtest_brief=1";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 3);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* in = ::fdopen(fds[0], "r");
    char line[64];
    int seen = 0;
    bool killed = false;
    while (std::fgets(line, sizeof line, in)) {
      std::string l(line);
      if (l.starts_with("P ")) pending.insert(std::stoull(l.substr(2)));
      if (l.starts_with("O ")) {
        const auto k = std::stoull(l.substr(2));
        flushed.erase(k);
        pending.erase(k);
      }
      if (l.starts_with("M ")) {
        const auto space = l.find(' ', 2);
        auto& r = records[std::stoull(l.substr(2, space - 2))];
        r.last = std::stoull(l.substr(space + 1));
        r.since.insert(r.last);
      }
      if (l.starts_with("F")) {
        flushed.insert(pending.begin(), pending.end());
        pending.clear();
        for (auto& [k, r] : records) {
          if (r.since.empty()) continue;
          r.durable = r.last;
          r.since.clear();
        }
      }
      if (++seen == kill_after) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(in);
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                        (power_loss && WEXITSTATUS(status) == kPowerLossExit)))
          << "child failed, round " << round;
      if (power_loss) lost_power += WEXITSTATUS(status) == kPowerLossExit;
    }
    ImmutableStoreOptions o;
    o.bucket_split_threshold = 4;
    auto s = open_store(dir.path(), o);
    ASSERT_TRUE(s) << round;
    Partition p{};
    for (std::uint64_t k : flushed) {
      Blob b = crash_blob(k % 1000);
      if (k >= 1000) b.address.context.bytes[0] = 1;
      auto g = s->get(p, b.address);
      ASSERT_TRUE(g) << "round " << round << " key " << k;
      ASSERT_TRUE(g->payload);
      EXPECT_EQ(content_hash(g->payload->span()), b.address.hash)
          << "round " << round << " key " << k;
    }
    // Nothing that survived points at bytes other than its content.
    EXPECT_EQ(s->verify().invalid, 0u) << round;
    // A mutable record holds its value of the last flush, or one given after it.
    auto m = LocalMutableStore::open(dir.path(), crash_mutable_options());
    ASSERT_TRUE(m) << round << ": " << m.error().debug_string();
    for (const auto& [k, r] : records) {
      auto got = (*m)->get(p, crash_key(k), 3);
      if (!got) {
        ASSERT_EQ(got.error().kind(), error_set::Kind::AddressNotFound) << round;
        EXPECT_FALSE(r.durable) << "round " << round << " key " << k << " lost its record";
        continue;
      }
      bool known = r.durable && *got == crash_value(k, *r.durable);
      for (std::uint64_t step : r.since) known |= *got == crash_value(k, step);
      EXPECT_TRUE(known) << "round " << round << " key " << k;
    }
    for (std::uint64_t k = 0; k < 40; ++k) {
      for (std::uint8_t ctx : {0, 1}) {
        Blob b = crash_blob(k);
        b.address.context.bytes[0] = ctx;
        auto g = s->get(p, b.address);
        if (g && g->payload) {
          EXPECT_EQ(content_hash(g->payload->span()), b.address.hash)
              << "round " << round << " key " << k << " garbage after the crash";
        }
      }
    }
  }
  if (power_loss) {
    EXPECT_GT(lost_power, 0) << "no round lost power";
  }
}

TEST(ImmutableStoreCrash, FlushedEntriesSurviveAKill) { run_crash_rounds(3, 1); }

TEST(ImmutableStoreCrash, FlushedEntriesSurviveAPowerLoss) { run_crash_rounds(4, 1, true); }

TEST(LongImmutableStoreCrash, ManyPowerLosses) { run_crash_rounds(40, 200, true); }

TEST(LongImmutableStoreCrash, ManyKills) { run_crash_rounds(15, 100); }

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

// A store of the older layout: one "pack" folder for all groups and flat buckets (format 4,
// 256 buckets a group, no level files).
std::vector<Blob> make_legacy_store(const fs::path& base) {
  const fs::path root = base / "immutable";
  fs::create_directories(root / "pack");
  std::vector<Blob> blobs = {blob(900, 500, 0x01), blob(901, 700, 0x02), blob(902, 300, 0x02)};
  std::ofstream pack(root / "pack" / "1", std::ios::binary);
  std::uint32_t offset = 0;
  for (const auto& b : blobs) {
    pack.write(reinterpret_cast<const char*>(b.bytes.data()),
               static_cast<std::streamsize>(b.bytes.size()));
    ImmutableBucket bucket;
    ImmutableStoreEntry e{b.address, {}, {}};
    e.data.size_payload = static_cast<std::uint32_t>(b.bytes.size());
    e.data.size_content = b.bytes.size();
    e.data.pack_file = 1;
    e.data.pack_offset = offset;
    offset += e.data.size_payload;
    const fs::path path = bucket_index_path(root, b.address.hash.bytes[0], b.address.hash.bytes[1]);
    fs::create_directories(path.parent_path());
    bool converted = false;
    EXPECT_TRUE(
        load_bucket(bucket, root, b.address.hash.bytes[0], b.address.hash.bytes[1], converted));
    insert_entry(bucket, search_bucket(bucket, e.partition, e.address).insert, e);
    EXPECT_TRUE(write_bucket(bucket, path, 4, true));
  }
  return blobs;
}

TEST(ImmutableStoreUpgrade, MovesOldPackFilesIntoTheGroups) {
  testing_support::TempDir dir;
  auto blobs = make_legacy_store(dir.path());
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s);
    for (auto& b : blobs) expect_reads(*s, {}, b);
    EXPECT_EQ(s->group_bucket_count(0x02), 256u);
  }
  EXPECT_FALSE(fs::exists(dir / "immutable" / "pack"));
  EXPECT_FALSE(fs::exists(group_folder(dir / "immutable", 0x02) / "upgraded"));
  EXPECT_EQ(fs::file_size(group_folder(dir / "immutable", 0x02) / "pack" / "1"), 1000u);
  auto s = open_store(dir.path());
  for (auto& b : blobs) expect_reads(*s, {}, b);
  EXPECT_EQ(s->verify().invalid, 0u);
}

TEST(ImmutableStoreUpgrade, AnInterruptedUpgradeKeepsTheOldFolderAndFinishesLater) {
  testing_support::TempDir dir;
  auto blobs = make_legacy_store(dir.path());
  {
    io::IoSeam seam;
    // Group 1 moves; the first read for group 2 fails.
    seam.fail({.op = io::IoOp::Read,
               .path = dir / "immutable" / "pack",
               .error = EINVAL,
               .skip = 1,
               .times = 1});
    auto s = LocalImmutableStore::open({}, {}, dir.path());
    ASSERT_FALSE(s);
  }
  EXPECT_TRUE(fs::exists(dir / "immutable" / "pack" / "1"));
  EXPECT_TRUE(fs::exists(group_folder(dir / "immutable", 0x01) / "upgraded"));
  {
    auto s = open_store(dir.path());
    ASSERT_TRUE(s);
    for (auto& b : blobs) expect_reads(*s, {}, b);
  }
  EXPECT_FALSE(fs::exists(dir / "immutable" / "pack"));
  // Group 1 was not moved twice.
  EXPECT_EQ(fs::file_size(group_folder(dir / "immutable", 0x01) / "pack" / "1"), 500u);
}

TEST(ImmutableStoreUpgrade, APayloadThatCannotMoveIsLoggedWithTheStepThatFailed) {
  struct Case {
    const char* step;
    std::vector<io::IoOp> ops;
    bool old_pack;  // else the group's new pack folder
    const char* logged;
  } cases[] = {
      {"read",
       {io::IoOp::Read},
       true,
       "Failed to read payload from old packstore in upgrade: Read from packstore failed"},
      {"write",
       {io::IoOp::OpenWrite, io::IoOp::Write},
       false,
       "Failed to write payload to group packstore in upgrade: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    testing_support::TempDir dir;
    auto blobs = make_legacy_store(dir.path());
    const fs::path where =
        c.old_pack ? dir / "immutable" / "pack" : group_folder(dir / "immutable", 0x02) / "pack";
    {
      testing_support::LogCapture logs;
      io::IoSeam seam;
      for (io::IoOp op : c.ops) seam.fail({.op = op, .path = where, .error = EIO});
      EXPECT_FALSE(LocalImmutableStore::open({}, {}, dir.path()));
      std::size_t found = 0;
      for (const auto& r : logs.records()) {
        if (!r.message.starts_with(c.logged)) continue;
        ++found;
        EXPECT_EQ(r.level, base::kLogError);
        EXPECT_EQ(r.target, "vorn_storage::local::immutable_store");
      }
      EXPECT_GE(found, 1u);
    }
    // Nothing was lost: the next open moves what is left.
    auto s = open_store(dir.path());
    ASSERT_TRUE(s);
    for (auto& b : blobs) expect_reads(*s, {}, b);
  }
}

// How the open lays out each group, from what the store folder holds.
TEST(ImmutableStoreOpen, LayoutOfEachGroup) {
  constexpr std::uint64_t kInitial = 32;
  auto header_file = [](const fs::path& path, std::uint32_t version) {
    fs::create_directories(path.parent_path());
    std::vector<std::uint8_t> bytes(16, 0);
    std::memcpy(bytes.data(), &version, 4);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(16));
  };
  struct Case {
    const char* name;
    bool disk;
    std::function<void(const fs::path& root)> prepare;
    std::map<std::uint32_t, std::uint64_t> counts;  // groups not named: the default
    std::uint64_t default_count;
    std::uint32_t version;
  };
  const Case cases[] = {
      {"memory only", false, [](const fs::path&) {}, {}, kInitial, 5},
      {"no store folder yet", true, [](const fs::path&) {}, {}, kInitial, 5},
      {"bucket files of format 4 without markers",
       true,
       [&](const fs::path& root) { header_file(root / "index" / "05" / "index_00", 4); },
       {},
       256,
       4},
      {"a bucket file older than format 4",
       true,
       [&](const fs::path& root) { header_file(root / "index" / "05" / "index_00", 3); },
       {{5, 256}},
       kInitial,
       5},
      {"a marker, bucket files without one, and a lone .new file",
       true,
       [&](const fs::path& root) {
         fs::create_directories(root / "index" / "07");
         ASSERT_TRUE(write_level_file(root / "index" / "07", "level", 32, true));
         header_file(root / "index" / "02" / "index_05", 5);
         header_file(root / "index" / "09" / "index_00.new", 5);
         fs::create_directories(root / "index" / "0a");
       },
       {{7, 32}, {2, 256}},
       kInitial,
       5},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    c.prepare(dir / "immutable");
    ImmutableStoreOptions o;
    o.initial_bucket_count = kInitial;
    auto s = open_store(c.disk ? std::optional<fs::path>(dir.path()) : std::nullopt, o);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(fs::is_directory(dir / "immutable"), c.disk) << c.name;
    for (std::uint32_t g = 0; g < 256; ++g) {
      const auto want = c.counts.contains(g) ? c.counts.at(g) : c.default_count;
      ASSERT_EQ(s->group_bucket_count(g), want) << c.name << " group " << g;
      ASSERT_EQ(s->group_version(g), c.version) << c.name << " group " << g;
    }
    EXPECT_TRUE(s->load_all_buckets()) << c.name;
    EXPECT_EQ(s->entry_count(), 0u) << c.name;
  }
}

// What the open makes of its options: percentages outside 1..99 and write verification from
// the environment.
TEST(ImmutableStoreOpen, OptionsTheOpenSettles) {
  for (auto [given, kept] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 70}, {100, 70}, {1, 1}, {99, 99}, {70, 70}}) {
    ImmutableStoreOptions o;
    o.eviction_percent = given;
    o.compaction_percent = given;
    auto s = open_store(std::nullopt, o);
    EXPECT_EQ(s->options().eviction_percent, kept) << given;
    EXPECT_EQ(s->options().compaction_percent, kept) << given;
  }
  const char* kVar = "VORN_IMMUTABLE_STORE_VERIFY_WRITE";
  struct Case {
    const char* value;  // null: unset
    bool given;
    bool verify;
  };
  const Case cases[] = {
      {nullptr, false, false}, {"1", false, true},    {"true", false, true},
      {"TRUE", false, true},   {"True", false, true}, {" true", false, false},
      {"true ", false, false}, {"01", false, false},  {"yes", false, false},
      {"0", false, false},     {"false", true, true}, {"\xff", false, false},
  };
  for (const Case& c : cases) {
    if (c.value)
      ::setenv(kVar, c.value, 1);
    else
      ::unsetenv(kVar);
    ImmutableStoreOptions o;
    o.verify_write = c.given;
    auto s = open_store(std::nullopt, o);
    EXPECT_EQ(s->options().verify_write, c.verify) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kVar);
}

// The answers that depend on the settings alone.
TEST(ImmutableStore, AnswersOfTheSettings) {
  for (bool strict : {false, true}) {
    ImmutableStoreOptions o;
    o.match_strictness = strict;
    auto s = open_store(std::nullopt, o);
    EXPECT_EQ(s->match_strictness(), strict ? 1 : 0);
    EXPECT_EQ(s->min_read_match(), strict ? 3u : 1u);
    EXPECT_EQ(s->min_resolve_match(), strict ? 2u : 1u);
    EXPECT_TRUE(s->is_local());
    EXPECT_EQ(s->reserved_query(), 0u);
  }
}

// The bulk load reads every bucket file of every group; a group folder whose listing fails
// is read bucket by bucket rather than taken as empty (its entries would be lost by the
// next write of those buckets).
TEST(ImmutableStore, BulkLoadReadsEveryBucketAndTrustsNoFailedListing) {
  testing_support::TempDir dir;
  ImmutableStoreOptions o;
  o.bucket_split_threshold = 4;  // some groups fan out
  Partition p{};
  std::vector<Blob> blobs;
  for (int i = 0; i < 60; ++i) blobs.push_back(blob(7000 + i, 40, i % 3 == 0 ? 0x5c : -1));
  {
    auto s = open_store(dir.path(), o);
    for (const auto& b : blobs) ASSERT_TRUE(s->put(p, b.address, b.header(), b.payload(), false));
    ASSERT_TRUE(s->flush(true));
  }
  {
    auto s = open_store(dir.path(), o);
    EXPECT_EQ(s->entry_count(), 0u) << "the open reads no bucket";
    ASSERT_TRUE(s->load_all_buckets());
    EXPECT_EQ(s->entry_count(), blobs.size());
    EXPECT_GT(s->group_bucket_count(0x5c), 1u);
  }
  const fs::path folder = group_folder(dir / "immutable", 0x5c);
  Blob extra = blob(7100, 40, 0x5c);
  {
    auto s = open_store(dir.path(), o);
    {
      io::IoSeam seam;
      seam.fail_when([&](const io::IoCall& c) -> std::optional<int> {
        if (c.op == io::IoOp::ReadDir && c.path == folder) return EMFILE;
        return std::nullopt;
      });
      ASSERT_TRUE(s->load_all_buckets());
    }
    EXPECT_EQ(s->entry_count(), blobs.size());
    ASSERT_TRUE(s->put(p, extra.address, extra.header(), extra.payload(), false));
    ASSERT_TRUE(s->flush(true));
  }
  auto s = open_store(dir.path(), o);
  for (const auto& b : blobs) expect_reads(*s, p, b);
  expect_reads(*s, p, extra);
}

// A legacy "pack" folder without payloads goes without a move; a "pack" file is no folder of
// ours and stays.
TEST(ImmutableStoreUpgrade, AnEmptyOldPackFolderGoesAndAFileStays) {
  for (bool empty_file : {false, true}) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "immutable" / "pack");
    if (empty_file) std::ofstream(dir / "immutable" / "pack" / "1");
    open_store(dir.path());
    EXPECT_FALSE(fs::exists(dir / "immutable" / "pack")) << empty_file;
  }
  testing_support::TempDir dir;
  fs::create_directories(dir / "immutable");
  std::ofstream(dir / "immutable" / "pack") << "not ours";
  open_store(dir.path());
  EXPECT_TRUE(fs::is_regular_file(dir / "immutable" / "pack"));
}

// A group folder whose listing fails fails the open: taken as empty, the group would get the
// initial bucket count and hide the buckets it holds.
TEST(ImmutableStoreOpen, AFailedGroupListingFailsTheOpen) {
  testing_support::TempDir dir;
  auto blobs = make_legacy_store(dir.path());
  open_store(dir.path());  // the upgrade: a store of the older layout without its "pack"
  ASSERT_FALSE(fs::exists(dir / "immutable" / "pack"));
  {
    const fs::path folder = group_folder(dir / "immutable", 0x02);
    io::IoSeam seam;
    seam.fail_when([&](const io::IoCall& c) -> std::optional<int> {
      if (c.op == io::IoOp::ReadDir && c.path == folder) return EMFILE;
      return std::nullopt;
    });
    auto s = LocalImmutableStore::open({}, {}, dir.path());
    ASSERT_FALSE(s);
    const std::string text = s.error().debug_string();
    EXPECT_NE(text.find("Failed to read level marker for group"), std::string::npos) << text;
  }
  auto s = open_store(dir.path());
  EXPECT_EQ(s->group_bucket_count(0x02), 256u);
  for (auto& b : blobs) expect_reads(*s, {}, b);
}

}  // namespace
}  // namespace vorn::storage
