// The media commands beside their peers on the same inputs in the same run: pin look-ups of
// 5,000 files against the sqlite3 tool's same queries in one transaction, the crop of a
// 1920 x 1080 screen to PNG against ImageMagick's import, and audio peaks of ten minutes of
// stereo WAV and MP3 against ffmpeg decoding to raw floats. And the thumbnail pass over a game
// project of 965 images and sounds (PNG, JPEG, PSD, BMP, TGA up to 4096 x 4096; WAV, OGG, MP3
// up to three minutes), committed to git and asked for through `request_thumbnails` 50 at a
// time as a page scrolls, with the media-information library staged: replies a second, the
// pass's peak resident size above the process's before it, and what stays resident after it.
// `--perf-control=CTL,ACK` (perf_attach.hpp) records the cold thumbnail pass alone;
// `--game-dir=PATH` makes the game project there once and reuses it in later runs.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <testing/xvfb.hpp>

#include "bench_support.hpp"
#include "desktop/app_state.hpp"
#include "desktop/audio_peaks.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/git_service_access.hpp"
#include "desktop/region_capture.hpp"
#include "desktop/tools_env.hpp"
#include "facilities/image/image.hpp"
#include "facilities/text/uuid.hpp"
#include "facilities/webview/managed_values.hpp"
#include "git_bench_context.hpp"
#include "perf_attach.hpp"
#include "qm2-file-metadata/cache_db.hpp"
#include "qm2-file-metadata/pins.hpp"
#include "qm2-file-metadata/provider.hpp"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;

// Each benchmark prepares its input outside the clock, once per process, and times a command
// beside an outside tool doing the same job. Times go into `g_seconds` under a key, with the
// tool's under the same key plus "-peer", and `main` turns each pair into a ratio. The thumbnail
// pass has no peer: it drives a real application state through the page's invoke handler, counts
// replies arriving on other threads and puts its figures in `g_passes`. Inputs live under
// `work()`, which `main` deletes at the end, so everything that reads them must have finished by
// then.
constexpr int kFiles = 5000;
const char* kProjectText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::map<std::string, double> g_seconds;

// The folder is made at the first call and its path stays the same for the whole process, so
// inputs built by one benchmark are found by the next.
const fs::path& work() {
  static const fs::path p = bench::temp_work_root("media-commands-bench-");
  return p;
}

// Builds one cache and one query script from the same loop, so both sides look up the same paths.
// Only even-numbered files get a row: of 5,000 look-ups 2,500 hit and 2,500 miss.
struct PinCache {
  fs::path db = work() / "file-metadata.db";
  std::shared_ptr<fm::MetadataProvider> provider;
  std::vector<std::string> paths;
  fs::path peer_script = work() / "lookups.sql";
  PinCache() {
    fs::remove(db);
    {
      // Opened only to create the database and its tables. The inner block ends the connection's
      // life before the sqlite3 tool writes to the same file.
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
      // One query for each path, hit or miss, in the order of `paths`; the project, version and
      // path are written just as in the inserted rows.
      peer << "SELECT 1 FROM overrides WHERE project = '" << kProjectText << "' AND rel_path = '"
           << paths.back() << "' AND version = '' LIMIT 1;\n";
    }
    rows << "COMMIT;\n";
    peer << "COMMIT;\n";
    // The rows must be on disk before the shell reads them. `peer` is flushed when the constructor
    // ends, which is early enough because the script is first read by a benchmark.
    rows.close();
    bench::sh("sqlite3 '" + db.string() + "' < rows.sql", work());
    // The provider gets a connection opened after the import, so the pins are in place before its
    // first query.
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
  // Taken before the loop, so a first call's building of the database falls outside the time.
  auto& c = pins();
  const auto project = *facilities::text::parse_uuid(kProjectText);
  for (auto _ : state) {
    double s = bench::timed([&] {
      // All 5,000 paths go in one call, the counterpart of the peer's single transaction.
      auto found = fm::find_pinned_thumbnails(*c.provider, project, c.paths);
      benchmark::DoNotOptimize(found);
    });
    bench::keep_fastest(g_seconds, "pins", s);
  }
}
void BM_PeerSqliteLookups(benchmark::State& state) {
  auto& c = pins();
  for (auto _ : state) {
    // The time covers starting the shell and the sqlite3 tool as well as the queries.
    double s = bench::timed(
        [&] { bench::sh("sqlite3 '" + c.db.string() + "' < lookups.sql > /dev/null", work()); });
    bench::keep_fastest(g_seconds, "pins-peer", s);
  }
}

std::optional<std::string> screen() {
  // The outcome is kept, failure included: without a display both crop benchmarks skip, and
  // neither tries to start one again.
  static const auto display = []() -> std::optional<std::string> {
    auto d = testing_support::process_display(1920, 1080);
    if (!d) return std::nullopt;
    // A pattern, so the crop is no blank region.
    Display* x = XOpenDisplay(d->c_str());
    if (!x) return std::nullopt;
    GC gc = XCreateGC(x, DefaultRootWindow(x), 0, nullptr);
    // 64 stripes of 30 pixels fill the 1920 columns. The colour channels carry into each other at
    // higher `i`, but the product stays within 24 bits: stripe 63 gets 0xBE3CB9.
    for (int i = 0; i < 64; ++i) {
      XSetForeground(x, gc, 0x030507ul * static_cast<unsigned long>(i));
      XFillRectangle(x, DefaultRootWindow(x), gc, 30 * i, 0, 30, 1080);
    }
    // Waits until the server has handled the drawing requests, so the pattern is on the screen
    // before a capture is timed.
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
      // The region is the whole screen at its own size, matching the peer's 1920x1080+0+0. A
      // failed or empty result ends the program, so it can't be recorded as a fast crop.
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
  // An entry starts as an empty path, which means the file is not made yet. References into a
  // std::map survive later insertions, so the callers can keep theirs when another extension is
  // added.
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
  // ffmpeg writes the ten-minute file here on first use, before any timing.
  const auto& file = audio(ext);
  for (auto _ : state) {
    double s = bench::timed([&] {
      // The range 0 to 600 spans the file, which `audio` makes 600 seconds long, so the peer
      // decodes the same stretch of sound.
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

// --- The thumbnail pass over a game project ---

// A texture-like picture: gradients with a little noise, so codecs do real work and the files
// have the sizes such art has.
facilities::image::Image texture(std::uint32_t w, std::uint32_t h, bool alpha, std::uint32_t seed) {
  namespace img = facilities::image;
  const std::uint32_t c = alpha ? 4 : 3;
  img::Image im{w, h, alpha ? img::Layout::Rgba8 : img::Layout::Rgb8,
                std::vector<std::uint8_t>(std::size_t{w} * h * c)};
  // The xorshift steps below would stay at zero for ever from a zero state. The seeds in use are
  // even picture sizes, so the product is even and adding 1 makes the state odd.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = im.pixels.data() + std::size_t{y} * w * c;
    for (std::uint32_t i = 0; i < w; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Gradient plus noise stays inside a byte: at the right edge of a 4096 wide picture 4095 *
      // 255 / 4096 is 254, halved 127, and the noise adds at most 15, giving 142.
      row[i * c] = static_cast<std::uint8_t>(i * 255 / w / 2 + (x & 15));
      row[i * c + 1] = static_cast<std::uint8_t>(y * 255 / h / 2 + (x >> 8 & 15));
      row[i * c + 2] = static_cast<std::uint8_t>((i + y) * 127 / (w + h) + (x >> 16 & 15));
      // The left eighth is fully transparent, 512 of 4096 columns, so the alpha channel carries a
      // real edge.
      if (alpha) row[i * c + 3] = static_cast<std::uint8_t>(i < w / 8 ? 0 : 255);
    }
  }
  return im;
}

struct GameFile {
  std::string rel_path;
  // Git's object id of the content, empty until `read_blobs` fills it in; the thumbnail requests
  // use it as their key.
  std::string blob;
};

// The kinds and sizes of the project's files: (extension, side or seconds, count).
struct Kind {
  const char* ext;
  int size;  // pixels of the longer side, or seconds of sound (0 meaning half a second)
  int count;
};
// The counts add up to 965, 615 pictures and 350 sounds. File names come from this table too, so a
// kept project has to be made anew after a change that adds or renames files; otherwise
// `read_blobs` looks for names git doesn't list.
constexpr Kind kGameKinds[] = {
    {"png", 128, 70},  {"png", 256, 70},  {"png", 512, 60},  {"png", 1024, 50}, {"png", 2048, 35},
    {"png", 4096, 15}, {"jpg", 512, 40},  {"jpg", 1024, 40}, {"jpg", 2048, 40}, {"jpg", 4096, 30},
    {"psd", 1024, 25}, {"psd", 2048, 25}, {"psd", 4096, 10}, {"bmp", 256, 20},  {"bmp", 1024, 20},
    {"tga", 512, 25},  {"tga", 1024, 25}, {"tga", 2048, 15}, {"wav", 0, 80},    {"wav", 1, 60},
    {"wav", 3, 40},    {"wav", 10, 15},   {"wav", 60, 5},    {"ogg", 30, 40},   {"ogg", 90, 35},
    {"ogg", 180, 25},  {"mp3", 30, 20},   {"mp3", 120, 20},  {"mp3", 180, 10}};

// The committed project: base files made once for each kind with our PNG encoder, ImageMagick
// and ffmpeg, each copy given a trailer of its own so that no two files share content (the
// cache would merge them).
// Where `--game-dir=PATH` keeps the project between runs (empty: made in the run's work folder
// and removed with it).
std::string& kept_game_dir() {
  // `main` has to set this before the first `GameProject` is built, because its `dir` is worked
  // out from it at construction.
  static std::string dir;
  return dir;
}

struct GameProject {
  std::filesystem::path dir =
      kept_game_dir().empty() ? work() / "game" : std::filesystem::path(kept_game_dir());
  std::vector<GameFile> files;
  GameProject() {
    namespace fs = std::filesystem;
    // The `.git` folder appears only after all the files are written, so a run stopped while
    // writing them starts over instead of reusing half a project.
    if (!kept_game_dir().empty() && fs::exists(dir / ".git")) {
      reuse();
      return;
    }
    const fs::path base = work() / "game-base";
    fs::create_directories(base);
    fs::create_directories(dir);
    // Runs on across all kinds. It numbers the trailers, so they never repeat, and its parity at
    // the start of a kind decides the shape of a new picture.
    int made = 0;
    for (const auto& k : kGameKinds) {
      const std::string ext = k.ext;
      const bool sound = ext == "wav" || ext == "ogg" || ext == "mp3";
      const fs::path src = base / (ext + "-" + std::to_string(k.size) + "." + ext);
      if (sound) {
        const std::string seconds = k.size == 0 ? "0.5" : std::to_string(k.size);
        // The length also shifts the tone, so the base sounds differ in pitch: 220 Hz for the
        // half-second one, 400 Hz for 180 seconds.
        bench::sh("ffmpeg -y -v error -f lavfi -i 'sine=frequency=" + std::to_string(220 + k.size) +
                      ":sample_rate=44100:duration=" + seconds + "' -ac 2 '" + src.string() + "'",
                  work());
      } else {
        const std::uint32_t w = static_cast<std::uint32_t>(k.size);
        // `made` is 0 at the first png kind, so 128 becomes 128 x 96; it is 285 at the last one,
        // so 4096 becomes a square. The sizes between start at even counts and are 4:3.
        const std::uint32_t h = w * 3 / 4 == 0 ? 1 : (made % 2 ? w : w * 3 / 4);
        const fs::path png = base / ("src-" + std::to_string(k.size) + ".png");
        // The source picture is shared by size. The png kinds come first in the table and cover
        // each size the other formats use, so those only convert and take over its shape.
        if (!fs::exists(png)) {
          auto bytes = facilities::image::encode_png(texture(w, h, true, k.size));
          if (!bytes) bench::fail("png encode failed");
          std::ofstream(png, std::ios::binary)
              .write(reinterpret_cast<const char*>(bytes->data()),
                     static_cast<std::streamsize>(bytes->size()));
        }
        // PNG, PSD and TGA keep the alpha channel; JPEG and BMP have it switched off. The BMP3:
        // prefix makes ImageMagick write version 3 of the format.
        if (ext == "png")
          fs::copy_file(png, src, fs::copy_options::overwrite_existing);
        else if (ext == "jpg")
          bench::sh("convert '" + png.string() + "' -alpha off -quality 90 '" + src.string() + "'",
                    work());
        else if (ext == "bmp")
          bench::sh("convert '" + png.string() + "' -alpha off 'BMP3:" + src.string() + "'",
                    work());
        else
          bench::sh("convert '" + png.string() + "' '" + src.string() + "'", work());
      }
      std::ifstream in(src, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      const std::string folder = sound ? "Content/Audio/" : "Content/Textures/";
      fs::create_directories(dir / folder);
      for (int i = 0; i < k.count; ++i, ++made) {
        const std::string rel =
            folder + ext + std::to_string(k.size) + "_" + std::to_string(i) + "." + ext;
        std::ofstream out(dir / rel, std::ios::binary);
        out << bytes << "\nqm-bench-" << made << "\n";
        files.push_back({rel, {}});
      }
    }
    fs::remove_all(base);
    // Compression level 0 keeps the adding of large binaries quick, and the name and mail are
    // given on the command line so that the commit needs no user configuration.
    bench::sh(std::string("git init -q -b main . && ") + bench::kGitNoHousekeeping +
                  " && git -c core.compression=0 add -A && git -c user.name=b -c "
                  "user.email=b@example.com commit -q -m game",
              dir);
    read_blobs();
  }
  // A project a run before made: the same files in the same order, by name.
  void reuse() {
    // The loop must build names exactly as the constructor does; nothing but the table says which
    // files a kept project holds.
    for (const auto& k : kGameKinds) {
      const std::string ext = k.ext;
      const bool sound = ext == "wav" || ext == "ogg" || ext == "mp3";
      const std::string folder = sound ? "Content/Audio/" : "Content/Textures/";
      for (int i = 0; i < k.count; ++i)
        files.push_back(
            {folder + ext + std::to_string(k.size) + "_" + std::to_string(i) + "." + ext, {}});
    }
    read_blobs();
  }
  void read_blobs() {
    std::map<std::string, std::string> blobs;
    std::istringstream listed(bench::sh("git ls-files -s", dir));
    for (std::string line; std::getline(listed, line);) {
      const auto tab = line.find('\t');
      // A line reads "100644", a space, 40 hex digits, a space, the stage, a tab and the path. The
      // id therefore starts at offset 7, and its length of 40 holds for a SHA-1 repository.
      blobs[line.substr(tab + 1)] = line.substr(7, 40);
    }
    // `at` throws for a file the index doesn't list, so no request can go out with an empty blob
    // id.
    for (auto& f : files) f.blob = blobs.at(f.rel_path);
  }
};

// Replies of the page's channel, counted as they come.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0, images = 0, errors = 0, cancelled = 0;
  std::set<std::string> error_texts;
  void add(const std::string& text) {
    // Parsing with exceptions off turns bad text into a value that is no object. It still raises
    // `count`, so the waiting page moves on, but none of the other counters.
    auto v = nlohmann::json::parse(text, nullptr, false);
    std::lock_guard l(mu);
    ++count;
    if (v.is_object()) {
      if (v.value("cancelled", false)) ++cancelled;
      if (v.contains("path") && v["path"].is_string()) ++images;
      if (v.contains("error") && v["error"].is_string()) {
        ++errors;
        // Keeps at most five different texts, enough to explain a failure without printing
        // hundreds of lines.
        if (error_texts.size() < 5) error_texts.insert(v["error"].get<std::string>());
      }
    }
    cv.notify_all();
  }
  // `n` is the total since the pass began, not the size of one page.
  void wait_for(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return count >= n; });
  }
};

// What the process held when its resident size was highest during a pass, sampled every
// 2 ms: the C library heap's blocks in use (its arenas and its own mappings) and the free
// ones it kept, and the resident file-backed pages.
struct PeakDetail {
  // In-use arena blocks and separately mapped blocks are held apart; `main` adds them for the heap
  // in use and also prints the mapped share alone.
  long rss_kib = 0, heap_used_kib = 0, heap_mapped_kib = 0, heap_free_kib = 0, file_kib = 0;
};

long statm_resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  // The second number in statm counts pages: with 4 KiB pages, 25,600 of them are 102,400 KiB. If
  // the read fails the result is 0, which the sampler never takes for a peak.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class PeakSampler {
 public:
  PeakSampler() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const long rss = statm_resident_kib();
        // Read without the lock, because this thread is the only writer of `detail_`. The heap
        // figures are gathered only at a new high, so other samples cost one small read.
        if (rss > detail_.rss_kib) {
          const struct mallinfo2 m = ::mallinfo2();
          PeakDetail d;
          d.rss_kib = rss;
          d.heap_used_kib = static_cast<long>(m.uordblks / 1024);
          d.heap_mapped_kib = static_cast<long>(m.hblkhd / 1024);
          d.heap_free_kib = static_cast<long>(m.fordblks / 1024);
          d.file_kib = bench::status_kib("RssFile:");
          std::lock_guard l(mu_);
          detail_ = d;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakSampler() { stop(); }
  // Can be called twice: the pass calls it for the result and the destructor again, when the
  // thread is no longer joinable. The join comes before the members are destroyed, as the thread
  // uses them.
  PeakDetail stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(mu_);
    return detail_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  PeakDetail detail_;
  std::thread thread_;
};

struct PassFigures {
  double seconds = 0;
  std::size_t replies = 0, images = 0, errors = 0, cancelled = 0;
  // `peak_kib` is the kernel's own high-water mark; `at_peak` comes from samples and can miss a
  // spike shorter than the sampling gap.
  long before_kib = 0, peak_kib = 0, after_kib = 0, settled_kib = 0;
  PeakDetail at_peak;
};
std::vector<std::pair<std::string, PassFigures>> g_passes;

// The project is registered under this id and the requests name it, so both must use the same
// value.
const auto kGameId = *facilities::text::parse_uuid("3c1f6a2e-8b4d-4e7a-9f10-2a5b6c7d8e9f");

// One pass over every file: pages of 50 under one caller, each page sent once the previous one
// is answered, as a grid that is scrolled through.
PassFigures thumbnail_pass(const std::shared_ptr<desktop::AppState>& state, const GameProject& game,
                           bool record) {
  facilities::webview::ManagedValues managed;
  managed.manage(state);
  desktop::DispatchContext context;
  context.managed = &managed;
  std::vector<std::thread> tasks;
  // Gives each task a thread of its own and keeps it, so that it can be joined before the locals
  // it may use go away.
  context.spawn = [&](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
  // Shared with the channel callbacks, so the counters live on if a callback is still held after
  // the pass returns.
  auto replies = std::make_shared<Replies>();
  PassFigures f;
  // Writing 5 resets the kernel's peak resident size to the current one. Without it the cached
  // pass would report the cold pass's peak. The temporary stream closes, and so writes, at the end
  // of this statement.
  std::ofstream("/proc/self/clear_refs") << "5";
  f.before_kib = bench::status_kib("VmRSS:");
  std::optional<bench::PerfPhase> phase;
  if (record) phase.emplace();
  PeakSampler sampler;
  const double s = bench::timed([&] {
    for (std::size_t at = 0; at < game.files.size(); at += 50) {
      nlohmann::json page = nlohmann::json::array();
      // 965 files make 20 pages: 19 of 50 and a last one of 15.
      const std::size_t end = std::min(game.files.size(), at + 50);
      for (std::size_t i = at; i < end; ++i)
        page.push_back(
            {{"key", "blob:" + game.files[i].blob}, {"rel_path", game.files[i].rel_path}});
      facilities::webview::InvokeRequest call;
      call.name = "request_thumbnails";
      call.payload = nlohmann::json{{"projectId", facilities::text::uuid_to_string(kGameId)},
                                    {"requests", std::move(page)},
                                    {"resolution", "low"},
                                    {"caller", "grid"},
                                    {"priority", 1},
                                    {"readOnly", false},
                                    {"channel", "__CHANNEL__:9"}};
      call.reply = facilities::webview::Reply([](bool ok, nlohmann::ordered_json v) {
        if (!ok) bench::fail("request_thumbnails failed: " + v.dump());
      });
      call.open_channel = [replies](std::uint64_t id) {
        return facilities::webview::Channel(id, [replies](std::uint64_t, std::string text) {
          replies->add(text);
          return true;
        });
      };
      if (!desktop::run_invoke_handler(context, call)) bench::fail("no request_thumbnails");
      // `end` is the running total, so the third page waits for 150 replies. This relies on one
      // reply for each file asked for.
      replies->wait_for(end);
    }
  });
  // Sampling stops with the last reply, while the high-water mark below is read after the joins
  // and so takes in the tasks' ends too.
  f.at_peak = sampler.stop();
  phase.reset();
  for (auto& t : tasks) t.join();
  f.seconds = s;
  f.peak_kib = bench::status_kib("VmHWM:");
  f.after_kib = bench::status_kib("VmRSS:");
  // Gives memory freed in the background time to go back before the settled size is read.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.settled_kib = bench::status_kib("VmRSS:");
  // A callback that comes late could still be counting.
  std::lock_guard l(replies->mu);
  f.replies = replies->count;
  f.images = replies->images;
  f.errors = replies->errors;
  f.cancelled = replies->cancelled;
  for (const auto& e : replies->error_texts) std::fprintf(stderr, "reply error: %s\n", e.c_str());
  return f;
}

void BM_ThumbnailPass(benchmark::State& state) {
  namespace fs = std::filesystem;
  static GameProject game;
  const fs::path data = work() / "game-data";
  // An empty data folder is what makes the first pass cold. The variables below must be set before
  // the application state is created, so that the user's own settings and caches stay out of the
  // run.
  fs::remove_all(data);
  fs::create_directories(data / "home");
  ::setenv("QM2_DATA_DIR", data.c_str(), 1);
  ::setenv("HOME", (data / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (data / "home" / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (data / "home" / ".local").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // The media-information library staged as the program's resources would hold it.
  const fs::path staged = work() / "mediainfo";
  fs::create_directories(staged);
  std::error_code ec;
  fs::create_symlink("/usr/lib/x86_64-linux-gnu/libmediainfo.so.0",
                     staged / desktop::kMediaInfoLibrary, ec);
  auto app = desktop::init_app_state({}, staged);
  if (!app) bench::fail("init_app_state: " + app.error());
  qm2::git::GitRepoHandles handles{bench::git_bench_context(work()), qm2::git::GitRunLock(),
                                   game.dir};
  auto project = desktop::open_git_project(handles, kGameId, data / "snap", nullptr);
  (*app)->open_projects.write()->insert_or_assign(kGameId, project);
  // Changes and tree are loaded here, outside the passes, so their cost isn't in the figures.
  if (!project->service()->load_changes() || !project->service()->load_tree())
    bench::fail("the game project did not load");
  for (auto _ : state) {
    // The order matters: the second pass uses the same application state and data folder and finds
    // what the first one left. A further iteration would have no cold pass, hence the single
    // iteration in `main`.
    g_passes.emplace_back("cold", thumbnail_pass(*app, game, true));
    g_passes.emplace_back("cached", thumbnail_pass(*app, game, false));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_perf_flag(argc, argv);
  {
    constexpr std::string_view kFlag = "--game-dir=";
    // Closes the gaps in argv in place: arguments that stay move down and the flag disappears
    // before the benchmark library parses the rest. If the flag is given twice, the last one
    // counts.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with(kFlag))
        kept_game_dir() = std::string(argv[i] + kFlag.size());
      else
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
  }
  benchmark::Initialize(&argc, argv);
  // Real time is used because much of the work runs in child processes or other threads, which the
  // main thread's CPU time would leave out.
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
  benchmark::RegisterBenchmark("thumbnails/game_project_965_files", BM_ThumbnailPass)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  // Empty when a filter left the thumbnail benchmark out, and then nothing is printed.
  for (const auto& [name, f] : g_passes) {
    std::printf(
        "thumbnail pass (%s) of %zu files, 50 a page: %.2f s, %.0f replies/s (%zu images, %zu "
        "errors, %zu cancelled); resident %.0f MiB before, peak %.0f MiB above it; after the "
        "pass %.0f MiB above it, %.0f MiB 3 s later (target: peak <= 256 MiB above)\n",
        name.c_str(), f.replies, f.seconds, f.replies / f.seconds, f.images, f.errors, f.cancelled,
        f.before_kib / 1024.0, (f.peak_kib - f.before_kib) / 1024.0,
        (f.after_kib - f.before_kib) / 1024.0, (f.settled_kib - f.before_kib) / 1024.0);
    const PeakDetail& d = f.at_peak;
    std::printf(
        "  at its peak (sampled): resident %.0f MiB; C heap in use %.0f MiB (%.0f MiB of it in "
        "its own mappings), free blocks kept %.0f MiB; file-backed pages %.0f MiB\n",
        d.rss_kib / 1024.0, (d.heap_used_kib + d.heap_mapped_kib) / 1024.0,
        d.heap_mapped_kib / 1024.0, d.heap_free_kib / 1024.0, d.file_kib / 1024.0);
  }
  // The two keys must be spelled as the benchmarks stored them; the last number is the target for
  // the ratio.
  bench::print_target_ratio(g_seconds, "pin look-ups of 5,000 files vs sqlite3", "pins",
                            "pins-peer", 3.0);
  bench::print_target_ratio(g_seconds, "crop + PNG of 1920x1080 vs import", "crop", "crop-peer",
                            1.0);
  bench::print_target_ratio(g_seconds, "audio peaks of 10 min stereo WAV vs ffmpeg", "peaks-wav",
                            "peaks-wav-peer", 1.3);
  bench::print_target_ratio(g_seconds, "audio peaks of 10 min stereo MP3 vs ffmpeg", "peaks-mp3",
                            "peaks-mp3-peer", 1.3);
  std::error_code ec;
  // The error code keeps a failed clean-up from throwing. A project kept with `--game-dir` outside
  // this folder is untouched.
  fs::remove_all(work(), ec);
  return 0;
}
