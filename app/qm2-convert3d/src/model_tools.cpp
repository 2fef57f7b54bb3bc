/*
 * Adapts the converter to the ModelTools interface of file_metadata, whose users get it as a
 * shared pointer from make_model_tools. The class holds no state; each method forwards to the free
 * function of the same name and translates the result.
 */
#include "qm2-convert3d/model_tools.hpp"

#include "qm2-convert3d/convert.hpp"
#include "qm2-convert3d/model_stats.hpp"
#include "qm2-file-metadata/model_tools.hpp"

namespace qm2::convert3d {
namespace {

class ConverterModelTools final : public file_metadata::ModelTools {
 public:
  std::expected<void, std::string> convert_to_glb(const std::filesystem::path& input,
                                                  const std::filesystem::path& output,
                                                  const std::filesystem::path& root) override {
    ConvertOptions options;
    options.with_materials = true;
    options.root = root;
    // The qualified name is needed, as a plain convert_to_glb would find this method itself.
    auto r = convert3d::convert_to_glb(input, output, options);
    if (!r) return std::unexpected(r.error().display());
    return {};
  }
  std::optional<file_metadata::ModelStats> model_stats(const std::filesystem::path& input,
                                                       const std::filesystem::path& root) override {
    auto s = convert3d::model_stats(input, root);
    if (!s) return std::nullopt;
    // Polygons come first in this struct, whereas the converter's own ModelStats starts with
    // vertices.
    return file_metadata::ModelStats{s->polygons, s->vertices, s->texture_bytes};
  }
};

}  // namespace

std::shared_ptr<file_metadata::ModelTools> make_model_tools() {
  return std::make_shared<ConverterModelTools>();
}

}  // namespace qm2::convert3d
