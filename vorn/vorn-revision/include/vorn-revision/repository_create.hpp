#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// The shared store a new repository asks for: in `folder` when given, else where the
// remote's default lies.
struct SharedStoreChoice {
  std::optional<std::filesystem::path> folder;
};

// What the client API hands the create (paths already absolute and normalised).
struct CreateParameters {
  std::filesystem::path repository_path;
  std::optional<std::string> description;
  std::optional<SharedStoreChoice> shared_store;
  std::optional<RepositoryId> id;
};

struct RepositoryCreated {
  RepositoryId id{};
  std::string name;
  std::string path;  // display form of the repository path
};

// The id of a repository's first branch, "main": the first 16 bytes of BLAKE3 of its name.
RepositoryId default_branch_id(std::string_view name);

// Makes a new repository from a URL or, for an offline or local call, a bare name: checks the
// URL and the name, registers the repository on the remote (unless offline or local), then,
// under the path's write token, removes an old repository folder when the call's `force`
// asks for it (a link is removed as a link), lays the repository out on disk and stores its
// metadata record, pointer and name mapping, and flushes the stores (a failed flush fails the
// create). Runs inside the call's context, whose globals it reads.
RepositoryResult<RepositoryCreated> create_repository_from_url(const CreateParameters& parameters,
                                                               std::string_view repository_url);

}  // namespace vorn::revision
