/*
 * Checks how a remote URL leads to a shared store folder and how repositories open their immutable
 * and mutable stores. The fixture tests work in a global folder of their own: ensure_shared_store
 * creates or completes a store there, and locate_shared_store has to find the same one again, also
 * under another spelling of the URL. The StoreSelection tests cover stores local to a repository:
 * sharing of open objects, maintenance limits and the version file.
 */
#include "vorn-revision/shared_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log_records.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/global_config.hpp"
#include "vorn-revision/store_selection.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

class SharedStoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return global_ / "data"; }
  // Without a root the store goes below the global data folder; with one it goes below that root
  // and is not recorded in the global configuration.
  static RepositoryConfig shared(std::string remote, std::optional<std::string> root = {}) {
    RepositoryConfig c;
    c.remote_url = std::move(remote);
    c.shared_store_to_use = SharedStoreToUseConfig{true, std::move(root)};
    return c;
  }
  test::OwnGlobalPath global_;
};

TEST_F(SharedStoreTest, WithoutTheChoiceNothingIsTouched) {
  RepositoryConfig c;
  c.remote_url = "vorn://h/x";
  // A missing choice and an explicit false have to behave the same.
  for (auto use : {std::optional<bool>{}, std::optional<bool>{false}}) {
    c.shared_store_to_use = SharedStoreToUseConfig{use, std::nullopt};
    EXPECT_TRUE(ensure_shared_store(c).has_value());
    auto located = locate_shared_store(c);
    ASSERT_TRUE(located.has_value());
    // The lookup succeeds but holds no path. That is why the other tests dereference the result
    // twice, once for the error and once for the choice.
    EXPECT_FALSE(located->has_value());
  }
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(SharedStoreTest, CreatesRecordsAndFindsAgainForAnotherSpelling) {
  std::vector<std::string> events;
  auto ctx = std::make_shared<ExecutionContext>();
  // Writes into the local vector by reference, so the context must not be used after this test has
  // returned.
  ctx->emit = [&](std::string_view name, std::string_view payload) {
    events.push_back(std::string(name) + " " + std::string(payload));
  };
  const auto first = shared("vorn://server:4433/team/game/");
  auto made = with_execution_context(ctx, [&] { return ensure_shared_store(first); });
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  // The folder name comes from the URL without its scheme and last slash, with each remaining
  // colon and slash turned into an underscore: server:4433/team/game becomes
  // server_4433_team_game.
  const fs::path store = data() / "server_4433_team_game" / "shared_store";
  for (const char* entry : {"immutable", "mutable", "shared_store.toml"}) {
    EXPECT_TRUE(fs::exists(store / entry)) << entry;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "sharedStoreCreate {\"path\":\"" + store.string() + "\"}");
  auto saved = load_shared_store_config(store);
  ASSERT_TRUE(saved.has_value());
  // The store keeps the URL exactly as it was given, with scheme and last slash; only the folder
  // name and the global key are shortened.
  EXPECT_EQ(saved->remote_url, "vorn://server:4433/team/game/");
  EXPECT_EQ(saved->store_config, storage::default_store_config());
  auto global = GlobalConfig::load();
  ASSERT_TRUE(global.has_value());
  // The key has no scheme and no last slash, so both spellings meet in one entry. The value is the
  // remote's folder, not the shared_store folder inside it.
  EXPECT_EQ(global->default_shared_stores.at("server:4433/team/game").path_to_store,
            (data() / "server_4433_team_game").string());

  // Differs from the first URL in the scheme and the last slash, and must still lead to the same
  // store.
  const auto second = shared("vorns://server:4433/team/game");
  ASSERT_TRUE(ensure_shared_store(second).has_value());
  EXPECT_EQ(events.size(), 1u);
  auto located = locate_shared_store(second);
  ASSERT_TRUE(located.has_value()) << located.error().to_string();
  EXPECT_EQ(**located, store);
}

TEST_F(SharedStoreTest, ConfiguredRootIsNotRecorded) {
  TempDir root;
  ASSERT_TRUE(ensure_shared_store(shared("vorns://server/team", root.path().string())).has_value());
  EXPECT_TRUE(fs::exists(root / "server_team" / "shared_store" / "shared_store.toml"));
  // A store under a configured root is found through that root, so the global configuration needs
  // no entry for it.
  EXPECT_TRUE(GlobalConfig::load()->default_shared_stores.empty());
  // The root must be given again here, because nothing was recorded that could lead to it.
  auto located = locate_shared_store(shared("vorn://server/team/", root.path().string()));
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(**located, root / "server_team" / "shared_store");
  // A configured root without a remote.
  RepositoryConfig no_remote = shared("x", root.path().string());
  // The folder name is derived from the remote, so a root alone is not enough to place a store.
  no_remote.remote_url.reset();
  EXPECT_EQ(ensure_shared_store(no_remote).error().to_string(), "no remote url");
}

// A folder layout under the data folder, and what locate makes of it.
struct LayoutCase {
  std::string_view name;
  std::vector<std::pair<std::string, std::string>> files;  // relative to the data folder
  std::vector<std::string> folders;
  std::string_view remote;
  std::string expected_store;  // relative to the data folder; empty: locate fails
  // Start of the expected message; read only when expected_store is empty.
  std::string_view error;
};

TEST_F(SharedStoreTest, LocateLayoutsTable) {
  // The first row also asks with vorns for a store saved with vorn, so the scheme plays no part in
  // the match. The rest of the URL does: a store of h/b found in the folder of h/a is refused.
  const LayoutCase cases[] = {
      {"current folder name",
       {{"h_a/shared_store/shared_store.toml", "remote_url = \"vorn://h/a\"\n"}},
       {},
       "vorns://h/a",
       "h_a/shared_store",
       ""},
      {"older store folder name",
       {{"h_a/global_store/shared_store.toml", "remote_url = \"vorn://h/a\"\n"}},
       {},
       "vorn://h/a",
       "h_a/global_store",
       ""},
      {"older remote folder name with the scheme",
       {{"vorns___h_a/shared_store/shared_store.toml", "remote_url = \"vorns://h/a\"\n"}},
       {},
       "vorns://h/a",
       "vorns___h_a/shared_store",
       ""},
      {"older configuration file name",
       {{"h_a/shared_store/global.toml", "remote_url = \"vorn://h/a\"\n"}},
       {},
       "vorn://h/a",
       "h_a/shared_store",
       ""},
      {"empty remote folder",
       {},
       {"h_a"},
       "vorn://h/a",
       "",
       "A shared store was supposed to exist at "},
      {"store folder without configuration",
       {},
       {"h_a/shared_store/immutable"},
       "vorn://h/a",
       "",
       "A shared store was supposed to exist at "},
      {"store of another remote",
       {{"h_a/shared_store/shared_store.toml", "remote_url = \"vorn://h/b\"\n"}},
       {},
       "vorn://h/a",
       "",
       "Loading the shared store for a repo with remote url \"vorn://h/a\" but the shared store "
       "had the remote url \"vorn://h/b\""},
      {"store without a remote",
       {{"h_a/shared_store/shared_store.toml", ""}},
       {},
       "vorn://h/a",
       "",
       "No shared store remote URL"},
  };
  for (const LayoutCase& c : cases) {
    // Removes the layout of the previous row, which often uses the same h_a folder and could
    // otherwise be found in its place.
    fs::remove_all(data());
    for (const auto& [rel, text] : c.files) {
      fs::create_directories((data() / rel).parent_path());
      std::FILE* f = std::fopen((data() / rel).c_str(), "w");
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    for (const auto& rel : c.folders) fs::create_directories(data() / rel);
    auto located = locate_shared_store(shared(std::string(c.remote)));
    if (!c.expected_store.empty()) {
      ASSERT_TRUE(located.has_value()) << c.name << ": " << located.error().to_string();
      EXPECT_EQ(**located, data() / c.expected_store) << c.name;
    } else {
      ASSERT_FALSE(located.has_value()) << c.name;
      // Only the start is compared, since some messages go on with a path that differs from run to
      // run.
      EXPECT_TRUE(located.error().to_string().starts_with(c.error))
          << c.name << ": " << located.error().to_string();
    }
  }
}

TEST_F(SharedStoreTest, InterruptedCreationIsCompletedForThisRemote) {
  // A store folder without its configuration file is what remains when a creation stops halfway.
  fs::create_directories(data() / "h_a" / "shared_store" / "immutable");
  const auto c = shared("vorn://h/a");
  // Looking up does not repair anything; only the ensure call below completes the store.
  ASSERT_FALSE(locate_shared_store(c).has_value());
  ASSERT_TRUE(ensure_shared_store(c).has_value());
  auto located = locate_shared_store(c);
  ASSERT_TRUE(located.has_value()) << located.error().to_string();
  // The completed store now carries the remote, so later lookups can check it.
  EXPECT_EQ(load_shared_store_config(**located)->remote_url, "vorn://h/a");
}

TEST_F(SharedStoreTest, LegacyStoreInTheParentIsTakenOverOnlyForItsRemote) {
  // A store of this remote directly in the data folder moves into the remote folder.
  fs::create_directories(data() / "shared_store" / "immutable");
  {
    std::FILE* f = std::fopen((data() / "shared_store" / "shared_store.toml").c_str(), "w");
    std::fputs("remote_url = \"vorn://h/a\"\n", f);
    std::fclose(f);
  }
  // The URL is spelled differently from the one in the file, and the store still counts as
  // belonging to this remote.
  ASSERT_TRUE(ensure_shared_store(shared("vorns://h/a/")).has_value());
  EXPECT_FALSE(fs::exists(data() / "shared_store"));
  // The immutable folder made above has moved along with the store, so its content is kept.
  EXPECT_TRUE(fs::exists(data() / "h_a" / "shared_store" / "immutable"));
  EXPECT_FALSE(fs::exists(data() / "h_a" / "shared_store" / "mutable"));  // not created anew
  // One of another remote stays where it is.
  fs::create_directories(data() / "shared_store");
  {
    std::FILE* f = std::fopen((data() / "shared_store" / "shared_store.toml").c_str(), "w");
    std::fputs("remote_url = \"vorn://h/other\"\n", f);
    std::fclose(f);
  }
  // The store lying in the data folder names h/other, so a new one is created for h/b and the old
  // one is left alone.
  ASSERT_TRUE(ensure_shared_store(shared("vorn://h/b")).has_value());
  EXPECT_TRUE(fs::exists(data() / "shared_store" / "shared_store.toml"));
  EXPECT_TRUE(fs::exists(data() / "h_b" / "shared_store" / "mutable"));
}

TEST_F(SharedStoreTest, RepositoriesOfOneRemoteShareTheStoreObjects) {
  TempDir a, b;
  const auto config = shared("vorn://h/a");
  ASSERT_TRUE(ensure_shared_store(config).has_value());
  test::LogRecords logs;
  // With the first argument true no limits are set at all, as the table of limits below shows.
  const auto limits = store_maintenance_limits(true, false, std::nullopt);
  auto ia = open_repository_immutable_store(limits, config, a.path(), false);
  ASSERT_TRUE(ia.has_value()) << ia.error().to_string();
  auto ib = open_repository_immutable_store(limits, shared("vorns://h/a/"), b.path(), false);
  ASSERT_TRUE(ib.has_value());
  // Compares the addresses of the store objects: both repositories hold one and the same object,
  // not two objects on one folder.
  EXPECT_EQ(ia->get(), ib->get());
  auto ma = open_repository_mutable_store(config, a.path());
  auto mb = open_repository_mutable_store(config, b.path());
  ASSERT_TRUE(ma.has_value() && mb.has_value());
  EXPECT_EQ(ma->get(), mb->get());
  // The first opening creates the object and only the second finds it, so one record for each kind
  // of store.
  EXPECT_EQ(logs.with("Reusing cached immutable store").size(), 1u);
  EXPECT_EQ(logs.with("Reusing cached mutable store").size(), 1u);
  // A repository with a mutable folder of its own may not use the shared one; a local
  // immutable folder does not matter.
  fs::create_directories(a / "mutable");
  fs::create_directories(a / "immutable");
  // Lets go of the shared mutable store, so the next call is not made while a live one is still
  // held by this test.
  ma->reset();
  mb->reset();
  auto refused = open_repository_mutable_store(config, a.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "This repository has a local mutable store but is configured to use a shared store."));
  // Still opens with a local immutable folder in place; only the mutable folder is a reason to
  // refuse.
  EXPECT_TRUE(open_repository_immutable_store(limits, config, a.path(), false).has_value());
}

TEST(StoreSelection, LocalStoresAreOpenedOnceWhileTheyLive) {
  TempDir repo;
  test::LogRecords logs;
  const auto limits = store_maintenance_limits(true, false, std::nullopt);
  auto first = open_repository_immutable_store(limits, RepositoryConfig{}, repo.path(), false);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(fs::exists(repo / "immutable"));
  // The added "." names the same folder in another way, and the open store has to be recognised
  // all the same.
  auto second =
      open_repository_immutable_store(limits, RepositoryConfig{}, repo.path() / ".", false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  // Once both handles are gone nothing keeps the store alive. The third opening then makes a new
  // one, so the count of reuse records stays at 1.
  first->reset();
  second->reset();
  auto third = open_repository_immutable_store(limits, RepositoryConfig{}, repo.path(), false);
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  EXPECT_EQ(logs.with("Reusing cached immutable store").size(), 1u);
  auto memory = create_in_memory_stores();
  ASSERT_TRUE(memory.has_value());
  // A store in memory has no folder to report.
  EXPECT_FALSE(memory->second->root().has_value());
}

TEST(StoreSelection, MaintenanceLimitsTable) {
  using S = std::chrono::seconds;
  struct Case {
    std::string_view name;
    bool no_write, no_gc;
    std::optional<StoreConfig> config;
    storage::MaintenanceSettings expected;
  };
  StoreConfig size_only;
  size_only.max_size = 5000000000ULL;
  StoreConfig small;
  small.max_capacity = 1000;
  small.eviction_delay = 60;
  StoreConfig zero_delays;
  zero_delays.max_capacity = 5;
  zero_delays.max_size = 5;
  zero_delays.eviction_delay = 0;
  zero_delays.compaction_delay = 0;
  // Expected values are capacity, size, eviction delay and compaction delay. The built-in numbers
  // apply only when there is no configuration record. With a record, a missing field gives 0 or no
  // delay: "size only" has capacity 0, not 2000000. A delay of 0 counts as not set, while 60
  // becomes 60 seconds. Either flag switches all limits off.
  const Case cases[] = {
      {"no record", false, false, std::nullopt, {2000000, 10737418240ULL, S(30), S(50)}},
      {"read access", true, false, std::nullopt, {}},
      {"no_gc or dry_run", false, true, StoreConfig{}, {}},
      {"size only", false, false, size_only, {0, 5000000000ULL, std::nullopt, std::nullopt}},
      {"small capacity", false, false, small, {1000, 0, S(60), std::nullopt}},
      {"zero delays get the defaults",
       false,
       false,
       zero_delays,
       {5, 5, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto got = store_maintenance_limits(c.no_write, c.no_gc, c.config);
    EXPECT_EQ(got.max_capacity, c.expected.max_capacity) << c.name;
    EXPECT_EQ(got.max_size, c.expected.max_size) << c.name;
    EXPECT_EQ(got.eviction_delay, c.expected.eviction_delay) << c.name;
    EXPECT_EQ(got.compaction_delay, c.expected.compaction_delay) << c.name;
  }
}

TEST(StoreSelection, MutableVersionFilesTable) {
  struct Case {
    std::string_view name;
    std::optional<std::vector<std::uint8_t>> version;
    bool index;
    bool opens;
    bool needs_upgrade;
    // Bytes of the version file once the opening has been tried, also when it was refused.
    std::vector<std::uint8_t> version_after;
  };
  // A folder without index or version becomes version 3. With an index, a missing or too short
  // version file counts as version 1 and is rewritten, so {2, 0} ends as {1, 0, 0, 0} and asks for
  // an upgrade. Versions 2 and 3 are left as they are, and a refused 7 must not be changed on
  // disk.
  const Case cases[] = {
      {"new store", std::nullopt, false, true, false, {3, 0, 0, 0}},
      {"index without version", std::nullopt, true, true, true, {1, 0, 0, 0}},
      {"version 1 with index",
       std::vector<std::uint8_t>{1, 0, 0, 0},
       true,
       true,
       true,
       {1, 0, 0, 0}},
      {"two bytes", std::vector<std::uint8_t>{2, 0}, true, true, true, {1, 0, 0, 0}},
      {"version 2", std::vector<std::uint8_t>{2, 0, 0, 0}, true, true, false, {2, 0, 0, 0}},
      {"version 3", std::vector<std::uint8_t>{3, 0, 0, 0}, true, true, false, {3, 0, 0, 0}},
      {"newer version refused",
       std::vector<std::uint8_t>{7, 0, 0, 0},
       true,
       false,
       false,
       {7, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TempDir repo;
    // The folder exists in every row, so "new store" means an empty folder and not a missing one.
    fs::create_directories(repo / "mutable");
    if (c.index) fs::create_directories(repo / "mutable" / "index");
    if (c.version) {
      std::FILE* f = std::fopen((repo / "mutable" / "version").c_str(), "wb");
      std::fwrite(c.version->data(), 1, c.version->size(), f);
      std::fclose(f);
    }
    auto store = open_repository_mutable_store(RepositoryConfig{}, repo.path());
    ASSERT_EQ(store.has_value(), c.opens) << c.name;
    if (store) {
      EXPECT_EQ((*store)->needs_upgrade(), c.needs_upgrade) << c.name;
    } else {
      EXPECT_NE(store.error().to_string().find(
                    "Incompatible store version encountered, please update your client to the "
                    "latest version"),
                std::string::npos)
          << c.name << ": " << store.error().to_string();
    }
    std::FILE* f = std::fopen((repo / "mutable" / "version").c_str(), "rb");
    ASSERT_NE(f, nullptr) << c.name;
    // Larger than the four bytes expected, so anything written beyond them would show up in the
    // comparison.
    std::vector<std::uint8_t> after(16);
    // fread runs before the vector shrinks to the number of bytes it returned, which leaves
    // exactly the content of the file.
    after.resize(std::fread(after.data(), 1, after.size(), f));
    std::fclose(f);
    EXPECT_EQ(after, c.version_after) << c.name;
  }
}

}  // namespace
}  // namespace vorn::revision
