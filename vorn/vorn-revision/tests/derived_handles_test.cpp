/*
 * Opens repositories for a layer and for a group of links from an in-memory parent, and checks
 * which parts of the handle are new and which are the parent's. Identity and the layer or link
 * flag belong to the derived handle, while the store pointers must be the very same objects. The
 * link test also resolves a path in a built state, as a group's path comes from the node of its
 * first link.
 */
#include "vorn-revision/repository/derived_handles.hpp"

#include <gtest/gtest.h>

#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"

// Layers and link groups get handles of their own that share the parent's stores.
namespace vorn::revision {
namespace {

using test::StateRow;

TEST(DerivedHandles, ALayerGetsAHandleForItsSourceRepository) {
  auto parent = test::memory_repository(0x11);
  parent->worktree = "/work/tree";
  Layer layer;
  layer.target_path = "art";
  layer.source_path = "shared/art";
  layer.repository.fill(0x42);
  layer.current[0] = 9;
  auto [record, handle] = open_layer_repository(layer, parent);
  EXPECT_EQ(record, layer);
  EXPECT_EQ(handle->repository_id, layer.repository);
  EXPECT_TRUE(handle->layer);
  EXPECT_FALSE(handle->link);
  EXPECT_EQ(handle->immutable_store, parent->immutable_store);
  EXPECT_EQ(handle->mutable_store, parent->mutable_store);
  EXPECT_EQ(handle->worktree, parent->worktree);
  // Sharing the stores does not extend to the connection, which must be another one.
  EXPECT_NE(handle->connection, parent->connection);
  EXPECT_EQ(parent->repository_id[0], 0x11);  // the parent keeps its own identity
}

TEST(DerivedHandles, ALinkGroupIsOpenedAtItsFirstLinksPath) {
  auto parent = test::memory_repository(0x11);
  StateRow link;
  link.path = "libs/engine";
  link.kind = test::RowKind::Link;
  link.link_repository.fill(0x66);
  auto state = test::build_state(*parent, {StateRow::file("readme", "r"), link});
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  auto node = resolve_state_path("libs/engine", **state, *parent);
  ASSERT_TRUE(node.has_value());

  RepositoryId linked;
  linked.fill(0x66);
  LinkRecordFields first;
  first.link_id = linked;
  first.local_node = node->node;
  first.signature.bytes[0] = 0xAB;
  LinkRecordFields second = first;
  // The second link differs in node and signature, so a result taken from it would show in the
  // path or in the revision's first byte.
  second.local_node = 12345;  // not in the state, and not the first
  second.signature.bytes[0] = 0xCD;

  struct Case {
    std::string prefix;
    std::uint32_t node;
    std::string path;
  };
  // A node that is not in the state does not fail the call. Its path is empty, so with the prefix
  // "outer" only "outer/" remains.
  const Case cases[] = {{"", node->node, "libs/engine"},
                        {"outer/mount", node->node, "outer/mount/libs/engine"},
                        {"", 12345, ""},
                        {"outer", 12345, "outer/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LinkRecordFields head = first;
    head.local_node = c.node;
    auto opened = open_link_group_repository({head.record(), second.record()}, c.prefix, *state,
                                             parent, linked);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(opened->path, c.path);
    EXPECT_EQ(opened->repository_id, linked);
    EXPECT_EQ(opened->revision.bytes[0], 0xAB);
    EXPECT_EQ(opened->repository->repository_id, linked);
    EXPECT_TRUE(opened->repository->link);
    EXPECT_FALSE(opened->repository->layer);
    EXPECT_EQ(opened->repository->immutable_store, parent->immutable_store);
  }
  // An empty group has no first link to take a path and revision from, so it is an error.
  EXPECT_FALSE(open_link_group_repository({}, "", *state, parent, linked).has_value());
}

}  // namespace
}  // namespace vorn::revision
