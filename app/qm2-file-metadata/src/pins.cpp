/*
 * Records, clears and looks up pictures set by hand for project files, on top of the cache's
 * override calls, and turns cache errors into display text. Paths are normalised with
 * core::path_with_slashes where this code builds a target itself. A step the result depends on
 * returns its error; the secondary steps send theirs to the diagnostics callback, or to stderr
 * when there is none.
 */
#include "qm2-file-metadata/pins.hpp"

#include <iostream>

#include "facilities/text/utf8_lossy.hpp"

namespace qm2::file_metadata {

namespace {

void report(const PinDiagnostics& diagnostics, const std::string& line) {
  if (diagnostics) {
    diagnostics(line);
    return;
  }
  std::cerr << line << '\n' << std::flush;
}

std::string path_text(const std::filesystem::path& p) {
  return facilities::text::path_to_utf8_lossy(p);
}

}  // namespace

// The high-resolution write must succeed, while a failed low one is just reported. The returned
// path is the low image if it was written, else the high one.
std::expected<std::string, std::string> record_thumbnail_pin(
    CacheService& cache, const ContentRef& key, Bytes picture, const OverrideTarget& file,
    const std::optional<std::string>& address, const PinDiagnostics& diagnostics) {
  const Resolution high = Resolution::high(kPinHighResSide);
  // The picture must not be moved yet, because the low variant below is made from the same bytes.
  auto high_path = cache.set_override(key, high, picture, file);
  if (!high_path) return std::unexpected(high_path.error().display());
  std::string shown = path_text(*high_path);
  auto low_path = cache.set_override(key, Resolution::low(), std::move(picture), file);
  if (low_path) {
    shown = path_text(*low_path);
  } else {
    report(diagnostics, "[QM2-240] pinned grid variant failed, high-res pin stands: " +
                            low_path.error().display());
  }
  if (address) {
    // Passing true makes a pin recorded earlier at this address give way to the new one. A failure
    // at one resolution does not keep the other from being tried.
    for (const Resolution& r : {Resolution::low(), high}) {
      auto promoted = cache.promote_override(file, *address, r, true);
      if (!promoted)
        report(diagnostics,
               "[QM2-240] recording pin against " + *address + ": " + promoted.error().display());
    }
  }
  return shown;
}

std::expected<bool, std::string> clear_recorded_appearance(
    CacheService& cache, const OverrideTarget& file, const std::optional<ContentRef>& key,
    const std::optional<std::string>& appearance, const PinDiagnostics& diagnostics) {
  const OverrideTarget target{core::path_with_slashes(file.rel_path), file.project};
  if (appearance) {
    // A failure here is reported and the main clear below still runs.
    if (auto cleared = cache.clear_override(target, *appearance); !cleared)
      report(diagnostics, "[QM2-240] clearing recorded appearance at " + *appearance + ": " +
                              cleared.error().display());
  }
  std::optional<std::string> version;
  if (key) version = key->committed_address();
  auto cleared = cache.clear_override(target, version);
  if (!cleared) return std::unexpected(cleared.error().display());
  return *cleared;
}

std::expected<std::vector<bool>, std::string> find_pinned_thumbnails(
    CacheService& cache, const facilities::text::Uuid& project,
    const std::vector<std::string>& rel_paths) {
  std::vector<OverrideTarget> targets;
  targets.reserve(rel_paths.size());
  for (const auto& p : rel_paths) targets.push_back({core::path_with_slashes(p), project});
  auto found = cache.has_overrides(targets);
  if (!found) return std::unexpected(found.error().display());
  return std::move(*found);
}

// With no target given, the picture is tied to the content rather than to a project path.
std::expected<std::string, std::string> store_custom_thumbnail(CacheService& cache,
                                                               const ContentRef& key,
                                                               Bytes picture) {
  auto stored = cache.set_override(key, Resolution::low(), std::move(picture), std::nullopt);
  if (!stored) return std::unexpected(stored.error().display());
  return path_text(*stored);
}

}  // namespace qm2::file_metadata
