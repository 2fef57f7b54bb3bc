/*
 * Declares the texture and material step of the scene conversion: the caller sets base_dir and
 * access of one TextureCache, then passes it with the document to convert_material, which fills
 * the cache's two maps on the way.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit.hpp"
#include "qm2-convert3d/glb.hpp"
#include "qm2-convert3d/gltf_doc.hpp"

namespace qm2::convert3d {

// Texture state of one scene conversion: each texture is looked at once, each picture stored once.
struct TextureCache {
  std::filesystem::path base_dir;
  FileAccess access;
  // From texture element id to whether it loaded and its image index; the index means something
  // only when the flag is true.
  std::unordered_map<std::uint32_t, std::pair<bool, std::uint32_t>> by_texture;
  // From the hash of a picture's source bytes to its image index.
  std::unordered_map<std::uint64_t, std::uint32_t> by_content;
};

// The transform is set only when it differs from identity.
struct TextureRef {
  std::uint32_t index = 0;
  std::optional<Json> transform;
};

std::optional<std::vector<std::uint8_t>> load_texture_bytes(const std::filesystem::path& base_dir,
                                                            const kit::Texture& texture,
                                                            const FileAccess& access);
std::optional<TextureRef> resolve_texture(GltfDocument& doc, TextureCache& cache,
                                          const kit::Texture& texture);
Json texture_info(GltfDocument& doc, const TextureRef& ref);
std::uint32_t add_sampler(GltfDocument& doc, std::uint32_t wrap_s, std::uint32_t wrap_t);
std::uint32_t add_texture(GltfDocument& doc, std::uint32_t image, std::uint32_t sampler);
void use_extension(GltfDocument& doc, const std::string& name);
Json convert_material(GltfDocument& doc, TextureCache& cache, const kit::Scene& scene,
                      const kit::Material& material);

}  // namespace qm2::convert3d
