#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm2-core/projects.hpp"
#include "qm2-git-service/actions/service_port.hpp"
#include "qm2-operations/app_handle.hpp"
#include "qm2-operations/operation_registry.hpp"

namespace qm2::desktop {

// The stash commands' bodies: each finds its open project, refuses a Vorn project, registers
// its operation (kind and title below, built-in icon "download", not cancelable) and runs the
// service's stash operation inside it. Success is nothing; the error is the text the command
// returns: a lookup or selection failure as it is worded (no operation is registered then),
// or the operation's "op:failed" text. Blocking.

// What the stash commands need of an open project.
struct StashProject {
  core::Uuid id;
  std::string name;
  core::VcsType kind = core::VcsType::Git;
  git_service::GitServicePort* git = nullptr;
};
using FindStashProject = std::function<std::optional<StashProject>(const core::Uuid&)>;

// Where the operations are registered and their events go.
struct OperationPorts {
  std::shared_ptr<operations::AppHandle> app;
  std::shared_ptr<operations::OperationRegistry> registry;
};

// The repository paths a `selection` argument stands for, given the project's service; its
// error text ends the command.
using ResolveStashPaths = std::function<std::expected<std::vector<std::string>, std::string>(
    git_service::GitServicePort&)>;

// "stash_save"/"Stash Changes". Without `resolve_paths` (no selection) every change is
// stashed; keep-index is never asked for.
std::expected<void, std::string> stash_save_command(const OperationPorts& ports,
                                                    const FindStashProject& find_project,
                                                    const core::Uuid& project_id,
                                                    std::optional<std::string> message,
                                                    bool include_untracked,
                                                    const ResolveStashPaths& resolve_paths);
// "stash_apply"/"Apply Stash".
std::expected<void, std::string> stash_apply_command(const OperationPorts& ports,
                                                     const FindStashProject& find_project,
                                                     const core::Uuid& project_id,
                                                     std::uint64_t index);
// "stash_pop"/"Pop Stash".
std::expected<void, std::string> stash_pop_command(const OperationPorts& ports,
                                                   const FindStashProject& find_project,
                                                   const core::Uuid& project_id,
                                                   std::uint64_t index);

}  // namespace qm2::desktop
