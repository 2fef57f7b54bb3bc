#pragma once

// The real vorn-service process of a benchmark, on a runtime folder below the run's own root.
// QM_VORN_SERVICE_EXE names it (see the benchmark's .cmake).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "facilities/process/child.hpp"
#include "vorn/local_service.hpp"

namespace bench {

class VornServiceProcess {
 public:
  explicit VornServiceProcess(const std::filesystem::path& root) {
    const std::filesystem::path runtime = root / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    facilities::process::Command command(QM_VORN_SERVICE_EXE);
    command.stdout_mode = facilities::process::Stdio::Null;
    command.stderr_mode = facilities::process::Stdio::Null;
    auto child = facilities::process::spawn(command);
    if (!child) {
      std::fprintf(stderr, "vorn-service did not start: %s\n", child.error().message.c_str());
      std::exit(1);
    }
    child_.emplace(std::move(*child));
    const std::string socket = (runtime / "vorn_service").string();
    for (int i = 0; i < 2000; ++i) {
      if (vorn::connect_local_service_at(socket, ::geteuid())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "vorn-service did not answer\n");
    std::exit(1);
  }
  ~VornServiceProcess() {
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
  }
  VornServiceProcess(const VornServiceProcess&) = delete;
  VornServiceProcess& operator=(const VornServiceProcess&) = delete;

 private:
  std::optional<facilities::process::Child> child_;
};

}  // namespace bench
