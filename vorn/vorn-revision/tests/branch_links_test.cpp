#include "vorn-revision/branch/branch_links.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/codec/blake3.hpp"
#include "facilities/text/hex.hpp"
#include "own_global_path.hpp"
#include "state_remote.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/create/branch_create.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/commit/pipeline_links.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-storage/mutable_store.hpp"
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

// The request of a create for the branch "feature" (kNewBranch) with links, from `at` on
// `parent`.
BranchUpdateRequest feature_request(const RepositoryId& parent, const es::Hash& at) {
  BranchUpdateRequest q;
  q.name = "feature";
  q.category = "art";
  q.creator = "bo";
  q.id = kNewBranch;
  q.created = 5;
  q.create_in_links = true;
  q.stack = {BranchParent{parent, at}};
  return q;
}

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

  const BranchUpdateRequest q = feature_request(kInstanceBranch, *current_hash);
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

// ----- the link step of a new branch on a repository on disk -----

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
namespace rf = revision_fakes;
namespace fs = std::filesystem;
using facilities::text::hex_encode;
using nlohmann::json;
using test::hash_of;
using test::id_of;

std::string group_of(const es::Hash& key) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", key.bytes[0]);
  return "/index/" + std::string(hex) + "/";
}

// A repository created on disk, connected to a server of its own; the repositories it links
// to are reached on another fake server. Its anchors lie in store groups of their own, apart
// from every record a new branch "feature" reads or writes, so a fault in one anchor's group
// hits that anchor alone.
struct DiskLinks {
  test::OwnGlobalPath global;
  testing_support::TempDir tree;
  std::shared_ptr<Repository> repo;
  std::shared_ptr<rf::FakeRevisionService> own_server;
  std::shared_ptr<rf::FakeRevisionService> linked_server =
      std::make_shared<rf::FakeRevisionService>();
  RepositoryId parent_branch{};
  es::Hash start;  // the current revision: the new branch's branch point
  test::CapturedEvents events;

  DiskLinks() {
    auto made = test::make_disk_repository(tree.path());
    EXPECT_NE(made, nullptr);
    repo = std::make_shared<Repository>(*made);
    made.reset();
    // Its server answers a missing fragment at once (a connection without storage would be
    // retried against the real clock).
    test::connect_fake_remote(*repo, 1, &own_server);
    RemoteConnector connector;
    connector.connect_same_remote = [c = std::make_shared<test::ScriptedConnection>(linked_server)](
                                        const std::shared_ptr<RemoteConnection>&,
                                        const std::array<std::uint8_t, 16>&) {
      return ConnectionResult(c);
    };
    set_remote_connector(connector);
    auto anchor = load_current_anchor(*repo);
    EXPECT_TRUE(anchor.has_value());
    parent_branch = anchor->branch;
    // A first revision to branch from.
    auto first = new_empty_state();
    first->data.write()->set_revision_number(1);
    start = write(*first);
    if (!branch_metadata_exists(*repo, parent_branch)) {
      MetadataBytes m;
      EXPECT_TRUE(populate_branch_metadata(m, parent_branch, "main", "", "ann", 1, {}));
      EXPECT_TRUE(serialize_branch_metadata(*repo, parent_branch, m));
    }
    std::set<std::string> branch_groups{group_of(text_key_address("id", "feature").hash)};
    const auto digest = facilities::codec::blake3(
        {reinterpret_cast<const std::uint8_t*>("feature"), std::string_view("feature").size()});
    RepositoryId derived;
    std::memcpy(derived.data(), digest.data(), 16);
    for (const RepositoryId& b : {kNewBranch, parent_branch, derived}) {
      for (const char* key : {"branch-metadata", "branch-head", "branch-head-status",
                              "branch-head-history", "branch-last-sync"})
        branch_groups.insert(group_of(branch_key_address(key, repo->repository_id, b).hash));
    }
    for (std::uint8_t b = 1;; ++b) {
      repo->instance_id.bytes.fill(b);
      const std::set<std::string> anchors{group_of(current_key()), group_of(branch_key()),
                                          group_of(staged_key())};
      bool apart = anchors.size() == 3;
      for (const auto& g : anchors) apart = apart && !branch_groups.contains(g);
      if (apart) break;
    }
    EXPECT_TRUE(store_current_branch_anchor(*repo, parent_branch));
    EXPECT_TRUE(store_current_anchor(*repo, start));
  }
  ~DiskLinks() { set_remote_connector({}); }

  es::Hash current_key() const {
    return metadata_address_for_id("anchor-current", repo->instance_id);
  }
  es::Hash branch_key() const {
    return metadata_address_for_id("anchor-current-branch", repo->instance_id);
  }
  es::Hash staged_key() const {
    return metadata_address_for_id("anchor-staged", repo->instance_id);
  }

  // A state based on the current revision with the link "lib" into kLinked at 0x71 and a
  // revision metadata blob with a message; nothing registered in its link list yet.
  SharedState linked_state() {
    auto s = new_empty_state();
    lib = add_named(*s, *repo, "lib", link_node(hash_of(0x71), kLinked));
    MetadataBytes message;
    EXPECT_TRUE(metadata_set_text(message, "message", "staged work"));
    auto stored = write_metadata_blob(*repo, message);
    EXPECT_TRUE(stored.has_value());
    auto d = s->data.write();
    d->set_hash_at(StateData::kParentAt, start);
    d->set_hash_at(StateData::kMetadataAt, stored.value_or(es::Hash{}));
    return s;
  }
  void follow(const RevisionState& s, std::uint32_t node, const RepositoryId& follows) {
    ASSERT_TRUE(add_link_entry(s, *repo, link_record(kLinked, follows, hash_of(0x71), node)));
  }
  es::Hash write(const RevisionState& s) {
    state_mark_modified(s);
    auto written = write_revision_state(s, *repo);
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    return written.value_or(es::Hash{});
  }
  // The branch "feature" (kNewBranch) from the current revision, as a create asks for it.
  BranchResult<RepositoryId> update() {
    const BranchUpdateRequest q = feature_request(parent_branch, start);
    return with_execution_context(context(), [&] { return update_branch(*repo, q); });
  }
  std::shared_ptr<ExecutionContext> context() {
    auto c = events.context();
    c->write_identity_setting("tester");
    if (on_link_event) {
      c->emit = [this, inner = c->emit](std::string_view name, std::string_view payload) {
        inner(name, payload);
        if (name == kLinkBranchCreateEvent) on_link_event();
      };
    }
    return c;
  }
  // The mutable store closed and opened again, so every anchor is read from its file.
  void reopen_store() {
    ASSERT_TRUE(flush_stores(*repo));
    auto root = repo->mutable_store->root();
    auto options = repo->mutable_store->options();
    ASSERT_TRUE(root);
    repo->mutable_store.reset();
    auto opened = storage::LocalMutableStore::open(root->parent_path(), options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    repo->mutable_store = *opened;
  }
  fs::path store_base() const { return repo->mutable_store->root()->parent_path(); }
  // The branch each stored link record of the staged state follows, by node.
  std::map<std::uint32_t, RepositoryId> staged_follows() {
    std::map<std::uint32_t, RepositoryId> out;
    auto staged = load_staged_anchor(*repo);
    EXPECT_TRUE(staged && *staged);
    if (!staged || !*staged) return out;
    auto s = read_state_data(state_content_address(**staged), *repo);
    EXPECT_TRUE(s.has_value());
    if (!s) return out;
    auto links = read_link_list(**s, *repo);
    for (const auto& l : links.value_or(std::vector<LinkRecord>{}))
      out[LinkRecordFields::of(l).local_node] = LinkRecordFields::of(l).branch;
    return out;
  }

  std::uint32_t lib = 0;
  std::function<void()> on_link_event;
};

// A failure of the link step leaves the repository as it was: no record of the new branch,
// the anchors where they were and the staged state as stored; what happened on the linked
// server before the failure stays.
TEST(DiskLinkStep, FaultsOfTheLinkStep) {
  enum class Fault {
    CurrentAnchor,
    StagedAnchor,
    LinkList,
    Repin,
    NoMetadata,
    LostMetadata,
    Write,
    Connect
  };
  struct Row {
    const char* what;
    Fault fault;
    const char* error;      // empty: the update succeeds without its link step
    bool internal;          // the error is the update's own Internal one, not a callee's in context
    std::uint64_t creates;  // branch creations the linked server saw
  } rows[] = {
      {"current anchor unreadable", Fault::CurrentAnchor, "", false, 0},
      {"staged anchor unreadable", Fault::StagedAnchor, "", false, 0},
      {"link list unreadable", Fault::LinkList, "Failed to list links", false, 0},
      {"re-pin fails", Fault::Repin, "Failed to update link reference for link repository ", false,
       1},
      {"no revision metadata staged", Fault::NoMetadata, "Failed to deserialize revision metadata",
       true, 1},
      {"revision metadata lost", Fault::LostMetadata, "Failed to deserialize revision metadata",
       false, 1},
      {"store refuses the first revision", Fault::Write, "Failed to write revision metadata", false,
       1},
      {"linked repository unreachable", Fault::Connect, "Failed to connect to link repository ",
       false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DiskLinks w;
    auto staged = w.linked_state();
    if (row.fault == Fault::LinkList) {
      // The state names a link list the store does not hold.
      staged->data.write()->set_hash_at(StateData::kLinkListAt, hash_of(0x6C));
    } else {
      w.follow(*staged, w.lib, kFollowed);
    }
    if (row.fault == Fault::Repin) {
      // A second record of the same linked repository names a plain folder.
      StateNode folder;
      const auto docs = add_named(*staged, *w.repo, "docs", folder);
      w.follow(*staged, docs, kFollowed);
    }
    if (row.fault == Fault::Connect) {
      RemoteConnector refusing;
      refusing.connect_same_remote = [](const std::shared_ptr<RemoteConnection>&,
                                        const std::array<std::uint8_t, 16>&) {
        return ConnectionResult(std::unexpected(
            es::traced_error_from_message<es::RemoteConnectionError>("linked server unreachable")));
      };
      set_remote_connector(refusing);
    }
    if (row.fault == Fault::NoMetadata)
      staged->data.write()->set_hash_at(StateData::kMetadataAt, es::Hash{});
    if (row.fault == Fault::LostMetadata)
      staged->data.write()->set_hash_at(StateData::kMetadataAt, hash_of(0x6D));
    const es::Hash staged_hash = w.write(*staged);
    ASSERT_TRUE(store_staged_anchor(*w.repo, staged_hash));
    const auto follows_before = w.staged_follows();
    if (row.fault == Fault::LinkList) {
      ASSERT_FALSE(read_link_list(*staged, *w.repo));
    }

    BranchResult<RepositoryId> made;
    {
      std::optional<io::IoSeam> seam;
      if (row.fault == Fault::CurrentAnchor || row.fault == Fault::StagedAnchor) {
        w.reopen_store();
        seam.emplace();
        const std::string group =
            group_of(row.fault == Fault::CurrentAnchor ? w.current_key() : w.staged_key());
        seam->fail_when([root = w.repo->mutable_store->root()->generic_string(),
                         group](const io::IoCall& call) -> std::optional<int> {
          const std::string path = call.path.generic_string();
          if (call.op == io::IoOp::OpenRead && path.starts_with(root) &&
              path.find(group) != std::string::npos)
            return EIO;
          return std::nullopt;
        });
      }
      if (row.fault == Fault::Write) {
        // The store refuses every write once the linked server has the branch.
        seam.emplace();
        w.on_link_event = [&seam, base = w.store_base()] {
          seam->fail({io::IoOp::OpenWrite, base, ENOSPC});
          seam->fail({io::IoOp::Write, base, ENOSPC});
        };
      }
      made = w.update();
    }
    EXPECT_EQ(w.linked_server->calls(rf::FakeRevisionService::Op::BranchCreate), row.creates);

    if (!*row.error) {
      // The link step is skipped: the branch starts at its branch point.
      ASSERT_TRUE(made) << made.error().debug_string();
      EXPECT_EQ(load_branch_head(*w.repo, kNewBranch), w.start);
      auto created = w.events.payloads(kBranchCreateEvent);
      ASSERT_EQ(created.size(), 1u);
      EXPECT_EQ(json::parse(created[0])["isCommit"], false);
      EXPECT_EQ(json::parse(created[0])["latest"], hex_encode(w.start.bytes));
    } else {
      ASSERT_FALSE(made);
      const std::string seen = made.error().to_string() + " | " + made.error().debug_string();
      EXPECT_NE(seen.find(row.error), std::string::npos) << seen;
      if (row.fault == Fault::Repin || row.fault == Fault::Connect) {
        EXPECT_NE(seen.find(row.error + hex_encode(kLinked)), std::string::npos) << seen;
      }
      if (row.fault == Fault::Connect) {
        EXPECT_NE(seen.find("linked server unreachable"), std::string::npos) << seen;
      }
      if (row.internal) {
        EXPECT_EQ(made.error().kind(), es::Kind::Internal);
        EXPECT_EQ(made.error().to_string(), row.error);
      }
      EXPECT_FALSE(load_branch_value(*w.repo, "branch-head", kNewBranch));
      EXPECT_FALSE(branch_metadata_exists(*w.repo, kNewBranch));
      EXPECT_FALSE(resolve_branch_name(*w.repo, "feature"));
      EXPECT_TRUE(w.events.payloads(kBranchCreateEvent).empty());
    }
    auto anchor = load_current_anchor(*w.repo);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->revision, w.start);
    EXPECT_EQ(anchor->branch, w.parent_branch);
    EXPECT_EQ(load_staged_anchor(*w.repo).value_or(std::nullopt), staged_hash);
    EXPECT_EQ(w.staged_follows(), follows_before);

    if (row.fault == Fault::Write) {
      // Nothing half-written: with the store writable again the same update goes through,
      // reusing the branch the linked server now holds.
      w.on_link_event = nullptr;
      auto again = w.update();
      ASSERT_TRUE(again) << again.error().debug_string();
      EXPECT_EQ(w.linked_server->calls(rf::FakeRevisionService::Op::BranchCreate), 1u);
      auto head = load_branch_head(*w.repo, kNewBranch);
      ASSERT_TRUE(head);
      EXPECT_NE(*head, w.start);
      auto first = read_state_data(state_content_address(*head), *w.repo);
      ASSERT_TRUE(first) << first.error().to_string();
      auto links = read_link_list(**first, *w.repo);
      ASSERT_TRUE(links && links->size() == 1u);
      EXPECT_EQ(LinkRecordFields::of(links->front()).branch, kNewBranch);
    }
  }
}

// A create whose link step writes the branch's first revision moves the new branch's head to
// that revision, but then anchors the instance on the new branch at the revision it stood on
// (and stores the staged state it had back over the one the link step staged). The instance
// is thus behind its branch head, and the next commit is refused as if another instance had
// committed. Only a create whose links follow no branch leaves head and instance together.
TEST(DiskLinkStep, ACommitAfterACreateWhoseLinkStepWroteARevision) {
  struct Row {
    const char* what;
    bool staged_before;  // the instance had staged work (a new file) before the create
    bool follows;        // the link follows a branch, so the link step re-pins it
    bool advanced;       // the commit after the create meets BranchAdvanced
  } rows[] = {
      {"staged work, the link follows a branch", true, true, true},
      {"nothing staged, the link follows a branch", false, true, true},
      {"staged work, the link follows no branch", true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DiskLinks w;
    // The current revision holds the link.
    auto current = w.linked_state();
    w.follow(*current, w.lib, row.follows ? kFollowed : RepositoryId{});
    current->data.write()->set_revision_number(1);
    const es::Hash revision = w.write(*current);
    ASSERT_TRUE(store_current_anchor(*w.repo, revision));
    std::optional<es::Hash> staged_before;
    if (row.staged_before) {
      auto s = read_state_data(state_content_address(revision), *w.repo);
      ASSERT_TRUE(s) << s.error().to_string();
      {
        auto d = (*s)->data.write();
        d->set_hash_at(StateData::kParentAt, revision);
        d->set_revision_number(0);
      }
      const std::string content = "new file\n";
      w.tree.write("a.txt", content);
      StateNode file;
      file.flags = node_flags::File | node_flags::StagedAdd;
      file.mode = 1;
      file.size = content.size();
      add_named(**s, *w.repo, "a.txt", file);
      staged_before = w.write(**s);
      ASSERT_TRUE(store_staged_anchor(*w.repo, *staged_before));
    }

    auto created = with_execution_context(w.context(), [&] {
      return create_branch(w.repo, BranchCreateArgs{"feature", "art", hex_encode(kNewBranch)});
    });
    ASSERT_TRUE(created) << created.error().debug_string();
    auto head = load_branch_head(*w.repo, kNewBranch);
    ASSERT_TRUE(head);
    auto anchor = load_current_anchor(*w.repo);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->branch, kNewBranch);
    EXPECT_EQ(anchor->revision, revision);
    auto created_events = w.events.payloads(kBranchCreateEvent);
    ASSERT_EQ(created_events.size(), 1u);
    EXPECT_EQ(json::parse(created_events[0])["isCommit"], row.follows);
    EXPECT_EQ(json::parse(created_events[0])["latest"], hex_encode(head->bytes));
    const auto staged_after = load_staged_anchor(*w.repo).value_or(std::nullopt);
    if (row.follows) {
      EXPECT_NE(*head, revision);
      // The staged work put back, else the link step's revision left staged.
      EXPECT_EQ(staged_after, staged_before ? *staged_before : *head);
    } else {
      EXPECT_EQ(*head, revision);
      EXPECT_EQ(staged_after, staged_before);
    }

    // The commit reaches the server through nothing: it is a local one.
    install_commit_core_steps();
    auto local = std::make_shared<Repository>(*w.repo);
    local->connection = ConnectionSlot::none();
    CommitOptions options;
    options.message = "after the create";
    auto committed = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
      return commit_staged(options, local, CommitMetadataLists{}, commit_steps());
    });
    if (row.advanced) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().kind(), es::Kind::BranchAdvanced);
      EXPECT_EQ(load_branch_head(*w.repo, kNewBranch), *head);
      EXPECT_EQ(load_current_anchor(*w.repo)->revision, revision);
      EXPECT_EQ(load_staged_anchor(*w.repo).value_or(std::nullopt), staged_after);
    } else {
      ASSERT_TRUE(committed) << committed.error().debug_string();
      EXPECT_NE(*committed, revision);
      EXPECT_EQ(load_branch_head(*w.repo, kNewBranch), *committed);
      EXPECT_EQ(load_current_anchor(*w.repo)->revision, *committed);
    }
  }
}

}  // namespace
}  // namespace vorn::revision
