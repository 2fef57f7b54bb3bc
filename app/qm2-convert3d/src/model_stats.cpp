/*
 * Counts the vertices and triangles of a model and adds up the bytes of its textures, without
 * converting it. model_stats picks the reader by file extension: fbx and obj go to scene_stats,
 * stl and ply to simple_mesh_stats, gltf and glb to the JSON walk in gltf_stats. A model that
 * cannot be read or parsed gives nullopt, while an external texture that cannot be found just adds
 * nothing.
 */
#include "qm2-convert3d/model_stats.hpp"

#include <cstring>
#include <fstream>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-convert3d/convert.hpp"
#include "qm2-convert3d/glb.hpp"
#include "qm2-convert3d/simple_mesh.hpp"
#include "scene_stats.hpp"

namespace qm2::convert3d {
namespace fs = std::filesystem;

namespace {

// A name that starts with its only dot, such as ".glb", has no extension, while "model." gives an
// empty one that matches no format. Only ASCII letters are lowered, so the locale plays no part.
std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!facilities::text::is_valid_utf8(ext)) return std::nullopt;
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Negative, fractional and non-numeric indices are refused before the lookup, so accessors is
// indexed only within its size.
std::optional<std::uint64_t> count_of(const Json& accessors, const Json& index) {
  if (!index.is_number_unsigned()) return std::nullopt;
  const auto i = index.get<std::uint64_t>();
  if (i >= accessors.size()) return std::nullopt;
  const Json& a = accessors[i];
  if (!a.is_object()) return std::nullopt;
  auto c = a.find("count");
  if (c == a.end() || !c->is_number_unsigned()) return std::nullopt;
  return c->get<std::uint64_t>();
}

// Our own reading of the few glTF members the counts need; a document whose primitives lack
// POSITION or name accessors or views that do not exist is invalid.
std::optional<ModelStats> gltf_stats(const Json& root, const std::optional<fs::path>& folder,
                                     const FileAccess& access = {}) {
  if (!root.is_object()) return std::nullopt;
  // Static, because member() returns a reference that must outlive the call when the array is
  // missing.
  static const Json empty = Json::array();
  auto member = [&](const char* name) -> const Json& {
    auto it = root.find(name);
    return it != root.end() && it->is_array() ? *it : empty;
  };
  const Json& accessors = member("accessors");
  const Json& views = member("bufferViews");
  ModelStats stats;
  for (const auto& mesh : member("meshes")) {
    if (!mesh.is_object()) return std::nullopt;
    auto prims = mesh.find("primitives");
    if (prims == mesh.end() || !prims->is_array()) return std::nullopt;
    for (const auto& prim : *prims) {
      if (!prim.is_object()) return std::nullopt;
      auto attrs = prim.find("attributes");
      if (attrs == prim.end() || !attrs->is_object()) return std::nullopt;
      auto position = attrs->find("POSITION");
      if (position == attrs->end()) return std::nullopt;
      auto c = count_of(accessors, *position);
      if (!c) return std::nullopt;
      // The number of elements drawn: the index count if there are indices, otherwise the vertex
      // count.
      std::uint64_t d = *c;
      if (auto idx = prim.find("indices"); idx != prim.end()) {
        auto n = count_of(accessors, *idx);
        if (!n) return std::nullopt;
        d = *n;
      }
      // A primitive without a mode is a triangle list. 36 indices in mode 4 make 12 triangles; 10
      // in a strip or fan (5 or 6) make 8. Points and lines add vertices but no polygons.
      std::uint64_t mode = 4;
      if (auto m = prim.find("mode"); m != prim.end()) {
        if (!m->is_number_unsigned()) return std::nullopt;
        mode = m->get<std::uint64_t>();
      }
      std::uint64_t triangles = 0;
      if (mode == 4) {
        triangles = d / 3;
      } else if (mode == 5 || mode == 6) {
        triangles = d < 2 ? 0 : d - 2;
      }
      stats.vertices += *c;
      stats.polygons += triangles;
    }
  }
  for (const auto& image : member("images")) {
    if (!image.is_object()) continue;
    if (auto view = image.find("bufferView"); view != image.end()) {
      if (!view->is_number_unsigned() || view->get<std::uint64_t>() >= views.size())
        return std::nullopt;
      const Json& v = views[view->get<std::uint64_t>()];
      if (v.is_object()) {
        if (auto len = v.find("byteLength"); len != v.end() && len->is_number_unsigned()) {
          stats.texture_bytes += len->get<std::uint64_t>();
        }
      }
      continue;
    }
    auto uri = image.find("uri");
    if (uri == image.end() || !uri->is_string()) continue;
    const std::string& text = uri->get_ref<const std::string&>();
    if (const auto at = text.find("base64,"); at != std::string::npos) {
      const std::size_t e = at + 7;
      // Four base64 characters carry three bytes, so 1000 characters count as 750. This is an
      // estimate that takes no account of padding; 7 above is the length of "base64,".
      stats.texture_bytes += (text.size() - e) / 4 * 3;
    } else if (folder) {
      // Without a folder, as when only bytes were given, external images add nothing. With one,
      // the file counts only if resolve_confined accepts its path.
      if (auto resolved = resolve_confined(*folder / text, access)) {
        if (auto size = file_size_of(*resolved)) stats.texture_bytes += *size;
      }
    }
  }
  return stats;
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Copies the bytes because the position may be unaligned for a direct read. The caller must have
// checked that four bytes are there.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

// Reports failure as an error code instead of an exception.
std::expected<std::uint64_t, std::error_code> file_size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  return static_cast<std::uint64_t>(size);
}

// Takes both forms of glTF. A binary container has a 12-byte header and an 8-byte chunk header, so
// its JSON starts at byte 20; without the magic the whole input is parsed as text.
std::optional<ModelStats> gltf_stats_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0) {
    if (bytes.size() < 20) return std::nullopt;
    const std::uint32_t length = u32_at(bytes, 8);
    const std::uint32_t json_length = u32_at(bytes, 12);
    // The size is at least 20 at this point, so the subtraction cannot wrap, whereas adding 20 to
    // json_length could overflow 32 bits.
    if (length > bytes.size() || std::memcmp(bytes.data() + 16, "JSON", 4) != 0 ||
        json_length > bytes.size() - 20) {
      return std::nullopt;
    }
    auto root = parse_json({reinterpret_cast<const char*>(bytes.data()) + 20, json_length});
    if (!root) return std::nullopt;
    return gltf_stats(*root, std::nullopt);
  }
  auto root = parse_json({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!root) return std::nullopt;
  return gltf_stats(*root, std::nullopt);
}

std::optional<ModelStats> simple_mesh_stats(const fs::path& path) {
  const MeshFormat format = classify_mesh_extension(path);
  if (format == MeshFormat::Other) return std::nullopt;
  auto content = read_file_whole(path);
  if (!content) return std::nullopt;
  auto mesh = format == MeshFormat::Stl ? read_stl(*content) : read_ply(*content);
  if (!mesh) return std::nullopt;
  // These formats are counted with zero texture bytes.
  return ModelStats{mesh->positions.size(), mesh->indices.size() / 3, 0};
}

// The root bounds which external files may be counted; without a given one the result of
// model_folder is used.
std::optional<ModelStats> model_stats(const fs::path& path,
                                      const std::optional<fs::path>& given_root) {
  const fs::path root = given_root ? *given_root : model_folder(path);
  const auto ext = lower_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "fbx" || *ext == "obj") return scene_stats(path, root);
  if (*ext == "stl" || *ext == "ply") return simple_mesh_stats(path);
  if (*ext == "gltf" || *ext == "glb") {
    auto content = read_file_whole(path);
    if (!content) return std::nullopt;
    if (*ext == "glb") return gltf_stats_from_bytes(*content);
    // The text form only: a binary container named .gltf is refused.
    auto parsed = parse_json({reinterpret_cast<const char*>(content->data()), content->size()});
    if (!parsed) return std::nullopt;
    // A bare file name has no parent path, so image names are then resolved against the current
    // folder.
    return gltf_stats(*parsed, path.has_parent_path() ? path.parent_path() : fs::path("."),
                      FileAccess{root});
  }
  return std::nullopt;
}

}  // namespace qm2::convert3d
