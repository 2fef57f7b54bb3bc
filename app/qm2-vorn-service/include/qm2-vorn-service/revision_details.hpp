#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The process-wide cache of what the revision-info queries told about a revision, shared by
// every open project. Entries are never removed: a revision's details do not change.
namespace qm2::vorn_service {

// The branch load stores who made the revision (`text`), whether its metadata had a time
// (`flag`) and that time in seconds (`value`, the two's-complement bits of a signed count).
struct RevisionDetails {
  std::optional<std::string> text;
  bool flag = false;
  std::uint64_t value = 0;
  friend bool operator==(const RevisionDetails&, const RevisionDetails&) = default;
};

// A copy of the stored details, or nothing. Safe from any thread.
std::optional<RevisionDetails> cached_revision_details(const std::string& revision);
// Stores the details, replacing what the revision had. Safe from any thread.
void cache_revision_details(const std::string& revision, RevisionDetails details);
// Empties the cache (tests only: production never removes an entry).
void clear_revision_details_for_tests();

}  // namespace qm2::vorn_service
