/*
 * Pins down the TOML form of repository and layer records: which texts are accepted, what the
 * errors say and exactly what is written. Table-driven tests feed literal texts to the
 * deserializers and compare whole records or fragments of messages, while other tests go from a
 * record to text and back. The last group hands the written text to a separate Python parser, so a
 * mistake shared by this reader and writer would still show. Tests share no state, only the small
 * builders for records and texts, but the Python ones need an interpreter with `tomllib` at the
 * fixed path.
 */
#include "vorn-revision/repository_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"

namespace vorn::revision {
namespace {

// `error` is compared only when `expected` is empty; rows that succeed leave it blank.
struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::optional<RepositoryConfig> expected;  // nothing: the read fails
  std::string_view error;                    // a part of the message
};

RepositoryConfig with_shared(std::optional<bool> use, std::optional<std::string> path) {
  RepositoryConfig c;
  c.shared_store_to_use = SharedStoreToUseConfig{use, std::move(path)};
  return c;
}

// Each row compares the whole record, so a skipped key that leaked into some field would fail as
// surely as a lost value. Old and new names count as the same field, which is why using both is a
// duplicate even when their values differ.
TEST(RepositoryConfigToml, ReadTable) {
  RepositoryConfig remote;
  remote.remote_url = "vorns://host:1/team";
  remote.identity = "ann";
  RepositoryConfig store_only_size;
  // Positional initialisation: the third member is `max_size`. 5000000000 exceeds the 32-bit
  // maximum of 4294967295, so a narrowing read would be noticed.
  store_only_size.store =
      StoreConfig{std::nullopt, std::nullopt, 5000000000ULL, std::nullopt, std::nullopt};
  RepositoryConfig file_empty;
  // A table that is present but empty is not the same as an absent one: `file` holds a value whose
  // members are both unset.
  file_empty.file = FileConfig{};
  RepositoryConfig file_array;
  file_array.file = FileConfig{true, false};
  // Positions in messages count from 1: in `remote_url = 5` the `5` is the 14th character. The
  // `max_sise` row shows that unknown keys are skipped inside a known table too, not just at the
  // top level.
  const ReadCase cases[] = {
      {"empty", "", RepositoryConfig{}, ""},
      {"strings", "remote_url = \"vorns://host:1/team\"\nidentity = \"ann\"\n", remote, ""},
      {"unknown keys are skipped", "layers = 3\nversion = \"x\"\n[other]\na = 1\n",
       RepositoryConfig{}, ""},
      {"legacy table name", "[global_store_to_use]\nuse_global_store = true\n",
       with_shared(true, std::nullopt), ""},
      {"legacy keys",
       "[shared_store_to_use]\nuse_global_store = true\nglobal_store_path = \"/s\"\n",
       with_shared(true, "/s"), ""},
      {"both table names", "[shared_store_to_use]\n[global_store_to_use]\n", std::nullopt,
       "duplicate field `shared_store_to_use`"},
      {"both key names",
       "[shared_store_to_use]\nuse_global_store = true\nuse_shared_store = false\n", std::nullopt,
       "duplicate field `use_shared_store`"},
      {"both path names",
       "[shared_store_to_use]\nglobal_store_path = \"a\"\nshared_store_path = \"b\"\n",
       std::nullopt, "duplicate field `shared_store_path`"},
      {"key repeated in one table", "identity = \"a\"\nidentity = \"b\"\n", std::nullopt, "line 2"},
      {"number for remote_url", "remote_url = 5\n", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"string for direct_write", "[file]\ndirect_write = \"yes\"\n", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {"string for the store table", "store = \"big\"\n", std::nullopt,
       "expected struct StoreConfig"},
      {"negative capacity", "[store]\nmax_capacity = -1\n", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {"float delay", "[store]\neviction_delay = 1.5\n", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {"store with one key", "[store]\nmax_size = 5000000000\nmax_sise = 1\n", store_only_size, ""},
      {"empty inline file table", "file = {}\n", file_empty, ""},
      {"file as an array", "file = [true, false]\n", file_array, ""},
      {"file as a short array", "file = [true]\n", std::nullopt,
       "invalid length 1, expected struct FileConfig with 2 elements"},
      {"not toml", "remote_url = \n", std::nullopt, "line 1"},
  };
  for (const ReadCase& c : cases) {
    auto got = deserialize_repository_config(c.text);
    if (c.expected) {
      // ASSERT rather than EXPECT, because the next line dereferences `got`; the first row with
      // the wrong outcome therefore ends the whole table.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
    }
  }
}

// The input uses the old names, puts the path before the flag and carries an unknown key. The
// output must have the current names in fixed order, without `junk`. Plain keys have to precede
// the tables, since TOML assigns any key after a header to that table.
TEST(RepositoryConfigToml, WritesCurrentNamesInDeclarationOrder) {
  auto read = deserialize_repository_config(
      "junk = 1\n[global_store_to_use]\nglobal_store_path = \"/s\"\nuse_global_store = true\n"
      "[file]\nflush_write = true\n");
  ASSERT_TRUE(read.has_value()) << read.error();
  read->identity = "ann";
  read->remote_url = "vorn://h/x";
  auto text = serialize_repository_config(*read);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "remote_url = \"vorn://h/x\"\nidentity = \"ann\"\n\n[shared_store_to_use]\n"
            "use_shared_store = true\nshared_store_path = \"/s\"\n\n[file]\nflush_write = true\n");
  EXPECT_EQ(*serialize_repository_config(RepositoryConfig{}), "");
}

TEST(RepositoryConfigToml, NewRepositoryRecord) {
  // The two empty arguments are the identity and the shared store; neither leaves a trace in the
  // text. The store and file tables are filled in regardless, and `verify_write` stays unset, so
  // no line is written for it.
  auto c = RepositoryConfig::for_new_repository("vorns://h:2", std::nullopt, std::nullopt);
  EXPECT_EQ(*serialize_repository_config(c),
            "remote_url = \"vorns://h:2\"\n\n[store]\nmax_capacity = 2000000\neviction_delay = 30\n"
            "max_size = 10737418240\ncompaction_delay = 50\n\n[file]\ndirect_write = false\n"
            "flush_write = false\n");
  EXPECT_FALSE(c.direct_write());
  EXPECT_FALSE(c.uses_shared_store());
}

// An empty URL and a missing one both read as no remote, so callers of `remote()` need a single
// check.
TEST(RepositoryConfigToml, EmptyRemoteMeansNoRemote) {
  RepositoryConfig c;
  EXPECT_FALSE(c.remote().has_value());
  c.remote_url = "";
  EXPECT_FALSE(c.remote().has_value());
  c.remote_url = "vorn://h";
  EXPECT_EQ(c.remote(), "vorn://h");
}

TEST(RepositoryConfigToml, NumberTooLargeForTomlIsAFormatError) {
  RepositoryConfig c;
  c.store = StoreConfig{};
  // TOML integers are signed 64-bit here, while the field is unsigned: 1 << 63 is
  // 9223372036854775808, one above the largest value that fits. The write must fail and name the
  // field instead of wrapping to a negative number.
  c.store->max_size = 1ULL << 63;
  auto text = serialize_repository_config(c);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("max_size"), std::string::npos);
}

struct LayerCase {
  std::string_view name;
  // Owns its text, unlike `ReadCase`, because rows are assembled at run time and a view would
  // dangle once the temporary is gone.
  std::string text;
  bool ok;
  std::string_view error;
};

// Builds a single layer entry. `repository` goes in unchecked so that rows can pass malformed ids,
// and `extra` comes last so its keys land inside the same `[[layers]]` entry.
std::string layer_text(std::string_view repository, bool with_staged = true,
                       std::string_view extra = "") {
  std::string t = "[[layers]]\ntarget_path = \"lib\"\nsource_path = \"src\"\nrepository = \"";
  t += repository;
  t += "\"\ncurrent = \"" + std::string(64, 'a') + "\"\n";
  if (with_staged) t += "staged = \"" + std::string(64, 'b') + "\"\n";
  t += extra;
  return t;
}

TEST(LayerConfigToml, ReadTable) {
  const std::string r32(32, '0');
  // A valid id is 32 hex digits, 16 bytes. 31 digits fail on parity, while 34 are even and fail on
  // length; the position of a bad digit counts from 0, so the `g` in `0g` is at 1. The row with a
  // table for `repository` lacks other fields as well, yet the type error is the one reported.
  // `layers` is required but may be empty.
  const LayerCase cases[] = {
      {"valid", layer_text(r32), true, ""},
      {"upper-case digits", layer_text(std::string(32, 'F')), true, ""},
      {"unknown key", layer_text(r32, true, "colour = 1\n"), true, ""},
      {"31 digits", layer_text(std::string(31, '0')), false, "Odd number of digits"},
      {"34 digits", layer_text(std::string(34, '0')), false, "Invalid string length"},
      {"not hex", layer_text("0g" + std::string(30, '0')), false,
       "Invalid character 'g' at position 1"},
      {"table for repository", "[[layers]]\nrepository = {}\n", false,
       "expected a hex string or byte buffer"},
      {"no staged", layer_text(r32, false), false, "missing field `staged`"},
      {"no layers", "x = 1\n", false, "missing field `layers`"},
      {"empty layers", "layers = []\n", true, ""},
      {"short array", "layers = [[\"a\", \"b\"]]\n", false,
       "invalid length 2, expected struct Layer with 6 elements"},
  };
  for (const LayerCase& c : cases) {
    auto got = deserialize_layer_config(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error());
    // Both conditions are needed: `error()` may be read only when the result holds no value, and a
    // row that wrongly succeeded has already been reported above.
    if (!c.ok && !got) {
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
    }
  }
}

// Case is lost on purpose in the round trip: `F` digits decode to 0xff bytes and come back as `f`,
// so records compare equal though the texts differ. An empty list is still written out, because
// the reader rejects a text without `layers`.
TEST(LayerConfigToml, RoundTripWritesLowerCaseHex) {
  auto read = deserialize_layer_config(layer_text(std::string(32, 'F')));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->layers.size(), 1u);
  EXPECT_EQ(read->layers[0].repository[0], 0xff);
  EXPECT_FALSE(read->layers[0].metadata.has_value());
  auto text = serialize_layer_config(*read);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("repository = \"" + std::string(32, 'f') + "\""), std::string::npos);
  EXPECT_EQ(*deserialize_layer_config(*text), *read);
  EXPECT_EQ(*serialize_layer_config(LayerConfig{}), "layers = []\n");
}

// What Python's own TOML reader makes of a text, as JSON.
nlohmann::json python_reads(const std::string& text) {
  // The text travels over standard input, so its quotes and control characters need no shell or
  // argument escaping.
  facilities::process::Command cmd("/usr/bin/python3");
  cmd.arg("-c").arg(
      "import sys, json, tomllib\n"
      "print(json.dumps(tomllib.loads(sys.stdin.read())))\n");
  auto out = facilities::process::run(cmd, text);
  EXPECT_TRUE(out.has_value());
  // ASSERT macros cannot be used in a function that returns a value, so a failed launch is
  // recorded above and null is returned, which matches no expected object.
  if (!out) return nullptr;
  EXPECT_EQ(out->status.code, 0) << out->err;
  return nlohmann::json::parse(out->out);
}

// Built field by field without the serializer, so it can serve as an independent expectation.
// Unset members are left out, while a present table with nothing set becomes an empty object.
nlohmann::json expected_json(const RepositoryConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  if (c.remote_url) j["remote_url"] = *c.remote_url;
  if (c.identity) j["identity"] = *c.identity;
  if (c.shared_store_to_use) {
    auto& s = j["shared_store_to_use"] = nlohmann::json::object();
    if (c.shared_store_to_use->use_shared_store) {
      s["use_shared_store"] = *c.shared_store_to_use->use_shared_store;
    }
    if (c.shared_store_to_use->shared_store_path) {
      s["shared_store_path"] = *c.shared_store_to_use->shared_store_path;
    }
  }
  if (c.store) {
    auto& s = j["store"] = nlohmann::json::object();
    if (c.store->max_capacity) s["max_capacity"] = *c.store->max_capacity;
    if (c.store->eviction_delay) s["eviction_delay"] = *c.store->eviction_delay;
    if (c.store->max_size) s["max_size"] = *c.store->max_size;
    if (c.store->compaction_delay) s["compaction_delay"] = *c.store->compaction_delay;
    if (c.store->verify_write) s["verify_write"] = *c.store->verify_write;
  }
  if (c.file) {
    auto& f = j["file"] = nlohmann::json::object();
    if (c.file->direct_write) f["direct_write"] = *c.file->direct_write;
    if (c.file->flush_write) f["flush_write"] = *c.file->flush_write;
  }
  return j;
}

TEST(RepositoryConfigToml, PythonReadsWhatWeWrite) {
  std::vector<RepositoryConfig> records;
  records.push_back(RepositoryConfig{});
  records.push_back(RepositoryConfig::for_new_repository(
      "vorns://h:41337", "Ann \"the\" Artist", SharedStoreToUseConfig{true, "C:\\stores\\x"}));
  RepositoryConfig odd;
  // Mixes characters that must be escaped in a TOML string (newline, 0x01, 0x7f, backslash) with a
  // two-byte UTF-8 character that has to survive intact.
  odd.remote_url = std::string("tab\there\nnew line \x01 \x7f del \xc3\xa9 \\ back", 33);
  // Set but empty: it must be written as an empty string and not dropped like an unset member.
  odd.identity = "";
  odd.store = StoreConfig{};
  odd.store->max_capacity = 0;
  // The largest integer TOML can carry here, one below the value that the format error test uses.
  odd.store->max_size = 9223372036854775807ULL;
  odd.store->compaction_delay = 1;
  odd.store->verify_write = true;
  odd.file = FileConfig{};
  odd.shared_store_to_use = SharedStoreToUseConfig{};
  records.push_back(odd);
  for (const RepositoryConfig& c : records) {
    auto text = serialize_repository_config(c);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(python_reads(*text), expected_json(c)) << *text;
    auto back = deserialize_repository_config(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c);
  }
}

TEST(LayerConfigToml, PythonReadsWhatWeWrite) {
  LayerConfig c;
  Layer a;
  a.target_path = "lib/\"quoted\"";
  a.source_path = "src";
  // The last byte of the id must end up as the last two digits: 15 zero bytes give 30 zeros, then
  // `ab`. Likewise `staged[31]` follows 62 zeros.
  a.repository[15] = 0xab;
  a.metadata = "m";
  a.current[0] = 1;
  a.staged[31] = 0xff;
  c.layers = {a, a};
  // The second entry differs only in lacking metadata. TOML has no null, so the key itself must be
  // missing from the output.
  c.layers[1].metadata.reset();
  auto text = serialize_layer_config(c);
  ASSERT_TRUE(text.has_value());
  auto j = python_reads(*text);
  ASSERT_EQ(j["layers"].size(), 2u);
  EXPECT_EQ(j["layers"][0]["target_path"], "lib/\"quoted\"");
  EXPECT_EQ(j["layers"][0]["repository"], std::string(30, '0') + "ab");
  EXPECT_EQ(j["layers"][0]["metadata"], "m");
  EXPECT_FALSE(j["layers"][1].contains("metadata"));
  EXPECT_EQ(j["layers"][1]["staged"], std::string(62, '0') + "ff");
  EXPECT_EQ(python_reads(*serialize_layer_config(LayerConfig{})),
            nlohmann::json::parse(R"({"layers": []})"));
}

}  // namespace
}  // namespace vorn::revision
