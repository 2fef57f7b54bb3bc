#pragma once

namespace vorn {

// Readies the library's process-wide parts on the first call of any entry point (every
// the call frame calls it): connections obtain their tokens from the token store from then on,
// the notification services of the built-in URL schemes are registered, and every operation
// body the library holds is installed behind its seam (remote connector, commit steps,
// working-tree realization, status scan, layer sync, revision branch lookup, link resets,
// per-path reset). Later calls do nothing. Thread-safe.
void start_library();

}  // namespace vorn
