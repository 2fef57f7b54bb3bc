#pragma once

#include <expected>
#include <filesystem>
#include <source_location>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/repository_config.hpp"

namespace vorn::revision {

// A configuration save's failure as an error of `Set`: its trace starts with `message` at the
// caller ("Failed to save configuration", "Failed to save config file", "saving shared store
// config"); a success passes through.
template <error_set::ErrorSetType Set, class T>
std::expected<T, Set> config_error_to_traced(
    ConfigResult<T>&& result, std::string_view message,
    std::source_location site = std::source_location::current()) {
  return error_set::with_context<Set>(std::move(result), message, site);
}
// The same for a configuration load ("Failed to load configuration").
template <error_set::ErrorSetType Set, class T>
std::expected<T, Set> config_load_error_to_traced(
    ConfigResult<T>&& result, std::string_view message,
    std::source_location site = std::source_location::current()) {
  return error_set::with_context<Set>(std::move(result), message, site);
}

// Saves `config` as "layer.toml" at `path` through its temporary file (write_config): the
// file is the whole old text or the whole new one. Failures under "Failed to save
// configuration".
std::expected<void, error_set::LayerError> save_layer_config(const std::filesystem::path& path,
                                                             const LayerConfig& config);

}  // namespace vorn::revision
