/*
 * Loads a model through Assimp into the kit's own Scene, and bakes its animations into keys timed
 * in seconds. load_scene routes file access through the access rule, converts materials and
 * textures, then walks the node tree, merging the Assimp meshes of a node into one kit mesh. On
 * the way it fills lookup tables in Scene::Imported, which bake_anim later reads to turn Assimp's
 * node names, mesh names and morph target numbers back into kit ids. bake_anim therefore needs a
 * Scene that load_scene has produced.
 */
#include "kit.hpp"

#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/DefaultLogger.hpp>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "facilities/image/image.hpp"

namespace qm2::convert3d::kit {
namespace fs = std::filesystem;

// State kept from the load for later baking. The importer owns the aiScene, so the scene pointer
// is valid only as long as the importer lives here.
struct Scene::Imported {
  Assimp::Importer importer;
  const aiScene* scene = nullptr;
  // Bones and animation channels refer to nodes by name, so this is the way from them to a kit
  // node id.
  std::unordered_map<std::string, std::uint32_t> node_by_name;
  // (importer mesh, anim mesh) -> blend channel element id
  std::map<std::pair<unsigned, unsigned>, std::uint32_t> channel_of;
  // Names need not be unique among Assimp meshes, so each name leads to a list of mesh indices.
  std::unordered_map<std::string, std::vector<unsigned>> meshes_by_name;
};

namespace {

// Read-only stream over a file already held in memory. pos_ never passes the end of bytes_; the
// subtraction in Read relies on that, and Seek keeps it by rejecting targets beyond the end.
class BytesStream final : public Assimp::IOStream {
 public:
  explicit BytesStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t Read(void* buffer, size_t size, size_t count) override {
    if (size == 0) return 0;
    // Only whole items are read: with 10 bytes left and a size of 4, two items are copied and two
    // bytes stay unread.
    const size_t n = std::min(count, (bytes_.size() - pos_) / size);
    std::memcpy(buffer, bytes_.data() + pos_, n * size);
    pos_ += n * size;
    return n;
  }
  size_t Write(const void*, size_t, size_t) override { return 0; }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    size_t target = 0;
    if (origin == aiOrigin_SET) {
      target = offset;
    } else if (origin == aiOrigin_CUR) {
      // A negative step arrives as a huge unsigned value and the sum wraps back: position 10 with
      // a step of -4 gives 6. A step to before the start wraps to a huge target and fails the
      // check below.
      target = pos_ + offset;
    } else {
      // From the end, the offset counts backwards: 20 in a 100-byte file lands on 80. The check
      // comes first so that the subtraction cannot wrap.
      if (offset > bytes_.size()) return aiReturn_FAILURE;
      target = bytes_.size() - offset;
    }
    if (target > bytes_.size()) return aiReturn_FAILURE;
    pos_ = target;
    return aiReturn_SUCCESS;
  }
  size_t Tell() const override { return pos_; }
  size_t FileSize() const override { return bytes_.size(); }
  void Flush() override {}

 private:
  std::vector<std::uint8_t> bytes_;
  size_t pos_ = 0;
};

// Every file the importer opens (the model and what it references) passes the access rule.
class ConfinedIo final : public Assimp::IOSystem {
 public:
  explicit ConfinedIo(FileAccess access) : access_(std::move(access)) {}
  bool Exists(const char* file) const override { return read_confined_check(file); }
  char getOsSeparator() const override { return '/'; }
  Assimp::IOStream* Open(const char* file, const char* mode) override {
    // Write and append modes are refused, and a null stream tells Assimp that the open failed.
    if (std::strchr(mode, 'w') || std::strchr(mode, 'a')) return nullptr;
    auto bytes = read_confined(file, access_);
    if (!bytes) return nullptr;
    // The caller owns the stream and hands it back through Close, which deletes it.
    return new BytesStream(std::move(*bytes));
  }
  void Close(Assimp::IOStream* stream) override { delete stream; }

 private:
  // Applies the same access rule as opening, but without reading the file. The error_code overload
  // makes a file system error count as absent instead of throwing.
  bool read_confined_check(const char* file) const {
    const auto resolved = resolve_confined(file, access_);
    std::error_code ec;
    return resolved && fs::is_regular_file(*resolved, ec);
  }
  FileAccess access_;
};

// Passes Assimp's progress on and polls for cancellation. progress_ is used without a null check,
// so load_scene installs this handler only when it has a progress object.
class LoadProgress final : public Assimp::ProgressHandler {
 public:
  explicit LoadProgress(ConvertProgress* progress) : progress_(progress) {}
  bool Update(float percentage) override {
    // Assimp passes a negative percentage when it has no figure; nothing is reported then, but
    // cancellation is still checked.
    if (percentage >= 0) progress_->report(kStageReading, std::min(1.0f, percentage));
    // Returning false asks Assimp to stop loading.
    return !progress_->is_cancelled();
  }

 private:
  ConvertProgress* progress_;
};

// Splits a matrix into translation, rotation and scale; shear has no place in these three parts.
// The quaternion is stored in x, y, z, w order, while aiQuaternion lists w first.
Transform decompose(const aiMatrix4x4& m) {
  aiVector3D s, t;
  aiQuaternion q;
  m.Decompose(s, q, t);
  return {{t.x, t.y, t.z}, {q.x, q.y, q.z, q.w}, {s.x, s.y, s.z}};
}

// The axis conversion that files declare in their metadata, to right-handed Y-up.
aiMatrix4x4 axis_conversion(const aiScene* scene) {
  // A default aiMatrix4x4 is the identity, so each early return below means that no conversion is
  // applied.
  aiMatrix4x4 m;
  if (!scene->mMetaData) return m;
  // These defaults describe X right, Y up and Z front, which yields the identity, so a missing
  // entry falls back to the target axes.
  int up = 1, up_sign = 1, front = 2, front_sign = 1, coord = 0, coord_sign = 1;
  if (!scene->mMetaData->Get("UpAxis", up)) return m;
  scene->mMetaData->Get("UpAxisSign", up_sign);
  scene->mMetaData->Get("FrontAxis", front);
  scene->mMetaData->Get("FrontAxisSign", front_sign);
  scene->mMetaData->Get("CoordAxis", coord);
  scene->mMetaData->Get("CoordAxisSign", coord_sign);
  // The values come from the file and index three-component vectors below, so anything outside 0
  // to 2 is turned away.
  if (up < 0 || up > 2 || front < 0 || front > 2 || coord < 0 || coord > 2) return m;
  aiVector3D x, y, z;
  // For a Z-up file with up = 2, front = 1 and front sign -1, the rows become (1,0,0), (0,0,1) and
  // (0,-1,0), so the file's point (0,0,5) lands on (0,5,0).
  x[coord] = static_cast<ai_real>(coord_sign);
  y[up] = static_cast<ai_real>(up_sign);
  z[front] = static_cast<ai_real>(front_sign);
  // Columns are where the file's axes land; rows map file axes to X right, Y up, Z front.
  m = aiMatrix4x4(x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, 0, 0, 0, 1);
  return m;
}

// The AI_MATKEY macros expand to key, type and index, which is why these helpers take all three. A
// missing property leaves has_value unset, so absent and black stay distinct.
MaterialMap color_map(const aiMaterial* m, const char* key, unsigned type, unsigned idx) {
  MaterialMap map;
  aiColor4D c;
  if (m->Get(key, type, idx, c) == AI_SUCCESS) {
    map.has_value = true;
    map.value_vec3 = {c.r, c.g, c.b};
  }
  return map;
}

MaterialMap real_map(const aiMaterial* m, const char* key, unsigned type, unsigned idx) {
  MaterialMap map;
  ai_real v = 0;
  if (m->Get(key, type, idx, v) == AI_SUCCESS) {
    map.has_value = true;
    map.value_real = v;
  }
  return map;
}

// Gives each distinct pair of texture name and wrap modes one Texture, so material slots that use
// the same one share its id. An element_id is also the position in out_, which holds only while
// this table alone appends to that vector.
class TextureTable {
 public:
  TextureTable(const aiScene* scene, std::vector<Texture>& out) : scene_(scene), out_(out) {}

  std::optional<std::uint32_t> find(const aiMaterial* m, aiTextureType type) {
    aiString path;
    // Preset to Wrap, so a material that states no mode repeats its texture.
    aiTextureMapMode modes[2] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
    if (m->GetTexture(type, 0, &path, nullptr, nullptr, nullptr, nullptr, modes) != AI_SUCCESS)
      return std::nullopt;
    const std::string name(path.C_Str());
    if (name.empty()) return std::nullopt;
    aiUVTransform uv;
    const bool has_uv = m->Get(AI_MATKEY_UVTRANSFORM(type, 0), uv) == AI_SUCCESS;
    // The NUL cannot occur in the name, so it separates the name from the modes. Without it, a
    // name ending in a digit could run into the mode number and match another texture's key.
    const std::string key = name + '\0' + std::to_string(modes[0]) + ',' + std::to_string(modes[1]);
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
    Texture t;
    t.element_id = static_cast<std::uint32_t>(out_.size());
    t.filename = name;
    // A leading slash or a drive prefix such as "C:" marks the path as absolute.
    if (!name.empty() && (name[0] == '/' || (name.size() > 2 && name[1] == ':'))) {
      t.absolute_filename = name;
    } else {
      t.relative_filename = name;
    }
    // Only Wrap repeats; each other mode, mirroring included, becomes Clamp.
    t.wrap_u = modes[0] == aiTextureMapMode_Wrap ? Wrap::Repeat : Wrap::Clamp;
    t.wrap_v = modes[1] == aiTextureMapMode_Wrap ? Wrap::Repeat : Wrap::Clamp;
    if (has_uv) {
      t.has_uv_transform = true;
      // A rotation about Z as a quaternion uses half the angle: 90 degrees gives z and w of about
      // 0.707 each.
      const double half = uv.mRotation / 2.0;
      t.uv_transform.translation = {uv.mTranslation.x, uv.mTranslation.y, 0};
      t.uv_transform.rotation = {0, 0, std::sin(half), std::cos(half)};
      t.uv_transform.scale = {uv.mScaling.x, uv.mScaling.y, 1};
    }
    // When the name matches no texture stored inside the model, content stays unset and only the
    // file name is recorded.
    if (const aiTexture* embedded = scene_->GetEmbeddedTexture(name.c_str()))
      t.content = embedded_bytes(embedded);
    out_.push_back(std::move(t));
    by_key_[key] = out_.back().element_id;
    return out_.back().element_id;
  }

 private:
  static std::vector<std::uint8_t> embedded_bytes(const aiTexture* tex) {
    // In Assimp a height of 0 means that pcData holds a complete compressed image file and mWidth
    // is its length in bytes.
    if (tex->mHeight == 0) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(tex->pcData);
      return {p, p + tex->mWidth};
    }
    // Raw texels: kept as a PNG so the texture step sees file bytes like any other.
    facilities::image::Image image;
    image.width = tex->mWidth;
    image.height = tex->mHeight;
    image.layout = facilities::image::Layout::Rgba8;
    // Widened before multiplying, so that large dimensions do not overflow 32 bits.
    image.pixels.reserve(std::size_t{tex->mWidth} * tex->mHeight * 4);
    for (std::size_t i = 0; i < std::size_t{tex->mWidth} * tex->mHeight; ++i) {
      const aiTexel& t = tex->pcData[i];
      // aiTexel keeps its bytes in b, g, r, a order, so the channels are picked by name instead of
      // copying the block.
      image.pixels.insert(image.pixels.end(), {t.r, t.g, t.b, t.a});
    }
    // If encoding fails the content is empty, just as for a texture that is not embedded.
    auto png = facilities::image::encode_png(image);
    return png ? std::move(*png) : std::vector<std::uint8_t>{};
  }

  const aiScene* scene_;
  std::vector<Texture>& out_;
  std::map<std::string, std::uint32_t> by_key_;
};

// Adds the texture next to a value already read, so a map can carry both; an empty slot changes
// nothing.
void attach(MaterialMap& map, std::optional<std::uint32_t> texture) {
  if (texture) map.texture = texture;
}

// The id is the material's index in the Assimp scene, the same number that mesh_for copies from
// mMaterialIndex, so the two must stay in step.
Material convert_material(const aiScene* scene, const aiMaterial* m, std::uint32_t id,
                          TextureTable& textures) {
  (void)scene;
  Material out;
  out.element_id = id;
  aiString name;
  if (m->Get(AI_MATKEY_NAME, name) == AI_SUCCESS) out.name = name.C_Str();
  out.pbr.base_color = color_map(m, AI_MATKEY_BASE_COLOR);
  attach(out.pbr.base_color, textures.find(m, aiTextureType_BASE_COLOR));
  out.fbx.diffuse_color = color_map(m, AI_MATKEY_COLOR_DIFFUSE);
  attach(out.fbx.diffuse_color, textures.find(m, aiTextureType_DIFFUSE));
  // Assimp passes FBX properties through under their own names with a "$raw." prefix, so this one
  // is read by its literal key.
  out.pbr.base_factor = real_map(m, "$raw.DiffuseFactor", 0, 0);
  out.pbr.opacity = real_map(m, AI_MATKEY_OPACITY);
  out.pbr.metalness = real_map(m, AI_MATKEY_METALLIC_FACTOR);
  attach(out.pbr.metalness, textures.find(m, aiTextureType_METALNESS));
  out.pbr.roughness = real_map(m, AI_MATKEY_ROUGHNESS_FACTOR);
  attach(out.pbr.roughness, textures.find(m, aiTextureType_DIFFUSE_ROUGHNESS));
  attach(out.pbr.glossiness, textures.find(m, aiTextureType_SHININESS));
  out.fbx.specular_exponent = real_map(m, AI_MATKEY_SHININESS);
  attach(out.pbr.normal_map, textures.find(m, aiTextureType_NORMAL_CAMERA));
  attach(out.fbx.normal_map, textures.find(m, aiTextureType_NORMALS));
  attach(out.fbx.bump, textures.find(m, aiTextureType_HEIGHT));
  out.fbx.bump_factor = real_map(m, AI_MATKEY_BUMPSCALING);
  attach(out.pbr.ambient_occlusion, textures.find(m, aiTextureType_AMBIENT_OCCLUSION));
  // Some importers store occlusion in the lightmap slot, so that slot is consulted only when the
  // proper one is empty. The emission textures below follow the same pattern.
  if (!out.pbr.ambient_occlusion.texture)
    attach(out.pbr.ambient_occlusion, textures.find(m, aiTextureType_LIGHTMAP));
  out.pbr.emission_factor = real_map(m, AI_MATKEY_EMISSIVE_INTENSITY);
  out.fbx.emission_color = color_map(m, AI_MATKEY_COLOR_EMISSIVE);
  attach(out.fbx.emission_color, textures.find(m, aiTextureType_EMISSIVE));
  if (!out.fbx.emission_color.texture)
    attach(out.fbx.emission_color, textures.find(m, aiTextureType_EMISSION_COLOR));
  int two_sided = 0;
  if (m->Get(AI_MATKEY_TWOSIDED, two_sided) == AI_SUCCESS)
    out.features.double_sided = two_sided != 0;
  return out;
}

// Fills scene.nodes and scene.meshes. name_nodes must run before walk, because walk reaches
// mesh_for, which looks bones up by name, and a bone may sit later in the tree than the mesh it
// moves.
struct Builder {
  const aiScene* ai;
  Scene& scene;
  // Nodes that list the same Assimp meshes in the same order share one kit mesh.
  std::map<std::vector<unsigned>, std::uint32_t> mesh_of_list;
  // Runs on across meshes, so blend channel ids are unique in the whole scene.
  std::uint32_t next_channel = 1;

  // Joins the listed Assimp meshes into one kit mesh with a material part for each. Vertices are
  // laid end to end, and base is where the current part's vertices begin; indices, skin weights
  // and blend offsets are all shifted by it.
  std::uint32_t mesh_for(const std::vector<unsigned>& list) {
    if (auto it = mesh_of_list.find(list); it != mesh_of_list.end()) return it->second;
    Mesh mesh;
    mesh.element_id = static_cast<std::uint32_t>(scene.meshes.size());
    bool normals = true, colours = true;
    std::size_t uv_sets = 8;
    // Vertex arrays run parallel to the positions, so an attribute survives only if every part has
    // it. Parts with two and one UV sets give a mesh with one.
    for (unsigned i : list) {
      const aiMesh* m = ai->mMeshes[i];
      normals = normals && m->HasNormals();
      colours = colours && m->HasVertexColors(0);
      uv_sets = std::min<std::size_t>(uv_sets, m->GetNumUVChannels());
    }
    if (!list.empty()) mesh.name = ai->mMeshes[list[0]]->mName.C_Str();
    if (normals) mesh.vertex_normal.emplace();
    if (colours) mesh.vertex_color.emplace();
    mesh.uv_sets.resize(uv_sets);
    std::map<std::string, std::uint32_t> cluster_of;
    std::vector<std::vector<SkinWeight>> weights;
    std::map<std::string, std::size_t> channel_of;
    BlendDeformer blend;
    bool skinned = false;
    std::uint32_t base = 0;
    for (std::size_t slot = 0; slot < list.size(); ++slot) {
      const aiMesh* m = ai->mMeshes[list[slot]];
      // One entry per part, even when two parts use the same material, so a part's index is also
      // its place in this list.
      mesh.materials.push_back(m->mMaterialIndex);
      for (unsigned v = 0; v < m->mNumVertices; ++v) {
        mesh.vertex_position.push_back({m->mVertices[v].x, m->mVertices[v].y, m->mVertices[v].z});
        if (normals)
          mesh.vertex_normal->push_back({m->mNormals[v].x, m->mNormals[v].y, m->mNormals[v].z});
        if (colours) {
          const aiColor4D& c = m->mColors[0][v];
          mesh.vertex_color->push_back({c.r, c.g, c.b, c.a});
        }
        for (std::size_t s = 0; s < uv_sets; ++s) {
          mesh.uv_sets[s].push_back({m->mTextureCoords[s][v].x, m->mTextureCoords[s][v].y});
        }
      }
      MeshPart part;
      part.index = static_cast<std::uint32_t>(slot);
      for (unsigned f = 0; f < m->mNumFaces; ++f) {
        const aiFace& face = m->mFaces[f];
        Face kf{static_cast<std::uint32_t>(mesh.vertex_indices.size()), face.mNumIndices};
        for (unsigned k = 0; k < face.mNumIndices; ++k)
          mesh.vertex_indices.push_back(base + face.mIndices[k]);
        // A face with n corners splits into n - 2 triangles, so a pentagon gives three. Points and
        // lines give none but are still stored as faces.
        const std::uint32_t tris = face.mNumIndices >= 3 ? face.mNumIndices - 2 : 0;
        mesh.max_face_triangles = std::max(mesh.max_face_triangles, tris);
        part.num_triangles += tris;
        part.face_indices.push_back(static_cast<std::uint32_t>(mesh.faces.size()));
        mesh.faces.push_back(kf);
      }
      mesh.num_triangles += part.num_triangles;
      mesh.material_parts.push_back(std::move(part));
      if (m->HasBones()) {
        skinned = true;
        // Also adds empty lists for earlier parts without bones, so that weights stays indexed by
        // merged vertex.
        weights.resize(base + m->mNumVertices);
        for (unsigned b = 0; b < m->mNumBones; ++b) {
          const aiBone* bone = m->mBones[b];
          const std::string bone_name = bone->mName.C_Str();
          // A bone used by several parts gets one cluster, matched by name. The size is taken
          // before the insertion, so the stored number equals the cluster's position in the list.
          auto [it, added] =
              cluster_of.try_emplace(bone_name, static_cast<std::uint32_t>(cluster_of.size()));
          if (added) {
            SkinCluster cluster;
            if (auto n = scene.imported->node_by_name.find(bone_name);
                n != scene.imported->node_by_name.end()) {
              cluster.bone_node = n->second;
            }
            // The a to d rows are written out column by column without the bottom row, so the
            // translation a4, b4, c4 comes last.
            const aiMatrix4x4& o = bone->mOffsetMatrix;
            cluster.geometry_to_bone = {o.a1, o.b1, o.c1, o.a2, o.b2, o.c2,
                                        o.a3, o.b3, o.c3, o.a4, o.b4, o.c4};
            if (mesh.skin_deformers.empty()) mesh.skin_deformers.emplace_back();
            mesh.skin_deformers[0].clusters.push_back(cluster);
          }
          for (unsigned w = 0; w < bone->mNumWeights; ++w) {
            const auto& vw = bone->mWeights[w];
            // A vertex number beyond this part would land in another part's weights or past the
            // end, so it is skipped.
            if (vw.mVertexId < m->mNumVertices)
              weights[base + vw.mVertexId].push_back({it->second, vw.mWeight});
          }
        }
      }
      for (unsigned a = 0; a < m->mNumAnimMeshes; ++a) {
        const aiAnimMesh* am = m->mAnimMeshes[a];
        const std::string channel_name = am->mName.C_Str();
        // Parts share a blend channel when their targets have the same name, so one slider moves
        // the whole merged mesh. The starting weight comes from the first part that has it.
        auto [it, added] = channel_of.try_emplace(channel_name, blend.channels.size());
        if (added) {
          BlendChannel ch;
          ch.element_id = next_channel++;
          ch.name = channel_name;
          ch.weight = am->mWeight;
          ch.target_shape.emplace();
          blend.channels.push_back(std::move(ch));
        }
        BlendChannel& ch = blend.channels[it->second];
        // bake_anim sees only the Assimp mesh and target number, and this entry leads it to the
        // channel.
        scene.imported->channel_of[{list[slot], a}] = ch.element_id;
        if (am->mVertices && am->mNumVertices == m->mNumVertices) {
          for (unsigned v = 0; v < m->mNumVertices; ++v) {
            // Assimp stores full target positions, while the kit wants offsets. Vertices that do
            // not move are left out, so the shape lists only those that do.
            const aiVector3D d = am->mVertices[v] - m->mVertices[v];
            if (d.x == 0 && d.y == 0 && d.z == 0) continue;
            ch.target_shape->offset_vertices.push_back(base + v);
            ch.target_shape->position_offsets.push_back({d.x, d.y, d.z});
          }
        }
      }
      base += m->mNumVertices;
    }
    mesh.num_vertices = base;
    if (skinned) {
      // Later parts without bones have added no lists yet; this brings weights up to one per
      // vertex.
      weights.resize(base);
      auto& deformer = mesh.skin_deformers[0];
      for (const auto& list_of_vertex : weights) {
        // Flattens the lists into one array with a start and a count per vertex: lists of 2, 0 and
        // 3 weights become (0,2), (2,0) and (2,3).
        deformer.vertices.push_back({static_cast<std::uint32_t>(deformer.weights.size()),
                                     static_cast<std::uint32_t>(list_of_vertex.size())});
        deformer.weights.insert(deformer.weights.end(), list_of_vertex.begin(),
                                list_of_vertex.end());
      }
    }
    if (!blend.channels.empty()) mesh.blend_deformers.push_back(std::move(blend));
    scene.meshes.push_back(std::move(mesh));
    mesh_of_list[list] = scene.meshes.back().element_id;
    return scene.meshes.back().element_id;
  }

  // Ids in the same pre-order as `walk`; the first node of a name wins.
  void name_nodes(const aiNode* node, std::uint32_t& next) {
    // The counter advances even when the name is already taken; otherwise the ids would fall out
    // of step with walk.
    scene.imported->node_by_name.try_emplace(node->mName.C_Str(), next++);
    for (unsigned i = 0; i < node->mNumChildren; ++i) name_nodes(node->mChildren[i], next);
  }

  // Adds the node and its subtree in pre-order, so a node's id is its position in scene.nodes. The
  // matrix from above is multiplied into the node's own transform, and is the identity except
  // where the axis conversion has to enter.
  std::uint32_t walk(const aiNode* node, std::optional<std::uint32_t> parent,
                     const aiMatrix4x4& above) {
    const auto id = static_cast<std::uint32_t>(scene.nodes.size());
    scene.nodes.emplace_back();
    {
      // The reference is confined to this block, because the recursion below grows scene.nodes and
      // may move its elements. Later accesses go through the id.
      Node& n = scene.nodes.back();
      n.name = node->mName.C_Str();
      n.typed_id = id;
      n.is_root = !parent.has_value();
      n.parent = parent;
      n.local_transform = decompose(above * node->mTransformation);
    }
    if (node->mNumMeshes > 0) {
      std::vector<unsigned> list(node->mMeshes, node->mMeshes + node->mNumMeshes);
      const std::uint32_t mesh = mesh_for(list);
      scene.nodes[id].mesh = mesh;
    }
    for (unsigned i = 0; i < node->mNumChildren; ++i) {
      // The axis conversion and the root's own transform go onto the scene roots.
      const aiMatrix4x4 carry =
          parent ? aiMatrix4x4() : axis_conversion(ai) * node->mTransformation;
      const std::uint32_t child = walk(node->mChildren[i], id, carry);
      scene.nodes[id].children.push_back(child);
    }
    // The children already carry this transform, so keeping it here too would apply it twice.
    if (!parent) scene.nodes[id].local_transform = Transform{};
    return id;
  }
};

template <typename Key>
double key_seconds(const Key& k, double tps) {
  return k.mTime / tps;
}

bool near(double a, double b) {
  return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

// Drops interior keys that linear interpolation of their neighbours reproduces.
template <typename K>
std::vector<K> reduce(std::vector<K> keys) {
  // With fewer than three keys there is no interior key to drop. The first and last are kept in
  // any case, so the time range does not change.
  if (keys.size() < 3) return keys;
  std::vector<K> out;
  out.push_back(keys.front());
  for (std::size_t i = 1; i + 1 < keys.size(); ++i) {
    // Compares against the last key that was kept, not the previous input key. With values 0, 5,
    // 10 at times 0, 1, 2 the middle lies halfway, matches 0 + 10 * 0.5 and is dropped.
    const K& a = out.back();
    const K& b = keys[i];
    const K& c = keys[i + 1];
    const double span = c.time - a.time;
    // Neighbours without a positive time span cannot be interpolated, so the key between them
    // stays; this also avoids dividing by zero.
    bool linear = span > 0;
    for (std::size_t j = 0; linear && j < b.value.size(); ++j) {
      const double t = (b.time - a.time) / span;
      linear = near(a.value[j] + (c.value[j] - a.value[j]) * t, b.value[j]);
    }
    if (!linear) out.push_back(b);
  }
  out.push_back(keys.back());
  return out;
}

}  // namespace

// progress may be null. Failures and exceptions from Assimp are returned as errors, with
// cancellation told apart from an unreadable file.
std::expected<Scene, ConvertError> load_scene(const fs::path& path, ConvertProgress* progress,
                                              const FileAccess& access) {
  Scene scene;
  scene.imported = std::make_shared<Scene::Imported>();
  auto& importer = scene.imported->importer;
  FileAccess effective = access;
  // The importer takes ownership of this handler and of the progress handler, and deletes them
  // itself.
  importer.SetIOHandler(new ConfinedIo(effective));
  if (progress) importer.SetProgressHandler(new LoadProgress(progress));
  // With pivots preserved, Assimp inserts helper nodes for FBX pivot transforms, and these would
  // turn up as extra nodes in the kit's tree.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  // Works together with the GlobalScale step in ReadFile, which applies the unit factor to the
  // scene.
  importer.SetPropertyBool(AI_CONFIG_FBX_CONVERT_TO_M, true);
  const aiScene* ai = nullptr;
  try {
    // Triangulation is not requested, so faces keep their original corner counts and are split
    // later by triangulate_face.
    ai = importer.ReadFile(path.c_str(), aiProcess_GlobalScale | aiProcess_ValidateDataStructure);
  } catch (const std::exception& e) {
    return std::unexpected(ConvertError::load_failed(e.what()));
  }
  if (!ai || !ai->mRootNode) {
    // A cancelled load also ends without a scene, so this is checked before the error text is
    // used.
    if (progress && progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
    std::string text = importer.GetErrorString();
    if (text.empty()) text = "unreadable scene";
    return std::unexpected(ConvertError::load_failed(text));
  }
  scene.imported->scene = ai;
  for (unsigned i = 0; i < ai->mNumMeshes; ++i) {
    scene.imported->meshes_by_name[ai->mMeshes[i]->mName.C_Str()].push_back(i);
  }
  TextureTable textures(ai, scene.textures);
  for (unsigned i = 0; i < ai->mNumMaterials; ++i) {
    scene.materials.push_back(convert_material(ai, ai->mMaterials[i], i, textures));
  }
  Builder builder{ai, scene, {}, 1};
  if (ai->mRootNode->mNumMeshes > 0) {
    // Some importers (glTF with one top node) make that node the root itself, mesh and all;
    // the kit's root is never drawn, so a bare root goes above it.
    std::uint32_t next_id = 1;
    // Starts at 1 because the bare root takes id 0. The count has to match the ids walk hands out,
    // or bones and animations would point at the wrong nodes.
    builder.name_nodes(ai->mRootNode, next_id);
    scene.nodes.emplace_back();
    scene.nodes[0].is_root = true;
    // This node has a parent, so walk would not add the axis conversion by itself; it is passed in
    // from above instead.
    const std::uint32_t top = builder.walk(ai->mRootNode, 0, axis_conversion(ai));
    scene.nodes[0].children.push_back(top);
  } else {
    std::uint32_t next_id = 0;
    builder.name_nodes(ai->mRootNode, next_id);
    builder.walk(ai->mRootNode, std::nullopt, aiMatrix4x4());
  }
  for (unsigned i = 0; i < ai->mNumAnimations; ++i) {
    scene.anim_stacks.push_back({ai->mAnimations[i]->mName.C_Str(), i});
  }
  return scene;
}

// Splits a face into a fan around its first corner. The results are positions in vertex_indices,
// not vertex numbers: a quad starting at 10 gives (10,11,12) and (10,12,13). Returns the triangle
// count, or 0 with nothing written when the face has under three corners or out holds fewer than
// three entries per triangle.
std::uint32_t triangulate_face(std::span<std::uint32_t> out, const Mesh&, const Face& face) {
  if (face.num_indices < 3) return 0;
  const std::uint32_t n = face.num_indices - 2;
  if (out.size() < std::size_t{n} * 3) return 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    out[i * 3] = face.index_begin;
    out[i * 3 + 1] = face.index_begin + i + 1;
    out[i * 3 + 2] = face.index_begin + i + 2;
  }
  return n;
}

// Converts one animation into keys per node and per blend channel. Times are shifted so that the
// earliest key falls at zero, then divided into seconds, and redundant keys are dropped.
std::expected<BakedAnim, ConvertError> bake_anim(const Scene& scene, const AnimStack& stack) {
  const aiScene* ai = scene.imported->scene;
  if (!ai || stack.anim >= ai->mNumAnimations) {
    return std::unexpected(ConvertError::animation_failed("no such animation: " + stack.name));
  }
  const aiAnimation* anim = ai->mAnimations[stack.anim];
  // Assimp leaves the rate at 0 when the file gives none, so 25 ticks per second is assumed.
  const double tps = anim->mTicksPerSecond > 0 ? anim->mTicksPerSecond : 25.0;
  // One start is shared by all channels, so their offsets to each other survive: first keys at
  // ticks 50 and 75 with 25 ticks per second begin at 0 and 1 second. Only the first key of a
  // track is looked at, so keys must be in time order.
  double start = std::numeric_limits<double>::infinity();
  for (unsigned c = 0; c < anim->mNumChannels; ++c) {
    const aiNodeAnim* ch = anim->mChannels[c];
    if (ch->mNumPositionKeys) start = std::min(start, ch->mPositionKeys[0].mTime);
    if (ch->mNumRotationKeys) start = std::min(start, ch->mRotationKeys[0].mTime);
    if (ch->mNumScalingKeys) start = std::min(start, ch->mScalingKeys[0].mTime);
  }
  for (unsigned c = 0; c < anim->mNumMorphMeshChannels; ++c) {
    const aiMeshMorphAnim* ch = anim->mMorphMeshChannels[c];
    if (ch->mNumKeys) start = std::min(start, ch->mKeys[0].mTime);
  }
  // Without any keys the start is still infinite, and is set to zero.
  if (!std::isfinite(start)) start = 0;
  BakedAnim baked;
  for (unsigned c = 0; c < anim->mNumChannels; ++c) {
    const aiNodeAnim* ch = anim->mChannels[c];
    // A channel whose name matches no node is skipped without an error.
    auto node = scene.imported->node_by_name.find(ch->mNodeName.C_Str());
    if (node == scene.imported->node_by_name.end()) continue;
    BakedNode bn;
    bn.typed_id = node->second;
    for (unsigned k = 0; k < ch->mNumPositionKeys; ++k) {
      const auto& key = ch->mPositionKeys[k];
      bn.translation_keys.push_back(
          {(key.mTime - start) / tps, {key.mValue.x, key.mValue.y, key.mValue.z}});
    }
    for (unsigned k = 0; k < ch->mNumRotationKeys; ++k) {
      const auto& key = ch->mRotationKeys[k];
      bn.rotation_keys.push_back(
          {(key.mTime - start) / tps, {key.mValue.x, key.mValue.y, key.mValue.z, key.mValue.w}});
    }
    for (unsigned k = 0; k < ch->mNumScalingKeys; ++k) {
      const auto& key = ch->mScalingKeys[k];
      bn.scale_keys.push_back(
          {(key.mTime - start) / tps, {key.mValue.x, key.mValue.y, key.mValue.z}});
    }
    bn.translation_keys = reduce(std::move(bn.translation_keys));
    bn.rotation_keys = reduce(std::move(bn.rotation_keys));
    bn.scale_keys = reduce(std::move(bn.scale_keys));
    baked.nodes.push_back(std::move(bn));
  }
  // Morph weights per blend channel, as percentages.
  std::map<std::uint32_t, std::vector<BakedVecKey>> by_channel;
  for (unsigned c = 0; c < anim->mNumMorphMeshChannels; ++c) {
    const aiMeshMorphAnim* ch = anim->mMorphMeshChannels[c];
    std::string name = ch->mName.C_Str();
    // Some importers append "*<n>" to the mesh name of a morph channel.
    if (auto star = name.rfind('*'); star != std::string::npos) name.resize(star);
    auto meshes = scene.imported->meshes_by_name.find(name);
    if (meshes == scene.imported->meshes_by_name.end()) continue;
    for (unsigned k = 0; k < ch->mNumKeys; ++k) {
      const aiMeshMorphKey& key = ch->mKeys[k];
      for (unsigned v = 0; v < key.mNumValuesAndWeights; ++v) {
        // Several Assimp meshes can carry this name, and their targets may belong to different kit
        // channels, so each is looked up.
        for (unsigned mesh : meshes->second) {
          auto id = scene.imported->channel_of.find({mesh, key.mValues[v]});
          if (id == scene.imported->channel_of.end()) continue;
          auto& keys = by_channel[id->second];
          const double t = (key.mTime - start) / tps;
          // Parts merged into one channel deliver the same key once each, so only the first at a
          // given time is kept. The exact comparison works because equal key times go through the
          // same arithmetic.
          if (keys.empty() || keys.back().time != t)
            keys.push_back({t, {key.mWeights[v] * 100.0, 0, 0}});
        }
      }
    }
  }
  // The map is ordered by channel id, so the elements come out in that order. The weight sits in
  // the first component, with 0.25 stored as 25, and the two zeros never stop reduce from dropping
  // a key.
  for (auto& [id, keys] : by_channel) {
    baked.elements.push_back({id, {BakedProp{"DeformPercent", reduce(std::move(keys))}}});
  }
  return baked;
}

}  // namespace qm2::convert3d::kit
