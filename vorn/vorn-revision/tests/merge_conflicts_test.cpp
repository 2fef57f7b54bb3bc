/*
 * Builds small node trees by hand in an in-memory repository and checks which paths the walk for
 * unresolved conflicts returns, in what order, and when it fails instead. The good tree grows
 * through the test: its listings must come before the link node is added, because from then on a
 * walk from the root fails. The broken chain gets a state of its own.
 */
#include <gtest/gtest.h>

#include "state_repository.hpp"
#include "vorn-revision/branch/merge/unresolved_conflicts.hpp"
#include "vorn-revision/node/node_access.hpp"

namespace vorn::revision {
namespace {

using test::add_node;
using test::memory_repository;

// Joins the paths with single spaces so that one comparison checks content and order. A failed
// walk also gives an empty text, so the failure is recorded here.
std::string listed(const RevisionState& s, const Repository& r, std::uint32_t id,
                   std::string_view path) {
  auto out = collect_unresolved_conflicts(s, r, id, SharedPath::from_str(path));
  EXPECT_TRUE(out) << out.error().to_string();
  std::string text;
  if (out)
    for (const auto& p : *out) text += (text.empty() ? "" : " ") + std::string(p.display());
  return text;
}

TEST(UnresolvedConflicts, WalkOrderFlagsAndLinks) {
  auto r = memory_repository();
  auto s = new_empty_state();
  constexpr std::uint16_t F = node_flags::File;
  // Children chain newest first: b, then a.
  std::uint32_t a = add_node(*s, *r, 0, "a");
  std::uint32_t b = add_node(*s, *r, 0, "b");
  std::uint32_t x = add_node(*s, *r, a, "x", F | node_flags::StagedMergeConflict);
  add_node(*s, *r, a, "done", F | node_flags::StagedMergeResolved);
  add_node(*s, *r, a, "mine", F | node_flags::StagedMergeMine);
  add_node(*s, *r, b, "y", F | node_flags::StagedMergeConflict);
  add_node(*s, *r, b, "theirs", F | node_flags::StagedMergeTheirs);
  add_node(*s, *r, 0, "empty");

  // The root's newest child is b, so its y comes before a's x; nodes marked resolved, mine or
  // theirs are left out.
  EXPECT_EQ(listed(*s, *r, 0, ""), "b/y a/x");
  EXPECT_EQ(listed(*s, *r, x, "given/path"), "given/path");  // a file: the caller's path
  EXPECT_EQ(listed(*s, *r, a, "a"), "a/x");

  // A broken chain below the start fails the walk with the cursor's error.
  auto broken_state = new_empty_state();
  std::uint32_t d = add_node(*broken_state, *r, 0, "d");
  // The next statement sets e's parent to 0 while d still has e as its child, so the walk from d
  // meets a child that does not point back.
  std::uint32_t e = add_node(*broken_state, *r, d, "e", F);
  (*ensure_state_block_loaded(*broken_state, *r, 0))->write()->image->nodes[e].parent = 0;
  auto broken = collect_unresolved_conflicts(*broken_state, *r, d, SharedPath::from_str("d"));
  ASSERT_FALSE(broken);
  const std::string debug = broken.error().debug_string();
  EXPECT_NE(debug.find("getting next child"), std::string::npos) << debug;
  EXPECT_NE(debug.find("InvalidNodeHierarchy"), std::string::npos) << debug;

  // A link anywhere in the walk, or as the start, fails it even after conflicts were found.
  std::uint32_t link = add_node(*s, *r, a, "ext", node_flags::Link);
  for (std::uint32_t start : {0u, link}) {
    auto refused = collect_unresolved_conflicts(*s, *r, start, SharedPath());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Conflict resolution inside linked repositories is not yet supported");
  }
}

}  // namespace
}  // namespace vorn::revision
