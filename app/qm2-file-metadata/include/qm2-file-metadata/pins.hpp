#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-file-metadata/cache_service.hpp"

namespace qm2::file_metadata {

// Pins: a file's user-chosen picture, kept as its working-copy override rows (empty version)
// in two sizes, optionally copied against the content address it was chosen under (the
// recorded appearance). Each task is one blocking run over the cache; errors are the display
// texts of the cache's ExtractError. Failures of steps that must not fail the task go to
// `diagnostics` as one "[QM2-240] ..." line each (standard error when empty).
using PinDiagnostics = std::function<void(std::string_view line)>;

// The high-res side: a screen capture keeps its captured size.
inline constexpr std::uint32_t kPinHighResSide = 16383;

// Stores `picture` as the file's pin at "high_16383" and "low"; then, with an `address`,
// records both rows against it. Returns the grid picture's path, or the high-res one when the
// grid variant failed. Only a failure of the high-res row fails the task.
std::expected<std::string, std::string> record_thumbnail_pin(
    CacheService& cache, const ContentRef& key, Bytes picture, const OverrideTarget& file,
    const std::optional<std::string>& address, const PinDiagnostics& diagnostics = {});

// Clears the recorded appearance at `appearance` first (a failure only reported), then the
// file's pin and the rows at the key's address. Returns whether that main clear removed rows.
std::expected<bool, std::string> clear_recorded_appearance(
    CacheService& cache, const OverrideTarget& file, const std::optional<ContentRef>& key,
    const std::optional<std::string>& appearance, const PinDiagnostics& diagnostics = {});

// Whether each path of `project` carries a pin, in order, asked under one hold of the cache.
std::expected<std::vector<bool>, std::string> find_pinned_thumbnails(
    CacheService& cache, const facilities::text::Uuid& project,
    const std::vector<std::string>& rel_paths);

// Stores `picture`, scaled to fit 256 pixels, as the "low" render of the key's content.
// Returns the stored picture's path.
std::expected<std::string, std::string> store_custom_thumbnail(CacheService& cache,
                                                               const ContentRef& key,
                                                               Bytes picture);

}  // namespace qm2::file_metadata
