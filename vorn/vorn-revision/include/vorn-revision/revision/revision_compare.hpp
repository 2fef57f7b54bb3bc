#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

// What changed between two revisions, told to the running call as events. Reads only.
namespace vorn::revision {

struct RevisionCompareArgs {
  std::string source;              // a revision reference; required
  std::string target;              // a revision reference; empty: the current revision
  std::vector<std::string> paths;  // restrict to these (absolute or below the working tree)
};

// Sends one "revisionDiffFile" ({path, action, oldIsFile, newIsFile, oldAddress, newAddress,
// fromPath}) per link of both revisions at the same path whose branch or pin differs (first,
// in the target's link order, within the path filter), then one per changed node in byte
// order of their paths. Nothing is sent when the diff fails. Errors: "repository context has
// no working-tree path", "invalid path argument", "invalid revision" (a target left empty on
// an instance whose current anchor cannot be read included), "deserializing source state",
// "deserializing target state", "diffing states", "diffing link pins".
std::expected<void, error_set::RevisionDiffError> compare_revisions(
    const SharedRepository& repository, const RevisionCompareArgs& args);

}  // namespace vorn::revision
