/*
 * Runs the library's file reset on a set of paths, offline first and with server access if that
 * fails, and returns the paths its "fileResetFile" events name.
 */
#include "qm2-vorn/ops/file_reset.hpp"

#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "vorn/file_reset.hpp"

namespace qm2::vorn_backend {

std::expected<std::vector<std::string>, vcs::VcsErrorKind> file_reset(
    const std::filesystem::path& root, std::string_view identity,
    const std::vector<std::string>& paths, std::string_view revision, const OpContext& ctx) {
  // Each run takes its arguments away, so a fresh set is built for each try.
  auto args = [&] {
    vorn::VornFileResetArgs a;
    a.paths = paths_to_cstring_list(root, paths);
    a.revision = std::string(revision);
    a.purge = 0;
    return a;
  };
  auto run = run_backend_op("file-reset", new_call_globals_flagged(root, identity), args(), ctx);
  // The second run's error replaces the first's.
  if (!run) run = run_backend_op("file-reset", new_call_globals(root, identity), args(), ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  std::vector<std::string> reset;
  for (const auto& event : *run)
    if (event.name == "fileResetFile") reset.push_back(field_text(event_record(event), "path"));
  return reset;
}

}  // namespace qm2::vorn_backend
