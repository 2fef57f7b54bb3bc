/*
 * Checks branch archiving from the inside out: the local step that runs the refusal checks and
 * deletes the name entry, the server delete, the pass over a list of repositories, and the call by
 * name that adds layers and links. Repositories keep their records in memory, a fake service plays
 * the server, and events are captured through the execution context. Most tests then compare three
 * traces: whether the name still leads to the branch, which deletes the server carried out, and
 * which events were sent. Error codes and the parsing of layer and link selections are tested on
 * their own.
 */
#include "vorn-revision/branch/branch_archive.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/relay/error_event.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/state/state_write.hpp"

// Archiving a branch in one repository, on its server and in a list of repositories.
namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
using facilities::text::hex_encode;
using json = nlohmann::json;
using revision_fakes::FakeRevisionService;
using test::hash_of;
using test::id_of;

// A repository on in-memory stores with a write token of its own (tokens of one folder
// exclude each other, and these tests hold several repositories at once).
std::shared_ptr<Repository> writable_repository() {
  // The folders are static so that they outlive the repositories whose tokens lock them. A new
  // folder for each call gives a new lock key; with a shared one the second acquire would wait
  // without end for a token this same thread holds.
  static std::deque<testing_support::TempDir> lock_folders;
  lock_folders.emplace_back("archive-lock");
  auto r = test::memory_repository(false);
  r->write_token = repository_acquire_write_token(lock_folders.back().path());
  return r;
}

// A branch with a parent, as a create from another branch leaves it.
RepositoryId add_branch(const Repository& r, std::uint8_t b, const std::string& name,
                        bool with_parent = true, std::optional<std::uint8_t> protect = {}) {
  // Writes the metadata and the name entry, the two records an archive starts from. Without a
  // parent the stack stays empty, which makes the branch a root branch, and the archive refuses
  // that as a default branch.
  MetadataBytes m;
  std::vector<BranchParent> stack;
  if (with_parent) stack.push_back(BranchParent{id_of(0x01), hash_of(0x02)});
  EXPECT_TRUE(populate_branch_metadata(m, id_of(b), name, "feature", "ann", 1700000000000, stack));
  // Unset writes no "protect" entry at all, while 0 writes one with a false value. Tests can thus
  // tell an absent flag from one that is present and off.
  if (protect) {
    const std::uint8_t value = *protect;
    EXPECT_TRUE(metadata_blob_set(m, "protect", {&value, 1},
                                  static_cast<std::uint32_t>(MetadataValueType::Boolean)));
  }
  EXPECT_TRUE(serialize_branch_metadata(r, id_of(b), m));
  EXPECT_TRUE(store_name_to_id(r, name, id_of(b)));
  return id_of(b);
}

// Two steps are needed: the metadata is written, then its hash is recorded as the repository's
// current one. A test further down does the second step alone to get a recorded hash with nothing
// behind it.
void record_default_branch(const Repository& r, const RepositoryId& branch) {
  RepositoryMetadata meta;
  meta.name = "repo";
  meta.default_branch = branch;
  meta.default_branch_name = "main";
  auto hash = write_repository_metadata(r, meta);
  ASSERT_TRUE(hash) << hash.error().to_string();
  ASSERT_TRUE(store_repository_metadata_hash(r, *hash));
}

// False covers both a name that does not resolve and one that resolves to another branch.
bool name_leads_to(const Repository& r, const std::string& name, const RepositoryId& id) {
  auto got = resolve_branch_name(r, name);
  return got && *got == id;
}

std::string message_of(const LocalArchive& a) {
  return a.result ? std::string("ok") : a.result.error().to_string();
}

TEST(BranchArchiveLocal, RefusalsInTheirOrderLeaveTheNameInPlace) {
  struct Case {
    const char* what;
    // Sets up a fresh repository and returns the id to archive, which need not have any records.
    std::function<RepositoryId(Repository&)> arrange;
    std::string expected;  // "$id" stands for the branch id's hex text
    // True when one of the checks forbids the archive, false when there is simply nothing to
    // archive. Callers use the difference: a refused branch keeps its server copy, a branch
    // unknown here does not.
    bool refused;
  };
  const std::vector<Case> cases = {
      {"current and protected: current first",
       [](Repository& r) {
         auto id = add_branch(r, 0x20, "feat", true, 1);
         EXPECT_TRUE(store_current_branch_anchor(r, id));
         return id;
       },
       "Cannot delete the current branch: $id", true},
      {"protected with value 1", [](Repository& r) { return add_branch(r, 0x21, "keep", true, 1); },
       "Unable to delete a protected branch: keep", true},
      {"default branch by repository metadata",
       [](Repository& r) {
         auto id = add_branch(r, 0x22, "main");
         record_default_branch(r, id);
         return id;
       },
       "Unable to delete default branch: main", true},
      {"root branch although another is the default",
       [](Repository& r) {
         // The recorded default is another branch, 0x99, so the refusal can come only from the
         // missing parent.
         auto id = add_branch(r, 0x23, "root", false);
         record_default_branch(r, id_of(0x99));
         return id;
       },
       "Unable to delete default branch: root", true},
      {"no local metadata", [](Repository&) { return id_of(0x24); }, "branch not found: $id",
       false},
      {"name taken over by another branch",
       [](Repository& r) {
         // The metadata of 0x25 still says "reused", but the entry now leads to 0x26. Deleting by
         // name alone would take the name from the other branch.
         auto id = add_branch(r, 0x25, "reused");
         EXPECT_TRUE(store_name_to_id(r, "reused", id_of(0x26)));
         return id;
       },
       "branch not found: reused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new repository for each case keeps a current anchor or default record from an earlier case
    // out of the later checks.
    auto r = writable_repository();
    const RepositoryId id = c.arrange(*r);
    test::CapturedEvents events;
    auto outcome =
        with_execution_context(events.context(), [&] { return archive_branch_local(*r, id); });
    std::string expected = c.expected;
    // The id is known only after `arrange` has run, so its hex text is put in here in place of the
    // 3 characters of "$id".
    if (auto at = expected.find("$id"); at != std::string::npos) {
      expected.replace(at, 3, hex_encode(id));
    }
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().to_string(), expected);
    EXPECT_EQ(outcome.refused, c.refused);
    // The local step hands its error back without sending an event; reporting is left to the
    // callers tested below.
    EXPECT_TRUE(events.names().empty());
  }
  // The name entries of the refused branches survive.
  auto r = writable_repository();
  // The table checks results but not names, so the protected case is run once more to look at its
  // name entry.
  auto id = add_branch(*r, 0x21, "keep", true, 1);
  EXPECT_FALSE(archive_branch_local(*r, id).result);
  EXPECT_TRUE(name_leads_to(*r, "keep", id));
}

TEST(BranchArchiveLocal, ArchivingDeletesOnlyTheNameAndReportsIt) {
  auto r = writable_repository();
  const auto id = add_branch(*r, 0x30, "Feature", true, 0);  // "protect" 0 is not protected
  // The branch has no head yet, so the previous value is the default hash. The new head is there
  // to show below that archiving leaves it alone.
  ASSERT_TRUE(write_branch_head(*r, id, es::Hash{}, hash_of(0x31), true));
  test::CapturedEvents events;
  auto outcome =
      with_execution_context(events.context(), [&] { return archive_branch_local(*r, id); });
  ASSERT_TRUE(outcome.result) << message_of(outcome);
  EXPECT_FALSE(outcome.refused);
  // The record reads as absent by every spelling of the name; metadata and head remain.
  auto gone = resolve_branch_name(*r, "feature");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "branch not found: feature");
  EXPECT_TRUE(branch_metadata_exists(*r, id));
  auto head = load_branch_head(*r, id);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, hash_of(0x31));
  ASSERT_EQ(events.names(), std::vector<std::string>{"branchArchive"});
  // The event carries the name as the metadata spells it, not the lower-case form looked up above.
  EXPECT_EQ(json::parse(events.payloads("branchArchive")[0]), json({{"name", "Feature"}}));
  // A second archive finds no name any more.
  auto again = archive_branch_local(*r, id);
  // The metadata is still there, so this attempt gets as far as the name entry. That is why the
  // error gives "Feature" and not the hex id, as it does for a branch without metadata.
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().to_string(), "branch not found: Feature");

  // Handles reached through a link or as a layer archive without the event.
  for (bool link : {true, false}) {
    // Two rounds, a link that is no layer and then a layer that is no link, so each flag is shown
    // to silence the event by itself.
    auto other = writable_repository();
    other->link = link;
    other->layer = !link;
    const auto b = add_branch(*other, 0x32, "side");
    test::CapturedEvents quiet;
    auto done =
        with_execution_context(quiet.context(), [&] { return archive_branch_local(*other, b); });
    EXPECT_TRUE(done.result) << message_of(done);
    EXPECT_TRUE(quiet.names().empty());
    EXPECT_FALSE(resolve_branch_name(*other, "side"));
  }

  // Without write access the name stays.
  auto read_only = writable_repository();
  const auto b = add_branch(*read_only, 0x33, "ro");
  // Dropping the token is what takes write access away. The branch itself could be archived, and
  // `refused` stays false since no check on the branch forbade it.
  read_only->write_token.reset();
  auto refused = archive_branch_local(*read_only, b);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().to_string(), "Operation requires write access");
  EXPECT_FALSE(refused.refused);
  EXPECT_TRUE(name_leads_to(*read_only, "ro", b));
}

// A record the checks need that exists but cannot be read refuses the archive: the branch
// might be the current, a protected or the default one.
TEST(BranchArchiveLocal, UnreadableRecordsOfTheChecksRefuse) {
  {
    // The older anchor file is there but cannot be read.
    testing_support::TempDir tree;
    auto r = writable_repository();
    r->worktree = tree.path();
    // The file has content and would open normally; the fault below makes the difference between
    // an unreadable and an absent anchor.
    tree.write(".vorn/current", std::string(48, '\x07'));
    const auto id = add_branch(*r, 0x40, "anchored");
    io::IoSeam seam;
    // Limited to reads of files named `current`, so a failure of the archive can be traced to the
    // anchor and not to another record.
    seam.fail_when([](const io::IoCall& call) -> std::optional<int> {
      if (call.op == io::IoOp::OpenRead && call.path.filename() == "current") return EIO;
      return std::nullopt;
    });
    auto outcome = archive_branch_local(*r, id);
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.refused);
    EXPECT_NE(
        outcome.result.error().debug_string().find("Failed to deserialize current revision anchor"),
        std::string::npos)
        << outcome.result.error().debug_string();
    EXPECT_TRUE(name_leads_to(*r, "anchored", id));
  }
  {
    // No anchor file at all is no anchor: the archive goes on.
    testing_support::TempDir tree;
    auto r = writable_repository();
    r->worktree = tree.path();
    // The same arrangement as above without the file, which shows that the refusal came from the
    // failed read and not from the worktree being set.
    const auto id = add_branch(*r, 0x41, "free");
    EXPECT_TRUE(archive_branch_local(*r, id).result);
  }
  {
    // The repository metadata is recorded but its record is missing.
    auto r = writable_repository();
    const auto id = add_branch(*r, 0x42, "meta");
    // Records a hash without writing metadata for it. A repository with no recorded hash passes
    // this check, as the tests above show; one whose record leads nowhere does not.
    ASSERT_TRUE(store_repository_metadata_hash(*r, hash_of(0x77)));
    auto outcome = archive_branch_local(*r, id);
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.refused) << message_of(outcome);
    EXPECT_TRUE(name_leads_to(*r, "meta", id));
  }
  {
    // The branch's metadata record names a blob that is not stored.
    auto r = writable_repository();
    // Unlike the "no local metadata" case, the branch does have a record here, so its protection
    // is unknown and the result is a refusal instead of a plain not-found.
    ASSERT_TRUE(store_branch_value(*r, "branch-metadata", id_of(0x43), hash_of(0x78)));
    ASSERT_TRUE(store_name_to_id(*r, "lost", id_of(0x43)));
    auto outcome = archive_branch_local(*r, id_of(0x43));
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.refused) << message_of(outcome);
    EXPECT_TRUE(name_leads_to(*r, "lost", id_of(0x43)));
  }
}

TEST(BranchArchiveRemote, SuccessNotFoundAndUnavailableServer) {
  auto service = std::make_shared<FakeRevisionService>();
  test::ScriptedConnection connection(service);
  const RepositoryId repository = id_of(0x50);
  // The fake knows this one branch, so the first delete succeeds and repeating it gives the
  // not-found answer.
  service->set_branch(id_of(0x51), hash_of(0x52));

  EXPECT_TRUE(archive_branch_remote(connection, repository, id_of(0x51)));
  EXPECT_EQ(service->deleted_branches(), std::vector<RepositoryId>{id_of(0x51)});

  auto missing = archive_branch_remote(connection, repository, id_of(0x51));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), es::Kind::BranchNotFound);
  // The short text names the branch alone; the step that failed shows up in debug_string.
  EXPECT_EQ(missing.error().to_string(), "branch not found: " + hex_encode(id_of(0x51)));
  EXPECT_NE(missing.error().debug_string().find("branch missing on remote"), std::string::npos);

  // The fake does not know 0x53 either, yet the kind is Disconnected: the scripted failure is
  // answered before the branch is looked up.
  service->fail_next(FakeRevisionService::Op::BranchDelete, es::Kind::Disconnected);
  auto down = archive_branch_remote(connection, repository, id_of(0x53));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), es::Kind::Disconnected);
  EXPECT_NE(down.error().debug_string().find("Failed to delete branch on remote"),
            std::string::npos);

  // Leaves revision_service to the base class, so there is a connection but no service to send the
  // delete to.
  class NoService final : public RemoteConnection {
   public:
    std::string remote_url() const override { return "vorn://remote.test"; }
    std::string identity() const override { return ""; }
  } none;
  auto unserved = archive_branch_remote(none, repository, id_of(0x51));
  ASSERT_FALSE(unserved);
  EXPECT_NE(unserved.error().debug_string().find("Failed to connect to remote revision service"),
            std::string::npos);
}

TEST(BranchArchiveEvents, CodesByKind) {
  // Several kinds share a code, such as BranchNotFound and NodeNotFound with 101, so the code
  // alone does not identify the kind. The value ~0u appears in the JSON below as 4294967295, which
  // is why a reader must take it as unsigned.
  const std::vector<std::pair<es::Kind, std::uint32_t>> table = {
      {es::Kind::BranchNotFound, 101},
      {es::Kind::BranchAlreadyExists, 102},
      {es::Kind::DeleteProtected, ~0u},
      {es::Kind::DeleteCurrent, ~0u},
      {es::Kind::DeleteDefault, ~0u},
      {es::Kind::Divergent, 1},
      {es::Kind::MaxHistorySearchDepth, ~0u},
      {es::Kind::NodeNotFound, 101},
      {es::Kind::LinkNotFound, 101},
      {es::Kind::NotFound, 101},
      {es::Kind::FileNotFound, 3},
      {es::Kind::RevisionNotFound, 101},
      {es::Kind::LayerNotFound, 101},
      {es::Kind::WriteRequired, ~0u},
      {es::Kind::Oversized, 26},
      {es::Kind::InvalidPath, 1},
      {es::Kind::InvalidArguments, 1},
      {es::Kind::InvalidNodeHierarchy, ~0u},
      {es::Kind::AddressNotFound, 2},
      {es::Kind::PayloadNotFound, 4},
      {es::Kind::Disconnected, 103},
      {es::Kind::SlowDown, 5},
      {es::Kind::Maintenance, ~0u},
      {es::Kind::NotALayer, ~0u},
      {es::Kind::Internal, ~0u},
  };
  for (const auto& [kind, code] : table) {
    EXPECT_EQ(error_event_code(kind), code) << es::kind_name(kind);
  }

  // The event carries the code and the text; the text is logged past the level filter.
  test::LogRecords logs;
  base::set_max_log_level(base::kLogOff);
  test::CapturedEvents events;
  with_execution_context(events.context(), [] {
    report_error_event(es::BranchError::make(es::kinds::DeleteProtected{"keep"}));
    report_error_event(es::BranchError::make(es::kinds::BranchNotFound{"gone"}));
  });
  const auto payloads = events.payloads("error");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(json::parse(payloads[0]),
            json({{"errorType", 4294967295u},
                  {"errorInner", "Unable to delete a protected branch: keep"}}));
  EXPECT_EQ(json::parse(payloads[1]),
            json({{"errorType", 101}, {"errorInner", "branch not found: gone"}}));
  const auto logged = logs.with("Unable to delete a protected branch: keep");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "vorn_revision::relay");
  // Outside a call nothing is sent and nothing fails.
  report_error_event(es::BranchError::make(es::kinds::BranchNotFound{"outside"}));
}

// Runs the pass over a list of repositories. Handles with a remote share one fake service, so a
// branch deleted for one repository is already gone when the next one asks. Each handle is a
// layer, which keeps archive events out and leaves errors as the events to look for.
class ArchiveInRepositories : public ::testing::Test {
 protected:
  std::shared_ptr<Repository> layer(std::uint8_t id_byte, bool with_remote) {
    auto r = writable_repository();
    r->repository_id = id_of(id_byte);
    r->layer = true;
    if (with_remote) {
      r->connection =
          ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service_));
    }
    return r;
  }
  // The local flag is read from the execution context and not from an argument, so it is set there
  // before the call.
  void run(const std::vector<SharedRepository>& list, bool local) {
    auto context = events_.context();
    context->globals.local = local ? 1 : 0;
    with_execution_context(context, [&] { archive_branch_in_repositories(list, branch_); });
  }

  std::shared_ptr<FakeRevisionService> service_ = std::make_shared<FakeRevisionService>();
  test::CapturedEvents events_;
  RepositoryId branch_ = id_of(0x60);
};

TEST_F(ArchiveInRepositories, EveryRepositoryIsVisitedAndOnlyRealFailuresAreEvents) {
  service_->set_branch(branch_, hash_of(0x61));
  // Four repositories, four outcomes: both copies go, a refusal keeps both, only the server is
  // asked to delete, only the local name goes. The refused one comes second to show that the pass
  // goes on after an error.
  auto archivable = layer(0x71, true);
  add_branch(*archivable, 0x60, "topic");
  auto protected_one = layer(0x72, true);
  add_branch(*protected_one, 0x60, "topic", true, 1);
  auto server_only = layer(0x73, true);  // no local records: silent, the server copy goes
  auto offline = layer(0x74, false);
  add_branch(*offline, 0x60, "topic");
  test::LogRecords logs;
  run({archivable, protected_one, server_only, offline}, false);

  EXPECT_FALSE(resolve_branch_name(*archivable, "topic"));
  // Only the refused repository still resolves the name; the offline one lost it without a server
  // being involved.
  EXPECT_TRUE(name_leads_to(*protected_one, "topic", branch_));
  EXPECT_FALSE(resolve_branch_name(*offline, "topic"));
  // One error event, for the protected branch; the layers send no archive event.
  ASSERT_EQ(events_.names(), std::vector<std::string>{"error"});
  EXPECT_EQ(json::parse(events_.payloads("error")[0]),
            json({{"errorType", 4294967295u},
                  {"errorInner", "Unable to delete a protected branch: topic"}}));
  // Three server deletes asked for: the protected repository's is left out; the branch was
  // gone after the first, so the third answer (not found) is silent.
  EXPECT_EQ(service_->deleted_branches(), std::vector<RepositoryId>{branch_});
  // The attempt is logged before its outcome matters, so the refused repository and the one
  // without a remote are counted too.
  EXPECT_EQ(logs.with("Attempt archive of branch in ").size(), 4u);
  EXPECT_EQ(logs.with("Attempt archive of branch in " + hex_encode(id_of(0x73))).size(), 1u);
}

TEST_F(ArchiveInRepositories, ServerFailuresAreEventsAndLocalCallsSendNothing) {
  service_->set_branch(branch_, hash_of(0x61));
  auto a = layer(0x81, true);
  add_branch(*a, 0x60, "topic");
  // The handle has a working connection and the server knows the branch, so the empty delete list
  // below is due to the local flag.
  run({a}, true);
  EXPECT_FALSE(resolve_branch_name(*a, "topic"));
  EXPECT_TRUE(service_->deleted_branches().empty());
  EXPECT_TRUE(events_.names().empty());

  service_->fail_next(FakeRevisionService::Op::BranchDelete, es::Kind::Disconnected);
  // This repository has no record of the branch, and a local not-found is silent. The single event
  // below is therefore the server's failure, with the code 103 that the table gives for
  // Disconnected.
  auto b = layer(0x82, true);
  run({b}, false);
  const auto errors = events_.payloads("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(json::parse(errors[0])["errorType"], 103);
}

TEST(BranchArchiveCall, SelectionsFromTextAndFlag) {
  using K = RepositorySelection::Kind;
  // The first two arguments are the text and the flag; the last two are the argument names used in
  // the message.
  EXPECT_EQ(*parse_repository_selection("", 0, "layer", "include_layers"),
            (RepositorySelection{K::None, {}}));
  EXPECT_EQ(*parse_repository_selection("", 1, "layer", "include_layers"),
            (RepositorySelection{K::All, {}}));
  EXPECT_EQ(*parse_repository_selection("art/ui", 0, "layer", "include_layers"),
            (RepositorySelection{K::Named, "art/ui"}));
  // A flag of 2 counts as set, like any value but 0. Text and flag together are an error, neither
  // takes precedence.
  auto both = parse_repository_selection("lib", 2, "link", "include_links");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(),
            "invalid arguments: link and include_links cannot both be set");
}

// A repository with a remote, two layers ("art", "audio") and the branch "topic" in all three.
class BranchArchiveCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests also call SetUp in the middle to start over, so whatever a run leaves behind is
    // reset here. The temp folder is kept, and the layer configuration in it is written again.
    events_.events.clear();
    layers_.clear();
    service_ = std::make_shared<FakeRevisionService>();
    root_ = writable_repository();
    root_->worktree = tree_.path();
    root_->connection =
        ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service_));
    LayerConfig config;
    // Each layer goes into the configuration and also gets a handle derived from the root under
    // its own id. The handles let the tests see each layer's name entry separately from the
    // root's.
    for (auto [path, id] : {std::pair{"art", 0x91}, std::pair{"audio", 0x92}}) {
      Layer layer;
      layer.target_path = path;
      layer.source_path = path;
      layer.repository = id_of(static_cast<std::uint8_t>(id));
      config.layers.push_back(layer);
      layers_.push_back(layer_repository_handle(*root_, layer.repository));
    }
    auto text = serialize_layer_config(config);
    ASSERT_TRUE(text);
    std::filesystem::create_directories(layer_config_path(tree_.path()).parent_path());
    // The path is made relative because write() takes one below the temp folder, while
    // layer_config_path starts at the worktree.
    tree_.write(std::filesystem::relative(layer_config_path(tree_.path()), tree_.path()).string(),
                *text);
    add_branch(*root_, 0x60, "topic");
    for (auto& layer : layers_) add_branch(*layer, 0x60, "topic");
    service_->set_branch(id_of(0x60), hash_of(0x61));
  }
  // The request's fields are the branch name, the layer, the flag for all layers, the link and the
  // flag for all links, in this order: {"topic", "audio", 0, "", 0} archives in the repository and
  // in the layer "audio".
  BranchResult<void> run(BranchArchiveRequest request, bool local = false) {
    auto context = events_.context();
    context->globals.local = local ? 1 : 0;
    return with_execution_context(context, [&] { return archive_branch_by_name(root_, request); });
  }
  // The current state links repository 0x93 at "lib" with a record of `flags`.
  void link_current_state(std::uint32_t flags) {
    const RepositoryId linked_id = id_of(0x93);
    test::StateRow link;
    link.path = "lib";
    link.kind = test::RowKind::Link;
    link.link_repository = linked_id;
    auto state = test::build_state(*root_, {link});
    ASSERT_TRUE(state) << state.error().to_string();
    // The link record has to name the node that the link occupies in the state, so the path is
    // resolved before the record is added.
    auto node = resolve_state_path("lib", **state, *root_);
    ASSERT_TRUE(node);
    LinkRecordFields record;
    record.link_id = linked_id;
    record.local_node = node->node;
    record.flags = flags;
    ASSERT_TRUE(add_link_entry(**state, *root_, record));
    // The link entry was added after the state was built, so the state is marked as modified
    // before it is written.
    state_mark_modified(**state);
    auto written = write_revision_state(**state, *root_);
    ASSERT_TRUE(written) << written.error().to_string();
    // The listing of links starts from the current revision, so the state written above becomes
    // that.
    ASSERT_TRUE(store_current_anchor(*root_, *written));
    // The current branch must be another one than 0x60, or the archive of "topic" would be refused
    // before it reached the links.
    ASSERT_TRUE(store_current_branch_anchor(*root_, id_of(0x05)));
  }
  // In the order repository, "art", "audio"; false means that the name was archived there.
  std::vector<bool> names_left() {
    return {name_leads_to(*root_, "topic", id_of(0x60)),
            name_leads_to(*layers_[0], "topic", id_of(0x60)),
            name_leads_to(*layers_[1], "topic", id_of(0x60))};
  }

  testing_support::TempDir tree_;
  std::shared_ptr<Repository> root_;
  std::vector<SharedRepository> layers_;
  std::shared_ptr<FakeRevisionService> service_ = std::make_shared<FakeRevisionService>();
  test::CapturedEvents events_;
};

TEST_F(BranchArchiveCallTest, LayerSelectionsVisitAllOneOrRefuse) {
  {
    auto done = run({"topic", "", 1, "", 0});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(names_left(), (std::vector<bool>{false, false, false}));
    // The list holds deletes that were carried out. The branch exists once on the fake, so one
    // entry is right however many repositories were visited.
    EXPECT_EQ(service_->deleted_branches(), std::vector<RepositoryId>{id_of(0x60)});
    EXPECT_EQ(events_.names(), std::vector<std::string>{"branchArchive"});
  }
  SetUp();
  {
    auto done = run({"topic", "audio", 0, "", 0});
    ASSERT_TRUE(done) << done.error().to_string();
    // "art" keeps its name: naming one layer leaves the others alone, while the repository itself
    // is archived in any case.
    EXPECT_EQ(names_left(), (std::vector<bool>{false, true, false}));
  }
  SetUp();
  {
    auto both = run({"topic", "art", 1, "", 0});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().to_string(),
              "invalid arguments: layer and include_layers cannot both be set");
    // The contradiction is found before any work is done, so neither the names nor the server copy
    // change.
    EXPECT_EQ(names_left(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(service_->deleted_branches().empty());
  }
  SetUp();
  {
    // No such layer: the call fails after the branch went locally and on the server.
    auto none = run({"topic", "music", 0, "", 0});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Path is not a layer: music");
    EXPECT_EQ(names_left(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(service_->deleted_branches(), std::vector<RepositoryId>{id_of(0x60)});
  }
}

TEST_F(BranchArchiveCallTest, CurrentAndProtectedBranchesStayEverywhere) {
  {
    ASSERT_TRUE(store_current_branch_anchor(*root_, id_of(0x60)));
    test::LogRecords logs;
    // A current branch stops the whole call: the layers keep their names although all of them were
    // selected. The protected branch below stops only the repository's own part.
    auto refused = run({"topic", "", 1, "", 0});
    ASSERT_FALSE(refused);
    // The call's error says no more than not found; the real reason is sent as the error event
    // checked below.
    EXPECT_EQ(refused.error().to_string(), "branch not found: " + hex_encode(id_of(0x60)));
    EXPECT_EQ(names_left(), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(service_->deleted_branches().empty());
    ASSERT_EQ(events_.names(), std::vector<std::string>{"error"});
    EXPECT_EQ(json::parse(events_.payloads("error")[0])["errorInner"],
              "Cannot delete the current branch: " + hex_encode(id_of(0x60)));
    EXPECT_EQ(logs.with("Cannot archive the current branch").size(), 1u);
  }
  SetUp();
  {
    // A protected branch keeps its server copy too; the layers still archive theirs.
    add_branch(*root_, 0x60, "topic", true, 1);
    // Adding the branch again above replaced its metadata with one that has "protect" set; the
    // layers' records are unprotected.
    auto refused = run({"topic", "", 1, "", 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "branch not found: " + hex_encode(id_of(0x60)));
    // The first entry is the repository, kept by the protection; the layers were archived before
    // the call returned its error.
    EXPECT_EQ(names_left(), (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(service_->deleted_branches().empty());
    ASSERT_EQ(events_.names(), std::vector<std::string>{"error"});
    EXPECT_EQ(json::parse(events_.payloads("error")[0])["errorInner"],
              "Unable to delete a protected branch: topic");
  }
}

TEST_F(BranchArchiveCallTest, RemoteOutcomes) {
  {
    // No remote: an information line, no event, success.
    root_->connection = ConnectionSlot::none();
    test::LogRecords logs;
    auto done = run({"topic", "", 0, "", 0});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(logs.with("No remote branch to archive: No remote configured").size(), 1u);
    EXPECT_EQ(events_.names(), std::vector<std::string>{"branchArchive"});
  }
  SetUp();
  {
    // A local call sends no request for the repository or its layers.
    auto done = run({"topic", "", 1, "", 0}, true);
    ASSERT_TRUE(done) << done.error().to_string();
    // Counts requests and not completed deletes, so it would also show one that the server had
    // answered with not found.
    EXPECT_EQ(service_->calls(FakeRevisionService::Op::BranchDelete), 0u);
    EXPECT_EQ(names_left(), (std::vector<bool>{false, false, false}));
  }
  SetUp();
  {
    // A server failure is the call's error; one the server does not know is not.
    service_->fail_next(FakeRevisionService::Op::BranchDelete, es::Kind::Disconnected);
    auto down = run({"topic", "", 0, "", 0});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind(), es::Kind::Disconnected);
  }
  SetUp();
  {
    // A new fake that knows no branches takes the place of the one SetUp filled, so the delete is
    // answered with not found, and the call still succeeds.
    service_ = std::make_shared<FakeRevisionService>();
    root_->connection =
        ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service_));
    auto done = run({"topic", "", 0, "", 0});
    ASSERT_TRUE(done) << done.error().to_string();
  }
  SetUp();
  {
    // Both flags are set to show that a name which does not resolve ends the call before the
    // layers or links are visited.
    auto unknown = run({"nothing", "", 1, "", 1});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), es::Kind::BranchNotFound);
    EXPECT_EQ(names_left(), (std::vector<bool>{true, true, true}));
  }
}

TEST_F(BranchArchiveCallTest, EveryLinkedRepositoryThroughTheListing) {
  // The branch is added to the linked repository through its own handle, before a state links to
  // it; the id must be the 0x93 that link_current_state uses.
  const auto linked = linked_repository_handle(*root_, id_of(0x93));
  add_branch(*linked, 0x60, "topic");
  link_current_state(0);
  auto done = run({"topic", "", 0, "", 1});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(name_leads_to(*linked, "topic", id_of(0x60)));
  EXPECT_FALSE(name_leads_to(*root_, "topic", id_of(0x60)));

  // A link that does not follow the parent's branches is not listed.
  SetUp();
  // SetUp replaced the root and its stores, so the handle has to be derived anew; the earlier one
  // belongs to the old root.
  const auto kept = linked_repository_handle(*root_, id_of(0x93));
  add_branch(*kept, 0x60, "topic");
  // Flags of 1 mark a link that keeps to its own branches. Leaving it out is no error for the
  // listing, whereas naming such a link outright is one, as a later test shows.
  link_current_state(1);
  auto skipped = run({"topic", "", 0, "", 1});
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_TRUE(name_leads_to(*kept, "topic", id_of(0x60)));
}

TEST_F(BranchArchiveCallTest, AStateThatCannotBeLoadedFailsTheLinkStepUnderBothContexts) {
  // No state is stored under this hash, so the anchor can be read but the state it names cannot.
  es::Hash missing;
  missing.bytes.fill(0x5e);
  ASSERT_TRUE(store_current_anchor(*root_, missing));
  auto failed = run({"topic", "", 0, "", 1});
  ASSERT_FALSE(failed.has_value());
  std::vector<std::string> contexts;
  // Locations without a context are left out, so the list holds just the texts, with the outermost
  // one last.
  for (const auto& at : failed.error().trace().locations())
    if (at.context) contexts.emplace_back(at.context.view());
  // Has to be an ASSERT: with fewer than two entries the unsigned size() - 2 below would wrap
  // around and index out of range.
  ASSERT_GE(contexts.size(), 2u);
  EXPECT_EQ(contexts[contexts.size() - 2], "Failed deserializing state");
  EXPECT_EQ(contexts.back(), "Failed to list links");
}

TEST_F(BranchArchiveCallTest, ANamedLinkMustFollowTheParentsBranches) {
  // The record's flags decide.
  const RepositoryId linked_id = id_of(0x93);
  const auto linked = linked_repository_handle(*root_, linked_id);
  add_branch(*linked, 0x60, "topic");

  // The first of two runs against the same linked repository, whose branch stays in place
  // throughout; between them just the record's flags change from 1 to 0.
  link_current_state(1);
  auto refused = run({"topic", "", 0, "lib", 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid arguments: link at lib does not follow the parent's branches");
  EXPECT_NE(refused.error().debug_string().find("Failed to resolve link"), std::string::npos);
  EXPECT_TRUE(name_leads_to(*linked, "topic", id_of(0x60)));
  // The repository itself was archived before the link step refused.
  EXPECT_FALSE(name_leads_to(*root_, "topic", id_of(0x60)));

  // The refused call had already archived the repository's own name. Without adding it back, the
  // next call would end at an unknown branch and not reach the link.
  add_branch(*root_, 0x60, "topic");
  link_current_state(0);
  auto done = run({"topic", "", 0, "lib", 0});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(name_leads_to(*linked, "topic", id_of(0x60)));

  add_branch(*root_, 0x60, "topic");
  // The branch is present again, so the failure comes from the path, which has no node in the
  // current state.
  auto missing = run({"topic", "", 0, "nowhere", 0});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug_string().find("Failed to resolve link"), std::string::npos);
}

}  // namespace
}  // namespace vorn::revision
