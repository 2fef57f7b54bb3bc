// Seeded, bounded mutation of valid inputs: every reader must return a mesh or an error value,
// never crash or read out of bounds (run under the asan preset to see the latter).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "glb_check.hpp"
#include "qm2-convert3d/convert.hpp"
#include "qm2-convert3d/model_stats.hpp"
#include "qm2-convert3d/simple_mesh.hpp"

namespace qm2::convert3d {
namespace {
namespace fs = std::filesystem;
using namespace qm2::convert3d::testing;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 3), byte(0, 255);
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (op(rng)) {
      case 0:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(byte(rng));
        break;
      case 1:
        if (!b.empty()) b.erase(b.begin() + static_cast<long>(at));
        break;
      case 2:
        b.insert(b.begin() + static_cast<long>(at), static_cast<std::uint8_t>(byte(rng)));
        break;
      default:
        b.resize(at);
        break;
    }
  }
  return b;
}

void check_mesh(const SimpleMesh& m) {
  ASSERT_EQ(m.normals.size(), m.positions.size());
  ASSERT_EQ(m.indices.size() % 3, 0u);
  for (auto i : m.indices) ASSERT_LT(i, m.positions.size());
  if (m.colors) {
    ASSERT_EQ(m.colors->size(), m.positions.size());
  }
}

TEST(Mutation, SimpleMeshReadersKeepTheirInvariants) {
  std::vector<std::uint8_t> binary_stl(84, 0);
  binary_stl[80] = 2;
  binary_stl.resize(84 + 100, 0x3f);
  const std::vector<std::vector<std::uint8_t>> seeds = {
      bytes("solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 "
            "0\nendfacet\nendsolid\n"),
      binary_stl,
      bytes("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty "
            "float z\n"
            "property uchar red\nproperty uchar green\nproperty uchar blue\nelement face 1\n"
            "property list uchar int vertex_indices\nend_header\n0 0 0 1 2 3\n1 0 0 4 5 6\n0 1 0 7 "
            "8 9\n3 0 1 2\n"),
      bytes(
          "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty uchar x\nproperty "
          "uchar y\n"
          "property uchar z\nelement face 1\nproperty list uchar uchar vertex_indices\nend_header\n"
          "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x03\x00\x01\x02"),
  };
  std::mt19937 rng(20261219);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 1500; ++round) {
      const auto input = mutate(seed, rng);
      if (auto m = read_stl(input)) {
        check_mesh(*m);
      }
      if (auto m = read_ply(input)) {
        check_mesh(*m);
      }
    }
  }
}

TEST(Mutation, GlbStatsAndGltfRepackNeverCrash) {
  const fs::path dir = fresh_dir("fuzz");
  write_text(dir / "seed.stl",
             "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n");
  ASSERT_TRUE(convert_to_glb(dir / "seed.stl", dir / "seed.glb", {}));
  const auto glb = read_bytes(dir / "seed.glb");
  const auto gltf = bytes(
      R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:;base64,AAECAwQFBgc="}],)"
      R"("bufferViews":[{"buffer":0,"byteLength":8}],"images":[{"uri":"data:image/png;base64,iVBO"}],)"
      R"("animations":[{"name":"a"}],"accessors":[{"bufferView":0,"count":2}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})");
  std::mt19937 rng(4242);
  for (int round = 0; round < 400; ++round) {
    (void)gltf_stats_from_bytes(mutate(glb, rng));
    write_bytes(dir / "m.gltf", mutate(gltf, rng));
    auto r = convert_to_glb(dir / "m.gltf", dir / "m.glb", {});
    if (r) {
      // Whatever the JSON says, the container written around it is sound.
      const auto out = read_bytes(dir / "m.glb");
      ASSERT_GE(out.size(), 28u);
      std::uint32_t total = 0;
      std::memcpy(&total, out.data() + 8, 4);
      EXPECT_EQ(total, out.size());
    }
    (void)model_stats(dir / "m.gltf");
  }
}

}  // namespace
}  // namespace qm2::convert3d
