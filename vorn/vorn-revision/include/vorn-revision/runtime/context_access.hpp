#pragma once

#include <memory>

#include "vorn-revision/execution_context.hpp"

namespace vorn::revision {

// The running call's context, for code deep inside an operation that must have one. Every
// entry point sets the context before it runs operation code and every task it starts inherits
// it, so a missing one is a programming error: the process stops with "cannot access a
// task-local storage value without setting it first" outside every call, or with
// "ExecutionContext not set on VORN_CONTEXT" when the call slot holds something else.
std::shared_ptr<const ExecutionContext> expect_execution_context();

}  // namespace vorn::revision
