/*
 * Runs layer syncs with the real file step and compares the working tree and layer file with what
 * each mode promises. Two states are stored in the layer's repository, and the tree is filled by
 * hand to look like the first. Some tests go through sync_layers, which also updates the layer
 * file, while others call sync_layer_files directly to control the two states and the options. Dry
 * run and force reach the code through the execution context, not through arguments.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "access_support.hpp"
#include "layer_toml_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/layer/layer_sync.hpp"

// A layer's files on disk following its source repository, through the default file sync.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::StateRow;

// Has the content stored along with the row. The sync needs that for v2, whose "two" and "new" are
// nowhere in the working tree beforehand.
StateRow stored(std::string path, std::string content) {
  StateRow row = StateRow::file(std::move(path), std::move(content));
  row.store_content = true;
  return row;
}

// An instance on disk with one layer "art" of source folder "art": v1 {art/a.txt one,
// art/b.txt bee}, v2 {art/a.txt two, art/c.txt new}; the working tree shows v1.
struct LayerFiles : ::testing::Test {
  test::OwnGlobalPath global;
  testing_support::TempDir dir{"layer-files"};
  SharedRepository instance;
  RepositoryId layer_id{};
  SharedRepository handle;
  es::Hash v1, v2;
  SharedState s1, s2;

  // Writing the states does not fill the instance's tree, so the two v1 files are written
  // separately. They must equal v1 byte for byte, or the unforced tests would start with what
  // looks like a local edit.
  void SetUp() override {
    instance = test::make_disk_repository(dir.path() / "tree");
    ASSERT_NE(instance, nullptr);
    layer_id.fill(0x33);
    handle = layer_repository_handle(*instance, layer_id);
    auto one = test::write_state(*handle, {stored("art/a.txt", "one"), stored("art/b.txt", "bee")});
    ASSERT_TRUE(one) << one.error().to_string();
    v1 = one->address;
    s1 = one->state;
    auto two = test::write_state(*handle, {stored("art/a.txt", "two"), stored("art/c.txt", "new")});
    ASSERT_TRUE(two) << two.error().to_string();
    v2 = two->address;
    s2 = two->state;
    dir.write("tree/art/a.txt", "one");
    dir.write("tree/art/b.txt", "bee");
  }
  std::string read(const std::string& path) const { return dir.read("tree/" + path); }
  bool exists(const std::string& path) const { return fs::exists(instance->worktree / path); }
  // The layer is recorded at v1 with nothing staged, since the staged field keeps its default
  // value.
  Layer layer(std::string target, std::string source) const {
    Layer l;
    l.target_path = std::move(target);
    l.source_path = std::move(source);
    l.repository = layer_id;
    l.current = v1.bytes;
    return l;
  }
  // Each call gets a fresh context, so a dry run or force flag set for one call does not carry
  // over to the next one in the same test.
  template <class F>
  auto in_call(F&& fn, bool dry_run = false, bool force = false) {
    auto ctx = std::make_shared<ExecutionContext>();
    ctx->globals.dry_run = dry_run ? 1 : 0;
    ctx->globals.force = force ? 1 : 0;
    return with_execution_context(ctx, std::forward<F>(fn));
  }
  // Goes straight to the file step for "art", so no layer file is needed and the states may be any
  // pair, even the same one twice.
  std::expected<void, es::LayerError> files(const SharedState& from, const SharedState& to,
                                            LayerSyncOptions options = {}, bool dry_run = false,
                                            bool force = false) {
    return in_call(
        [&] {
          return sync_layer_files(handle, from, to, SharedPath::from_str("art"),
                                  SharedPath::from_str("art"), options);
        },
        dry_run, force);
  }
};

// Going from v1 to v2 covers the three kinds of change at once: a.txt is modified, c.txt is added
// and b.txt is deleted.
TEST_F(LayerFiles, TheDefaultSyncMovesTheLayerFilesAndItsRecord) {
  LayerConfig config;
  config.layers = {layer("art", "art")};
  // The layer file has to exist first, because the sync is expected to update the layer's entry in
  // it.
  std::ofstream(layer_config_path(instance->worktree)) << *serialize_layer_config(config);
  test::LogRecords logs;
  auto done = in_call([&] { return sync_layers({{config.layers[0], v2}}, instance); });
  ASSERT_TRUE(done) << done.error().debug_string();
  EXPECT_EQ(read("art/a.txt"), "two");
  EXPECT_EQ(read("art/c.txt"), "new");
  EXPECT_FALSE(exists("art/b.txt"));
  // The current revision has moved to v2, and the staged hash is still zero because nothing was
  // staged.
  EXPECT_EQ(test::python_reads_layers(layer_config_path(instance->worktree)),
            "art:" + test::hex8(v2) + ":00000000\n");
  // Revision numbers, not hashes, name the two sides.
  EXPECT_EQ(logs.with(fmt::format("Calculating deltas {} -> {}", state_revision_number(*s1),
                                  state_revision_number(*s2)))
                .size(),
            1u);
}

// Uses the same move as the previous test, so each of the three file changes would show here if
// the dry run let it through.
TEST_F(LayerFiles, ADryRunWritesNeitherFilesNorTheLayerFile) {
  LayerConfig config;
  config.layers = {layer("art", "art")};
  std::ofstream(layer_config_path(instance->worktree)) << *serialize_layer_config(config);
  // Comparing raw bytes also catches a rewrite that keeps the same values but changes the
  // formatting.
  const std::string before = test::file_bytes(layer_config_path(instance->worktree));
  auto done = in_call([&] { return sync_layers({{config.layers[0], v2}}, instance); }, true);
  ASSERT_TRUE(done) << done.error().debug_string();
  EXPECT_EQ(read("art/a.txt"), "one");
  EXPECT_EQ(read("art/b.txt"), "bee");
  EXPECT_FALSE(exists("art/c.txt"));
  EXPECT_EQ(test::file_bytes(layer_config_path(instance->worktree)), before);
}

// The edited a.txt equals neither v1 nor v2. The refusal must come before any write: the missing
// c.txt shows that the harmless part of the change was not applied either.
TEST_F(LayerFiles, ALocalEditStopsTheSyncUnlessForced) {
  dir.write("tree/art/a.txt", "my own edit");
  auto refused = files(s1, s2);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().debug_string().find("Failed to verify file system during layer sync"),
            std::string::npos);
  EXPECT_EQ(read("art/a.txt"), "my own edit");
  EXPECT_FALSE(exists("art/c.txt"));

  test::LogRecords logs;
  // With force the edit is overwritten, and the absence of "Verifying " records shows that the
  // check is skipped instead of run and ignored.
  auto forced = files(s1, s2, {}, false, true);
  ASSERT_TRUE(forced) << forced.error().debug_string();
  EXPECT_EQ(read("art/a.txt"), "two");
  EXPECT_TRUE(logs.with("Verifying ").empty());
}

// With the same state on both sides there is no difference to apply, so the files stay and no
// verification is logged even though force is off.
TEST_F(LayerFiles, EqualStatesRealizeNothingAndSkipTheVerification) {
  test::LogRecords logs;
  ASSERT_TRUE(files(s1, s1));
  EXPECT_EQ(read("art/a.txt"), "one");
  EXPECT_TRUE(exists("art/b.txt"));
  EXPECT_TRUE(logs.with("Verifying ").empty());
}

TEST_F(LayerFiles, FromTheFilesystemTheDiskIsBroughtToTheTarget) {
  // Whatever the disk shows (an edit, a stray file) is taken to the target, not from current.
  dir.write("tree/art/a.txt", "edited");
  dir.write("tree/art/stray.txt", "x");
  LayerSyncOptions options;
  // The comparison starts from the disk instead of s1. This is what removes stray.txt: it is in
  // neither state, so a difference between s1 and s2 would not mention it.
  options.from_filesystem = true;
  // Force is on because the tree no longer matches s1.
  auto done = files(s1, s2, options, false, true);
  ASSERT_TRUE(done) << done.error().debug_string();
  EXPECT_EQ(read("art/a.txt"), "two");
  EXPECT_EQ(read("art/c.txt"), "new");
  EXPECT_FALSE(exists("art/b.txt"));
  EXPECT_FALSE(exists("art/stray.txt"));
}

// The source stays "art" and the target becomes "elsewhere". Both modes must refuse before
// creating the target folder or changing the files under "art".
TEST_F(LayerFiles, ATargetPathOtherThanTheSourceIsNotImplementedInBothModes) {
  for (const bool from_filesystem : {false, true}) {
    SCOPED_TRACE(from_filesystem);
    LayerSyncOptions options;
    options.from_filesystem = from_filesystem;
    auto refused = in_call([&] {
      return sync_layer_files(handle, s1, s2, SharedPath::from_str("elsewhere"),
                              SharedPath::from_str("art"), options);
    });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug_string().find("Not implemented"), std::string::npos);
    EXPECT_FALSE(exists("elsewhere"));
    EXPECT_EQ(read("art/a.txt"), "one");
  }
}

TEST_F(LayerFiles, BadLayerPathsAreRefusedBeforeAnyFileMoves) {
  struct Row {
    const char* target;
    const char* source;
  };
  // Rows cover an absolute path, a trailing and a leading "..", an empty component and a leading
  // "." component. Target and source are equal in each row, so the refusal of differing paths
  // tested above cannot be what stops them.
  for (const Row r : {Row{"/art", "/art"}, Row{"art/..", "art/.."}, Row{"../art", "../art"},
                      Row{"a//rt", "a//rt"}, Row{"./art", "./art"}}) {
    SCOPED_TRACE(r.target);
    auto refused = in_call([&] {
      return sync_layers({{layer(r.target, r.source), v2}}, instance);
    });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().debug_string().find("Invalid layer path configuration"),
              std::string::npos);
    // The target revision v2 would change a.txt and add c.txt, so the old content and the missing
    // file together show that nothing was applied.
    EXPECT_EQ(read("art/a.txt"), "one");
    EXPECT_FALSE(exists("art/c.txt"));
  }
}

}  // namespace
}  // namespace vorn::revision
