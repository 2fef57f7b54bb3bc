/*
 * Finds a thumbnail for an actor by borrowing the picture of an asset its metadata names. One
 * package path is picked from the metadata, split into mount and rest, and matched to a .dasset
 * file under the project or, for mounts other than Game, the engine folder. The file found goes
 * through the cache's lookup_or_extract, and its picture is then also stored under the actor's own
 * content. Engine folders come from the project's .dproject file and are remembered per project
 * root, misses included, behind a mutex.
 */
#include "qm2-file-metadata/ofpa.hpp"

#include <fstream>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/thumbnail_planning.hpp"

namespace qm2::file_metadata {

namespace fs = std::filesystem;

namespace {

std::string_view last_segment(std::string_view s) {
  const auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool non_script_package(std::string_view s) {
  auto parts = split_package_path(s);
  return parts && parts->mount != "Script";
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Asks about the link itself, not what it points to, so a symlink with a missing target still
// counts as existing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

std::optional<fs::path> engine_of(const fs::path& project_root, const ActorLookupOptions& options) {
  EngineRootCache& cache =
      options.engine_cache ? *options.engine_cache : EngineRootCache::process();
  // The outer optional says whether this root was resolved before, the inner one is the answer. A
  // remembered "no engine" therefore returns here too, without reading the disk again.
  if (auto hit = cache.find(project_root)) return *hit;
  std::optional<fs::path> outcome;
  // The search sits in a lambda so that each early return still reaches the store below and the
  // miss is remembered.
  [&] {
    std::error_code ec;
    std::string association;
    // The first project file with a non-empty association ends the loop. A file that cannot be
    // parsed, or that has no text association, ends the whole search, while a blank one lets the
    // loop go on. If the folder cannot be opened, the loop body does not run.
    for (const auto& entry : fs::directory_iterator(project_root, ec)) {
      if (entry.path().extension() != ".dproject") continue;
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto json = Json::parse(text, nullptr, false);
      if (!in.good() && !in.eof()) return;
      if (json.is_discarded() || !json.is_object() || !json.contains("EngineAssociation") ||
          !json["EngineAssociation"].is_string()) {
        return;
      }
      association = trim(json["EngineAssociation"].get<std::string>());
      if (!association.empty()) break;
    }
    if (association.empty()) return;
    std::optional<std::string> folder;
    if (options.locator.launcher_install) {
      if (auto v = options.locator.launcher_install(association); v && !trim(*v).empty())
        folder = trim(*v);
    }
    if (!folder && options.locator.source_build) {
      // The name is tried bare and then in braces: abc, then {abc}. A blank answer counts as none.
      for (const auto& name : {association, "{" + association + "}"}) {
        if (auto v = options.locator.source_build(name); v && !trim(*v).empty()) {
          folder = trim(*v);
          break;
        }
      }
    }
    if (folder && fs::is_directory(fs::path(*folder) / "Engine", ec)) outcome = fs::path(*folder);
  }();
  cache.store(project_root, outcome);
  return outcome;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (entry_exists(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

// Splits "/Game/Props/Chair.Chair" into mount "Game" and rest "Props/Chair". Text without a
// leading slash, an empty mount as in "//x", or nothing after the mount as in "/Game" or "/Game/"
// gives none.
std::optional<PackagePathParts> split_package_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  const auto slash = path.find('/', 1);
  if (slash == std::string_view::npos || slash == 1) return std::nullopt;
  std::string_view rest = path.substr(slash + 1);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return std::nullopt;
  return PackagePathParts{path.substr(1, slash - 1), rest};
}

// Takes the first source that yields a package outside the Script mount: the class itself, then
// the imports, then the string tags. A Script class goes on to imports and tags only if its name
// contains "Mesh".
std::optional<std::string> pick_actor_asset(const Json& actor) {
  if (!actor.is_object() || !actor.contains("object_class") || !actor["object_class"].is_string())
    return std::nullopt;
  const std::string cls = actor["object_class"].get<std::string>();
  if (non_script_package(cls)) return cls;
  if (!contains(cls, "Mesh")) return std::nullopt;
  std::string own;
  // The actor's own package, cut before the first dot, is kept out of the candidates below so that
  // the actor is not chosen as its own asset.
  if (actor.contains("object_path") && actor["object_path"].is_string()) {
    own = actor["object_path"].get<std::string>();
    own = own.substr(0, own.find('.'));
    if (own.empty() || own[0] != '/') own.clear();
  }
  std::vector<std::string> eligible;
  if (actor.contains("imports") && actor["imports"].is_array()) {
    for (const auto& v : actor["imports"]) {
      if (!v.is_string()) continue;
      const std::string s = v.get<std::string>();
      if (non_script_package(s) && !(!own.empty() && s == own)) eligible.push_back(s);
    }
  }
  if (!eligible.empty()) {
    // Three rounds from best to worst: a path that looks like a mesh, then one that does not look
    // like a material, then the first import left. With /Game/M_Wood and /Game/SM_Chair, the chair
    // wins whatever the order.
    for (const auto& s : eligible) {
      if (contains(s, "/Mesh") || contains(s, "SM/") || contains(s, "/StaticMesh") ||
          last_segment(s).starts_with("SM_"))
        return s;
    }
    for (const auto& s : eligible) {
      const auto seg = last_segment(s);
      if (!contains(s, "/Materials") && !seg.starts_with("M_") && !seg.starts_with("MI_") &&
          !seg.starts_with("MF_") && !contains(seg, "Material"))
        return s;
    }
    return eligible.front();
  }
  if (actor.contains("tags") && actor["tags"].is_object()) {
    for (auto it = actor["tags"].begin(); it != actor["tags"].end(); ++it) {
      if (it.value().is_string() && non_script_package(it.value().get<std::string>()))
        return it.value().get<std::string>();
    }
  }
  return std::nullopt;
}

// Walks breadth first, so shallower matches come first. Depth 0 looks at the direct children of
// root, and each further step goes one level down. Symlinked folders are skipped, which keeps the
// walk out of link loops, and a matching folder is still descended into.
std::vector<fs::path> find_dirs_named(const fs::path& root, std::string_view name, int depth) {
  std::vector<fs::path> results;
  std::vector<fs::path> level{root};
  for (int d = 0; d <= depth && !level.empty(); ++d) {
    std::vector<fs::path> next;
    for (const auto& dir : level) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code sec;
        if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
        const std::string leaf = entry.path().filename().string();
        if (!facilities::text::is_valid_utf8(leaf)) continue;
        next.push_back(entry.path());
        if (leaf == name) results.push_back(entry.path());
      }
    }
    level = std::move(next);
  }
  return results;
}

// An empty outer optional means the root was not stored yet; a filled one holding an empty inner
// optional means it was searched without success.
std::optional<std::optional<fs::path>> EngineRootCache::find(const fs::path& project_root) {
  std::lock_guard lock(mutex_);
  auto it = outcomes_.find(project_root);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void EngineRootCache::store(const fs::path& project_root, std::optional<fs::path> engine) {
  std::lock_guard lock(mutex_);
  outcomes_[project_root] = std::move(engine);
}

EngineRootCache& EngineRootCache::process() {
  static EngineRootCache cache;
  return cache;
}

std::optional<fs::path> actor_thumbnail(const Json& actor, const fs::path& workspace_root,
                                        const std::string& rel_path, const ContentRef& content,
                                        const Resolution& resolution, CacheService& cache,
                                        const ActorLookupOptions& options) {
  const auto asset = pick_actor_asset(actor);
  if (!asset) return std::nullopt;
  // The project root: the folders before "Content/__ExternalActors__".
  fs::path project_root = workspace_root;
  {
    // "Demo/Content/__ExternalActors__/x" gives workspace_root/Demo. Without that pair of segments
    // the workspace root itself serves as project root.
    const std::string rel = core::path_with_slashes(rel_path);
    std::vector<std::string> segments;
    for (std::size_t s = 0; s <= rel.size();) {
      const auto slash = rel.find('/', s);
      segments.push_back(rel.substr(s, slash == std::string::npos ? std::string::npos : slash - s));
      if (slash == std::string::npos) break;
      s = slash + 1;
    }
    for (std::size_t j = 0; j + 1 < segments.size(); ++j) {
      if (segments[j] == "Content" && segments[j + 1] == "__ExternalActors__") {
        for (std::size_t k = 0; k < j; ++k) project_root /= segments[k];
        break;
      }
    }
  }
  const auto parts = split_package_path(*asset);
  if (!parts || parts->mount == "Script") return std::nullopt;
  const std::string mount(parts->mount), rest(parts->rest);
  std::optional<fs::path> found;
  // Game is looked up in the project alone and Engine in the engine alone. Other mounts try the
  // two fixed project places first, then a search below Plugins, then the engine's plugins.
  if (mount == "Game") {
    found = first_existing({project_root / ("Content/" + rest + ".dasset")});
  } else if (mount != "Engine") {
    found = first_existing({project_root / ("Plugins/" + mount + "/Content/" + rest + ".dasset"),
                            project_root / (mount + "/Content/" + rest + ".dasset")});
    if (!found) {
      std::vector<fs::path> more;
      for (const auto& dir : find_dirs_named(project_root / "Plugins", mount, 1))
        more.push_back(dir / "Content" / (rest + ".dasset"));
      found = first_existing(more);
    }
  }
  if (!found && mount != "Game") {
    if (auto engine = engine_of(project_root, options)) {
      const fs::path engine_dir = *engine / "Engine";
      if (mount == "Engine") {
        found = first_existing({engine_dir / ("Content/" + rest + ".dasset")});
      } else {
        std::vector<fs::path> more;
        for (const auto& dir : find_dirs_named(engine_dir / "Plugins", mount, 2)) {
          more.push_back(dir / "Content" / (rest + ".dasset"));
        }
        found = first_existing(more);
      }
    }
  }
  if (!found) return std::nullopt;
  std::string rel_text;
  {
    std::error_code ec;
    // A file outside the workspace, such as engine content, has a relative path starting with ".."
    // and is named by its found path instead.
    const auto rel = fs::relative(*found, workspace_root, ec);
    rel_text = facilities::text::path_to_utf8_lossy(
        !ec && !rel.empty() && *rel.begin() != ".." ? rel : *found);
  }
  const auto asset_ref = ContentRef::working_copy(*found, rel_text);
  if (!asset_ref) return std::nullopt;
  auto lookup = cache.lookup_or_extract(*asset_ref, resolution, file_path_loader(*found), "dasset",
                                        found->string());
  if (!lookup || !lookup->image) return std::nullopt;
  // Storing the picture for the actor's own content is an extra: a failure to read or store it is
  // ignored, and the asset's image is returned either way.
  std::ifstream in(*lookup->image, std::ios::binary);
  if (in) {
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    if (!in.bad()) (void)cache.set_override(content, resolution, std::move(bytes), std::nullopt);
  }
  return lookup->image;
}

ActorThumbnailLookup actor_thumbnail_lookup(ActorLookupOptions options) {
  return [options = std::move(options)](
             const Json& metadata, const fs::path& root, const std::string& rel,
             const ContentRef& content, const Resolution& resolution,
             CacheService& cache) -> ExtractResult<std::optional<fs::path>> {
    return actor_thumbnail(metadata, root, rel, content, resolution, cache, options);
  };
}

}  // namespace qm2::file_metadata
