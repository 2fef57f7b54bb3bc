/*
 * Builds the globals that Vorn calls take, by layering flags on a common base of repository path
 * and identity. The local variant extends the offline one, while the remote variant extends the
 * plain base and leaves offline untouched. Storage calls start from fresh globals and set no
 * identity. Paths pass through a lossy UTF-8 conversion, so a name that is not valid UTF-8 does
 * not come through unchanged.
 */
#include "qm2-vorn/backend/call_globals.hpp"

#include "facilities/text/utf8_lossy.hpp"

namespace qm2::vorn_backend {

vorn::VornCallGlobals new_call_globals(const std::filesystem::path& repository,
                                       std::string_view identity) {
  vorn::VornCallGlobals g;
  g.repository_path = facilities::text::path_to_utf8_lossy(repository);
  g.identity = std::string(identity);
  return g;
}

vorn::VornCallGlobals new_call_globals_flagged(const std::filesystem::path& repository,
                                               std::string_view identity) {
  auto g = new_call_globals(repository, identity);
  g.offline = 1;
  return g;
}

vorn::VornCallGlobals new_call_globals_local(const std::filesystem::path& repository,
                                             std::string_view identity) {
  auto g = new_call_globals_flagged(repository, identity);
  g.local = 1;
  return g;
}

vorn::VornCallGlobals new_call_globals_remote(const std::filesystem::path& repository,
                                              std::string_view identity) {
  auto g = new_call_globals(repository, identity);
  g.remote = 1;
  return g;
}

vorn::VornCallGlobals new_storage_call_globals(const std::filesystem::path& repository) {
  vorn::VornCallGlobals g;
  g.repository_path = facilities::text::path_to_utf8_lossy(repository);
  g.offline = 1;
  g.sync_data = 1;
  return g;
}

// The result matches the input one to one, in order and with duplicates kept. With root "/r",
// "a/b" becomes "/r/a/b", while "/x/y" stays as it is.
std::vector<std::string> paths_to_cstring_list(const std::filesystem::path& root,
                                               const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    const std::filesystem::path path(p);
    out.push_back(facilities::text::path_to_utf8_lossy(path.is_absolute() ? path : root / path));
  }
  return out;
}

}  // namespace qm2::vorn_backend
