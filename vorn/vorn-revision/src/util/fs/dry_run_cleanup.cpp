#include "vorn-revision/util/fs/dry_run_cleanup.hpp"

#include "vorn-io/file_ops.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

namespace {
bool missing(const std::filesystem::path& path) { return !io::io_link_metadata(path).has_value(); }
}  // namespace

DryRunCleanup::DryRunCleanup(std::filesystem::path root, std::filesystem::path metadata,
                             bool dry_run)
    : root_(std::move(root)), metadata_(std::move(metadata)) {
  if (!dry_run) return;
  root_was_missing_ = missing(root_);
  metadata_was_missing_ = missing(metadata_);
}

DryRunCleanup::~DryRunCleanup() {
  if (metadata_was_missing_) (void)delete_path_tree(metadata_);
  if (root_was_missing_) {
    // Only a folder, and only an empty one: a link or anything put there meanwhile stays.
    auto own = io::io_link_metadata(root_);
    if (own && own->is_dir() && !own->is_symlink()) (void)io::io_remove_dir(root_);
  }
}

}  // namespace vorn::revision
