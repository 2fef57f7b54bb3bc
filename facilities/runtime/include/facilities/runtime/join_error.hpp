#pragma once

#include <string>

namespace facilities::runtime {

// Why a task gave no value.
enum class JoinErrorKind {
  Cancelled,  // cancelled before it started, or its pool shut down before running it
  Panicked,   // an exception escaped the task body
};

struct JoinError {
  JoinErrorKind kind;
  // For Panicked: the exception's what() text ("unknown exception" for non-std exceptions).
  // For Cancelled: a short reason ("task cancelled", "pool shut down").
  std::string message;

  bool is_cancelled() const { return kind == JoinErrorKind::Cancelled; }
  bool is_panicked() const { return kind == JoinErrorKind::Panicked; }
};

}  // namespace facilities::runtime
