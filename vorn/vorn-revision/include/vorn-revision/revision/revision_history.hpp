#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

// The first-parent line of revisions, newest first, told to the running call as events.
// Reads only (a branch found on the server may be remembered locally). Log target
// "vorn_revision::revision::history".
namespace vorn::revision {

struct RevisionHistoryArgs {
  std::optional<std::string> revision;  // a revision reference to start at
  std::optional<std::string> branch;    // or a branch (name or id) to start at its latest
  std::uint64_t date = 0;               // stop before the first revision older than this
  std::uint32_t length = 0;             // most entries; 0: 100
  bool only_branch = false;             // stop after the first revision of another branch
};

// Sends "revisionHistory" ({repository, branch}) before the first entry, then per revision
// "revisionHistoryEntry" ({revision, revisionNumber, parent: [first, other]}) followed by its
// "metadata" events, following first parents. A start that is all zero sends nothing.
// Errors: "cannot specify both revision and branch in history options", the resolver's, the
// branch name's under "loading branch name", "deserializing state", "deserializing metadata",
// "getting branch from metadata".
std::expected<void, error_set::RevisionHistoryError> revision_history(
    const SharedRepository& repository, const RevisionHistoryArgs& args);

// The server's latest revision of `branch`; all zero when there is no connection or the
// query fails.
error_set::Hash history_remote_latest(const Repository& repository, const RepositoryId& branch);

}  // namespace vorn::revision
