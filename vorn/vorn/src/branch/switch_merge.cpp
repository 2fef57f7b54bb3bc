/*
 * Turns the requests to switch branch, start a merge and abort a merge into calls on the revision
 * library. Each entry point hands its arguments to run_frame, which opens the repository and runs
 * the body given here; small helpers first translate the plain request fields into the library's
 * option types. Switching and starting a merge also choose how long the server may be waited for,
 * by whether the branch is held locally, so their wait guards must live until the work in the body
 * is done.
 */
#include <optional>

#include "../call/call_frame.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/merge_abort.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn/branch_merge.hpp"
#include "vorn/branch_switch.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;
using facilities::text::utf8_lossy;

// The frame's log record of the arguments uses this text; the flags appear as numbers, so a set
// reset reads "reset: 1".
std::string debug_arguments(const VornBranchSwitchArgs& a) {
  return "VornBranchSwitchArgs { branch: " + plain_text(a.branch) +
         ", revision: " + plain_text(a.revision) + ", reset: " + std::to_string(a.reset) +
         ", bare: " + std::to_string(a.bare) + " }";
}

std::string debug_arguments(const VornBranchMergeStartArgs& a) {
  return "VornBranchMergeStartArgs { branch: " + plain_text(a.branch) +
         ", message: " + plain_text(a.message) + ", no_commit: " + std::to_string(a.no_commit) +
         ", link: " + plain_text(a.link) + ", ignore_links: " + std::to_string(a.ignore_links) +
         " }";
}

std::string debug_arguments(const VornBranchMergeAbortArgs& a) {
  return "VornBranchMergeAbortArgs { link: " + plain_text(a.link) +
         ", ignore_links: " + std::to_string(a.ignore_links) + " }";
}

// An empty revision leaves options.revision at its default instead of storing an empty text, so
// the library can tell "no revision given" from a given one.
rev::BranchSwitchArgs switch_options(const VornBranchSwitchArgs& args,
                                     const VornCallGlobals& globals) {
  rev::BranchSwitchArgs options;
  options.branch = utf8_lossy(args.branch);
  if (!args.revision.empty()) options.revision = utf8_lossy(args.revision);
  // Either switch is enough: local 0 with offline 1 still gives local_only true.
  options.local_only = globals.local != 0 || globals.offline != 0;
  options.search_nearest = globals.search_nearest != 0;
  options.reset = args.reset != 0;
  options.bare = args.bare != 0;
  return options;
}

// Fills in what the request alone can decide; merge_start adds the repository and the source
// branch afterwards, and the options are incomplete until then.
rev::MergeStartOptions merge_start_options(const VornBranchMergeStartArgs& args) {
  rev::MergeStartOptions options;
  std::string link = utf8_lossy(args.link);
  // ignore_links wins over a link: with link "lib" and ignore_links 1 the scope is IgnoreLinks and
  // link_path stays unset. Only with ignore_links 0 does "lib" select the Link scope, and with
  // neither given the merge takes WithLinks.
  if (args.ignore_links != 0) {
    options.link_scope = rev::MergeLinkScope::IgnoreLinks;
  } else if (!link.empty()) {
    options.link_scope = rev::MergeLinkScope::Link;
    options.link_path = std::move(link);
  } else {
    options.link_scope = rev::MergeLinkScope::WithLinks;
  }
  options.message = utf8_lossy(args.message);
  options.no_commit = args.no_commit != 0;
  return options;
}

// Unlike merge_start_options, this gives neither field precedence: a link and ignore_links can
// both be set, and both are passed on.
MergeAbortChoice merge_abort_choice(const VornBranchMergeAbortArgs& args) {
  MergeAbortChoice choice;
  if (std::string link = utf8_lossy(args.link); !link.empty()) choice.link = std::move(link);
  choice.ignore_links = args.ignore_links != 0;
  return choice;
}

namespace branch {

CallStatus switch_to(VornBranchSwitchArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornBranchSwitchArgs& a) {
                     // A local command: the server is asked for what only it knows, within one
                     // short bound; a branch this copy does not hold needs it, with the full
                     // deadlines.
                     vorn::transport::LocalServerWait server_wait;
                     // The local and offline switches come from the call's context, not from the
                     // request; without a context, default globals are used.
                     auto context = rev::current_execution_context();
                     const VornCallGlobals globals = context ? context->globals : VornCallGlobals{};
                     const rev::BranchSwitchArgs options = switch_options(a, globals);
                     // Declared outside the test so that the longer wait, once emplaced, lasts
                     // through switch_branch. It is destroyed before server_wait, which keeps the
                     // two guards properly nested.
                     std::optional<vorn::transport::FullServerWait> needs_server;
                     if (!rev::branch_held_locally(*r, options.branch)) needs_server.emplace();
                     return status_of(rev::switch_branch(r, options));
                   });
}

CallStatus merge_start(VornBranchMergeStartArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornBranchMergeStartArgs& a) {
        // A local command: the server is asked for what only it knows, within one short bound;
        // a branch this copy does not hold needs it, with the full deadlines.
        vorn::transport::LocalServerWait server_wait;
        // Covers both the branch lookup and the merge itself, as the guard lives to the end of the
        // body.
        std::optional<vorn::transport::FullServerWait> needs_server;
        if (!rev::branch_held_locally(*r, a.branch)) needs_server.emplace();
        rev::MergeStartOptions merge = merge_start_options(a);
        auto branch = rev::load_branch(*r, a.branch);
        if (!branch) {
          // The lookup's own trace, then where the merge asked for it.
          branch.error().push_location(es::Location::at(std::source_location::current()));
          return call_status_of(branch.error());
        }
        // These two need the opened repository and the looked-up branch: the merge works from the
        // branch's id, not from the name in the request.
        merge.repository = r;
        merge.source_branch = branch->id;
        auto merged = rev::start_merge(std::move(merge));
        // Only success or failure is reported; the value of a successful merge is not passed on in
        // the status.
        return merged ? CallStatus{} : call_status_of(merged.error());
      });
}

CallStatus merge_abort(VornBranchMergeAbortArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornBranchMergeAbortArgs& a) {
        MergeAbortChoice choice = merge_abort_choice(a);
        // A missing link goes on as an empty text, so a request with no link and one with an empty
        // link abort in the same way.
        return status_of(rev::merge_abort(r, choice.link.value_or(""), choice.ignore_links));
      });
}

}  // namespace branch
}  // namespace vorn
