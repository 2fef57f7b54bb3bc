#include <gtest/gtest.h>

#include <fstream>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace proc = facilities::process;
using test::add_node;
using testing_support::TempDir;

// A writable repository in memory whose working tree is a real folder.
std::shared_ptr<Repository> writable_repository(const TempDir& tree) {
  auto repository = test::memory_repository();
  repository->worktree = tree.path();
  repository->instance_id.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::filesystem::create_directories(repository->repository_folder());
  repository->write_token = repository_acquire_write_token(tree.path());
  return repository;
}

es::Hash hash_of(std::uint8_t b) {
  es::Hash h;
  h.bytes.fill(b);
  return h;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(StagedAnchor, KeyStoreLoadAndOlderFile) {
  TempDir tree;
  auto repository = writable_repository(tree);
  // The key is BLAKE3 of "hvc", the entry name and the id's text, as b3sum computes it.
  proc::Command b3sum("b3sum");
  b3sum.arg("--no-names");
  auto b3 = proc::run(b3sum, "hvcanchor-staged0102030405060708090a0b0c0d0e0f10");
  ASSERT_TRUE(b3);
  EXPECT_EQ(facilities::text::hex_encode(
                metadata_address_for_id("anchor-staged", repository->instance_id).bytes),
            b3->out.substr(0, 64));

  EXPECT_EQ(*load_staged_anchor(*repository), std::nullopt);
  // The older file: its first 32 bytes, unless they are zero or the file is short.
  const auto file = repository->repository_folder() / "staged";
  struct Case {
    std::string bytes;
    std::optional<es::Hash> want;
  } cases[] = {{std::string(32, '\x07') + std::string(16, 'b'), hash_of(7)},
               {std::string(32, '\x07') + std::string(15, 'b'), std::nullopt},
               {std::string(48, '\0'), std::nullopt}};
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    EXPECT_EQ(*load_staged_anchor(*repository), c.want) << c.bytes.size();
  }
  // The store's entry wins over the file; a cleared entry falls back to it again.
  write_file(file, std::string(32, '\x07') + std::string(16, 'b'));
  ASSERT_TRUE(store_staged_anchor(*repository, hash_of(9)));
  EXPECT_EQ(*load_staged_anchor(*repository), hash_of(9));
  ASSERT_TRUE(clear_staged_anchor(*repository));
  EXPECT_EQ(*load_staged_anchor(*repository), hash_of(7));
  std::filesystem::remove(file);
  EXPECT_EQ(*load_staged_anchor(*repository), std::nullopt);

  auto reader = test::memory_repository();
  reader->worktree = tree.path();
  auto refused = store_staged_anchor(*reader, hash_of(9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), es::Kind::WriteRequired);
}

struct Rebase : ::testing::Test {
  TempDir tree;
  std::shared_ptr<Repository> repository = writable_repository(tree);
  es::Hash base;

  void SetUp() override {
    auto state = new_empty_state();
    std::uint32_t dir = add_node(*state, *repository, 0, "dir");
    add_node(*state, *repository, dir, "f", node_flags::File);
    add_node(*state, *repository, 0, "x.tmp", node_flags::File);
    base = *write_revision_state(*state, *repository);
    std::filesystem::create_directories(tree.path() / "dir");
    write_file(tree.path() / "dir" / "f", "edited");
    write_file(tree.path() / "x.tmp", "edited");
  }

  // The base with `path` marked dirty (`flags`), written.
  es::Hash staged_with(std::string_view path, std::uint16_t flags = node_flags::DirtyModify) {
    auto s = *read_state_data(state_content_address(base), *repository);
    auto found = resolve_state_path(path, *s, *repository);
    const std::uint32_t id =
        found ? found->node : add_node(*s, *repository, 0, path, node_flags::File);
    EXPECT_TRUE(propagate_dirty_flags(*s, *repository, id, flags, false));
    return *write_revision_state(*s, *repository);
  }
  int flags_in(const es::Hash& state, std::string_view path) {
    auto s = *read_state_data(state_content_address(state), *repository);
    auto found = resolve_state_path(path, *s, *repository);
    return found ? load_state_node(*s, *repository, found->node)->flags : -1;
  }
};

TEST_F(Rebase, AnchorFollowsTheCarriedState) {
  const es::Hash staged = staged_with("dir/f");
  ASSERT_TRUE(store_staged_anchor(*repository, staged));
  // Already at the new current state: nothing changes, not even a clear.
  ASSERT_TRUE(rebase_staged_anchor(*repository, staged));
  EXPECT_EQ(*load_staged_anchor(*repository), staged);

  ASSERT_TRUE(rebase_staged_anchor(*repository, base));
  auto carried = *load_staged_anchor(*repository);
  ASSERT_TRUE(carried);
  EXPECT_NE(*carried, base);
  EXPECT_EQ(flags_in(*carried, "dir/f"), node_flags::File | node_flags::DirtyModify);

  // Marking the carried path changes nothing on the new state (an add whose file is gone and
  // that the state never had): the anchor ends cleared, not set to that state.
  ASSERT_TRUE(store_staged_anchor(*repository, staged_with("gone.txt", node_flags::DirtyAdd)));
  ASSERT_TRUE(rebase_staged_anchor(*repository, base));
  EXPECT_EQ(*load_staged_anchor(*repository), std::nullopt);
}

TEST_F(Rebase, NothingToCarryClearsTheAnchor) {
  // No dirty child at all.
  ASSERT_TRUE(store_staged_anchor(*repository, base));
  auto elsewhere = staged_with("dir/f");
  ASSERT_TRUE(rebase_staged_anchor(*repository, elsewhere));
  EXPECT_EQ(*load_staged_anchor(*repository), std::nullopt);

  // Only ignored paths are dirty: nothing carried unless the call forces.
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->ignore, "*.tmp");
  repository->filters = filters;
  const es::Hash ignored_only = staged_with("x.tmp");
  ASSERT_TRUE(store_staged_anchor(*repository, ignored_only));
  ASSERT_TRUE(rebase_staged_anchor(*repository, base));
  EXPECT_EQ(*load_staged_anchor(*repository), std::nullopt);

  auto context = std::make_shared<ExecutionContext>();
  context->globals.force = true;
  ASSERT_TRUE(store_staged_anchor(*repository, ignored_only));
  with_execution_context(context, [&] { ASSERT_TRUE(rebase_staged_anchor(*repository, base)); });
  auto carried = *load_staged_anchor(*repository);
  ASSERT_TRUE(carried);
  EXPECT_EQ(flags_in(*carried, "x.tmp"), node_flags::File | node_flags::DirtyModify);
}

TEST_F(Rebase, AFailedRebaseKeepsTheAnchor) {
  // The staged work stays named: a sync or switch whose rebase fails loses nothing staged.
  const es::Hash staged = staged_with("dir/f");
  ASSERT_TRUE(store_staged_anchor(*repository, staged));
  es::Hash missing = hash_of(0x33);  // no such state
  auto failed = rebase_staged_anchor(*repository, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*load_staged_anchor(*repository), staged);
  // An anchor that names no readable state fails the same way and stays.
  ASSERT_TRUE(store_staged_anchor(*repository, missing));
  EXPECT_FALSE(rebase_staged_anchor(*repository, base));
  EXPECT_EQ(*load_staged_anchor(*repository), missing);
}

}  // namespace
}  // namespace vorn::revision
