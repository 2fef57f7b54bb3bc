// The media commands beside their peers on the same inputs in the same run: pin look-ups of
// 5,000 files against the sqlite3 tool's same queries in one transaction, the crop of a
// 1920 x 1080 screen to PNG against ImageMagick's import, and audio peaks of ten minutes of
// stereo WAV and MP3 against ffmpeg decoding to raw floats.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>

#include <testing/xvfb.hpp>

#include "bench_support.hpp"
#include "desktop/audio_peaks.hpp"
#include "desktop/region_capture.hpp"
#include "qm2-file-metadata/cache_db.hpp"
#include "qm2-file-metadata/pins.hpp"
#include "qm2-file-metadata/provider.hpp"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;

constexpr int kFiles = 5000;
const char* kProjectText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::map<std::string, double> g_seconds;

const fs::path& work() {
  static const fs::path p = bench::temp_work_root("media-commands-bench-");
  return p;
}

struct PinCache {
  fs::path db = work() / "file-metadata.db";
  std::shared_ptr<fm::MetadataProvider> provider;
  std::vector<std::string> paths;
  fs::path peer_script = work() / "lookups.sql";
  PinCache() {
    fs::remove(db);
    {
      auto conn = fm::open_thumbnail_cache(db, work() / "files");
      if (!conn) std::exit(1);
    }
    std::ofstream rows(work() / "rows.sql");
    std::ofstream peer(peer_script);
    rows << "BEGIN;\n";
    peer << "BEGIN;\n";
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back("Content/Maps/file" + std::to_string(i) + ".png");
      if (i % 2 == 0)
        rows << "INSERT INTO overrides (project, rel_path, version, resolution, image_sha, "
                "created_at) VALUES ('"
             << kProjectText << "', '" << paths.back() << "', '', 'low', 'sha', 1);\n";
      peer << "SELECT 1 FROM overrides WHERE project = '" << kProjectText << "' AND rel_path = '"
           << paths.back() << "' AND version = '' LIMIT 1;\n";
    }
    rows << "COMMIT;\n";
    peer << "COMMIT;\n";
    rows.close();
    bench::sh("sqlite3 '" + db.string() + "' < rows.sql", work());
    provider = std::make_shared<fm::MetadataProvider>(
        work() / "files", *fm::open_thumbnail_cache(db, work() / "files"),
        std::make_shared<qm2::core::ExtractorRegistry>());
  }
};
PinCache& pins() {
  static PinCache c;
  return c;
}

void BM_PinnedLookups(benchmark::State& state) {
  auto& c = pins();
  const auto project = *facilities::text::parse_uuid(kProjectText);
  for (auto _ : state) {
    double s = bench::timed([&] {
      auto found = fm::find_pinned_thumbnails(*c.provider, project, c.paths);
      benchmark::DoNotOptimize(found);
    });
    bench::keep_fastest(g_seconds, "pins", s);
  }
}
void BM_PeerSqliteLookups(benchmark::State& state) {
  auto& c = pins();
  for (auto _ : state) {
    double s = bench::timed(
        [&] { bench::sh("sqlite3 '" + c.db.string() + "' < lookups.sql > /dev/null", work()); });
    bench::keep_fastest(g_seconds, "pins-peer", s);
  }
}

std::optional<std::string> screen() {
  static const auto display = []() -> std::optional<std::string> {
    auto d = testing_support::process_display(1920, 1080);
    if (!d) return std::nullopt;
    // A pattern, so the crop is no blank region.
    Display* x = XOpenDisplay(d->c_str());
    if (!x) return std::nullopt;
    GC gc = XCreateGC(x, DefaultRootWindow(x), 0, nullptr);
    for (int i = 0; i < 64; ++i) {
      XSetForeground(x, gc, 0x030507ul * static_cast<unsigned long>(i));
      XFillRectangle(x, DefaultRootWindow(x), gc, 30 * i, 0, 30, 1080);
    }
    XSync(x, False);
    XFreeGC(x, gc);
    XCloseDisplay(x);
    return *d;
  }();
  return display;
}

void BM_CropToPng(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("no X server");
  for (auto _ : state) {
    double s = bench::timed([] {
      auto png = desktop::crop_capture_region({0, 0, 1920, 1080, 1920, 1080}, 0, 0);
      if (!png || !*png) std::exit(1);
    });
    bench::keep_fastest(g_seconds, "crop", s);
  }
}
void BM_PeerImportCrop(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("no X server");
  for (auto _ : state) {
    double s = bench::timed([] {
      bench::sh(
          "DISPLAY=" + *screen() + " import -window root -crop 1920x1080+0+0 png:- > /dev/null",
          work());
    });
    bench::keep_fastest(g_seconds, "crop-peer", s);
  }
}

const fs::path& audio(const std::string& ext) {
  static std::map<std::string, fs::path> made;
  auto& p = made[ext];
  if (p.empty()) {
    p = work() / ("ten-minutes." + ext);
    bench::sh(
        "ffmpeg -y -v error -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=600' "
        "-ac 2 '" +
            p.string() + "'",
        work());
  }
  return p;
}

void BM_AudioPeaks(benchmark::State& state, std::string ext) {
  const auto& file = audio(ext);
  for (auto _ : state) {
    double s = bench::timed([&] {
      auto peaks = desktop::compute_peaks(file.string(), 0, 600, 8192);
      if (!peaks) std::exit(1);
    });
    bench::keep_fastest(g_seconds, "peaks-" + ext, s);
  }
}
void BM_PeerFfmpeg(benchmark::State& state, std::string ext) {
  const auto& file = audio(ext);
  for (auto _ : state) {
    double s = bench::timed([&] {
      bench::sh("ffmpeg -v error -i '" + file.string() + "' -f f32le - > /dev/null", work());
    });
    bench::keep_fastest(g_seconds, "peaks-" + ext + "-peer", s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("pins/5000_lookups", BM_PinnedLookups)->Iterations(5)->UseRealTime();
  benchmark::RegisterBenchmark("peer_sqlite3/5000_lookups", BM_PeerSqliteLookups)
      ->Iterations(5)
      ->UseRealTime();
  benchmark::RegisterBenchmark("crop/1920x1080_png", BM_CropToPng)->Iterations(5)->UseRealTime();
  benchmark::RegisterBenchmark("peer_import/1920x1080_png", BM_PeerImportCrop)
      ->Iterations(5)
      ->UseRealTime();
  for (const char* ext : {"wav", "mp3"}) {
    benchmark::RegisterBenchmark((std::string("audio_peaks/") + ext).c_str(), BM_AudioPeaks, ext)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("peer_ffmpeg/") + ext).c_str(), BM_PeerFfmpeg, ext)
        ->Iterations(3)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  bench::print_target_ratio(g_seconds, "pin look-ups of 5,000 files vs sqlite3", "pins",
                            "pins-peer", 3.0);
  bench::print_target_ratio(g_seconds, "crop + PNG of 1920x1080 vs import", "crop", "crop-peer",
                            1.0);
  bench::print_target_ratio(g_seconds, "audio peaks of 10 min stereo WAV vs ffmpeg", "peaks-wav",
                            "peaks-wav-peer", 1.3);
  bench::print_target_ratio(g_seconds, "audio peaks of 10 min stereo MP3 vs ffmpeg", "peaks-mp3",
                            "peaks-mp3-peer", 1.3);
  std::error_code ec;
  fs::remove_all(work(), ec);
  return 0;
}
