#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-convert3d/convert_error.hpp"
#include "qm2-convert3d/gltf_doc.hpp"
#include "qm2-convert3d/progress.hpp"

namespace qm2::convert3d {

// The 32-bit length fields cannot express a file of 4 GiB or more.
inline constexpr std::uint64_t kGlbLimit = 0x1'0000'0000ull;

// Lays out a GLB from serialized JSON and buffer 0; the BIN chunk only when `bin` is not empty
// (or when `always_bin` is set). Fails when the file would reach 4 GiB.
std::expected<std::vector<std::uint8_t>, ConvertError> write_glb(std::string_view json,
                                                                 std::span<const std::uint8_t> bin,
                                                                 bool always_bin = false);

// Where referenced files may be read from: with a root, only regular files that resolve
// (links followed) inside it; without one, any regular file.
struct FileAccess {
  std::optional<std::filesystem::path> root;
};

// The referenced file with every link, "." and ".." resolved, when it exists and lies inside
// the access rule's root (any existing file without a root); nothing otherwise.
std::optional<std::filesystem::path> resolve_confined(const std::filesystem::path& path,
                                                      const FileAccess& access);

// The root a model's conversion reads under when its caller names none: the model's own
// folder, made absolute.
std::filesystem::path model_folder(const std::filesystem::path& model);

// Reads one referenced file under the access rule; a file outside the root, or one that is
// not a regular file, is unreadable (permission denied).
std::expected<std::vector<std::uint8_t>, ConvertError> read_confined(
    const std::filesystem::path& path, const FileAccess& access);

// The bytes a buffer or image URI names: base64 data URIs or files relative to `base`.
std::expected<std::vector<std::uint8_t>, ConvertError> load_uri(const std::filesystem::path& base,
                                                                std::string_view uri,
                                                                const FileAccess& access = {});

// "name" of each entry of the root's "animations", or "Animation {n}".
std::vector<std::string> animation_display_names(const Json& root);

// Repacks a glTF text file and everything it references into one GLB at `output`.
std::expected<std::vector<std::string>, ConvertError> pack_gltf(const std::filesystem::path& input,
                                                                const std::filesystem::path& output,
                                                                ConvertProgress* progress,
                                                                const FileAccess& access = {});

// Writes `bytes` to `path` through a temporary file and a rename, creating missing folders.
std::expected<void, ConvertError> write_file_whole(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, ConvertError> read_file_whole(
    const std::filesystem::path& path);

}  // namespace qm2::convert3d
