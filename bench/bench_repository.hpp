#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "vorn-revision/repository.hpp"
#include "vorn-revision/store_selection.hpp"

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

}  // namespace bench
