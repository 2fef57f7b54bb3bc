/*
 * Checks how a GltfDocument is filled and turned into the root JSON. The add functions append
 * padded data to the shared bin and record matching views and accessors; build_root_json then puts
 * the non-empty parts in a fixed order. Many results are compared as dumped text, which makes
 * number format and member order part of the test.
 */
#include "qm2-convert3d/gltf_doc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm2::convert3d {
namespace {

TEST(JsonNumbers, CompactDumpWritesShortestRoundTripDoublesAndNullForNonFinite) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.55, "0.55"},
      {-2.0, "-2.0"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // 0.1f widened to double needs all its digits to read back as the same value, while the double
  // 0.55 stays short. JSON has no NaN or infinity, so both become null.
  for (const auto& c : cases) EXPECT_EQ(Json(c.value).dump(), c.text) << c.text;
  // Members keep the order of insertion, not the alphabet's; the text comparisons rely on that.
  EXPECT_EQ(Json({{"b", 1}, {"a", 2}}).dump(), R"({"b":1,"a":2})");
}

TEST(GltfDocument, EmptyDocumentHasOnlyAssetSceneAndScenes) {
  GltfDocument doc;
  EXPECT_EQ(
      build_root_json(doc).dump(),
      R"({"asset":{"version":"2.0","generator":"qm2-convert3d 0.1.0"},"scene":0,"scenes":[{}]})");
}

TEST(GltfDocument, IndexWidthFollowsTheLargestIndex) {
  struct Case {
    std::vector<std::uint32_t> indices;
    std::uint32_t component;
    std::uint64_t bytes;
  } cases[] = {{{0, 1, 65535}, 5123, 6}, {{0, 1, 65536}, 5125, 12}, {{}, 5123, 0}};
  // 65535 still fits 16 bits: 3 * 2 = 6 bytes. 65536 needs 32 bits for the whole list: 3 * 4 = 12.
  // An empty list takes the narrow type and a view of zero bytes.
  for (const auto& c : cases) {
    GltfDocument doc;
    const auto a = add_index_accessor(doc, c.indices);
    EXPECT_EQ(doc.accessors[a]["componentType"], c.component);
    EXPECT_EQ(doc.accessors[a]["count"], c.indices.size());
    EXPECT_EQ(doc.buffer_views[0]["byteLength"], c.bytes);
    EXPECT_EQ(doc.buffer_views[0]["target"], 34963);
  }
}

TEST(GltfDocument, ViewsStartOnFourByteBoundariesWithZeroPadding) {
  GltfDocument doc;
  const std::vector<std::uint32_t> idx{0, 1, 2};
  add_index_accessor(doc, idx);
  const std::vector<float> f{1.0f};
  add_float_accessor(doc, f, 1, "SCALAR", false, true);
  // Three 16-bit indices end at byte 6, so bytes 6 and 7 are padding and the float view starts at
  // 8. With its 4 bytes the buffer is 12 long.
  EXPECT_EQ(doc.buffer_views[1]["byteOffset"], 8);
  EXPECT_EQ(doc.bin[6], 0);
  EXPECT_EQ(doc.bin[7], 0);
  const Json root = build_root_json(doc);
  EXPECT_EQ(root["buffers"][0]["byteLength"], 12);
  EXPECT_FALSE(doc.buffer_views[0].contains("byteStride"));
}

TEST(GltfDocument, MinMaxIgnoreNaN) {
  GltfDocument doc;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two points, the second with NaN as y. That component's range must come from the first point
  // alone, giving 0 for both min and max.
  const std::vector<float> p{0, 0, 0, 1, nan, -2};
  const auto a = add_float_accessor(doc, p, 3, "VEC3", true, true);
  EXPECT_EQ(doc.accessors[a]["min"].dump(), "[0.0,0.0,-2.0]");
  EXPECT_EQ(doc.accessors[a]["max"].dump(), "[1.0,0.0,0.0]");
  // With no values there is no range to state, so the members are left out even though they were
  // asked for.
  const std::vector<float> none;
  const auto b = add_float_accessor(doc, none, 3, "VEC3", true, true);
  EXPECT_FALSE(doc.accessors[b].contains("min"));
  EXPECT_FALSE(doc.accessors[b].contains("max"));
}

TEST(GltfDocument, RootMembersInFixedOrder) {
  GltfDocument doc;
  doc.scene_nodes = {0};
  doc.nodes.push_back({{"mesh", 0}});
  doc.animations.push_back(Json::object());
  doc.materials.push_back(Json::object());
  doc.extensions_used = {"KHR_texture_transform"};
  add_image(doc, std::vector<std::uint8_t>{1, 2, 3}, "image/png");
  std::vector<std::string> keys;
  const Json root = build_root_json(doc);
  // Iteration follows insertion order, so keys shows the order in which the root was built. Parts
  // left empty, such as meshes and accessors, do not appear.
  for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"asset", "scene", "scenes", "nodes", "bufferViews",
                                            "materials", "images", "animations", "buffers",
                                            "extensionsUsed"}));
  EXPECT_EQ(root["images"][0].dump(), R"({"bufferView":0,"mimeType":"image/png"})");
  // The buffer states its 3 real bytes; nothing follows the image that would need padding here.
  EXPECT_EQ(root["buffers"][0]["byteLength"], 3);
}

}  // namespace
}  // namespace qm2::convert3d
