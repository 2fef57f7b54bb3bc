#pragma once

// The scene kit: the records and operations the scene conversion works with, filled from the
// assimp importer. One kit mesh is what a node shows: the importer's per-material meshes of a
// node are regrouped into one mesh with one part per material.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qm2-convert3d/convert_error.hpp"
#include "qm2-convert3d/glb.hpp"
#include "qm2-convert3d/progress.hpp"

namespace qm2::convert3d::kit {

using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;  // x, y, z, w

struct Transform {
  Vec3 translation{0, 0, 0};
  Quat rotation{0, 0, 0, 1};
  Vec3 scale{1, 1, 1};
};

enum class Wrap { Repeat, Clamp };

struct Texture {
  std::uint32_t element_id = 0;
  std::string filename;
  std::string absolute_filename;
  std::string relative_filename;
  std::vector<std::uint8_t> content;  // embedded bytes
  Wrap wrap_u = Wrap::Repeat;
  Wrap wrap_v = Wrap::Repeat;
  bool has_uv_transform = false;
  Transform uv_transform;  // translation x/y, rotation about Z, scale x/y
};

struct MaterialMap {
  bool has_value = false;
  double value_real = 0;
  Vec3 value_vec3{0, 0, 0};
  std::optional<std::uint32_t> texture;  // index into Scene::textures
  bool texture_enabled = true;
};

struct Material {
  std::uint32_t element_id = 0;
  std::string name;
  struct {
    MaterialMap base_factor, base_color, opacity, metalness, roughness, glossiness, normal_map,
        ambient_occlusion, emission_factor, emission_color;
  } pbr;
  struct {
    MaterialMap diffuse_color, specular_exponent, normal_map, bump, bump_factor, emission_factor,
        emission_color;
  } fbx;
  struct {
    bool roughness_as_glossiness = false;
    bool double_sided = false;
  } features;
};

struct Face {
  std::uint32_t index_begin = 0;
  std::uint32_t num_indices = 0;
};

struct MeshPart {
  std::uint32_t index = 0;  // material slot
  std::uint64_t num_triangles = 0;
  std::vector<std::uint32_t> face_indices;
};

struct SkinWeight {
  std::uint32_t cluster_index = 0;
  double weight = 0;
};
struct SkinVertex {
  std::uint32_t weight_begin = 0;
  std::uint32_t num_weights = 0;
};
struct SkinCluster {
  std::optional<std::uint32_t> bone_node;  // typed id of the bone's node
  std::array<double, 12> geometry_to_bone{1, 0, 0, 0, 1, 0,
                                          0, 0, 1, 0, 0, 0};  // columns x, y, z, t
};
struct SkinDeformer {
  std::vector<SkinCluster> clusters;
  std::vector<SkinVertex> vertices;  // per logical vertex
  std::vector<SkinWeight> weights;
};

struct BlendShape {
  std::vector<std::uint32_t> offset_vertices;
  std::vector<Vec3> position_offsets;
};
struct BlendChannel {
  std::uint32_t element_id = 0;
  std::string name;
  double weight = 0;  // 0..1
  std::optional<BlendShape> target_shape;
};
struct BlendDeformer {
  std::vector<BlendChannel> channels;
};

// Per-corner index lists: every attribute is read at a corner through `vertex_indices`.
struct Mesh {
  std::uint32_t element_id = 0;
  std::string name;
  std::vector<Face> faces;
  std::uint32_t max_face_triangles = 0;
  std::uint64_t num_triangles = 0;
  std::uint64_t num_vertices = 0;
  std::vector<MeshPart> material_parts;
  std::vector<std::uint32_t> vertex_indices;  // per corner
  std::vector<Vec3> vertex_position;          // per logical vertex
  std::optional<std::vector<Vec3>> vertex_normal;
  std::vector<std::vector<std::array<double, 2>>> uv_sets;
  std::optional<std::vector<std::array<double, 4>>> vertex_color;
  std::vector<std::uint32_t> materials;  // indices into Scene::materials
  std::vector<SkinDeformer> skin_deformers;
  std::vector<BlendDeformer> blend_deformers;
};

struct Node {
  std::string name;
  std::uint32_t typed_id = 0;
  bool is_root = false;
  std::optional<std::uint32_t> parent;
  std::vector<std::uint32_t> children;
  std::optional<std::uint32_t> mesh;  // index into Scene::meshes
  std::vector<std::uint32_t> materials;
  Transform local_transform;
};

struct AnimStack {
  std::string name;
  std::uint32_t anim = 0;  // importer animation index
};

struct BakedVecKey {
  double time = 0;
  Vec3 value{0, 0, 0};
};
struct BakedQuatKey {
  double time = 0;
  Quat value{0, 0, 0, 1};
};
struct BakedNode {
  std::uint32_t typed_id = 0;
  std::vector<BakedVecKey> translation_keys;
  std::vector<BakedQuatKey> rotation_keys;
  std::vector<BakedVecKey> scale_keys;
};
struct BakedProp {
  std::string name;
  std::vector<BakedVecKey> keys;
};
struct BakedElement {
  std::uint32_t element_id = 0;
  std::vector<BakedProp> props;
};
struct BakedAnim {
  std::vector<BakedNode> nodes;
  std::vector<BakedElement> elements;
};

struct Scene {
  std::vector<Node> nodes;  // typed_id is the position
  std::vector<Mesh> meshes;
  std::vector<Material> materials;
  std::vector<Texture> textures;
  std::vector<AnimStack> anim_stacks;
  struct Imported;
  std::shared_ptr<Imported> imported;  // the importer's scene, kept for baking
};

// Loads a scene file; referenced files are read only under `access`.
std::expected<Scene, ConvertError> load_scene(const std::filesystem::path& path,
                                              ConvertProgress* progress, const FileAccess& access);

// Fan triangulation; writes 3 corner indices per triangle and returns the triangle count.
std::uint32_t triangulate_face(std::span<std::uint32_t> out, const Mesh& mesh, const Face& face);

// Per-node keys in seconds with the start trimmed to 0 and linear key reduction.
std::expected<BakedAnim, ConvertError> bake_anim(const Scene& scene, const AnimStack& stack);

}  // namespace qm2::convert3d::kit
