#include "vorn-storage/fragment_prefetch.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "storage_test_support.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {
namespace {

using error_set::Kind;
using storage_fakes::FakeStorageService;
using storage_test::World;

struct Served {
  Address address;
  IoBytes content;
};

// `count` fragments of `size` bytes held by the remote only.
std::vector<Served> serve(World& w, std::size_t count, std::size_t size) {
  std::vector<Served> out;
  for (std::size_t i = 0; i < count; ++i) {
    Served s;
    s.content = storage_test::bytes_of(storage_test::mixed_bytes(size, 100 + i));
    s.address = Address{content_hash(s.content.span()), storage_test::context(3)};
    w.service->insert(w.part, s.address, Fragment{0, static_cast<std::uint32_t>(size), size},
                      s.content);
    out.push_back(s);
  }
  return out;
}

std::string text_of(const IoBytes& bytes) { return std::string(bytes.view()); }

TEST(FragmentPrefetch, StartsNoMoreThanItsCountAndBytesAllowAndATakeFreesRoom) {
  World w;
  w.with_remote();
  const auto served = serve(w, 10, 1000);
  const ReadContext reader = w.read_context();
  {
    FragmentPrefetch by_count(4, 1 << 20, facilities::runtime::CancellationToken());
    for (const Served& s : served) by_count.queue(reader, s.address, 1000);
    EXPECT_EQ(by_count.started(), 4u);
    EXPECT_EQ(by_count.active(), 4u);
    auto first = by_count.take(reader, served[0].address);
    ASSERT_TRUE(first && *first) << (first ? first->error().to_string() : "not prefetched");
    EXPECT_EQ(text_of((*first)->payload), text_of(served[0].content));
    EXPECT_EQ(by_count.started(), 5u);  // the next queued one took its room
    EXPECT_EQ(by_count.active(), 4u);
    // Still queued: the reader reads it itself, and it is never fetched here.
    EXPECT_FALSE(by_count.take(reader, served[9].address));
    for (std::size_t i = 1; i < 9; ++i) {
      auto got = by_count.take(reader, served[i].address);
      ASSERT_TRUE(got && *got) << i;
      EXPECT_EQ(text_of((*got)->payload), text_of(served[i].content)) << i;
    }
    EXPECT_EQ(by_count.active(), 0u);
    EXPECT_EQ(by_count.started(), 9u);
  }
  EXPECT_EQ(w.service->calls(FakeStorageService::Op::Get), 9u);
  {
    FragmentPrefetch by_bytes(64, 3000, facilities::runtime::CancellationToken());
    by_bytes.queue(reader, served[0].address, 3001);  // larger than the whole bound: never
    for (const Served& s : served) by_bytes.queue(reader, s.address, 1000);
    EXPECT_EQ(by_bytes.started(), 3u);
    // A fragment the reader will not read gives its room to the next one.
    by_bytes.forget(w.part, served[1].address);
    auto got = by_bytes.take(reader, served[2].address);
    ASSERT_TRUE(got && *got);
    by_bytes.close();
    EXPECT_EQ(by_bytes.active(), 0u);
    EXPECT_FALSE(by_bytes.take(reader, served[3].address));  // dropped by the close
  }
}

TEST(FragmentPrefetch, AFailedReadIsTheReadersAnswerAndAnotherDecodingReadsItself) {
  World w;
  w.with_remote();
  const auto served = serve(w, 2, 500);
  const ReadContext reader = w.read_context();
  FragmentPrefetch prefetch(8, 1 << 20, facilities::runtime::CancellationToken());
  Address missing = served[0].address;
  missing.hash.bytes[0] ^= 0xff;
  prefetch.queue(reader, missing, 500);
  prefetch.queue(reader, served[1].address, 500);
  auto failed = prefetch.take(reader, missing);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), Kind::AddressNotFound);
  // A read that wants the stored form is not served the decoded one.
  ReadContext raw = reader;
  raw.decompress = false;
  EXPECT_FALSE(prefetch.take(raw, served[1].address));
  // Through read_fragment, as a writer's read takes it.
  ReadContext through = reader;
  through.prefetch = std::shared_ptr<FragmentPrefetch>(&prefetch, [](FragmentPrefetch*) {});
  auto read = read_fragment(through, served[1].address);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(text_of(read->payload), text_of(served[1].content));
  // One get for each queued address, none of the read's own.
  EXPECT_EQ(w.service->calls(FakeStorageService::Op::Get), 2u);
}

}  // namespace
}  // namespace vorn::storage
