#pragma once

#include <functional>
#include <memory>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

struct ExtractorSetOptions {
  // One information line each for the optional extractors' registration.
  std::function<void(std::string_view)> log;
};

// The registry filled in the fixed registration order with the extractors built so far:
// images, SVG drawings, OpenEXR and Radiance HDR, layered images, embedded PNG previews,
// Blender previews, FreeCAD projects, audio and the desktop thumbnailers. The media-properties
// metadata extractor is absent here, which start-up reports with the "not staged" line.
std::shared_ptr<core::ExtractorRegistry> build_extractor_registry(
    const ExtractorSetOptions& options = {});

}  // namespace qm2::file_metadata
