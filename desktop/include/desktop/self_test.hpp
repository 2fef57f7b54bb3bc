#pragma once

#include <condition_variable>
#include <mutex>

#include <facilities/webview/app.hpp>

namespace desktop {

// The program's self test (developer option): the page reports its round trip, an "op:started"
// event is sent to it, the report goes to stdout as one line "self-test report: {json}", then
// the main window is closed through the ordinary close flow (after a line on stdin when held).
// During shutdown it waits until the page acknowledged "app://shutdown/flushing", so the notice
// path runs whenever the shutdown outlasts the notice wait.
class SelfTest {
 public:
  SelfTest(facilities::webview::App& app, bool hold) : app_(app), hold_(hold) {}
  void attach();
  void wait_for_flushing_ack();

 private:
  facilities::webview::App& app_;
  bool hold_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool flushing_seen_ = false;
  nlohmann::json report_;
};

}  // namespace desktop
