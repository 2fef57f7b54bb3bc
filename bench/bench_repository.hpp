#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-revision/write_token.hpp"

namespace bench {

// A repository over fresh local stores under `base` (no maintenance), with its working tree and
// an id of `id` bytes. A store that fails to open ends the program: no figure would mean anything.
inline std::shared_ptr<vorn::revision::Repository> open_bench_repository(
    const std::filesystem::path& base, const std::filesystem::path& worktree, std::uint8_t id) {
  namespace rev = vorn::revision;
  auto r = std::make_shared<rev::Repository>();
  rev::RepositoryConfig config;
  auto immutable = rev::open_repository_immutable_store(
      rev::store_maintenance_limits(false, false, {}), config, base, false);
  auto mut = rev::open_repository_mutable_store(config, base);
  if (!immutable || !mut) {
    std::fprintf(stderr, "store open failed\n");
    std::exit(1);
  }
  r->immutable_store = *immutable;
  r->mutable_store = *mut;
  r->worktree = worktree;
  r->repository_id.fill(id);
  return r;
}

// A repository created on disk in `worktree` (its store in ".vorn"); no branch server is
// involved, so the create's branch step is answered as done.
inline std::shared_ptr<vorn::revision::Repository> created_repository(
    const std::filesystem::path& worktree) {
  vorn::revision::BranchServices services = vorn::revision::branch_services();
  const bool had_update = static_cast<bool>(services.update_branch);
  if (!had_update) {
    services.update_branch = [](auto&&...) -> vorn::revision::RepositoryResult<void> { return {}; };
    vorn::revision::set_branch_services(services);
  }
  vorn::revision::CreateRepositoryInputs in;
  in.worktree = worktree;
  in.repository_id.fill(0x42);
  in.branch_id[0] = 0x07;
  auto made = vorn::revision::create_repository(
      in, vorn::revision::repository_acquire_write_token(worktree));
  if (!had_update) {
    services.update_branch = nullptr;
    vorn::revision::set_branch_services(services);
  }
  if (!made) {
    std::fprintf(stderr, "repository create failed: %s\n", made.error().to_string().c_str());
    std::exit(1);
  }
  // Our own copy, so staging can set its filters.
  return std::make_shared<vorn::revision::Repository>(**made);
}

}  // namespace bench
