/*
 * Turns one kit material into a glTF material object and appends the images, samplers and textures
 * it needs to the document. convert_material picks a source map for a slot, with the pbr group
 * ahead of the fbx group, and sends it through resolve_texture, which loads the bytes, stores the
 * picture and gives back a texture index. Roughness and metalness take another path: both are
 * decoded to gray and packed into one new PNG. The TextureCache carries image indices from one
 * material to the next, so a cache must stay with the GltfDocument it was first used with.
 */
#include "materials.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "facilities/image/image.hpp"

namespace qm2::convert3d {
namespace fs = std::filesystem;
namespace img = facilities::image;

namespace {

// 64-bit FNV-1a. The result is the key of TextureCache::by_content, so the cache can recognise a
// picture without keeping its bytes.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// On POSIX a backslash is an ordinary character, so "tex\wood.png" would be one file name; as
// "tex/wood.png" it splits into folder and file.
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// NaN is passed through so that number() can write it as null; without the early return
// std::max(0.0, NaN) would turn it into 0.
double clamp01(double x) {
  if (std::isnan(x)) return x;
  return std::min(1.0, std::max(0.0, x));
}

// JSON has no infinity or NaN, so such values become null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Null means the map has no usable texture: it is disabled, unset, or its index lies outside the
// scene's list. Callers rely on that to move on to the next source. The pointer is into
// scene.textures and lives as long as that vector is unchanged.
const kit::Texture* texture_of(const kit::Scene& scene, const kit::MaterialMap& map) {
  if (!map.texture_enabled || !map.texture || *map.texture >= scene.textures.size()) return nullptr;
  return &scene.textures[*map.texture];
}

// A missing texture, unreadable bytes and a failed decode all end in nullopt, which
// convert_material treats as a channel without a map.
std::optional<img::Image> load_gray(const TextureCache& cache, const kit::Texture* texture) {
  if (!texture) return std::nullopt;
  auto bytes = load_texture_bytes(cache.base_dir, *texture, cache.access);
  if (!bytes) return std::nullopt;
  auto decoded = img::decode(*bytes);
  if (!decoded) return std::nullopt;
  img::Image rgba = img::to_rgba8(*decoded);
  img::Image gray;
  gray.width = rgba.width;
  gray.height = rgba.height;
  gray.layout = img::Layout::Gray8;
  gray.pixels.resize(std::size_t{rgba.width} * rgba.height);
  // The RGBA8 form gives a fixed step of 4 bytes per pixel. The luma weights add up to 1, so the
  // result stays within 0..255: pure red (255, 0, 0) gives 76.245, stored as 76, and alpha is
  // ignored.
  for (std::size_t i = 0; i < gray.pixels.size(); ++i) {
    const auto* p = &rgba.pixels[i * 4];
    gray.pixels[i] =
        static_cast<std::uint8_t>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
  }
  return gray;
}

// These are the glTF codes for REPEAT and CLAMP_TO_EDGE.
std::uint32_t wrap_number(kit::Wrap w) { return w == kit::Wrap::Repeat ? 10497 : 33071; }

}  // namespace

// Embedded bytes win over files. Otherwise the candidates are tried from the most exact path to
// the loosest guess, and the first one that can be read is returned.
std::optional<std::vector<std::uint8_t>> load_texture_bytes(const fs::path& base_dir,
                                                            const kit::Texture& texture,
                                                            const FileAccess& access) {
  if (!texture.content.empty()) return texture.content;
  std::vector<fs::path> candidates;
  if (!texture.absolute_filename.empty()) candidates.emplace_back(texture.absolute_filename);
  std::string relative;
  if (!texture.relative_filename.empty()) {
    relative = slashes(texture.relative_filename);
    candidates.push_back(base_dir / relative);
  }
  // Only the last path component is kept, so a texture recorded as "C:\art\wood.png" is still
  // found as wood.png beside the model or in a textures folder. Both spellings of the folder are
  // tried because file systems may tell case apart.
  std::string file = fs::path(slashes(texture.filename)).filename().string();
  if (file.empty() && !relative.empty()) file = fs::path(relative).filename().string();
  if (!file.empty()) {
    candidates.push_back(base_dir / file);
    candidates.push_back(base_dir / "textures" / file);
    candidates.push_back(base_dir / "Textures" / file);
  }
  for (const auto& c : candidates) {
    // Each candidate goes through read_confined, so names taken from the model file are bound by
    // `access`. A refusal is no error here; the next candidate gets its turn.
    auto bytes = read_confined(c, access);
    if (bytes) return std::move(*bytes);
  }
  return std::nullopt;
}

// Reuses an equal sampler if there is one. wrap_number gives two codes per axis, so at most four
// combinations arise from it and a linear search is enough.
std::uint32_t add_sampler(GltfDocument& doc, std::uint32_t wrap_s, std::uint32_t wrap_t) {
  Json s = {{"wrapS", wrap_s}, {"wrapT", wrap_t}};
  for (std::size_t i = 0; i < doc.samplers.size(); ++i) {
    if (doc.samplers[i] == s) return static_cast<std::uint32_t>(i);
  }
  doc.samplers.push_back(std::move(s));
  return static_cast<std::uint32_t>(doc.samplers.size() - 1);
}

// A glTF texture is a pair of image and sampler: one picture used with two wrap settings gives two
// textures that share one image.
std::uint32_t add_texture(GltfDocument& doc, std::uint32_t image, std::uint32_t sampler) {
  Json t = {{"source", image}, {"sampler", sampler}};
  for (std::size_t i = 0; i < doc.textures.size(); ++i) {
    if (doc.textures[i] == t) return static_cast<std::uint32_t>(i);
  }
  doc.textures.push_back(std::move(t));
  return static_cast<std::uint32_t>(doc.textures.size() - 1);
}

// glTF wants each extension in use listed once in the document, so the name is added at its first
// use.
void use_extension(GltfDocument& doc, const std::string& name) {
  if (std::find(doc.extensions_used.begin(), doc.extensions_used.end(), name) ==
      doc.extensions_used.end()) {
    doc.extensions_used.push_back(name);
  }
}

// Returns nullopt if the picture cannot be loaded or stored. The image is looked up by element id,
// then by content hash, and only then added; sampler and UV transform are worked out on each call,
// as they belong to the texture record and not to the picture.
std::optional<TextureRef> resolve_texture(GltfDocument& doc, TextureCache& cache,
                                          const kit::Texture& texture) {
  bool loaded = false;
  std::uint32_t image = 0;
  if (auto it = cache.by_texture.find(texture.element_id); it != cache.by_texture.end()) {
    loaded = it->second.first;
    image = it->second.second;
  } else {
    if (auto bytes = load_texture_bytes(cache.base_dir, texture, cache.access)) {
      // Two texture records with different ids but the same bytes end up with the same image
      // index.
      const std::uint64_t hash = fnv1a(*bytes);
      if (auto c = cache.by_content.find(hash); c != cache.by_content.end()) {
        loaded = true;
        image = c->second;
      } else {
        const auto& b = *bytes;
        std::optional<std::pair<std::vector<std::uint8_t>, std::string>> stored;
        // PNG and JPEG are told by their leading bytes, not by file name, and stored unchanged,
        // since glTF accepts both. Other formats must be decoded and written again as PNG.
        if (b.size() >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) {
          stored.emplace(b, "image/png");
        } else if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) {
          stored.emplace(b, "image/jpeg");
        } else if (auto decoded = img::decode(b)) {
          // Float layouts are brought down to 8 bits per channel before the PNG encoder gets them;
          // other layouts go in as decoded.
          img::Image eight =
              decoded->layout == img::Layout::Rgb32F || decoded->layout == img::Layout::Rgba32F
                  ? img::to_rgba8(*decoded)
                  : std::move(*decoded);
          if (auto png = img::encode_png(eight)) stored.emplace(std::move(*png), "image/png");
        }
        if (stored) {
          image = add_image(doc, stored->first, stored->second);
          cache.by_content[hash] = image;
          loaded = true;
        }
      }
    }
    // Failures are remembered too, so a missing file is searched for once and not again for each
    // material that names it.
    cache.by_texture[texture.element_id] = {loaded, image};
  }
  if (!loaded) return std::nullopt;
  TextureRef ref;
  const auto sampler = add_sampler(doc, wrap_number(texture.wrap_u), wrap_number(texture.wrap_v));
  ref.index = add_texture(doc, image, sampler);
  if (texture.has_uv_transform) {
    const auto& t = texture.uv_transform;
    const auto& q = t.rotation;
    // Takes the angle about Z out of the quaternion, in radians. For (0, 0, 0.7071, 0.7071) this
    // is atan2(1, 0), a quarter turn.
    const double theta =
        std::atan2(2 * (q[0] * q[1] + q[3] * q[2]), 1 - 2 * (q[1] * q[1] + q[2] * q[2]));
    // A transform this close to identity is left out, which keeps the document from needing the
    // extension for nothing.
    const bool identity = std::fabs(t.translation[0]) < 1e-9 && std::fabs(theta) < 1e-9 &&
                          std::fabs(t.translation[1]) < 1e-9 && std::fabs(t.scale[0] - 1) < 1e-9 &&
                          std::fabs(t.scale[1] - 1) < 1e-9;
    if (!identity) {
      ref.transform = Json{{"offset", {number(t.translation[0]), number(t.translation[1])}},
                           {"rotation", number(theta)},
                           {"scale", {number(t.scale[0]), number(t.scale[1])}}};
    }
  }
  return ref;
}

Json texture_info(GltfDocument& doc, const TextureRef& ref) {
  Json info = {{"index", ref.index}};
  if (ref.transform) {
    use_extension(doc, "KHR_texture_transform");
    info["extensions"] = Json{{"KHR_texture_transform", *ref.transform}};
  }
  return info;
}

// Returns the object without adding it to doc.materials; that is left to the caller. Values and
// textures are chosen separately, so a colour may come from the pbr group while its texture comes
// from the fbx group.
Json convert_material(GltfDocument& doc, TextureCache& cache, const kit::Scene& scene,
                      const kit::Material& mat) {
  Json m = Json::object();
  if (!mat.name.empty()) m["name"] = mat.name;
  const auto& pbr = mat.pbr;
  const auto& fbx = mat.fbx;
  auto resolve = [&](const kit::Texture* t) -> std::optional<Json> {
    if (!t) return std::nullopt;
    auto ref = resolve_texture(doc, cache, *t);
    if (!ref) return std::nullopt;
    return texture_info(doc, *ref);
  };

  const double w = pbr.base_factor.has_value ? pbr.base_factor.value_real : 1.0;
  kit::Vec3 c{0.8, 0.8, 0.8};
  if (pbr.base_color.has_value) {
    c = pbr.base_color.value_vec3;
  } else if (fbx.diffuse_color.has_value) {
    c = fbx.diffuse_color.value_vec3;
  }
  // The factor is applied before clamping: a colour of 1.5 with factor 0.5 gives 0.75, where
  // clamping first would give 0.5.
  for (auto& x : c) x = clamp01(x * w);
  const double a = pbr.opacity.has_value ? clamp01(pbr.opacity.value_real) : 1.0;
  if (a < 1) m["alphaMode"] = "BLEND";
  Json p = Json::object();
  p["baseColorFactor"] = {number(c[0]), number(c[1]), number(c[2]), number(a)};
  const kit::Texture* base = texture_of(scene, pbr.base_color);
  if (!base) base = texture_of(scene, fbx.diffuse_color);
  if (auto info = resolve(base)) {
    p["baseColorTexture"] = *info;
    // glTF multiplies the texture by the factor, so the 0.8 fallback would darken a texture that
    // came without a colour; white leaves it as it is.
    if (!pbr.base_color.has_value && !fbx.diffuse_color.has_value)
      p["baseColorFactor"] = {1.0, 1.0, 1.0, number(a)};
  }
  // Written even when there is no value, because glTF takes a missing metallicFactor as 1.
  p["metallicFactor"] = number(pbr.metalness.has_value ? clamp01(pbr.metalness.value_real) : 0.0);
  double r = 0.8;
  if (pbr.roughness.has_value) {
    r = mat.features.roughness_as_glossiness ? clamp01(1 - pbr.roughness.value_real)
                                             : clamp01(pbr.roughness.value_real);
  } else if (fbx.specular_exponent.has_value) {
    double e = fbx.specular_exponent.value_real;
    if (std::isnan(e)) e = 0;
    // Maps a specular exponent to roughness: 0 gives sqrt(2/2) = 1, and 30 gives sqrt(2/32) =
    // 0.25. NaN and negative exponents count as 0.
    r = std::min(1.0, std::sqrt(2 / (std::max(e, 0.0) + 2)));
  }
  p["roughnessFactor"] = number(r);

  // Metallic-roughness image: G roughness, B metalness.
  const kit::Texture* rt = texture_of(scene, pbr.roughness);
  // A map in the roughness slot is inverted only under the feature flag; one taken from the
  // glossiness slot below is inverted in any case.
  bool invert = rt && mat.features.roughness_as_glossiness;
  if (!rt) {
    rt = texture_of(scene, pbr.glossiness);
    invert = rt != nullptr;
  }
  const kit::Texture* mt = texture_of(scene, pbr.metalness);
  if (rt || mt) {
    auto rough = load_gray(cache, rt);
    auto metal = load_gray(cache, mt);
    if (rough || metal) {
      // The packed image takes the larger width and the larger height: maps of 1024x512 and
      // 512x1024 give 1024x1024.
      std::uint32_t W = 1, H = 1;
      for (const auto* g : {&rough, &metal}) {
        if (*g) {
          W = std::max(W, (*g)->width);
          H = std::max(H, (*g)->height);
        }
      }
      // The packing loop uses one index for both maps, so both must have the same size. A map that
      // cannot be resized is dropped and its channel is treated as absent.
      auto fit = [&](std::optional<img::Image>& g) {
        if (g && (g->width != W || g->height != H)) {
          auto resized = img::resize(*g, W, H, img::Filter::Triangle);
          if (resized) {
            g = std::move(*resized);
          } else {
            g.reset();
          }
        }
      };
      fit(rough);
      fit(metal);
      img::Image out;
      out.width = W;
      out.height = H;
      out.layout = img::Layout::Rgb8;
      out.pixels.resize(std::size_t{W} * H * 3);
      for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
        std::uint8_t g = rough ? rough->pixels[i] : 255;
        // XOR with 255 equals 255 - g, so a glossiness of 200 becomes a roughness of 55.
        if (invert) g ^= 255;
        out.pixels[i * 3] = 255;
        out.pixels[i * 3 + 1] = g;
        // A channel without a map is filled with 255, which reads as 1.0 and leaves metallicFactor
        // to decide alone.
        out.pixels[i * 3 + 2] = metal ? metal->pixels[i] : 255;
      }
      if (auto png = img::encode_png(out)) {
        const auto image = add_image(doc, *png, "image/png");
        // One texture has one sampler, so the roughness map's wrap settings win when both maps
        // exist.
        const kit::Texture* wrap_from = rt ? rt : mt;
        const auto sampler =
            add_sampler(doc, wrap_number(wrap_from->wrap_u), wrap_number(wrap_from->wrap_v));
        p["metallicRoughnessTexture"] = Json{{"index", add_texture(doc, image, sampler)}};
        // The factor multiplies the map, so a channel that has a map gets 1.0; the other keeps its
        // scalar.
        if (rough) p["roughnessFactor"] = 1.0;
        if (metal) p["metallicFactor"] = 1.0;
      }
    }
  }
  m["pbrMetallicRoughness"] = std::move(p);

  const kit::Texture* normal = texture_of(scene, pbr.normal_map);
  if (!normal) normal = texture_of(scene, fbx.normal_map);
  if (!normal) normal = texture_of(scene, fbx.bump);
  if (auto info = resolve(normal)) {
    const double s = pbr.normal_map.has_value    ? pbr.normal_map.value_real
                     : fbx.bump_factor.has_value ? fbx.bump_factor.value_real
                                                 : 1.0;
    // 1 is the glTF default for the normal scale and is not written.
    if (std::fabs(s - 1) > 1e-6) (*info)["scale"] = s;
    m["normalTexture"] = *info;
  }
  if (auto info = resolve(texture_of(scene, pbr.ambient_occlusion))) m["occlusionTexture"] = *info;

  double f = 0.0;
  if (pbr.emission_factor.has_value) {
    f = pbr.emission_factor.value_real;
  } else if (fbx.emission_factor.has_value) {
    f = fbx.emission_factor.value_real;
  } else if (pbr.emission_color.has_value || fbx.emission_color.has_value) {
    // A colour without any factor counts at full strength; with neither colour nor factor f stays
    // 0.
    f = 1.0;
  }
  kit::Vec3 e{0, 0, 0};
  if (pbr.emission_color.has_value) {
    e = pbr.emission_color.value_vec3;
  } else if (fbx.emission_color.has_value) {
    e = fbx.emission_color.value_vec3;
  }
  double peak = 0;
  for (auto& x : e) {
    x *= f;
    if (x > peak) peak = x;
  }
  if (peak > 0) {
    // emissiveFactor must stay within 0..1, so the excess goes into the strength extension: colour
    // (1, 0.5, 0) with factor 4 gives (4, 2, 0), stored as (1, 0.5, 0) with strength 4.
    if (peak > 1) {
      for (auto& x : e) x /= peak;
      use_extension(doc, "KHR_materials_emissive_strength");
      m["extensions"] =
          Json{{"KHR_materials_emissive_strength", {{"emissiveStrength", number(peak)}}}};
    }
    m["emissiveFactor"] = {number(e[0]), number(e[1]), number(e[2])};
  }
  const kit::Texture* emissive = texture_of(scene, pbr.emission_color);
  if (!emissive) emissive = texture_of(scene, fbx.emission_color);
  if (auto info = resolve(emissive)) {
    m["emissiveTexture"] = *info;
    // The glTF default factor is black and would hide the texture, so white is written when no
    // emission value is above zero.
    if (peak <= 0) m["emissiveFactor"] = {1.0, 1.0, 1.0};
  }
  if (mat.features.double_sided) m["doubleSided"] = true;
  return m;
}

}  // namespace qm2::convert3d
