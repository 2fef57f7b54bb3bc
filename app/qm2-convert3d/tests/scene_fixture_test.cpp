// Conversions of files made by Blender (tools/make-3d-fixtures.py), checked with independent
// readers: our structural check, tinygltf, `assimp info` and the checker script.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "facilities/image/image.hpp"
#include "glb_check.hpp"
#include "qm2-convert3d/convert.hpp"
#include "qm2-convert3d/glb.hpp"
#include "qm2-convert3d/model_stats.hpp"

namespace qm2::convert3d {
namespace {
namespace fs = std::filesystem;
using namespace qm2::convert3d::testing;
using Json = nlohmann::ordered_json;

const fs::path kData = QM_TEST_DATA_DIR;

struct Converted {
  fs::path glb;
  ConvertOutput out;
  GlbParts parts;
};

// Converts and checks the result with every independent reader; the counts must agree.
Converted convert_checked(const fs::path& input, ConvertOptions options) {
  Converted c;
  c.glb = fresh_dir("fixture") / "out.glb";
  if (!options.root) options.root = input.parent_path();
  auto r = convert_to_glb(input, c.glb, options);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (!r) return c;
  c.out = *r;
  EXPECT_EQ(glb_problems(read_bytes(c.glb), &c.parts), "") << input;
  EXPECT_EQ(python_glb_check(c.glb), "ok") << input;
  const auto tiny = load_with_tinygltf(c.glb);
  EXPECT_TRUE(tiny.loaded) << tiny.error;
  const auto ai = assimp_info(c.glb);
  EXPECT_TRUE(ai.loaded) << ai.output;
  EXPECT_EQ(ai.faces, tiny.triangles) << input;
  // assimp merges materials that differ only in name.
  EXPECT_LE(ai.materials, std::max<std::size_t>(tiny.materials, 1)) << input;
  EXPECT_GE(ai.materials, 1u) << input;
  EXPECT_EQ(ai.vertices, tiny.vertices) << input;
  return c;
}

std::size_t node_named(const Json& doc, const std::string& name) {
  for (std::size_t i = 0; i < doc["nodes"].size(); ++i)
    if (doc["nodes"][i].value("name", "") == name) return i;
  ADD_FAILURE() << "no node " << name;
  return 0;
}

TEST(BlenderRig, InstancesShareMeshesAndEachMaterialIsAPrimitive) {
  const auto c = convert_checked(kData / "rig.fbx", {});
  const Json& doc = c.parts.json;
  const auto& nodes = doc["nodes"];
  // Two boxes showing one mesh with its own material share the glTF mesh; the box with another
  // material on its object gets a mesh of its own.
  EXPECT_EQ(nodes[node_named(doc, "PropA")]["mesh"], nodes[node_named(doc, "PropB")]["mesh"]);
  EXPECT_NE(nodes[node_named(doc, "PropA")]["mesh"], nodes[node_named(doc, "PropC")]["mesh"]);
  const auto& body = nodes[node_named(doc, "Body")];
  const auto& prims = doc["meshes"][body["mesh"].get<std::size_t>()]["primitives"];
  ASSERT_EQ(prims.size(), 2u);
  std::vector<std::string> names;
  for (const auto& p : prims) {
    names.push_back(doc["materials"][p["material"].get<std::size_t>()]["name"]);
    // Without an animation asked for, the skinned mesh is a plain mesh.
    EXPECT_FALSE(p["attributes"].contains("JOINTS_0"));
    EXPECT_FALSE(p["attributes"].contains("WEIGHTS_0"));
    // One quad each: two triangles over four corners.
    EXPECT_EQ(doc["accessors"][p["indices"].get<std::size_t>()]["count"], 6);
    EXPECT_EQ(doc["accessors"][p["attributes"]["POSITION"].get<std::size_t>()]["count"], 4);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Red", "Blue"}));
  EXPECT_FALSE(body.contains("skin"));
  EXPECT_FALSE(doc.contains("skins"));
  EXPECT_FALSE(doc.contains("animations"));
  EXPECT_EQ(c.out.animations, (std::vector<std::string>{"Rig|Walk", "Rig|Wave"}));
}

TEST(BlenderRig, SkinWeightsAndBothActions) {
  ConvertOptions options;
  options.all_animations = true;
  const auto c = convert_checked(kData / "rig.fbx", options);
  const Json& doc = c.parts.json;
  ASSERT_EQ(doc["skins"].size(), 1u);
  EXPECT_EQ(doc["skins"][0]["joints"].size(), 5u);
  const auto& body = doc["nodes"][node_named(doc, "Body")];
  EXPECT_TRUE(body.contains("skin"));
  for (const char* k : {"translation", "rotation", "scale"}) EXPECT_FALSE(body.contains(k)) << k;
  bool saw_five = false;
  for (const auto& p : doc["meshes"][body["mesh"].get<std::size_t>()]["primitives"]) {
    const auto w = accessor_values(c.parts, p["attributes"]["WEIGHTS_0"]);
    const auto j = accessor_values(c.parts, p["attributes"]["JOINTS_0"]);
    ASSERT_EQ(w.size(), j.size());
    for (std::size_t v = 0; v < w.size(); v += 4) {
      // Summed in 32-bit floats in the shader's order, every vertex's weights make exactly 1.
      const float sum = static_cast<float>(w[v]) + static_cast<float>(w[v + 1]) +
                        static_cast<float>(w[v + 2]) + static_cast<float>(w[v + 3]);
      EXPECT_EQ(sum, 1.0f) << v / 4;
      for (int k = 0; k < 4; ++k) EXPECT_LT(j[v + k], 5);
      // The vertex weighted to all five bones keeps its four largest, scaled to sum to 1.
      if (std::fabs(w[v] - 0.4 / 0.95) < 1e-5) {
        saw_five = true;
        EXPECT_NEAR(w[v + 1], 0.3 / 0.95, 1e-5);
        EXPECT_NEAR(w[v + 2], 0.2 / 0.95, 1e-5);
        EXPECT_NEAR(w[v + 3], 0.05 / 0.95, 1e-5);
      }
    }
  }
  EXPECT_TRUE(saw_five);
  ASSERT_EQ(doc["animations"].size(), 2u);
  EXPECT_EQ(doc["animations"][0]["name"], "Rig|Walk");
  EXPECT_EQ(doc["animations"][1]["name"], "Rig|Wave");
  for (const auto& a : doc["animations"]) {
    // "Wave" runs from frame 30: every animation starts at time 0.
    double first = 1e9;
    for (const auto& s : a["samplers"]) {
      const auto& in = doc["accessors"][s["input"].get<std::size_t>()];
      first = std::min(first, in["min"][0].get<double>());
      EXPECT_EQ(s["interpolation"], "LINEAR");
    }
    EXPECT_EQ(first, 0.0) << a["name"];
    // The skinned mesh's own node is never a target.
    for (const auto& ch : a["channels"])
      EXPECT_NE(ch["target"]["node"], node_named(doc, "Body")) << a["name"];
  }
}

TEST(BlenderRig, OneRequestedStackOrNone) {
  struct Case {
    const char* name;
    std::vector<std::string> converted;
  } cases[] = {{"Rig|Wave", {"Rig|Wave"}}, {"Rig|Walk", {"Rig|Walk"}}, {"Take 9", {}}};
  for (const auto& k : cases) {
    ConvertOptions options;
    options.animation = k.name;
    const auto c = convert_checked(kData / "rig.fbx", options);
    std::vector<std::string> got;
    for (const auto& a : c.parts.json.value("animations", Json::array())) got.push_back(a["name"]);
    EXPECT_EQ(got, k.converted) << k.name;
    // A skin comes with any animation asked for, found or not.
    EXPECT_EQ(c.parts.json["skins"].size(), 1u) << k.name;
    EXPECT_EQ(c.out.animations, (std::vector<std::string>{"Rig|Walk", "Rig|Wave"}));
  }
}

TEST(BlenderMorph, OneTargetAndItsWeightsChannel) {
  ConvertOptions options;
  options.all_animations = true;
  const auto c = convert_checked(kData / "morph.fbx", options);
  const Json& doc = c.parts.json;
  ASSERT_EQ(doc["meshes"].size(), 1u);
  const auto& mesh = doc["meshes"][0];
  ASSERT_EQ(mesh["weights"].size(), 1u);
  ASSERT_EQ(mesh["primitives"][0]["targets"].size(), 1u);
  // The shape key lifts one corner by 0.5 (in the file's units): exactly one target position
  // moves, along one axis.
  const auto moved = accessor_values(c.parts, mesh["primitives"][0]["targets"][0]["POSITION"]);
  int nonzero = 0;
  for (double d : moved) nonzero += d != 0.0;
  EXPECT_EQ(nonzero, 1);
  ASSERT_EQ(doc["animations"].size(), 1u);
  const Json* weights = nullptr;
  for (const auto& ch : doc["animations"][0]["channels"])
    if (ch["target"]["path"] == "weights") weights = &ch;
  ASSERT_NE(weights, nullptr);
  const auto& sampler = doc["animations"][0]["samplers"][(*weights)["sampler"].get<std::size_t>()];
  const auto values = accessor_values(c.parts, sampler["output"]);
  ASSERT_FALSE(values.empty());
  EXPECT_NEAR(*std::min_element(values.begin(), values.end()), 0.0, 1e-6);
  EXPECT_NEAR(*std::max_element(values.begin(), values.end()), 1.0, 1e-6);
  EXPECT_EQ(values.size(),
            doc["accessors"][sampler["input"].get<std::size_t>()]["count"].get<std::size_t>());
}

// The three texture files: relative paths, the paths of the machine that made them (the files
// lie beside the model here), and pictures inside the FBX alone.
TEST(BlenderTextures, FoundDeduplicatedPackedAndTransformed) {
  const fs::path beside = fresh_dir("beside");
  fs::copy_file(kData / "textured_absolute.fbx", beside / "textured_absolute.fbx");
  for (const char* p : {"albedo.png", "albedo_copy.png", "rough.png", "glow.png"})
    fs::copy_file(kData / "maps" / p, beside / p);
  const fs::path alone = fresh_dir("alone");
  fs::copy_file(kData / "textured_embedded.fbx", alone / "textured_embedded.fbx");
  for (const fs::path& input : {kData / "textured_relative.fbx", beside / "textured_absolute.fbx",
                                alone / "textured_embedded.fbx"}) {
    SCOPED_TRACE(input.filename().string());
    const auto c = convert_checked(input, {});
    const Json& doc = c.parts.json;
    // albedo.png and its byte-identical copy are one image; the packed metallic-roughness
    // picture and the emission picture are the others.
    ASSERT_EQ(doc["images"].size(), 3u);
    ASSERT_EQ(doc["materials"].size(), 2u);
    const auto& painted = doc["materials"][0];
    const auto& copied = doc["materials"][1];
    EXPECT_EQ(painted["pbrMetallicRoughness"]["baseColorTexture"]["index"],
              copied["pbrMetallicRoughness"]["baseColorTexture"]["index"]);
    const auto& base_image =
        doc["images"][doc["textures"][copied["pbrMetallicRoughness"]["baseColorTexture"]["index"]
                                          .get<std::size_t>()]["source"]
                          .get<std::size_t>()];
    const auto& view = doc["bufferViews"][base_image["bufferView"].get<std::size_t>()];
    const auto albedo = read_bytes(kData / "maps" / "albedo.png");
    EXPECT_EQ(std::vector<std::uint8_t>(c.parts.bin.begin() + view.value("byteOffset", 0),
                                        c.parts.bin.begin() + view.value("byteOffset", 0) +
                                            view["byteLength"].get<long>()),
              albedo);
    // The mapping node's offset and scale (stored inverted by the exporter).
    const auto& transform =
        painted["pbrMetallicRoughness"]["baseColorTexture"]["extensions"]["KHR_texture_transform"];
    EXPECT_EQ(transform["offset"].dump(), "[0.25,0.5]");
    EXPECT_EQ(transform["scale"].dump(), "[0.5,0.5]");
    // An emission picture of strength 2 over the colour (1, 0.5, 0).
    EXPECT_EQ(painted["emissiveFactor"].dump(), "[1.0,0.5,0.0]");
    EXPECT_EQ(painted["extensions"]["KHR_materials_emissive_strength"]["emissiveStrength"], 2.0);
    EXPECT_TRUE(painted.contains("emissiveTexture"));
    std::map<std::string, int> used;
    for (const auto& e : doc["extensionsUsed"]) ++used[e];
    EXPECT_EQ(used, (std::map<std::string, int>{{"KHR_texture_transform", 1},
                                                {"KHR_materials_emissive_strength", 1}}));
    // The exporter writes the roughness picture as a shininess map: the packed picture's G is
    // 255 minus it, B (no metalness picture) 255, at the picture's 8x4 size.
    const auto& mr = painted["pbrMetallicRoughness"];
    EXPECT_EQ(mr["roughnessFactor"], 1.0);
    const auto& mr_image =
        doc["images"]
           [doc["textures"][mr["metallicRoughnessTexture"]["index"].get<std::size_t>()]["source"]
                .get<std::size_t>()];
    const auto& mv = doc["bufferViews"][mr_image["bufferView"].get<std::size_t>()];
    const std::vector<std::uint8_t> png(
        c.parts.bin.begin() + mv.value("byteOffset", 0),
        c.parts.bin.begin() + mv.value("byteOffset", 0) + mv["byteLength"].get<long>());
    auto packed = facilities::image::decode(png);
    ASSERT_TRUE(packed);
    auto rough = facilities::image::decode(read_bytes(kData / "maps" / "rough.png"));
    ASSERT_TRUE(rough);
    EXPECT_EQ(packed->width, 8u);
    EXPECT_EQ(packed->height, 4u);
    auto rough_rgb = facilities::image::to_rgba8(*rough);
    auto packed_rgb = facilities::image::to_rgba8(*packed);
    for (std::size_t i = 0; i < 32; ++i) {
      EXPECT_EQ(packed_rgb.pixels[i * 4 + 1], 255 - rough_rgb.pixels[i * 4]) << i;
      EXPECT_EQ(packed_rgb.pixels[i * 4 + 2], 255) << i;
    }
  }
}

TEST(BlenderObj, BoxOfQuadsWithTwoMaterials) {
  const auto c = convert_checked(kData / "boxes.obj", {});
  const Json& doc = c.parts.json;
  ASSERT_EQ(doc["meshes"].size(), 1u);
  const auto& prims = doc["meshes"][0]["primitives"];
  ASSERT_EQ(prims.size(), 2u);
  // Three quad sides each: six triangles over twelve corners (a side's corners differ in
  // normal from its neighbours').
  for (const auto& p : prims) {
    EXPECT_EQ(doc["accessors"][p["indices"].get<std::size_t>()]["count"], 18);
    EXPECT_EQ(doc["accessors"][p["attributes"]["POSITION"].get<std::size_t>()]["count"], 12);
  }
  EXPECT_EQ(doc["images"].size(), 1u);
}

TEST(BlenderFiles, ModelStatsAgreeWithAssimp) {
  for (const char* f : {"rig.fbx", "morph.fbx", "textured_relative.fbx", "boxes.obj"}) {
    const auto stats = model_stats(kData / f);
    ASSERT_TRUE(stats) << f;
    const auto ai = assimp_info(kData / f);
    ASSERT_TRUE(ai.loaded) << ai.output;
    // Triangles are triangles; the vertices are the importer's own, before it joins equal ones.
    EXPECT_EQ(stats->polygons, ai.faces) << f;
    const auto raw = assimp_info(kData / f, true);
    EXPECT_EQ(stats->vertices, raw.vertices) << f;
  }
  // The relative texture paths are measured on disk.
  std::uint64_t pictures = 0;
  for (const char* p : {"albedo.png", "albedo_copy.png", "rough.png", "glow.png"})
    pictures += fs::file_size(kData / "maps" / p);
  EXPECT_EQ(model_stats(kData / "textured_relative.fbx")->texture_bytes, pictures);
}

// Scene files whose stacks have no name (a GLB, which the kit reads like any other scene file,
// made from the converted rig with the animation names taken out).
TEST(SceneRoute, UnnamedStacksAreListedAndSelectedAsTakeN) {
  ConvertOptions all;
  all.all_animations = true;
  const auto c = convert_checked(kData / "rig.fbx", all);
  Json doc = c.parts.json;
  ASSERT_EQ(doc["animations"].size(), 2u);
  for (auto& a : doc["animations"]) a.erase("name");
  const fs::path dir = fresh_dir("take");
  auto unnamed = write_glb(doc.dump(), c.parts.bin);
  ASSERT_TRUE(unnamed);
  write_bytes(dir / "unnamed.glb", *unnamed);
  ConvertOptions pick;
  pick.animation = "Take 2";
  const auto picked = convert_checked(dir / "unnamed.glb", pick);
  EXPECT_EQ(picked.out.animations, (std::vector<std::string>{"Take 1", "Take 2"}));
  ASSERT_EQ(picked.parts.json["animations"].size(), 1u);
  EXPECT_EQ(picked.parts.json["animations"][0]["name"], "Take 2");
}

// A GLB read through the kit whose one top node holds the mesh: that node is drawn, not
// dropped with the kit's root.
TEST(SceneRoute, AMeshOnTheTopNodeIsKept) {
  const auto first = convert_checked(kData / "morph.fbx", {});
  ASSERT_EQ(first.parts.json["scenes"][0]["nodes"].size(), 1u);
  const auto again = convert_checked(first.glb, {});
  const auto& doc = again.parts.json;
  ASSERT_EQ(doc["scenes"][0]["nodes"].size(), 1u);
  const auto& top = doc["nodes"][doc["scenes"][0]["nodes"][0].get<std::size_t>()];
  EXPECT_EQ(top["name"], "Sheet");
  ASSERT_TRUE(top.contains("mesh"));
  EXPECT_EQ(load_with_tinygltf(again.glb).triangles, load_with_tinygltf(first.glb).triangles);
  EXPECT_EQ(doc["materials"][0]["name"], "Grey");
}

// Cancels at the k-th look at the flag, for every k: the flag is set by another thread while
// the converter waits at that look. Every cancelled run writes nothing; past the last look the
// conversion succeeds.
class CancelAtLook : public ConvertProgress {
 public:
  explicit CancelAtLook(int at) : at_(at) {}
  bool is_cancelled() const override {
    if (++looks_ == at_) std::thread([this] { flag_.store(true); }).join();
    return flag_.load();
  }
  void report(ConvertStage, float) override {}
  int looks() const { return looks_; }

 private:
  int at_;
  mutable int looks_ = 0;
  mutable std::atomic<bool> flag_{false};
};

TEST(BlenderRig, CancelledAtEveryCheckpoint) {
  ConvertOptions options;
  options.all_animations = true;
  options.root = kData;
  const fs::path dir = fresh_dir("cancel-every");
  CancelAtLook never(0);
  ASSERT_TRUE(convert_to_glb(kData / "rig.fbx", dir / "full.glb", options, &never));
  const int looks = never.looks();
  ASSERT_GT(looks, 3);
  for (int k = 1; k <= looks; ++k) {
    CancelAtLook progress(k);
    const fs::path out = dir / ("c" + std::to_string(k) + ".glb");
    auto r = convert_to_glb(kData / "rig.fbx", out, options, &progress);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled) << k;
    EXPECT_FALSE(fs::exists(out)) << k;
  }
  // Nothing but the finished file was left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A 2x2 24-bit BMP, written by hand (rows bottom-up, padded to 4 bytes).
std::vector<std::uint8_t> small_bmp() {
  std::vector<std::uint8_t> b;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  b.push_back('B');
  b.push_back('M');
  put(70, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);  // BITMAPINFOHEADER
  put(2, 4);   // width
  put(2, 4);   // height
  put(1, 2);   // planes
  put(24, 2);  // bits per pixel
  put(0, 4);   // no compression
  put(16, 4);
  for (int i = 0; i < 4; ++i) put(0, 4);
  const std::uint8_t rows[2][8] = {{255, 0, 0, 0, 255, 0, 0, 0}, {0, 0, 255, 255, 255, 255, 0, 0}};
  for (const auto& r : rows) b.insert(b.end(), r, r + 8);
  return b;
}

// How a texture's picture is found and stored, one material a case, through an OBJ.
TEST(ObjTextures, PicturesFoundStoredAndShared) {
  const fs::path dir = fresh_dir("obj-textures");
  const auto png = read_bytes(kData / "maps" / "albedo.png");
  write_bytes(dir / "pic.bmp", small_bmp());
  write_bytes(dir / "really_png.jpg", png);
  write_bytes(dir / "one.png", {0x89});
  write_bytes(dir / "Textures" / "far.png", read_bytes(kData / "maps" / "glow.png"));
  write_bytes(dir / "tile.png", read_bytes(kData / "maps" / "rough.png"));
  write_bytes(dir / "tile_copy.png", read_bytes(kData / "maps" / "rough.png"));
  const char* materials[][2] = {
      {"Bmp", "pic.bmp"},     {"NamedJpg", "really_png.jpg"},
      {"OneByte", "one.png"}, {"Stale", "/home/someone/elsewhere/far.png"},
      {"Repeat", "tile.png"}, {"Clamped", "-clamp on tile_copy.png"},
  };
  std::string mtl, obj = "mtllib t.mtl\n";
  for (int i = 0; i < 6; ++i) {
    mtl += std::string("newmtl ") + materials[i][0] + "\nKd 0.5 0.5 0.5\nmap_Kd " +
           materials[i][1] + "\n";
    const float x = static_cast<float>(i * 2);
    obj += "v " + std::to_string(x) + " 0 0\nv " + std::to_string(x + 1) + " 0 0\nv " +
           std::to_string(x) + " 1 0\n";
  }
  obj += "vt 0 0\nvt 1 0\nvt 0 1\n";
  for (int i = 0; i < 6; ++i) {
    const int v = i * 3 + 1;
    obj += std::string("usemtl ") + materials[i][0] + "\nf " + std::to_string(v) + "/1 " +
           std::to_string(v + 1) + "/2 " + std::to_string(v + 2) + "/3\n";
  }
  write_text(dir / "t.mtl", mtl);
  write_text(dir / "t.obj", obj);
  const auto c = convert_checked(dir / "t.obj", {});
  const Json& doc = c.parts.json;
  std::map<std::string, const Json*> by_name;
  for (const auto& m : doc["materials"]) by_name[m.value("name", "")] = &m;
  auto texture_of = [&](const std::string& name) -> const Json* {
    const auto& pbr = (*by_name.at(name))["pbrMetallicRoughness"];
    if (!pbr.contains("baseColorTexture")) return nullptr;
    return &doc["textures"][pbr["baseColorTexture"]["index"].get<std::size_t>()];
  };
  auto image_bytes = [&](const Json& texture) {
    const auto& image = doc["images"][texture["source"].get<std::size_t>()];
    const auto& view = doc["bufferViews"][image["bufferView"].get<std::size_t>()];
    const long at = view.value("byteOffset", 0);
    return std::pair{
        image["mimeType"].get<std::string>(),
        std::vector<std::uint8_t>(c.parts.bin.begin() + at,
                                  c.parts.bin.begin() + at + view["byteLength"].get<long>())};
  };
  // A BMP is stored as a PNG of the same pixels.
  ASSERT_TRUE(texture_of("Bmp"));
  auto [bmp_type, bmp_bytes] = image_bytes(*texture_of("Bmp"));
  EXPECT_EQ(bmp_type, "image/png");
  auto decoded = facilities::image::decode(bmp_bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(facilities::image::to_rgba8(*decoded).pixels,
            facilities::image::to_rgba8(*facilities::image::decode(small_bmp())).pixels);
  // A PNG named .jpg is stored as it is, as a PNG.
  ASSERT_TRUE(texture_of("NamedJpg"));
  EXPECT_EQ(image_bytes(*texture_of("NamedJpg")), (std::pair{std::string("image/png"), png}));
  // One byte is no picture.
  EXPECT_EQ(texture_of("OneByte"), nullptr);
  // Another machine's folder: found in "Textures" beside the model.
  ASSERT_TRUE(texture_of("Stale"));
  EXPECT_EQ(image_bytes(*texture_of("Stale")).second, read_bytes(kData / "maps" / "glow.png"));
  // Two copies of one picture with different wrap modes: one image, two samplers and textures.
  ASSERT_TRUE(texture_of("Repeat") && texture_of("Clamped"));
  EXPECT_EQ((*texture_of("Repeat"))["source"], (*texture_of("Clamped"))["source"]);
  EXPECT_NE((*texture_of("Repeat"))["sampler"], (*texture_of("Clamped"))["sampler"]);
  EXPECT_EQ(doc["samplers"][(*texture_of("Repeat"))["sampler"].get<std::size_t>()].dump(),
            R"({"wrapS":10497,"wrapT":10497})");
  EXPECT_EQ(doc["samplers"][(*texture_of("Clamped"))["sampler"].get<std::size_t>()].dump(),
            R"({"wrapS":33071,"wrapT":33071})");
  EXPECT_EQ(doc["images"].size(), 4u);
}

}  // namespace
}  // namespace qm2::convert3d
