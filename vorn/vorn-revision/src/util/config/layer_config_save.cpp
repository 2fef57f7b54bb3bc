#include "vorn-revision/util/config/layer_config_save.hpp"

namespace vorn::revision {

std::expected<void, error_set::LayerError> save_layer_config(const std::filesystem::path& path,
                                                             const LayerConfig& config) {
  return config_error_to_traced<error_set::LayerError>(write_config(path, config),
                                                       "Failed to save configuration");
}

}  // namespace vorn::revision
