#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qm2-vorn-service/service.hpp"

// The branch list's metadata cache and the branch switch.
namespace qm2::vorn_service {

// Who made a revision and when (seconds), as its metadata said.
struct RevisionMetadata {
  std::optional<std::string> author;
  std::optional<std::int64_t> timestamp;
  friend bool operator==(const RevisionMetadata&, const RevisionMetadata&) = default;
};

// The process-wide cache of revision metadata, shared by every project's branch load. It
// keeps the newest 65,536 revisions; a store beyond that drops the oldest stored pair.
inline constexpr std::size_t kRevisionMetadataCapacity = 65536;
std::optional<RevisionMetadata> cached_revision_metadata(const std::string& revision);
void cache_revision_metadata(const std::string& revision, RevisionMetadata metadata);
// Empties the cache (tests).
void clear_revision_metadata_cache();

// The metadata phase of one branch load asks the library for at most this many uncached
// revisions and for at most this long; later branches keep their listed creator and time.
inline constexpr std::size_t kMaxMetadataRuns = 256;
inline constexpr auto kMetadataDeadline = std::chrono::seconds(3);
inline constexpr auto kRemoteBranchesDeadline = std::chrono::seconds(3);

// The "timestamp" (milliseconds, floored to seconds) and "created-by" (not empty) metadata
// of a revision-info run; later events replace earlier ones.
RevisionMetadata revision_metadata(const vorn_backend::EventList& events);

// Checks out `branch` ("branch-switch"), stops following a viewed branch and refreshes the
// four loaders (the history with `branch` as its lane hint). A failed branch load is written
// to the standard error stream only; the first failure of tree, changes or history is the
// result. Blocking.
Result switch_branch(VornProjectService& service, const std::string& branch, const OpContext& ctx);

}  // namespace qm2::vorn_service
