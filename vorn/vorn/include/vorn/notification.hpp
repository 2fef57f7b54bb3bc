#pragma once

#include <string>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornNotificationSubscribeArgs {};
struct VornNotificationUnsubscribeArgs {};

// The "Command arguments: " rendering: the bare record name.
std::string debug_arguments(const VornNotificationSubscribeArgs& args);
std::string debug_arguments(const VornNotificationUnsubscribeArgs& args);

// vorn::notification::subscribe, inside the running call's context (whose globals name the
// repository path): opens the repository and makes sure one subscription to its server's
// notifications runs in the process, whose events go to this call's channel. A failure of the
// body is code 4294967295 with its message and trace.
CallStatus notification_subscribe(VornNotificationSubscribeArgs args,
                                  const CallRunOptions& options = {});

// vorn::notification::unsubscribe: stops the repository's subscription; without one it fails
// with "notifications not available when offline".
CallStatus notification_unsubscribe(VornNotificationUnsubscribeArgs args,
                                    const CallRunOptions& options = {});

}  // namespace vorn
