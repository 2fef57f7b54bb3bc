#include "qm2-vcs/timeline_codec.hpp"

#include <gtest/gtest.h>

namespace qm2::vcs {
namespace {

TEST(TimelineCodec, FifteenFieldsRoundTrip) {
  TimelineItem a;
  a.commit.id = "c1";
  a.commit.message = "msg";
  a.commit.author_timestamp = 1'700'000'000;
  a.commit.parents = {"p1", "p2"};
  a.commit.branch = "main";
  a.is_remote_only = true;
  TagInfo tag;
  tag.name = "v1";
  tag.oid = "c1";
  tag.is_annotated = true;
  tag.timestamp = 5;
  a.tags = {tag};
  TimelineItem b;
  b.commit.id = "c2";
  const std::vector<TimelineItem> items = {a, b};
  auto bytes = encode_record(items);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), *encoded_size(items));
  SnapshotReader r(*bytes);
  auto back = read_timeline_items(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, items);
  EXPECT_EQ(r.remaining(), 0u);
  // Cut anywhere, the read fails instead of answering part of a record.
  for (std::size_t cut = 0; cut < bytes->size(); cut += 7) {
    SnapshotReader part(std::string_view(*bytes).substr(0, cut));
    EXPECT_FALSE(read_timeline_items(part)) << cut;
  }
  TimelineItem bad = b;
  bad.commit.message = "\xff";
  EXPECT_FALSE(encode_record(std::vector<TimelineItem>{bad}));
}

}  // namespace
}  // namespace qm2::vcs
