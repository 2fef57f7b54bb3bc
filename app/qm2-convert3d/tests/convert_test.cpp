/*
 * Runs model conversion and model counting end to end on tiny inputs written to a scratch
 * directory, then inspects the resulting files and error values. STL and PLY inputs exercise the
 * mesh route, while OBJ and FBX inputs exercise the scene route, where a root directory limits
 * which textures are read. A written GLB is parsed by glb_problems, which also hands back its
 * JSON, and in several tests it is read again by tinygltf, a Python checker and assimp, so that
 * agreement does not rest on one reader. The expected counts come from the fixtures, so changing a
 * fixture's geometry means changing the numbers in the tests that use it.
 */
#include "qm2-convert3d/convert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "facilities/image/image.hpp"
#include "glb_check.hpp"
#include "qm2-convert3d/model_stats.hpp"
#include "qm2-convert3d/model_tools.hpp"
#include "qm2-file-metadata/model_tools.hpp"

namespace qm2::convert3d {
namespace {
namespace fs = std::filesystem;
using namespace qm2::convert3d::testing;

// Stands in for a caller of the converter: a test sets the flag to request cancellation and
// afterwards reads which stages were reported.
class FlagProgress : public ConvertProgress {
 public:
  // Atomic because one test sets it from a second thread while the conversion is polling it.
  std::atomic<bool> cancelled{false};
  // Not guarded by a lock, so the tests look at it only once convert_to_glb has returned.
  std::vector<std::pair<ConvertStage, float>> reports;
  bool is_cancelled() const override { return cancelled.load(); }
  void report(ConvertStage stage, float f) override { reports.push_back({stage, f}); }
};

// Two facets that split a unit square along its diagonal: six corners are listed but only four
// positions are distinct, which shows whether a reader joins vertices.
const std::string kAsciiStl =
    "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 "
    "0\nendloop\nendfacet\n"
    "facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 "
    "0\nendloop\nendfacet\nendsolid s\n";

// One four-cornered face with a colour per vertex and no normals; as triangles it counts as two.
const std::string kColourPly =
    "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float "
    "z\n"
    "property uchar red\nproperty uchar green\nproperty uchar blue\nelement face 1\n"
    "property list uchar int vertex_indices\nend_header\n0 0 0 255 0 0\n1 0 0 0 255 0\n1 1 0 0 0 "
    "255\n0 1 0 9 9 9\n"
    "4 0 1 2 3\n";

// Case is ignored and only the last extension counts, so "mesh.stl.bak" is Other. The name with
// the byte 0xff checks that an extension that is not valid UTF-8 is classified as Other too.
TEST(Dispatch, ExtensionsPickTheRoute) {
  struct Case {
    const char* name;
    MeshFormat format;
  } cases[] = {{"part.STL", MeshFormat::Stl},       {"scan.Ply", MeshFormat::Ply},
               {"mesh.stl.bak", MeshFormat::Other}, {"model.glb", MeshFormat::Other},
               {"noext", MeshFormat::Other},        {"bad.\xffstl", MeshFormat::Other}};
  for (const auto& c : cases) EXPECT_EQ(classify_mesh_extension(c.name), c.format) << c.name;
  // Model.GLTF takes the glTF route: its JSON errors are the repacker's.
  const fs::path dir = fresh_dir("dispatch");
  // The content is deliberately not JSON: the wording of the parse error is what shows which route
  // handled the upper-case extension.
  write_text(dir / "Model.GLTF", "not json");
  auto r = convert_to_glb(dir / "Model.GLTF", dir / "o.glb", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("glTF JSON parse")) << r.error().message;
}

TEST(MeshRoute, StlBecomesOneNamedNodeWithTheDefaultMaterial) {
  const fs::path dir = fresh_dir("stl");
  write_text(dir / "bracket.rev2.stl", kAsciiStl);
  FlagProgress progress;
  // Nothing in the test creates a/b, so the conversion has to make the missing output directories
  // itself.
  auto out = convert_to_glb(dir / "bracket.rev2.stl", dir / "a" / "b" / "out.glb", {}, &progress);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->animations.empty());
  GlbParts parts;
  ASSERT_EQ(glb_problems(read_bytes(dir / "a" / "b" / "out.glb"), &parts), "");
  // Only the last extension is stripped, so "bracket.rev2.stl" gives "bracket.rev2". Comparing the
  // dumped text also fixes the member order, with name ahead of mesh.
  EXPECT_EQ(parts.json["nodes"][0].dump(), R"({"name":"bracket.rev2","mesh":0})");
  EXPECT_EQ(parts.json["meshes"][0]["name"], "bracket.rev2");
  EXPECT_EQ(
      parts.json["materials"][0].dump(),
      R"({"name":"QM2 Preview Default","pbrMetallicRoughness":{"baseColorFactor":[0.6,0.6,0.64,1.0],)"
      R"("metallicFactor":0.0,"roughnessFactor":0.55},"doubleSided":true})");
  EXPECT_EQ(parts.json["meshes"][0]["primitives"][0]["material"], 0);
  // A mesh file yields exactly one report, the writing stage; a further stage on this route would
  // fail here.
  ASSERT_EQ(progress.reports.size(), 1u);
  EXPECT_EQ(progress.reports[0].first, kStageWriting);
  const auto counts = load_with_tinygltf(dir / "a" / "b" / "out.glb");
  ASSERT_TRUE(counts.loaded) << counts.error;
  // Two facets of three corners each stay six separate vertices; the shared edge is not merged in
  // the output.
  EXPECT_EQ(counts.vertices, 6u);
  EXPECT_EQ(counts.triangles, 2u);
  EXPECT_EQ(counts.materials, 1u);
  EXPECT_EQ(python_glb_check(dir / "a" / "b" / "out.glb"), "ok");
  const auto ai = assimp_info(dir / "a" / "b" / "out.glb");
  ASSERT_TRUE(ai.loaded) << ai.output;
  EXPECT_EQ(ai.faces, 2u);
  EXPECT_EQ(ai.materials, 1u);
  // As read, before assimp joins the corners the two facets share.
  EXPECT_EQ(assimp_info(dir / "a" / "b" / "out.glb", true).vertices, 6u);
}

TEST(MeshRoute, PlyColoursAndNoMaterials) {
  const fs::path dir = fresh_dir("ply");
  write_text(dir / "scan.ply", kColourPly);
  ConvertOptions options;
  // Turning materials off must remove both the top-level array and the primitive's reference to
  // it, since an index into a missing array would make the glTF invalid.
  options.with_materials = false;
  ASSERT_TRUE(convert_to_glb(dir / "scan.ply", dir / "scan.glb", options));
  GlbParts parts;
  ASSERT_EQ(glb_problems(read_bytes(dir / "scan.glb"), &parts), "");
  // The member order is checked on the raw text.
  const auto bytes = read_bytes(dir / "scan.glb");
  const std::string text(bytes.begin(), bytes.end());
  // The PLY supplies no normals, so the NORMAL attribute expected here is produced during
  // conversion.
  EXPECT_NE(text.find(R"("attributes":{"POSITION":0,"NORMAL":1,"COLOR_0":2})"), std::string::npos);
  EXPECT_FALSE(parts.json.contains("materials"));
  EXPECT_FALSE(parts.json["meshes"][0]["primitives"][0].contains("material"));
  const auto counts = load_with_tinygltf(dir / "scan.glb");
  ASSERT_TRUE(counts.loaded) << counts.error;
  EXPECT_EQ(counts.triangles, 2u);
  EXPECT_EQ(python_glb_check(dir / "scan.glb"), "ok");
  const auto ai = assimp_info(dir / "scan.glb");
  ASSERT_TRUE(ai.loaded) << ai.output;
  EXPECT_EQ(ai.faces, 2u);
  EXPECT_EQ(assimp_info(dir / "scan.glb", true).vertices, counts.vertices);
}

TEST(MeshRoute, CancelledAfterParsingWritesNothingAndNoReporterNeverCancels) {
  const fs::path dir = fresh_dir("cancel");
  write_text(dir / "a.stl", kAsciiStl);
  FlagProgress progress;
  // Set before the call, so the conversion sees the request at its first poll and must return
  // Cancelled without leaving an output file.
  progress.cancelled = true;
  auto r = convert_to_glb(dir / "a.stl", dir / "a.glb", {}, &progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled);
  EXPECT_EQ(r.error().display(), "conversion cancelled");
  EXPECT_FALSE(fs::exists(dir / "a.glb"));
  // The same input converts when no reporter is passed, which shows that the failure above came
  // from the flag and not from the file.
  EXPECT_TRUE(convert_to_glb(dir / "a.stl", dir / "a.glb", {}));
  auto missing = convert_to_glb(dir / "none.stl", dir / "n.glb", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ConvertError::Kind::Io);
}

// A hand-written OBJ: two materials over quads, one textured with a PNG beside the model.
void write_obj_fixture(const fs::path& dir) {
  // Red carries the texture. Grey has a Ke colour so that the check for dropped emission has
  // something to drop.
  write_text(
      dir / "box.mtl",
      "newmtl Red\nKd 1 0 0\nmap_Kd textures/checker.png\nnewmtl Grey\nKd 0.5 0.5 0.5\nKe 2 1 0\n");
  // Face corners are position/texture/normal indices counted from 1. Red has one quad (2
  // triangles), and Grey has a quad and a triangle (3 triangles), so the tests expect 5 in total.
  write_text(dir / "box.obj",
             "mtllib box.mtl\no Box\n"
             "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
             "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 -1\nvn 0 0 1\n"
             "usemtl Red\nf 1/1/1 4/4/1 3/3/1 2/2/1\n"
             "usemtl Grey\nf 5/1/2 6/2/2 7/3/2 8/4/2\nf 1/1/1 2/2/1 6/2/1\n");
  facilities::image::Image img;
  img.width = 2;
  img.height = 2;
  img.layout = facilities::image::Layout::Rgb8;
  // Three bytes per pixel, row by row: white, black, then black, white. That is 2 x 2 x 3 = 12
  // bytes, matching the width, height and layout set above.
  img.pixels = {255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255};
  write_bytes(dir / "textures" / "checker.png", *facilities::image::encode_png(img));
}

TEST(SceneRoute, ObjWithTwoMaterialsAndATexture) {
  const fs::path dir = fresh_dir("obj");
  write_obj_fixture(dir);
  ConvertOptions options;
  options.root = dir;
  FlagProgress progress;
  auto out = convert_to_glb(dir / "box.obj", dir / "box.glb", options, &progress);
  ASSERT_TRUE(out) << out.error().display();
  GlbParts parts;
  ASSERT_EQ(glb_problems(read_bytes(dir / "box.glb"), &parts), "");
  const auto counts = load_with_tinygltf(dir / "box.glb");
  ASSERT_TRUE(counts.loaded) << counts.error;
  // One primitive per material in use, Red and Grey.
  EXPECT_EQ(counts.primitives, 2u);
  EXPECT_EQ(counts.triangles, 2u + 3u);
  EXPECT_EQ(counts.images, 1u);
  // A lower bound, so an extra material coming from the importer does not fail the test.
  EXPECT_GE(counts.materials, 2u);
  bool textured = false;
  for (const auto& m : parts.json["materials"]) {
    if (m["pbrMetallicRoughness"].contains("baseColorTexture")) textured = true;
    // Emission from a colour alone is dropped for previews.
    EXPECT_FALSE(m.contains("emissiveFactor"));
  }
  EXPECT_TRUE(textured);
  EXPECT_EQ(parts.json["images"][0]["mimeType"], "image/png");
  // Building may be reported more than once, so only its presence is checked, while writing has to
  // be the last stage.
  bool building = false;
  for (auto [stage, f] : progress.reports) building = building || stage == kStageBuilding;
  EXPECT_TRUE(building);
  EXPECT_EQ(progress.reports.back().first, kStageWriting);
}

TEST(SceneRoute, TexturesOutsideTheRootAreNotRead) {
  const fs::path dir = fresh_dir("obj-root");
  write_obj_fixture(dir / "model");
  // The textures move out of the model directory and a symlink takes their place. The path in the
  // material library still looks local, but it resolves to a directory outside the root.
  fs::rename(dir / "model" / "textures", dir / "textures");
  fs::create_directory_symlink(dir / "textures", dir / "model" / "textures");
  ConvertOptions options;
  options.root = dir / "model";
  // A texture outside the root does not fail the conversion; the model is written without images.
  ASSERT_TRUE(convert_to_glb(dir / "model" / "box.obj", dir / "box.glb", options));
  GlbParts parts;
  ASSERT_EQ(glb_problems(read_bytes(dir / "box.glb"), &parts), "");
  EXPECT_FALSE(parts.json.contains("images"));
  // Only the root changes here. With the link's target now inside it, the image appears, which
  // ties the earlier absence to the root check.
  options.root = dir;
  ASSERT_TRUE(convert_to_glb(dir / "model" / "box.obj", dir / "box.glb", options));
  ASSERT_EQ(glb_problems(read_bytes(dir / "box.glb"), &parts), "");
  EXPECT_TRUE(parts.json.contains("images"));
}

TEST(SceneRoute, LoadFailuresAndCancellation) {
  const fs::path dir = fresh_dir("scene-fail");
  write_text(dir / "junk.fbx", "this is not a model");
  auto r = convert_to_glb(dir / "junk.fbx", dir / "j.glb", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::LoadFailed);
  EXPECT_TRUE(r.error().display().starts_with("failed to load file: "));
  write_obj_fixture(dir);
  FlagProgress progress;
  progress.cancelled = true;
  auto c = convert_to_glb(dir / "box.obj", dir / "c.glb", {}, &progress);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ConvertError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "c.glb"));
  // Only line elements, so there are no triangles to write. Either error kind is accepted, as the
  // importer may reject the file or load it without usable geometry.
  write_text(dir / "lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\nl 2 3\n");
  auto lines = convert_to_glb(dir / "lines.obj", dir / "l.glb", {});
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().kind == ConvertError::Kind::NoGeometry ||
              lines.error().kind == ConvertError::Kind::LoadFailed)
      << lines.error().display();
}

TEST(SceneRoute, CancelFromAnotherThreadEndsWithCancelledOrSuccess) {
  const fs::path dir = fresh_dir("scene-thread");
  write_obj_fixture(dir);
  // Where the flag lands differs from round to round, so both outcomes are legal; repeating gives
  // the request a chance to arrive at different points. A failure of another kind is an error.
  for (int round = 0; round < 20; ++round) {
    FlagProgress progress;
    std::thread canceller([&] { progress.cancelled = true; });
    auto r = convert_to_glb(dir / "box.obj", dir / "t.glb", {}, &progress);
    // The thread holds a reference to this round's progress, so it must finish before that object
    // is destroyed; destroying an unjoined std::thread would also terminate the program.
    canceller.join();
    if (!r) {
      EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled);
    }
  }
}

TEST(ModelStats, PerFormat) {
  const fs::path dir = fresh_dir("stats");
  // Ten facets of three corners give 30 vertices and 10 polygons.
  std::string stl = "solid s\n";
  for (int i = 0; i < 10; ++i)
    stl += "facet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n";
  write_text(dir / "Mesh.STL", stl);
  // Eight shared vertices and six quads; each quad counts as two triangles, hence 8 and 12.
  std::string cube =
      "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float "
      "z\n"
      "element face 6\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n"
      "4 0 1 2 3\n4 4 5 6 7\n4 0 1 5 4\n4 2 3 7 6\n4 1 2 6 5\n4 0 3 7 4\n";
  write_text(dir / "cube.ply", cube);
  write_text(dir / "tex" / "a.png", std::string(40, 'p'));
  // Base64 packs three bytes into four characters, so 100 characters count as 75 bytes of texture.
  const std::string data100(100, 'A');
  // Vertices are 5 + 4 = 9. Mode 5 is a triangle strip, so 5 indices make 3 triangles, and mode 0
  // is points, which add none. Texture bytes are 75 inline plus 40 for tex/a.png; "a b.png" is
  // never written and adds nothing.
  write_text(dir / "scene.gltf",
             R"({"asset":{"version":"2.0"},"accessors":[{"count":5},{"count":4}],)"
             R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":0,"mode":5},)"
             R"({"attributes":{"POSITION":1},"mode":0}]}],)"
             R"("images":[{"uri":"data:image/png;base64,)" +
                 data100 + R"("},{"uri":"tex/a.png"},{"uri":"tex/a%20b.png"}]})");
  // The primitive has no POSITION, so no vertex count can be given and the result is empty, not
  // zero.
  write_text(dir / "bad.gltf",
             R"({"asset":{"version":"2.0"},"meshes":[{"primitives":[{"attributes":{}}]}]})");
  write_text(dir / "model.usdz", "x");
  write_obj_fixture(dir / "obj");
  struct Case {
    fs::path path;
    std::optional<ModelStats> stats;
  } cases[] = {
      {dir / "Mesh.STL", ModelStats{30, 10, 0}},
      {dir / "cube.ply", ModelStats{8, 12, 0}},
      {dir / "scene.gltf", ModelStats{9, 3, 75 + 40}},
      {dir / "bad.gltf", std::nullopt},
      {dir / "model.usdz", std::nullopt},
      {dir / "missing.stl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_stats(c.path), c.stats) << c.path;
  auto obj = model_stats(dir / "obj" / "box.obj");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->polygons, 5u);
  // Texture size is the encoded file's size on disk, not the size of its decoded pixels.
  EXPECT_EQ(obj->texture_bytes, fs::file_size(dir / "obj" / "textures" / "checker.png"));
}

TEST(ModelStats, GlbAndTheTextFormAreToldApart) {
  const fs::path dir = fresh_dir("stats-glb");
  write_text(dir / "box.stl", kAsciiStl);
  ASSERT_TRUE(convert_to_glb(dir / "box.stl", dir / "box.glb", {}));
  EXPECT_EQ(model_stats(dir / "box.glb"), (ModelStats{6, 2, 0}));
  // The bytes stay a valid GLB and only the name changes: a .gltf is read as JSON text, so binary
  // content gives no stats.
  fs::copy_file(dir / "box.glb", dir / "box.gltf");
  EXPECT_EQ(model_stats(dir / "box.gltf"), std::nullopt);
}

TEST(ThumbnailTools, ConvertAndCountThroughTheExtractorInterface) {
  const fs::path dir = fresh_dir("tools");
  write_obj_fixture(dir);
  auto tools = make_model_tools();
  ASSERT_TRUE(tools->convert_to_glb(dir / "box.obj", dir / "t" / "box.glb", dir));
  EXPECT_EQ(glb_problems(read_bytes(dir / "t" / "box.glb")), "");
  auto stats = tools->model_stats(dir / "box.obj", dir);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->polygons, 5u);
  write_text(dir / "junk.fbx", "junk");
  auto failed = tools->convert_to_glb(dir / "junk.fbx", dir / "j.glb", dir);
  ASSERT_FALSE(failed);
  // This interface returns its error as plain text, which must keep the prefix that
  // ConvertError::display() gives for load failures.
  EXPECT_TRUE(failed.error().starts_with("failed to load file: ")) << failed.error();
  EXPECT_FALSE(tools->model_stats(dir / "junk.fbx", dir));
}

}  // namespace
}  // namespace qm2::convert3d
