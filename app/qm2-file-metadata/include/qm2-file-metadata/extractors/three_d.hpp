#pragma once

#include <filesystem>
#include <memory>

#include "qm2-file-metadata/model_tools.hpp"
#include "qm2-file-metadata/worker_pool.hpp"

namespace qm2::file_metadata {

// Thumbnails of 3D models drawn by a warm worker of the pool, else by the one-shot "f3d"
// tool of the 3D tool folder; glTF, FBX and OBJ models are converted to GLB first. Metadata:
// {"polygons", "vertices", "texture_bytes"} when the model's counts can be read.
class ThreeDThumbnailExtractor final : public core::Extractor {
 public:
  ThreeDThumbnailExtractor(std::filesystem::path tool_dir, std::shared_ptr<ThumbWorkerPool> pool,
                           std::shared_ptr<ModelTools> tools)
      : tool_dir_(std::move(tool_dir)), pool_(std::move(pool)), tools_(std::move(tools)) {}
  std::vector<std::string> extensions() const override {
    return {"obj", "fbx",  "glb", "gltf", "usd", "usda", "usdc", "usdz", "stl",
            "ply", "step", "stp", "iges", "abc", "3ds",  "dae",  "3mf",  "dxf"};
  }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;

 private:
  std::filesystem::path tool_dir_;
  std::shared_ptr<ThumbWorkerPool> pool_;
  std::shared_ptr<ModelTools> tools_;
};

// Cinema 4D scenes drawn by the worker's "cineware" job, else by its one-shot command line.
class CinewareThumbnailExtractor final : public core::Extractor {
 public:
  CinewareThumbnailExtractor(std::filesystem::path tool_dir, std::shared_ptr<ThumbWorkerPool> pool)
      : tool_dir_(std::move(tool_dir)), pool_(std::move(pool)) {}
  std::vector<std::string> extensions() const override { return {"c4d"}; }
  core::ExtractResult<core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                std::uint32_t max_size, std::string_view extension,
                                                std::string_view path) const override;

 private:
  std::filesystem::path tool_dir_;
  std::shared_ptr<ThumbWorkerPool> pool_;
};

}  // namespace qm2::file_metadata
