#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// What a commit call asks of the commit pipeline.
struct CommitOptions {
  std::string message;
  std::optional<std::string> link;   // absent: none
  std::optional<std::string> layer;  // absent: none
  std::map<std::string, std::string> link_messages;
  std::map<std::string, std::string> layer_messages;
  bool stats = false;

  friend bool operator==(const CommitOptions&, const CommitOptions&) = default;
};

// Revision metadata a caller adds beyond the standard keys, position by position. Empty for
// the plain commit call.
struct CommitMetadataLists {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> formats;

  friend bool operator==(const CommitMetadataLists&, const CommitMetadataLists&) = default;
};

// The call a commit runs under, as the pipeline sees it.
struct CommitCallFrame {
  std::string operation;  // e.g. "vorn::revision::commit"
};

// The commit pipeline: strips, walks, writes, rehashes and stores a revision of the
// repository's staged state, then moves the branch head.
using CommitPipeline = std::function<std::expected<void, error_set::CommitError>(
    const CommitOptions&, const SharedRepository&, const CommitCallFrame&,
    const CommitMetadataLists&)>;

// Installs the pipeline commit_revision runs (empty uninstalls). Thread-safe.
void set_commit_pipeline(CommitPipeline pipeline);

// Runs the installed pipeline to its end; without one, fails with "commit pipeline not
// available".
std::expected<void, error_set::CommitError> commit_revision(const CommitOptions& options,
                                                            const SharedRepository& repository,
                                                            const CommitCallFrame& frame,
                                                            const CommitMetadataLists& metadata);

}  // namespace vorn::revision
