#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qm2-git/command.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"

namespace qm2::git_service::local_detail {

// The entry has something staged (its index side is neither unchanged nor untracked).
inline bool is_staged(const git::StatusEntry& e) {
  using Code = git::GitFileStatus::Code;
  return e.index_status.code != Code::Unchanged && e.index_status.code != Code::Untracked;
}

// A command of the repository with `args`.
inline git::GitCommand command(const git::GitRepoHandles& repo, std::vector<std::string> args,
                               git::GitLockMode mode = git::GitLockMode::Locked) {
  auto cmd = git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  cmd.args = std::move(args);
  cmd.lock_mode = mode;
  return cmd;
}

}  // namespace qm2::git_service::local_detail
