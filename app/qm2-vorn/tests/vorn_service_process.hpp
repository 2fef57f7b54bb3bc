#pragma once

// The real vorn-service process on a runtime folder of the test's own, with
// VORN_USE_SERVICE set for the scope, so the backend's calls go through it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "facilities/process/child.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/local_service.hpp"

namespace qm2::vorn_backend::test {

class DelegatedScope {
 public:
  DelegatedScope() {
    facilities::process::Command command(QM_VORN_SERVICE_EXE);
    command.set_env("XDG_RUNTIME_DIR", runtime_.path().string());
    command.unset_env("VORN_USE_SERVICE");
    command.stdout_mode = facilities::process::Stdio::Null;
    command.stderr_mode = facilities::process::Stdio::Null;
    auto child = facilities::process::spawn(command);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (child) child_.emplace(std::move(*child));
    const auto socket = (runtime_.path() / "vorn_service").string();
    for (int i = 0; i < 2000 && child_; ++i) {
      if (vorn::connect_local_service_at(socket, ::geteuid())) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ready_);
  }
  ~DelegatedScope() {
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      (void)child_->wait();
    }
  }
  // Ends the service with SIGKILL now, as a crash would: nothing of it runs any more.
  void kill_now() {
    if (!child_) return;
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait();
    child_.reset();
  }
  bool ready() const { return ready_; }

 private:
  testing_support::TempDir runtime_{"run"};
  testing_support::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  testing_support::ScopedEnv use_{"VORN_USE_SERVICE", "1"};
  std::optional<facilities::process::Child> child_;
  bool ready_ = false;
};

// A suite run twice: in this process, and through the service process.
class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      delegated_.emplace();
      ASSERT_TRUE(delegated_->ready());
    }
  }
  std::optional<DelegatedScope> delegated_;
};
inline std::string path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Delegated" : "InProcess";
}

}  // namespace qm2::vorn_backend::test
