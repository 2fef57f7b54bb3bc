#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qm2-convert3d/convert_error.hpp"
#include "qm2-convert3d/progress.hpp"

namespace qm2::convert3d {

struct ConvertOptions {
  std::optional<std::string> animation;
  bool all_animations = false;
  bool with_materials = true;
  // Referenced files (buffers, images, textures, material libraries) are read only when they
  // resolve, links followed, to regular files inside this folder; without it, inside the
  // model's own folder.
  std::optional<std::filesystem::path> root;
};

struct ConvertOutput {
  std::vector<std::string> animations;
  std::chrono::nanoseconds load_time{0};
  std::chrono::nanoseconds build_time{0};
  std::chrono::nanoseconds write_time{0};
};

enum class MeshFormat { Stl, Ply, Other };

MeshFormat classify_mesh_extension(const std::filesystem::path& path);

std::expected<ConvertOutput, ConvertError> convert_to_glb(const std::filesystem::path& input,
                                                          const std::filesystem::path& output,
                                                          const ConvertOptions& options,
                                                          ConvertProgress* progress = nullptr);

}  // namespace qm2::convert3d
