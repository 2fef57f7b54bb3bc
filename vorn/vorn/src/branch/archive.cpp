#include "../call/call_frame.hpp"
#include "vorn-revision/branch/branch_archive.hpp"
#include "vorn/branch_archive.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornBranchArchiveArgs& a) {
  return "VornBranchArchiveArgs { branch: " + plain_text(a.branch) +
         ", layer: " + plain_text(a.layer) +
         ", include_layers: " + std::to_string(a.include_layers) + ", link: " + plain_text(a.link) +
         ", include_links: " + std::to_string(a.include_links) + " }";
}

CallStatus branch_archive(VornBranchArchiveArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornBranchArchiveArgs& a) {
        return status_of(rev::archive_branch_by_name(
            r, rev::BranchArchiveRequest{std::move(a.branch), std::move(a.layer), a.include_layers,
                                         std::move(a.link), a.include_links}));
      });
}

}  // namespace vorn
