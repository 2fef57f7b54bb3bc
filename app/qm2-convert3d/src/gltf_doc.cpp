/*
 * Builds the parts of a glTF 2.0 document. Payload bytes are appended to one shared binary buffer,
 * while JSON records describing them are appended to lists, and the index returned for a record is
 * how other records refer to it. Vertex data, indices and images go through add_buffer_view; the
 * numeric ones then get an accessor that gives the bytes a type and count. build_root_json comes
 * last, because it takes the lists and the buffer length as they stand at that moment.
 */
#include "qm2-convert3d/gltf_doc.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qm2::convert3d {

// Floats and indices are copied byte for byte from memory, and glTF requires little-endian data,
// so a big-endian host would write swapped values.
static_assert(std::endian::native == std::endian::little,
              "the writer lays out little-endian data directly");

// Five bytes grow to eight; a size that is already a multiple of four, zero included, stays as it
// is.
void pad_to_four(std::vector<std::uint8_t>& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

std::uint32_t add_buffer_view(GltfDocument& doc, std::span<const std::uint8_t> bytes,
                              bool with_target, std::uint32_t target) {
  // Padding goes in before the new bytes so that each view starts on a four-byte boundary, as
  // float and 32-bit components need. It is not counted in any byteLength: after a 6-byte view at
  // 0, the next one starts at 8.
  pad_to_four(doc.bin);
  const std::uint64_t offset = doc.bin.size();
  doc.bin.insert(doc.bin.end(), bytes.begin(), bytes.end());
  Json view = {{"buffer", 0},
               {"byteOffset", offset},
               {"byteLength", static_cast<std::uint64_t>(bytes.size())}};
  // Images pass no target, and then the key is left out rather than written as 0.
  if (with_target) view["target"] = target;
  doc.buffer_views.push_back(std::move(view));
  return static_cast<std::uint32_t>(doc.buffer_views.size() - 1);
}

// The count is in elements, not components or bytes. Bounds are written only when the caller
// supplies them.
std::uint32_t add_accessor(GltfDocument& doc, std::uint32_t view, std::uint32_t component_type,
                           std::uint64_t count, const std::string& type, std::optional<Json> min,
                           std::optional<Json> max) {
  Json accessor = {
      {"bufferView", view}, {"componentType", component_type}, {"count", count}, {"type", type}};
  if (min) accessor["min"] = std::move(*min);
  if (max) accessor["max"] = std::move(*max);
  doc.accessors.push_back(std::move(accessor));
  return static_cast<std::uint32_t>(doc.accessors.size() - 1);
}

std::uint32_t add_float_accessor(GltfDocument& doc, std::span<const float> values,
                                 std::size_t components, const std::string& type, bool with_min_max,
                                 bool with_target) {
  if (components == 0 || values.size() % components != 0) {
    // Callers always pass whole elements.
    std::abort();
  }
  // Twelve floats with three components make four elements.
  const std::size_t count = values.size() / components;
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  const std::uint32_t view = add_buffer_view(doc, bytes, with_target, kTargetArrayBuffer);
  std::optional<Json> min, max;
  // Without elements the bounds would stay infinite, which JSON cannot express, so they are left
  // out.
  if (with_min_max && count > 0) {
    std::vector<double> lo(components, std::numeric_limits<double>::infinity());
    std::vector<double> hi(components, -std::numeric_limits<double>::infinity());
    for (std::size_t e = 0; e < count; ++e) {
      for (std::size_t c = 0; c < components; ++c) {
        const double v = values[e * components + c];
        if (v < lo[c] || std::isnan(lo[c])) lo[c] = v;
        if (v > hi[c] || std::isnan(hi[c])) hi[c] = v;
      }
    }
    min = Json::array();
    max = Json::array();
    for (std::size_t c = 0; c < components; ++c) {
      min->push_back(lo[c]);
      max->push_back(hi[c]);
    }
  }
  return add_accessor(doc, view, kComponentFloat, count, type, std::move(min), std::move(max));
}

// Picks the component width from the largest index: a mesh that reaches index 70000 takes four
// bytes per index, a small one takes two. An empty list counts as largest 0 and so uses the narrow
// form.
std::uint32_t add_index_accessor(GltfDocument& doc, std::span<const std::uint32_t> indices) {
  std::uint32_t largest = 0;
  for (auto i : indices) largest = i > largest ? i : largest;
  std::vector<std::uint8_t> bytes;
  std::uint32_t component = kComponentU16;
  if (largest < 65536) {
    bytes.resize(indices.size() * 2);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(indices[i]);
      std::memcpy(bytes.data() + i * 2, &v, 2);
    }
  } else {
    component = kComponentU32;
    bytes.resize(indices.size() * 4);
    std::memcpy(bytes.data(), indices.data(), bytes.size());
  }
  const std::uint32_t view = add_buffer_view(doc, bytes, true, kTargetElementArrayBuffer);
  return add_accessor(doc, view, component, indices.size(), "SCALAR", std::nullopt, std::nullopt);
}

std::uint32_t add_image(GltfDocument& doc, std::span<const std::uint8_t> bytes,
                        const std::string& mime_type) {
  const std::uint32_t view = add_buffer_view(doc, bytes, false, 0);
  doc.images.push_back(Json{{"bufferView", view}, {"mimeType", mime_type}});
  return static_cast<std::uint32_t>(doc.images.size() - 1);
}

// The glTF schema does not allow empty top-level arrays, so an empty list leaves its key out.
void put_array_if_any(Json& root, const char* name, const std::vector<Json>& list) {
  if (list.empty()) return;
  Json array = Json::array();
  for (const auto& item : list) array.push_back(item);
  root[name] = std::move(array);
}

Json build_root_json(const GltfDocument& doc) {
  Json root = Json::object();
  root["asset"] = Json{{"version", "2.0"}, {"generator", "qm2-convert3d 0.1.0"}};
  root["scene"] = 0;
  // The scene object is written even without nodes, because "scene": 0 above must refer to an
  // existing entry.
  Json scene = Json::object();
  if (!doc.scene_nodes.empty()) scene["nodes"] = doc.scene_nodes;
  root["scenes"] = Json::array({scene});
  put_array_if_any(root, "nodes", doc.nodes);
  put_array_if_any(root, "meshes", doc.meshes);
  put_array_if_any(root, "accessors", doc.accessors);
  put_array_if_any(root, "bufferViews", doc.buffer_views);
  put_array_if_any(root, "materials", doc.materials);
  put_array_if_any(root, "images", doc.images);
  put_array_if_any(root, "samplers", doc.samplers);
  put_array_if_any(root, "textures", doc.textures);
  put_array_if_any(root, "skins", doc.skins);
  put_array_if_any(root, "animations", doc.animations);
  // The length is read here, so nothing may be added to doc.bin between this call and writing the
  // file.
  if (!doc.bin.empty())
    root["buffers"] =
        Json::array({Json{{"byteLength", static_cast<std::uint64_t>(doc.bin.size())}}});
  if (!doc.extensions_used.empty()) root["extensionsUsed"] = doc.extensions_used;
  return root;
}

}  // namespace qm2::convert3d
