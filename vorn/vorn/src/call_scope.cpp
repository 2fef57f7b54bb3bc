/*
 * Merges a call's offline, local and remote flags with those of its bound handle, and reduces the
 * statuses of many items to one.
 */
#include "vorn/call_scope.hpp"

namespace vorn {

std::expected<CallScope, std::string> resolve_call_scope(const VornCallGlobals& call,
                                                         const BoundScope& bound) {
  const bool local_only = call.local || call.offline || bound.offline || bound.local;
  const bool remote_only = call.remote || bound.remote;
  if (local_only && remote_only) {
    // Other clashes, such as call.offline with bound.remote, fall through to the combined text.
    if (call.local && call.remote)
      return std::unexpected(std::string(
          "per-call `globals.local=1` with `globals.remote=1` is not allowed; the call cannot be "
          "both local-only and remote-only"));
    return std::unexpected(std::string(
        "combined bound + per-call flags require both local-only and remote-only behavior; "
        "tighten the per-call flags so they do not contradict the handle's bound state"));
  }
  return CallScope{local_only, remote_only};
}

std::vector<std::uint32_t> join_item_statuses(base::TaskSet<std::uint32_t>& tasks,
                                              std::size_t expected) {
  std::vector<std::uint32_t> out;
  // Only a size hint: the loop runs until the set is drained, and a task that yields no status
  // counts as 3.
  out.reserve(expected);
  while (auto r = tasks.join_next()) out.push_back(*r ? **r : 3u);
  return out;
}

std::uint32_t worst_item_status(std::span<const std::uint32_t> statuses) {
  auto rank = [](std::uint32_t s) {
    switch (s) {
      case 1:
        return 4;
      case 3:
        return 3;
      case 4:
        return 2;
      case 2:
        return 1;
      default:
        return 0;
    }
  };
  // Stays 5 when no status has a rank: an empty span, all zeros, or only unlisted codes. For {2,
  // 4, 3} the ranks are 1, 2, 3, so 3 wins.
  std::uint32_t worst = 5;
  int worst_rank = 0;
  for (auto s : statuses) {
    if (s == 0) continue;
    if (rank(s) > worst_rank) {
      worst_rank = rank(s);
      worst = s;
    }
  }
  return worst;
}

}  // namespace vorn
