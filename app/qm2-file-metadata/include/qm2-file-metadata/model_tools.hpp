#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm2::file_metadata {

// Counts the 3D thumbnail extractor reports as metadata.
struct ModelStats {
  std::uint64_t polygons = 0;
  std::uint64_t vertices = 0;
  std::uint64_t texture_bytes = 0;
  friend bool operator==(const ModelStats&, const ModelStats&) = default;
};

// What the 3D thumbnails need of the 3D preview conversion: a GLB file from a glTF, FBX or
// OBJ model (materials kept, no animation) and the model's counts. Implemented by the
// conversion component; safe for concurrent use.
class ModelTools {
 public:
  virtual ~ModelTools() = default;
  // Writes `output` from `input`, reading referenced files (buffers, images, material
  // libraries) only when they resolve inside `root`; the error is the converter's display text.
  virtual std::expected<void, std::string> convert_to_glb(const std::filesystem::path& input,
                                                          const std::filesystem::path& output,
                                                          const std::filesystem::path& root) = 0;
  // None when the model cannot be read; referenced files count only inside `root`.
  virtual std::optional<ModelStats> model_stats(const std::filesystem::path& input,
                                                const std::filesystem::path& root) = 0;
};

}  // namespace qm2::file_metadata
