/*
 * Carries triangles from the STL and PLY readers to the code that turns them into a glTF mesh.
 * Both readers work on the complete file content in memory and return either a mesh or a
 * ConvertError.
 */
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qm2-convert3d/convert_error.hpp"

namespace qm2::convert3d {

// A plain triangle list from a mesh-only format.
struct SimpleMesh {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;  // one per position
  std::vector<std::uint32_t> indices;         // three per triangle
  // When set, written as the four-component COLOR_0 attribute beside the positions.
  std::optional<std::vector<std::array<float, 4>>> colors;
};

void push_flat_triangle(SimpleMesh& mesh, const std::array<float, 3>& a,
                        const std::array<float, 3>& b, const std::array<float, 3>& c,
                        const std::array<float, 3>& normal);

std::expected<SimpleMesh, ConvertError> read_stl(std::span<const std::uint8_t> content);
std::expected<SimpleMesh, ConvertError> read_ply(std::span<const std::uint8_t> content);

}  // namespace qm2::convert3d
