/*
 * Checks the small storage helpers: opening a file with retries on a manual clock, slicing a path
 * by byte offsets, reading the time in milliseconds, and packing change records into a shared
 * buffer.
 */
#include "vorn-storage/storage_utils.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace vorn::storage {
namespace {

TEST(OpenFileWithRetry, ElevenAttemptsThenTheOpenError) {
  testing_support::TempDir dir;
  facilities::runtime::ManualClock clock;
  auto r = open_file_with_retry(dir / "missing", clock);
  ASSERT_FALSE(r.has_value());
  // Ten sleeps lie between eleven attempts; the last failure returns without another wait.
  EXPECT_EQ(clock.sleep_count(), 10u);
  EXPECT_NE(r.error().debug_string().find("open file: " + (dir / "missing").string()),
            std::string::npos);
  dir.write("present", "x");
  EXPECT_TRUE(open_file_with_retry(dir / "present", clock).has_value());
}

TEST(StorageUtils, PathSliceAndTime) {
  // Offsets count bytes with the end excluded: "dir/" fills 0 to 3 and the two UTF-8 bytes of ä
  // are 4 and 5.
  EXPECT_EQ(path_str_slice("dir/ä/file", 4, 6), "ä");
  EXPECT_EQ(path_str_slice("abc", 1, 1), "");
  EXPECT_GT(unix_time_millis(), 1'600'000'000'000ULL);
}

TEST(StorageUtils, ChangeRecords) {
  auto buffer = std::make_shared<ChangeRecordBuffer>();
  struct Case {
    std::uint32_t flags;
    std::uint16_t kind;
    std::uint16_t change;
  };
  // 0xD0 holds both 0x40 and 0x80, and 0x80 wins: kind 2, where 0x50 gives 1.
  const Case cases[] = {{0x90, 2, 0}, {0x50, 1, 0},  {0x110, 3, 0}, {0x210, 4, 0},
                        {0x30, 0, 1}, {0x410, 0, 2}, {0xD0, 2, 0},  {0x0, 0, 0}};
  for (const auto& c : cases) append_change_record(buffer, 7, c.flags);
  ASSERT_EQ(buffer->bytes.size(), 12 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::uint8_t* r = buffer->bytes.data() + 12 * i;
    std::uint32_t node;
    std::uint32_t zero;
    std::uint16_t kind;
    std::uint16_t change;
    std::memcpy(&node, r, 4);
    std::memcpy(&zero, r + 4, 4);
    std::memcpy(&kind, r + 8, 2);
    std::memcpy(&change, r + 10, 2);
    EXPECT_EQ(node, 7u);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(kind, cases[i].kind) << i;
    EXPECT_EQ(change, cases[i].change) << i;
  }
}

}  // namespace
}  // namespace vorn::storage
