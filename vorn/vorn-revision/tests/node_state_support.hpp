#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "vorn-revision/repository.hpp"
#include "vorn-revision/store_selection.hpp"

namespace vorn::revision::test {

// A repository whose stores live on disk below `folder` (opened again on the next call once
// every handle of the last one is gone); no remote.
inline std::shared_ptr<Repository> disk_repository(const std::filesystem::path& folder,
                                                   std::uint8_t id_byte = 0x5A) {
  auto repository = std::make_shared<Repository>();
  RepositoryConfig config;
  auto immutable = open_repository_immutable_store(store_maintenance_limits(false, false, {}),
                                                   config, folder, false);
  EXPECT_TRUE(immutable.has_value());
  auto mut = open_repository_mutable_store(config, folder);
  EXPECT_TRUE(mut.has_value());
  if (immutable) repository->immutable_store = *immutable;
  if (mut) repository->mutable_store = *mut;
  repository->worktree = folder;
  repository->repository_id.fill(id_byte);
  return repository;
}

}  // namespace vorn::revision::test
