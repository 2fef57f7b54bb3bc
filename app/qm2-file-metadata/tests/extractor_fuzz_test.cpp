// A deterministic mutation fuzzer over every extractor of the registry, seeded with the tests'
// own fixtures. Bounded in count and in time per extractor; the seed is printed, and
// QM_FUZZ_SEED / QM_FUZZ_SECONDS repeat or lengthen a run. Meant for the asan preset, where
// an out-of-bounds read stops it; in every build the peak resident size must stay below the
// decode limit every extractor promises to keep to (under the sanitizer, beside what it holds).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "extractor_support.hpp"
#include "peak_memory.hpp"
#include "qm2-file-metadata/extractor_set.hpp"
#include "testing/sanitizer_memory.hpp"

extern "C" int stbi_write_hdr(const char* filename, int w, int h, int comp, const float* data);

using namespace extractor_test;
namespace fm = qm2::file_metadata;
namespace core = qm2::core;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kDefaultSeconds = 0.75;
#else
constexpr double kDefaultSeconds = 0.3;
#endif
constexpr unsigned kMaxRoundsPerExtractor = 4000;

unsigned env_unsigned(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}
double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtod(v, nullptr) : fallback;
}

// Byte flips, inserted and removed runs, copied runs, truncation and magic-number-sized
// integers at random places: enough to walk past every header check.
Bytes mutate(Bytes b, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 7) {
      case 0:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2: {
        const std::size_t n = std::min<std::size_t>(b.size() - at, 1 + rng() % 16);
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        break;
      }
      case 3:
        b.insert(b.begin() + static_cast<long>(at), 1 + rng() % 16,
                 static_cast<std::uint8_t>(rng()));
        break;
      case 4:
        if (b.size() > 8) {
          const std::size_t from = rng() % b.size();
          const std::size_t n = std::min<std::size_t>(b.size() - from, 1 + rng() % 64);
          Bytes run(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
          b.insert(b.begin() + static_cast<long>(at), run.begin(), run.end());
        }
        break;
      case 5: {
        static constexpr std::uint32_t kValues[] = {
            0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x10000};
        const std::uint32_t v = kValues[rng() % std::size(kValues)];
        for (int i = 0; i < 4 && at + i < b.size(); ++i)
          b[at + i] = static_cast<std::uint8_t>(v >> (8 * ((rng() & 1) ? i : 3 - i)));
        break;
      }
      default:
        if (rng() % 4 == 0) b.resize(at);
        break;
    }
  }
  return b;
}

void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The fixtures of the extractor tests (tests/data) and small files made the way those tests
// make theirs, by extension.
std::multimap<std::string, Bytes> seeds(const testing_support::TempDir& dir) {
  std::multimap<std::string, Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(QM_TEST_DATA_DIR)) {
    auto ext = e.path().extension().string();
    if (ext.size() > 1) out.emplace(core::ascii_lower(ext.substr(1)), read_file(e.path()));
  }
  const Bytes png = *img::encode_png(quadrants(12, 8));
  out.emplace("png", png);
  std::vector<float> hdr(8 * 4 * 3, 0.7f);
  if (stbi_write_hdr((dir / "s.hdr").c_str(), 8, 4, 3, hdr.data()))
    out.emplace("hdr", read_file(dir / "s.hdr"));
  // A Blender file: header, a render block, the preview, the end block.
  Bytes blend;
  for (char c : std::string("BLENDER_v300")) blend.push_back(static_cast<std::uint8_t>(c));
  auto block = [&](const char* code, const Bytes& payload) {
    blend.insert(blend.end(), code, code + 4);
    put_le(blend, payload.size(), 4);
    put_le(blend, 0, 4);
    put_le(blend, 0, 4);
    put_le(blend, 1, 4);
    blend.insert(blend.end(), payload.begin(), payload.end());
  };
  block("REND", Bytes(32, 7));
  Bytes preview;
  put_le(preview, 3, 4);
  put_le(preview, 2, 4);
  for (int i = 0; i < 3 * 2; ++i) preview.insert(preview.end(), {200, 100, 50, 255});
  block("TEST", preview);
  block("ENDB", {});
  out.emplace("blend", blend);
  write_file(dir / "s.blend", blend);
  if (run("gzip -kf " + (dir / "s.blend").string()) == 0)
    out.emplace("blend", read_file(dir / "s.blend.gz"));
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='8'><rect width='8' "
      "height='8' fill='red'/></svg>";
  out.emplace("svg", Bytes(svg.begin(), svg.end()));
  // A zip holding a preview image, as the embedded-thumbnail archives store it.
  write_file(dir / "thumb.png", png);
  if (run("cd " + dir.path().string() +
          " && /usr/bin/python3 -c \"import zipfile; z=zipfile.ZipFile('s.zip','w'); "
          "z.write('thumb.png','Thumbnails/thumbnail.png'); z.write('thumb.png','preview.png'); "
          "z.close()\"") == 0)
    out.emplace("zip", read_file(dir / "s.zip"));
  return out;
}

struct Target {
  core::ExtractorHandle extractor;
  std::vector<std::string> extensions;
};

std::vector<Target> every_extractor(const core::ExtractorRegistry& registry) {
  std::vector<Target> out;
  std::set<const core::Extractor*> seen;
  for (const auto* table : {&registry.thumbnail_table(), &registry.metadata_table()}) {
    std::map<std::string, core::ExtractorHandle> sorted(table->begin(), table->end());
    for (const auto& [ext, handle] : sorted) {
      if (!seen.insert(handle.get()).second) continue;
      out.push_back({handle, handle->extensions()});
    }
  }
  return out;
}

}  // namespace

TEST(ExtractorFuzz, EveryExtractorOverMutatedFixturesStaysWithinTheDecodeLimit) {
  const unsigned seed = env_unsigned("QM_FUZZ_SEED", 20261228);
  const double seconds = env_seconds("QM_FUZZ_SECONDS", kDefaultSeconds);
  std::fprintf(stderr, "extractor fuzz: seed %u, %.2f s per extractor\n", seed, seconds);
  testing_support::TempDir dir;
  const auto inputs = seeds(dir);
  ASSERT_FALSE(inputs.empty());
  const auto registry = fm::build_extractor_registry({});
  const auto targets = every_extractor(*registry);
  ASSERT_GT(targets.size(), 10u);
  // The peak from here on: the lifetime peak would count what earlier tests of this process held.
  ASSERT_TRUE(fm::test::reset_peak());
  const std::uint64_t baseline = fm::test::status_bytes("VmRSS:");
  std::mt19937 rng(seed);
  for (const auto& t : targets) {
    // Its own formats' fixtures first; an extractor without any gets every fixture.
    std::vector<std::pair<std::string, const Bytes*>> own;
    for (const auto& ext : t.extensions) {
      auto [from, to] = inputs.equal_range(ext);
      for (auto it = from; it != to; ++it) own.emplace_back(ext, &it->second);
    }
    if (own.empty())
      for (const auto& [ext, bytes] : inputs) own.emplace_back(t.extensions.front(), &bytes);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned rounds = 0;
    while (rounds < kMaxRoundsPerExtractor && std::chrono::steady_clock::now() < until) {
      const auto& [ext, seed_bytes] = own[rounds % own.size()];
      const Bytes input = mutate(*seed_bytes, rng);
      auto r = t.extractor->extract(input, 64, ext, "");
      if (!r) {
        // Every failure is an error value whose texts can be written anywhere.
        (void)r.error().display();
        (void)r.error().debug();
      } else if (r->thumbnail) {
        EXPECT_FALSE(r->thumbnail->bytes.empty()) << ext;
      }
      if (r && r->metadata) (void)core::json_text(*r->metadata);
      ++rounds;
    }
    EXPECT_GT(rounds, 0u) << t.extensions.front();
  }
  const std::uint64_t peak = fm::test::status_bytes("VmHWM:");
  EXPECT_LT(peak, baseline + img::kMaxDecodedBytes + testing_support::sanitizer_held_bytes())
      << "seed " << seed << ": peak " << (peak >> 20) << " MiB from " << (baseline >> 20) << " MiB";
}
