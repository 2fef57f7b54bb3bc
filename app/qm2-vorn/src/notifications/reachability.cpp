/*
 * Runs one remote-environment request on a blocking task and turns its answer, a cancel or an
 * expired deadline into a Reachability value.
 */
#include "qm2-vorn/notifications/reachability.hpp"

#include "facilities/runtime/spawn.hpp"
#include "vorn/remote_environment.hpp"

namespace qm2::vorn_backend {

namespace rt = facilities::runtime;

Reachability probe_server_reachability(std::string remote_url, const rt::CancellationToken& cancel,
                                       rt::SleepClock& clock, EnvironmentRequest request) {
  if (!request)
    request = [](std::string_view url) { return vorn::remote_environment_answers(url); };
  auto task = rt::spawn_blocking([url = std::move(remote_url), request = std::move(request)] {
    return request(url).has_value();
  });
  const rt::WaitSource sources[] = {task.wait_source(), cancel.wait_source()};
  (void)clock.sleep_until_ready(kReachabilityDeadline, sources);
  if (task.is_finished()) {
    auto answered = task.join();
    return answered && *answered ? Reachability::Reachable : Reachability::Unreachable;
  }
  // The request may still be running after a cancel or the deadline, so the task is let go here;
  // joining it would hold the caller until the request ended.
  task.detach();
  return cancel.is_cancelled() ? Reachability::Cancelled : Reachability::Unreachable;
}

}  // namespace qm2::vorn_backend
