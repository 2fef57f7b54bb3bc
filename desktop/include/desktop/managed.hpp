#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include <qm2-operations/sign_in_hooks.hpp>
#include <qm2-telemetry/telemetry.hpp>

#include "desktop/region_capture.hpp"
#include "desktop/vorn_auth.hpp"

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

// The usage-analytics handle as commands receive it (possibly empty: then every operation
// does nothing).
using Telemetry = qm2::telemetry::Telemetry;

}  // namespace desktop
