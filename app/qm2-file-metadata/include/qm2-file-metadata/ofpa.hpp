#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm2-file-metadata/cache_service.hpp"
#include "qm2-file-metadata/scheduler.hpp"

namespace qm2::file_metadata {

struct PackagePathParts {
  std::string_view mount;
  std::string_view rest;
};

// "/Mount/Rest.Object" -> ("Mount", "Rest"); none for malformed paths.
std::optional<PackagePathParts> split_package_path(std::string_view path);

// The asset an actor description refers to: its class when that is an asset, else one of its
// imports (meshes first, materials last), else a tag.
std::optional<std::string> pick_actor_asset(const Json& actor);

// Folders named `name` below `root`, breadth first, `depth` levels below the first listing;
// symbolic links are not followed.
std::vector<std::filesystem::path> find_dirs_named(const std::filesystem::path& root,
                                                   std::string_view name, int depth);

// Where engine installs are recorded: the machine-wide launcher installs and the per-user
// source builds. On this platform they come from settings; the default knows none.
struct EngineLocator {
  // The install folder of a launcher association ("5.3"), when recorded.
  std::function<std::optional<std::string>(const std::string& association)> launcher_install;
  // The folder of a source build recorded under `value_name` (the association, or it in braces).
  std::function<std::optional<std::string>(const std::string& value_name)> source_build;
};

// The engine search's outcome per project root, shared by the process; negative outcomes are
// kept too. Safe for concurrent use.
class EngineRootCache {
 public:
  std::optional<std::optional<std::filesystem::path>> find(
      const std::filesystem::path& project_root);
  void store(const std::filesystem::path& project_root,
             std::optional<std::filesystem::path> engine);
  static EngineRootCache& process();

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::optional<std::filesystem::path>> outcomes_;
};

struct ActorLookupOptions {
  EngineLocator locator;
  EngineRootCache* engine_cache = nullptr;  // the process's when null
};

// The thumbnail of the asset a one-file-per-actor file shows; also stored as the actor
// file's own render at `resolution`. Every failure gives none.
std::optional<std::filesystem::path> actor_thumbnail(
    const Json& actor, const std::filesystem::path& workspace_root, const std::string& rel_path,
    const ContentRef& content, const Resolution& resolution, CacheService& cache,
    const ActorLookupOptions& options = {});

// actor_thumbnail in the form the scheduler's options take.
ActorThumbnailLookup actor_thumbnail_lookup(ActorLookupOptions options = {});

}  // namespace qm2::file_metadata
