#pragma once

// The real service process of the tests, on a runtime folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "testing/vorn_service_child.hpp"
#include "vorn-revision/call_globals.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

// A running service with the runtime folder `runtime`.
class ServiceProcess {
 public:
  explicit ServiceProcess(const fs::path& runtime) : socket_(runtime / "vorn_service") {
    auto child = testing_support::VornServiceChild::start(
        {.executable = QM_VORN_SERVICE_EXE, .runtime = runtime, .show_stderr = true});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
  }
  // Waits until the socket answers, or the process ended; whether it answers.
  bool ready() { return child_ && child_->wait_ready(); }
  // Asks the service to stop; its exit code.
  int stop() { return child_ ? child_->stop() : -1; }
  // Ends the service by force, as a crash would.
  void kill() {
    if (child_) child_->kill();
  }
  int exit_code() { return child_ ? child_->wait() : -1; }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  std::optional<testing_support::VornServiceChild> child_;
};

// The globals of a local call on the working copy `tree`, as the tests make them.
inline VornCallGlobals globals_for(const fs::path& tree) {
  VornCallGlobals g;
  g.repository_path = tree.string();
  g.working_directory = tree.string();
  g.local = 1;
  return g;
}

}  // namespace vorn::test
