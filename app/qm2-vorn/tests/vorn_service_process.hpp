#pragma once

// The real vorn-service process on a runtime folder of the test's own, with
// VORN_USE_SERVICE set for the scope, so the backend's calls go through it.

#include <gtest/gtest.h>

#include <optional>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_service_child.hpp"

namespace qm2::vorn_backend::test {

class DelegatedScope {
 public:
  DelegatedScope() {
    auto child = testing_support::VornServiceChild::start(
        {.executable = QM_VORN_SERVICE_EXE, .runtime = runtime_.path()});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
    ready_ = child_ && child_->wait_ready();
    EXPECT_TRUE(ready_);
  }
  ~DelegatedScope() {
    if (child_) (void)child_->stop();
  }
  // Ends the service with SIGKILL now, as a crash would: nothing of it runs any more.
  void kill_now() {
    if (!child_) return;
    child_->kill();
    child_.reset();
  }
  bool ready() const { return ready_; }

 private:
  testing_support::TempDir runtime_{"run"};
  testing_support::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  testing_support::ScopedEnv use_{"VORN_USE_SERVICE", "1"};
  std::optional<testing_support::VornServiceChild> child_;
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
