/*
 * Holds a transport wait object for as long as a LocalCommandWait or FullCommandWait lives, and
 * tells from an error's text whether the server went unheard.
 */
#include "vorn/local_command_wait.hpp"

#include <string>

#include "vorn-error-set/call_timeout.hpp"
#include "vorn-transport/server_wait.hpp"

namespace vorn {

struct LocalCommandWait::Bound {
  vorn::transport::LocalServerWait wait;
};

LocalCommandWait::LocalCommandWait() : bound_(std::make_unique<Bound>()) {}

// Defaulted here, where Bound is complete, because unique_ptr's deleter needs the full type.
LocalCommandWait::~LocalCommandWait() = default;

struct FullCommandWait::Lifted {
  vorn::transport::FullServerWait lifted;
};

FullCommandWait::FullCommandWait() : lifted_(std::make_unique<Lifted>()) {}

FullCommandWait::~FullCommandWait() = default;

bool server_not_heard_text(std::string_view text) {
  return text.find(error_set::kCallTimedOutText) != std::string_view::npos ||
         error_set::text_says_server_unreached(text);
}

}  // namespace vorn
