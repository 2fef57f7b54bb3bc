#pragma once

#include <memory>
#include <source_location>

#include "facilities/runtime/join_error.hpp"
#include "vorn-error-set/error_set.hpp"
#include "vorn-error-set/error_source.hpp"

namespace vorn::revision {

// The error of a task that ended abnormally or was cancelled, where it is awaited: a traced
// error "Task failure" (or `message`) whose source is the join error's text.
template <error_set::ErrorSetType Set>
Set task_failure(const facilities::runtime::JoinError& join,
                 std::string_view message = "Task failure",
                 std::source_location site = std::source_location::current()) {
  error_set::SharedSource source = std::make_shared<error_set::StringError>(join.message);
  return Set::with_context(std::move(source), message, site);
}

}  // namespace vorn::revision
