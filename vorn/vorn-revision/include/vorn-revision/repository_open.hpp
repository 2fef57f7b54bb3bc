#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// Opens the repository of a working tree: its folder under the process-wide exclusive lock
// (unless NoDisk), its identity files, "config.toml", the commit identity, the connection
// decision, the stores, the filters and the instance. Runs inside the call's context.
// An update of the tree that a killed run left recorded (settle_interrupted_update) is settled
// by a Write open with the token, and by a Read open when the write token is free: it opens
// for writing first under that token, for that moment only.
RepositoryResult<SharedRepository> open_repository_instance(std::optional<WriteToken> token,
                                                            const std::filesystem::path& worktree,
                                                            OpenAccess access);

// The same for the clone that is laying the repository out: its mark of an incomplete clone
// (kCloneIncompleteMarker) is its own and does not refuse the open.
RepositoryResult<SharedRepository> open_cloning_repository_instance(
    std::optional<WriteToken> token, const std::filesystem::path& worktree, OpenAccess access);

struct CreateRepositoryInputs {
  std::filesystem::path worktree;
  RepositoryId repository_id{};
  RepositoryId branch_id{};
  std::string branch_name = "main";
  RepositoryConfig config;
  // Stores for this call only, in memory and not cached.
  bool call_only_stores = false;
  // Off where the caller writes more records and flushes the stores once at its own end.
  bool flush = true;
  // Checked between the steps: once cancelled the create ends with "repository create
  // stopped" at the next step, keeping what it wrote.
  facilities::runtime::CancellationToken stop;
  // Set by a clone: the mark of an incomplete clone is the first thing in the new folder, on
  // disk before anything else of it, so a clone cut short at any point leaves a folder that
  // does not open.
  bool mark_clone_incomplete = false;
};

// The file a clone keeps in the repository folder until its tree is complete; a repository
// folder holding it does not open (kCloneIncompleteText).
inline constexpr const char* kCloneIncompleteMarker = "incomplete";
inline constexpr const char* kCloneIncompleteText = "clone did not complete; clone again";

// Makes a new repository folder ".vorn" with its identity files, stores, registration,
// first branch, current-branch anchor and "config.toml". The caller holds the write token.
RepositoryResult<SharedRepository> create_repository(const CreateRepositoryInputs& inputs,
                                                     const WriteToken& token);

}  // namespace vorn::revision
