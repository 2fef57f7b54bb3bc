/*
 * Resolves dependency sets over a small in-memory state and checks both the resulting nodes and
 * the events sent on the way. The fixture adds files, gives them dependency lists and runs the
 * resolver inside an execution context whose emit callback records each event. A file has to be
 * added before a list can name it, because lists hold node ids. The last test needs no state and
 * checks how a list of changes is cut down to the members of a set.
 */
#include "vorn-revision/dependency/dependency_set.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

// The dependency set of some root files over a state built in memory, each file's list stored
// inline in its metadata as the commit writes it.
namespace vorn::revision {
namespace {

using json = nlohmann::json;
using Entries = test::DependencyList;

class DependencySet : public ::testing::Test {
 protected:
  std::uint32_t file(const std::string& name) {
    const std::uint32_t id = test::add_node(*state_, *repository_, 0, name, node_flags::File);
    ids_[name] = id;
    return id;
  }
  // The file must have been added through file() before; at() throws for a name it does not know.
  void depends(const std::string& name, const Entries& entries) {
    auto set = test::set_file_dependencies(*state_, *repository_, ids_.at(name), entries);
    ASSERT_TRUE(set) << set.error();
  }
  std::expected<std::unordered_set<std::uint32_t>, error_set::DependencyResolutionError> resolve(
      DependencyFilter filter) {
    // Events of an earlier run are dropped, so count() and events_ describe the latest resolve
    // only.
    events_.clear();
    auto context = std::make_shared<ExecutionContext>();
    context->emit = [this](std::string_view name, std::string_view payload) {
      // The lock keeps the list whole should events arrive from several threads. The tests read it
      // without the lock, after resolve has returned.
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), json::parse(payload));
    };
    return with_execution_context(
        context, [&] { return resolve_dependency_set(repository_, state_, filter); });
  }
  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }
  std::unordered_set<std::uint32_t> of(std::vector<std::string> names) {
    std::unordered_set<std::uint32_t> out;
    for (const auto& n : names) out.insert(ids_.at(n));
    return out;
  }

  std::shared_ptr<Repository> repository_ = test::memory_repository();
  SharedState state_ = new_empty_state();
  std::map<std::string, std::uint32_t> ids_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(DependencySet, RootsReachWhatTheirListsNameByTagAndDepth) {
  for (const char* n : {"a", "b", "c", "d", "e"}) file(n);
  depends("a", {{ids_["b"], {"art"}}, {ids_["c"], {"code"}}});
  depends("b", {{ids_["d"], {"art"}}});
  depends("d", {{ids_["e"], {"art"}}, {ids_["b"], {"art"}}});  // a cycle back to b

  struct Case {
    const char* name;
    DependencyFilter filter;
    std::vector<std::string> members;
  };
  // The filter holds roots, tags, the recursive flag and a depth, where 0 sets no limit. From a,
  // depth 1 reaches b and c, and depth 2 adds d but not e. With the tag "code" only the edge from
  // a to c is followed. Roots are members themselves, and the cycle between b and d must not keep
  // the walk from ending.
  const std::vector<Case> cases = {
      {"direct only", {{"a"}, {}, false, 0}, {"a", "b", "c"}},
      {"direct, one tag", {{"a"}, {"art"}, false, 0}, {"a", "b"}},
      {"recursive", {{"a"}, {}, true, 0}, {"a", "b", "c", "d", "e"}},
      {"recursive to depth 1", {{"a"}, {}, true, 1}, {"a", "b", "c"}},
      {"recursive to depth 2", {{"a"}, {}, true, 2}, {"a", "b", "c", "d"}},
      {"recursive, one tag", {{"a"}, {"code"}, true, 0}, {"a", "c"}},
      {"a root without a list", {{"e"}, {}, true, 0}, {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = resolve(c.filter);
    ASSERT_TRUE(set) << set.error().to_string();
    EXPECT_EQ(*set, of(c.members));
    EXPECT_EQ(count("dependencyResolveBegin"), 1u);
    ASSERT_EQ(count("dependencyResolveEnd"), 1u);
    EXPECT_EQ(events_.back().second["resolvedCount"], c.members.size());
  }
  auto direct = resolve({{"a"}, {"art"}, false, 0});
  ASSERT_TRUE(direct);
  // Event 0 is the begin event, so the single edge that matches "art" comes next.
  EXPECT_EQ(events_.at(1).first, "dependencyResolveItem");
  EXPECT_EQ(events_.at(1).second, (json{{"source", "a"}, {"target", "b"}, {"tags", {"art"}}}));
}

TEST_F(DependencySet, BadRootsFailAfterTheBeginEvent) {
  file("a");
  auto missing = resolve({{"nope"}, {}, false, 0});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug_string().find("root path not found in state"), std::string::npos);
  EXPECT_EQ(count("dependencyResolveBegin"), 1u);
  EXPECT_EQ(count("dependencyResolveEnd"), 0u);
  // An empty root path is refused with an error of its own, unlike a path that is not in the
  // state.
  auto root = resolve({{""}, {}, false, 0});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().to_string(), "invalid arguments: ");
}

TEST_F(DependencySet, AChainOfTenThousandFilesIsFollowedToItsEnd) {
  constexpr int kChain = 10'000;
  for (int i = 0; i < kChain; ++i) file("f" + std::to_string(i));
  // All files exist before the first list is written: operator[] on ids_ would otherwise add the
  // missing name with node 0.
  for (int i = 0; i + 1 < kChain; ++i)
    depends("f" + std::to_string(i), {{ids_["f" + std::to_string(i + 1)], {}}});
  auto set = resolve({{"f0"}, {}, true, 0});
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->size(), static_cast<std::size_t>(kChain));
  auto limited = resolve({{"f0"}, {}, true, 100});
  ASSERT_TRUE(limited);
  // A depth of 100 takes the root f0 and the files f1 to f100.
  EXPECT_EQ(limited->size(), 101u);
}

TEST(DependencyFilterChanges, KeepsChangesOfMembersByTheirSide) {
  auto change = [](ChangeAction action, std::uint32_t from, std::uint32_t to, const char* path) {
    NodeChange c;
    c.action = action;
    c.from.node = from;
    c.to.node = to;
    c.path = SharedPath::from_str(path);
    return c;
  };
  std::vector<NodeChange> changes = {
      change(ChangeAction::Add, kNoNode, 5, "added member"),
      change(ChangeAction::Delete, 7, kNoNode, "deleted member"),
      change(ChangeAction::Delete, 9, kNoNode, "deleted other"),
      change(ChangeAction::Keep, 3, 8, "changed other"),
  };
  // An added file is matched by its new node 5 and a deleted one by its old node 7. The others,
  // with nodes 9, 3 and 8, are dropped, and the order of the rest is kept.
  retain_dependency_changes(changes, {5, 7});
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path.display(), "added member");
  EXPECT_EQ(changes[1].path.display(), "deleted member");
}

}  // namespace
}  // namespace vorn::revision
