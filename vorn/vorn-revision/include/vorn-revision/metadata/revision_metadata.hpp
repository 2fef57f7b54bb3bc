#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// The current UTC time in milliseconds since 1970.
std::uint64_t current_time_millis();

// The caller's own entries of a new revision, position by position.
struct RevisionMetadataEntries {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::uint32_t> types;
};

// Completes the metadata of a new revision from `base`: "branch", "timestamp" (from `now`),
// "message", the running call's identity as "created-by" and "committed-by" (without one:
// nothing when the repository has no remote or its connection asks for no identity, else
// MissingIdentity), "p4-changelist" from VORN_P4_CHANGELIST when set and not empty, then
// the caller's entries (absent lists: none) converted by type code. Failures of a set or a
// conversion carry "Failed setting revision metadata"; an unknown code is "Unsupported
// metadata type"; entry lists of unequal length are InvalidArguments, before anything is set.
std::expected<std::shared_ptr<const MetadataBytes>, error_set::CommitError> set_revision_metadata(
    const Repository& repository, const RepositoryId& branch, std::string_view message,
    MetadataBytes base, const std::optional<RevisionMetadataEntries>& entries,
    const std::function<std::uint64_t()>& now = current_time_millis);

}  // namespace vorn::revision
