#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link_support.hpp"
#include "state_repository.hpp"
#include "vorn-revision/link/link_chain.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;

using test::add_named;
using test::id_of;
using test::link_node;

// Repositories sharing one memory store, told apart by their ids.
struct Repositories {
  std::shared_ptr<Repository> root = test::memory_repository(0x01);
  std::shared_ptr<const Repository> with_id(const RepositoryId& id) const {
    auto r = std::make_shared<Repository>(*root);
    r->repository_id = id;
    return r;
  }
};

// Mounts a link named `name` under `parent` of `owner` and registers it.
std::uint32_t mount(const RevisionState& owner, const Repository& repository, std::uint32_t parent,
                    std::string_view name, const RepositoryId& linked, const es::Hash& pinned,
                    std::uint32_t source = 0, const LinkBranchId& branch = {}) {
  const std::uint32_t node =
      add_named(owner, repository, parent, name, link_node(pinned, linked, source));
  LinkRecordFields f;
  f.link_id = linked;
  f.branch = branch;
  f.signature = pinned;
  f.local_node = node;
  EXPECT_TRUE(add_link_entry(owner, repository, f));
  return node;
}

// A chain of `depth` nested links "n" below the root: repository k (id 0x10 + k) links k + 1;
// the innermost holds the folder "data". Branches: the record of link k carries
// `branches[k]` when given.
struct Chain {
  Repositories repos;
  SharedState root = new_empty_state();
  std::vector<es::Hash> states;  // states[k]: the state of repository 0x10 + k, k >= 1

  explicit Chain(std::size_t depth, std::vector<LinkBranchId> branches = {}) {
    branches.resize(depth + 1);
    states.resize(depth + 1);
    es::Hash below{};
    for (std::size_t k = depth; k >= 1; --k) {
      auto r = repos.with_id(id_of(static_cast<std::uint8_t>(0x10 + k)));
      auto s = new_empty_state();
      if (k == depth) {
        add_named(*s, *r, 0, "data");
      } else {
        mount(*s, *r, 0, "n", id_of(static_cast<std::uint8_t>(0x10 + k + 1)), below, 0,
              branches[k]);
      }
      below = *write_revision_state(*s, *r);
      states[k] = below;
    }
    if (depth > 0) mount(*root, *repos.root, 0, "n", id_of(0x11), below, 0, branches[0]);
  }

  static std::string path(std::size_t links, std::string_view tail) {
    std::string p;
    for (std::size_t i = 0; i < links; ++i) p += "n/";
    return p + std::string(tail);
  }
};

TEST(LinkChain, EightLinksResolveAndANinthIsRefused) {
  for (std::size_t depth : {1u, 3u, 8u}) {
    SCOPED_TRACE(depth);
    Chain chain(depth);
    auto r = resolve_link_chain(chain.repos.root, chain.root, chain.root,
                                Chain::path(depth, "data/new/file.txt"), {});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->hops.size(), depth);
    EXPECT_EQ(r->repository->repository_id, id_of(static_cast<std::uint8_t>(0x10 + depth)));
    EXPECT_EQ(state_address(*r->walk_state), chain.states[depth]);
    EXPECT_EQ(r->relative_path.display, "data/new/file.txt");
    EXPECT_EQ(r->link_path.display, Chain::path(depth, "").substr(0, 2 * depth - 1));
    EXPECT_EQ(r->hops[0].owner_repository->repository_id, id_of(0x01));
    for (std::size_t k = 0; k < depth; ++k) {
      EXPECT_EQ(r->hops[k].link_id, id_of(static_cast<std::uint8_t>(0x11 + k)));
      EXPECT_EQ(r->hops[k].pin_signature, chain.states[k + 1]);
    }
  }
  Chain nine(9);
  auto refused =
      resolve_link_chain(nine.repos.root, nine.root, nine.root, Chain::path(9, "data"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Maximum link nesting depth exceeded");
  // Eight links crossed and the ninth only named: nothing more is entered.
  auto named = resolve_link_chain(nine.repos.root, nine.root, nine.root, Chain::path(8, "n"), {});
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->hops.size(), 8u);
  EXPECT_EQ(named->relative_path.display, "n");
}

TEST(LinkChain, ALinkBackIntoARepositoryOnTheChainIsACycle) {
  Repositories repos;
  const RepositoryId x = id_of(0x0A), y = id_of(0x0B);
  // Y mounts X again at "back" and the root at "home"; the cycle is found before any of
  // their states is read, so their pins may name nothing.
  auto ry = repos.with_id(y);
  auto sy = new_empty_state();
  mount(*sy, *ry, 0, "back", x, es::Hash{});
  mount(*sy, *ry, 0, "home", repos.root->repository_id, es::Hash{});
  add_named(*sy, *ry, 0, "plain");
  const es::Hash hy = *write_revision_state(*sy, *ry);
  auto rx = repos.with_id(x);
  auto sx = new_empty_state();
  mount(*sx, *rx, 0, "y", y, hy);
  const es::Hash hx = *write_revision_state(*sx, *rx);
  auto root = new_empty_state();
  mount(*root, *repos.root, 0, "x", x, hx);

  struct Case {
    std::string path;
    std::string error;  // empty: resolves
  };
  for (const Case& c : std::vector<Case>{
           {"x/y/back/file", "Cyclic link nesting detected"},
           {"x/y/home/file", "Cyclic link nesting detected"},
           {"x/y/back", ""},  // named, not entered
           {"x/y/plain/file", ""},
       }) {
    SCOPED_TRACE(c.path);
    auto r = resolve_link_chain(repos.root, root, root, c.path, {});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->hops.size(), 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(LinkChain, PathsThatStopShortOrEndAtALink) {
  Repositories repos;
  const RepositoryId inner = id_of(0x22);
  auto ri = repos.with_id(inner);
  auto si = new_empty_state();
  const std::uint32_t src = add_named(*si, *ri, 0, "src");
  add_named(*si, *ri, src, "lib");
  const es::Hash hi = *write_revision_state(*si, *ri);
  auto root = new_empty_state();
  add_named(*root, *repos.root, 0, "docs");
  const std::uint32_t link = mount(*root, *repos.root, 0, "Mount", inner, hi, src);

  struct Case {
    std::string path;
    std::size_t hops;
    std::string link_path, relative;
    std::uint32_t base;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, "", "", 0},
           {"Mount", 0, "", "Mount", 0},
           {"docs/a/b", 0, "", "docs/a/b", 0},
           // Entered at the source node "src": "lib" is found below it, the rest is missing.
           {"mount/lib/new/deeper", 1, "mount", "lib/new/deeper", src},
           {"mount/missing/x", 1, "mount", "missing/x", src},
       }) {
    SCOPED_TRACE(c.path);
    auto r = resolve_link_chain(repos.root, root, root, c.path, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->hops.size(), c.hops);
    EXPECT_EQ(r->link_path.display, c.link_path);
    EXPECT_EQ(r->relative_path.display, c.relative);
    EXPECT_EQ(r->base_node, c.base);
    if (c.hops == 0) {
      EXPECT_EQ(r->walk_state, root);
      EXPECT_EQ(r->repository, repos.root);
    } else {
      EXPECT_EQ(r->hops[0].link_node, link);
      EXPECT_EQ(state_address(*r->walk_state), hi);
    }
  }
}

TEST(LinkChain, BranchesAreInheritedUntilARecordNamesOne) {
  LinkBranchId given{}, own{};
  given.fill(0x61);
  own.fill(0x62);
  // Records: link 0 none, link 1 its own branch, link 2 none.
  Chain chain(3, {LinkBranchId{}, own, LinkBranchId{}});
  auto r =
      resolve_link_chain(chain.repos.root, chain.root, chain.root, Chain::path(3, "data"), given);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->hops.size(), 3u);
  EXPECT_EQ(r->hops[0].branch, given);
  EXPECT_EQ(r->hops[1].branch, own);
  EXPECT_EQ(r->hops[2].branch, own);
}

TEST(LinkChain, ThePinStateGivesTheSecondPinAndAMissingRecordIsAnError) {
  Chain chain(1);
  // Another state of the linked repository, pinned only by the pin state's record.
  auto linked = chain.repos.with_id(id_of(0x11));
  auto other = new_empty_state();
  add_named(*other, *linked, 0, "other");
  const es::Hash other_hash = *write_revision_state(*other, *linked);
  auto pin_state = new_empty_state();
  mount(*pin_state, *chain.repos.root, 0, "n", id_of(0x11), other_hash);

  auto r = resolve_link_chain(chain.repos.root, chain.root, pin_state, "n/data", {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->hops[0].pin_signature, other_hash);
  EXPECT_EQ(state_address(*r->pin_state), other_hash);
  EXPECT_EQ(state_address(*r->walk_state), chain.states[1]);
  // A pin state without the record falls back to the walk state's record.
  auto empty_pins = new_empty_state();
  auto fallback = resolve_link_chain(chain.repos.root, chain.root, empty_pins, "n/data", {});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->hops[0].pin_signature, chain.states[1]);

  // A link node without a record in the walk state.
  auto bare = new_empty_state();
  add_named(*bare, *chain.repos.root, 0, "n", link_node(chain.states[1], id_of(0x11)));
  auto missing = resolve_link_chain(chain.repos.root, bare, bare, "n/data", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), es::Kind::LinkNotFound);
  EXPECT_NE(missing.error().debug_string().find("Failed to find link"), std::string::npos);
  // A pinned state the store does not hold.
  auto lost = new_empty_state();
  es::Hash nowhere;
  nowhere.bytes.fill(0x5A);
  mount(*lost, *chain.repos.root, 0, "n", id_of(0x11), nowhere);
  auto unreadable = resolve_link_chain(chain.repos.root, lost, lost, "n/data", {});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().debug_string().find("Failed deserializing state"),
            std::string::npos);
}

TEST(LinkChain, RecordedHopsNameTheirLinkedStatesAndKeepOneEntryPerLink) {
  Chain chain(2);
  auto r = resolve_link_chain(chain.repos.root, chain.root, chain.root, "n/n/data/x", {});
  ASSERT_TRUE(r);
  TouchedLinks touched;
  record_link_chain(r->hops, r->walk_state, "fallback", touched);
  auto entries = touched.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first.link_path.display, "n");
  EXPECT_EQ(entries[0].first.owner_id, id_of(0x01));
  EXPECT_EQ(entries[0].first.link_id, id_of(0x11));
  EXPECT_EQ(entries[0].first.linked_state, r->hops[1].owner_state);
  EXPECT_EQ(entries[1].first.owner_id, id_of(0x11));
  EXPECT_EQ(entries[1].first.linked_state, r->walk_state);
  EXPECT_FALSE(entries[0].second);

  // Marked changed, then crossed again: the entry stays, its flag cleared.
  touched.mark_changed(entries[1].first);
  EXPECT_TRUE(touched.entries()[1].second);
  record_link_chain(r->hops, r->walk_state, "fallback", touched);
  EXPECT_EQ(touched.entries().size(), 2u);
  EXPECT_FALSE(touched.entries()[1].second);

  // A hop whose node has no path in its owner takes the fallback text.
  LinkHop lost = r->hops[0];
  lost.link_node = 5000;
  TouchedLinks other;
  record_link_chain({lost}, r->walk_state, "given/path", other);
  EXPECT_EQ(other.entries().at(0).first.link_path.display, "given/path");
}

}  // namespace
}  // namespace vorn::revision
