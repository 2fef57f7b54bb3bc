#include "vorn/library_start.hpp"

#include <mutex>

#include "vorn-transport/auth/exchange.hpp"

namespace vorn {

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] { transport::auth::install_credential_exchanges(); });
}

}  // namespace vorn
