/*
 * Checks how moved link pins are found and carried during a merge. The first tests build small
 * in-memory states with at most one link at "lib" and hand them to compare_link_pins as ours,
 * theirs and base, then look either at the returned changes or at the conflict text. The fixture
 * further down mounts a linked folder in a working tree on disk and passes hand-made changes to
 * carry_merged_link_pins. A pin is held in two places, the link node and the state's link record,
 * so the helpers fill both unless a case asks for a missing record.
 */
#include "vorn-revision/link/link_pin_compare.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"

// The three-way comparison of link pins between this branch, the merged branch and their
// base, and the carry of the moved pins into the merged state.
namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace fs = std::filesystem;
using test::StateRow;

// One repeated byte makes a pin, so two pins are equal exactly when their seeds are.
es::Hash pin(std::uint8_t v) {
  es::Hash h;
  h.bytes.fill(v);
  return h;
}
RepositoryId id_of(std::uint8_t v) {
  RepositoryId id;
  id.fill(v);
  return id;
}

// Both test groups use this seed, so links with default fields point at one repository; a case
// that needs a different one passes another byte, such as 0x6C.
constexpr std::uint8_t kLinked = 0x6B;

// A link at "lib" of a state: its pin, the linked repository and the branch its record names
// (none: no record branch).
struct LinkAt {
  es::Hash pin;
  std::uint8_t repository = kLinked;
  // Zero means the record is added without setting its branch.
  std::uint8_t branch = 0xB1;
  bool file_instead = false;  // a plain file at "lib"
  bool record = true;         // the state's link list holds a record for it
};

// Every state has other.txt, so a state without the link is still a real, non-empty one. The link
// node comes from the rows, but the record can only be added after the build, because it needs the
// node index that "lib" got there.
SharedState state_with(const Repository& repository, const std::optional<LinkAt>& link) {
  std::vector<StateRow> rows{StateRow::file("other.txt", "x")};
  if (link && link->file_instead) {
    rows.push_back(StateRow::file("lib", "not a link"));
  } else if (link) {
    StateRow row;
    row.path = "lib";
    row.kind = test::RowKind::Link;
    row.link_repository = id_of(link->repository);
    row.link_state = link->pin;
    rows.push_back(row);
  }
  auto built = test::build_state(repository, rows);
  EXPECT_TRUE(built) << built.error().to_string();
  if (link && !link->file_instead && link->record) {
    auto at = resolve_state_path("lib", **built, repository);
    EXPECT_TRUE(at);
    LinkRecordFields record;
    record.link_id = id_of(link->repository);
    if (link->branch) record.branch = id_of(link->branch);
    record.signature = link->pin;
    record.local_node = at->node;
    EXPECT_TRUE(add_link_entry(**built, repository, record));
  }
  return *built;
}

TEST(CompareLinkPins, Table) {
  struct Row {
    const char* name;
    std::optional<LinkAt> ours, theirs, base;
    // Not the same as an empty `base`, which is an existing state without the link. There, pins B2
    // and C3 conflict as an add on both sides; with no base state at all, ours A1 and theirs C3
    // simply yield C3.
    bool no_base = false;  // no base state at all
    // Set when exactly one change to this pin is expected; unset without a conflict, the list must
    // be empty.
    std::optional<es::Hash> moved_to;
    // Seed of the branch the change must name: 0xE1 comes from their record, 0xB1 from ours when
    // theirs is missing. A record of theirs that exists but names no branch yields no change at
    // all.
    std::uint8_t branch = 0;
    // The reason in the parentheses of the conflict message; when set, the call must fail.
    const char* conflict = nullptr;
  };
  const es::Hash a = pin(0xA1), b = pin(0xB2), c = pin(0xC3);
  const std::nullopt_t none = std::nullopt;
  // A pin equal to the base has not moved. With base A1 and ours A1, theirs B2 gives a change to
  // B2; with ours B2 and theirs A1 there is nothing to do, as our state already holds the result,
  // and the same goes for two equal moves. A link that is gone, replaced by a file or aimed at
  // another repository on the incoming side leaves ours as it is, without a conflict.
  const std::vector<Row> rows = {
      {"only the merged branch moved", LinkAt{a}, LinkAt{b, kLinked, 0xE1}, LinkAt{a}, false, b,
       0xE1, nullptr},
      {"only this branch moved", LinkAt{b}, LinkAt{a}, LinkAt{a}, false, none, 0, nullptr},
      {"both moved alike", LinkAt{b}, LinkAt{b}, LinkAt{a}, false, none, 0, nullptr},
      {"both moved apart", LinkAt{b}, LinkAt{c}, LinkAt{a}, false, none, 0, "flag change"},
      {"added on both sides", LinkAt{b}, LinkAt{c}, none, false, none, 0,
       "add/add, no common base"},
      {"no base state", LinkAt{a}, LinkAt{c}, none, true, c, 0xB1, nullptr},
      {"follows the parent branch", LinkAt{a, kLinked, 0}, LinkAt{b, kLinked, 0}, LinkAt{a}, false,
       none, 0, nullptr},
      {"their record names no branch", LinkAt{a}, LinkAt{b, kLinked, 0}, LinkAt{a}, false, none, 0,
       nullptr},
      {"their record is missing: ours gives the branch", LinkAt{a},
       LinkAt{b, kLinked, 0xE1, false, false}, LinkAt{a}, false, b, 0xB1, nullptr},
      {"merged branch lacks the link", LinkAt{a}, none, LinkAt{a}, false, none, 0, nullptr},
      {"merged branch holds a file there", LinkAt{a}, LinkAt{{}, kLinked, 0, true}, LinkAt{a},
       false, none, 0, nullptr},
      {"another repository on the incoming side", LinkAt{a}, LinkAt{b, 0x6C}, LinkAt{a}, false,
       none, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto repository = test::memory_repository();
    auto ours = state_with(*repository, row.ours);
    auto theirs = state_with(*repository, row.theirs);
    SharedState base = row.no_base ? nullptr : state_with(*repository, row.base);
    // The empty last argument excludes no node, so the link at "lib" is compared.
    auto changes = compare_link_pins(repository, *ours, *theirs, base, {});
    if (row.conflict) {
      ASSERT_FALSE(changes);
      const std::string text = changes.error().to_string();
      EXPECT_NE(text.find(std::string("Link pin conflict at lib (") + row.conflict + ")"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("`vorn link update lib --pin <revision>`"), std::string::npos) << text;
      continue;
    }
    ASSERT_TRUE(changes) << changes.error().to_string();
    if (!row.moved_to) {
      EXPECT_TRUE(changes->empty());
      continue;
    }
    ASSERT_EQ(changes->size(), 1u);
    const LinkPinChange& change = changes->front();
    EXPECT_EQ(change.path, "lib");
    EXPECT_EQ(change.old_pin, row.ours->pin);
    EXPECT_EQ(change.new_pin, *row.moved_to);
    EXPECT_EQ(change.link_branch, id_of(row.branch));
    // The node's address begins with the hash of the linked state, so these 32 bytes show that the
    // change carries our node, still at the old pin, and not theirs.
    EXPECT_EQ(std::memcmp(change.node.address.data(), row.ours->pin.bytes.data(), 32), 0);
  }
}

// Three different pins are the shape that fails in the table above. Passing the node index of the
// link in our state as the last argument turns that failure into an empty list, so the exclusion
// must be tested before the pins are.
TEST(CompareLinkPins, AnOwnedLinkIsSkippedBeforeAnythingIsRead) {
  auto repository = test::memory_repository();
  auto ours = state_with(*repository, LinkAt{pin(0xA1)});
  auto theirs = state_with(*repository, LinkAt{pin(0xB2)});
  auto base = state_with(*repository, LinkAt{pin(0xC3)});  // would conflict
  auto at = resolve_state_path("lib", *ours, *repository);
  ASSERT_TRUE(at);
  const std::uint32_t owned[] = {at->node};
  auto changes = compare_link_pins(repository, *ours, *theirs, base, owned);
  ASSERT_TRUE(changes) << changes.error().to_string();
  EXPECT_TRUE(changes->empty());
}

// A result without a value means that no link sits at the path. A file, an absent path and the
// empty path are all such answers and not errors, so a caller has to test the result and then the
// optional inside it.
TEST(LinkNodeAtPath, LinksOnlyOfTheRepositoryItself) {
  auto repository = test::memory_repository();
  auto state = state_with(*repository, LinkAt{pin(0xA1)});
  auto link = link_node_at_path(*repository, *state, "lib");
  ASSERT_TRUE(link) << link.error().to_string();
  ASSERT_TRUE(*link);
  EXPECT_TRUE((*link)->node.flags & node_flags::Link);
  for (const char* path : {"other.txt", "missing", "missing/deeper", ""}) {
    SCOPED_TRACE(path);
    auto none = link_node_at_path(*repository, *state, path);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(*none);
  }
}

// The carry writes file contents to disk, so the rows of the linked states ask for their bytes to
// be stored.
StateRow stored(std::string path, std::string content) {
  StateRow row = StateRow::file(std::move(path), std::move(content));
  row.store_content = true;
  return row;
}

// A parent whose merged state mounts folder "src" of a linked repository at "lib", pinned at
// v1; the working tree shows v1.
class CarryMergedLinkPins : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the link row takes the address of v1 and the index
  // of "src" in it, and the record takes the node index of "lib", known only once the merged state
  // is built.
  void SetUp() override {
    outer_->worktree = dir_.path() / "tree";
    fs::create_directories(outer_->worktree);
    linked_ = linked_repository_handle(*outer_, id_of(kLinked));
    auto v1 = test::write_state(*linked_, {stored("src/a.txt", "one")});
    ASSERT_TRUE(v1) << v1.error().to_string();
    v1_ = v1->address;
    auto v2 = test::write_state(*linked_, {stored("src/a.txt", "two")});
    ASSERT_TRUE(v2) << v2.error().to_string();
    v2_ = v2->address;
    // No "src" here, so the mounted folder cannot be found again and a move to v3 fails.
    auto v3 = test::write_state(*linked_, {stored("elsewhere/a.txt", "three")});
    ASSERT_TRUE(v3) << v3.error().to_string();
    v3_ = v3->address;
    auto src = resolve_state_path("src", *v1->state, *linked_);
    ASSERT_TRUE(src);
    // The link mounts "src" itself, so src/a.txt of v1 appears as lib/a.txt.
    dir_.write("tree/lib/a.txt", "one");
    StateRow link;
    link.path = "lib";
    link.kind = test::RowKind::Link;
    link.link_repository = id_of(kLinked);
    link.link_state = v1_;
    link.link_node = src->node;
    auto built = test::build_state(*outer_, {link});
    ASSERT_TRUE(built) << built.error().to_string();
    merged_ = *built;
    auto at = resolve_state_path("lib", *merged_, *outer_);
    ASSERT_TRUE(at);
    node_ = *load_state_node(*merged_, *outer_, at->node);
    LinkRecordFields record;
    record.link_id = id_of(kLinked);
    record.branch = id_of(0xB1);
    record.signature = v1_;
    record.local_node = at->node;
    ASSERT_TRUE(add_link_entry(*merged_, *outer_, record));
  }
  // Each change starts from v1 and the node loaded in SetUp, even if an earlier change in the same
  // list has already moved the pin.
  LinkPinChange change_to(const es::Hash& to) {
    return LinkPinChange{"lib", node_, v1_, to, id_of(0xB2)};
  }
  // Reads the link record and not the node, and expects it to be the only one.
  es::Hash recorded_pin() {
    auto list = get_link_list(*merged_, *outer_);
    EXPECT_TRUE(list && list->size() == 1);
    return LinkRecordFields::of(list->at(0)).signature;
  }

  testing_support::TempDir dir_{"carry-pins"};
  std::shared_ptr<Repository> outer_ = test::memory_repository();
  SharedRepository linked_;
  es::Hash v1_, v2_, v3_;
  SharedState merged_;
  StateNode node_;
};

TEST_F(CarryMergedLinkPins, NothingToCarryIsAnEmptyList) {
  auto carried = carry_merged_link_pins({}, outer_, merged_, false);
  ASSERT_TRUE(carried) << carried.error().to_string();
  EXPECT_TRUE(carried->empty());
  EXPECT_EQ(recorded_pin(), v1_);
}

// With false as the last argument the working tree follows too: lib/a.txt goes from "one" to
// "two".
TEST_F(CarryMergedLinkPins, EachLinkFollowsItsNewPinOnDiskAndInTheState) {
  auto carried = carry_merged_link_pins({change_to(v2_)}, outer_, merged_, false);
  ASSERT_TRUE(carried) << carried.error().to_string();
  ASSERT_EQ(carried->size(), 1u);
  EXPECT_EQ(carried->front().path, "lib");
  EXPECT_EQ(carried->front().old_pin, v1_);
  EXPECT_EQ(carried->front().new_pin, v2_);
  EXPECT_EQ(recorded_pin(), v2_);
  EXPECT_EQ(dir_.read("tree/lib/a.txt"), "two");
}

// The move to v2 is recorded before the move to v3 fails, and it is not rolled back. An error
// therefore does not mean that the merged state is unchanged. True as the last argument leaves the
// disk alone.
TEST_F(CarryMergedLinkPins, TheFirstFailureStopsAndKeepsTheLinksBeforeIt) {
  auto carried = carry_merged_link_pins({change_to(v2_), change_to(v3_)}, outer_, merged_, true);
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().kind(), es::Kind::LinkPathNotFound) << carried.error().to_string();
  EXPECT_EQ(recorded_pin(), v2_);                 // the first change stands
  EXPECT_EQ(dir_.read("tree/lib/a.txt"), "one");  // no sync asked for
}

}  // namespace
}  // namespace vorn::revision
