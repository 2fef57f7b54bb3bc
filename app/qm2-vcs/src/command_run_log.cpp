/*
 * Turns a version-control error into the flat failure record of a command run: an outcome word, an
 * exit code and the error texts.
 */
#include "qm2-vcs/command_run_log.hpp"

namespace qm2::vcs {

logging::RunFailure run_failure(const VcsErrorKind& e) {
  logging::RunFailure f;
  if (e.is<VcsErrorKind::Cancelled>()) {
    f.outcome = "cancelled";
  } else if (e.is<VcsErrorKind::Timeout>()) {
    f.outcome = "timeout";
  } else if (e.is<VcsErrorKind::BinaryNotFound>() || e.is<VcsErrorKind::Io>()) {
    f.outcome = "spawn_failed";
  } else {
    f.outcome = "error";
  }
  // An error that is not CommandFailed has no exit code to report, so -1 marks it.
  const auto* c = std::get_if<VcsErrorKind::CommandFailed>(&e.value);
  f.exit_code = c ? c->exit_code : -1;
  f.error_kind = vcs_error_kind_name(e);
  f.error_class = vcs_error_class(e).value_or("");
  f.stderr_snippet = vcs_error_detail(e, 500);
  f.stderr_full = vcs_error_detail(e, 65536);
  return f;
}

}  // namespace qm2::vcs
