/*
 * Holds a glTF document while it is being built: JSON entries in separate lists, and the raw bytes
 * they refer to in one buffer. The add_* functions take the document by reference and return an
 * index that later entries use to point at what was added. When the document is complete,
 * build_root_json makes the root object from it, and that JSON goes with `bin` to write_glb.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm2::convert3d {

using Json = nlohmann::ordered_json;

// Component types and buffer view targets are numbers fixed by the glTF standard and end up in the
// file, so they can't be renumbered.
inline constexpr std::uint32_t kComponentFloat = 5126;
inline constexpr std::uint32_t kComponentU16 = 5123;
inline constexpr std::uint32_t kComponentU32 = 5125;
inline constexpr std::uint32_t kTargetArrayBuffer = 34962;
inline constexpr std::uint32_t kTargetElementArrayBuffer = 34963;

// The in-memory glTF document the converters fill; `bin` becomes buffer 0. Indices handed
// out stay valid: lists are only appended to.
struct GltfDocument {
  std::vector<std::uint8_t> bin;
  // Indices into `nodes`, which in turn refer to `meshes` by index.
  std::vector<std::uint32_t> scene_nodes;
  std::vector<Json> nodes;
  std::vector<Json> meshes;
  std::vector<Json> buffer_views;
  std::vector<Json> accessors;
  std::vector<Json> materials;
  std::vector<Json> images;
  std::vector<Json> samplers;
  std::vector<Json> textures;
  std::vector<Json> skins;
  std::vector<Json> animations;
  std::vector<std::string> extensions_used;
};

void pad_to_four(std::vector<std::uint8_t>& bytes);
std::uint32_t add_buffer_view(GltfDocument& doc, std::span<const std::uint8_t> bytes,
                              bool with_target, std::uint32_t target);
std::uint32_t add_accessor(GltfDocument& doc, std::uint32_t view, std::uint32_t component_type,
                           std::uint64_t count, const std::string& type, std::optional<Json> min,
                           std::optional<Json> max);
std::uint32_t add_float_accessor(GltfDocument& doc, std::span<const float> values,
                                 std::size_t components, const std::string& type, bool with_min_max,
                                 bool with_target);
std::uint32_t add_index_accessor(GltfDocument& doc, std::span<const std::uint32_t> indices);
std::uint32_t add_image(GltfDocument& doc, std::span<const std::uint8_t> bytes,
                        const std::string& mime_type);
void put_array_if_any(Json& root, const char* name, const std::vector<Json>& list);
Json build_root_json(const GltfDocument& doc);

}  // namespace qm2::convert3d
