/*
 * Checks how resolve_layer_revisions picks one revision per configured layer for a sync of the
 * main repository. Each test writes main revisions with metadata, gives some layer repositories a
 * history and a branch head, saves a layer configuration in the working tree and then resolves.
 * The main and layer repositories share one temporary directory, since the layer handles are
 * derived from repo_. A layer's branch head has to be written before resolving, because a layer
 * without one is left out of the result.
 */
#include "vorn-revision/layer/layer_resolve.hpp"

#include <gtest/gtest.h>

#include "access_support.hpp"
#include "log_records.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"

// The layer revisions of a sync, on a repository with a real working tree and stores.
namespace vorn::revision {
namespace {

namespace es = error_set;

// Holds one main repository on disk and the branch id under which the tests write layer heads. The
// temporary directory is declared first, so it is destroyed after the repository that works in it.
struct LayerResolve : ::testing::Test {
  testing_support::TempDir tree_;
  SharedRepository repo_;
  RepositoryId branch_{};

  void SetUp() override {
    repo_ = test::make_disk_repository(tree_.path());
    ASSERT_NE(repo_, nullptr);
    // One nonzero byte is enough to tell this branch from the all-zero id that the first test
    // passes to mean no branch.
    branch_[0] = 0xB1;
  }
  // Builds a layer whose paths and repository id both follow from one byte. The number is printed
  // in decimal, so id 0x71 gives the path "art113". Without a key the layer is not matched by
  // metadata.
  Layer layer_of(std::uint8_t id, std::optional<std::string> key = std::nullopt) {
    Layer layer;
    layer.target_path = "art" + std::to_string(id);
    layer.source_path = layer.target_path;
    layer.repository[0] = id;
    layer.metadata = std::move(key);
    return layer;
  }
  // A revision of the layer (or the main) repository whose metadata holds `key` = `value`.
  es::Hash revision(const Repository& r, std::uint64_t number, const es::Hash& parent,
                    const std::string& key = {}, const std::string& value = {}) {
    // With an empty key nothing is set, yet the blob is still written and its hash passed on, so a
    // revision without a value goes through the same path as one with a value.
    MetadataBytes m;
    if (!key.empty()) {
      EXPECT_TRUE(metadata_set_text(m, key, value));
    }
    auto written = write_metadata_blob(r, m);
    EXPECT_TRUE(written.has_value());
    return test::write_state(r, {"f" + std::to_string(number)}, number, parent, {}, *written);
  }
  // Replaces the whole configuration with the given layers. Their order matters, as the tests
  // index the resolved layers by it.
  void write_layers(const std::vector<Layer>& layers) {
    LayerConfig config;
    config.layers = layers;
    ASSERT_TRUE(write_config(layer_config_path(tree_.path()), config).has_value());
  }
};

// Three cases succeed with an empty list instead of an error: the zero branch id, a branch with no
// layer file on disk, and a configured layer with no head on the branch. The last one also logs a
// single skip message.
TEST_F(LayerResolve, NoBranchNoConfigAndALayerWithoutRevisionsGiveNothing) {
  const es::Hash current = revision(*repo_, 1, {});
  auto state = read_state_data(es::Address{current, {}}, *repo_);
  ASSERT_TRUE(state.has_value());
  auto none = resolve_layer_revisions(repo_, RepositoryId{}, current, **state);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->layers.empty());
  auto unconfigured = resolve_layer_revisions(repo_, branch_, current, **state);
  ASSERT_TRUE(unconfigured.has_value());
  EXPECT_TRUE(unconfigured->layers.empty());

  write_layers({layer_of(0x71)});
  test::LogRecords logs;
  auto skipped = resolve_layer_revisions(repo_, branch_, current, **state);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().to_string();
  EXPECT_TRUE(skipped->layers.empty());
  EXPECT_EQ(logs.with("has no revision on branch, skipping").size(), 1u);
}

// The resolver gets the target as a hash and the current state as loaded data, so the target's
// build value 2 has to come from the target revision and not from the state passed beside it.
TEST_F(LayerResolve, NoKeyTakesTheLatestAndAnOlderMatchMovesTheTarget) {
  const es::Hash current = revision(*repo_, 1, {}, "build", "1");
  const es::Hash target = revision(*repo_, 2, current, "build", "2");
  auto current_state = read_state_data(es::Address{current, {}}, *repo_);
  ASSERT_TRUE(current_state.has_value());

  // Layer 0x71 has no key: its latest. Layer 0x72 holds builds 2 and 3: the newest of its
  // revisions whose build is the target's is the older one.
  auto plain = layer_repository_handle(*repo_, layer_of(0x71).repository);
  const es::Hash plain_first = revision(*plain, 1, {});
  const es::Hash plain_latest = revision(*plain, 2, plain_first);
  ASSERT_TRUE(write_branch_head(*plain, branch_, {}, plain_latest, true).has_value());
  auto keyed = layer_repository_handle(*repo_, layer_of(0x72).repository);
  const es::Hash keyed_one = revision(*keyed, 1, {}, "build", "2");
  const es::Hash keyed_two = revision(*keyed, 2, keyed_one, "build", "3");
  // The head is the revision with build 3, so the search starts on a mismatch and must step to its
  // parent to find build 2.
  ASSERT_TRUE(write_branch_head(*keyed, branch_, {}, keyed_two, true).has_value());
  write_layers({layer_of(0x71), layer_of(0x72, "build")});

  auto resolved = resolve_layer_revisions(repo_, branch_, target, **current_state);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  ASSERT_EQ(resolved->layers.size(), 2u);
  EXPECT_EQ(resolved->layers[0].revision, plain_latest);
  // The newest layer revision whose build equals the target's: the older one of the two.
  EXPECT_EQ(resolved->layers[1].revision, keyed_one);
  // The layer without a key does not disturb this value: it is the main revision that the keyed
  // layer matched.
  EXPECT_EQ(resolved->matched_main_revision, target);
}

// Both layers match something on their own, so the failure comes from comparing their main
// revisions: revision 3 for layer 0x74 and revision 2 for layer 0x73.
TEST_F(LayerResolve, LayersMatchingDifferentMainRevisionsFail) {
  const es::Hash current = revision(*repo_, 1, {}, "build", "1");
  const es::Hash middle = revision(*repo_, 2, current, "build", "2");
  const es::Hash target = revision(*repo_, 3, middle, "build", "3");
  auto current_state = read_state_data(es::Address{current, {}}, *repo_);
  ASSERT_TRUE(current_state.has_value());
  // The first layer only knows build 2, so with nearest it matches the middle revision; the
  // second knows build 3 and matches the target: they disagree.
  auto first = layer_repository_handle(*repo_, layer_of(0x73).repository);
  const es::Hash two = revision(*first, 1, {}, "build", "2");
  ASSERT_TRUE(write_branch_head(*first, branch_, {}, two, true).has_value());
  auto second = layer_repository_handle(*repo_, layer_of(0x74).repository);
  const es::Hash three = revision(*second, 1, {}, "build", "3");
  ASSERT_TRUE(write_branch_head(*second, branch_, {}, three, true).has_value());
  write_layers({layer_of(0x74, "build"), layer_of(0x73, "build")});

  auto ctx = std::make_shared<ExecutionContext>();
  // Lets a layer match an older main revision when the target's value is not found. Without it
  // layer 0x73, which has no build 3, would have no match at all and the test would not reach the
  // divergence check.
  ctx->globals.search_nearest = 1;
  auto resolved = with_execution_context(
      ctx, [&] { return resolve_layer_revisions(repo_, branch_, target, **current_state); });
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(
      resolved.error().to_string().find("Layers have diverging matching main repository revisions"),
      std::string::npos)
      << resolved.error().to_string();
}

}  // namespace
}  // namespace vorn::revision
