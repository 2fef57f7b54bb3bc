#pragma once

#include <filesystem>
#include <optional>

#include "desktop/app_state.hpp"

namespace facilities::webview {
class App;
}

namespace desktop {

// Names of the shipped tools on this system (no ".exe"; the media-information library is the
// shared object of its Linux build).
inline constexpr const char* kF3dExecutable = "f3d";
inline constexpr const char* kUsdcatExecutable = "usdcat";
inline constexpr const char* kMediaInfoLibrary = "libmediainfo.so.0";

// The 3D toolchain: $QM2_F3D_DIR / $QM2_USD_DIR when set (unchecked, even empty), else the
// bundle "3d-tools" in the resource folder when it holds f3d/bin/f3d (and usd/bin/usdcat).
// Reports through the log: info "3D toolchain resolved" or warning "3D toolchain incomplete;
// affected previews fall back to thumbnails".
ToolchainDirs resolve_toolchain(const std::optional<std::filesystem::path>& resource_dir);
ToolchainDirs resolve_toolchain(facilities::webview::App& app);

// The folder of the media-information library: $QM2_MEDIAINFO_DIR when set and it holds the
// library (no fallback then), else the resource folder's "mediainfo" when it does, else the
// system's folder of it (system_mediainfo_dir).
std::optional<std::filesystem::path> resolve_mediainfo_dir(
    const std::optional<std::filesystem::path>& resource_dir);
std::optional<std::filesystem::path> resolve_mediainfo_dir(facilities::webview::App& app);

// The folder the loader's own search (library path, its cache, the default folders) loads the
// system's media-information library from, when it holds it under kMediaInfoLibrary; none
// when the search finds none.
std::optional<std::filesystem::path> system_mediainfo_dir();

// True when `dir` has an entry named like the media-information library (links followed).
bool has_mediainfo_library(const std::filesystem::path& dir);

}  // namespace desktop
