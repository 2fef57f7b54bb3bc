/*
 * Runs the service as a child process: start builds the command and spawns it, wait_ready tries
 * its socket, and stop and kill send a signal and then reap it through wait.
 */
#include "testing/vorn_service_child.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "vorn/local_service.hpp"

namespace testing_support {

namespace proc = facilities::process;

VornServiceChild::VornServiceChild(proc::Child child, std::filesystem::path socket)
    : child_(std::move(child)), socket_(std::move(socket)) {
  // Taken out of the child so that cut_lifeline can close the pipe by itself.
  lifeline_ = child_.take_stdin();
}

std::expected<VornServiceChild, std::string> VornServiceChild::start(const Options& options) {
  proc::Command command(options.executable);
  command.arg("--stdin-lifeline");
  for (const auto& argument : options.arguments) command.arg(argument);
  command.set_env("XDG_RUNTIME_DIR", options.runtime.string());
  command.unset_env("VORN_USE_SERVICE");
  command.stdin_mode = proc::Stdio::Pipe;
  command.stdout_mode = proc::Stdio::Null;
  command.stderr_mode = options.show_stderr ? proc::Stdio::Inherit : proc::Stdio::Null;
  auto child = proc::spawn(command);
  if (!child) return std::unexpected(child.error().message);
  return VornServiceChild(std::move(*child), options.runtime / "vorn_service");
}

bool VornServiceChild::wait_ready() {
  for (int i = 0; i < 2000; ++i) {
    // Checked on each turn so that a service that dies early fails at once, not after all 2000
    // tries of 10 ms.
    if (!running()) return false;
    if (vorn::connect_local_service_at(socket_.string(), ::geteuid())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int VornServiceChild::stop() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!child_.reaped()) ::kill(child_.pid(), SIGTERM);
  return wait();
}

void VornServiceChild::kill() {
  if (!child_.reaped()) ::kill(child_.pid(), SIGKILL);
  (void)wait();
}

int VornServiceChild::wait() {
  auto status = child_.wait();
  // A shell reports a death by SIGTERM as 143 (128 + 15); -1 means the wait itself failed.
  return status ? status->shell_code() : -1;
}

}  // namespace testing_support
