#pragma once

namespace vorn {

// Readies the library's process-wide parts on the first call of any entry point (every
// CommandFrame calls it): connections obtain their tokens from the token store from then on,
// and the notification services of the built-in URL schemes are registered.
// Later calls do nothing. Thread-safe.
void start_library();

}  // namespace vorn
