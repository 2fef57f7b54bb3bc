/*
 * Finds, reads and writes the per-user config and the config of a shared store, and maps a remote
 * URL to the folder of its store. URLs are reduced to a key without scheme or trailing slashes,
 * which serves both as map key and as the base of a default folder name. To change the global
 * config, call load_locked, edit the result and pass it to save with the same lock, so that the
 * file stays locked from the read to the write. The ConfigFormat functions turn the structs into
 * TOML text and back.
 */
#include "vorn-revision/global_config.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "facilities/text/utf8_lossy.hpp"
#include "store_config_toml.hpp"
#include "toml_fields.hpp"
#include "vorn-base/library_folders.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/toml_writer.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace tf = toml_fields;
using facilities::text::path_to_utf8_lossy;

std::string remote_url_key(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url);
}

// A missing URL on either side is an error and not false, so a caller can tell "unknown" from
// "different".
ConfigResult<bool> remote_urls_match(const std::optional<std::string>& shared_store_remote,
                                     const std::optional<std::string>& repository_remote) {
  if (!shared_store_remote) {
    return std::unexpected(
        es::traced_error_from_message<es::TracedInternal>("No shared store remote URL"));
  }
  if (!repository_remote) {
    return std::unexpected(
        es::traced_error_from_message<es::TracedInternal>("No repository remote URL"));
  }
  return remote_url_key(*shared_store_remote) == remote_url_key(*repository_remote);
}

// Turns text into a single folder name by swapping bytes one for one, so the length stays the same
// except that empty text becomes "_". For example "host:80/x" gives "host_80_x" and ".." gives
// "__".
std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool only_dots = true;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below; as unsigned they are kept, and UTF-8 letters survive.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        out += '_';
        break;
      default:
        out += (c < 0x20 || c == 0x7f) ? '_' : ch;
    }
    if (ch != '.') only_dots = false;
  }
  // "", "." and ".." would name the data folder itself or its parent.
  if (only_dots) out.assign(std::max<std::size_t>(1, text.size()), '_');
  return out;
}

// Works on the text of the path alone: "." and ".." are folded without asking the disk, so the
// path need not exist and symbolic links are not followed.
ConfigResult<std::filesystem::path> absolute_path_in_context(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.is_absolute()) return normal;
  std::filesystem::path base;
  // The folder of the current call comes first; the process-wide one is only the fallback when the
  // context names none.
  if (auto ctx = current_execution_context(); ctx && ctx->working_folder) {
    base = *ctx->working_folder;
  } else {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(es::traced_error_from_message<es::TracedInternal>(
          "failed to get current working directory"));
    }
  }
  return (base / normal).lexically_normal();
}

namespace {

// "$VORN_GLOBAL_PATH/<leaf>" or the per-user local folder's "<leaf>".
ConfigResult<std::filesystem::path> global_folder(bool data) {
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (const char* g = std::getenv("VORN_GLOBAL_PATH");
      g != nullptr && facilities::text::is_valid_utf8(g)) {
    return std::filesystem::path(g) / (data ? "data" : "config");
  }
  auto folders = base::library_folders();
  if (!folders) {
    return std::unexpected(
        es::traced_error_from_message<es::TracedInternal>("project directory not found"));
  }
  return data ? folders->data_local_folder : folders->config_local_folder;
}

// Any failure to read the metadata counts as "not there", not just a missing entry.
bool entry_exists(const std::filesystem::path& p) { return io::io_file_metadata(p).has_value(); }

}  // namespace

ConfigResult<void> create_global_dir(const std::filesystem::path& folder) {
  if (entry_exists(folder)) return {};
  if (auto made = io::io_create_dir_all(folder); !made) {
    return std::unexpected(es::traced_error_with_context<es::TracedInternal>(
        made.error(), "creating global config dir " + path_to_utf8_lossy(folder)));
  }
  return {};
}

// Creates the config folder as a side effect, so that the lock and the file can be placed in it;
// the file itself may not exist yet.
ConfigResult<std::filesystem::path> global_config_path() {
  auto folder = global_folder(false);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto made = create_global_dir(*folder); !made)
    return std::unexpected(std::move(made.error()));
  return *folder / "config.toml";
}

ConfigResult<std::filesystem::path> default_shared_store_path(std::string_view remote_url) {
  auto data = global_folder(true);
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto made = create_global_dir(*data); !made) return std::unexpected(std::move(made.error()));
  const std::filesystem::path candidate =
      *data / sanitize_path_component(remote_url_key(remote_url));
  if (entry_exists(candidate)) return candidate;
  std::string_view trimmed = remote_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::filesystem::path older = *data / sanitize_path_component(trimmed);
  if (entry_exists(older)) return older;
  return candidate;
}

ConfigResult<GlobalConfig> GlobalConfig::load() {
  auto path = global_config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return es::with_context<es::TracedInternal>(read_config_async<GlobalConfig>(*path),
                                              "Loading global config");
}

// The lock is taken before the read; otherwise another holder could save in between, and a later
// save from this copy would undo its change.
ConfigResult<std::pair<GlobalConfig, io::FileLock>> GlobalConfig::load_locked() {
  auto path = global_config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto lock = es::with_context<es::TracedInternal>(lock_config(*path), "Loading global config");
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto read = es::with_context<es::TracedInternal>(read_config_async<GlobalConfig>(*path),
                                                   "Loading global config");
  if (!read) return std::unexpected(std::move(read.error()));  // the lock goes with it
  // Rebuilds the config with reduced keys, so the next save writes them in that form. If two old
  // keys reduce to one, try_emplace keeps the entry met first. A field added to GlobalConfig must
  // be copied here as well, or it is lost on the next save.
  GlobalConfig normal;
  normal.use_shared_store_automatically = read->use_shared_store_automatically;
  for (auto& [key, value] : read->default_shared_stores) {
    normal.default_shared_stores.try_emplace(remote_url_key(key), std::move(value));
  }
  return std::pair<GlobalConfig, io::FileLock>(std::move(normal), std::move(*lock));
}

// Taking the lock by value makes the caller give up the one from load_locked, so it cannot go on
// editing under it after the save.
ConfigResult<void> GlobalConfig::save(const GlobalConfig& config, io::FileLock lock) {
  io::FileLock held = std::move(lock);  // released when this returns, whatever happens
  auto path = global_config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return es::with_context<es::TracedInternal>(write_config(*path, config), "saving global config");
}

// A configured folder wins over the default one. A relative entry is resolved at each call, so its
// result depends on the working folder at that time.
ConfigResult<std::filesystem::path> GlobalConfig::shared_store_path(
    std::string_view remote_url) const {
  if (auto it = default_shared_stores.find(remote_url_key(remote_url));
      it != default_shared_stores.end()) {
    auto abs = absolute_path_in_context(it->second.path_to_store);
    if (!abs) return std::unexpected(es::traced_error_from_message<es::TracedInternal>("bad path"));
    return *abs;
  }
  return default_shared_store_path(remote_url);
}

// Changes only this object; the file follows with save. The path is stored as given, replacing an
// earlier entry for the same key, and must be valid UTF-8 because TOML text is.
ConfigResult<void> GlobalConfig::set_default_shared_store(std::string_view remote_url,
                                                          const std::filesystem::path& folder) {
  const std::string text = folder.string();
  if (!facilities::text::is_valid_utf8(text)) {
    return std::unexpected(es::traced_error_from_message<es::TracedInternal>("bad path"));
  }
  default_shared_stores.insert_or_assign(remote_url_key(remote_url),
                                         DefaultSharedStoreConfigValue{text});
  return {};
}

std::expected<std::string, std::string> ConfigFormat<GlobalConfig>::to_text(const GlobalConfig& c) {
  TomlWriter w;
  // This has to come before the first table header, since TOML assigns keys after a header to that
  // table. An unset value is left out, so it reads back as unset.
  if (c.use_shared_store_automatically) {
    w.boolean("use_shared_store_automatically", *c.use_shared_store_automatically);
  }
  w.table({"default_shared_stores"});
  for (const auto& [key, value] : c.default_shared_stores) {
    w.table({"default_shared_stores", key});
    w.string("path_to_store", value.path_to_store);
  }
  return w.take();
}

std::expected<GlobalConfig, std::string> ConfigFormat<GlobalConfig>::from_text(std::string_view t) {
  auto doc = tf::parse_document(t);
  if (!doc) return std::unexpected(std::move(doc.error()));
  GlobalConfig c;
  // Each field also answers to its earlier name; given twice under any mix of them is an
  // error naming the field's own name.
  bool seen_stores = false, seen_automatic = false;
  for (const auto& [key, value] : tf::in_text_order(*doc)) {
    if (key == "use_shared_store_automatically" || key == "use_global_store_automatically") {
      // Two different names are two distinct keys to TOML, so the parser accepts both together;
      // only this flag catches the clash.
      if (seen_automatic) {
        return std::unexpected(tf::duplicate_field("use_shared_store_automatically", *value));
      }
      seen_automatic = true;
      auto v = tf::as_bool(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.use_shared_store_automatically = *v;
    } else if (key == "default_shared_stores" || key == "default_global_stores") {
      if (seen_stores) return std::unexpected(tf::duplicate_field("default_shared_stores", *value));
      seen_stores = true;
      const toml::table* map = value->as_table();
      if (map == nullptr) return std::unexpected(tf::invalid_type(*value, "a map"));
      for (const auto& [remote, entry] : tf::in_text_order(*map)) {
        const toml::table* e = entry->as_table();
        if (e == nullptr) {
          return std::unexpected(tf::invalid_type(*entry, "struct DefaultSharedStoreConfigValue"));
        }
        // The path is required in an entry, while other keys in it are ignored, as are unknown
        // keys at the top level.
        const toml::node* p = e->get("path_to_store");
        if (p == nullptr)
          return std::unexpected(tf::missing_field("path_to_store") + tf::where(*entry));
        auto path = tf::as_string(*p);
        if (!path) return std::unexpected(std::move(path.error()));
        c.default_shared_stores.emplace(std::string(remote), DefaultSharedStoreConfigValue{*path});
      }
    }
  }
  return c;
}

std::expected<std::string, std::string> ConfigFormat<SharedStoreConfig>::to_text(
    const SharedStoreConfig& c) {
  TomlWriter w;
  // Written ahead of the store_config header, or it would be read back as part of that table.
  if (c.remote_url) w.string("remote_url", *c.remote_url);
  if (c.store_config) {
    w.table({"store_config"});
    if (auto r = write_store_config(w, *c.store_config); !r) return std::unexpected(r.error());
  }
  return w.take();
}

// Both fields are optional, so an empty document gives an empty config. A field has just one name
// here, and TOML itself rejects a repeated key, so no flags are needed.
std::expected<SharedStoreConfig, std::string> ConfigFormat<SharedStoreConfig>::from_text(
    std::string_view t) {
  auto doc = tf::parse_document(t);
  if (!doc) return std::unexpected(std::move(doc.error()));
  SharedStoreConfig c;
  for (const auto& [key, value] : tf::in_text_order(*doc)) {
    if (key == "remote_url") {
      auto v = tf::as_string(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.remote_url = std::move(*v);
    } else if (key == "store_config") {
      auto v = read_store_config(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.store_config = *v;
    }
  }
  return c;
}

// Reads the current file if there is one, else moves a legacy file over to the new name. The new
// file is written before the old one is removed, so a failure in between leaves the settings on
// disk. If only the removal fails, this call returns an error, but the next one finds the new file
// and never looks at the old.
std::expected<SharedStoreConfig, es::SharedStoreError> load_shared_store_config(
    const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "shared_store.toml";
  const std::filesystem::path legacy = folder / "global.toml";
  if (entry_exists(file)) {
    return es::with_context<es::SharedStoreError>(read_config_async<SharedStoreConfig>(file),
                                                  "Loading shared store config");
  }
  if (entry_exists(legacy)) {
    auto read = es::with_context<es::SharedStoreError>(read_config_async<SharedStoreConfig>(legacy),
                                                       "Loading legacy shared store config");
    if (!read) return read;
    if (auto w = es::with_context<es::SharedStoreError>(write_config(file, *read),
                                                        "migrating global config");
        !w) {
      return std::unexpected(std::move(w.error()));
    }
    if (auto rm = es::with_context<es::SharedStoreError>(remove_path_with_retry(legacy),
                                                         "removing redundant legacy global config");
        !rm) {
      return std::unexpected(std::move(rm.error()));
    }
    return read;
  }
  // Neither file exists: a kind of its own, so callers can tell a folder without a store from a
  // config that fails to load.
  return std::unexpected(
      es::SharedStoreError::make(es::kinds::SharedStoreNotFound{path_to_utf8_lossy(folder)}));
}

namespace {
constexpr std::string_view kFsTarget = "vorn_revision::util::fs";
void fs_log(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kFsTarget, message);
}
}  // namespace

// Removes a file or folder, with one more try after clearing the read-only attribute. A path that
// does not exist counts as removed. lstat looks at a symbolic link itself, so a link to a folder
// is handled as a file.
ConfigResult<void> remove_path_with_retry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Copied at once, since the calls that build the log message may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return {};
    fs_log("Delete metadata query failed for " + path_to_utf8_lossy(path) + ": " +
           io::IoError::from_errno(err).to_string());
    return {};
  }
  auto meta = io::io_file_metadata(path);
  const std::uint32_t attributes = meta ? meta->attributes : 0;
  const bool folder = S_ISDIR(st.st_mode);
  const char* what = folder ? "directory" : "file";
  auto remove = [&] { return folder ? io::io_remove_dir(path) : io::io_remove_file(path); };
  auto first = remove();
  // NotFound here means the entry went away after the lstat, which is the wanted end state.
  if (first || first.error().kind() == io::IoErrorKind::NotFound) return {};
  fs_log(std::string("Error deleting ") + what + " " + path_to_utf8_lossy(path) + ": " +
         first.error().to_string() + " - retry after setting write permission");
  (void)io::io_set_attributes(path, attributes & ~io::kAttrReadOnly);
  // The result of the attribute change is ignored because this second try shows whether it helped.
  auto second = remove();
  if (second || second.error().kind() == io::IoErrorKind::NotFound) return {};
  fs_log(std::string("Error deleting ") + what + " with write permissions " +
         path_to_utf8_lossy(path) + ": " + second.error().to_string());
  return std::unexpected(es::traced_error_with_context<es::TracedInternal>(
      second.error(), std::string("removing ") + what + " " + path_to_utf8_lossy(path)));
}

}  // namespace vorn::revision
