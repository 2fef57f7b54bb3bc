#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

// Lenient readers of a revision's metadata blob: a blob that cannot be read, or an entry that
// cannot be understood, never fails the caller; the field keeps its empty default.
namespace vorn::revision {

// The branch the state was committed on: the 16-byte "branch" value of its metadata blob;
// 16 zero bytes when the state has no metadata, the blob cannot be read or decoded, or the
// value is missing or not 16 bytes. Never fails.
RepositoryId read_revision_branch(const Repository& repository, const RevisionState& state);

// The fields of a metadata blob that revision information shows.
struct RevisionMetadataSummary {
  std::string message;
  std::optional<std::string> created_by, committed_by, reviewed_by, merged_by, p4_changelist,
      change_request;
  std::uint64_t timestamp = 0;
  RepositoryId branch{};
  error_set::Hash cherry_picked_from;
  error_set::Hash reverted_from;
  friend bool operator==(const RevisionMetadataSummary&, const RevisionMetadataSummary&) = default;
};

// Walks the entries from byte 8 (the header is not checked) and stops at the first one that
// does not fit; skips unknown value kinds, values of the wrong size and texts that are not
// UTF-8 ("message" reads "<binary>" then); a later entry of a key replaces an earlier one. A
// blob under 20 bytes gives the defaults. Never fails.
RevisionMetadataSummary summarize_revision_metadata(std::span<const std::uint8_t> blob);

}  // namespace vorn::revision
