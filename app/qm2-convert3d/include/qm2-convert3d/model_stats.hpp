#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace qm2::convert3d {

struct ModelStats {
  std::uint64_t vertices = 0;
  std::uint64_t polygons = 0;
  std::uint64_t texture_bytes = 0;
  bool operator==(const ModelStats&) const = default;
};

// Vertex, triangle and texture-byte counts of a 3D file; absent for unhandled extensions and
// after any failure. Referenced files are read and counted only when they resolve inside
// `root` (the model's own folder when absent).
std::optional<ModelStats> model_stats(
    const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& root = std::nullopt);
std::optional<ModelStats> simple_mesh_stats(const std::filesystem::path& path);
// Counts of a GLB held in memory; external image files count nothing.
std::optional<ModelStats> gltf_stats_from_bytes(std::span<const std::uint8_t> bytes);
std::expected<std::uint64_t, std::error_code> file_size_of(const std::filesystem::path& path);

}  // namespace qm2::convert3d
