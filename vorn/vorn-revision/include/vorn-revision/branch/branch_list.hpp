#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository.hpp"

// The branch list: up to three groups of "branchListEntry" events, each framed by
// "branchListBegin" and "branchListEnd" (location 0: the local and the archived group,
// location 1: the server's). Entries within a group come in the order their reads finish.
namespace vorn::revision {

inline constexpr std::string_view kBranchListBeginEvent = "branchListBegin";
inline constexpr std::string_view kBranchListEntryEvent = "branchListEntry";
inline constexpr std::string_view kBranchListEndEvent = "branchListEnd";

// At most this many branch reads of one group are unjoined at a time.
inline constexpr std::size_t kBranchListInFlight = 101;

struct BranchListArgs {
  bool archived = false;  // also list branches with metadata but no name entry
};

// The running call's `remote` option lists only the server (whose failure then fails the
// list); `local` only the local groups. Without either an unreachable server just leaves
// its group out. A branch whose records cannot be read is left out of its group.
BranchResult<void> list_branches(const SharedRepository& repository, const BranchListArgs& args);

// The JSON payload of one entry event.
struct BranchListEntry {
  std::uint32_t location = 0;
  RepositoryId id{};
  std::string name;
  std::string category;
  error_set::Hash latest;
  std::vector<BranchParent> stack;
  std::string creator;
  std::uint64_t created = 0;
  bool is_current = false;
  bool archived = false;
};
std::string branch_list_entry_payload(const BranchListEntry& entry);

}  // namespace vorn::revision
