// convert_to_glb against `assimp export -fglb2` on the same files in the same run: binary STL
// (1M triangles), ASCII and binary PLY (1M vertices), OBJ (500k quads with a texture), a
// Blender FBX and a glTF with outside buffers. Both sides run as fresh processes (this program
// re-runs itself to convert), so wall time and peak resident memory (from wait4) compare like
// with like. A table of milliseconds, MB/s of input, peak RSS and our/peer ratios follows the
// benchmark output. `--short` shrinks the generated inputs twentyfold.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "facilities/image/image.hpp"
#include "qm2-convert3d/convert.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;

// Must be set before the first call to cases(), which generates its inputs once through scaled()
// and keeps them.
bool g_short = false;
std::string g_self;

// The directory is made on the first call and kept in a static, so writers, cases and outputs
// share one path. mkdtemp fills in the X characters in place, which is why the template is a
// writable array.
fs::path work_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/qm-convert3d-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

std::size_t scaled(std::size_t n) { return g_short ? n / 20 : n; }

// A height field of side n x n points, so positions differ and normals vary.
float height(std::size_t x, std::size_t y) {
  // A sine times a cosine stays within -1 and 1, so the height never leaves -0.1 to 0.1.
  // write_gltf relies on that bound.
  return 0.1f * std::sin(0.05f * static_cast<float>(x)) * std::cos(0.07f * static_cast<float>(y));
}

// Writes an 80-byte header, a 4-byte count, then 50 bytes per triangle. Vertices are repeated in
// each record, since STL has no index.
void write_stl(const fs::path& p, std::size_t triangles) {
  std::ofstream out(p, std::ios::binary);
  char header[80] = "binary bench";
  out.write(header, 80);
  const auto n = static_cast<std::uint32_t>(triangles);
  out.write(reinterpret_cast<const char*>(&n), 4);
  // Here side counts squares per row, two triangles each. For 1,000,000 triangles, sqrt(500,000)
  // is 707.1, so side is 708, and the last row is left partly filled once n triangles are out.
  const std::size_t side = static_cast<std::size_t>(std::sqrt(triangles / 2.0)) + 1;
  for (std::uint32_t t = 0; t < n; ++t) {
    // With side 708, t = 1417 gives q = 708, so x = 0 and y = 1, and t % 2 = 1 picks the second
    // triangle of that square.
    const std::size_t q = t / 2, x = q % side, y = q / side;
    float rec[12] = {0, 0, 1};
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float c[4][3] = {{fx, fy, height(x, y)},
                           {fx + 1, fy, height(x + 1, y)},
                           {fx + 1, fy + 1, height(x + 1, y + 1)},
                           {fx, fy + 1, height(x, y + 1)}};
    // Both triangles use the diagonal from corner 0 to corner 2 and run counter-clockwise seen
    // from +z, matching the (0, 0, 1) normal in rec.
    const int tri[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) rec[3 + k * 3 + a] = c[tri[t % 2][k]][a];
    // The 48 bytes of floats and the 2-byte attribute go out separately, because a struct holding
    // both would be padded to 52 bytes and break the 50-byte record.
    out.write(reinterpret_cast<const char*>(rec), 48);
    const std::uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
}

void write_ply(const fs::path& p, std::size_t vertices, bool binary) {
  // Rounds down to a square grid: 1,000,000 vertices give side 1000 and 998,001 quads, while the
  // short run's 50,000 give side 223 and 49,729 vertices. The header prints the rounded counts, so
  // they match the rows written. At least one vertex is required, as side - 1 is unsigned.
  const std::size_t side = static_cast<std::size_t>(std::sqrt(static_cast<double>(vertices)));
  const std::size_t quads = (side - 1) * (side - 1);
  std::ofstream out(p, std::ios::binary);
  out << "ply\nformat " << (binary ? "binary_little_endian" : "ascii") << " 1.0\n"
      << "element vertex " << side * side << "\nproperty float x\nproperty float y\n"
      << "property float z\nelement face " << quads
      << "\nproperty list uchar int vertex_indices\nend_header\n";
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      const float v[3] = {static_cast<float>(x), static_cast<float>(y), height(x, y)};
      if (binary) {
        out.write(reinterpret_cast<const char*>(v), 12);
      } else {
        out << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
      }
    }
  }
  for (std::size_t y = 0; y + 1 < side; ++y) {
    for (std::size_t x = 0; x + 1 < side; ++x) {
      // Corners go round the square, so the quad does not cross itself: with side 1000 the first
      // face is 0, 1, 1001, 1000.
      const std::int32_t i[4] = {static_cast<std::int32_t>(y * side + x),
                                 static_cast<std::int32_t>(y * side + x + 1),
                                 static_cast<std::int32_t>((y + 1) * side + x + 1),
                                 static_cast<std::int32_t>((y + 1) * side + x)};
      if (binary) {
        // The header declares the list length as uchar, so it must take exactly one byte. Each
        // binary face is then 17 bytes.
        const std::uint8_t four = 4;
        out.write(reinterpret_cast<const char*>(&four), 1);
        out.write(reinterpret_cast<const char*>(i), 16);
      } else {
        out << "4 " << i[0] << ' ' << i[1] << ' ' << i[2] << ' ' << i[3] << '\n';
      }
    }
  }
}

void write_texture(const fs::path& p, std::uint32_t side) {
  facilities::image::Image img;
  img.width = img.height = side;
  img.layout = facilities::image::Layout::Rgb8;
  img.pixels.resize(std::size_t{side} * side * 3);
  // Keeps bits 24 to 31 of the product, so neighbouring bytes differ and the PNG does not compress
  // away like a flat image. Byte 1 becomes 158; byte 2 shifts to 316, which the cast cuts to 60.
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    img.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  auto png = facilities::image::encode_png(img);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

void write_obj(const fs::path& dir, std::size_t faces) {
  // Here side counts points, one more than the squares per row: 500,000 faces give 708 points and
  // 707 x 707 = 499,849 quads.
  const std::size_t side = static_cast<std::size_t>(std::sqrt(static_cast<double>(faces))) + 1;
  // grid.obj names grid.mtl, which names tiles.png, both as bare file names, so all three must
  // stay in the same folder.
  write_texture(dir / "tiles.png", 1024);
  std::ofstream(dir / "grid.mtl") << "newmtl Tiles\nKd 0.8 0.8 0.8\nmap_Kd tiles.png\n";
  std::ofstream out(dir / "grid.obj");
  out << "mtllib grid.mtl\no Grid\n";
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < side; ++x)
      out << "v " << x << ' ' << y << ' ' << height(x, y) << '\n';
  // One texture coordinate per vertex, in the same order as the positions, lets each face corner
  // use one number for both.
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < side; ++x)
      out << "vt " << static_cast<float>(x) / side << ' ' << static_cast<float>(y) / side << '\n';
  out << "usemtl Tiles\n";
  for (std::size_t y = 0; y + 1 < side; ++y) {
    for (std::size_t x = 0; x + 1 < side; ++x) {
      // OBJ indices start at 1, hence the + 1. With side 708 the first face is 1, 2, 710, 709.
      const std::size_t a = y * side + x + 1, b = a + 1, c = a + side + 1, d = a + side;
      out << "f " << a << '/' << a << ' ' << b << '/' << b << ' ' << c << '/' << c << ' ' << d
          << '/' << d << '\n';
    }
  }
}

void write_gltf(const fs::path& dir, std::size_t triangles) {
  // As in write_obj, side counts points: 1,000,000 triangles give 708 points a side and 2 x 707 x
  // 707 = 999,698 triangles.
  const std::size_t side = static_cast<std::size_t>(std::sqrt(triangles / 2.0)) + 1;
  std::vector<float> pos;
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < side; ++x)
      pos.insert(pos.end(), {static_cast<float>(x), static_cast<float>(y), height(x, y)});
  std::vector<std::uint32_t> idx;
  for (std::size_t y = 0; y + 1 < side; ++y) {
    for (std::size_t x = 0; x + 1 < side; ++x) {
      const auto a = static_cast<std::uint32_t>(y * side + x);
      const auto s = static_cast<std::uint32_t>(side);
      idx.insert(idx.end(), {a, a + 1, a + s + 1, a, a + s + 1, a + s});
    }
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before cases() asks for its size.
  std::ofstream(dir / "positions.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(pos.data()),
             static_cast<std::streamsize>(pos.size() * 4));
  std::ofstream(dir / "indices.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(idx.data()),
             static_cast<std::streamsize>(idx.size() * 4));
  // The z range comes from the limit of height() instead of a scan over pos; x and y run from 0 to
  // side - 1.
  float hi = 0.1f;
  std::ofstream(dir / "grid.gltf")
      << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      << R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],)"
      << R"("buffers":[{"uri":"positions.bin","byteLength":)" << pos.size() * 4
      << R"(},{"uri":"indices.bin","byteLength":)" << idx.size() * 4 << "}],"
      << R"("bufferViews":[{"buffer":0,"byteLength":)" << pos.size() * 4
      << R"(,"target":34962},{"buffer":1,"byteLength":)" << idx.size() * 4
      << R"(,"target":34963}],)"
      << R"("accessors":[{"bufferView":0,"componentType":5126,"count":)" << pos.size() / 3
      << R"(,"type":"VEC3","min":[0,0,)" << -hi << "],\"max\":[" << side - 1 << ',' << side - 1
      << ',' << hi << R"(]},{"bufferView":1,"componentType":5125,"count":)" << idx.size()
      << R"(,"type":"SCALAR"}]})";
}

// The name also forms the benchmark name, the output file name and the g_runs key, so it must be
// unique and valid in a path.
struct Case {
  std::string name;
  fs::path input;
  std::uint64_t input_bytes = 0;  // the model and the files it references
};

// The first call writes every input to disk, and later calls return the same vector, so an index
// stays valid for the whole run.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    const fs::path d = work_dir();
    write_stl(d / "grid.stl", scaled(1'000'000));
    write_ply(d / "ascii.ply", scaled(1'000'000), false);
    write_ply(d / "binary.ply", scaled(1'000'000), true);
    fs::create_directories(d / "obj");
    write_obj(d / "obj", scaled(500'000));
    fs::create_directories(d / "gltf");
    write_gltf(d / "gltf", scaled(1'000'000));
    fs::copy_file(fs::path(QM_BENCH_FIXTURES) / "rig.fbx", d / "rig.fbx",
                  fs::copy_options::overwrite_existing);
    // file_size throws when a file is missing, so an input that was not written stops the program
    // here and not in the middle of a benchmark.
    auto size = [](std::initializer_list<fs::path> files) {
      std::uint64_t n = 0;
      for (const auto& f : files) n += fs::file_size(f);
      return n;
    };
    return std::vector<Case>{
        {"stl_binary_1M_triangles", d / "grid.stl", size({d / "grid.stl"})},
        {"ply_ascii_1M_vertices", d / "ascii.ply", size({d / "ascii.ply"})},
        {"ply_binary_1M_vertices", d / "binary.ply", size({d / "binary.ply"})},
        {"obj_500k_faces_textured", d / "obj" / "grid.obj",
         size({d / "obj" / "grid.obj", d / "obj" / "grid.mtl", d / "obj" / "tiles.png"})},
        {"fbx_blender_rig", d / "rig.fbx", size({d / "rig.fbx"})},
        {"gltf_outside_buffers_1M_triangles", d / "gltf" / "grid.gltf",
         size(
             {d / "gltf" / "grid.gltf", d / "gltf" / "positions.bin", d / "gltf" / "indices.bin"})},
    };
  }();
  return all;
}

struct Run {
  bool ok = false;
  double ms = 0;
  double rss_mb = 0;
};

// One fresh process: wall time and its peak resident set.
Run run_process(const std::vector<std::string>& argv) {
  Run r;
  // Started before fork, so process creation, loading and exit count towards the time on both
  // sides.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null-terminated array. It looks up "assimp" in PATH but uses g_self directly,
    // since that contains a slash. If it fails, exit code 127 makes the run count as failed.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports usage for this child alone, whereas RUSAGE_CHILDREN would give the largest peak
  // of all children so far.
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return r;
  r.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Linux reports ru_maxrss in KiB, so 512,000 becomes 500.
  r.rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return r;
}

// Only successful runs are stored, under "ours/" or "peer/" plus the case name. print_table must
// build the same keys, and prints "failed" for one it cannot find.
std::map<std::string, Run> g_runs;

void BM_Convert(benchmark::State& state, std::size_t i, bool peer) {
  const Case& c = cases()[i];
  const fs::path out = work_dir() / (c.name + (peer ? "-peer.glb" : "-ours.glb"));
  Run last;
  for (auto _ : state) {
    last = peer ? run_process({"assimp", "export", c.input.string(), out.string(), "-fglb2"})
                : run_process({g_self, "--convert", c.input.string(), out.string()});
    if (!last.ok) {
      state.SkipWithError(peer ? "assimp export failed" : "convert_to_glb failed");
      break;
    }
    // The benchmark is registered with UseManualTime, so the library takes this value, in seconds,
    // as the iteration's time.
    state.SetIterationTime(last.ms / 1000.0);
  }
  // The 1M-triangle STL is 50,000,084 bytes, so a 250 ms run gives about 200 MB/s.
  state.counters["MB/s"] = static_cast<double>(c.input_bytes) / 1e6 / (last.ms / 1000.0);
  state.counters["peak_rss_MB"] = last.rss_mb;
  if (last.ok) g_runs[(peer ? "peer/" : "ours/") + c.name] = last;
}

void print_table() {
  std::printf("\n%-36s %10s %9s %9s | %10s %9s %9s | %8s %8s\n", "input", "ours ms", "MB/s",
              "RSS MB", "assimp ms", "MB/s", "RSS MB", "time x", "RSS x");
  for (const auto& c : cases()) {
    auto o = g_runs.find("ours/" + c.name);
    auto p = g_runs.find("peer/" + c.name);
    const double mb = static_cast<double>(c.input_bytes) / 1e6;
    std::printf("%-36s ", c.name.c_str());
    if (o != g_runs.end())
      std::printf("%10.1f %9.1f %9.1f | ", o->second.ms, mb / (o->second.ms / 1000),
                  o->second.rss_mb);
    else
      std::printf("%10s %9s %9s | ", "failed", "", "");
    if (p != g_runs.end())
      std::printf("%10.1f %9.1f %9.1f | ", p->second.ms, mb / (p->second.ms / 1000),
                  p->second.rss_mb);
    else
      std::printf("%10s %9s %9s | ", "failed", "", "");
    if (o != g_runs.end() && p != g_runs.end())
      std::printf("%8.2f %8.2f", o->second.ms / p->second.ms, o->second.rss_mb / p->second.rss_mb);
    std::printf("\n");
  }
  std::printf("(time x and RSS x: ours divided by assimp's; below 1 is faster or smaller.)\n");
  std::printf(
      "gltfpack: not packaged on this system (Debian ships only the meshoptimizer "
      "library), so the repack is compared with assimp alone.\n");
}

}  // namespace

// The --convert branch comes first, so a child process returns without generating inputs or
// starting the benchmark library. Its exit code is what run_process turns into ok.
int main(int argc, char** argv) {
  // The converting child: this program run again on one file.
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) {
    qm2::convert3d::ConvertOptions options;
    // The side files of the OBJ and glTF cases sit beside the model, so its parent folder is
    // passed as root.
    options.root = fs::path(argv[2]).parent_path();
    return qm2::convert3d::convert_to_glb(argv[2], argv[3], options) ? 0 : 1;
  }
  g_short = bench::take_short_flag(argc, argv);
  g_self = fs::read_symlink("/proc/self/exe").string();
  for (std::size_t i = 0; i < cases().size(); ++i) {
    for (bool peer : {false, true}) {
      // The lambda runs after both loops have ended, so i and peer are captured by value. One
      // iteration means one fresh process per side and case.
      benchmark::RegisterBenchmark(((peer ? "assimp_export/" : "ours/") + cases()[i].name).c_str(),
                                   [i, peer](benchmark::State& s) { BM_Convert(s, i, peer); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Has to follow RunSpecifiedBenchmarks, which fills g_runs.
  print_table();
  fs::remove_all(work_dir());
  return 0;
}
