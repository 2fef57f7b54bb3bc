/*
 * Tests the 3D model and Cineware extractors along both of their routes: a tool started once per
 * file, or a request to a warm worker pool. ToolFixture fills a tools folder with shell scripts
 * that log their arguments and copy a ready picture to the requested output. FakeTools stands in
 * for model conversion and statistics. A null pool selects the one-shot tools, and the logs then
 * show which route was taken and with what input.
 */
#include "qm2-file-metadata/extractors/three_d.hpp"

#include <sys/stat.h>

#include "extractor_support.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;

namespace {

// Replaces the model library: conversion succeeds or fails by a flag, and the statistics are fixed
// numbers that a test can find again in the metadata.
struct FakeTools : fm::ModelTools {
  bool convert_ok = true;
  std::vector<std::string> converted;
  std::vector<std::filesystem::path> roots;
  std::expected<void, std::string> convert_to_glb(const std::filesystem::path& in,
                                                  const std::filesystem::path& out,
                                                  const std::filesystem::path& root) override {
    roots.push_back(root);
    // Recorded before the flag is checked, so failed conversions appear in the list too.
    converted.push_back(in.filename().string());
    if (!convert_ok) return std::unexpected("file contains no triangle geometry");
    std::ofstream(out) << "glb";
    return {};
  }
  std::optional<fm::ModelStats> model_stats(const std::filesystem::path&,
                                            const std::filesystem::path&) override {
    return fm::ModelStats{12, 8, 4096};
  }
};

struct ToolFixture {
  testing_support::TempDir dir{"tools"};
  // Built from dir, which must stay declared above it, since members are initialised in the order
  // of their declaration.
  std::filesystem::path tools = dir / "tools";
  std::filesystem::path picture = dir / "picture.png";
  std::shared_ptr<FakeTools> model = std::make_shared<FakeTools>();

  ToolFixture() {
    std::filesystem::create_directories(tools);
    // 40 * 20 pixels at three bytes each make 2400.
    write_file(picture, *img::encode_png(img::Image{40, 20, img::Layout::Rgb8,
                                                    std::vector<std::uint8_t>(2400, 77)}));
    // Writes one argument per line, overwriting the last run's log. The loop then picks out the
    // --output= argument and strips that prefix to learn where the picture goes.
    script("f3d", "printf '%s\\n' \"$@\" > \"" + (dir / "f3d.log").string() +
                      "\"\nfor a in \"$@\"; do case \"$a\" in --output=*) cp \"" +
                      picture.string() + "\" \"${a#--output=}\";; esac; done");
    // The output path is the third argument here, after the "cineware" word and the input.
    script("qm-thumb-worker", "printf '%s\\n' \"$@\" > \"" + (dir / "cineware.log").string() +
                                  "\"\ncp \"" + picture.string() + "\" \"$3\"");
  }
  // Calling it again with the same name replaces the tool, which a test uses to get one that does
  // nothing.
  void script(const std::string& name, const std::string& body) {
    std::ofstream(tools / name) << "#!/bin/sh\n" << body << "\n";
    ::chmod((tools / name).c_str(), 0755);
  }
  // A log that was never written reads as an empty list, which is how tests show that a tool did
  // not run.
  std::vector<std::string> log(const std::string& name) {
    std::ifstream in(dir / name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

}  // namespace

TEST(ThreeD, TheOneShotToolRendersConvertedOrOriginalInput) {
  ToolFixture f;
  fm::ThreeDThumbnailExtractor extractor(f.tools, nullptr, f.model);
  auto r = extractor.extract(Bytes{'g', 'l', 't', 'f'}, 256, "GLTF", "");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->thumbnail->width, 40u);
  EXPECT_EQ(r->metadata->dump(), R"({"polygons":12,"vertices":8,"texture_bytes":4096})");
  auto args = f.log("f3d.log");
  // The converted file comes first, and without an environment picture there are 12 arguments.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_TRUE(args[0].ends_with("/converted.glb")) << args[0];
  EXPECT_TRUE(args[1].starts_with("--output=") && args[1].ends_with("/thumbnail.png"));
  EXPECT_EQ(args[2], "--resolution=256,256");
  EXPECT_EQ(args[11], "--camera-elevation-angle=20");

  // A failed conversion is not an error: the original file is given to the renderer instead.
  f.model->convert_ok = false;
  ASSERT_TRUE(extractor.extract(Bytes{'x'}, 256, "fbx", ""));
  EXPECT_TRUE(f.log("f3d.log")[0].ends_with("/input.fbx"));
  ASSERT_TRUE(extractor.extract(Bytes{'x'}, 256, "stl", ""));
  EXPECT_TRUE(f.log("f3d.log")[0].ends_with("/input.stl"));
  // The .stl is absent because that type goes to the renderer without a conversion attempt. The
  // extension keeps its letter case here.
  EXPECT_EQ(f.model->converted, (std::vector<std::string>{"input.GLTF", "input.fbx"}));

  // The file's mere presence in the tools folder adds the thirteenth argument.
  std::ofstream(f.tools / "venice_sunset_1k.hdr") << "#?RADIANCE";
  ASSERT_TRUE(extractor.extract(Bytes{'x'}, 128, "ply", ""));
  args = f.log("f3d.log");
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[12], "--hdri-file=" + (f.tools / "venice_sunset_1k.hdr").string());
}

TEST(ThreeD, ATrialWithoutAnImageAndAMissingTool) {
  ToolFixture f;
  // Exits with success but writes no picture, so the missing output has to be noticed.
  f.script("f3d", "exit 0");
  fm::ThreeDThumbnailExtractor extractor(f.tools, nullptr, f.model);
  auto r = extractor.extract(Bytes{'x'}, 256, "stl", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("extraction failed: f3d produced no output at "))
      << r.error().display();
  // The folder does not exist, so the error must name the full path of the tool that was looked
  // for.
  fm::ThreeDThumbnailExtractor missing(f.dir / "nowhere", nullptr, f.model);
  auto m = missing.extract(Bytes{'x'}, 256, "stl", "");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().display(),
            "extraction failed: tool not found: " + (f.dir / "nowhere" / "f3d").string());
}

TEST(ThreeD, AWarmWorkerRendersWhenThePoolExists) {
  ToolFixture f;
  ::setenv("QM_FAKE_WORKER_IMAGE", f.picture.c_str(), 1);
  ::setenv("QM_FAKE_WORKER_LOG", (f.dir / "requests.log").c_str(), 1);
  // The variables above must be set before a worker starts, because a process receives its
  // environment at launch.
  fm::WorkerPoolOptions options;
  options.executable = QM_FAKE_THUMB_WORKER;
  options.start_reaper = false;
  auto pool = std::make_shared<fm::ThumbWorkerPool>(options);
  fm::ThreeDThumbnailExtractor three_d(f.tools, pool, f.model);
  auto warm = three_d.extract(Bytes{'x'}, 256, "stl", "");
  ASSERT_TRUE(warm.has_value()) << warm.error().display();
  fm::CinewareThumbnailExtractor cineware(f.tools, pool);
  ASSERT_TRUE(cineware.extract(Bytes{'x'}, 200, "c4d", ""));
  ::unsetenv("QM_FAKE_WORKER_IMAGE");
  ::unsetenv("QM_FAKE_WORKER_LOG");
  // Both one-shot logs are empty, so the pictures came from the worker.
  EXPECT_TRUE(f.log("f3d.log").empty());
  EXPECT_TRUE(f.log("cineware.log").empty());
  const auto requests = f.log("requests.log");
  ASSERT_EQ(requests.size(), 2u);
  // The tools folder holds no .hdr file, so the request must not mention one.
  EXPECT_FALSE(requests[0].find("\"hdri\"") != std::string::npos);
  EXPECT_TRUE(requests[1].starts_with("{\"kind\":\"cineware\",\"src\":\"")) << requests[1];
  // Both extractors share the pool, and the second request carries id 2.
  EXPECT_TRUE(requests[1].ends_with("/output.png\",\"size\":200,\"id\":2}")) << requests[1];
}

TEST(Cineware, TheOneShotCommandLine) {
  ToolFixture f;
  fm::CinewareThumbnailExtractor cineware(f.tools, nullptr);
  auto r = cineware.extract(Bytes{'c'}, 300, "C4D", "");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->metadata.has_value());
  auto args = f.log("cineware.log");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "cineware");
  // The extension was given as "C4D" and is lower-cased in the input's name.
  EXPECT_TRUE(args[1].ends_with("/input.c4d"));
  EXPECT_TRUE(args[2].ends_with("/output.png"));
  EXPECT_EQ(args[3], "--size");
  EXPECT_EQ(args[4], "300");
}
