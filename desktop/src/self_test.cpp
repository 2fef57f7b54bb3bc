#include "desktop/self_test.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <facilities/text/uuid.hpp>

#include "desktop/app_state.hpp"
#include "desktop/startup.hpp"
#include "facilities/json/lossy_dump.hpp"

namespace desktop {

void SelfTest::attach() {
  app_.listen("frontend://ready", [this](const nlohmann::json&, const std::string&) {
    // The folder the page's project panel opens, none without QM2_SELF_TEST_FOLDER.
    const char* folder = std::getenv("QM2_SELF_TEST_FOLDER");
    app_.emit_to(kMainWindowLabel, "selftest://folder",
                 folder && *folder ? nlohmann::json(folder) : nlohmann::json(nullptr));
    // A real operation through the registry: its op:started event reaches the page.
    auto state = app_.state<AppState>();
    if (!state) return;
    ShellHandle handle(app_);
    auto spec = qm2::operations::new_operation_spec(
        "self_test", "Self test", facilities::text::uuid_v4(), "self test",
        qm2::operations::OperationIcon::builtin("info"));
    auto [id, token] = state->operations->op_start(handle, spec);
    state->operations->op_finish(handle, id);
  });
  app_.listen("frontend://report", [this](const nlohmann::json& report, const std::string&) {
    report_ = report;
    app_.emit_to(kMainWindowLabel, "frontend://paint-check", nullptr);
  });
  // The page answers a paint check after two frames with its viewport size; the report is
  // printed once the page has painted at the window's size (a placement resizes it late).
  app_.listen("frontend://painted", [this](const nlohmann::json& viewport, const std::string&) {
    auto w = app_.get_window(kMainWindowLabel);
    if (!w) return;
    auto size = w->outer_size();
    if (!size || viewport.value("width", 0u) != size->width ||
        viewport.value("height", 0u) != size->height) {
      app_.emit_to(kMainWindowLabel, "frontend://paint-check", nullptr);
      return;
    }
    const nlohmann::json& report = report_;
    std::printf("self-test report: %s\n", facilities::json::dump_lossy(report).c_str());
    std::fflush(stdout);
    auto close = [this] {
      app_.post([this] {
        if (auto w = app_.get_window(kMainWindowLabel)) (void)w->close();
      });
    };
    if (!hold_) return close();
    std::thread([close] {
      std::string line;
      std::getline(std::cin, line);
      close();
    }).detach();
  });
  app_.listen("frontend://flushing-seen", [this](const nlohmann::json&, const std::string&) {
    std::printf("self-test: shutdown notice reached the page\n");
    std::fflush(stdout);
    std::lock_guard lock(mutex_);
    flushing_seen_ = true;
    cv_.notify_all();
  });
}

void SelfTest::wait_for_flushing_ack() {
  std::unique_lock lock(mutex_);
  // Bounded, so a page that never answers cannot keep the program from ending.
  cv_.wait_for(lock, std::chrono::seconds(30), [this] { return flushing_seen_; });
}

}  // namespace desktop
