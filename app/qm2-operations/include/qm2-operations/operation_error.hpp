#pragma once

#include <string>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::operations {

// The "error" text of "op:failed" for the shared VCS error: compact JSON
// {"message","category","metadata","retriable"}.
std::string operation_error_text(const vcs::VcsErrorKind& error);

// Any other error: its display text, unchanged.
inline std::string operation_error_text(std::string display_text) { return display_text; }

}  // namespace qm2::operations
