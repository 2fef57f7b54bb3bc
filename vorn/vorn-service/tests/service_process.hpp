#pragma once

// The real service process of the tests, on a runtime folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "facilities/process/child.hpp"
#include "vorn/local_service.hpp"

namespace vorn::test {

namespace fs = std::filesystem;
namespace proc = facilities::process;

// A running service with the runtime folder `runtime`.
class ServiceProcess {
 public:
  explicit ServiceProcess(const fs::path& runtime) : socket_(runtime / "vorn_service") {
    proc::Command command(QM_VORN_SERVICE_EXE);
    command.set_env("XDG_RUNTIME_DIR", runtime.string());
    command.stdout_mode = proc::Stdio::Null;
    command.stderr_mode = proc::Stdio::Inherit;
    auto child = proc::spawn(command);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (child) child_.emplace(std::move(*child));
  }
  // Waits until the socket answers, or the process ended; whether it answers.
  bool ready() {
    for (int i = 0; i < 2000 && child_; ++i) {
      if (auto ended = child_->try_wait(); ended && *ended) return false;
      if (connect_local_service_at(socket_.string(), ::geteuid())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Asks the service to stop; its exit code.
  int stop() {
    ::kill(child_->pid(), SIGTERM);
    return exit_code();
  }
  // Ends the service by force, as a crash would.
  void kill() {
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait();
  }
  int exit_code() {
    auto status = child_->wait();
    return status ? status->shell_code() : -1;
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  std::optional<proc::Child> child_;
};

}  // namespace vorn::test
