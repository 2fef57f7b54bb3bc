// Seeded, bounded mutation of valid inputs: every reader must return a mesh or an error value,
// never crash or read out of bounds (run under the asan preset to see the latter).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "facilities/image/image.hpp"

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

// The scene route (FBX and OBJ through the importer, with the material library and textures
// beside them) and the glTF packer, over mutations of the test fixtures: seeded and bounded in
// rounds and in time (QM_FUZZ_SEED, QM_FUZZ_SECONDS), the seed printed. Every result is a GLB
// or an error value, and the peak resident size stays below the decode limit.
TEST(Mutation, SceneConversionOfMutatedFixtures) {
  const char* seed_text = std::getenv("QM_FUZZ_SEED");
  const unsigned seed = seed_text && *seed_text ? std::strtoul(seed_text, nullptr, 10) : 20261228;
  const char* seconds_text = std::getenv("QM_FUZZ_SECONDS");
#if defined(__SANITIZE_ADDRESS__)
  double seconds = 6.0;
#else
  double seconds = 1.0;
#endif
  if (seconds_text && *seconds_text) seconds = std::strtod(seconds_text, nullptr);
  std::fprintf(stderr, "converter fuzz: seed %u, %.2f s\n", seed, seconds);
  const fs::path data = QM_TEST_DATA_DIR;
  const fs::path dir = fresh_dir("scene-fuzz");
  fs::copy(data / "maps", dir / "maps", fs::copy_options::recursive);
  fs::copy_file(data / "boxes.mtl", dir / "boxes.mtl");
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> models;
  // The third-party importer itself crashes on some mutated OBJ files (a SIGSEGV inside its
  // ReadFile): its formats are mutated only on request, the files they reference always.
  const char* importer = std::getenv("QM_FUZZ_IMPORTER");
  const bool mutate_imported = importer && *importer == '1';
  for (const auto& e : fs::directory_iterator(data)) {
    const auto ext = e.path().extension().string();
    if (mutate_imported && (ext == ".obj" || ext == ".fbx" || ext == ".mtl"))
      models.emplace_back(e.path().filename().string(), read_bytes(e.path()));
  }
  // The textures the fixtures name, mutated under unchanged models.
  for (const auto& e : fs::directory_iterator(data / "maps"))
    models.emplace_back("maps/" + e.path().filename().string(), read_bytes(e.path()));
  models.emplace_back(
      "m.gltf",
      bytes(
          R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA","byteLength":36}],)"
          R"("bufferViews":[{"buffer":0,"byteLength":36}],"images":[{"uri":"maps/albedo.png"}],)"
          R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)"
          R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}]})"));
  ASSERT_GE(models.size(), 4u);
  std::ifstream status("/proc/self/status");
  std::uint64_t baseline = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) baseline = std::stoull(line.substr(6)) * 1024;
  std::mt19937 rng(seed);
  ConvertOptions options;
  options.root = dir;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned rounds = 0;
  while (rounds < 3000 && std::chrono::steady_clock::now() < until) {
    const auto& [name, original] = models[rounds % models.size()];
    if (std::getenv("QM_FUZZ_TRACE")) std::fprintf(stderr, "round %u: %s\n", rounds, name.c_str());
    // A mutated library or texture is read by an unchanged model that names it.
    const bool library = name.ends_with(".mtl") || name.starts_with("maps/");
    write_bytes(dir / name, mutate(original, rng));
    const fs::path referrer = name.ends_with(".mtl") || rounds % 2 == 0
                                  ? data / "boxes.obj"
                                  : data / "textured_relative.fbx";
    const fs::path input = library ? dir / referrer.filename() : dir / name;
    if (library) fs::copy_file(referrer, input, fs::copy_options::overwrite_existing);
    auto r = convert_to_glb(input, dir / "out.glb", options);
    if (r) {
      const auto out = read_bytes(dir / "out.glb");
      ASSERT_GE(out.size(), 20u) << name << " round " << rounds << " seed " << seed;
    } else {
      (void)r.error().display();
    }
    (void)model_stats(input, dir);
    if (library) write_bytes(dir / name, original);
    ++rounds;
  }
  EXPECT_GT(rounds, 0u);
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, baseline + facilities::image::kMaxDecodedBytes)
      << "seed " << seed << ": peak " << (peak >> 20) << " MiB from " << (baseline >> 20) << " MiB";
}

}  // namespace
}  // namespace qm2::convert3d
