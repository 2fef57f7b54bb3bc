// The 3D thumbnail extractor from the registry the extractor set builds, with our converter
// and statistics behind it and the stand-in thumbnail worker drawing the picture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "facilities/image/image.hpp"
#include "glb_check.hpp"
#include "qm2-convert3d/model_stats.hpp"
#include "qm2-file-metadata/extractor_set.hpp"

namespace qm2::convert3d {
namespace {
namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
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

TEST(ThumbnailExtractor, ConvertsCountsAndHasTheWorkerDrawTheGlb) {
  WorkerEnv env;
  fm::WorkerPoolOptions pool_options;
  pool_options.executable = QM_FAKE_THUMB_WORKER;
  pool_options.start_reaper = false;
  fm::ExtractorSetOptions options;
  options.tool_dir = env.dir / "tools";
  options.pool = std::make_shared<fm::ThumbWorkerPool>(pool_options);
  const auto registry = fm::build_extractor_registry(options);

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

}  // namespace
}  // namespace qm2::convert3d
