#pragma once

#include <memory>

#include "vorn-error-set/traced_error.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

// The status a wrapper returns for a failed call: the kind's code (the traced kind's -1 read
// as unsigned), the display text and the trace oldest first.
inline CallStatus error_to_call_status(const error_set::TracedError& error) {
  return call_status_of(error);
}

// Ends a call's hold on its repository, after the wrapper dropped its own reference. A handle
// still held elsewhere (a task that runs on, a cached clone) keeps the repository's lock and
// stores open: that is logged once at error level under "vorn::call" ("Repository has strong
// reference remaining after completion"); nothing waits for it. An empty reference is
// ignored. Safe on any thread.
void release_call_repository(std::weak_ptr<const revision::Repository> repository);

}  // namespace vorn
