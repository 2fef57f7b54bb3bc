/*
 * Keeps the map of remotes and their encrypted tokens in a TOML file. parse_token_map and
 * serialize_token_map convert between text and TokenMap, and the load and store functions add
 * paths, logging and error context around them. A rewrite goes through a uniquely named temporary
 * beside the map. store_token_map takes no lock itself: its caller holds the one from
 * lock_store_file across loading, changing and storing, and taking that lock also clears
 * temporaries left by earlier rewrites.
 */
#include "vorn-credential/token_map.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "credential_log.hpp"
#include "facilities/text/uuid.hpp"
#include "facilities/toml/fields.hpp"
#include "facilities/toml/writer.hpp"
#include "vorn-base/library_folders.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::credential {

namespace fs = std::filesystem;
namespace es = vorn::error_set;
namespace tf = facilities::toml::fields;
using facilities::toml::toml_string;
using facilities::toml::TomlWriter;
using vorn::base::kLogError;
using vorn::base::kLogInfo;

namespace {

// Temporaries are named after this file too, and remove_stale_temporaries finds them by that
// prefix.
constexpr std::string_view kMapName = "tokenstore.toml";

// Makes `dir` and its missing parents, each new one 0700.
std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    // Walks from the root down: for /a/b it tries /, /a and /a/b. Those that exist are left as
    // they are, mode included.
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(at.string() + ": " + std::strerror(errno));
  }
  std::error_code ec;
  // EEXIST is also what mkdir reports for a plain file of that name, so the last component needs
  // this check.
  if (!fs::is_directory(dir, ec)) return std::unexpected(dir.string() + ": Not a directory");
  return {};
}

// A record given as an array of its values, or as a table; the names for the errors.
struct Shape {
  std::string_view name;  // "RemoteIdentity"
  // The full count, used for the error text only. An IdentityToken array with one value reports
  // length 1 and expects 4, although 2 are enough to be read.
  std::size_t fields;
};

std::string invalid_length(const ::toml::node& node, std::size_t got, const Shape& shape) {
  return "invalid length " + std::to_string(got) + ", expected struct " + std::string(shape.name) +
         " with " + std::to_string(shape.fields) + " elements" + tf::where(node);
}

// One entry that is not a string fails the whole list, so no shortened list gets through.
tf::Read<std::vector<std::string>> read_strings(const ::toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return std::unexpected(tf::invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *array) {
    auto s = tf::as_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

tf::Read<IdentityToken> read_identity(const ::toml::node& node) {
  static constexpr Shape kShape{"IdentityToken", 4};
  IdentityToken out;
  if (const auto* array = node.as_array()) {
    // The positions are user id, token, acceptable domains, refresh token. The last two may be
    // left off, and values after the fourth are ignored.
    if (array->size() < 2) return std::unexpected(invalid_length(node, array->size(), kShape));
    auto user = tf::as_string(*array->get(0));
    if (!user) return std::unexpected(user.error());
    auto token = tf::as_string(*array->get(1));
    if (!token) return std::unexpected(token.error());
    out.user_id = std::move(*user);
    out.token = std::move(*token);
    if (array->size() > 2) {
      auto domains = read_strings(*array->get(2));
      if (!domains) return std::unexpected(domains.error());
      out.acceptable_root_domains = std::move(*domains);
    }
    if (array->size() > 3) {
      auto refresh = tf::as_string(*array->get(3));
      if (!refresh) return std::unexpected(refresh.error());
      out.refresh_token = std::move(*refresh);
    }
    return out;
  }
  const auto* table = node.as_table();
  if (!table) return std::unexpected(tf::invalid_type(node, "struct IdentityToken"));
  // Flags rather than tests for empty text, so a field that is present but empty still counts as
  // given. The domains and the refresh token have no flag because they may be absent; keys not
  // named below are skipped.
  bool has_user = false, has_token = false;
  for (const auto& [key, value] : tf::in_text_order(*table)) {
    if (key == "user_id") {
      auto s = tf::as_string(*value);
      if (!s) return std::unexpected(s.error());
      out.user_id = std::move(*s);
      has_user = true;
    } else if (key == "token") {
      auto s = tf::as_string(*value);
      if (!s) return std::unexpected(s.error());
      out.token = std::move(*s);
      has_token = true;
    } else if (key == "acceptable_root_domains") {
      auto d = read_strings(*value);
      if (!d) return std::unexpected(d.error());
      out.acceptable_root_domains = std::move(*d);
    } else if (key == "refresh_token") {
      auto s = tf::as_string(*value);
      if (!s) return std::unexpected(s.error());
      out.refresh_token = std::move(*s);
    }
  }
  if (!has_user) return std::unexpected(tf::missing_field("user_id"));
  if (!has_token) return std::unexpected(tf::missing_field("token"));
  return out;
}

// One bad record fails the list, and through read_remote and parse_token_map the whole file, so a
// damaged map is never loaded in part.
tf::Read<std::vector<IdentityToken>> read_identities(const ::toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return std::unexpected(tf::invalid_type(node, "a sequence"));
  std::vector<IdentityToken> out;
  for (const auto& item : *array) {
    auto t = read_identity(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

tf::Read<RemoteIdentity> read_remote(const ::toml::node& node) {
  static constexpr Shape kShape{"RemoteIdentity", 2};
  RemoteIdentity out;
  if (const auto* array = node.as_array()) {
    // As an array a remote reads ["address", [identities]]; both values are required.
    if (array->size() < 2) return std::unexpected(invalid_length(node, array->size(), kShape));
    auto remote = tf::as_string(*array->get(0));
    if (!remote) return std::unexpected(remote.error());
    auto tokens = read_identities(*array->get(1));
    if (!tokens) return std::unexpected(tokens.error());
    out.remote = std::move(*remote);
    out.token = std::move(*tokens);
    return out;
  }
  const auto* table = node.as_table();
  if (!table) return std::unexpected(tf::invalid_type(node, "struct RemoteIdentity"));
  bool has_remote = false, has_token = false;
  for (const auto& [key, value] : tf::in_text_order(*table)) {
    if (key == "remote") {
      auto s = tf::as_string(*value);
      if (!s) return std::unexpected(s.error());
      out.remote = std::move(*s);
      has_remote = true;
    } else if (key == "token") {
      // Under a remote, "token" is the list of its identities, not a single token. An empty list
      // is accepted, which is what serialize_token_map writes for a remote without any.
      auto t = read_identities(*value);
      if (!t) return std::unexpected(t.error());
      out.token = std::move(*t);
      has_token = true;
    }
  }
  if (!has_remote) return std::unexpected(tf::missing_field("remote"));
  if (!has_token) return std::unexpected(tf::missing_field("token"));
  return out;
}

void write_strings(TomlWriter& w, std::string_view key, const std::vector<std::string>& items) {
  std::string line = std::string(key) + " = ";
  // None or one item stays on one line; two or more get a line each with a trailing comma, which
  // TOML allows in arrays.
  if (items.size() <= 1) {
    line += "[";
    if (!items.empty()) line += toml_string(items[0]);
    line += "]\n";
  } else {
    line += "[\n";
    for (const auto& item : items) line += "    " + toml_string(item) + ",\n";
    line += "]\n";
  }
  w.raw(line);
}

CredentialError base_path_failure(const std::string& why) {
  log_at(kLogError, kStoreTarget, [&] { return "Failed to find base path: " + why; });
  return CredentialError::with_context(es::StringError(why), "Failed to find base path");
}

}  // namespace

std::expected<TokenMap, std::string> parse_token_map(std::string_view text) {
  auto doc = tf::parse_document(text);
  if (!doc) return std::unexpected(doc.error());
  const ::toml::node* remotes = doc->get("remotes");
  // An empty file is therefore an error, not an empty map.
  if (!remotes) return std::unexpected(tf::missing_field("remotes"));
  const auto* array = remotes->as_array();
  if (!array) return std::unexpected(tf::invalid_type(*remotes, "a sequence"));
  TokenMap out;
  for (const auto& item : *array) {
    auto r = read_remote(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::string serialize_token_map(const TokenMap& map) {
  TomlWriter w;
  if (map.empty()) {
    // Written out because parse_token_map insists on the key; with no text at all an empty map
    // could not be read back.
    w.empty_array("remotes");
    return w.take();
  }
  for (const auto& remote : map) {
    w.array_table({"remotes"});
    // The remote's own keys must precede its identity tables: in TOML, a key after a
    // [[remotes.token]] header belongs to that table.
    w.string("remote", remote.remote);
    if (remote.token.empty()) w.empty_array("token");
    for (const auto& t : remote.token) {
      w.array_table({"remotes", "token"});
      w.string("user_id", t.user_id);
      w.string("token", t.token);
      write_strings(w, "acceptable_root_domains", t.acceptable_root_domains);
      // Left out when unset, so that reading the file back leaves it unset as well.
      if (t.refresh_token) w.string("refresh_token", *t.refresh_token);
    }
  }
  return w.take();
}

// The form under which remotes are stored and looked up. All trailing slashes go, so "host/auth//"
// and "host/auth" share one entry, and "/" becomes empty.
std::string remote_key(std::string_view remote) {
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  return std::string(remote);
}

CredentialResult<fs::path> token_store_base_path(bool create) {
  fs::path base;
  const char* env = std::getenv("VORN_AUTH_PATH");
  // A variable that is set but empty counts as unset and leads to the user's configuration folder.
  if (env && *env) {
    base = env;
  } else {
    auto folders = vorn::base::library_folders();
    if (!folders) return std::unexpected(CredentialError::from_message("Failed to find base path"));
    base = folders->config_local_folder;
  }
  // With create false the path is only worked out and the disk stays untouched, so reading does
  // not make the folder.
  if (create) {
    if (auto made = make_private_dirs(base); !made)
      return std::unexpected(base_path_failure(made.error()));
  }
  return base;
}

CredentialResult<fs::path> token_map_path(bool create) {
  auto base = token_store_base_path(create);
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / kMapName;
}

// Key files sit in the map's folder: the name "abc" gives "sec-abc".
CredentialResult<fs::path> fallback_key_path(std::string_view name, bool create) {
  auto base = token_store_base_path(create);
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / ("sec-" + std::string(name));
}

// Reports why loading failed along with the error, since a writer may carry on after a missing or
// unparsable file but has to stop at an unreadable one.
std::expected<TokenMap, TokenMapLoadError> load_token_map_for_update() {
  auto path = token_map_path(false);
  if (!path)
    return std::unexpected(TokenMapLoadError{std::move(path.error()), LoadFailure::Unreadable});
  auto bytes = vorn::io::io_read_file(*path);
  if (!bytes) {
    // Taken before the error is moved into the result below. A missing file is logged as
    // information, as that is the state before anything has been stored.
    const bool missing = bytes.error().kind() == vorn::io::IoErrorKind::NotFound;
    if (missing)
      log_at(kLogInfo, kStoreTarget,
             [&] { return "Failed to load token map file: " + bytes.error().to_string(); });
    else
      log_at(kLogError, kStoreTarget, [&] {
        return "Failed to read token map file in " + path->string() + ": " +
               bytes.error().to_string();
      });
    return std::unexpected(TokenMapLoadError{
        CredentialError::with_context(std::move(bytes.error()), "Failed to load token map"),
        missing ? LoadFailure::Missing : LoadFailure::Unreadable});
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto map = parse_token_map(text);
  if (!map) {
    log_at(kLogError, kStoreTarget, [&] {
      return "Failed to parse token map file in " + path->string() + ": " + map.error();
    });
    return std::unexpected(TokenMapLoadError{
        CredentialError::with_context(es::StringError(map.error()), "Failed to load token map"),
        LoadFailure::Unparsable});
  }
  return std::move(*map);
}

CredentialResult<TokenMap> load_token_map() {
  auto map = load_token_map_for_update();
  // For readers the kind of failure makes no difference, so only the error is passed on.
  if (!map) return std::unexpected(std::move(map.error().error));
  return std::move(*map);
}

CredentialResult<void> store_token_map(const TokenMap& map) {
  auto path = token_map_path(true);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string text = serialize_token_map(map);
  // A name of its own for each rewrite: a temporary left by a crash never blocks the next.
  fs::path temp = *path;
  // Lies in the map's own folder, thus on the same file system, where a rename can replace the map
  // in one step. The ".<uuid>.tmp" ending must stay in step with remove_stale_temporaries.
  temp += "." + facilities::text::uuid_to_string(facilities::text::uuid_v4()) + ".tmp";
  vorn::io::IoOpenOptions options;
  options.write = true;
  // Asks for a new file, with no symbolic link followed and access for the owner alone from the
  // moment it is created.
  options.create_new = true;
  options.no_follow = true;
  options.create_mode = 0600;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  std::span<const std::uint8_t> segments[] = {bytes};
  auto done = vorn::io::io_replace_segmented_file(temp, options, segments, *path);
  if (!done) {
    // A code of its own keeps a failed removal from hiding the error that is reported.
    std::error_code ec;
    fs::remove(temp, ec);
    log_at(kLogError, kStoreTarget,
           [&] { return "Failed to store token map: " + done.error().to_string(); });
    return std::unexpected(
        CredentialError::with_context(std::move(done.error()), "Failed to store token map"));
  }
  return {};
}

// Returns the lock as an object the caller has to keep: the protection lasts as long as it does.
// With a wait the lock file's path is worked out first and the wait passed on; without one,
// acquire_path_lock does both.
CredentialResult<vorn::io::FileLock> lock_store_path(const fs::path& path,
                                                     const vorn::io::LockWait* wait) {
  // Only a starting value; each branch below overwrites it.
  vorn::io::IoResult<vorn::io::FileLock> lock = std::unexpected(vorn::io::IoError::from_errno(EIO));
  if (wait) {
    auto lock_path = vorn::io::lock_path_for(path);
    if (lock_path)
      lock = vorn::io::acquire_file_lock(*lock_path, *wait);
    else
      lock = std::unexpected(std::move(lock_path.error()));
  } else {
    lock = vorn::io::acquire_path_lock(path);
  }
  if (!lock) {
    log_at(kLogError, kStoreTarget,
           [&] { return "Failed to lock store file: " + lock.error().to_string(); });
    return std::unexpected(
        CredentialError::with_context(std::move(lock.error()), "Failed to lock store file"));
  }
  return std::move(*lock);
}

namespace {

// The temporaries of earlier rewrites of the map ("<map>.<uuid>.tmp", holding encrypted
// tokens) that a crash left behind. Under the store lock no rewrite runs, so each is stale.
void remove_stale_temporaries(const fs::path& map_path) {
  const std::string prefix = map_path.filename().string() + ".";
  constexpr std::string_view suffix = ".tmp";
  // Cleaning up is best effort: a folder that cannot be listed ends the loop, and a file that
  // cannot be removed is left for the next time. Neither fails the locking.
  std::error_code ec;
  for (fs::directory_iterator it(map_path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // For "tokenstore.toml.<uuid>.tmp" the prefix has 16 characters and the suffix 4, so 56 - 16 -
    // 4 leaves the 36 of the uuid. In "tokenstore.toml.tmp" prefix and suffix share a dot and the
    // length wraps, but substr stops at the end and gives "tmp", which the next check skips.
    const std::string_view id =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Requires the hyphenated form, 32 digits and 4 hyphens, so other files that merely share the
    // prefix and suffix are kept.
    if (id.size() != 36 || !facilities::text::parse_uuid(id)) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

}  // namespace

CredentialResult<vorn::io::FileLock> lock_store_file(const vorn::io::LockWait* wait) {
  // Creates the folder first, as the lock is taken before any map need exist.
  auto path = token_map_path(true);
  if (!path) return std::unexpected(std::move(path.error()));
  auto lock = lock_store_path(*path, wait);
  // Only with the lock held: without it, another process could still be writing its temporary.
  if (lock) remove_stale_temporaries(*path);
  return lock;
}

}  // namespace vorn::credential
