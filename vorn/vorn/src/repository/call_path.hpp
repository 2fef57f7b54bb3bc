#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-io/io_error.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_create.hpp"

namespace vorn {

// Absolute and normalised against the call's working folder (the process's when unset).
inline revision::RepositoryResult<std::filesystem::path> resolve_call_path(
    std::string_view text, std::string_view working) {
  std::error_code ec;
  std::filesystem::path base = working.empty() ? std::filesystem::current_path(ec)
                                               : std::filesystem::path(std::string(working));
  if (ec) {
    return std::unexpected(error_set::RepositoryError::with_context(
        io::IoError::from_errno(ec.value()), "resolving path"));
  }
  std::filesystem::path p = std::filesystem::path(std::string(text));
  if (p.is_relative()) p = base / p;
  p = p.lexically_normal();
  if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
  return p;
}

// The shared store a call asks for: `use` 1 always, 0 when the global default says so, any
// other value never; a given folder is resolved only when a store is used.
inline revision::RepositoryResult<std::optional<revision::SharedStoreChoice>> choose_shared_store(
    bool global_default, std::uint32_t use, std::string_view folder, std::string_view working) {
  if (!(use == 1 || (use == 0 && global_default))) return std::nullopt;
  revision::SharedStoreChoice choice;
  if (!folder.empty()) {
    auto resolved = resolve_call_path(folder, working);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    choice.folder = std::move(*resolved);
  }
  return choice;
}

}  // namespace vorn
