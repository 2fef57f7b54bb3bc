/*
 * Checks which file extensions get a thumbnail or metadata extractor, depending on the tool
 * folders given to register_extractors. Each test passes a log sink, then asks the returned
 * registry by extension and compares the logged messages, whose number and order matter.
 */
#include "desktop/extractor_registration.hpp"

#include <gtest/gtest.h>

#include <testing/temp_dir.hpp>

namespace {

struct Logged {
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // The returned function writes into this object, so Logged must outlive its use and must not be
  // moved meanwhile.
  desktop::RegistrationLog sink() {
    return [this](const std::string& m, const nlohmann::json& f) { events.emplace_back(m, f); };
  }
};

TEST(ExtractorRegistration, BuiltInFamiliesWithoutToolFolders) {
  Logged log;
  auto registry = desktop::register_extractors(std::nullopt, std::nullopt, log.sink());
  for (auto ext : {"png", "cr2", "svg", "exr", "psd", "sketch", "cdr", "afdesign", "blend", "dwg",
                   "fcstd", "schdoc", "wav", "clip", "zbr", "dasset"})
    EXPECT_NE(registry->thumbnail_extractor_for(ext), nullptr) << ext;
  // No 3D toolchain: none of the worker-based extractors.
  for (auto ext : {"obj", "glb", "spine", "c4d"})
    EXPECT_EQ(registry->thumbnail_extractor_for(ext), nullptr) << ext;
  EXPECT_EQ(registry->metadata_extractor_for("mp4"), nullptr);
  // One message in all: the absent media library is reported, the absent 3D tools are not.
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].first, "MediaInfo library not staged; media file properties limited");
}

TEST(ExtractorRegistration, ToolFolderWithoutWorkerStillMapsTheModelFormats) {
  testing_support::TempDir dir;
  Logged log;
  // The first folder exists but is empty, and the second is not even created. The model formats
  // are mapped because a folder was given, without a worker being found in it.
  auto registry = desktop::register_extractors(dir.path(), dir / "mediainfo", log.sink());
  for (auto ext : {"obj", "fbx", "glb", "usdz", "stl", "dxf", "spine", "c4d"})
    EXPECT_NE(registry->thumbnail_extractor_for(ext), nullptr) << ext;
  // One extractor per family, shared by its extensions.
  EXPECT_EQ(registry->thumbnail_extractor_for("obj"), registry->thumbnail_extractor_for("stl"));
  EXPECT_EQ(registry->thumbnail_extractor_for("png"), registry->thumbnail_extractor_for("jpeg"));
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].first,
            "3D + Cineware thumbnail extractors enabled (shared warm worker pool)");
  EXPECT_EQ(log.events[0].second["dir"], dir.path().string());
  // The media-information folder holds no library: nothing registered, and said so.
  EXPECT_EQ(log.events[1].first, "MediaInfo metadata extractor registered");
  EXPECT_EQ(log.events[1].second["loaded"], false);
  EXPECT_EQ(registry->metadata_extractor_for("mov"), nullptr);
}

}  // namespace
