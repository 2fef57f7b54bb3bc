#pragma once

#include <expected>
#include <filesystem>

#include "qm2-convert3d/convert.hpp"
#include "qm2-convert3d/gltf_doc.hpp"

namespace qm2::convert3d {

// "QM2 Preview Default": the material of primitives that have no usable one.
Json default_material();

// The common writing tail: cancellation check, one writing report, root JSON, GLB, file.
std::expected<ConvertOutput, ConvertError> write_document(const GltfDocument& doc,
                                                          const std::filesystem::path& output,
                                                          ConvertProgress* progress,
                                                          ConvertOutput out);

// Scene formats (FBX, OBJ and the rest) through the scene kit.
std::expected<ConvertOutput, ConvertError> convert_scene_file(const std::filesystem::path& input,
                                                              const std::filesystem::path& output,
                                                              const ConvertOptions& options,
                                                              ConvertProgress* progress);

}  // namespace qm2::convert3d
