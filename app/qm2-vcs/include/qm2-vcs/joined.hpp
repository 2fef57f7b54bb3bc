#pragma once

#include <expected>
#include <string>
#include <utility>

#include <facilities/runtime/join_error.hpp>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::vcs {

// How a blocking task that gave no value is reported: "task panicked: <what>" or the
// runtime's reason for a cancelled task.
inline std::string join_failure_text(const facilities::runtime::JoinError& error) {
  if (error.is_panicked()) return "task panicked: " + error.message;
  return error.message;
}

// A joined task's value, or its failure as an internal error.
template <class T>
std::expected<T, VcsErrorKind> joined(std::expected<T, facilities::runtime::JoinError> result) {
  if (!result)
    return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{join_failure_text(result.error())}});
  return std::move(*result);
}

// The same for a task whose value is itself a result: one level of failure.
template <class T>
std::expected<T, VcsErrorKind> joined(
    std::expected<std::expected<T, VcsErrorKind>, facilities::runtime::JoinError> result) {
  if (!result)
    return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{join_failure_text(result.error())}});
  return std::move(*result);
}

}  // namespace qm2::vcs
