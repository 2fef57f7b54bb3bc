/*
 * Checks how remote URLs become lookup keys and folder names, and how the global and shared store
 * configurations are loaded, changed and saved as TOML. A URL is reduced to a key without scheme
 * or trailing slashes; the key finds a recorded store path, or is turned into a folder name under
 * the data folder. Changing the global file follows a fixed order: load it with its lock, edit the
 * value, then save, which takes the lock over. Written text is also parsed by Python, so that
 * reader and writer cannot merely agree with each other on a mistake.
 */
#include "vorn-revision/global_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/execution_context.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;

// Points VORN_GLOBAL_PATH at a folder of the test's own.
class GlobalConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return global_ / "data"; }
  test::OwnGlobalPath global_;
};

TEST(RemoteKey, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"vorns://host:41337/team/game/", "host:41337/team/game"},
      {"vorn://host:41337/team/game", "host:41337/team/game"},
      {"host/a//", "host/a"},
      {"a://b://c", "b://c"},
      {"", ""},
      {"///", ""},
  };
  for (auto [url, key] : cases) EXPECT_EQ(remote_url_key(url), key) << url;
  EXPECT_TRUE(*remote_urls_match("vorn://s:1/a/", "vorns://s:1/a"));
  EXPECT_FALSE(*remote_urls_match("vorn://s:1/a", "vorn://s:1/b"));
  // The arguments are not interchangeable: a missing first one is reported as the shared store's
  // URL, a missing second one as the repository's.
  EXPECT_EQ(remote_urls_match(std::nullopt, "x").error().to_string(), "No shared store remote URL");
  EXPECT_EQ(remote_urls_match("x", std::nullopt).error().to_string(), "No repository remote URL");
}

TEST(SanitizePathComponent, Table) {
  // Each forbidden character or control byte becomes one underscore, so the nine between a and b
  // give nine. UTF-8 bytes pass unchanged. Names made only of dots are replaced dot by dot, since
  // "." and ".." would point to the current or parent folder, while "a.." is an ordinary name.
  // Empty input gives "_", so the result can always serve as a folder name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"server:4433/team/game", "server_4433_team_game"},
      {"a\"*/:<>?\\|b", "a_________b"},
      {"tab\there\x7f", "tab_here_"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"...", "___"},
      {"a..", "a.."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sanitize_path_component(in), out) << in;
}

TEST_F(GlobalConfigTest, FoldersUnderTheGlobalPath) {
  auto path = global_config_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, global_ / "config" / "config.toml");
  // Asking for the path is enough for the config folder to exist afterwards, although no file has
  // been written.
  EXPECT_TRUE(std::filesystem::is_directory(global_ / "config"));
  auto remote = default_shared_store_path("vorns://host:41337/team/game/");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(*remote, data() / "host_41337_team_game");
  EXPECT_TRUE(std::filesystem::is_directory(data()));
  // The data folder exists by now, but the store's own folder does not: the call only names it.
  EXPECT_FALSE(std::filesystem::exists(*remote));
  // Only the older, scheme-carrying folder exists: that one is used.
  std::filesystem::create_directories(data() / "vorn___host_1_x_y");
  // The older name comes from the whole URL: "://" turns into three underscores, giving
  // vorn___host_1_x_y, where the key alone gives host_1_x_y.
  EXPECT_EQ(*default_shared_store_path("vorn://host:1/x?y"), data() / "vorn___host_1_x_y");
  std::filesystem::create_directories(data() / "host_1_x_y");
  // Once both folders exist, the one named after the key wins.
  EXPECT_EQ(*default_shared_store_path("vorn://host:1/x?y"), data() / "host_1_x_y");
  // No remote key can leave the data folder.
  EXPECT_EQ(*default_shared_store_path("vorn://.."), data() / "__");
  EXPECT_EQ(*default_shared_store_path("vorn://."), data() / "_");
}

TEST_F(GlobalConfigTest, MissingFileAndSaveWithoutTheFlag) {
  auto loaded = GlobalConfig::load();
  ASSERT_TRUE(loaded.has_value());
  // A missing file is not an error and loads as the default configuration.
  EXPECT_EQ(*loaded, GlobalConfig{});
  auto locked = GlobalConfig::load_locked();
  ASSERT_TRUE(locked.has_value());
  ASSERT_TRUE(GlobalConfig::save(locked->first, std::move(locked->second)).has_value());
  const std::string text = global_.read("config/config.toml");
  // An unset flag is left out of the file, so a reload finds it unset again and not as an explicit
  // false.
  EXPECT_EQ(text.find("use_shared_store_automatically"), std::string::npos) << text;
  EXPECT_EQ(*GlobalConfig::load(), GlobalConfig{});
}

TEST_F(GlobalConfigTest, LockedLoadNormalisesKeysAndHoldsTheLock) {
  global_.write("config/config.toml",
                "[default_shared_stores.\"vorns://host/a/\"]\npath_to_store = \"/first\"\n"
                "[default_shared_stores.\"host/a\"]\npath_to_store = \"/kept\"\n"
                "[default_shared_stores.\"vorn://host/b\"]\npath_to_store = \"/b\"\n");
  auto plain = GlobalConfig::load();
  ASSERT_TRUE(plain.has_value());
  // The plain load leaves all three keys as written, including two that mean the same remote.
  EXPECT_EQ(plain->default_shared_stores.size(), 3u);
  // The plain load keeps the written key, so the lookup does not find it.
  EXPECT_EQ(*plain->shared_store_path("vorn://host/b"), data() / "host_b");
  auto locked = GlobalConfig::load_locked();
  ASSERT_TRUE(locked.has_value());
  auto& c = locked->first;
  // Two of the three keys reduce to "host/a" and merge into one entry, which takes its path from
  // the one already written in that form.
  ASSERT_EQ(c.default_shared_stores.size(), 2u);
  EXPECT_EQ(c.default_shared_stores.at("host/a").path_to_store, "/kept");
  EXPECT_EQ(c.default_shared_stores.at("host/b").path_to_store, "/b");
  // A second descriptor on the lock file stands in for another user of the configuration. It
  // cannot get the lock while the loaded pair still holds it.
  auto fd = io::open_for_lock(global_ / "config" / "config.toml.lock");
  ASSERT_TRUE(fd.has_value());
  EXPECT_FALSE(io::try_lock_exclusive(fd->get()).has_value());
  ASSERT_TRUE(c.set_default_shared_store("vorn://host/c", "/c").has_value());
  // Both URLs reduce to "host/c", so the second call replaces the first path. With host/a and
  // host/b that makes the three entries read back below.
  ASSERT_TRUE(c.set_default_shared_store("vorns://host/c/", "/c2").has_value());
  ASSERT_TRUE(GlobalConfig::save(c, std::move(locked->second)).has_value());
  // Saving has used up the lock moved into it, so the other descriptor can now take it.
  EXPECT_TRUE(io::try_lock_exclusive(fd->get()).has_value());
  auto again = GlobalConfig::load();
  EXPECT_EQ(again->default_shared_stores.size(), 3u);
  EXPECT_EQ(again->default_shared_stores.at("host/c").path_to_store, "/c2");
}

TEST_F(GlobalConfigTest, RecordedRelativeFolderResolvesAgainstTheCallsFolder) {
  GlobalConfig c;
  // The path is recorded outside the call's context and looked up inside it. The result shows that
  // a relative path is resolved at lookup, against the working folder of the call then running.
  ASSERT_TRUE(c.set_default_shared_store("vorns://host/a", "stores/a").has_value());
  auto ctx = std::make_shared<ExecutionContext>();
  ctx->working_folder = "/work/call";
  auto got = with_execution_context(ctx, [&] { return c.shared_store_path("vorn://host/a/"); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::filesystem::path("/work/call/stores/a"));
  // The byte 0xff cannot occur in UTF-8 text. The path is rejected before anything is stored, so
  // the map keeps its single entry.
  EXPECT_EQ(c.set_default_shared_store("x", std::string("bad\xff")).error().to_string(),
            "bad path");
  EXPECT_EQ(c.default_shared_stores.size(), 1u);
}

TEST_F(GlobalConfigTest, FileTable) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Part of the message that must follow the fixed prefix, enough to show which problem was
    // found.
    std::string_view error;
  };
  const Case cases[] = {
      {"entry without a path", "[default_shared_stores.a]\nother = 1\n",
       "missing field `path_to_store`"},
      {"wrong type", "default_shared_stores = 3\n", "invalid type: integer `3`, expected a map"},
      {"string entry", "[default_shared_stores]\na = \"x\"\n",
       "expected struct DefaultSharedStoreConfigValue"},
      {"flag type", "use_shared_store_automatically = \"yes\"\n", "expected a boolean"},
      {"duplicate key",
       "use_shared_store_automatically = true\nuse_shared_store_automatically = false\n", "line 2"},
  };
  for (const Case& c : cases) {
    global_.write("config/config.toml", c.text);
    auto got = GlobalConfig::load();
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string m = got.error().to_string();
    EXPECT_TRUE(m.starts_with("Loading global config: failed to parse config ")) << m;
    EXPECT_NE(m.find(c.error), std::string::npos) << c.name << ": " << m;
  }
}

// Parses TOML with Python's tomllib, fed through standard input, and returns the result as JSON.
// It needs a Python that includes that module. If the process cannot be run, the failure is
// recorded and JSON null is returned, which equals none of the expected objects.
nlohmann::json python_reads(const std::string& text) {
  facilities::process::Command cmd("/usr/bin/python3");
  cmd.arg("-c").arg(
      "import sys, json, tomllib\nprint(json.dumps(tomllib.loads(sys.stdin.read())))\n");
  auto out = facilities::process::run(cmd, text);
  EXPECT_TRUE(out.has_value());
  if (!out) return nullptr;
  EXPECT_EQ(out->status.code, 0) << out->err;
  return nlohmann::json::parse(out->out);
}

TEST(GlobalConfigToml, PythonReadsWhatWeWrite) {
  GlobalConfig c;
  c.use_shared_store_automatically = false;
  // These entries exercise quoting: keys with a colon and slashes, one key that is the beginning
  // of another, a value with quotes and one with backslashes. Each key has to stay a single name,
  // not split into nested tables.
  c.default_shared_stores["host:1/a"] = {"/s/a \"q\""};
  c.default_shared_stores["host:1/a/b"] = {"C:\\s\\b"};
  c.default_shared_stores["bare_key"] = {"x"};
  auto text = ConfigFormat<GlobalConfig>::to_text(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(python_reads(*text), nlohmann::json::parse(R"({
      "use_shared_store_automatically": false,
      "default_shared_stores": {
        "host:1/a": {"path_to_store": "/s/a \"q\""},
        "host:1/a/b": {"path_to_store": "C:\\s\\b"},
        "bare_key": {"path_to_store": "x"}}})"));
  EXPECT_EQ(*ConfigFormat<GlobalConfig>::from_text(*text), c);
  // A default configuration still writes its empty store table, and only the unset flag is absent.
  EXPECT_EQ(python_reads(*ConfigFormat<GlobalConfig>::to_text(GlobalConfig{})),
            nlohmann::json::parse(R"({"default_shared_stores": {}})"));

  SharedStoreConfig s{"vorns://h:1/t", storage::default_store_config()};
  auto stext = ConfigFormat<SharedStoreConfig>::to_text(s);
  ASSERT_TRUE(stext.has_value());
  // The max_size value does not fit in 32 bits, so this also checks that large integers survive
  // writing and reading.
  EXPECT_EQ(python_reads(*stext), nlohmann::json::parse(R"({"remote_url": "vorns://h:1/t",
      "store_config": {"max_capacity": 2000000, "eviction_delay": 30,
                       "max_size": 10737418240, "compaction_delay": 50}})"));
  EXPECT_EQ(*ConfigFormat<SharedStoreConfig>::from_text(*stext), s);
}

// A configuration written under the fields' earlier names (tomllib reads the same text) keeps
// its shared-store mapping and its flag; a field given under both names is a duplicate named
// by the field's own name.
TEST_F(GlobalConfigTest, EarlierFieldNamesAndDuplicates) {
  const std::string text =
      "use_global_store_automatically = true\n"
      "[default_global_stores.\"host/a\"]\npath_to_store = \"/stores/a\"\n";
  EXPECT_EQ(python_reads(text), nlohmann::json::parse(R"({"use_global_store_automatically": true,
      "default_global_stores": {"host/a": {"path_to_store": "/stores/a"}}})"));
  global_.write("config/config.toml", text);
  auto got = GlobalConfig::load();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->use_shared_store_automatically, std::optional<bool>(true));
  EXPECT_EQ(*got->shared_store_path("vorn://host/a"), std::filesystem::path("/stores/a"));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case globals[] = {
      {"[default_shared_stores]\n[default_global_stores]\n",
       "duplicate field `default_shared_stores` at line 2"},
      {"use_global_store_automatically = true\nuse_shared_store_automatically = false\n",
       "duplicate field `use_shared_store_automatically` at line 2"},
  };
  for (const Case& c : globals) {
    auto read = ConfigFormat<GlobalConfig>::from_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

TEST(SharedStoreConfigFile, LayoutsTable) {
  struct Case {
    std::string_view name;
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    std::optional<std::string> remote;  // expected remote_url; nothing: the load fails
    std::string_view error;
    // Whether global.toml is still there after loading. It goes away only when its content has
    // been taken over, so a corrupt one stays, as does one passed over in favour of
    // shared_store.toml.
    bool legacy_left;
  };
  const Case cases[] = {
      {"current only", "remote_url = \"a\"\n", std::nullopt, "a", "", false},
      {"legacy only is migrated", std::nullopt, "remote_url = \"b\"\n", "b", "", false},
      {"both: current wins, legacy untouched", "remote_url = \"a\"\n", "remote_url = \"b\"\n", "a",
       "", true},
      {"neither", std::nullopt, std::nullopt, std::nullopt,
       "A shared store was supposed to exist at ", false},
      {"corrupt current", "remote_url = 1\n", std::nullopt, std::nullopt,
       "Loading shared store config: failed to parse config ", false},
      {"corrupt legacy stays", std::nullopt, "remote_url = [\n", std::nullopt,
       "Loading legacy shared store config: ", true},
  };
  for (const Case& c : cases) {
    // Loading can create one file and remove the other, so each row gets a folder of its own.
    TempDir dir;
    if (c.current) dir.write("shared_store.toml", *c.current);
    if (c.legacy) dir.write("global.toml", *c.legacy);
    auto got = load_shared_store_config(dir.path());
    if (c.remote) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->remote_url, *c.remote) << c.name;
      // After a migration this second load has only shared_store.toml to read, and it must give
      // the same configuration as the first.
      EXPECT_EQ(*load_shared_store_config(dir.path()), *got) << c.name;
      EXPECT_TRUE(std::filesystem::exists(dir / "shared_store.toml")) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().to_string().starts_with(c.error))
          << c.name << ": " << got.error().to_string();
    }
    EXPECT_EQ(std::filesystem::exists(dir / "global.toml"), c.legacy_left) << c.name;
  }
  TempDir none;
  EXPECT_EQ(load_shared_store_config(none.path()).error().kind(),
            error_set::Kind::SharedStoreNotFound);
}

TEST(RemovePathWithRetry, RetriesOnceWithWritePermission) {
  TempDir dir;
  // Removing something that does not exist counts as success.
  EXPECT_TRUE(remove_path_with_retry(dir / "absent").has_value());
  dir.write("f", "x");
  {
    io::IoSeam seam;
    // The removal is denied with EACCES, yet the call has to succeed and the file be gone. The
    // enclosing block ends this seam before the next one is set up.
    seam.fail({io::IoOp::RemoveFile, dir / "f", EACCES, 0, 1});
    EXPECT_TRUE(remove_path_with_retry(dir / "f").has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  std::filesystem::create_directory(dir / "d");
  io::IoSeam seam;
  // Here the denial is not overcome: the call returns the error and the folder stays.
  seam.fail({io::IoOp::RemoveDir, dir / "d", EACCES});
  auto failed = remove_path_with_retry(dir / "d");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "d"));
}

}  // namespace
}  // namespace vorn::revision
