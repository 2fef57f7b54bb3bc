#pragma once

#include <filesystem>
#include <optional>

#include "qm2-convert3d/model_stats.hpp"

namespace qm2::convert3d {

// Counts of a scene file loaded through the scene kit with the converter's load options;
// referenced files are read and counted only inside `root`.
std::optional<ModelStats> scene_stats(const std::filesystem::path& path,
                                      const std::filesystem::path& root);

}  // namespace qm2::convert3d
