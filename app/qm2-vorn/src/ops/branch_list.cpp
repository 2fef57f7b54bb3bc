/*
 * Lists branches by running a list call and turning its "branchListEntry" events into entries, in
 * the order they arrived. The local and remote variants share one helper and differ in their key
 * and call globals.
 */
#include "qm2-vorn/ops/branch_list.hpp"

#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "vorn/branch_calls.hpp"

namespace qm2::vorn_backend {

std::vector<VornBranchEntry> branch_entries(const EventList& events) {
  std::vector<VornBranchEntry> out;
  for (const auto& e : events) {
    if (e.name != "branchListEntry") continue;
    // An event that cannot be read as an entry is skipped without an error, so an empty result
    // does not prove that there were no such events.
    if (auto entry = vcs::branch_entry_from_event(narrow_event(e)))
      out.push_back(std::move(*entry));
  }
  return out;
}

namespace {
std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> list(BackendOpKey key,
                                                                    vorn::VornCallGlobals globals,
                                                                    const OpContext& ctx) {
  auto run = run_backend_op(key, std::move(globals), vorn::VornBranchListArgs{false}, ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  return branch_entries(*run);
}
}  // namespace

std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> branch_list(
    const std::filesystem::path& root, std::string_view identity, const OpContext& ctx) {
  auto globals = new_call_globals(root, identity);
  // Has to be set before the globals are moved into the call.
  globals.local = 1;
  return list("branch-list", std::move(globals), ctx);
}

std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> branch_list_remote(
    const std::filesystem::path& root, std::string_view identity, const OpContext& ctx) {
  return list("branch-list-remote", new_call_globals_remote(root, identity), ctx);
}

}  // namespace qm2::vorn_backend
