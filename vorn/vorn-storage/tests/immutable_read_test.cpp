/*
 * Tests of reading stored content by address, whole or by byte range, into a returned buffer or
 * into one the caller supplies. Each read test builds its own World, stores content there and
 * compares what comes back with the raw bytes kept beside the address. The content is a single
 * fragment, a compressed one or a list of smaller ones. Failures are checked by their message or
 * by the contexts in the error trace, and the store's count of Get calls shows how far a read
 * went. The last test covers padding bytes out to whole items.
 */
#include "vorn-storage/immutable_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_test_support.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {
namespace {

using storage_test::World;
using Op = storage_fakes::MemoryStore::Op;

using Content = storage_test::Tree;

// A plain compressed fragment stored as is.
Content insert_compressed(World& w, std::size_t n, std::uint64_t seed) {
  Content c;
  c.raw = storage_test::mixed_bytes(n, seed);
  const IoBytes bytes = storage_test::bytes_of(c.raw);
  const Fragment plain{0, static_cast<std::uint32_t>(n), n};
  auto out = compress_fragment(plain, bytes, CompressionMode::Zstd);
  // This pointer looks into `out`, which has to stay alive until the insert below has used it.
  auto* packed = std::get_if<LoadedFragment>(&out);
  EXPECT_NE(packed, nullptr);
  // The address hashes the raw bytes, not the compressed payload, so a reader can check it only
  // after decompressing.
  c.address = Address{content_hash(bytes.span()), storage_test::context(3)};
  w.store->insert(w.part, c.address, packed->header, packed->payload);
  return c;
}

// The bytes of the half-open range [a, b) as a string. It needs a <= b <= v.size(): b - a is
// unsigned and would wrap otherwise.
std::string text(const std::vector<std::uint8_t>& v, std::uint64_t a, std::uint64_t b) {
  return {reinterpret_cast<const char*>(v.data()) + a, b - a};
}

bool has_read_context(const StorageError& e) {
  // A location may carry no context, so that is tested before its text is read.
  for (const auto& l : e.trace().locations()) {
    if (l.context && l.context.view() == "reading immutable data") return true;
  }
  return false;
}

TEST(ImmutableRead, RangesOfPlainFragmentsAndListsIntoBothForms) {
  World w;
  const Content list = storage_test::write_tree(w, 300000, 10000, 1);
  const Content plain = storage_test::write_tree(w, 5000, 0, 2);
  struct Case {
    const char* name;
    std::optional<ContentRange> range;
    std::uint64_t from;  // the expected cut, for a 300000-byte content
    std::uint64_t to;
  };
  // Both ends are cut to the content size, then an end below the start is raised to it:
  // 500000..600000 becomes 300000..300000, and 2000..1000 becomes 2000..2000. Such ranges read as
  // empty, not as errors. The range 9999..30001 crosses the offsets 10000, 20000 and 30000.
  const Case cases[] = {
      {"no range", std::nullopt, 0, 300000},
      {"inside one entry", ContentRange{12345, 12399}, 12345, 12399},
      {"across entries", ContentRange{9999, 30001}, 9999, 30001},
      {"end past the content", ContentRange{299990, 400000}, 299990, 300000},
      {"start at the end", ContentRange{300000, 300010}, 300000, 300000},
      {"start past the end", ContentRange{500000, 600000}, 300000, 300000},
      {"end below start", ContentRange{2000, 1000}, 2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_immutable_data(w.read_context(), list.address, {}, c.range);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->view(), text(list.raw, c.from, c.to));
    // Sized by the cut range, not the requested one: 299990..400000 takes a 10-byte buffer. The
    // 0xEE filling makes bytes the read failed to write show up in the comparison.
    std::vector<std::uint8_t> out(c.to - c.from, 0xEE);
    auto into = read_immutable_data_into(w.read_context(), list.address, {}, c.range, out);
    ASSERT_TRUE(into.has_value()) << into.error().to_string();
    EXPECT_EQ(text(out, 0, out.size()), text(list.raw, c.from, c.to));
  }
  auto part = read_immutable_data(w.read_context(), plain.address, {}, ContentRange{100, 200});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->view(), text(plain.raw, 100, 200));
}

TEST(ImmutableRead, TheZeroAddressIsEmptyWithoutAStoreCall) {
  World w;
  auto got = read_immutable_data(w.read_context(), Address{}, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 0u);
  std::vector<std::uint8_t> untouched(4, 0xAB);
  // The four-byte buffer does not match the empty content, yet this read succeeds and leaves the
  // buffer alone; other addresses get a strict length check.
  EXPECT_TRUE(read_immutable_data_into(w.read_context(), Address{}, {}, std::nullopt, untouched));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(4, 0xAB));
  EXPECT_EQ(w.store->calls(Op::Get), 0u);
}

TEST(ImmutableRead, SizeLimitAtTheMetadataBlobsMebibyte) {
  World w;
  constexpr std::uint64_t kMiB = 1048576;
  // The limit is inclusive: 1048576 bytes pass and one more is refused.
  const Content exact = storage_test::write_tree(w, kMiB, 65536, 3);
  const Content over = storage_test::write_tree(w, kMiB + 1, 65536, 4);
  ReadOptions options;
  options.max_size = kMiB;
  auto ok = read_immutable_data(w.read_context(), exact.address, options);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->size(), kMiB);
  auto refused = read_immutable_data(w.read_context(), over.address, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().to_string(),
      "reading immutable data: fragment size_content 1048577 exceeds caller-supplied max 1048576");
  EXPECT_TRUE(has_read_context(refused.error()));
  // Nothing was reassembled: only the root was fetched.
  const auto gets = w.store->calls(Op::Get);
  // The buffer has the right length for the content, so the refusal below comes from the size
  // limit and not from the length check.
  std::vector<std::uint8_t> out(kMiB + 1);
  EXPECT_FALSE(
      read_immutable_data_into(w.read_context(), over.address, options, std::nullopt, out));
  // Compared with the count taken just before, because the earlier reads have already raised it.
  EXPECT_EQ(w.store->calls(Op::Get), gets + 1);
}

TEST(ImmutableRead, IntoChecksTheBufferLengthBeforeDecoding) {
  World w;
  const Content packed = insert_compressed(w, 20000, 5);
  const Content list = storage_test::write_tree(w, 100000, 10000, 6);
  ReadOptions raw;  // the caller leaves the root compressed: the read decodes it itself
  raw.decompress = false;
  for (const Content* c : {&packed, &list}) {
    std::vector<std::uint8_t> out(c->raw.size());
    auto r = read_immutable_data_into(w.read_context(), c->address, raw, std::nullopt, out);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(out, c->raw);
    // The range lies past the start of both contents, so the compressed fragment has to be decoded
    // and then cut, not just copied from its beginning.
    std::vector<std::uint8_t> mid(50);
    ASSERT_TRUE(read_immutable_data_into(w.read_context(), c->address, raw,
                                         ContentRange{15000, 15050}, mid));
    EXPECT_EQ(text(mid, 0, 50), text(c->raw, 15000, 15050));
  }
  // One byte short or long: the length message, before the payload is looked at (the
  // payload is no zstd frame; unverified, it reaches the read).
  raw.verify_hash = false;
  const Address broken{Hash{}, storage_test::context(3)};
  Address garbage = broken;
  garbage.hash.bytes[0] = 9;
  const std::vector<std::uint8_t> junk(64, 0x5A);
  // The header claims 1000 bytes of content for 64 stored ones; the buffer length is compared with
  // that claim.
  w.store->insert(w.part, garbage, Fragment{kFlagZstd, 64, 1000}, storage_test::bytes_of(junk));
  for (std::size_t len : {999u, 1001u}) {
    std::vector<std::uint8_t> out(len);
    auto r = read_immutable_data_into(w.read_context(), garbage, raw, std::nullopt, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "reading immutable data: unexpected size: slice " +
                                         std::to_string(len) + " vs range 1000");
    EXPECT_TRUE(has_read_context(r.error()));
  }
  // With the matching length the read gets past the check and fails in the decoder instead, which
  // shows the order of the two steps.
  std::vector<std::uint8_t> right(1000);
  auto r = read_immutable_data_into(w.read_context(), garbage, raw, std::nullopt, right);
  ASSERT_FALSE(r.has_value());
  bool decompress_context = false;
  for (const auto& l : r.error().trace().locations())
    decompress_context |= l.context && l.context.view() == "decompress failed";
  EXPECT_TRUE(decompress_context) << r.error().to_string();
}

TEST(ImmutableRead, LegacyNodeBlocksAreExactlyTheirSize) {
  World w;
  const Content block = storage_test::write_tree(w, kLegacyNodeBlockSize, 0, 7);
  const Content longer = storage_test::write_tree(w, kLegacyNodeBlockSize + 1, 0, 8);
  const Content shorter = storage_test::write_tree(w, kLegacyNodeBlockSize - 1, 0, 9);
  auto ok = read_legacy_node_block(w.read_context(), block.address, false);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, block.raw);
  // The two wrong sizes fail at different checks: 45185 bytes exceed the size limit, while 45183
  // pass it and then do not fill the 45184-byte block.
  auto big = read_legacy_node_block(w.read_context(), longer.address, false);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(
      big.error().to_string(),
      "reading immutable data: fragment size_content 45185 exceeds caller-supplied max 45184");
  auto small = read_legacy_node_block(w.read_context(), shorter.address, false);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().to_string(),
            "reading immutable data: unexpected size: slice 45184 vs range 45183");
}

TEST(ImmutableRead, WriteBackAndTheAlternativeReadReachTheFetch) {
  World w;
  w.with_remote();
  const Content c = storage_test::write_tree(w, 3000, 0, 10);
  // Only the remote holds it now.
  storage_test::World local_only;
  ReadContext handle = w.read_context();
  // Swapping in an empty local store leaves the remote as the one place the content can come from.
  handle.local = local_only.store;
  ReadOptions options;
  // Write-back off has to come first: once the second read has stored the entry locally, its
  // absence could no longer be checked.
  options.write_back = false;
  ASSERT_TRUE(read_immutable_data(handle, c.address, options));
  EXPECT_FALSE(local_only.store->entry(w.part, c.address).has_value());
  options.write_back = true;
  ASSERT_TRUE(read_immutable_data(handle, c.address, options));
  EXPECT_TRUE(local_only.store->entry(w.part, c.address).has_value());
  ReadOptions alt_options;
  alt_options.alt_read = true;
  // Only the derived context is inspected here; no read is made with it.
  const ReadContext alt = read_context_for(handle, alt_options);
  EXPECT_TRUE(alt.streaming);
  EXPECT_EQ(alt.local_cache, 0);
}

TEST(TypedBytes, ItemsPaddedWithZeros) {
  const std::vector<std::uint8_t> src(40, 7);
  auto out = typed_bytes_from(src, 2);
  // Two items make 64 bytes, 32 each: the 40 source bytes come first and 24 zeros fill the rest.
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 40), src);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 40, out.end()),
            std::vector<std::uint8_t>(24, 0));
  EXPECT_TRUE(typed_bytes_from({}, 0).empty());
  // One item holds 32 bytes, too few for 40; the call ends the process rather than cutting the
  // source short.
  EXPECT_DEATH(typed_bytes_from(src, 1), "source longer than its items");
}

}  // namespace
}  // namespace vorn::storage
