#pragma once

// The real vorn-service process of a benchmark, on a runtime folder below the run's own root.
// QM_VORN_SERVICE_EXE names it (see the benchmark's .cmake). It ends with the benchmark, however
// the benchmark ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "testing/vorn_service_child.hpp"

namespace bench {

class VornServiceProcess {
 public:
  explicit VornServiceProcess(const std::filesystem::path& root) {
    const std::filesystem::path runtime = root / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto child = testing_support::VornServiceChild::start(
        {.executable = QM_VORN_SERVICE_EXE, .runtime = runtime});
    if (!child) {
      std::fprintf(stderr, "vorn-service did not start: %s\n", child.error().c_str());
      std::exit(1);
    }
    child_.emplace(std::move(*child));
    if (!child_->wait_ready()) {
      std::fprintf(stderr, "vorn-service did not answer\n");
      std::exit(1);
    }
  }
  ~VornServiceProcess() { (void)child_->stop(); }
  VornServiceProcess(const VornServiceProcess&) = delete;
  VornServiceProcess& operator=(const VornServiceProcess&) = delete;

 private:
  std::optional<testing_support::VornServiceChild> child_;
};

}  // namespace bench
