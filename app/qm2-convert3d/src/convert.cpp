/*
 * Picks a route by the input's extension and ends with a GLB at the output path. A .gltf file is
 * repacked with its references by pack_gltf, STL and PLY are read into a SimpleMesh and built into
 * a GltfDocument here, and other inputs go to convert_scene_file. The simple mesh route finishes
 * in write_document, which serializes the document, lays out the GLB and writes it. Errors travel
 * back unchanged as ConvertError, and timings are gathered in ConvertOutput along the way.
 */
#include "qm2-convert3d/convert.hpp"

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-convert3d/glb.hpp"
#include "qm2-convert3d/gltf_doc.hpp"
#include "qm2-convert3d/simple_mesh.hpp"
#include "scene_route.hpp"

namespace qm2::convert3d {
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The text after the last dot of the final component, when there is one.
std::optional<std::string> extension_of(const fs::path& path) {
  // A leading dot marks a hidden name, so ".stl" has no extension, and ".." needs its own test
  // because its last dot is at 1. "a.b.PLY" gives "PLY" with its case kept, and "a." gives an
  // empty string rather than nothing.
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!facilities::text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// Views a list of float arrays as one run of floats without copying, so the list must outlive the
// span and not be resized meanwhile. Ten positions of three floats give a span of 30.
std::span<const float> flat(const auto& list) {
  using Elem = typename std::decay_t<decltype(list)>::value_type;
  return {reinterpret_cast<const float*>(list.data()),
          list.size() * (sizeof(Elem) / sizeof(float))};
}

// Expects an empty document: the mesh, node and material indices below are written as a literal 0,
// which holds only while each list gets its first entry here.
void fill_simple_mesh(GltfDocument& doc, const SimpleMesh& mesh, const std::string& name,
                      bool with_materials) {
  // Only positions ask for min and max, which glTF requires for POSITION accessors.
  const auto pos = add_float_accessor(doc, flat(mesh.positions), 3, "VEC3", true, true);
  const auto nrm = add_float_accessor(doc, flat(mesh.normals), 3, "VEC3", false, true);
  std::optional<std::uint32_t> col;
  if (mesh.colors) col = add_float_accessor(doc, flat(*mesh.colors), 4, "VEC4", false, true);
  const auto idx = add_index_accessor(doc, mesh.indices);
  Json attributes = {{"POSITION", pos}, {"NORMAL", nrm}};
  if (col) attributes["COLOR_0"] = *col;
  Json primitive = {{"attributes", attributes}, {"indices", idx}};
  if (with_materials) {
    doc.materials.push_back(default_material());
    primitive["material"] = 0;
  }
  doc.meshes.push_back(Json{{"name", name}, {"primitives", Json::array({primitive})}});
  doc.nodes.push_back(Json{{"name", name}, {"mesh", 0}});
  doc.scene_nodes.push_back(0);
}

}  // namespace

// Double-sided, so triangles stay visible whichever way their winding faces.
Json default_material() {
  return Json{{"name", "QM2 Preview Default"},
              {"pbrMetallicRoughness",
               {{"baseColorFactor", {0.6, 0.6, 0.64, 1.0}},
                {"metallicFactor", 0.0},
                {"roughnessFactor", 0.55}}},
              {"doubleSided", true}};
}

MeshFormat classify_mesh_extension(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return MeshFormat::Other;
  const std::string e = lower_ascii(*ext);
  if (e == "stl") return MeshFormat::Stl;
  if (e == "ply") return MeshFormat::Ply;
  return MeshFormat::Other;
}

// Takes the output record by value so that the load and build times already in it are kept, and
// adds the write time. Cancellation is checked once at the start, before anything reaches the
// disk.
std::expected<ConvertOutput, ConvertError> write_document(const GltfDocument& doc,
                                                          const fs::path& output,
                                                          ConvertProgress* progress,
                                                          ConvertOutput out) {
  if (progress && progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
  const auto start = Steady::now();
  if (progress) progress->report(kStageWriting, 0.0f);
  const std::string json = facilities::json::dump_lossy(build_root_json(doc));
  auto glb = write_glb(json, doc.bin);
  if (!glb) return std::unexpected(glb.error());
  if (auto w = write_file_whole(output, *glb); !w) return std::unexpected(w.error());
  out.write_time = Steady::now() - start;
  return out;
}

std::expected<ConvertOutput, ConvertError> convert_to_glb(const fs::path& input,
                                                          const fs::path& output,
                                                          const ConvertOptions& given,
                                                          ConvertProgress* progress) {
  // Referenced files come from inside a root, the model's own folder when none is named.
  ConvertOptions options = given;
  // Settled before the routes split, so the packer and the scene route both get a root and neither
  // runs with unrestricted file access.
  if (!options.root) options.root = model_folder(input);
  ConvertOutput out;
  const auto ext = extension_of(input);
  // Compared without regard to ASCII case, so "Model.GLTF" is packed too. This route counts
  // reading, packing and writing together as load time and leaves the other two times at zero.
  if (ext && ext->size() == 4 && lower_ascii(*ext) == "gltf") {
    const auto start = Steady::now();
    auto names = pack_gltf(input, output, progress, FileAccess{options.root});
    if (!names) return std::unexpected(names.error());
    out.animations = std::move(*names);
    out.load_time = Steady::now() - start;
    return out;
  }
  const MeshFormat format = classify_mesh_extension(input);
  if (format == MeshFormat::Other) return convert_scene_file(input, output, options, progress);

  const auto load_start = Steady::now();
  auto content = read_file_whole(input);
  if (!content) return std::unexpected(content.error());
  auto mesh = format == MeshFormat::Stl ? read_stl(*content) : read_ply(*content);
  if (!mesh) return std::unexpected(mesh.error());
  out.load_time = Steady::now() - load_start;
  const auto build_start = Steady::now();
  std::string name = input.stem().native();
  // The name goes into JSON, which must be UTF-8, while a file name may hold any bytes.
  if (!facilities::text::is_valid_utf8(name)) name = "mesh";
  GltfDocument doc;
  fill_simple_mesh(doc, *mesh, name, options.with_materials);
  out.build_time = Steady::now() - build_start;
  return write_document(doc, output, progress, std::move(out));
}

}  // namespace qm2::convert3d
