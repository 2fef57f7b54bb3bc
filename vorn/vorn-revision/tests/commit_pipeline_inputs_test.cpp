/*
 * These tests cover the steps that collect what a commit needs: layer paths are checked, resolved
 * to a node of the state and a folder on disk, the staged tree is compared with the current one,
 * and the layer file and the metadata are read. The fixture gives each of its tests an in-memory
 * repository and a state holding the folder art with the file tex.png. Failures come back as error
 * values, so the tests match the error kind or part of its text. Where the working tree matters, a
 * test also clears its path and expects an error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/commit/pipeline_inputs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(LayerRelativePath, RefusesWhatCouldLeaveTheWorkingTree) {
  using namespace std::string_literals;
  // Dots are judged per path component: a.b/c..d passes because c..d is an ordinary name, while
  // art/. and art/../.. are refused. The two rows with a zero byte need the s suffix. Without it
  // the string would end at that byte, so "a\0b" would become the valid path a and the row would
  // fail.
  const std::pair<std::string, bool> rows[] = {
      {"", true},       {"art", true},      {"art/textures", true}, {"a.b/c..d", true},
      {"/art", false},  {".vorn/x", false}, {"art//tex", false},    {"art/", false},
      {"./art", false}, {"art/.", false},   {"..", false},          {"art/../..", false},
      {"a\0b"s, false}, {"art/\0"s, false},
  };
  for (const auto& [path, ok] : rows) {
    auto out = check_layer_relative_path(path);
    EXPECT_EQ(out.has_value(), ok) << path;
    if (!out) {
      EXPECT_EQ(out.error().kind(), es::Kind::InvalidArguments);
      EXPECT_NE(out.error().debug_string().find("invalid layer path"), std::string::npos);
    }
  }
}

struct CommitInputs : ::testing::Test {
  TempDir tree;
  std::shared_ptr<Repository> repository = test::memory_repository();
  SharedState state;
  std::uint32_t art = 0;

  void SetUp() override {
    // The folder w is named but not created here. A test that writes files below it has to make
    // the directories first.
    repository->worktree = tree.path() / "w";
    state = new_empty_state();
    art = test::add_node(*state, *repository, 0, "art");
    test::add_node(*state, *repository, art, "tex.png", node_flags::File);
  }
};

TEST_F(CommitInputs, CommitRootFromLayerPaths) {
  const fs::path w = repository->worktree;
  struct Row {
    const char* name;
    std::optional<LayerPaths> paths;
    const char* error;  // "" success
    std::string root_path;
    bool art_node;
    fs::path disk;
  };
  // The root part of LayerPaths is looked up in the state, and the suffix is joined to the working
  // tree on disk. With root art and suffix layers/a the commit starts at node art but reads
  // w/layers/a. The second row guards the join: gluing the strings together would give wart
  // instead of w/art.
  const Row rows[] = {
      {"no layer: the whole tree", std::nullopt, "", "", false, w},
      {"suffix only: joined as a folder, not appended", LayerPaths{"", "art"}, "", "", false,
       w / "art"},
      {"root and suffix", LayerPaths{"art", "layers/a"}, "", "art", true, w / "layers/a"},
      {"root not in the state", LayerPaths{"missing", ""}, "Invalid subpath", "", false, {}},
      {"root is a file's child", LayerPaths{"art/tex.png/x", ""}, "Invalid subpath", "", false, {}},
      {"root climbs out", LayerPaths{"../art", ""}, "invalid layer path", "", false, {}},
      {"absolute suffix", LayerPaths{"art", "/etc"}, "invalid layer path", "", false, {}},
      {"suffix climbs out", LayerPaths{"", "a/../../x"}, "invalid layer path", "", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = resolve_commit_root(*repository, *state, r.paths);
    // An empty error text marks a row that must succeed. A refused row stops here because there is
    // no value to inspect.
    if (*r.error) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().debug_string().find(r.error), std::string::npos)
          << out.error().to_string();
      continue;
    }
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->path.display(), r.root_path);
    // Node 0 is the root of the state, expected whenever the layer names no root path of its own.
    EXPECT_EQ(out->node, r.art_node ? art : 0u);
    EXPECT_EQ(out->disk, r.disk);
  }
  // Even a commit of the whole tree needs a folder on disk, so without a working-tree path
  // resolving fails with no layer given.
  repository->worktree.clear();
  EXPECT_FALSE(resolve_commit_root(*repository, *state, std::nullopt));
}

TEST_F(CommitInputs, IdenticalTreeIsNothingStagedUnlessForcedOrPending) {
  // The state is written first so that it has a hash to be read back by. Each row then reads its
  // own staged state from that hash. The changed row depends on this: if staged and current were
  // one object, the new root would show up in both and they would still look identical.
  auto current_hash = *write_revision_state(*state, *repository);
  auto current = *read_state_data(state_content_address(current_hash), *repository);
  struct Row {
    const char* name;
    bool same_tree;
    std::uint32_t flags;
    bool force;
    bool refused;
    const char* line;
  };
  const Row rows[] = {
      {"identical", true, 0, false, true, "is identical to current tree"},
      {"identical, forced", true, 0, true, false, "Force commit of identical merkle tree"},
      {"identical merge", true, StateData::kOtherParentSet, false, false, ""},
      {"identical cherry-pick", true, StateData::kCherryPick, false, false, ""},
      {"identical revert", true, StateData::kRevert, false, false, ""},
      {"changed tree", false, 0, false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::LogRecords logs;
    auto staged = *read_state_data(state_content_address(current_hash), *repository);
    {
      // The inner block ends the write guard before the state is used again below.
      auto d = staged->data.write();
      d->set_flags(d->flags() | r.flags);
    }
    if (!r.same_tree) {
      // This root merely has to differ from the current one. No tree is stored under it, so the
      // row passes without its content being there to read.
      es::Hash other;
      other.bytes.fill(0x6B);
      ASSERT_TRUE(update_tree_root(*staged, *repository, other, 1));
    }
    auto context = std::make_shared<ExecutionContext>();
    // Force is not an argument of check_tree_identity. It travels in the globals of the execution
    // context, which is why the call has to run inside with_execution_context.
    context->globals.force = r.force ? 1 : 0;
    auto out = with_execution_context(
        context, [&] { return check_tree_identity(*repository, *staged, *current); });
    EXPECT_EQ(!out, r.refused);
    if (!out) {
      EXPECT_EQ(out.error().kind(), es::Kind::NothingStaged);
    }
    // Both possible log lines contain the word identical, so its absence shows that neither was
    // written for the merge, cherry-pick, revert and changed rows.
    if (*r.line) {
      EXPECT_EQ(logs.with(r.line).size(), 1u);
    } else {
      EXPECT_TRUE(logs.with("identical").empty());
    }
  }
}

TEST_F(CommitInputs, LayerConfigOfTheInstance) {
  fs::create_directories(repository->worktree / ".vorn");
  // A missing layer file is not an error: it loads as a configuration without layers.
  auto none = load_instance_layer_config(*repository);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->layers.empty());

  LayerConfig config;
  Layer layer;
  layer.target_path = "art";
  layer.source_path = "shared/art";
  layer.repository.fill(0x12);
  config.layers.push_back(layer);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(layer_config_path(repository->worktree)) << *serialize_layer_config(config);
  auto loaded = load_instance_layer_config(*repository);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, config);

  // Opening the file again truncates it, so this line is its whole content. It has a number where
  // the list of layers belongs, and loading must fail instead of falling back to an empty
  // configuration.
  std::ofstream(layer_config_path(repository->worktree)) << "layers = 5\n";
  EXPECT_FALSE(load_instance_layer_config(*repository));

  repository->worktree.clear();
  auto no_tree = load_instance_layer_config(*repository);
  ASSERT_FALSE(no_tree);
  EXPECT_EQ(no_tree.error().kind(), es::Kind::InvalidArguments);
  EXPECT_NE(no_tree.error().debug_string().find("repository context has no working-tree path"),
            std::string::npos);
}

TEST_F(CommitInputs, CommitMetadataStartsFromTheStagedRecord) {
  MetadataBytes seen;
  int calls = 0;
  // The setter stands in for the real metadata step and records the base it was handed. The copy
  // into seen has to come before base is moved into the result.
  RevisionMetadataSetter setter = [&](const Repository&, const RepositoryId&,
                                      std::string_view message, MetadataBytes base,
                                      const CommitMetadataEntries& entries)
      -> std::expected<std::shared_ptr<const MetadataBytes>, es::CommitError> {
    ++calls;
    seen = base;
    EXPECT_EQ(message, "msg");
    EXPECT_EQ(entries.keys, std::vector<std::string>{"k"});
    return std::make_shared<const MetadataBytes>(std::move(base));
  };
  const RepositoryId branch{};
  CommitMetadataEntries entries{{"k"}, {"v"}, {6}};

  ASSERT_TRUE(build_commit_metadata("msg", *repository, *state, branch, entries, setter));
  EXPECT_TRUE(seen.empty());  // nothing staged: empty metadata

  MetadataBytes record;
  ASSERT_TRUE(metadata_set_text(record, "note", "hi"));
  auto stored = write_metadata_blob(*repository, record);
  ASSERT_TRUE(stored) << stored.error().to_string();
  {
    // Pointing the state at a stored blob is what makes metadata staged. The next call must hand
    // exactly that record to the setter.
    auto d = state->data.write();
    d->set_hash_at(StateData::kMetadataAt, *stored);
  }
  ASSERT_TRUE(build_commit_metadata("msg", *repository, *state, branch, entries, setter));
  EXPECT_EQ(seen, record);

  es::Hash missing;
  missing.bytes.fill(0x2F);
  {
    auto d = state->data.write();
    d->set_hash_at(StateData::kMetadataAt, missing);
  }
  // The count is taken before the failing call. An unreadable metadata blob must end the build
  // before the setter runs, so the count may not move.
  const int before = calls;
  auto out = build_commit_metadata("msg", *repository, *state, branch, entries, setter);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().debug_string().find("Failed to deserialize metadata"), std::string::npos);
  EXPECT_EQ(calls, before);
}

}  // namespace
}  // namespace vorn::revision
