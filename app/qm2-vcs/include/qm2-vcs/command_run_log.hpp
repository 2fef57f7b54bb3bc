#pragma once

#include "qm2-logging/command_run.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::vcs {

// The failure fields of a run's end record for a VcsErrorKind: outcome ("cancelled",
// "timeout", "spawn_failed" for a missing tool or an I/O error, else "error"), exit code
// (-1 unless the command failed), kind name, class, and the 500- and 65,536-byte details.
logging::RunFailure run_failure(const VcsErrorKind& e);

inline void log_git_command_end_error(logging::CommandRunContext ctx, const VcsErrorKind& e) {
  logging::log_git_command_end_error(std::move(ctx), run_failure(e));
}
inline void command_context_end_failed(logging::CommandRunContext ctx, const VcsErrorKind& e) {
  logging::command_context_end_failed(std::move(ctx), run_failure(e));
}

}  // namespace qm2::vcs
