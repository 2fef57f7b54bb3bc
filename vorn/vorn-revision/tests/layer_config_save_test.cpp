/*
 * Saves layer configurations as TOML and loads them back, checking the written text as well as the
 * values. A save writes a temporary file and renames it over the target, so a failed rename leaves
 * the old file whole. The second test forces such a failure and then saves again over what was
 * left behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/util/config/layer_config_save.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Reads in binary mode, so the comparison sees the exact bytes. A file that cannot be opened reads
// as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LayerConfigSave, EmptyListsAndAbsentMetadataRoundTrip) {
  TempDir tree;
  const fs::path path = tree.path() / "layer.toml";
  ASSERT_TRUE(save_layer_config(path, LayerConfig{}));
  // An empty list is written out explicitly and not left out of the file.
  EXPECT_NE(read_file(path).find("layers = []"), std::string::npos) << read_file(path);
  auto empty = load_layer_config(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->layers.empty());

  LayerConfig config;
  Layer plain;
  plain.target_path = "art";
  plain.repository.fill(0xAB);
  Layer described = plain;
  described.target_path = "fx";
  described.metadata = "from the template";
  config.layers = {plain, described};
  ASSERT_TRUE(save_layer_config(path, config));
  const std::string text = read_file(path);
  // Equal first and last positions mean that the word occurs no more than once; the comparison
  // after loading shows that the text was kept.
  EXPECT_EQ(text.find("metadata"), text.rfind("metadata"));  // only the second has one
  auto back = load_layer_config(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
}

TEST(LayerConfigSave, AFailedRenameKeepsTheOldFileAndTheNextSaveReplacesTheTemporary) {
  TempDir tree;
  const fs::path path = tree.path() / "layer.toml";
  LayerConfig first;
  first.layers.resize(1);
  first.layers[0].target_path = "old";
  ASSERT_TRUE(save_layer_config(path, first));
  const std::string before = read_file(path);

  LayerConfig second = first;
  second.layers[0].target_path = "new";
  {
    // The injected error applies to a rename onto this path, and the scope ends it before the
    // third save.
    io::IoSeam seam;
    seam.fail({io::IoOp::Rename, path, EIO});
    auto failed = save_layer_config(path, second);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().debug_string().find("Failed to save configuration"),
              std::string::npos);
  }
  EXPECT_EQ(read_file(path), before);
  // The new text had already reached the temporary file when the rename failed, and the file is
  // left in place.
  EXPECT_NE(read_file(config_temp_path(path)).find("new"), std::string::npos);

  LayerConfig third = first;
  third.layers[0].target_path = "third";
  // The leftover temporary still holds "new", so this save has to overwrite it and must not stop
  // because it exists.
  ASSERT_TRUE(save_layer_config(path, third));
  EXPECT_EQ(load_layer_config(path)->layers[0].target_path, "third");
}

}  // namespace
}  // namespace vorn::revision
