// Cold Low thumbnails per second of our extractors against the command-line tools that make
// the same thumbnail from the same file in the same run (ImageMagick's -thumbnail for JPEG,
// PNG and PSD, vipsthumbnail for OpenEXR, rsvg-convert for SVG, ffmpeg's showwavespic for
// WAV), at 1 and 8 threads; has_entries plus metadata_batch on 10,000 keys of a real
// cache database; and EXIF camera data read from a photograph against exiftool -j.
#include <ImfRgbaFile.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "facilities/image/image.hpp"
#include "facilities/process/run.hpp"
#include "qm2-file-metadata/exif.hpp"
#include "qm2-file-metadata/extractor_set.hpp"
#include "qm2-file-metadata/provider.hpp"
#include "short_flag.hpp"

namespace {

namespace fs = std::filesystem;
namespace img = facilities::image;
namespace fm = qm2::file_metadata;
namespace proc = facilities::process;

// Must be set before the first call of inputs(), which picks the picture and sound sizes from it
// once and keeps the result.
bool g_short = false;

// The directory is made on the first call and shared from then on by the inputs, the peers'
// outputs and the cache database.
fs::path work_dir() {
  static const fs::path dir = [] {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qm-filemeta-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

// A file that cannot be opened gives an empty vector rather than an error; inputs() relies on this
// to drop formats whose file was not made.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs a tool; on failure its standard error goes to ours once, so a missing codec shows.
bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd(program);
  cmd.args = args;
  auto r = proc::run(cmd);
  const bool ok = r && r->status.success();
  // One flag serves all programs and threads: exchange returns the old value, so a single caller
  // sees false and prints, and later failures, even of another tool, stay silent.
  static std::atomic<bool> told{false};
  if (!ok && !told.exchange(true))
    std::fprintf(stderr, "%s: %s\n", program.c_str(), r ? r->err.c_str() : "no start");
  return ok;
}

// A photograph-like gradient with noise, so codecs do real work.
img::Image picture(std::uint32_t w, std::uint32_t h) {
  img::Image im{w, h, img::Layout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  // A fixed seed gives the same picture in each run. It must not be zero, because xorshift never
  // leaves zero.
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < im.pixels.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // i / 3 % w is the column, so brightness rises from left to right and noise of 0 to 63 is
    // added. At w = 6000 the last column gives 5999 * 255 / 6000 = 254, halved to 127, and 127 +
    // 63 = 190 still fits a byte without wrapping.
    im.pixels[i] = static_cast<std::uint8_t>((i / 3 % w) * 255 / w / 2 + (x & 63));
  }
  return im;
}

struct Input {
  std::string name;
  fs::path path;
  std::string extension;
  std::vector<std::uint8_t> bytes;
  // Also vipsthumbnail or ffmpeg. BM_PeerLowThumbnail selects the command line by comparing this
  // string, and a name it does not match runs ffmpeg.
  std::string peer;  // "convert" or "rsvg-convert"
};

// Builds the files on the first call and returns the same list afterwards. main makes that call
// while registering, so generation stays out of the timed loops, and the positions it registers
// stay valid because the list never changes.
const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    std::vector<Input> v;
    const fs::path dir = work_dir();
    const std::uint32_t w = g_short ? 1500 : 6000, h = g_short ? 1000 : 4000;  // 24 MP in full runs
    // The PNG comes first because the JPEG and the PSD are converted from it.
    const fs::path png = dir / "photo.png";
    {
      auto bytes = *img::encode_png(picture(w, h));
      // The temporary stream closes at the end of this statement, so the file is complete before
      // convert opens it.
      std::ofstream(png, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The results of both conversions are ignored here; an output that is missing reads back empty
    // and is left out by the loop at the end.
    run_tool("convert", {png.string(), "-quality", "90", (dir / "photo.jpg").string()});
    run_tool("convert", {png.string(), "-resize", "50%", (dir / "photo.psd").string()});
    {
      // OpenEXR: half-float RGBA written by the OpenEXR library itself.
      const int ew = static_cast<int>(w / 2), eh = static_cast<int>(h / 2);
      // Half the width and height, as for the PSD: 3000 x 2000 in full runs. Red climbs to almost
      // 4 and green to almost 2, beyond the 0 to 1 range of ordinary 8-bit pictures.
      std::vector<Imf::Rgba> px(static_cast<std::size_t>(ew) * eh);
      for (int y = 0; y < eh; ++y)
        for (int x = 0; x < ew; ++x)
          px[static_cast<std::size_t>(y) * ew + x] =
              Imf::Rgba(x * 4.0f / ew, y * 2.0f / eh, 0.5f, 1.0f);
      Imf::RgbaOutputFile out((dir / "photo.exr").c_str(), ew, eh, Imf::WRITE_RGBA);
      // The strides count pixels, not bytes: 1 to the next pixel and ew to the next row.
      out.setFrameBuffer(px.data(), 1, static_cast<std::size_t>(ew));
      out.writePixels(eh);
    }
    {
      // 16-bit stereo PCM at 48 kHz: 60 s in full runs.
      const std::uint32_t rate = 48000, frames = rate * (g_short ? 10 : 60), data = frames * 4;
      std::ofstream wav(dir / "sound.wav", std::ios::binary);
      // Writes the low n bytes of v, lowest first, since RIFF numbers are little-endian on
      // whatever host runs this.
      auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) wav.put(static_cast<char>(v >> (8 * i)));
      };
      wav << "RIFF";
      // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the fmt chunk and 8 of the
      // data header make 36, plus the samples.
      put(36 + data, 4);
      wav << "WAVEfmt ";
      // In order: chunk length, PCM format, channels, sample rate, bytes per second (192,000),
      // bytes per frame and bits per sample. Readers find these by position, so the order and
      // widths are fixed.
      put(16, 4), put(1, 2), put(2, 2), put(rate, 4), put(rate * 4, 4), put(4, 2), put(16, 2);
      wav << "data";
      put(data, 4);
      for (std::uint32_t f = 0; f < frames; ++f) {
        // The tone swells from silence to about 24,000 over each second and then drops back, which
        // stays inside 16 bits. The cast goes through int16_t because converting a negative double
        // straight to an unsigned type is undefined.
        const auto v = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::sin(f * 0.03) * (f % 48000) / 2));
        put(v, 2), put(v, 2);
      }
    }
    {
      std::ofstream svg(dir / "drawing.svg");
      svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="1500">)";
      for (int i = 0; i < 400; ++i) {
        // The colour starts at 0x100000 and reaches at most 4,208,257, so it always prints as six
        // hex digits. std::dec must follow, or the next circle's coordinates would come out in
        // hex.
        svg << "<circle cx=\"" << (i * 37) % 2000 << "\" cy=\"" << (i * 53) % 1500 << "\" r=\""
            << 10 + i % 90 << "\" fill=\"#" << std::hex << (0x100000 + i * 7919) % 0xFFFFFF
            << std::dec << "\" opacity=\"0.6\"/>";
      }
      svg << "</svg>";
    }
    for (auto [name, file, ext, peer] : {std::tuple{"jpeg", "photo.jpg", "jpg", "convert"},
                                         {"png", "photo.png", "png", "convert"},
                                         {"psd", "photo.psd", "psd", "convert"},
                                         {"exr", "photo.exr", "exr", "vipsthumbnail"},
                                         {"svg", "drawing.svg", "svg", "rsvg-convert"},
                                         {"wav", "sound.wav", "wav", "ffmpeg"}}) {
      Input in{name, dir / file, ext, read_file(dir / file), peer};
      // Skipping absent files keeps the indexes dense, so each one main registers has a file
      // behind it.
      if (!in.bytes.empty()) v.push_back(std::move(in));
    }
    return v;
  }();
  return all;
}

// One registry is built on first use and shared by the thumbnail threads and the cache provider.
std::shared_ptr<qm2::core::ExtractorRegistry> registry() {
  static auto reg = fm::build_extractor_registry();
  return reg;
}

// Our thumbnail of one file, the bytes read from disk as a cold request would.
void BM_OurLowThumbnail(benchmark::State& state, std::size_t index) {
  const Input& in = inputs().at(index);
  const auto extractor = registry()->thumbnail_extractor_for(in.extension);
  for (auto _ : state) {
    // The read belongs to the measured work, since the peer tools also open the file themselves;
    // in.bytes is deliberately not used.
    auto bytes = read_file(in.path);
    auto r = extractor->extract(bytes, 256, in.extension, in.path.string());
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The library adds up the threads' counts, so the rate at 8 threads is their combined
  // throughput.
  state.SetItemsProcessed(state.iterations());
}

// The peer tool on the same file: one process per thumbnail, as a cold request is.
void BM_PeerLowThumbnail(benchmark::State& state, std::size_t index) {
  const Input& in = inputs().at(index);
  // The thread index keeps eight concurrent processes from writing the same output file.
  const fs::path out =
      work_dir() / ("peer-" + in.name + "-" + std::to_string(state.thread_index()) + ".webp");
  for (auto _ : state) {
    bool ok = false;
    if (in.peer == "convert") {
      ok = run_tool("convert", {in.path.string(), "-thumbnail", "256x256", "-define",
                                "webp:lossless=true", out.string()});
    } else if (in.peer == "vipsthumbnail") {
      // vips takes save options in brackets after the file name, so this asks for lossless WebP as
      // the convert branch does.
      ok = run_tool("vipsthumbnail",
                    {in.path.string(), "-s", "256", "-o", out.string() + "[lossless]"});
    } else if (in.peer == "rsvg-convert") {
      // 256 x 192 keeps the drawing's 2000 x 1500 shape: 1500 * 256 / 2000 = 192.
      ok = run_tool("rsvg-convert",
                    {"-w", "256", "-h", "192", "-o", out.string(), in.path.string()});
    } else {
      // -y makes ffmpeg overwrite the previous iteration's picture instead of asking or refusing.
      ok = run_tool("ffmpeg", {"-v", "error", "-y", "-i", in.path.string(), "-filter_complex",
                               "showwavespic=s=512x128", "-frames:v", "1", out.string() + ".png"});
    }
    if (!ok) state.SkipWithError((in.peer + " failed").c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// has_entries and metadata_batch over 10,000 stored renders.
struct CacheBench {
  std::unique_ptr<fm::MetadataProvider> provider;
  std::vector<qm2::core::ContentRef> keys;
  // The directory has to exist before the database is opened in it, and the connection is then
  // moved into the provider.
  CacheBench() {
    const fs::path dir = work_dir() / "cache";
    fs::create_directories(dir);
    auto conn = fm::open_thumbnail_cache(dir / "file-metadata.db", dir / "files");
    provider = std::make_unique<fm::MetadataProvider>(dir / "files", std::move(*conn), registry());
    for (int i = 0; i < 10000; ++i) {
      keys.push_back(qm2::core::ContentRef::blob("content-" + std::to_string(i)));
      // Only even i are stored while every key goes into the list, so a batch asks for 5,000
      // stored keys and 5,000 that were never written.
      if (i % 2 == 0) {
        (void)provider->store_render(keys.back(), qm2::core::Resolution::low(), std::nullopt,
                                     qm2::core::Json{{"width", i}, {"height", i / 2}});
      }
    }
  }
};

// Filled by whichever cache benchmark runs first, before its timed loop, and reused by the other;
// a run that filters both out never pays for the writes.
CacheBench& cache_bench() {
  static CacheBench b;
  return b;
}

void BM_HasEntries10k(benchmark::State& state) {
  auto& b = cache_bench();
  for (auto _ : state)
    benchmark::DoNotOptimize(b.provider->has_entries(b.keys, qm2::core::Resolution::low()));
  // Counts keys, not calls, so the rate reads as keys per second.
  state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_MetadataBatch10k(benchmark::State& state) {
  auto& b = cache_bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.provider->metadata_batch(b.keys));
  state.SetItemsProcessed(state.iterations() * 10000);
}

// A photograph with camera data written by exiftool.
const fs::path& camera_photo() {
  static const fs::path path = [] {
    // inputs() has to run before the copy below because it is what creates photo.jpg.
    const fs::path p = work_dir() / "camera.jpg";
    (void)inputs();
    std::error_code ec;
    // Tagging a copy leaves the JPEG thumbnail input unchanged. With the error code a missing
    // photo does not throw here; the read benchmarks report it instead.
    fs::copy_file(work_dir() / "photo.jpg", p, fs::copy_options::overwrite_existing, ec);
    // -overwrite_original stops exiftool from leaving a backup beside the photo.
    run_tool("exiftool", {"-q", "-overwrite_original", "-Make=Testcam", "-Model=Q-1",
                          "-LensModel=Zoom 24-70", "-ExposureTime=1/125", "-FNumber=2.8",
                          "-ISO=200", "-DateTimeOriginal=2026:05:01 10:20:30", p.string()});
    return p;
  }();
  return path;
}

void BM_OurExifRead(benchmark::State& state) {
  const fs::path& photo = camera_photo();
  for (auto _ : state) {
    // The disk read is timed with the parsing because exiftool has to open the file as well.
    auto bytes = read_file(photo);
    auto meta = fm::exif_metadata(bytes);
    if (!meta) state.SkipWithError("no EXIF data read");
    benchmark::DoNotOptimize(meta);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerExiftool(benchmark::State& state) {
  const fs::path& photo = camera_photo();
  for (auto _ : state) {
    // Asks for the same seven tags that camera_photo() wrote; the time includes starting the
    // process.
    if (!run_tool("exiftool", {"-j", "-Make", "-Model", "-LensModel", "-ExposureTime", "-FNumber",
                               "-ISO", "-DateTimeOriginal", photo.string()}))
      state.SkipWithError("exiftool failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the loop below, whose first inputs() call fixes the file sizes for the whole run.
  g_short = bench::take_short_flag(argc, argv);
  // Formats without an input file get no benchmark on either side, so ours and the peer's always
  // appear in pairs.
  for (std::size_t i = 0; i < inputs().size(); ++i) {
    const std::string name = inputs()[i].name;
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_OurLowThumbnail, i)
          ->Threads(threads)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("peer_" + inputs()[i].peer + "/" + name).c_str(),
                                   BM_PeerLowThumbnail, i)
          ->Threads(threads)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  // The cache benchmarks work inside this process on one thread, so they keep the library's
  // default CPU time.
  benchmark::RegisterBenchmark("cache/has_entries_10k", BM_HasEntries10k)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("cache/metadata_batch_10k", BM_MetadataBatch10k)
      ->Unit(benchmark::kMillisecond);
  // Real time: the peer's work happens in a child process.
  benchmark::RegisterBenchmark("ours/exif_read", BM_OurExifRead)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peer_exiftool/exif_read", BM_PeerExiftool)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
