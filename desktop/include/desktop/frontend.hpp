#pragma once

#include <facilities/webview/app.hpp>

namespace desktop {

// The shell's configuration: the main window (label "main", 1024 x 768, at least 720 x 480),
// the embedded front end (desktop/frontend/ plus "commands.json", the command table's names)
// and the plugins in their registration order.
facilities::webview::AppConfig shell_config();

}  // namespace desktop
