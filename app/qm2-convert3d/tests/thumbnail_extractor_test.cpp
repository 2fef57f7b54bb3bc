// The 3D thumbnail extractor from the registry the extractor set builds, with our converter
// and statistics behind it and the stand-in thumbnail worker drawing the picture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "facilities/image/image.hpp"
#include "glb_check.hpp"
#include "qm2-convert3d/model_stats.hpp"
#include "qm2-file-metadata/extractor_set.hpp"

namespace qm2::convert3d {
namespace {
namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
namespace core = qm2::core;
using namespace qm2::convert3d::testing;

const fs::path kData = QM_TEST_DATA_DIR;

struct WorkerEnv {
  fs::path dir = fresh_dir("thumb-e2e");
  fs::path picture = dir / "drawn.png";
  fs::path given = dir / "given";
  WorkerEnv() {
    facilities::image::Image img;
    img.width = 32;
    img.height = 16;
    img.layout = facilities::image::Layout::Rgb8;
    img.pixels.assign(32 * 16 * 3, 90);
    write_bytes(picture, *facilities::image::encode_png(img));
    ::setenv("QM_FAKE_WORKER_IMAGE", picture.c_str(), 1);
    ::setenv("QM_FAKE_WORKER_SRC_COPY", given.c_str(), 1);
  }
  ~WorkerEnv() {
    ::unsetenv("QM_FAKE_WORKER_IMAGE");
    ::unsetenv("QM_FAKE_WORKER_SRC_COPY");
  }
};

// The extractor set with our converter behind it and the stand-in worker drawing.
std::shared_ptr<const qm2::core::ExtractorRegistry> registry_with_worker(const WorkerEnv& env) {
  fm::WorkerPoolOptions pool_options;
  pool_options.executable = QM_FAKE_THUMB_WORKER;
  pool_options.start_reaper = false;
  fm::ExtractorSetOptions options;
  options.tool_dir = env.dir / "tools";
  options.pool = std::make_shared<fm::ThumbWorkerPool>(pool_options);
  return fm::build_extractor_registry(options);
}

TEST(ThumbnailExtractor, ConvertsCountsAndHasTheWorkerDrawTheGlb) {
  WorkerEnv env;
  const auto registry = registry_with_worker(env);

  struct Case {
    const char* file;
    std::uint64_t triangles;
  } cases[] = {{"rig.fbx", 28}, {"boxes.obj", 12}, {"textured_relative.fbx", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path model = kData / c.file;
    const auto extension = model.extension().string().substr(1);
    auto extractor = registry->thumbnail_extractor_for(extension);
    ASSERT_TRUE(extractor);
    const auto bytes = read_bytes(model);
    auto r = extractor->extract(bytes, 128, extension, model.string());
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->thumbnail);
    EXPECT_EQ(r->thumbnail->width, 32u);  // the drawn picture, never enlarged
    // The worker was handed the converted GLB, a sound one with the model's triangles.
    GlbParts parts;
    ASSERT_EQ(glb_problems(read_bytes(env.given), &parts), "");
    const auto tiny = load_with_tinygltf(env.given);
    ASSERT_TRUE(tiny.loaded) << tiny.error;
    EXPECT_EQ(tiny.triangles, c.triangles);
    // The counts are the statistics of the model file itself.
    const auto stats = model_stats(model);
    ASSERT_TRUE(stats);
    ASSERT_TRUE(r->metadata);
    EXPECT_EQ((*r->metadata)["polygons"], stats->polygons);
    EXPECT_EQ((*r->metadata)["vertices"], stats->vertices);
    EXPECT_EQ((*r->metadata)["texture_bytes"], stats->texture_bytes);
  }
  // The textures beside the model are counted and packed into what the worker draws.
  auto textured = registry->thumbnail_extractor_for("fbx")->extract(
      read_bytes(kData / "textured_relative.fbx"), 64, "fbx",
      (kData / "textured_relative.fbx").string());
  ASSERT_TRUE(textured);
  EXPECT_GT((*textured->metadata)["texture_bytes"].get<std::uint64_t>(), 0u);
  GlbParts parts;
  ASSERT_EQ(glb_problems(read_bytes(env.given), &parts), "");
  EXPECT_EQ(parts.json["images"].size(), 3u);

  // A file the converter refuses is drawn as it is, without counts.
  write_text(env.dir / "junk.fbx", "not a model");
  auto junk = registry->thumbnail_extractor_for("fbx")->extract(
      read_bytes(env.dir / "junk.fbx"), 64, "fbx", (env.dir / "junk.fbx").string());
  ASSERT_TRUE(junk) << junk.error().display();
  EXPECT_FALSE(junk->metadata);
  EXPECT_EQ(read_bytes(env.given), read_bytes(env.dir / "junk.fbx"));
}

// A model of a project, its references pointing out of the project in every way a file can,
// converted through the thumbnail extractor as the cache runs it: nothing outside the project
// reaches the GLB the worker draws; what lies inside the project (above the model's own folder
// too) does.
struct EscapeFixture {
  WorkerEnv env;
  fs::path project = env.dir / "project";
  fs::path models = project / "models";
  fs::path secret = env.dir / "secret.bin";
  fs::path secret_png = env.dir / "x.png";
  std::vector<std::uint8_t> secret_bytes;
  std::vector<std::uint8_t> secret_png_bytes;
  std::vector<std::uint8_t> inside_bytes;
  std::shared_ptr<const core::ExtractorRegistry> registry;

  EscapeFixture() {
    fs::create_directories(models);
    fs::create_directories(project / ".git");
    for (int i = 0; i < 36; ++i) secret_bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    write_bytes(secret, secret_bytes);
    facilities::image::Image img;
    img.width = 3;
    img.height = 3;
    img.layout = facilities::image::Layout::Rgb8;
    for (int i = 0; i < 27; ++i) img.pixels.push_back(static_cast<std::uint8_t>(17 * i + 5));
    secret_png_bytes = *facilities::image::encode_png(img);
    write_bytes(secret_png, secret_png_bytes);
    for (int i = 0; i < 36; ++i) inside_bytes.push_back(static_cast<std::uint8_t>(0x30 + i));
    write_bytes(project / "inside.bin", inside_bytes);
    fs::create_symlink(secret, models / "link.bin");
    registry = registry_with_worker(env);
  }
  // Extracts `model` and returns what the worker was handed to draw.
  std::vector<std::uint8_t> drawn(const fs::path& model) {
    const auto extension = model.extension().string().substr(1);
    auto r = registry->thumbnail_extractor_for(extension)->extract(read_bytes(model), 64, extension,
                                                                   model.string());
    EXPECT_TRUE(r) << r.error().display();
    return read_bytes(env.given);
  }
};

bool holds(const std::vector<std::uint8_t>& hay, const std::vector<std::uint8_t>& needle) {
  return !needle.empty() &&
         std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// One triangle whose positions come from buffer 0 at `buffer_uri`, textured by `image_uri`.
std::string triangle_gltf(const std::string& buffer_uri, std::size_t buffer_bytes,
                          const std::string& image_uri) {
  nlohmann::ordered_json j = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"material", 0}}}}}}},
      {"materials", {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}}},
      {"textures", {{{"source", 0}}}},
      {"images", {{{"uri", image_uri}}}},
      {"buffers", {{{"uri", buffer_uri}, {"byteLength", buffer_bytes}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}}}},
      {"accessors",
       {{{"bufferView", 0},
         {"componentType", 5126},
         {"count", 3},
         {"type", "VEC3"},
         {"min", {0, 0, 0}},
         {"max", {1, 1, 1}}}}},
  };
  return j.dump();
}

TEST(ThumbnailExtractor, ReferencesOutsideTheProjectAreNeverRead) {
  EscapeFixture f;
  std::string hostname;
  {
    std::ifstream in("/etc/hostname", std::ios::binary);
    hostname.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string secret_abs = f.secret.string();
  const std::string png_abs = f.secret_png.string();
  struct Case {
    const char* what;
    std::string buffer;
    std::string image;
  } cases[] = {
      {"parent steps", "../../secret.bin", "../../x.png"},
      {"absolute paths", secret_abs, png_abs},
      {"percent-escaped steps", "..%2F..%2Fsecret.bin", "..%2F..%2Fx.png"},
      {"a link out of the folder", "link.bin", "../../x.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(f.models / "m.gltf", triangle_gltf(c.buffer, f.secret_bytes.size(), c.image));
    const auto given = f.drawn(f.models / "m.gltf");
    EXPECT_FALSE(holds(given, f.secret_bytes));
    EXPECT_FALSE(holds(given, f.secret_png_bytes));
  }
  if (!hostname.empty()) {
    SCOPED_TRACE("a system file");
    write_text(f.models / "m.gltf", triangle_gltf("/etc/hostname", hostname.size(), png_abs));
    const auto given = f.drawn(f.models / "m.gltf");
    EXPECT_FALSE(holds(given, std::vector<std::uint8_t>(hostname.begin(), hostname.end())));
  }
  // Inside the project, above the model's folder: packed.
  write_bytes(f.project / "inside.png", f.secret_png_bytes);
  write_text(f.models / "m.gltf",
             triangle_gltf("../inside.bin", f.inside_bytes.size(), "../inside.png"));
  const auto packed = f.drawn(f.models / "m.gltf");
  EXPECT_TRUE(holds(packed, f.inside_bytes));
  EXPECT_TRUE(holds(packed, f.secret_png_bytes));
}

TEST(ThumbnailExtractor, ObjMaterialLibrariesAndTexturesOutsideTheProjectAreNeverRead) {
  EscapeFixture f;
  const std::string triangle =
      "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl m\n"
      "f 1/1 2/2 3/3\n";
  write_text(f.env.dir / "x.mtl", "newmtl m\nKd 1 0 0\nmap_Kd " + f.secret_png.string() + "\n");
  write_text(f.models / "out.obj", "mtllib ../../x.mtl\n" + triangle);
  EXPECT_FALSE(holds(f.drawn(f.models / "out.obj"), f.secret_png_bytes));
  // A library of the folder itself naming a texture by an absolute path out of the project.
  write_text(f.models / "in.mtl", "newmtl m\nKd 1 0 0\nmap_Kd " + f.secret_png.string() + "\n");
  write_text(f.models / "in.obj", "mtllib in.mtl\n" + triangle);
  EXPECT_FALSE(holds(f.drawn(f.models / "in.obj"), f.secret_png_bytes));
  // The same texture inside the project is packed.
  write_bytes(f.project / "x.png", f.secret_png_bytes);
  write_text(f.models / "in.mtl",
             "newmtl m\nKd 1 0 0\nmap_Kd " + (f.project / "x.png").string() + "\n");
  EXPECT_TRUE(holds(f.drawn(f.models / "in.obj"), f.secret_png_bytes));
}

}  // namespace
}  // namespace qm2::convert3d
