/*
 * Converts a loaded kit scene into a glTF document and writes it, and also counts a scene's
 * contents for the statistics. convert_scene_file loads the scene, fills a ConversionState and
 * runs convert_scene, which walks the nodes twice: first to number them, then to attach children,
 * meshes and skins. Animations come after that, as they need the node numbers, skinned nodes and
 * blend channels gathered on the way. The maps in ConversionState tie kit ids to positions in its
 * document, so one state serves one conversion.
 */
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "kit.hpp"
#include "materials.hpp"
#include "scene_route.hpp"
#include "scene_stats.hpp"

namespace qm2::convert3d {
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

// JSON cannot hold infinity or NaN; both are written as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// In glTF the material is named inside the mesh's primitives, so one kit mesh shown with two
// material lists needs two glTF meshes. Nodes that agree in both fields share one.
struct MeshKey {
  std::uint32_t mesh = 0;
  std::vector<std::uint32_t> materials;
  bool operator<(const MeshKey& o) const {
    return std::tie(mesh, materials) < std::tie(o.mesh, o.materials);
  }
};

// The scene, options and reporter are borrowed and must outlive the state.
struct ConversionState {
  GltfDocument document;
  TextureCache textures;
  // Document indices of nodes that had their own transform removed; convert_animations leaves them
  // out.
  std::vector<std::uint32_t> skinned_nodes;
  // Made when first needed, then shared by the primitives without a usable material slot.
  std::optional<std::uint32_t> default_material;
  const kit::Scene* scene = nullptr;
  const ConvertOptions* options = nullptr;
  // From a kit node's typed id to its document index. Root nodes have no entry.
  std::unordered_map<std::uint32_t, std::uint32_t> node_index;
  std::unordered_map<std::uint32_t, std::uint32_t> material_index;
  std::map<MeshKey, std::uint32_t> mesh_cache;
  // From a blend channel's element id to the document node that shows its mesh. If several nodes
  // show it, the last one visited stays.
  std::unordered_map<std::uint32_t, std::uint32_t> channel_nodes;
  ConvertProgress* reporter = nullptr;
  std::uint64_t built_triangles = 0;
  // Counts each kit mesh once, so a mesh built again for another material list can push
  // built_triangles past it.
  std::uint64_t total_triangles = 0;
};

// Also decides whether skins are written: without animation a skinned mesh is exported as a plain
// one.
bool animating(const ConvertOptions& o) { return o.animation.has_value() || o.all_animations; }

void report_build_progress(ConversionState& s) {
  // A scene without triangles would divide by zero.
  if (!s.reporter || s.total_triangles == 0) return;
  const float f = static_cast<float>(s.built_triangles) / static_cast<float>(s.total_triangles);
  // Clamped because the built count can exceed the total.
  s.reporter->report(kStageBuilding, std::min(1.0f, f));
}

// Raw bits of every field, in order, with nothing between them.
struct VertexKey {
  // Colour, weights, two UV pairs, joints, position and normal: 16 + 16 + 8 + 8 + 8 + 12 + 12 = 80
  // bytes. Comparing bits keeps 0.0 and -0.0 apart and lets a NaN match itself, which float
  // comparison would not.
  std::array<std::uint8_t, 4 * 4 + 4 * 4 + 2 * 4 + 2 * 4 + 4 * 2 + 3 * 4 + 3 * 4> bytes{};
  bool operator==(const VertexKey& o) const { return bytes == o.bytes; }
};
struct VertexKeyHash {
  std::size_t operator()(const VertexKey& k) const {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto b : k.bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
  }
};

// The default puts full weight on joint 0, so a vertex without weights still has a sum of 1.
struct Influence {
  std::array<std::uint16_t, 4> joints{0, 0, 0, 0};
  std::array<float, 4> weights{1, 0, 0, 0};
};

// Keeps the four strongest influences, the number one glTF joint set holds, and scales them to a
// sum of 1. Weights 4, 2, 1, 1, 0.5 lose the last and become 0.5, 0.25, 0.125, 0.125.
Influence influence_of(const kit::SkinDeformer& d, std::uint32_t v) {
  Influence out;
  if (v >= d.vertices.size() || d.vertices[v].num_weights == 0) return out;
  const auto& sv = d.vertices[v];
  std::vector<kit::SkinWeight> w;
  // The second condition stops at the end of the weight list if a vertex claims more entries than
  // there are.
  for (std::uint32_t i = 0; i < sv.num_weights && sv.weight_begin + i < d.weights.size(); ++i) {
    w.push_back(d.weights[sv.weight_begin + i]);
  }
  // A stable sort keeps equal weights in their stored order, so the choice of the four is
  // repeatable.
  std::stable_sort(w.begin(), w.end(),
                   [](const auto& a, const auto& b) { return a.weight > b.weight; });
  if (w.size() > 4) w.resize(4);
  double sum = 0;
  for (const auto& x : w) sum += x.weight;
  // Written this way round so that a NaN sum is caught along with zero and negative ones.
  if (!(sum > 0)) return out;
  out.weights = {0, 0, 0, 0};
  for (std::size_t i = 0; i < w.size(); ++i) {
    // A joint number is a position in the cluster list; convert_scene fills the skin's joints in
    // that same order, and the two must stay in step.
    out.joints[i] = static_cast<std::uint16_t>(w[i].cluster_index & 0xffff);
    out.weights[i] = static_cast<float>(w[i].weight / sum);
  }
  auto slot_sum = [&] {
    // Adding to -0.0 leaves any value unchanged, even a negative zero.
    float total = -0.0f;
    for (float x : out.weights) total += x;
    return total;
  };
  // Rounding each weight to float can leave the sum slightly off 1; the largest weight takes up
  // the difference.
  out.weights[0] = (1.0f - slot_sum()) + out.weights[0];
  // That correction can miss: for 0.4, 0.3, 0.2, 0.05 over 0.95 no first weight makes the
  // slot-order sum 1, as the partial sums step past it. Then the last non-zero weight takes
  // 1 minus the sum before it: that partial sum lies in [0.5, 1] (the weights are sorted), so
  // the difference and the final sum are exact.
  if (slot_sum() != 1.0f && w.size() > 1) {
    const std::size_t last = w.size() - 1;
    float before = -0.0f;
    for (std::size_t i = 0; i < last; ++i) before += out.weights[i];
    out.weights[last] = 1.0f - before;
  }
  return out;
}

// Holds the flat attribute arrays of one primitive. Entry i of source_vertices is the kit vertex
// behind output vertex i, which the morph targets need later; map finds an output vertex that
// already has the same attributes.
struct PrimitiveBuilder {
  std::vector<float> positions, normals, uv0, uv1, colors, weights;
  std::vector<std::uint16_t> joints;
  std::vector<std::uint32_t> source_vertices, indices;
  std::unordered_map<VertexKey, std::uint32_t, VertexKeyHash> map;
};

// Appends the raw bytes of v and moves `at` on. There is no bounds check, so the sizes put into
// one key must not exceed its byte array.
template <typename T>
void put(VertexKey& k, std::size_t& at, T v) {
  std::memcpy(k.bytes.data() + at, &v, sizeof(T));
  at += sizeof(T);
}

// Converts a material at its first use and afterwards returns the index stored under its element
// id. The error is only a signal that the slot is unusable; convert_mesh does not pass it on.
std::expected<std::uint32_t, ConvertError> material_for(ConversionState& s,
                                                        const std::vector<std::uint32_t>& list,
                                                        std::optional<std::uint32_t> slot) {
  if (slot && *slot < list.size() && list[*slot] < s.scene->materials.size()) {
    const kit::Material& mat = s.scene->materials[list[*slot]];
    if (auto it = s.material_index.find(mat.element_id); it != s.material_index.end())
      return it->second;
    Json m = convert_material(s.document, s.textures, *s.scene, mat);
    s.document.materials.push_back(std::move(m));
    const auto index = static_cast<std::uint32_t>(s.document.materials.size() - 1);
    s.material_index[mat.element_id] = index;
    return index;
  }
  return std::unexpected(ConvertError::no_geometry());  // no usable slot; caller decides
}

// Writes one primitive per part that has triangles, appends the mesh to the document and returns
// its index. It fails with no_geometry if no primitive comes out, and with cancelled if the
// reporter asks to stop.
std::expected<std::uint32_t, ConvertError> convert_mesh(ConversionState& s, const kit::Mesh& mesh,
                                                        const std::vector<std::uint32_t>& list) {
  const bool skinned = animating(*s.options) && !mesh.skin_deformers.empty();
  struct Part {
    std::optional<std::uint32_t> slot;
    std::vector<std::uint32_t> faces;
  };
  std::vector<Part> parts;
  if (!mesh.material_parts.empty()) {
    for (const auto& p : mesh.material_parts) {
      if (p.num_triangles > 0) parts.push_back({p.index, p.face_indices});
    }
  } else {
    // Without material parts the whole mesh is one part with no slot, so it cannot take a material
    // from the list.
    Part p;
    for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) p.faces.push_back(f);
    parts.push_back(std::move(p));
  }
  const bool has_normals = mesh.vertex_normal.has_value();
  const std::size_t uv_sets = mesh.uv_sets.size();
  const bool has_colors = mesh.vertex_color.has_value();
  // Room for the largest face at three corners per triangle: a quad needs 2 triangles, so 6
  // entries. At least one triangle is allowed for.
  std::vector<std::uint32_t> corners(3 * std::max<std::uint32_t>(1, mesh.max_face_triangles));
  Json primitives = Json::array();
  for (const auto& part : parts) {
    PrimitiveBuilder b;
    for (std::size_t count = 0; count < part.faces.size(); ++count) {
      // Polls on the first face and then every 8192 faces, so cancelling works within large parts
      // without a check for each face.
      if (count % 8192 == 0) {
        if (s.reporter && s.reporter->is_cancelled())
          return std::unexpected(ConvertError::cancelled());
        report_build_progress(s);
      }
      const kit::Face& face = mesh.faces[part.faces[count]];
      const std::uint32_t n = kit::triangulate_face(corners, mesh, face);
      s.built_triangles += n;
      for (std::uint32_t i = 0; i < 3 * n; ++i) {
        const std::uint32_t c = corners[i];
        const std::uint32_t v = mesh.vertex_indices[c];
        const kit::Vec3 pos = mesh.vertex_position[v];
        const kit::Vec3 nrm = has_normals ? (*mesh.vertex_normal)[v] : kit::Vec3{0, 0, 0};
        std::array<float, 2> t0{0, 0}, t1{0, 0};
        // V is flipped because glTF counts it from the top of the image: 0.25 becomes 0.75.
        if (uv_sets >= 1)
          t0 = {static_cast<float>(mesh.uv_sets[0][v][0]),
                1.0f - static_cast<float>(mesh.uv_sets[0][v][1])};
        if (uv_sets >= 2)
          t1 = {static_cast<float>(mesh.uv_sets[1][v][0]),
                1.0f - static_cast<float>(mesh.uv_sets[1][v][1])};
        std::array<float, 4> col{1, 1, 1, 1};
        if (has_colors) {
          const auto& cc = (*mesh.vertex_color)[v];
          col = {static_cast<float>(cc[0]), static_cast<float>(cc[1]), static_cast<float>(cc[2]),
                 static_cast<float>(cc[3])};
        }
        Influence inf;
        if (skinned) {
          // Only the first skin deformer is used here, and convert_scene builds the skin from the
          // same one.
          inf = influence_of(mesh.skin_deformers[0], v);
        } else {
          // A constant for unskinned meshes, so the weights never keep two vertices apart.
          inf.weights = {0, 0, 0, 0};
        }
        // The key is built from the values rounded to float, so corners that differ only beyond
        // float precision share a vertex. A cube with flat normals and no other differences has 36
        // corners but 24 distinct keys, as each of its 8 points has 3 normals.
        VertexKey key;
        std::size_t at = 0;
        for (float x : col) put(key, at, x);
        for (float x : inf.weights) put(key, at, x);
        for (float x : t0) put(key, at, x);
        for (float x : t1) put(key, at, x);
        for (auto j : inf.joints) put(key, at, j);
        for (double x : pos) put(key, at, static_cast<float>(x));
        for (double x : nrm) put(key, at, static_cast<float>(x));
        // The number offered is the index the next new vertex would get; if the key exists, its
        // old index is kept and used.
        auto [it, added] =
            b.map.try_emplace(key, static_cast<std::uint32_t>(b.source_vertices.size()));
        if (added) {
          for (double x : pos) b.positions.push_back(static_cast<float>(x));
          if (has_normals) {
            const double len = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
            // glTF wants unit normals. One too short to be scaled reliably is replaced by +Z.
            if (len > 1e-12) {
              for (double x : nrm) b.normals.push_back(static_cast<float>(x / len));
            } else {
              b.normals.insert(b.normals.end(), {0.0f, 0.0f, 1.0f});
            }
          }
          if (uv_sets >= 1) b.uv0.insert(b.uv0.end(), t0.begin(), t0.end());
          if (uv_sets >= 2) b.uv1.insert(b.uv1.end(), t1.begin(), t1.end());
          if (has_colors) b.colors.insert(b.colors.end(), col.begin(), col.end());
          if (skinned) {
            b.joints.insert(b.joints.end(), inf.joints.begin(), inf.joints.end());
            b.weights.insert(b.weights.end(), inf.weights.begin(), inf.weights.end());
          }
          // Must be pushed once for each new vertex, as the size of this list supplies the next
          // index.
          b.source_vertices.push_back(v);
        }
        b.indices.push_back(it->second);
      }
    }
    report_build_progress(s);
    // Faces that triangulate to nothing leave no indices, and then no primitive is written.
    if (b.indices.empty()) continue;
    auto& doc = s.document;
    Json attributes = Json::object();
    attributes["POSITION"] = add_float_accessor(doc, b.positions, 3, "VEC3", true, true);
    if (has_normals)
      attributes["NORMAL"] = add_float_accessor(doc, b.normals, 3, "VEC3", false, true);
    if (uv_sets >= 1)
      attributes["TEXCOORD_0"] = add_float_accessor(doc, b.uv0, 2, "VEC2", false, true);
    if (uv_sets >= 2)
      attributes["TEXCOORD_1"] = add_float_accessor(doc, b.uv1, 2, "VEC2", false, true);
    if (has_colors)
      attributes["COLOR_0"] = add_float_accessor(doc, b.colors, 4, "VEC4", false, true);
    if (skinned) {
      // Joint numbers are stored as bytes when they fit: a highest joint of 255 takes 4 bytes per
      // vertex, 256 needs 16-bit numbers and so 8 bytes.
      std::uint16_t m = 0;
      for (auto j : b.joints) m = std::max(m, j);
      std::vector<std::uint8_t> bytes;
      std::uint32_t component = 5121;
      if (m < 256) {
        for (auto j : b.joints) bytes.push_back(static_cast<std::uint8_t>(j));
      } else {
        component = kComponentU16;
        bytes.resize(b.joints.size() * 2);
        std::memcpy(bytes.data(), b.joints.data(), bytes.size());
      }
      const auto view = add_buffer_view(doc, bytes, true, kTargetArrayBuffer);
      attributes["JOINTS_0"] = add_accessor(doc, view, component, b.source_vertices.size(), "VEC4",
                                            std::nullopt, std::nullopt);
      attributes["WEIGHTS_0"] = add_float_accessor(doc, b.weights, 4, "VEC4", false, true);
    }
    Json primitive = Json::object();
    primitive["attributes"] = std::move(attributes);
    primitive["indices"] = add_index_accessor(doc, b.indices);
    if (auto mat = material_for(s, list, part.slot)) {
      primitive["material"] = *mat;
    } else if (s.options->with_materials) {
      if (!s.default_material) {
        doc.materials.push_back(default_material());
        s.default_material = static_cast<std::uint32_t>(doc.materials.size() - 1);
      }
      primitive["material"] = *s.default_material;
    }
    Json targets = Json::array();
    for (const auto& deformer : mesh.blend_deformers) {
      for (const auto& channel : deformer.channels) {
        if (!channel.target_shape) continue;
        // Offsets are listed sparsely by kit vertex, but a glTF target needs one value per output
        // vertex. The map spreads them out: a kit vertex that was split into three output vertices
        // has its offset written three times, and vertices without an offset get zeros.
        std::unordered_map<std::uint32_t, kit::Vec3> offsets;
        const auto& shape = *channel.target_shape;
        // Stops at the shorter list, so an offset without its partner is ignored.
        for (std::size_t i = 0;
             i < std::min(shape.offset_vertices.size(), shape.position_offsets.size()); ++i) {
          offsets[shape.offset_vertices[i]] = shape.position_offsets[i];
        }
        std::vector<float> values;
        values.reserve(b.source_vertices.size() * 3);
        for (auto v : b.source_vertices) {
          auto it = offsets.find(v);
          for (int k = 0; k < 3; ++k)
            values.push_back(it == offsets.end() ? 0.0f : static_cast<float>(it->second[k]));
        }
        targets.push_back(
            Json{{"POSITION", add_float_accessor(doc, values, 3, "VEC3", true, true)}});
      }
    }
    if (!targets.empty()) primitive["targets"] = std::move(targets);
    primitives.push_back(std::move(primitive));
  }
  if (primitives.empty()) return std::unexpected(ConvertError::no_geometry());
  Json out = Json::object();
  if (!mesh.name.empty()) out["name"] = mesh.name;
  Json weights = Json::array();
  for (const auto& d : mesh.blend_deformers) {
    for (const auto& c : d.channels) weights.push_back(number(c.weight));
  }
  if (!weights.empty()) out["weights"] = std::move(weights);
  out["primitives"] = std::move(primitives);
  s.document.meshes.push_back(std::move(out));
  return static_cast<std::uint32_t>(s.document.meshes.size() - 1);
}

// Unnamed stacks are numbered from 1: index 0 gives "Take 1". The list returned to the caller and
// the match against the requested name both use this, so a listed name can be asked for.
std::string animation_display_name(const std::string& name, std::size_t i) {
  return name.empty() ? "Take " + std::to_string(i + 1) : name;
}

// Stores one property's keys as a sampler and a channel that refers to it. Times and values must
// belong together: `components` values for each time.
void add_animation_channel(ConversionState& s, Json& samplers, Json& channels, std::uint32_t node,
                           const char* path, const std::vector<float>& times,
                           const std::vector<float>& values, std::size_t components) {
  const auto input = add_float_accessor(s.document, times, 1, "SCALAR", true, false);
  const char* type = components == 1 ? "SCALAR" : components == 3 ? "VEC3" : "VEC4";
  const auto output = add_float_accessor(s.document, values, components, type, false, false);
  // Taken before the push, so it is the position the new sampler will have.
  const auto index = samplers.size();
  samplers.push_back(Json{{"input", input}, {"output", output}, {"interpolation", "LINEAR"}});
  channels.push_back(Json{{"sampler", index}, {"target", {{"node", node}, {"path", path}}}});
}

// Writes one glTF animation per selected stack. Must run after the nodes and meshes are built,
// since it looks up node_index, skinned_nodes and channel_nodes.
std::expected<void, ConvertError> convert_animations(ConversionState& s) {
  const auto& stacks = s.scene->anim_stacks;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    const std::string name = animation_display_name(stacks[i].name, i);
    // With no name requested nothing is filtered and all stacks are baked.
    if (s.options->animation && name != *s.options->animation) continue;
    auto baked = kit::bake_anim(*s.scene, stacks[i]);
    if (!baked) return std::unexpected(baked.error());
    Json samplers = Json::array();
    Json channels = Json::array();
    for (const auto& bn : baked->nodes) {
      auto it = s.node_index.find(bn.typed_id);
      if (it == s.node_index.end()) continue;
      const auto n = it->second;
      // A skinned mesh is placed by its joints and its node's transform was removed, so keys for
      // that node are left out.
      if (std::find(s.skinned_nodes.begin(), s.skinned_nodes.end(), n) != s.skinned_nodes.end())
        continue;
      auto split = [](const std::vector<kit::BakedVecKey>& keys, std::vector<float>& t,
                      std::vector<float>& v) {
        for (const auto& k : keys) {
          t.push_back(static_cast<float>(k.time));
          for (double x : k.value) v.push_back(static_cast<float>(x));
        }
      };
      if (!bn.translation_keys.empty()) {
        std::vector<float> t, v;
        split(bn.translation_keys, t, v);
        add_animation_channel(s, samplers, channels, n, "translation", t, v, 3);
      }
      if (!bn.rotation_keys.empty()) {
        std::vector<float> t, v;
        for (const auto& k : bn.rotation_keys) {
          t.push_back(static_cast<float>(k.time));
          for (double x : k.value) v.push_back(static_cast<float>(x));
        }
        add_animation_channel(s, samplers, channels, n, "rotation", t, v, 4);
      }
      if (!bn.scale_keys.empty()) {
        std::vector<float> t, v;
        split(bn.scale_keys, t, v);
        add_animation_channel(s, samplers, channels, n, "scale", t, v, 3);
      }
    }
    for (const auto& el : baked->elements) {
      auto it = s.channel_nodes.find(el.element_id);
      if (it == s.channel_nodes.end()) continue;
      const auto n = it->second;
      const Json& node = s.document.nodes[n];
      auto mesh = node.find("mesh");
      if (mesh == node.end() || !mesh->is_number_unsigned() ||
          mesh->get<std::uint64_t>() >= s.document.meshes.size()) {
        continue;
      }
      const Json& m = s.document.meshes[mesh->get<std::uint64_t>()];
      auto weights = m.find("weights");
      // A glTF weights channel must give a value for each morph target at each key. The keys here
      // belong to a single blend channel, so only meshes with exactly one weight are animated.
      if (weights == m.end() || !weights->is_array() || weights->size() != 1) continue;
      for (const auto& prop : el.props) {
        if (prop.name != "DeformPercent" || prop.keys.empty()) continue;
        std::vector<float> t, v;
        for (const auto& k : prop.keys) {
          t.push_back(static_cast<float>(k.time));
          // The keys are in percent and glTF weights are fractions: 50 becomes 0.5.
          v.push_back(static_cast<float>(k.value[0] / 100.0));
        }
        add_animation_channel(s, samplers, channels, n, "weights", t, v, 1);
      }
    }
    // A stack that moves nothing in the document gives no animation.
    if (!channels.empty()) {
      s.document.animations.push_back(
          Json{{"name", name}, {"samplers", samplers}, {"channels", channels}});
    }
  }
  return {};
}

// A last pass over the finished materials, run only when materials are asked for: it removes
// emission that has no texture and darkens very bright untextured base colours.
void adjust_materials(GltfDocument& doc) {
  for (auto& m : doc.materials) {
    if (!m.contains("emissiveTexture")) {
      m.erase("emissiveFactor");
      if (auto ext = m.find("extensions"); ext != m.end() && ext->is_object()) {
        ext->erase("KHR_materials_emissive_strength");
      }
    }
    auto p = m.find("pbrMetallicRoughness");
    if (p == m.end() || !p->is_object() || p->contains("baseColorTexture")) continue;
    auto f = p->find("baseColorFactor");
    if (f == p->end() || !f->is_array()) continue;
    std::vector<double> v;
    for (const auto& x : *f) {
      // A channel written as null is skipped, which leaves fewer than four values, and the
      // material is then left alone.
      if (x.is_number()) v.push_back(x.get<double>());
    }
    if (v.size() != 4) continue;
    // Relative luminance of the colour. White has L = 1 and k = 0.7 and becomes (0.7, 0.7, 0.7);
    // scaling the three channels alike keeps the hue and brings L to 0.7, and alpha is not
    // touched.
    const double L = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    if (L > 0.8) {
      const double k = 0.7 / L;
      *f = Json::array({number(v[0] * k), number(v[1] * k), number(v[2] * k), number(v[3])});
    }
  }
}

// The first pass numbers the nodes before the second refers to them, because a child or a bone may
// stand later in the list than the node that names it.
std::expected<GltfDocument, ConvertError> convert_scene(ConversionState& s) {
  report_build_progress(s);
  const auto& nodes = s.scene->nodes;
  for (const auto& node : nodes) {
    // Roots are not written; their children become the scene's top nodes below.
    if (node.is_root) continue;
    s.node_index[node.typed_id] = static_cast<std::uint32_t>(s.document.nodes.size());
    Json j = Json::object();
    if (!node.name.empty()) j["name"] = node.name;
    const auto& t = node.local_transform;
    auto differs = [](double a, double b) { return !(a == b); };
    // Translation, rotation and scale are written only where they differ from the glTF defaults.
    if (differs(t.translation[0], 0) || differs(t.translation[1], 0) ||
        differs(t.translation[2], 0)) {
      j["translation"] = {number(t.translation[0]), number(t.translation[1]),
                          number(t.translation[2])};
    }
    if (differs(t.rotation[0], 0) || differs(t.rotation[1], 0) || differs(t.rotation[2], 0) ||
        differs(t.rotation[3], 1)) {
      j["rotation"] = {number(t.rotation[0]), number(t.rotation[1]), number(t.rotation[2]),
                       number(t.rotation[3])};
    }
    if (differs(t.scale[0], 1) || differs(t.scale[1], 1) || differs(t.scale[2], 1)) {
      j["scale"] = {number(t.scale[0]), number(t.scale[1]), number(t.scale[2])};
    }
    s.document.nodes.push_back(std::move(j));
  }
  for (const auto& node : nodes) {
    if (node.is_root) continue;
    const auto n = s.node_index[node.typed_id];
    std::vector<std::uint32_t> children;
    for (auto c : node.children) {
      if (auto it = s.node_index.find(c); it != s.node_index.end()) children.push_back(it->second);
    }
    if (!children.empty()) s.document.nodes[n]["children"] = children;
    // A node without a parent, or directly under a root, is listed as a top node of the scene.
    if (!node.parent || nodes[*node.parent].is_root) s.document.scene_nodes.push_back(n);
    if (!node.mesh) continue;
    const kit::Mesh& mesh = s.scene->meshes[*node.mesh];
    // Materials set on the node override those of the mesh.
    const auto& list = node.materials.empty() ? mesh.materials : node.materials;
    MeshKey key{mesh.element_id, {}};
    // Element ids go into the key in place of list positions; an index outside the scene's
    // materials is kept as it is.
    for (auto m : list)
      key.materials.push_back(m < s.scene->materials.size() ? s.scene->materials[m].element_id : m);
    std::uint32_t index = 0;
    if (auto it = s.mesh_cache.find(key); it != s.mesh_cache.end()) {
      index = it->second;
    } else {
      auto converted = convert_mesh(s, mesh, list);
      if (!converted) return std::unexpected(converted.error());
      index = *converted;
      s.mesh_cache[key] = index;
    }
    s.document.nodes[n]["mesh"] = index;
    // Skins are made per node, also when the mesh itself came from the cache.
    if (animating(*s.options) && !mesh.skin_deformers.empty()) {
      std::vector<std::uint32_t> joints;
      std::vector<float> matrices;
      for (const auto& cluster : mesh.skin_deformers[0].clusters) {
        // A cluster whose bone is missing or has no document node stops the conversion, as leaving
        // it out would shift the joint numbers already stored in the vertices.
        if (!cluster.bone_node) return std::unexpected(ConvertError::skin_without_bones());
        auto bone = s.node_index.find(*cluster.bone_node);
        if (bone == s.node_index.end()) return std::unexpected(ConvertError::skin_without_bones());
        joints.push_back(bone->second);
        const auto& g = cluster.geometry_to_bone;
        // Widens the 3x4 matrix to the column-major 4x4 that glTF wants by closing each column
        // with 0 and the last with 1: a translation column (5, 0, 0) becomes 5, 0, 0, 1.
        for (int col = 0; col < 4; ++col) {
          for (int r = 0; r < 3; ++r) matrices.push_back(static_cast<float>(g[col * 3 + r]));
          matrices.push_back(col == 3 ? 1.0f : 0.0f);
        }
      }
      const auto ibm = add_float_accessor(s.document, matrices, 16, "MAT4", false, false);
      s.document.skins.push_back(Json{{"joints", joints}, {"inverseBindMatrices", ibm}});
      Json& j = s.document.nodes[n];
      j["skin"] = s.document.skins.size() - 1;
      // glTF ignores the transform of a node that has a skin, so it is removed here and the node
      // is noted for convert_animations.
      j.erase("translation");
      j.erase("rotation");
      j.erase("scale");
      s.skinned_nodes.push_back(n);
    }
    for (const auto& d : mesh.blend_deformers) {
      for (const auto& c : d.channels) s.channel_nodes[c.element_id] = n;
    }
  }
  if (animating(*s.options)) {
    if (auto a = convert_animations(s); !a) return std::unexpected(a.error());
  }
  if (s.options->with_materials) adjust_materials(s.document);
  // Moves the document out, so the state must not be used for it afterwards.
  return std::move(s.document);
}

}  // namespace

// Loading and building are timed separately, and the same root bounds the files read while loading
// and those read for textures. Writing the result is left to write_document.
std::expected<ConvertOutput, ConvertError> convert_scene_file(const fs::path& input,
                                                              const fs::path& output,
                                                              const ConvertOptions& options,
                                                              ConvertProgress* progress) {
  ConvertOutput out;
  const auto load_start = Steady::now();
  auto scene = kit::load_scene(input, progress, FileAccess{options.root});
  if (!scene) return std::unexpected(scene.error());
  out.load_time = Steady::now() - load_start;
  if (progress) {
    progress->report(kStageReading, 1.0f);
    if (progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
  }
  // Lists the stacks found in the file, whether or not the options ask for any to be converted.
  for (std::size_t i = 0; i < scene->anim_stacks.size(); ++i) {
    out.animations.push_back(animation_display_name(scene->anim_stacks[i].name, i));
  }
  const auto build_start = Steady::now();
  ConversionState state;
  // A bare file name has no parent path; its textures are then looked for in the current folder.
  state.textures.base_dir = input.has_parent_path() ? input.parent_path() : fs::path(".");
  state.textures.access = FileAccess{options.root};
  // The state keeps a pointer, so `scene` has to stay in place until convert_scene has returned.
  state.scene = &*scene;
  state.options = &options;
  state.reporter = progress;
  for (const auto& m : scene->meshes) state.total_triangles += m.num_triangles;
  auto doc = convert_scene(state);
  if (!doc) return std::unexpected(doc.error());
  out.build_time = Steady::now() - build_start;
  return write_document(*doc, output, progress, std::move(out));
}

// Loads the scene but converts nothing: geometry counts come from the kit meshes, and texture
// sizes from embedded bytes or from file sizes, without decoding a picture.
std::optional<ModelStats> scene_stats(const fs::path& path, const fs::path& root) {
  const FileAccess access{root};
  auto scene = kit::load_scene(path, nullptr, access);
  if (!scene) return std::nullopt;
  ModelStats stats;
  for (const auto& m : scene->meshes) {
    stats.vertices += m.num_vertices;
    stats.polygons += m.num_triangles;
  }
  std::unordered_set<std::string> seen;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path();
  for (const auto& t : scene->textures) {
    const std::string& name = !t.absolute_filename.empty() ? t.absolute_filename : t.filename;
    // A picture named by several texture records counts once. Records without a name cannot be
    // compared, so each of them counts.
    if (!name.empty() && !seen.insert(name).second) continue;
    if (!t.content.empty()) {
      stats.texture_bytes += t.content.size();
      continue;
    }
    // Only files the conversion itself would read count.
    auto confined_size = [&](const fs::path& p) -> std::optional<std::uint64_t> {
      const auto resolved = resolve_confined(p, access);
      if (!resolved) return std::nullopt;
      auto size = file_size_of(*resolved);
      if (!size) return std::nullopt;
      return *size;
    };
    // The absolute path is tried first, then the relative and plain names beside the model; the
    // first file with a known size ends the search, so a texture is not counted twice.
    if (!t.absolute_filename.empty()) {
      if (auto size = confined_size(t.absolute_filename)) {
        stats.texture_bytes += *size;
        continue;
      }
    }
    if (path.has_parent_path()) {
      for (const std::string* candidate : {&t.relative_filename, &t.filename}) {
        if (candidate->empty()) continue;
        std::string rel = *candidate;
        // Makes names with Windows separators split into folders on other platforms as well.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (auto size = confined_size(folder / rel)) {
          stats.texture_bytes += *size;
          break;
        }
      }
    }
  }
  return stats;
}

}  // namespace qm2::convert3d
