/*
 * Reads and replaces configuration text on disk and turns each failure into a traced error that
 * names the path. A save goes through a temporary file next to the target: the text is written
 * there, renamed onto the target, and the folder is flushed. Errors while reading or parsing
 * mention a leftover temporary file, since it may hold the text of an unfinished save. The text
 * functions take no lock themselves; a caller that reads, changes and saves can get one for the
 * path here.
 */
#include "vorn-revision/config_file.hpp"

#include <sys/stat.h>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using facilities::text::path_to_utf8_lossy;

// Appends to the whole name, so "settings.toml" becomes "settings.toml.tmp"; replacing the
// extension would lose ".toml". The file stays in the target's folder, which keeps the rename
// within one directory.
std::filesystem::path config_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

namespace config_detail {
namespace {

// Computed only when an error is built: a regular file at the temporary path may hold the
// text of a save that did not finish.
std::string interrupted_save_note(const std::filesystem::path& path) {
  const std::filesystem::path temp = config_temp_path(path);
  struct stat st {};
  // If stat fails or finds something other than a regular file, the note is empty and the error
  // text stands without it.
  if (::stat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return ", an interrupted save left " + path_to_utf8_lossy(temp) +
           " which may hold a recoverable copy";
  }
  return {};
}

}  // namespace

// A missing file is no error but an empty optional, which lets the caller tell it from an empty
// file, returned as an empty string.
ConfigResult<std::optional<std::string>> read_text(const std::filesystem::path& path) {
  auto bytes = io::io_read_file(path);
  if (!bytes) {
    if (bytes.error().kind() == io::IoErrorKind::NotFound) return std::optional<std::string>{};
    return std::unexpected(es::traced_error_from_string<es::TracedInternal>(
        "failed to read config " + path_to_utf8_lossy(path) + ": " + bytes.error().to_string() +
        interrupted_save_note(path)));
  }
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Invalid UTF-8 is refused, not replaced: a lossy text could be saved back later and overwrite
  // the original bytes.
  if (!facilities::text::is_valid_utf8(text)) {
    return std::unexpected(es::traced_error_from_string<es::TracedInternal>(
        "config " + path_to_utf8_lossy(path) + " is not valid UTF-8" +
        interrupted_save_note(path)));
  }
  return std::optional<std::string>(std::move(text));
}

es::TracedInternal parse_failure(const std::filesystem::path& path, std::string_view reader_error) {
  return es::traced_error_from_string<es::TracedInternal>(
      "failed to parse config " + path_to_utf8_lossy(path) + ": " + std::string(reader_error) +
      interrupted_save_note(path));
}

// Carries no note on an interrupted save, because the failure lies in the text being produced and
// not in a file on disk.
es::TracedInternal format_failure(const std::filesystem::path& path,
                                  std::string_view writer_error) {
  return es::traced_error_from_string<es::TracedInternal>("failed to format config " +
                                                          path_to_utf8_lossy(path) +
                                                          " as TOML: " + std::string(writer_error));
}

// What is on disk after a failure depends on the step. A failed write leaves the target as it was,
// a failed rename leaves the new text in the temporary file, and a failed folder flush comes when
// the target already holds the new text.
ConfigResult<void> replace_text(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temp = config_temp_path(path);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto w = io::io_write_file(temp, {data, text.size()}, true); !w) {
    return std::unexpected(es::traced_error_from_string<es::TracedInternal>(
        "failed to write config " + path_to_utf8_lossy(temp) + ": " + w.error().to_string() + ", " +
        path_to_utf8_lossy(path) + " is unchanged"));
  }
  if (auto r = io::io_rename(temp, path); !r) {
    return std::unexpected(es::traced_error_from_string<es::TracedInternal>(
        "failed to rename " + path_to_utf8_lossy(temp) + " onto " + path_to_utf8_lossy(path) +
        ": " + r.error().to_string() + ", the new configuration is in the temporary file"));
  }
  // The rename is only durable once the folder's entry is on disk too.
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "settings.toml" has an empty parent path; the folder to flush is then the
  // current one.
  if (folder.empty()) folder = ".";
  if (auto s = io::io_sync_folder(folder); !s) {
    return std::unexpected(es::traced_error_from_string<es::TracedInternal>(
        "failed to flush folder " + path_to_utf8_lossy(folder) + " after saving " +
        path_to_utf8_lossy(path) + ": " + s.error().to_string()));
  }
  return {};
}

}  // namespace config_detail

// The lock is moved out to the caller, who owns it from then on and should keep it across the
// whole read, change and save.
ConfigResult<io::FileLock> lock_config(const std::filesystem::path& path) {
  auto lock = io::acquire_path_lock(path);
  if (!lock) {
    return std::unexpected(es::traced_error_from_string<es::TracedInternal>(
        "failed to lock config " + path_to_utf8_lossy(path) + ": " + lock.error().to_string()));
  }
  return std::move(*lock);
}

ConfigResult<RepositoryConfig> load_repository_config(const std::filesystem::path& path) {
  return es::with_context<es::TracedInternal>(read_config<RepositoryConfig>(path),
                                              "Failed to load config file");
}

ConfigResult<void> save_repository_config(const std::filesystem::path& path,
                                          const RepositoryConfig& config) {
  return es::with_context<es::TracedInternal>(write_config(path, config),
                                              "Failed to save config file");
}

}  // namespace vorn::revision
