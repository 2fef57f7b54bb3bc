#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/file_lock.hpp"
#include "vorn-revision/repository_config.hpp"

namespace vorn::revision {

template <class T>
using ConfigResult = std::expected<T, error_set::TracedInternal>;

// How a record turns into TOML text and back. Specialised next to each record type.
template <class R>
struct ConfigFormat;

template <>
struct ConfigFormat<RepositoryConfig> {
  static std::expected<std::string, std::string> to_text(const RepositoryConfig& c) {
    return serialize_repository_config(c);
  }
  static std::expected<RepositoryConfig, std::string> from_text(std::string_view t) {
    return deserialize_repository_config(t);
  }
};

template <>
struct ConfigFormat<LayerConfig> {
  static std::expected<std::string, std::string> to_text(const LayerConfig& c) {
    return serialize_layer_config(c);
  }
  static std::expected<LayerConfig, std::string> from_text(std::string_view t) {
    return deserialize_layer_config(t);
  }
};

// The temporary file of a save: the path with ".tmp" appended to its last component.
std::filesystem::path config_temp_path(const std::filesystem::path& path);

namespace config_detail {
// The file's bytes as text, nothing when the file does not exist, or the read or encoding
// error with the interrupted-save note.
ConfigResult<std::optional<std::string>> read_text(const std::filesystem::path& path);
error_set::TracedInternal parse_failure(const std::filesystem::path& path,
                                        std::string_view reader_error);
error_set::TracedInternal format_failure(const std::filesystem::path& path,
                                         std::string_view writer_error);
// Writes the text to the temporary path with a flush, renames it onto `path` and flushes the
// folder.
ConfigResult<void> replace_text(const std::filesystem::path& path, std::string_view text);
}  // namespace config_detail

// The record in the file, the default record when the file does not exist, or an error:
// "failed to read config {path}: {os_error}{note}", "config {path} is not valid UTF-8{note}",
// "failed to parse config {path}: {toml_error}{note}". The note names a temporary file left
// by an interrupted save. Blocks the calling thread.
template <class R>
ConfigResult<R> read_config(const std::filesystem::path& path) {
  auto text = config_detail::read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return R{};
  auto record = ConfigFormat<R>::from_text(**text);
  if (!record) return std::unexpected(config_detail::parse_failure(path, record.error()));
  return std::move(*record);
}
// The same read; the file I/O runs on the I/O pool.
template <class R>
ConfigResult<R> read_config_async(const std::filesystem::path& path) {
  return read_config<R>(path);
}

// Serialises the record and replaces the file through its temporary file, so the file is
// always the whole old text or the whole new one. The temporary file is never removed.
template <class R>
ConfigResult<void> write_config(const std::filesystem::path& path, const R& record) {
  auto text = ConfigFormat<R>::to_text(record);
  if (!text) return std::unexpected(config_detail::format_failure(path, text.error()));
  return config_detail::replace_text(path, *text);
}

// The exclusive lock of a configuration file ("<name>.lock" beside it), for a
// read-modify-write; released by dropping it. "failed to lock config {path}: {error}".
ConfigResult<io::FileLock> lock_config(const std::filesystem::path& path);

// "config.toml" of a repository folder, with the contexts "Failed to load config file" and
// "Failed to save config file".
ConfigResult<RepositoryConfig> load_repository_config(const std::filesystem::path& path);
ConfigResult<void> save_repository_config(const std::filesystem::path& path,
                                          const RepositoryConfig& config);

}  // namespace vorn::revision
