#include "vorn/library_start.hpp"

#include <mutex>

#include "vorn-notification/client.hpp"
#include "vorn-transport/auth/exchange.hpp"

namespace vorn {

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    transport::auth::install_credential_exchanges();
    notification::register_default_notification_services();
  });
}

}  // namespace vorn
