#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository_create.hpp"

namespace vorn::revision {

// The layer repository a clone matches its revision to: the repository as the caller named it
// on the clone's remote, the path inside it and where it goes in the working copy (empty: the
// roots), and the revision-metadata key whose value ties a layer revision to a main one.
struct CloneLayer {
  std::string module;
  std::string module_path;
  std::string layer_path;
  std::optional<std::string> metadata;
};

// What the clone entry point hands the clone body (paths already absolute).
struct CloneOptions {
  std::filesystem::path destination;
  bool bare = false;
  bool reserved_flag = false;  // never set by the entry point
  bool virtually = false;
  bool direct_file_write = false;
  bool no_tracking = false;
  std::optional<std::filesystem::path> view;
  std::string prefetch;
  std::optional<SharedStoreChoice> shared_store;
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  bool dependency_recursive = false;
  std::uint32_t dependency_depth_limit = 0;
  std::optional<CloneLayer> layer;
  std::string repository_url;
  std::string revision;
  std::string call_text;  // the call's correlation id
};

using CloneBody =
    std::function<std::expected<void, error_set::RepositoryCloneError>(const CloneOptions&)>;

// The clone body the entry point runs. Until one is installed the clone fails with
// "Repository clone is not available".
void set_clone_body(CloneBody body);
std::expected<void, error_set::RepositoryCloneError> clone_repository(const CloneOptions& options);

}  // namespace vorn::revision
