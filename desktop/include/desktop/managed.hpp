#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <qm2-telemetry/telemetry.hpp>

namespace facilities::webview {
class App;
}

namespace desktop {

// The optional entry of the loopback video server. Registered empty; nothing fills it in this
// build, so get_video_server answers null.
struct VideoServerSlot {
  struct Entry {
    std::string token;
    std::uint16_t port = 0;
  };
  std::optional<Entry> entry;
};

// At most one open screen-region capture session; the media commands fill and clear it.
struct RegionCaptureSlot {
  std::mutex mutex;
  bool open = false;
};

// The cache of Vorn sign-in state: registered new and empty at set-up with the application
// handle; the sign-in commands fill it.
struct VornAuthCache {
  explicit VornAuthCache(facilities::webview::App* app) : app(app) {}
  facilities::webview::App* app;
  std::mutex mutex;
  std::optional<std::string> account_name;
  std::map<std::string, std::string> tokens_by_remote;
  std::map<std::string, bool> needs_login_by_remote;
};

// The usage-analytics handle as commands receive it (possibly empty: then every operation
// does nothing).
using Telemetry = qm2::telemetry::Telemetry;

}  // namespace desktop
