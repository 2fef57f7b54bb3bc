/*
 * Fetches the current execution context from the task-local slot and returns shared ownership of
 * it.
 */
#include "vorn-revision/runtime/context_access.hpp"

#include "vorn-base/call_context.hpp"
#include "vorn-base/fatal.hpp"

namespace vorn::revision {

// An empty slot and a slot whose value is not an ExecutionContext both end in fatal_error, so
// callers need no null check.
std::shared_ptr<const ExecutionContext> expect_execution_context() {
  const base::CallContextValue* slot = base::VORN_CONTEXT.get();
  if (slot == nullptr) {
    base::fatal_error("cannot access a task-local storage value without setting it first");
  }
  auto context = slot->as<ExecutionContext>();
  if (context == nullptr) base::fatal_error("ExecutionContext not set on VORN_CONTEXT");
  return context;
}

}  // namespace vorn::revision
