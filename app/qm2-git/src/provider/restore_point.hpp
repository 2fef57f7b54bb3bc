#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qm2-git/provider.hpp"

namespace qm2::git::provider_detail {

// What a run that writes the working tree (a pull's merge or fast-forward, a branch switch) may
// touch, recorded before it runs. git stopped in the middle of such a run (cancelled, or failed
// while writing files, as on an LFS object the server lacks) leaves no state to abort: its files
// stand in the working tree beside an index and HEAD that never moved. Only the paths that
// differ between HEAD and the target can have been written.
struct RestorePoint {
  std::string head;
  std::vector<std::string> paths;
  std::unordered_set<std::string> tracked;  // in the index
  std::unordered_set<std::string> staged;   // index differs from HEAD
  std::unordered_set<std::string> dirty;    // working tree differs from the index
  std::unordered_set<std::string> present;  // untracked paths that were on disk
  std::unordered_set<std::string> folders;  // their folders that existed
};

// Nothing when HEAD or `rev` does not name a commit, or a listing fails.
std::optional<RestorePoint> record_restore_point(const GitRepoHandles& repo,
                                                 const std::string& rev);

// Puts HEAD, the index and the working tree back as `point` found them, keeping the user's
// own changes and untracked files. Best effort: each step that fails leaves the rest to run.
void restore_to_point(const GitRepoHandles& repo, const RestorePoint& point);

}  // namespace qm2::git::provider_detail
