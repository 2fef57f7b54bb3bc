#pragma once

// Independent readers for what the converter writes: a structural check of the container and
// the glTF JSON, and a load through tinygltf.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm2::convert3d::testing {

struct GlbParts {
  nlohmann::ordered_json json;
  std::vector<std::uint8_t> bin;
};

// Empty string when the file is sound: header and chunk lengths, padding, bufferViews inside
// the BIN chunk and 4-byte aligned, accessors inside their views, POSITION min/max equal to
// the data, indices in range.
std::string glb_problems(const std::vector<std::uint8_t>& bytes, GlbParts* parts = nullptr);

struct TinyCounts {
  bool loaded = false;
  std::string error;
  std::size_t meshes = 0, primitives = 0, materials = 0, images = 0, animations = 0, skins = 0,
              nodes = 0;
  std::uint64_t vertices = 0, triangles = 0;
};
TinyCounts load_with_tinygltf(const std::filesystem::path& glb);

// The values of an accessor as doubles, element after element (components in order); float and
// unsigned integer component types.
std::vector<double> accessor_values(const GlbParts& parts, std::size_t accessor);

// What `assimp info` reports for a file (its own import, triangulated and with equal vertices
// joined; `raw`: as read); loaded false when it failed.
struct AssimpCounts {
  bool loaded = false;
  std::string output;
  std::uint64_t meshes = 0, vertices = 0, faces = 0, materials = 0, animations = 0;
};
AssimpCounts assimp_info(const std::filesystem::path& file, bool raw = false);

// The independent checker script's verdict: "ok", or its list of problems.
std::string python_glb_check(const std::filesystem::path& glb);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace qm2::convert3d::testing
