// Shared test support: compiled into the test program with the tests (the name ends in _test
// so the component picks it up).
#include "glb_check.hpp"

#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "facilities/process/run.hpp"

namespace qm2::convert3d::testing {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
// Copies four bytes in the host's byte order, which equals the file's little-endian order on a
// little-endian machine. memcpy allows any alignment, but nothing is bounds-checked here: the
// caller must know that at + 4 lies within the vector.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Maps glTF component type codes to bytes. 5125 (unsigned int) and 5126 (float) take the default
// branch, as does an unknown code.
std::size_t component_size(int type) {
  switch (type) {
    case 5120:
    case 5121:
      return 1;
    case 5122:
    case 5123:
      return 2;
    default:
      return 4;
  }
}
// Zero stands for a type not listed here. In accessor_values that makes the component total zero,
// so the loop that divides by this number never runs.
std::size_t type_components(const std::string& t) {
  if (t == "SCALAR") return 1;
  if (t == "VEC2") return 2;
  if (t == "VEC3") return 3;
  if (t == "VEC4") return 4;
  if (t == "MAT4") return 16;
  return 0;
}
}  // namespace

std::string glb_problems(const std::vector<std::uint8_t>& b, GlbParts* parts) {
  // 20 bytes are the 12-byte file header plus the 8-byte JSON chunk header. Testing the size first
  // keeps the fixed reads at 4, 8, 12 and 16 inside the vector.
  if (b.size() < 20 || std::memcmp(b.data(), "glTF", 4) != 0) return "no GLB header";
  if (u32(b, 4) != 2) return "version not 2";
  if (u32(b, 8) != b.size()) return "length field differs from file size";
  const std::uint32_t j = u32(b, 12);
  // The sum is widened to size_t because a length field near the 32-bit maximum would wrap and
  // pass the comparison.
  if (j % 4 != 0 || std::memcmp(b.data() + 16, "JSON", 4) != 0 || 20 + std::size_t{j} > b.size())
    return "bad JSON chunk";
  json root;
  try {
    root = json::parse(b.begin() + 20, b.begin() + 20 + j);
  } catch (const std::exception& e) {
    return std::string("JSON: ") + e.what();
  }
  std::vector<std::uint8_t> bin;
  // A file may end right after its JSON: with a 4-byte JSON chunk, 20 + 4 = 24 is the whole size,
  // and bin stays empty.
  if (20 + std::size_t{j} < b.size()) {
    const std::size_t at = 20 + j;
    if (at + 8 > b.size()) return "cut BIN header";
    const std::uint32_t len = u32(b, at);
    // The tag's fourth byte is NUL, hence memcmp over four bytes. The length must match exactly,
    // so trailing bytes after the BIN chunk are a problem too.
    if (len % 4 != 0 || std::memcmp(b.data() + at + 4, "BIN\0", 4) != 0 || at + 8 + len != b.size())
      return "bad BIN chunk";
    bin.assign(b.begin() + at + 8, b.end());
  }
  if (root.contains("buffers")) {
    if (root["buffers"].size() != 1) return "more than one buffer";
    // The declared length may be smaller than the chunk, which is padded to a multiple of 4: a
    // 3-byte buffer sits in a 4-byte chunk.
    if (root["buffers"][0]["byteLength"].get<std::uint64_t>() > bin.size())
      return "buffer longer than BIN";
  }
  // value() returns a copy, so views and accessors do not point into root, and a missing array
  // becomes an empty one whose loop does nothing.
  const json views = root.value("bufferViews", json::array());
  for (const auto& v : views) {
    const auto off = v.value("byteOffset", std::uint64_t{0});
    if (off % 4 != 0) return "bufferView not 4-aligned";
    // The later passes take pointers into bin from these offsets, so this check has to come before
    // them.
    if (off + v["byteLength"].get<std::uint64_t>() > bin.size()) return "bufferView outside BIN";
  }
  const json accessors = root.value("accessors", json::array());
  for (const auto& a : accessors) {
    const auto& v = views.at(a["bufferView"].get<std::size_t>());
    const std::size_t n = type_components(a["type"]);
    const std::size_t cs = component_size(a["componentType"]);
    // Size of tightly packed elements: three VEC3 floats need 3 * 3 * 4 = 36 bytes.
    if (a["count"].get<std::uint64_t>() * n * cs > v["byteLength"].get<std::uint64_t>())
      return "accessor outside view";
    if (a.contains("min") && a["componentType"] == 5126) {
      const std::uint8_t* p = bin.data() + v.value("byteOffset", std::uint64_t{0});
      for (std::size_t c = 0; c < n; ++c) {
        // Starting from the infinities lets the first number replace both. A NaN fails the
        // comparison inside std::min and std::max, so it leaves lo and hi as they were.
        float lo = INFINITY, hi = -INFINITY;
        for (std::uint64_t e = 0; e < a["count"].get<std::uint64_t>(); ++e) {
          float x;
          std::memcpy(&x, p + (e * n + c) * 4, 4);
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
        // Exact comparison is intended: a float widens to double without loss, so the JSON must
        // carry the float's full value, not a rounded decimal.
        if (a["min"][c].get<double>() != lo || a["max"][c].get<double>() != hi)
          return "accessor min/max differ from data";
      }
    }
  }
  for (const auto& m : root.value("meshes", json::array())) {
    for (const auto& p : m["primitives"]) {
      if (!p["attributes"].contains("POSITION")) return "primitive without POSITION";
      const auto vcount = accessors.at(p["attributes"]["POSITION"].get<std::size_t>())["count"]
                              .get<std::uint64_t>();
      if (p.contains("indices")) {
        const auto& a = accessors.at(p["indices"].get<std::size_t>());
        const auto& v = views.at(a["bufferView"].get<std::size_t>());
        const std::uint8_t* q = bin.data() + v.value("byteOffset", std::uint64_t{0});
        for (std::uint64_t i = 0; i < a["count"].get<std::uint64_t>(); ++i) {
          std::uint32_t idx = 0;
          // Index width follows the component type: 5123 is read as two bytes, anything else as
          // four.
          if (a["componentType"] == 5123) {
            std::uint16_t s;
            std::memcpy(&s, q + i * 2, 2);
            idx = s;
          } else {
            std::memcpy(&idx, q + i * 4, 4);
          }
          // Valid indices run from 0 to vcount - 1, so with three vertices an index of 3 is
          // already out of range.
          if (idx >= vcount) return "index out of range";
        }
      }
    }
  }
  // Reached only when no problem was found, so a caller's GlbParts stays untouched on failure.
  // root and bin are moved last because the checks above read them.
  if (parts) {
    parts->json = std::move(root);
    parts->bin = std::move(bin);
  }
  return {};
}

TinyCounts load_with_tinygltf(const fs::path& glb) {
  TinyCounts out;
  tinygltf::TinyGLTF loader;
  // tinygltf is built here without its image decoder, so this callback accepts any picture unread.
  // Fixtures can then use a few stand-alone bytes as an image, and a successful load says nothing
  // about picture content.
  loader.SetImageLoader([](tinygltf::Image*, const int, std::string*, std::string*, int, int,
                           const unsigned char*, int, void*) { return true; },
                        nullptr);
  tinygltf::Model model;
  std::string err, warn;
  out.loaded = loader.LoadBinaryFromFile(&model, &err, &warn, glb.string());
  out.error = err;
  if (!out.loaded) return out;
  out.meshes = model.meshes.size();
  out.materials = model.materials.size();
  out.images = model.images.size();
  out.animations = model.animations.size();
  out.skins = model.skins.size();
  out.nodes = model.nodes.size();
  for (const auto& m : model.meshes) {
    for (const auto& p : m.primitives) {
      ++out.primitives;
      // Vertices are summed per primitive, so an accessor used by two primitives counts twice.
      out.vertices += model.accessors[p.attributes.at("POSITION")].count;
      // tinygltf leaves indices at -1 for a primitive without them, which adds no triangles here.
      // The division takes the indices as a triangle list: 6 indices give 2.
      if (p.indices >= 0) out.triangles += model.accessors[p.indices].count / 3;
    }
  }
  return out;
}

std::vector<double> accessor_values(const GlbParts& parts, std::size_t accessor) {
  const auto& a = parts.json["accessors"].at(accessor);
  const auto& v = parts.json["bufferViews"].at(a["bufferView"].get<std::size_t>());
  const int type = a["componentType"];
  const std::size_t cs = component_size(type);
  // n counts single components, not elements: three VEC3 give 9.
  const std::size_t n = a["count"].get<std::size_t>() * type_components(a["type"]);
  const std::size_t stride_elems = type_components(a["type"]);
  // Without a byteStride the elements are packed, so the stride is one element's size, 12 bytes
  // for a VEC3 of floats.
  const std::size_t stride = v.value("byteStride", stride_elems * cs);
  const std::uint8_t* base = parts.bin.data() + v.value("byteOffset", std::size_t{0}) +
                             a.value("byteOffset", std::size_t{0});
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The quotient picks the element and the remainder its component. For packed VEC3 floats, i =
    // 4 is element 1, component 1, at byte 12 + 4 = 16.
    const std::uint8_t* q = base + (i / stride_elems) * stride + (i % stride_elems) * cs;
    if (type == 5126) {
      float f;
      std::memcpy(&f, q, 4);
      out.push_back(f);
    } else if (cs == 1) {
      out.push_back(*q);
    } else if (cs == 2) {
      std::uint16_t s;
      std::memcpy(&s, q, 2);
      out.push_back(s);
    } else {
      std::uint32_t u;
      std::memcpy(&u, q, 4);
      out.push_back(u);
    }
  }
  return out;
}

AssimpCounts assimp_info(const fs::path& file, bool raw) {
  AssimpCounts out;
  facilities::process::Command cmd("assimp");
  cmd.arg("info").arg(file.string());
  if (raw) cmd.arg("-r");
  auto r = facilities::process::run(cmd);
  // No result from the process leaves loaded false and output empty. A run that ends in failure
  // also has loaded false, but keeps its output for the test's message.
  if (!r) return out;
  out.output = r->out + r->err;
  out.loaded = r->status.success();
  std::istringstream lines(r->out);
  std::string line;
  // Reads the current line through the captured variable. stoull skips the blanks after the label
  // and stops at the first character that is not a digit.
  auto field = [&](const char* name, std::uint64_t& into) {
    if (line.starts_with(name)) into = std::stoull(line.substr(std::strlen(name)));
  };
  while (std::getline(lines, line)) {
    // This table heading also starts with "Meshes:" but has no number after it, so stoull would
    // throw. The loop must stop before field sees it.
    if (line.starts_with("Meshes:  (name)")) break;
    field("Meshes:", out.meshes);
    field("Vertices:", out.vertices);
    field("Faces:", out.faces);
    field("Materials:", out.materials);
    field("Animations:", out.animations);
  }
  return out;
}

std::string python_glb_check(const fs::path& glb) {
  facilities::process::Command cmd("python3");
  // The script lies one folder above the test data.
  cmd.arg(std::string(QM_TEST_DATA_DIR) + "/../check_glb.py").arg(glb.string());
  auto r = facilities::process::run(cmd);
  if (!r) return "checker did not start: " + r.error().message;
  // Both streams are joined, so anything printed to stderr also keeps the result from being equal
  // to "ok".
  std::string text = r->out + r->err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  // A file that cannot be opened yields an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Missing parent folders are created, so tests can write into nested paths directly. An existing
  // file is replaced.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
  write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

fs::path fresh_dir(const std::string& name) {
  // One generator per process, seeded at first use. The random number in the name keeps repeated
  // or parallel runs out of each other's folders; the folder is not removed here.
  static std::mt19937_64 rng(std::random_device{}());
  fs::path dir =
      fs::temp_directory_path() / ("qm2-convert3d-" + name + "-" + std::to_string(rng()));
  fs::create_directories(dir);
  return dir;
}

}  // namespace qm2::convert3d::testing
