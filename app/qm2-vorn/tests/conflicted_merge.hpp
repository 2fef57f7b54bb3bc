#pragma once

// A working copy left in conflict by a merge, written straight into its stores as a merge
// start leaves it, for the tests of what comes after.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state_builder/state_builder.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

namespace qm2::vorn_backend::test {

inline constexpr const char* kConflicted =
    "<<<<<<< mine\nmine a\n=======\ntheirs a\n>>>>>>> theirs\n";

inline vorn::revision::test::StateRow stored_file(const std::string& path,
                                                  const std::string& content,
                                                  std::uint16_t flags = 0) {
  auto row = vorn::revision::test::StateRow::file(path, content, flags);
  row.store_content = true;
  row.identity = 0x11;
  return row;
}

// Leaves a.txt in conflict in a merge of "theirs a" into "mine a", as a merge start does:
// both sides written, the merge staged with the conflict marked, the markers in the file. With
// `merged_is_current` the staged merge names the working copy's own revision as the merged one.
inline void stage_conflicted_merge(const std::filesystem::path& root,
                                   bool merged_is_current = false) {
  auto repository =
      vorn::revision::open_repository_instance(vorn::revision::repository_acquire_write_token(root),
                                               root, vorn::revision::OpenAccess::Write);
  ASSERT_TRUE(repository) << repository.error().to_string();
  auto write = [&](const std::vector<vorn::revision::test::StateRow>& rows,
                   const vorn::error_set::Hash& parent, const vorn::error_set::Hash& other,
                   std::uint32_t flags) {
    auto built = vorn::revision::test::build_state(**repository, rows);
    EXPECT_TRUE(built) << built.error().to_string();
    {
      auto d = (*built)->data.write();
      d->set_hash_at(vorn::revision::StateData::kParentAt, parent);
      if (flags & vorn::revision::StateData::kOtherParentSet) d->set_other_parent(other);
      d->set_flags(d->flags() | flags);
    }
    vorn::revision::state_mark_modified(**built);
    auto written = vorn::revision::write_revision_state(**built, **repository);
    EXPECT_TRUE(written) << written.error().to_string();
    return written.value_or(vorn::error_set::Hash{});
  };
  const vorn::error_set::Hash mine = write({stored_file("a.txt", "mine a\n")}, {}, {}, 0);
  const vorn::error_set::Hash theirs = write({stored_file("a.txt", "theirs a\n")}, {}, {}, 0);
  const vorn::error_set::Hash staged =
      write({stored_file("a.txt", kConflicted, vorn::revision::node_flags::StagedMergeConflict)},
            mine, merged_is_current ? mine : theirs, vorn::revision::StateData::kOtherParentSet);
  ASSERT_TRUE(vorn::revision::store_current_anchor(**repository, mine));
  ASSERT_TRUE(vorn::revision::store_staged_anchor(**repository, staged));
  ASSERT_TRUE(vorn::revision::flush_stores(**repository));
  std::ofstream(root / "a.txt", std::ios::binary | std::ios::trunc) << kConflicted;
}

}  // namespace qm2::vorn_backend::test
