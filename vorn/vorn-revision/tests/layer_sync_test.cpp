/*
 * Tests what sync_layers does around the file step, which is replaced here by a function that
 * records its arguments. SetUp stores two revisions and a staged state in the layer's repository,
 * and the tests write a layer file, sync and read that file back. This shows which states each
 * layer is given, how its staged changes are carried to the new revision and what is saved when a
 * later layer fails. Since the replacement does not touch the disk, no layer content has to exist
 * there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "access_support.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "layer_toml_support.hpp"
#include "own_global_path.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using testing_support::TempDir;

// Keeps the replacement file step and its record in members, so a test can install another step
// before it syncs.
struct LayerSync : ::testing::Test {
  test::OwnGlobalPath global;
  TempDir tree;
  std::shared_ptr<Repository> repo;
  RepositoryId layer_id{};
  SharedRepository handle;
  es::Hash v1, v2, staged;
  std::vector<std::string> synced;
  LayerFileSync sync_files;

  // Builds v1 with a.png, then v2 as v1 plus b.png, then a staged state that also starts from v1
  // and adds w.png. The staged state and v2 therefore differ from v1 in separate files, and the
  // staged change can be carried over to v2.
  void SetUp() override {
    auto made = test::make_disk_repository(tree.path());
    ASSERT_NE(made, nullptr);
    repo = std::make_shared<Repository>(*made);
    layer_id.fill(0x12);
    handle = layer_repository_handle(*repo, layer_id);
    auto one = new_empty_state();
    test::add_node(*one, *handle, 0, "a.png", node_flags::File);
    v1 = *write_revision_state(*one, *handle);
    auto two = *read_state_data(state_content_address(v1), *handle);
    test::add_node(*two, *handle, 0, "b.png", node_flags::File);
    state_mark_modified(*two);
    v2 = *write_revision_state(*two, *handle);
    auto s = *read_state_data(state_content_address(v1), *handle);
    {
      // The inner scope ends this write access before add_node works on the same state. The parent
      // is set to v1 so that the staged state names the revision it was made from.
      auto d = s->data.write();
      d->set_hash_at(StateData::kParentAt, v1);
    }
    fs::create_directories(tree.path() / "art");
    std::ofstream(tree.path() / "w.png") << "w";
    // The Dirty flag marks this node as a staged change, in contrast to the plain File nodes of v1
    // and v2.
    test::add_node(*s, *handle, 0, "w.png", node_flags::File | node_flags::Dirty | 0x40);
    state_mark_modified(*s);
    staged = *write_revision_state(*s, *handle);
    sync_files = [this](const SharedRepository&, const SharedState& from, const SharedState& to,
                        const SharedPath& target,
                        const SharedPath& source) -> std::expected<void, es::LayerError> {
      // Records a call as target, source and the first four hex digits of both state addresses,
      // such as "art<shared 12ab>34cd" for a move from 12ab... to 34cd...
      synced.push_back(std::string(target.display()) + "<" + std::string(source.display()) + " " +
                       facilities::text::hex_encode(state_address(*from).bytes).substr(0, 4) + ">" +
                       facilities::text::hex_encode(state_address(*to).bytes).substr(0, 4));
      return {};
    };
  }
  // The source path differs from the target here. That works because the replaced file step does
  // not mind, while the default one refuses such a pair.
  Layer layer(std::string target, const es::Hash& current, const es::Hash& staged_hash) {
    Layer l;
    l.target_path = std::move(target);
    l.source_path = "shared";
    l.repository = layer_id;
    l.current = current.bytes;
    l.staged = staged_hash.bytes;
    return l;
  }
  void write(const LayerConfig& config) {
    std::ofstream(layer_config_path(repo->worktree)) << *serialize_layer_config(config);
  }
  std::string file() { return test::file_bytes(layer_config_path(repo->worktree)); }
  std::string python_reads() {
    return test::python_reads_layers(layer_config_path(repo->worktree));
  }
  static std::string hex8(const es::Hash& h) { return test::hex8(h); }
  // Reads sync_files at the time of the call, so a step assigned later in a test is the one used.
  std::expected<void, es::LayerError> sync(const std::vector<LayerSyncTarget>& targets,
                                           bool dry_run = false) {
    auto ctx = std::make_shared<ExecutionContext>();
    ctx->globals.dry_run = dry_run ? 1 : 0;
    return with_execution_context(ctx, [&] { return sync_layers(targets, repo, sync_files); });
  }
};

// Compares three layers in one run: "art" has staged changes and moves to v2, "fx" moves with
// nothing staged, and "same" is already at v2 with a staged state.
TEST_F(LayerSync, EachLayerFollowsItsTargetAndKeepsItsStagedChanges) {
  // The expected carried state: the staged state's marks on the target.
  auto carried = rebase_staged_state(*handle, staged, v2);
  ASSERT_TRUE(carried) << carried.error().to_string();
  // An empty result means that no staged state is left to carry, which the layer file records as a
  // zero hash.
  const es::Hash expected_staged = carried->value_or(es::Hash{});

  LayerConfig config;
  config.layers = {layer("art", v1, staged), layer("fx", v1, {}), layer("same", v2, staged)};
  write(config);
  auto out = sync({{config.layers[0], v2}, {config.layers[1], v2}, {config.layers[2], v2}});
  ASSERT_TRUE(out) << out.error().debug_string();
  // The layer that is already at its target still goes through the file step, so there are three
  // calls and not two.
  EXPECT_EQ(synced.size(), 3u);
  EXPECT_EQ(synced[0], "art<shared " + hex8(v1).substr(0, 4) + ">" + hex8(v2).substr(0, 4));
  // For "same" the staged hash is expected unchanged, not rebased, because its current revision
  // did not move.
  EXPECT_EQ(python_reads(), "art:" + hex8(v2) + ":" + hex8(expected_staged) + " fx:" + hex8(v2) +
                                ":00000000 same:" + hex8(v2) + ":" + hex8(staged) + "\n");
}

// The file step is still called in a dry run, so a step has to honour the flag itself. Only the
// saving of the layer file is held back by sync_layers.
TEST_F(LayerSync, DryRunMovesFilesButLeavesTheFileByteIdentical) {
  LayerConfig config;
  config.layers = {layer("art", v1, staged)};
  write(config);
  const std::string before = file();
  ASSERT_TRUE(sync({{config.layers[0], v2}}, true));
  EXPECT_EQ(synced.size(), 1u);
  EXPECT_EQ(file(), before);
}

TEST_F(LayerSync, FailuresStopAtTheFailingLayer) {
  LayerConfig config;
  config.layers = {layer("art", v1, {}), layer("fx", v1, {})};
  write(config);
  // Fails for the second layer and succeeds for the first, so the run stops with one layer done.
  sync_files = [this](const SharedRepository&, const SharedState&, const SharedState&,
                      const SharedPath& target,
                      const SharedPath&) -> std::expected<void, es::LayerError> {
    synced.emplace_back(target.display());
    if (target.display() == "fx") return std::unexpected(es::LayerError::from_message("disk full"));
    return {};
  };
  auto out = sync({{config.layers[0], v2}, {config.layers[1], v2}});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().debug_string().find("Failed to synchornize a layer"), std::string::npos);
  // The finished layer "art" is already saved at v2 while "fx" keeps v1. Progress is thus kept per
  // layer, and an error does not roll back the layers before it.
  EXPECT_EQ(python_reads(), "art:" + hex8(v2) + ":00000000 fx:" + hex8(v1) + ":00000000\n");

  struct Row {
    const char* target;
    const char* source;
  };
  // The first and third rows have a bad target; the second has a good target, so its source alone
  // must cause the refusal.
  for (const Row r : {Row{"/art", "shared"}, Row{"art", "../up"}, Row{"a//b", ""}}) {
    // Drops the entries of the previous sync, so the emptiness check below shows that paths are
    // checked before the file step is called.
    synced.clear();
    Layer bad = layer(r.target, v1, {});
    bad.source_path = r.source;
    auto refused = sync({{bad, v2}});
    ASSERT_FALSE(refused) << r.target << " " << r.source;
    EXPECT_NE(refused.error().debug_string().find("Invalid layer path configuration"),
              std::string::npos);
    EXPECT_TRUE(synced.empty());
  }
}

}  // namespace
}  // namespace vorn::revision
