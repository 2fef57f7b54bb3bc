#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::vcs {

enum class VcsKind { Git, Vorn };

// Which system a project folder uses: a ".vorn" or ".hvc" folder means Vorn, else a ".git"
// folder means Git (files of those names do not count). Error: Internal "no recognized VCS
// state directory (.git/ or .vorn/) at <root>".
std::expected<VcsKind, VcsErrorKind> detect_vcs(const std::filesystem::path& root);

// The Vorn metadata folder of a working copy, as the library picks it: ".hvc" when that is a
// folder, else ".vorn" (whether or not it exists).
std::filesystem::path vorn_state_folder(const std::filesystem::path& root);
// The same folder when it exists as a folder: ".hvc", else ".vorn"; none without either.
std::optional<std::filesystem::path> find_workspace_marker(const std::filesystem::path& root);

// The path of a file's restored copy beside it: "scene.blend" -> "scene_restored.blend",
// "Makefile" -> "Makefile_restored", ".gitignore" -> ".gitignore_restored".
std::filesystem::path restored_copy_path(const std::filesystem::path& path);

}  // namespace qm2::vcs
