#pragma once

#include <functional>
#include <memory>

#include "qm2-core/file_metadata.hpp"
#include "qm2-file-metadata/model_tools.hpp"
#include "qm2-file-metadata/worker_pool.hpp"

namespace qm2::file_metadata {

struct ExtractorSetOptions {
  // One information line each for the optional extractors' registration.
  std::function<void(std::string_view)> log;
  // The 3D tool folder ("f3d", the worker executable, the environment map); without it the
  // 3D and Cinema 4D extractors are not registered.
  std::optional<std::filesystem::path> tool_dir;
  // The warm worker pool (absent when the worker executable is missing) and the 3D preview
  // conversion's model tools (the converter's own when absent).
  std::shared_ptr<ThumbWorkerPool> pool;
  std::shared_ptr<ModelTools> model_tools;
};

// The registry filled in the fixed registration order with the extractors built so far:
// images, SVG drawings, OpenEXR and Radiance HDR, layered images, Sketch and CorelDRAW
// previews, embedded PNG previews,
// Blender previews, FreeCAD projects, audio, Clip Studio previews and the desktop thumbnailers. The
// media-properties metadata extractor is absent here, which start-up reports with the "not staged"
// line.
std::shared_ptr<core::ExtractorRegistry> build_extractor_registry(
    const ExtractorSetOptions& options = {});

}  // namespace qm2::file_metadata
