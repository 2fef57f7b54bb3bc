#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vorn-base/call_context.hpp"
#include "vorn-revision/call_globals.hpp"

namespace vorn {

// Whether a storage call may use only the local stores or only the remote.
struct CallScope {
  bool local_only = false;
  bool remote_only = false;
  friend bool operator==(const CallScope&, const CallScope&) = default;
};

// The bound state of an open storage.
struct BoundScope {
  bool offline = false;
  bool local = false;
  bool remote = false;
};

// The call's flags combined with the storage's bound ones; a combination that is both
// local-only and remote-only is refused with the message that names its cause.
std::expected<CallScope, std::string> resolve_call_scope(const VornCallGlobals& call,
                                                         const BoundScope& bound);

// The statuses of a batch's item tasks in completion order; a task that threw or was
// cancelled counts as 3.
std::vector<std::uint32_t> join_item_statuses(base::TaskSet<std::uint32_t>& tasks,
                                              std::size_t expected);

// The most severe status of a batch (1, then 3, then 4, then 2; 0 is success and ignored);
// 5 when there is none but success.
std::uint32_t worst_item_status(std::span<const std::uint32_t> statuses);

}  // namespace vorn
