/*
 * Exercises create_branch against an in-memory repository and checks what it leaves behind: the
 * name entry, the branch metadata, the current and staged anchors, the captured events and the
 * log. A fixture seeds a small branch history, and its run() helper installs an execution context
 * around the call, so force and the user identity reach create_branch through that context. The
 * force tests pair the repository with a fake revision service and may replace the local and
 * remote delete steps, which outlive a single call and are reset after each test. A derived
 * fixture adds layers, which are separate repositories listed in a config file in a temporary
 * worktree, to check how a create spreads to them and where it stops.
 */
#include "vorn-revision/branch/create/branch_create.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/uuid.hpp"
#include "log_records.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_update.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_config.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
using facilities::text::hex_encode;
using nlohmann::json;
using revision_fakes::FakeRevisionService;
using test::hash_of;
using test::id_of;

class BranchCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = test::memory_repository();
    // The staged anchor is looked up under this instance id, as the test that reads the raw entry
    // shows, so it is fixed before anchors are stored.
    repo_->instance_id.bytes.fill(0x1E);
    // "main" holds the instance at revision 0x11; it came off "trunk" at revision 0x05.
    test::make_branch(*repo_, 0x0A, "trunk");
    MetadataBytes m;
    // One ancestor is enough to tell a copied stack from a fresh one: a branch made from "main"
    // should list (1, 0x11) first and then this inherited (0x0A, 0x05).
    const std::vector<BranchParent> stack{{id_of(0x0A), hash_of(0x05)}};
    ASSERT_TRUE(populate_branch_metadata(m, id_of(1), "main", "feature", "ann", 7, stack));
    ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(1), m));
    ASSERT_TRUE(store_name_to_id(*repo_, "main", id_of(1)));
    ASSERT_TRUE(store_current_branch_anchor(*repo_, id_of(1)));
    ASSERT_TRUE(store_current_anchor(*repo_, hash_of(0x11)));
  }
  // Installed steps outlive the test that set them, and one of them captures a local vector by
  // reference. Putting empty steps back keeps a later test from calling into a dead stack frame.
  void TearDown() override { set_branch_delete_steps({}); }

  // Each call starts a new event capture, so payload counts cover the latest run. Force travels in
  // the context's globals and not in the arguments, and the identity "dee" is what ends up as the
  // new branch's creator.
  BranchResult<void> run(BranchCreateArgs args, bool force = false) {
    events_ = std::make_unique<test::CapturedEvents>();
    auto context = events_->context();
    context->globals.force = force;
    context->write_identity_setting("dee");
    return with_execution_context(context, [&] { return create_branch(repo_, args); });
  }
  // If the anchor can't be loaded, this records a failure and returns the zero id instead of
  // dereferencing an empty result, so the caller's comparison still runs.
  RepositoryId current_branch() {
    auto anchor = load_current_anchor(*repo_);
    EXPECT_TRUE(anchor.has_value());
    return anchor ? anchor->branch : RepositoryId{};
  }

  std::shared_ptr<Repository> repo_;
  // Kept as a member because tests read the payloads after run() has returned.
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(BranchCreate, TheNewBranchStartsAtTheCurrentRevisionAndBecomesCurrent) {
  // A staged revision different from the current one shows that the create moves the branch but
  // leaves staged work alone.
  ASSERT_TRUE(store_staged_anchor(*repo_, hash_of(0x33)));
  auto made = run({"topic", "art", ""});
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  auto id = resolve_branch_name(*repo_, "topic");
  ASSERT_TRUE(id.has_value());
  // No id was passed, so one is generated, and generated ids are version 7 UUIDs.
  EXPECT_EQ(facilities::text::Uuid{*id}.version(), 7);
  EXPECT_EQ(current_branch(), *id);
  EXPECT_EQ(load_current_anchor(*repo_)->revision, hash_of(0x11));
  EXPECT_EQ(load_staged_anchor(*repo_).value(), hash_of(0x33));
  EXPECT_EQ(load_branch_head(*repo_, *id), hash_of(0x11));
  auto m = load_branch_metadata(*repo_, *id);
  ASSERT_TRUE(m.has_value());
  // The stack runs from the nearest parent outwards: the branch point on "main" is put in front of
  // the entries "main" already had.
  const auto stack = read_branch_parent(*m);
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0].branch, id_of(1));
  EXPECT_EQ(stack[0].point, hash_of(0x11));
  EXPECT_EQ(stack[1].branch, id_of(0x0A));
  EXPECT_EQ(stack[1].point, hash_of(0x05));
  // Both values belong to this create, the identity from run() and the second argument, and are
  // not copied from the "ann" and "feature" stored for "main".
  EXPECT_EQ(*metadata_get_text(*m, "creator"), "dee");
  EXPECT_EQ(*metadata_get_text(*m, "category"), "art");
  EXPECT_EQ(events_->payloads(kBranchCreateEvent).size(), 1u);
}

TEST_F(BranchCreate, WithoutAStagedStateNoStagedAnchorIsWritten) {
  ASSERT_TRUE(run({"topic", "", ""}).has_value());
  // The entry is read directly to tell two things apart: the outer result says the read worked,
  // the inner nullopt that there is no entry.
  auto staged = load_instance_entry(*repo_, "anchor-staged", repo_->instance_id);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(*staged, std::nullopt);
}

TEST_F(BranchCreate, OnlyA32DigitNonZeroIdIsTaken) {
  const std::string given = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string id;
    // One valid id in mixed case, then 31 digits, 32 characters ending in a non-hex "g", and all
    // zeros. An unusable id is no error: the create succeeds with a generated id in its place.
    bool kept;
  } cases[] = {{given, true},
               {given.substr(1), false},
               {given.substr(0, 31) + "g", false},
               {std::string(32, '0'), false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The repository is shared by all cases, so each needs its own name (b0 to b3); a repeated one
    // would fail as already taken.
    const std::string name = "b" + std::to_string(n++);
    ASSERT_TRUE(run({name, "", c.id}).has_value());
    auto id = resolve_branch_name(*repo_, name);
    ASSERT_TRUE(id.has_value());
    if (c.kept) {
      // The id is stored as bytes, so the upper-case digits of the input come back in lower case.
      EXPECT_EQ(hex_encode(*id), "0123456789abcdef0123456789abcdef");
    } else {
      EXPECT_NE(*id, RepositoryId{});
      EXPECT_EQ(facilities::text::Uuid{*id}.version(), 7);
    }
    // The run made its new branch current. Going back to "main" gives the next case the same
    // parent.
    ASSERT_TRUE(store_current_branch_anchor(*repo_, id_of(1)));
  }
}

TEST_F(BranchCreate, BeforeTheFirstCommitNothingIsWritten) {
  // A zero revision hash stands for an instance that has no commit yet.
  ASSERT_TRUE(store_current_anchor(*repo_, es::Hash{}));
  auto made = run({"topic", "", ""});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(),
            "Unable to create a branch without a previous revision, commit something first");
  EXPECT_FALSE(resolve_branch_name(*repo_, "topic").has_value());
  EXPECT_EQ(current_branch(), id_of(1));
}

TEST_F(BranchCreate, ATakenNameFailsWithoutForceAndLeavesTheInstance) {
  auto made = run({"trunk", "", ""});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), es::Kind::BranchAlreadyExists);
  EXPECT_EQ(made.error().to_string(), "Branch trunk already exists, use switch instead");
  EXPECT_EQ(current_branch(), id_of(1));
  // The name must still lead to the old id, so the refused create did not overwrite the entry.
  EXPECT_EQ(resolve_branch_name(*repo_, "trunk"), id_of(0x0A));
}

TEST_F(BranchCreate, ForceDeletesTheOldBranchLocallyAndOnTheServer) {
  auto service = std::make_shared<FakeRevisionService>();
  service->set_branch(id_of(0x0A), hash_of(0x05));
  repo_->connection =
      ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service));
  std::vector<RepositoryId> local_deletes;
  BranchDeleteSteps steps;
  // Mapping the name to the zero id frees it, which the create needs before it can take "trunk"
  // again. The recorded id shows which branch the step was asked to delete.
  steps.delete_local = [&](const Repository& r, const RepositoryId& b) -> BranchResult<void> {
    local_deletes.push_back(b);
    return store_name_to_id(r, "trunk", RepositoryId{});
  };
  steps.delete_remote = [](const RemoteConnection& c, const RepositoryId& repository,
                           const RepositoryId& b) -> BranchResult<void> {
    auto answer = transport::await_call(c.revision_service({})->branch_delete(b));
    (void)repository;
    if (!answer) return std::unexpected(es::BranchError::from_message("refused"));
    return {};
  };
  set_branch_delete_steps(steps);
  const std::string given(32, 'c');
  auto made = run({"trunk", "", given}, true);
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  // Both steps must receive the id of the branch being replaced, not the one requested for its
  // successor.
  EXPECT_EQ(local_deletes, std::vector<RepositoryId>{id_of(0x0A)});
  EXPECT_EQ(service->deleted_branches(), std::vector<transport::BranchKey>{id_of(0x0A)});
  EXPECT_EQ(hex_encode(*resolve_branch_name(*repo_, "trunk")), given);
  EXPECT_EQ(hex_encode(current_branch()), given);
}

TEST_F(BranchCreate, ForceGoesOnPastFailedDeletesAndLogsTheLocalOne) {
  test::LogRecords logs;
  auto service = std::make_shared<FakeRevisionService>();
  // The server knows the branch, but its next delete call is scripted to fail, so nothing is
  // recorded as deleted there.
  service->fail_next(FakeRevisionService::Op::BranchDelete, es::Kind::Disconnected);
  service->set_branch(id_of(0x0A), hash_of(0x05));
  repo_->connection =
      ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service));
  BranchDeleteSteps steps;
  steps.delete_remote = [](const RemoteConnection& c, const RepositoryId&,
                           const RepositoryId& b) -> BranchResult<void> {
    auto answer = transport::await_call(c.revision_service({})->branch_delete(b));
    if (!answer) return std::unexpected(es::BranchError::from_message("server refused"));
    return {};
  };
  set_branch_delete_steps(steps);
  // Without a local delete the name stays taken: the second attempt fails as the first.
  auto made = run({"trunk", "", ""}, true);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), es::Kind::BranchAlreadyExists);
  EXPECT_EQ(logs.with("Failed to delete existing local branch").size(), 1u);
  // The text of the remote step's own error must reach the log, since the error returned to the
  // caller only reports the taken name.
  EXPECT_EQ(logs.with("server refused").size(), 1u);
  EXPECT_TRUE(service->deleted_branches().empty());
  EXPECT_EQ(current_branch(), id_of(1));
}

TEST_F(BranchCreate, ForceArchivesTheOldBranchByDefault) {
  auto service = std::make_shared<FakeRevisionService>();
  // No steps are installed in this test, so the built-in deletes run. "old" is given metadata, a
  // name entry and a server record by hand.
  MetadataBytes m;
  const std::vector<BranchParent> stack{{id_of(1), hash_of(0x11)}};
  ASSERT_TRUE(populate_branch_metadata(m, id_of(0x0B), "old", "", "ann", 1, stack));
  ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(0x0B), m));
  ASSERT_TRUE(store_name_to_id(*repo_, "old", id_of(0x0B)));
  service->set_branch(id_of(0x0B), hash_of(0x11));
  repo_->connection =
      ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service));
  auto made = run({"old", "", ""}, true);
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  auto now = resolve_branch_name(*repo_, "old");
  ASSERT_TRUE(now.has_value());
  // The name survives but now leads to a newly generated id, while the server's deletion is
  // recorded under the old one.
  EXPECT_NE(*now, id_of(0x0B));
  EXPECT_EQ(current_branch(), *now);
  EXPECT_EQ(service->deleted_branches(), std::vector<transport::BranchKey>{id_of(0x0B)});
}

// The server's part of the replacement is best effort: without a remote, with a server that
// does not know the old branch, or with one that cannot be reached, the branch is still made
// anew and the old one archived here.
TEST_F(BranchCreate, ForceGoesOnWhateverTheServerAnswersToTheDelete) {
  struct Case {
    const char* name;
    bool connected;
    bool server_knows;
    std::optional<es::Kind> scripted;
  };
  const Case cases[] = {
      {"no remote", false, false, std::nullopt},
      {"server lacks the branch", true, false, std::nullopt},
      {"server unreachable", true, true, es::Kind::Disconnected},
  };
  for (std::uint8_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The cases share one repository, so ids run from 0x60 to 0x62 and names from old0 to old2 to
    // keep them apart.
    const RepositoryId old = id_of(static_cast<std::uint8_t>(0x60 + i));
    const std::string name = "old" + std::to_string(i);
    MetadataBytes m;
    const std::vector<BranchParent> stack{{id_of(1), hash_of(0x11)}};
    ASSERT_TRUE(populate_branch_metadata(m, old, name, "", "ann", 1, stack));
    ASSERT_TRUE(serialize_branch_metadata(*repo_, old, m));
    ASSERT_TRUE(store_name_to_id(*repo_, name, old));
    // The previous case left its own new branch current, while the metadata above names "main" as
    // the parent.
    ASSERT_TRUE(store_current_branch_anchor(*repo_, id_of(1)));
    // A current state held here: the link step reads it without asking the remote's storage.
    ASSERT_TRUE(store_current_anchor(*repo_, test::write_state(*repo_, {"f" + name})));
    auto service = std::make_shared<FakeRevisionService>();
    if (c.server_knows) service->set_branch(old, hash_of(0x11));
    if (c.scripted) service->fail_next(FakeRevisionService::Op::BranchDelete, *c.scripted);
    repo_->connection =
        c.connected
            ? ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service))
            : ConnectionSlot::none();
    auto made = run({name, "", ""}, true);
    ASSERT_TRUE(made.has_value()) << made.error().debug_string();
    auto now = resolve_branch_name(*repo_, name);
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(*now, old);
    EXPECT_EQ(current_branch(), *now);
    // The name has moved on, yet the old branch's metadata can still be loaded by id: it was
    // archived, not erased.
    EXPECT_TRUE(load_branch_value(*repo_, "branch-metadata", old).has_value());
    // A call counts even when it is answered with an error, so both connected cases expect one. No
    // case ends in a recorded deletion.
    EXPECT_EQ(service->calls(FakeRevisionService::Op::BranchDelete), c.connected ? 1u : 0u);
    EXPECT_TRUE(service->deleted_branches().empty());
  }
}

TEST_F(BranchCreate, AParentWithoutMetadataStopsTheCreate) {
  // No metadata exists for 0x44. The new branch's stack is built from its parent's, so the create
  // has to stop before the name is written.
  ASSERT_TRUE(store_current_branch_anchor(*repo_, id_of(0x44)));
  auto made = run({"topic", "", ""});
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().debug_string().find("loading parent branch metadata"), std::string::npos)
      << made.error().debug_string();
  EXPECT_FALSE(resolve_branch_name(*repo_, "topic").has_value());
}

// Layers: each a repository of its own on the same stores, at a revision whose metadata names
// the branch the layer is on.
class BranchCreateInLayers : public BranchCreate {
 protected:
  void SetUp() override {
    // Must come first, because it creates the repo_ that the next line changes.
    BranchCreate::SetUp();
    repo_->worktree = work_.path();
    // The stream in add_layer can create a file but not a missing directory.
    std::filesystem::create_directories(work_.path() / ".vorn");
  }
  // Layer `n`: repository id n*0x10, on branch n*0x10+1 named "on-n" at a revision.
  void add_layer(std::uint8_t n, const RepositoryId& on = {}) {
    const RepositoryId repository = id_of(n * 0x10);
    const RepositoryId branch = on == RepositoryId{} ? id_of(n * 0x10 + 1) : on;
    auto layer_repo = layer_repository_handle(*repo_, repository);
    test::make_branch(*layer_repo, n * 0x10 + 1, "on-" + std::to_string(n));
    MetadataBytes revision;
    ASSERT_TRUE(metadata_blob_set(revision, "branch", branch, 3));
    auto metadata = write_metadata_blob(*layer_repo, revision);
    ASSERT_TRUE(metadata.has_value());
    // The metadata blob is written first because the state refers to it by hash, and that link is
    // how a layer's current revision leads to its branch.
    const es::Hash state = test::write_state(*layer_repo, {"a.txt"}, 1, {}, {}, *metadata);
    Layer layer;
    layer.target_path = "layer" + std::to_string(n);
    layer.repository = repository;
    layer.current = state.bytes;
    config_.layers.push_back(layer);
    // The whole config is rewritten on each call, with the layers so far. The temporary stream
    // closes at the end of its statement, so the file is complete before run() reads it.
    auto text = serialize_layer_config(config_);
    ASSERT_TRUE(text.has_value());
    std::ofstream(layer_config_path(work_.path())) << *text;
  }
  std::optional<RepositoryId> in_layer(std::uint8_t n, const std::string& name) {
    // A new handle is opened for each lookup, so the answer comes from the stores shared with
    // repo_. Any failed lookup gives nullopt, not just an unknown name.
    auto id = resolve_branch_name(*layer_repository_handle(*repo_, id_of(n * 0x10)), name);
    if (!id) return std::nullopt;
    return *id;
  }

  testing_support::TempDir work_;
  LayerConfig config_;
};

TEST_F(BranchCreateInLayers, EveryLayerGetsTheBranchAtItsOwnRevision) {
  add_layer(1);
  add_layer(2);
  const std::string given(32, 'd');
  ASSERT_TRUE(run({"topic", "art", given}).has_value());
  for (std::uint8_t n : {1, 2}) {
    SCOPED_TRACE(n);
    auto id = in_layer(n, "topic");
    ASSERT_TRUE(id.has_value());
    // One id is used everywhere: the layers take the id given for the main repository instead of
    // generating their own.
    EXPECT_EQ(hex_encode(*id), given);
    auto layer_repo = layer_repository_handle(*repo_, id_of(n * 0x10));
    auto m = load_branch_metadata(*layer_repo, *id);
    ASSERT_TRUE(m.has_value());
    const auto stack = read_branch_parent(*m);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].branch, id_of(n * 0x10 + 1));
    // The branch point is the layer's own revision, not the main repository's 0x11. Indexing with
    // n - 1 relies on the layers having been added in the order 1, 2.
    EXPECT_EQ(stack[0].point.bytes, config_.layers[n - 1].current);
  }
  EXPECT_EQ(hex_encode(current_branch()), given);
}

TEST_F(BranchCreateInLayers, ALayerAlreadyOnTheBranchIsSkipped) {
  RepositoryId given{};
  given.fill(0xEE);
  // Layer 1's revision already names the id the new branch will get. The match is by id, since no
  // branch called "topic" exists in that layer.
  add_layer(1, given);
  add_layer(2);
  test::LogRecords logs;
  ASSERT_TRUE(run({"topic", "", hex_encode(given)}).has_value());
  EXPECT_FALSE(in_layer(1, "topic").has_value());
  EXPECT_EQ(in_layer(2, "topic"), given);
  EXPECT_EQ(logs.with("Layer for repository " + hex_encode(id_of(0x10)) +
                      " already on branch, not creating")
                .size(),
            1u);
  // Builds the expected list text from the config. Both layers appear, including the one that is
  // skipped, and an unset staged hash prints as 64 zeros.
  std::string layers;
  for (const Layer& l : config_.layers) {
    layers += std::string(layers.empty() ? "" : ", ") + "Layer { target_path: \"" + l.target_path +
              "\", source_path: \"\", repository: " + hex_encode(l.repository) +
              ", metadata: None, current: " + hex_encode(l.current) +
              ", staged: " + std::string(64, '0') + " }";
  }
  auto creating = logs.with("Creating branch topic for layers ");
  ASSERT_EQ(creating.size(), 1u);
  EXPECT_EQ(creating[0].message, "Creating branch topic for layers [" + layers + "]");
  EXPECT_EQ(creating[0].target, "vorn_revision::branch::create");
}

TEST_F(BranchCreateInLayers, ATakenNameInALayerStopsAtThatLayer) {
  add_layer(1);
  add_layer(2);
  add_layer(3);
  // Only the middle layer, repository 0x20, has the name already, which shows the order of work:
  // layer 1 is done and keeps its branch, layer 2 fails, and layer 3 is not reached.
  test::make_branch(*layer_repository_handle(*repo_, id_of(0x20)), 0x77, "topic");
  auto made = run({"topic", "", ""});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(), "Failed to create branch in layer, branch already exist");
  EXPECT_TRUE(in_layer(1, "topic").has_value());
  EXPECT_EQ(in_layer(2, "topic"), id_of(0x77));
  EXPECT_FALSE(in_layer(3, "topic").has_value());
  // The repository has the branch; the instance stays where it was.
  EXPECT_TRUE(resolve_branch_name(*repo_, "topic").has_value());
  // The current anchor moves only once the layers have succeeded, so a failure in one leaves the
  // instance on "main".
  EXPECT_EQ(current_branch(), id_of(1));
}

}  // namespace
}  // namespace vorn::revision
