/*
 * Runs repository_dump on a disk repository in a temporary folder and checks the events it sends:
 * a begin record, a state record, one record per listed node and an end record. States are built
 * by hand, written to the repository, and then either anchored as current or staged, or named by
 * their hash in the arguments. Each run captures its events afresh, so the helper methods read the
 * latest dump alone. The cases cover the choice of state, listing order and depth, refusals before
 * the first record, and failures in the middle of a listing.
 */
#include "vorn-revision/repository/repository_dump.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;

class RepositoryDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // Revision texts resolve as the library resolves them once started, whichever tests ran
    // before in this process.
    install_revision_resolution();
    // Needs tree_ to exist already. repo_ is declared after tree_, so it is also destroyed before
    // it.
    repo_ = test::make_disk_repository(tree_.path());
    ASSERT_NE(repo_, nullptr);
  }
  // Runs the dump; the events' names, and the node records' names.
  RepositoryResult<void> run(const RepositoryDumpArgs& args) {
    // A new capture replaces the old one, so payloads and names read after a run never mix with
    // those of an earlier dump.
    events_ = std::make_unique<test::CapturedEvents>();
    return with_execution_context(events_->context(), [&] { return repository_dump(repo_, args); });
  }
  std::vector<std::string> node_names() {
    std::vector<std::string> out;
    for (auto& p : events_->payloads("repositoryStateDumpNode"))
      out.push_back(nlohmann::json::parse(p)["name"]);
    return out;
  }
  nlohmann::json first(std::string_view name) {
    auto p = events_->payloads(name);
    // A missing event gives a null value; indexing it yields null again, so a comparison fails as
    // an ordinary expectation instead of reading p[0] of an empty list.
    return p.empty() ? nlohmann::json() : nlohmann::json::parse(p[0]);
  }
  test::OwnGlobalPath global_;
  TempDir tree_;
  SharedRepository repo_;
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(RepositoryDump, ChoosesTheStateAndListsDepthFirst) {
  // No revision anchored yet: the empty state.
  ASSERT_TRUE(run({}).has_value());
  EXPECT_EQ(events_->names(),
            (std::vector<std::string>{"repositoryDumpBegin", "repositoryStateDump",
                                      "repositoryDumpEnd"}));
  // The zero hash as text: 32 bytes, two hex digits each, 64 zeros.
  EXPECT_EQ(first("repositoryDumpBegin")["revision"], std::string(64, '0'));
  EXPECT_EQ(first("repositoryStateDump")["revisionNumber"], 0);

  // Writing a state does not select it; the dump sees it without arguments only once the anchor
  // below names it.
  const auto current = test::write_state(*repo_, {"d/f", "d/e/", "top.txt"}, 7);
  ASSERT_TRUE(store_current_anchor(*repo_, current).has_value());
  ASSERT_TRUE(run({}).has_value());
  EXPECT_EQ(first("repositoryDumpBegin")["revision"], error_set::hash_to_text(current));
  EXPECT_EQ(first("repositoryStateDump")["revisionNumber"], 7);
  // Added children come first in a chain: the newest sibling is listed first.
  EXPECT_EQ(node_names(), (std::vector<std::string>{"top.txt", "d/", "d/e/", "d/f"}));

  struct Case {
    std::uint64_t depth;
    std::string path;
    std::vector<std::string> names;
  };
  // Depth 0 means no limit. Otherwise it counts levels from the starting point: with path "d",
  // depth 1 gives "d/" alone, while from the root depth 2 is needed to reach "d/f". Names start at
  // the node asked for, so the last row, an absolute path into the working tree, gives "f" and not
  // "d/f".
  const Case cases[] = {
      {1, "", {"top.txt", "d/"}},
      {2, "", {"top.txt", "d/", "d/e/", "d/f"}},
      {0, "d", {"d/", "d/e/", "d/f"}},
      {1, "d", {"d/"}},
      {0, (tree_.path() / "d" / "f").string(), {"f"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run({"", c.path, c.depth}).has_value()) << c.path;
    EXPECT_EQ(node_names(), c.names) << c.path << " depth " << c.depth;
  }

  // A staged state wins over the current one; a given revision over both.
  const auto staged = test::write_state(*repo_, {"s.txt"}, 8);
  ASSERT_TRUE(store_staged_anchor(*repo_, staged).has_value());
  ASSERT_TRUE(run({}).has_value());
  EXPECT_EQ(node_names(), (std::vector<std::string>{"s.txt"}));
  // The staged anchor is still stored here, so seeing the older names shows that the hash in the
  // arguments decides.
  ASSERT_TRUE(run({error_set::hash_to_text(current), "", 1}).has_value());
  EXPECT_EQ(node_names(), (std::vector<std::string>{"top.txt", "d/"}));
}

TEST_F(RepositoryDump, RefusalsSendNothingAndListingFailuresEndTheDump) {
  struct Case {
    RepositoryDumpArgs args;
    std::string message;
  };
  error_set::Hash missing;
  // No state is ever written under this hash, so loading it must fail.
  missing.bytes.fill(0x77);
  const Case cases[] = {
      {{"not-a-revision", "", 0}, "revision not found: not-a-revision"},
      {{"", "../outside", 0}, "Invalid repository path"},
      {{error_set::hash_to_text(missing), "", 0}, "Failed to deserialize repository state"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_TRUE(r.error().to_string().starts_with(c.message)) << r.error().to_string();
    // Not even the begin record may go out: these arguments are refused before the listing starts.
    EXPECT_TRUE(events_->names().empty()) << c.message;
  }

  // A link to a state the stores do not hold: the records before it stay sent, the end
  // record follows, the call fails.
  auto state = new_empty_state();
  // The order of adding matters. Newest siblings are listed first, so the walk meets z.txt, then
  // ext, and would reach a.txt only after following the link.
  test::add_paths(*state, *repo_, {"a.txt"});
  StateNode link;
  link.flags = node_flags::Link;
  std::memcpy(link.address.data(), missing.bytes.data(), 32);
  // A link address is the 32 bytes of a state hash followed by 16 bytes of repository id. The id
  // is this repository's own, so only the state is missing.
  std::memcpy(link.address.data() + 32, repo_->repository_id.data(), 16);
  link.name_hash = name_hash_lowercase("ext");
  ASSERT_TRUE(add_child_node(*state, *repo_, 0, "ext", link).has_value());
  test::add_paths(*state, *repo_, {"z.txt"});
  auto written = write_revision_state(*state, *repo_);
  ASSERT_TRUE(written.has_value());
  auto r = run({error_set::hash_to_text(*written), "", 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to dump repository revision state"))
      << r.error().to_string();
  // The link's own record is sent before its target is loaded; a.txt is absent because the walk
  // stops there.
  EXPECT_EQ(node_names(), (std::vector<std::string>{"z.txt", "ext"}));
  EXPECT_EQ(events_->names().back(), "repositoryDumpEnd");
}

// A folder art holding a.png: the folder's record names its first child, the file's its
// address and its parent; the path alone gives the file alone. A node whose recorded parent
// is not the folder it was reached from ends the dump with its end record and a failure.
TEST_F(RepositoryDump, AFolderAndItsFileAndAWrongParent) {
  auto state = new_empty_state();
  test::add_paths(*state, *repo_, {"art/a.png"});
  // Parent 0 is the root. The node numbers are kept because the records and the error text below
  // refer to nodes by number.
  const std::uint32_t art = *find_child_node(*state, *repo_, 0, name_hash_lowercase("art"));
  const std::uint32_t png = *find_child_node(*state, *repo_, art, name_hash_lowercase("a.png"));
  auto written = write_revision_state(*state, *repo_);
  ASSERT_TRUE(written.has_value());
  const std::string at = error_set::hash_to_text(*written);

  ASSERT_TRUE(run({at, "", 0}).has_value());
  auto nodes = events_->payloads("repositoryStateDumpNode");
  ASSERT_EQ(nodes.size(), 2u);
  const auto folder = nlohmann::json::parse(nodes[0]);
  const auto file = nlohmann::json::parse(nodes[1]);
  EXPECT_EQ(folder["name"], "art/");
  EXPECT_EQ(folder["typeData"], "child " + std::to_string(png));
  EXPECT_EQ(file["name"], "art/a.png");
  EXPECT_EQ(file["parent"], art);
  EXPECT_TRUE(std::string(file["typeData"]).starts_with("addr ")) << file.dump();

  ASSERT_TRUE(run({at, "art/a.png", 0}).has_value());
  nodes = events_->payloads("repositoryStateDumpNode");
  ASSERT_EQ(nodes.size(), 1u);
  // Asked for by path, the file is named from itself, but its record still carries the real parent
  // number.
  EXPECT_EQ(nlohmann::json::parse(nodes[0])["name"], "a.png");
  EXPECT_EQ(nlohmann::json::parse(nodes[0])["parent"], art);

  {
    auto block = ensure_state_block_loaded(*state, *repo_, node_block_index(png));
    ASSERT_TRUE(block.has_value());
    {
      auto g = (*block)->write();
      // Only the child's side is changed: art still leads to the file, while the file now claims
      // the root as its parent.
      g->image->nodes[node_slot(png)].parent = 0;
    }
    // The block and then the state are marked modified so that the write below stores the edit;
    // the differing hash checked afterwards proves it did.
    mark_block_modified(*state, *block, node_block_index(png));
  }
  state_mark_modified(*state);
  auto broken = write_revision_state(*state, *repo_);
  ASSERT_TRUE(broken.has_value());
  ASSERT_NE(*broken, *written);
  auto r = run({error_set::hash_to_text(*broken), "", 0});
  ASSERT_FALSE(r.has_value());
  // Here the specific cause is the main text and the general dump failure appears only in the
  // debug text.
  EXPECT_EQ(r.error().to_string(), "Node " + std::to_string(png) +
                                       " has parent 0 but was reached as a child of " +
                                       std::to_string(art));
  EXPECT_NE(r.error().debug_string().find("Failed to dump repository revision state"),
            std::string::npos)
      << r.error().debug_string();
  EXPECT_EQ(events_->names().back(), "repositoryDumpEnd");
}

TEST_F(RepositoryDump, APathIntoALinkedRepositoryIsListedFromTheLinkedState) {
  auto inner = new_empty_state();
  test::add_paths(*inner, *repo_, {"lib/x.c", "lib/y.c"});
  auto inner_hash = write_revision_state(*inner, *repo_);
  ASSERT_TRUE(inner_hash.has_value());
  auto outer = new_empty_state();
  // These siblings give the outer state nodes of its own, so inner node numbers looked up in the
  // outer state would name other entries.
  test::add_paths(*outer, *repo_, {"pad1", "pad2", "pad3", "pad4"});
  StateNode link;
  link.flags = node_flags::Link;
  std::memcpy(link.address.data(), inner_hash->bytes.data(), 32);
  std::memcpy(link.address.data() + 32, repo_->repository_id.data(), 16);
  link.name_hash = name_hash_lowercase("ext");
  ASSERT_TRUE(add_child_node(*outer, *repo_, 0, "ext", link).has_value());
  auto outer_hash = write_revision_state(*outer, *repo_);
  ASSERT_TRUE(outer_hash.has_value());
  ASSERT_TRUE(run({error_set::hash_to_text(*outer_hash), "ext/lib", 0}).has_value());
  // The names begin at lib/, without the ext/ of the link, and the newest child comes first again.
  EXPECT_EQ(node_names(), (std::vector<std::string>{"lib/", "lib/y.c", "lib/x.c"}));
}

}  // namespace
}  // namespace vorn::revision
