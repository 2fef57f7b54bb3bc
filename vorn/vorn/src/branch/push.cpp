#include "vorn/branch_push.hpp"

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/push/branch_push.hpp"
#include "vorn/call_end.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornBranchPushArgs& args) {
  return "VornBranchPushArgs { branch: " + plain_text(args.branch) +
         ", fast_forward_merge: " + std::to_string(args.fast_forward_merge) + " }";
}

namespace branch {

// The frame's write path, holding the push turn rather than the write token while it waits on
// the server: local commands run beside a push.
CallStatus push(VornBranchPushArgs args, const CallRunOptions& options) {
  auto context = rev::current_execution_context();
  std::optional<rev::WriteToken> token;  // released after "complete"
  CallLog log("vorn::branch::push", [&] { return debug_arguments(args); });
  const CallStatus status = run_beside_writers(
      options,
      [&](const rev::SharedRepository& r) -> CallStatus {
        auto remote =
            es::with_context<es::BranchPushError>(r->connection->connection(), "acquiring remote");
        if (!remote) return call_status_of(remote.error());
        std::optional<std::string> name;
        if (!args.branch.empty()) name = facilities::text::utf8_lossy(args.branch);
        const rev::PushCallRecord call{r};
        auto done =
            rev::push_with_layers_and_links(std::move(name), args.fast_forward_merge != 0, r, call);
        return done ? CallStatus{} : call_status_of(done.error());
      },
      token);
  log.finish();
  relay_items(context.get(), status);
  return status;
}

}  // namespace branch
}  // namespace vorn
