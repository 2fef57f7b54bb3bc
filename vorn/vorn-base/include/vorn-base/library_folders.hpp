#pragma once

#include <filesystem>
#include <optional>

namespace vorn::base {

// The library's per-user folders. All paths are absolute. There is no runtime folder and no
// state folder.
struct LibraryFolders {
  std::filesystem::path relative_path;        // "Vask Games/vorn"
  std::filesystem::path cache_folder;         // local root / relative_path / "cache"
  std::filesystem::path config_folder;        // roaming root / relative_path / "config"
  std::filesystem::path config_local_folder;  // local root / relative_path / "config"
  std::filesystem::path data_folder;          // roaming root / relative_path / "data"
  std::filesystem::path data_local_folder;    // local root / relative_path / "data"
  std::filesystem::path preference_folder;    // same as config_folder
};

// Builds the folder set from the two roots: `local_root` for machine-local data and
// `roaming_root` for data that follows the user. Absent when either root is absent or not
// absolute. Computes paths only; creates nothing.
std::optional<LibraryFolders> library_folders_from(
    const std::optional<std::filesystem::path>& local_root,
    const std::optional<std::filesystem::path>& roaming_root);

// The folder set of the current user: local root $XDG_DATA_HOME (else $HOME/.local/share),
// roaming root $XDG_CONFIG_HOME (else $HOME/.config); relative or empty XDG values are
// ignored. Absent when no root can be found. Reads the environment on every call; creates
// nothing. Thread-safe as long as nobody changes the environment concurrently.
std::optional<LibraryFolders> library_folders();

}  // namespace vorn::base
