#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/call_globals.hpp"

// The builders of a call's globals; each sets only what its name says.
namespace qm2::vorn_backend {

// repository_path (the path's display text, invalid sequences replaced) and identity.
vorn::VornCallGlobals new_call_globals(const std::filesystem::path& repository,
                                       std::string_view identity);
// The same with `offline`: the call works on the local store only.
vorn::VornCallGlobals new_call_globals_flagged(const std::filesystem::path& repository,
                                               std::string_view identity);
// The same with `offline` and `local`: the call works on this copy alone; it opens no
// connection and takes no step on the server.
vorn::VornCallGlobals new_call_globals_local(const std::filesystem::path& repository,
                                             std::string_view identity);
// The same with `remote`: the call asks the server.
vorn::VornCallGlobals new_call_globals_remote(const std::filesystem::path& repository,
                                              std::string_view identity);
// repository_path with `offline` and `sync_data`; no identity. For the store's own calls.
vorn::VornCallGlobals new_storage_call_globals(const std::filesystem::path& repository);

// Each path joined onto the root unless absolute, as display text, in the given order.
std::vector<std::string> paths_to_cstring_list(const std::filesystem::path& root,
                                               const std::vector<std::string>& paths);

}  // namespace qm2::vorn_backend
