/*
 * Checks that a store configuration is appended to existing TOML text as one table, that unset
 * fields leave no line, and that a number TOML cannot hold fails with the text untouched. The last
 * test feeds the result to Python's tomllib, so an independent reader also judges the writer.
 */
#include "vorn-storage/store_config.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "facilities/process/run.hpp"

namespace {

using vorn::storage::StoreConfig;
using vorn::storage::write_store_config;

struct WriteCase {
  const char* name;
  // No config at all writes nothing, while a config with no field set still writes its table
  // header.
  std::optional<StoreConfig> config;
  const char* key;
  const char* text;
};

TEST(StoreConfigWrite, TableOfRecords) {
  StoreConfig verify_only;
  verify_only.verify_write = false;
  StoreConfig some;
  some.max_size = 5000000000ull;
  some.verify_write = true;
  const WriteCase cases[] = {
      {"absent", std::nullopt, "store", ""},
      {"all fields absent", StoreConfig{}, "store", "[store]\n"},
      {"only verify_write false", verify_only, "store", "[store]\nverify_write = false\n"},
      {"two fields, order kept", some, "store_config",
       "[store_config]\nmax_size = 5000000000\nverify_write = true\n"},
      {"defaults", vorn::storage::default_store_config(), "store",
       "[store]\nmax_capacity = 2000000\neviction_delay = 30\nmax_size = 10737418240\n"
       "compaction_delay = 50\n"},
      {"key that is not bare", StoreConfig{}, "my store", "[\"my store\"]\n"},
  };
  for (const auto& c : cases) {
    std::string out = "remote_url = \"x\"\n";
    ASSERT_TRUE(write_store_config(out, c.key, c.config)) << c.name;
    EXPECT_EQ(out, std::string("remote_url = \"x\"\n") + c.text) << c.name;
  }
}

TEST(StoreConfigWrite, NumberAboveTheTomlRangeFailsAndWritesNothing) {
  StoreConfig c;
  // max_capacity is written ahead of compaction_delay, so a writer that appended field by field
  // would leave half a table in the text here.
  c.max_capacity = 1;
  c.compaction_delay = std::numeric_limits<std::uint64_t>::max();
  std::string out = "a = 1\n";
  auto r = write_store_config(out, "store", c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().debug_string().find("compaction_delay"), std::string::npos);
  EXPECT_EQ(out, "a = 1\n");
  // 2^63 - 1 is the largest accepted value, as TOML integers are signed 64-bit.
  c.compaction_delay = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(write_store_config(out, "store", c));
}

// What we write must read back as the same values in a real TOML reader.
TEST(StoreConfigWrite, ReadsBackInATomlReader) {
  StoreConfig c = vorn::storage::default_store_config();
  c.max_size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  c.verify_write = true;
  std::string doc = "identity = \"i\"\n";
  ASSERT_TRUE(write_store_config(doc, "store", c));
  // Needs an interpreter at this path with tomllib, which is standard from Python 3.11; without it
  // the test fails and is not skipped.
  facilities::process::Command cmd("/usr/bin/python3");
  // Sorted keys make the comparison independent of the order in which the fields were written.
  cmd.arg("-c").arg(
      "import sys, tomllib, json; print(json.dumps(tomllib.loads(sys.stdin.read()), "
      "sort_keys=True))");
  auto run = facilities::process::run(cmd, doc);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  EXPECT_EQ(run->out,
            "{\"identity\": \"i\", \"store\": {\"compaction_delay\": 50, \"eviction_delay\": 30, "
            "\"max_capacity\": 2000000, \"max_size\": 9223372036854775807, \"verify_write\": "
            "true}}\n");
}

}  // namespace
