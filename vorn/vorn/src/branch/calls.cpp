#include "../call/call_frame.hpp"
#include "vorn-revision/branch/branch_list.hpp"
#include "vorn-revision/branch/create/branch_create.hpp"
#include "vorn-revision/branch/info/branch_info.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn/branch_calls.hpp"

namespace vorn {

namespace rev = vorn::revision;

namespace {

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_text(*text) + ")" : std::string("None");
}

}  // namespace

std::string debug_arguments(const VornBranchListArgs& a) {
  return std::string("VornBranchListArgs { archived: ") + std::to_string(a.archived) + " }";
}

std::string debug_arguments(const VornBranchInfoArgs& a) {
  return "VornBranchInfoArgs { branch: " + optional_text(a.branch) +
         ", link: " + optional_text(a.link) + " }";
}

std::string debug_arguments(const VornBranchCreateArgs& a) {
  return "VornBranchCreateArgs { branch: " + plain_text(a.branch) +
         ", category: " + plain_text(a.category) + ", id: " + plain_text(a.id) +
         ", listed_on_server: " + std::to_string(a.listed_on_server) + " }";
}

namespace branch {

CallStatus list(VornBranchListArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornBranchListArgs& a) {
                     return status_of(rev::list_branches(r, rev::BranchListArgs{a.archived != 0}));
                   });
}

CallStatus info(VornBranchInfoArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornBranchInfoArgs& a) {
                     return status_of(rev::branch_info(r, rev::BranchInfoArgs{a.branch, a.link}));
                   });
}

CallStatus create(VornBranchCreateArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornBranchCreateArgs& a) {
        // A local command: the server is asked for what only it knows, within one short bound.
        vorn::transport::LocalServerWait server_wait;
        return status_of(rev::create_branch(
            r, rev::BranchCreateArgs{a.branch, a.category, a.id, a.listed_on_server != 0}));
      });
}

}  // namespace branch
}  // namespace vorn
