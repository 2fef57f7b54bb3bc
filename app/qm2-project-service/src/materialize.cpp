/*
 * Runs a Vorn clone on a blocking worker and returns only once the library call itself has come
 * back, even when the caller cancels. The three-argument entry point supplies an empty identity,
 * the next overload supplies the real library call, and the last one does the work with whatever
 * call it is handed. That call is wrapped so its return sets a shared flag, which the clone waits
 * on before it flushes the store. A separate predicate tells sign-in failures from other errors.
 */
#include "qm2-project-service/materialize.hpp"

#include <condition_variable>
#include <mutex>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/wait_source.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/repository_clone.hpp"

namespace qm2::project_service {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;

namespace {

// Set once the library call has returned, whoever stopped waiting for it.
struct CallDone {
  // Starts out true, so wait() returns at once when start() was never called. The flag stays set
  // after finish(), so a call that ends before wait() begins is not missed.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = true;
  void start() {
    std::lock_guard lock(mutex);
    done = false;
  }
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
};

}  // namespace

std::expected<void, vcs::VcsErrorKind> vorn_clone(std::string_view url, const fs::path& dest,
                                                  std::string_view identity,
                                                  const vcs::OperationContext& ctx,
                                                  const vorn_backend::BackendCall& call) {
  vorn::VornRepositoryCloneArgs args;
  args.repository_url = std::string(url);
  args.use_shared_store = 2;
  vorn::VornCallGlobals globals = vorn_backend::new_call_globals(dest, identity);
  // Shared ownership, because the wrapped call holds the flag too and may outlive the frame that
  // started it.
  auto done = std::make_shared<CallDone>();
  vorn_backend::BackendCall watched = [done, call](vorn::EventHandler handler,
                                                   vorn::VornCallGlobals g, vorn::CallRequest r,
                                                   const vorn::CallRunOptions& options) {
    const std::uint32_t status = call(std::move(handler), std::move(g), std::move(r), options);
    done->finish();
    return status;
  };
  // This result stands when the caller had cancelled before the start, and also when the join
  // below yields no value.
  std::expected<vorn_backend::EventList, vcs::VcsErrorKind> cloned =
      std::unexpected(vorn_backend::cancelled_error());
  if (!ctx.token.is_cancelled()) {
    // The frame runs under a token of its own, fresh, so it always starts the call; the
    // caller's cancel is passed on to it only here, and the call is then waited for.
    vcs::OperationContext inner{rt::CancellationToken(), ctx.progress, ctx.text};
    // Must come before the spawn: a fast call could otherwise finish first, and start() would then
    // clear the flag for good and leave wait() hanging.
    done->start();
    // The worker moves from this function's locals by reference, so it has to be joined before
    // they go out of scope.
    auto run = rt::spawn_blocking([&, inner] {
      return vorn_backend::run_backend_op("clone", std::move(globals), std::move(args), inner,
                                          watched);
    });
    rt::wait_any(run, ctx.token);
    // Reached on completion or on the caller's cancel. A run that has already finished keeps its
    // result, even if the cancel came at the same moment.
    if (!run.is_finished()) inner.token.cancel();
    auto joined = run.join();
    if (joined) cloned = std::move(*joined);
    // The frame can end on a cancel while the library is still working, so the join alone does not
    // prove that nothing writes to dest.
    done->wait();
  }
  // Flushed on success, failure and cancel alike, but only after the call has ended.
  vorn_backend::store_flush(dest);
  if (!cloned) return std::unexpected(std::move(cloned.error()));
  return {};
}

std::expected<void, vcs::VcsErrorKind> vorn_clone(std::string_view url, const fs::path& dest,
                                                  std::string_view identity,
                                                  const vcs::OperationContext& ctx) {
  return vorn_clone(url, dest, identity, ctx,
                    [](vorn::EventHandler handler, vorn::VornCallGlobals g, vorn::CallRequest r,
                       const vorn::CallRunOptions& options) {
                      return vorn::delegate_call(std::move(handler), std::move(g), std::move(r),
                                                 options);
                    });
}

std::expected<void, vcs::VcsErrorKind> materialize_vorn_project(std::string_view url,
                                                                const fs::path& dest,
                                                                const vcs::OperationContext& ctx) {
  // A fresh environment's identity text is empty.
  return vorn_clone(url, dest, "", ctx);
}

bool is_sign_in_failure(const vcs::VcsErrorKind& error) {
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  // A command failure without a classification counts as no sign-in failure, whatever its exit
  // code or message says.
  if (!failed || !failed->classification) return false;
  const std::string category = failed->classification->category();
  return category == "not_authenticated" || category == "not_authorized";
}

}  // namespace qm2::project_service
