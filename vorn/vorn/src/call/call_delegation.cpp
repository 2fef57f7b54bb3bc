/*
 * Decides where a call runs and prepares the ones that run in this process. delegate_call sends
 * the request to the service or to run_in_process, depending on the environment. In process, a
 * call on a repository first has its path resolved and its marker folder checked, while other
 * calls go straight to building a context. The request then runs inside that context, and the
 * result is the status code.
 */
#include "vorn/call_delegation.hpp"

#include <cstdlib>

#include "../repository/call_path.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn/call_end.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

bool use_service() {
  const char* value = std::getenv("VORN_USE_SERVICE");
  // Beyond this, the content does not matter: "0" selects the service just as "1" does.
  if (value == nullptr || value[0] == '\0') return false;
  // A text that is not valid UTF-8 does not select the service.
  return facilities::text::utf8_lossy(value) == value;
}

std::uint32_t delegate_call(EventHandler handler, VornCallGlobals globals, CallRequest request,
                            const CallRunOptions& options) {
  if (use_service())
    return run_service_call(std::move(handler), std::move(globals), std::move(request),
                            options.cancel, options.service_cancel_grace,
                            options.service_cancel_quiet);
  return run_in_process(std::move(handler), std::move(globals), std::move(request), options);
}

namespace {

// A path that cannot be resolved stays as it was given, and the marker check then works on that
// text.
void make_repository_path_absolute(VornCallGlobals& globals) {
  if (auto resolved = resolve_call_path(globals.repository_path, globals.working_directory))
    globals.repository_path = resolved->string();
}

// ByArguments counts too: its arguments only decide between reading and writing, and the
// repository is opened either way.
bool on_repository(CallRunner runner) {
  return runner == CallRunner::Plain || runner == CallRunner::WriteToken ||
         runner == CallRunner::ByArguments;
}

}  // namespace

// Yields the context for a call whose repository has its marker folder. Otherwise the call ends
// here: the handler still gets its "complete" event, and the caller gets the status code as the
// error.
std::expected<PreparedCall, std::uint32_t> resolve_repository_markers(EventHandler handler,
                                                                      VornCallGlobals globals) {
  make_repository_path_absolute(globals);
  // Copied before globals is moved into the context below, since the marker check and the error
  // text still need it.
  const std::filesystem::path repository(globals.repository_path);
  auto context = build_call_context(std::move(globals), std::move(handler));
  const std::string_view marker =
      rev::is_not_hvc_dir(repository) ? rev::kVornFolder : rev::kHvcFolder;
  // With an error code, is_directory reports a failed lookup as false instead of throwing, so an
  // unreadable folder ends like a missing one.
  std::error_code ec;
  if (std::filesystem::is_directory(repository / marker, ec))
    return PreparedCall{repository, std::move(context)};
  const CallStatus status = call_status_of(
      es::TracedInternal::from_string(facilities::text::path_to_utf8_lossy(repository)));
  // The body's frame never runs on this path, so the closing event has to be sent from here,
  // inside the context as for a normal call.
  return std::unexpected(
      rev::with_execution_context(std::shared_ptr<const rev::ExecutionContext>(context),
                                  [&] { return relay_items(context.get(), status); }));
}

std::uint32_t run_in_process(EventHandler handler, VornCallGlobals globals, CallRequest request,
                             const CallRunOptions& options) {
  std::shared_ptr<rev::ExecutionContext> context;
  // The runner is read from the request before the request is moved into run_call.
  if (on_repository(call_row(request).runner)) {
    auto prepared = resolve_repository_markers(std::move(handler), std::move(globals));
    if (!prepared) return prepared.error();
    context = std::move(prepared->context);
  } else {
    // No repository preparation: a clone's or create's destination reaches its body as the
    // caller gave it (the body resolves it against the working directory itself).
    context = build_call_context(std::move(globals), std::move(handler));
  }
  // The caller's cancel reaches the call's walks through its context.
  context->cancel = options.cancel;
  // The context is passed on as const, so fields such as cancel have to be set before this point.
  return rev::with_execution_context(std::shared_ptr<const rev::ExecutionContext>(context),
                                     [&] { return run_call(std::move(request), options).code; });
}

}  // namespace vorn
