#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "testing/temp_dir.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository_open.hpp"

// Shared pieces of the branch record tests.
namespace vorn::revision::test {

inline RepositoryId id_of(std::uint8_t b) {
  RepositoryId id{};
  id.fill(b);
  return id;
}

inline error_set::Hash hash_of(std::uint8_t b) {
  error_set::Hash h;
  h.bytes.fill(b);
  return h;
}

// A repository on in-memory stores, without remote; with a write token unless read-only.
inline std::shared_ptr<Repository> memory_repository(bool writable = true) {
  auto stores = create_in_memory_stores();
  EXPECT_TRUE(stores.has_value());
  auto r = std::make_shared<Repository>();
  std::tie(r->immutable_store, r->mutable_store) = *stores;
  r->repository_id = {0xA1, 0xB2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x10};
  r->connection = ConnectionSlot::none();
  static testing_support::TempDir lock_folder;
  if (writable) r->write_token = repository_acquire_write_token(lock_folder.path());
  return r;
}

// A root branch as a create leaves it: its metadata blob and record, and its name entry.
inline RepositoryId make_branch(const Repository& r, std::uint8_t b, const std::string& name) {
  MetadataBytes m;
  EXPECT_TRUE(
      populate_branch_metadata(m, id_of(b), name, "feature", "ann", 1700000000000, {}).has_value());
  EXPECT_TRUE(serialize_branch_metadata(r, id_of(b), m).has_value());
  EXPECT_TRUE(store_name_to_id(r, name, id_of(b)).has_value());
  return id_of(b);
}

}  // namespace vorn::revision::test
