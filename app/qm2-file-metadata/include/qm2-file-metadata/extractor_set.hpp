#pragma once

#include <functional>
#include <memory>

#include "qm2-core/file_metadata.hpp"
#include "qm2-file-metadata/extractors/spine_export.hpp"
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
  // The media-information library to load (kSystemMediaInfoLibrary for the system's); without
  // it, or when it does not load, the metadata table stays empty.
  std::optional<std::string> mediainfo_library;
  // Where the Spine editor is found, and its limits.
  SpineExportOptions spine;
};

// The registry filled in the fixed registration order: images, camera RAW, SVG drawings,
// OpenEXR and Radiance HDR, layered images, Sketch and CorelDRAW previews, embedded PNG
// previews, Blender previews, DWG, FreeCAD projects, schematics, audio, structured-storage
// previews, Clip Studio, ZBrush, engine packages and the desktop thumbnailers; with a tool
// folder the 3D, Spine and Cinema 4D extractors; with a loadable media-information library
// the metadata extractor.
std::shared_ptr<core::ExtractorRegistry> build_extractor_registry(
    const ExtractorSetOptions& options = {});

}  // namespace qm2::file_metadata
