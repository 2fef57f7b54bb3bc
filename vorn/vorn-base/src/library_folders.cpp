/*
 * Builds the library's cache, config, data and preference folders as paths below a local and a
 * roaming root. The roots come from the XDG variables or, without them, from HOME. Nothing is
 * created on disk, and the result is nullopt unless both roots are known and absolute.
 */
#include "vorn-base/library_folders.hpp"

#include <cstdlib>
#include <string_view>

namespace vorn::base {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty or relative value counts as unset, so xdg_root moves on to its next choice.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> xdg_root(const char* variable, std::string_view home_suffix) {
  if (auto p = absolute_env(variable)) return p;
  if (auto home = absolute_env("HOME")) return *home / fs::path(home_suffix);
  return std::nullopt;
}

}  // namespace

// With HOME=/home/u and no XDG variables, cache_folder is /home/u/.local/share, then
// relative_path, then cache; config_folder starts from /home/u/.config instead.
std::optional<LibraryFolders> library_folders_from(const std::optional<fs::path>& local_root,
                                                   const std::optional<fs::path>& roaming_root) {
  if (!local_root || !roaming_root) return std::nullopt;
  if (!local_root->is_absolute() || !roaming_root->is_absolute()) return std::nullopt;
  LibraryFolders f;
  f.relative_path = fs::path("Vask Games") / "vorn";
  const fs::path local = *local_root / f.relative_path;
  const fs::path roaming = *roaming_root / f.relative_path;
  f.cache_folder = local / "cache";
  f.config_folder = roaming / "config";
  f.config_local_folder = local / "config";
  f.data_folder = roaming / "data";
  f.data_local_folder = local / "data";
  f.preference_folder = f.config_folder;
  return f;
}

std::optional<LibraryFolders> library_folders() {
  return library_folders_from(xdg_root("XDG_DATA_HOME", ".local/share"),
                              xdg_root("XDG_CONFIG_HOME", ".config"));
}

}  // namespace vorn::base
