#include "vorn-revision/branch/branch_links.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-revision/commit/pipeline_links.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-transport/call_frame.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace rf = revision_fakes;
using facilities::text::hex_encode;
using nlohmann::json;
using test::hash_of;
using test::id_of;

StateNode link_node(const es::Hash& state, const RepositoryId& repository) {
  StateNode link;
  link.flags = node_flags::Link;
  std::memcpy(link.address.data(), state.bytes.data(), 32);
  std::memcpy(link.address.data() + 32, repository.data(), 16);
  return link;
}

std::uint32_t add_named(const RevisionState& s, const Repository& r, std::string_view name,
                        StateNode n) {
  n.name_hash = name_hash_lowercase(name);
  return *add_child_node(s, r, 0, name, n);
}

LinkRecordFields link_record(const RepositoryId& linked, const RepositoryId& follows,
                             const es::Hash& pin, std::uint32_t node, std::uint32_t flags = 0) {
  LinkRecordFields f;
  f.link_id = linked;
  f.branch = follows;
  f.signature = pin;
  f.local_node = node;
  f.flags = flags;
  return f;
}

const RepositoryId kLinked = id_of(0x33);
const RepositoryId kNewBranch = id_of(0x4E);
const RepositoryId kFollowed = id_of(0xB0);
const RepositoryId kInstanceBranch = id_of(0xC1);

// A parent state with two links into one linked repository: "lib" follows a branch, "tools"
// follows none; both pinned at the same revision.
class LinkBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = test::memory_repository(false);
    state_ = new_empty_state();
    lib_ = add_named(*state_, *parent_, "lib", link_node(hash_of(0x71), kLinked));
    tools_ = add_named(*state_, *parent_, "tools", link_node(hash_of(0x71), kLinked));
    ASSERT_TRUE(
        add_link_entry(*state_, *parent_, link_record(kLinked, kFollowed, hash_of(0x71), lib_)));
    ASSERT_TRUE(add_link_entry(*state_, *parent_, link_record(kLinked, {}, hash_of(0x71), tools_)));
    service_ = std::make_shared<rf::FakeRevisionService>();
    auto linked = test::memory_repository(false);
    linked->repository_id = kLinked;
    linked_ = test::connected_to(linked, service_);
  }

  LinkBranchTask task() {
    LinkBranchTask t;
    auto listed = list_link_registry(*parent_, *state_);
    EXPECT_TRUE(listed);
    for (auto& e : *listed) t.links.push_back(e.record);
    t.name = "feature";
    t.category = "art";
    t.creator = "bo";
    t.linked = linked_;
    t.parent = parent_;
    t.state = state_;
    t.branch = kNewBranch;
    t.current_branch = kInstanceBranch;
    t.linked_id = kLinked;
    return t;
  }
  BranchResult<void> run(const LinkBranchTask& t) {
    events_ = std::make_unique<test::CapturedEvents>();
    return with_execution_context(events_->context(), [&] { return create_branch_in_links(t); });
  }
  // The branch each link record follows now, by path.
  std::map<std::string, RepositoryId> follows() {
    std::map<std::string, RepositoryId> out;
    auto listed = list_link_registry(*parent_, *state_);
    EXPECT_TRUE(listed);
    for (auto& e : *listed) out[e.path] = LinkRecordFields::of(e.record).branch;
    return out;
  }
  // The id the linked server holds under `name`, or nothing.
  std::optional<RepositoryId> server_name(std::string_view name) {
    auto got = transport::await_call(service_->branch_get(std::nullopt, name));
    if (!got) return std::nullopt;
    return got->id;
  }

  std::shared_ptr<Repository> parent_;
  SharedState state_;
  std::uint32_t lib_ = 0, tools_ = 0;
  std::shared_ptr<rf::FakeRevisionService> service_;
  SharedRepository linked_;
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(LinkBranch, ServerStatesDecideBetweenReuseAndCreation) {
  enum class Server { Missing, Live, Deleted, NameTaken };
  struct Case {
    const char* what;
    Server server;
    bool reused;
    std::uint64_t creates;
    const char* created_name;  // the name the server holds the new id under; empty: none
    es::Hash revision;
  } cases[] = {
      {"missing", Server::Missing, false, 1, "feature", hash_of(0x71)},
      {"live", Server::Live, true, 0, "", hash_of(0x99)},
      {"deleted", Server::Deleted, false, 1, "feature", hash_of(0x71)},
      {"name clash", Server::NameTaken, false, 1, nullptr, hash_of(0x71)},
  };
  const std::string suffixed = "feature-" + hex_encode(kNewBranch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.server == Server::Live || c.server == Server::Deleted)
      service_->set_branch(kNewBranch, hash_of(0x99));
    if (c.server == Server::Deleted) service_->set_branch_deleted(kNewBranch, true);
    if (c.server == Server::NameTaken) {
      service_->set_branch(id_of(0x77), hash_of(0x55));
      service_->set_branch_name(id_of(0x77), "feature");
    }
    auto done = run(task());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(service_->calls(rf::FakeRevisionService::Op::BranchCreate), c.creates);
    if (c.created_name == nullptr) {
      EXPECT_EQ(server_name(suffixed), kNewBranch);
      EXPECT_EQ(server_name("feature"), id_of(0x77));
    } else if (*c.created_name) {
      EXPECT_EQ(server_name(c.created_name), kNewBranch);
    }

    // One event per link, in record order, with the server's revision and the reuse flag.
    auto payloads = events_->payloads(kLinkBranchCreateEvent);
    ASSERT_EQ(payloads.size(), 2u);
    std::vector<std::string> paths;
    for (auto& p : payloads) {
      auto e = json::parse(p);
      paths.push_back(e["linkPath"]);
      EXPECT_EQ(e["linkRepository"], hex_encode(kLinked));
      EXPECT_EQ(e["branch"], hex_encode(kNewBranch));
      EXPECT_EQ(e["revision"], hex_encode(c.revision.bytes));
      EXPECT_EQ(e["reused"], c.reused);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"lib", "tools"}));

    // Only the link that followed a branch follows the new one; the state records the change.
    auto now = follows();
    EXPECT_EQ(now["lib"], kNewBranch);
    EXPECT_EQ(now["tools"], RepositoryId{});
    EXPECT_TRUE(state_is_modified(*state_));
  }
}

TEST_F(LinkBranch, LinkBranchStartsAtTheFirstPinOnTheBranchItFollowsOrTheInstanceBranch) {
  // With "tools" (following none) first, the branch point falls back to the instance's branch.
  auto t = task();
  std::swap(t.links[0], t.links[1]);
  ASSERT_TRUE(run(t));
  auto listed = transport::await_call(service_->branch_get(kNewBranch, std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->latest, hash_of(0x71));
}

TEST_F(LinkBranch, FailuresNameTheLinkedRepositoryAndLeaveThePinsAlone) {
  const std::string which = "Failed to create branch for link repository " + hex_encode(kLinked);
  struct Case {
    const char* what;
    bool connected;
    const char* inner;
  } cases[] = {
      {"create refused", true, "Failed to create branch in linked repository"},
      {"no revision service", false, "Not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto t = task();
    if (c.connected) {
      service_->fail_next(rf::FakeRevisionService::Op::BranchCreate, es::Kind::Disconnected);
    } else {
      auto bare = test::memory_repository(false);
      bare->repository_id = kLinked;
      t.linked = bare;
    }
    auto failed = run(t);
    ASSERT_FALSE(failed);
    const std::string seen = failed.error().to_string() + " " + failed.error().debug_string();
    EXPECT_NE(seen.find(which), std::string::npos) << seen;
    EXPECT_NE(seen.find(c.inner), std::string::npos) << seen;
    EXPECT_TRUE(events_->payloads(kLinkBranchCreateEvent).empty());
    EXPECT_EQ(follows()["lib"], kFollowed);
  }
}

TEST(LinkBranchGroups, GroupsByLinkedRepositoryInFirstSeenOrderWithoutUnfollowedLinks) {
  const std::vector<LinkRecord> links{
      link_record(id_of(2), {}, hash_of(1), 10).record(),
      link_record(id_of(1), {}, hash_of(2), 11).record(),
      link_record(id_of(2), {}, hash_of(1), 12).record(),
      link_record(id_of(3), {}, hash_of(3), 13, kLinkDisableAutoFollow).record(),
  };
  auto groups = group_link_records(links);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, id_of(2));
  ASSERT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(LinkRecordFields::of(groups[0].second[1]).local_node, 12u);
  EXPECT_EQ(groups[1].first, id_of(1));
}

// A branch created through the update, from an instance whose staged state holds a link that
// follows a branch: the re-pinned state is written as the branch's first revision.
TEST(LinkBranchUpdate, RepinnedLinksBecomeTheNewBranchsFirstRevision) {
  auto service = std::make_shared<rf::FakeRevisionService>();
  auto connection = std::make_shared<test::ScriptedConnection>(service);
  RemoteConnector connector;
  connector.connect_same_remote = [connection](const std::shared_ptr<RemoteConnection>&,
                                               const std::array<std::uint8_t, 16>&) {
    return ConnectionResult(connection);
  };
  set_remote_connector(connector);
  struct Reset {
    ~Reset() { set_remote_connector({}); }
  } reset;

  auto r = test::connected_to(test::memory_repository(), service);
  auto current = new_empty_state();
  state_mark_modified(*current);
  auto current_hash = write_revision_state(*current, *r);
  ASSERT_TRUE(current_hash);
  auto staged = new_empty_state();
  const auto lib = add_named(*staged, *r, "lib", link_node(hash_of(0x71), kLinked));
  ASSERT_TRUE(add_link_entry(*staged, *r, link_record(kLinked, kFollowed, hash_of(0x71), lib)));
  MetadataBytes message;
  ASSERT_TRUE(metadata_set_text(message, "message", "staged work"));
  auto message_hash = write_metadata_blob(*r, message);
  ASSERT_TRUE(message_hash);
  staged->data.write()->set_hash_at(StateData::kMetadataAt, *message_hash);
  state_mark_modified(*staged);
  auto staged_hash = write_revision_state(*staged, *r);
  ASSERT_TRUE(staged_hash);
  ASSERT_TRUE(store_current_branch_anchor(*r, kInstanceBranch));
  ASSERT_TRUE(store_current_anchor(*r, *current_hash));
  ASSERT_TRUE(store_staged_anchor(*r, *staged_hash));

  BranchUpdateRequest q;
  q.name = "feature";
  q.category = "art";
  q.creator = "bo";
  q.id = kNewBranch;
  q.created = 5;
  q.create_in_links = true;
  q.stack = {BranchParent{kInstanceBranch, *current_hash}};
  test::CapturedEvents events;
  auto context = events.context();
  context->write_identity_setting("tester");
  auto made = with_execution_context(context, [&] { return update_branch(*r, q); });
  ASSERT_TRUE(made) << made.error().to_string() << " " << made.error().debug_string();

  auto created = events.payloads(kBranchCreateEvent);
  ASSERT_EQ(created.size(), 1u);
  auto e = json::parse(created[0]);
  EXPECT_EQ(e["isCommit"], true);
  const std::string latest = e["latest"];
  EXPECT_NE(latest, hex_encode(current_hash->bytes));
  EXPECT_EQ(service->calls(rf::FakeRevisionService::Op::BranchCreate), 1u);
  // The head, the staged anchor and the event agree on the written revision.
  auto head = load_branch_head(*r, kNewBranch);
  ASSERT_TRUE(head);
  EXPECT_EQ(hex_encode(head->bytes), latest);
  auto staged_now = load_staged_anchor(*r);
  ASSERT_TRUE(staged_now && *staged_now);
  EXPECT_EQ(hex_encode((**staged_now).bytes), latest);
  // The written state follows the new branch in its link and starts from the branch point.
  auto written = read_state_data(es::Address{**staged_now, {}}, *r);
  ASSERT_TRUE(written);
  EXPECT_EQ(current_revision_signature(**written), *current_hash);
  auto links = read_link_list(**written, *r);
  ASSERT_TRUE(links && links->size() == 1u);
  EXPECT_EQ(LinkRecordFields::of(links->front()).branch, kNewBranch);
  // Left as it was: the update moves neither the current anchor nor the instance's branch, so
  // the instance stands behind the new head until the caller switches it.
  auto anchor = load_current_anchor(*r);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->revision, *current_hash);
  EXPECT_EQ(anchor->branch, kInstanceBranch);
}

}  // namespace
}  // namespace vorn::revision
