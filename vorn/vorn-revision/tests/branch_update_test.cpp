/*
 * Checks update_branch against an in-memory repository: which names and parents it accepts, what
 * it writes for a new or restored branch, and what it reports. A test builds a request with the
 * fixture's helpers, passes it to run(), then reads name entries, metadata records and heads back
 * from the repository to see what was or was not stored. Branch-create events and log lines are
 * captured separately, so a refusal can be checked for its error, its log line and the lack of
 * stored records. Where a server matters, a scripted connection to a fake revision service is put
 * on the repository before the run.
 */
#include "vorn-revision/branch/branch_update.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "revision_fakes/fake_revision_service.hpp"
#include "vorn-error-set/call_timeout.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_metadata.hpp"

namespace vorn::revision {
namespace {

namespace es = vorn::error_set;
using facilities::text::hex_encode;
using nlohmann::json;
using test::hash_of;
using test::id_of;

// Holds the repository that a test seeds, updates and inspects, plus the events of the latest run.
// Later runs in one test see what earlier ones stored unless the test replaces repo_.
class BranchUpdate : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = test::memory_repository(); }

  // Runs the update inside a capturing execution context, since that is where its events go. The
  // capture is replaced on each call, so events_ is null before the first run and afterwards holds
  // that one run's events only.
  BranchResult<RepositoryId> run(const BranchUpdateRequest& q) {
    events_ = std::make_unique<test::CapturedEvents>();
    return with_execution_context(events_->context(), [&] { return update_branch(*repo_, q); });
  }
  // The fixed category, creator and time differ from the defaults of deleted(), which lets a
  // restore test tell whether a value came from the request or from the old record.
  BranchUpdateRequest request(std::string name, std::uint8_t id,
                              std::vector<BranchParent> stack = {}) {
    BranchUpdateRequest q;
    q.name = std::move(name);
    q.category = "feature";
    q.creator = "bo";
    q.id = id_of(id);
    q.created = 1234;
    q.stack = std::move(stack);
    return q;
  }
  // The branch's metadata record as stored.
  MetadataBytes stored(std::uint8_t id) {
    // A missing record is a non-fatal failure, because ASSERT cannot be used in a function that
    // returns a value. The empty bytes returned instead keep the caller from dereferencing
    // nothing.
    auto m = load_branch_metadata(*repo_, id_of(id));
    EXPECT_TRUE(m.has_value());
    return m ? *m : MetadataBytes{};
  }
  std::string text(const MetadataBytes& m, std::string_view key) {
    // An absent key becomes a visible placeholder, so a comparison fails with a readable message
    // rather than reading an empty optional.
    auto v = metadata_get_text(m, key);
    return v ? std::string(*v) : "<missing>";
  }
  // A deleted branch: its metadata record without a name entry.
  void deleted(std::uint8_t id, std::string_view name, std::string_view category = "art",
               std::string_view creator = "cy", std::uint64_t created = 99) {
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, id_of(id), name, category, creator, created, {}));
    // Only the metadata record is stored, with neither a name-to-id entry nor a head. The id is
    // therefore known while the name resolves to nothing, which is the state a restore starts
    // from.
    ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(id), m));
  }
  void default_branch(std::uint8_t id) {
    RepositoryMetadata md;
    md.name = "project";
    md.default_branch = id_of(id);
    md.default_branch_name = "main";
    // Takes two steps: the metadata is written as content, then its hash is stored as the
    // repository's current metadata. Validation of a parent with a zero revision needs this to
    // learn which branch is the default.
    auto hash = write_repository_metadata(*repo_, md);
    ASSERT_TRUE(hash.has_value());
    ASSERT_TRUE(store_repository_metadata_hash(*repo_, *hash));
  }

  std::shared_ptr<Repository> repo_;
  std::unique_ptr<test::CapturedEvents> events_;
};

TEST_F(BranchUpdate, NamesAreCheckedBeforeAnythingIsRead) {
  // Thirty-two hex digits could be read as a branch id, so such a name is refused. The
  // neighbouring cases fix the edges: thirty-two zeros pass, and so does a name of the same length
  // whose last character is "g". Length is allowed up to 1000 characters and refused at 1001.
  const std::string hex_id(32, 'a');
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"", false},     {std::string(1000, 'n'), true},     {std::string(1001, 'n'), false},
      {hex_id, false}, {"0" + std::string(31, '0'), true}, {std::string(31, 'a') + "g", true}};
  std::uint8_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    // The id is advanced after use, so id - 1 below is the id this request carried: the first case
    // uses 1 and checks 1.
    auto made = run(request(c.name, id++));
    EXPECT_EQ(made.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(made.error().to_string(), "Invalid name");
      EXPECT_FALSE(branch_metadata_exists(*repo_, id_of(id - 1)));
    } else {
      EXPECT_EQ(resolve_branch_name(*repo_, c.name), id_of(id - 1));
    }
  }
}

TEST_F(BranchUpdate, ANewBranchGetsItsRecordsHeadAndEvent) {
  test::make_branch(*repo_, 1, "main");
  // The new branch has no commit of its own, so its head is the revision of its first parent link:
  // branching from branch 1 at 0x11 gives a head of 0x11, and the event reports the same hash as
  // "latest".
  auto made = run(request("feature", 2, {{id_of(1), hash_of(0x11)}}));
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  EXPECT_EQ(*made, id_of(2));
  EXPECT_EQ(resolve_branch_name(*repo_, "feature"), id_of(2));
  EXPECT_EQ(load_branch_head(*repo_, id_of(2)), hash_of(0x11));
  const auto m = stored(2);
  EXPECT_EQ(text(m, "name"), "feature");
  EXPECT_EQ(text(m, "category"), "feature");
  EXPECT_EQ(text(m, "creator"), "bo");
  EXPECT_EQ(read_branch_created(m), 1234u);
  ASSERT_EQ(read_branch_parent(m).size(), 1u);
  EXPECT_EQ(read_branch_parent(m)[0].point, hash_of(0x11));
  const auto created = events_->payloads(kBranchCreateEvent);
  ASSERT_EQ(created.size(), 1u);
  // Both sides are parsed before comparing, so key order and spacing in the payload do not matter.
  EXPECT_EQ(json::parse(created[0]),
            json::parse(R"({"name":"feature","latest":")" + hex_encode(hash_of(0x11).bytes) +
                        R"(","isCommit":false})"));
}

TEST_F(BranchUpdate, ARootBranchHasAZeroHeadAndNoEvent) {
  // With an empty stack there is no parent revision to start from, hence the zero head; no create
  // event is expected for it either.
  auto made = run(request("main", 1));
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  EXPECT_EQ(load_branch_head(*repo_, id_of(1)), es::Hash{});
  EXPECT_TRUE(events_->payloads(kBranchCreateEvent).empty());
}

TEST_F(BranchUpdate, ATakenNameIsRefusedAndAStaleOneReused) {
  test::make_branch(*repo_, 1, "main");
  // "Main" collides with the existing "main", so names are matched without regard to letter case,
  // and the error repeats the spelling that was requested. The unused id 2 must not gain a record.
  auto taken = run(request("Main", 2));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), es::Kind::BranchAlreadyExists);
  EXPECT_EQ(taken.error().to_string(), "Branch Main already exists, use switch instead");
  EXPECT_FALSE(branch_metadata_exists(*repo_, id_of(2)));

  test::LogRecords logs;
  // The name points at id 9, which has no metadata record. Such an entry does not block the name:
  // it is replaced by the new id and the replacement is logged once.
  ASSERT_TRUE(store_name_to_id(*repo_, "gone", id_of(9)));
  auto made = run(request("gone", 3));
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  EXPECT_EQ(resolve_branch_name(*repo_, "gone"), id_of(3));
  EXPECT_EQ(
      logs.with("Stale name mapping for gone -> " + hex_encode(id_of(9)) + ", metadata missing")
          .size(),
      1u);
}

// The server's lookup of the name is its answer only when it answered. NotFound, or a server
// that was not reached (a lost connection, a connection silent under the local bound), lets
// the branch be made here, unless the caller last heard the server hold the name: that is
// refused as the server refuses it. Any other failure of the lookup fails the update, and
// neither writes anything.
TEST_F(BranchUpdate, ANameLookupTheServerDidNotAnswerIsNotItsNo) {
  enum class Then { Made, Refused, Failed };
  // Three kinds of failure below share Kind::Internal, so the kind alone cannot decide the
  // outcome. Only a timeout text that ends with the server-silent part counts as not reached;
  // "60000 ms" without that part, or "server fault", fails the update.
  const std::string silent =
      std::string(es::kCallTimedOutText) + "3000 ms" + std::string(es::kServerSilentText);
  const struct {
    const char* name;
    std::optional<es::Kind> failure;  // none: the server does not hold the name
    std::string text;
    bool listed;  // the caller last heard the server hold it
    Then then;
  } cases[] = {
      {"not held", std::nullopt, "", false, Then::Made},
      {"not held, listed before", std::nullopt, "", true, Then::Made},
      {"connection lost", es::Kind::Disconnected, "", false, Then::Made},
      {"connection lost, listed", es::Kind::Disconnected, "", true, Then::Refused},
      {"silent", es::Kind::Internal, silent, false, Then::Made},
      {"silent, listed", es::Kind::Internal, silent, true, Then::Refused},
      {"no answer within the full deadline", es::Kind::Internal,
       std::string(es::kCallTimedOutText) + "60000 ms", false, Then::Failed},
      {"the server's own error", es::Kind::NotAuthorized, "", false, Then::Failed},
      {"the server's own error, listed", es::Kind::Internal, "server fault", true, Then::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the name "side" and id 7, so it needs an empty repository. The old one must
    // go in a separate step, because a plain assignment would build the new one while the old was
    // still alive.
    repo_.reset();  // its write token first
    repo_ = test::memory_repository();
    auto service = std::make_shared<revision_fakes::FakeRevisionService>();
    repo_->connection =
        ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service));
    using Op = revision_fakes::FakeRevisionService::Op;
    if (c.failure) service->fail_next(Op::BranchGet, *c.failure, c.text);
    auto q = request("side", 7);
    q.listed_on_server = c.listed;
    auto made = run(q);
    // The error is read only when there is one; the conditional keeps the failure message from
    // asking a successful result for its error.
    EXPECT_EQ(made.has_value(), c.then == Then::Made)
        << (made ? std::string() : made.error().debug_string());
    EXPECT_EQ(branch_metadata_exists(*repo_, id_of(7)), c.then == Then::Made);
    EXPECT_EQ(resolve_branch_name(*repo_, "side").has_value(), c.then == Then::Made);
    if (made.has_value()) continue;
    if (c.then == Then::Refused) {
      EXPECT_EQ(made.error().kind(), es::Kind::BranchAlreadyExists);
      EXPECT_EQ(made.error().to_string(), "Branch side already exists, use switch instead");
    }
    if (c.then == Then::Failed) {
      // A failed lookup must not look like a taken name, since the caller would then be told to
      // switch to a branch whose existence was never confirmed.
      EXPECT_NE(made.error().kind(), es::Kind::BranchAlreadyExists);
      EXPECT_NE(made.error().debug_string().find("looking up the branch name on the server"),
                std::string::npos)
          << made.error().debug_string();
    }
  }
}

TEST_F(BranchUpdate, ADeletedBranchIsRestoredKeepingWhatItsRecordHas) {
  struct Case {
    std::string label;
    std::string old_name;  // empty: a record without a name
    std::string requested;
    std::string log;
  } cases[] = {
      {"same name", "art", "art", "Restoring deleted branch 'art' (" + hex_encode(id_of(5)) + ")"},
      {"new name", "old", "fresh",
       "Restoring deleted branch 'old' as 'fresh' (" + hex_encode(id_of(5)) + ")"},
      {"no name", "", "named",
       "Restoring branch with partial metadata as 'named' (" + hex_encode(id_of(5)) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    repo_.reset();  // its write token first
    SetUp();
    test::LogRecords logs;
    // This record carries only an id and a category. The restore keeps "art" and fills the gaps
    // from the request: creator "bo" and time 1234, where the other two cases keep "cy" and 99.
    if (c.old_name.empty()) {
      MetadataBytes m;
      ASSERT_TRUE(metadata_blob_set(m, "id", id_of(5), 255));
      ASSERT_TRUE(metadata_set_text(m, "category", "art"));
      ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(5), m));
    } else {
      deleted(5, c.old_name);
    }
    // The request asks for category "feature", creator "bo" and time 1234, so any of these
    // appearing where the record had its own value would show that the restore overwrote it.
    auto made = run(request(c.requested, 5, {{id_of(1), hash_of(3)}}));
    ASSERT_TRUE(made.has_value()) << made.error().debug_string();
    EXPECT_EQ(resolve_branch_name(*repo_, c.requested), id_of(5));
    const auto m = stored(5);
    EXPECT_EQ(text(m, "name"), c.requested);
    EXPECT_EQ(text(m, "category"), "art");  // kept
    EXPECT_EQ(text(m, "creator"), c.old_name.empty() ? "bo" : "cy");
    EXPECT_EQ(read_branch_created(m), c.old_name.empty() ? 1234u : 99u);
    // A restore writes no head and sends nothing.
    EXPECT_FALSE(load_branch_value(*repo_, "branch-head", id_of(5)).has_value());
    EXPECT_TRUE(events_->payloads(kBranchCreateEvent).empty());
    EXPECT_EQ(logs.with(c.log).size(), 1u);
  }
}

TEST_F(BranchUpdate, AnIdLiveUnderAnotherNameIsRefusedNamingIt) {
  // Unlike a deleted branch, id 5 still has a name that resolves to it, so the request is not
  // treated as a rename or a restore. The error gives the live name, not the requested "other".
  test::make_branch(*repo_, 5, "live");
  auto made = run(request("other", 5));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), es::Kind::BranchAlreadyExists);
  EXPECT_EQ(made.error().to_string(), "Branch live already exists, use switch instead");
  EXPECT_FALSE(resolve_branch_name(*repo_, "other").has_value());
}

TEST_F(BranchUpdate, ParentsThatCannotBeAreRefusedAndNothingIsWritten) {
  test::LogRecords logs;
  test::make_branch(*repo_, 1, "main");
  // Stores a parent that differs from its siblings only in category. The three calls below show
  // that the match is exact: "personal" is refused as a parent, while "Personal" and "personal "
  // are accepted.
  const auto categorized = [&](std::uint8_t id, std::string_view category) {
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, id_of(id), "mine", category, "bo", 1, {}).has_value());
    ASSERT_TRUE(serialize_branch_metadata(*repo_, id_of(id), m));
  };
  categorized(4, "personal");
  categorized(5, "Personal");
  categorized(6, "personal ");
  default_branch(1);
  // Refusals are logged at the level that is never filtered out; a parent nobody knows only
  // at error level.
  constexpr const char* kMissing =
      "Could not get branch metadata to check for branch category, parent does not exist";
  struct Case {
    std::string label;
    std::vector<BranchParent> stack;
    bool accepted;
    const char* log;
    std::uint32_t level;
  } cases[] = {
      {"zero parent",
       {{RepositoryId{}, hash_of(1)}},
       false,
       "Branch cannot have zero parent",
       base::kLogFatal},
      {"itself",
       {{id_of(7), hash_of(1)}},
       false,
       "Branch cannot have itself as parent",
       base::kLogFatal},
      {"personal parent",
       {{id_of(4), hash_of(1)}},
       false,
       "Branch cannot have a personal branch as parent",
       base::kLogFatal},
      {"zero revision off the default branch", {{id_of(8), es::Hash{}}}, false, nullptr, 0},
      {"zero revision on the default branch", {{id_of(1), es::Hash{}}}, true, nullptr, 0},
      {"unknown parent", {{id_of(8), hash_of(2)}}, true, kMissing, base::kLogError},
      {"other letter case", {{id_of(5), hash_of(1)}}, true, nullptr, 0},
      {"trailing blank", {{id_of(6), hash_of(1)}}, true, nullptr, 0},
      {"a personal second link is not looked at",
       {{id_of(1), hash_of(1)}, {id_of(4), hash_of(1)}},
       true,
       nullptr,
       0},
  };
  // Each case gets its own name, "a" to "i", because an accepted case leaves its name entry
  // behind; only the metadata and head of id 7 are cleared afterwards.
  std::uint8_t name = 'a';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logs.clear();
    auto q = request(std::string(1, static_cast<char>(name++)), 7, c.stack);
    auto made = run(q);
    EXPECT_EQ(made.has_value(), c.accepted) << (made ? std::string() : made.error().debug_string());
    // A null log means that nothing is checked about logging for that case, not that silence is
    // required.
    if (c.log) {
      const auto lines = logs.with(c.log);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].target, "vorn_revision::branch");
    }
    if (c.accepted) {
      // Leave the id free for the next case.
      ASSERT_TRUE(store_branch_value(*repo_, "branch-metadata", id_of(7), es::Hash{}));
      ASSERT_TRUE(store_branch_value(*repo_, "branch-head", id_of(7), es::Hash{}));
      continue;
    }
    EXPECT_NE(made.error().debug_string().find("Invalid parent"), std::string::npos)
        << made.error().debug_string();
    EXPECT_FALSE(branch_metadata_exists(*repo_, id_of(7)));
    EXPECT_FALSE(resolve_branch_name(*repo_, q.name).has_value());
  }
}

// A parent only the server knows is judged by the server's record of it, and the check keeps
// no copy of that record here (one would be listed among this copy's archived branches).
TEST_F(BranchUpdate, AParentOnlyTheServerKnowsIsCheckedWithoutKeepingItsRecord) {
  auto service = std::make_shared<revision_fakes::FakeRevisionService>();
  repo_->connection =
      ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service));
  const struct {
    std::uint8_t parent;
    const char* category;
    bool accepted;
  } cases[] = {{0x44, "personal", false}, {0x45, "feature", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, id_of(c.parent), "theirs", c.category, "bo", 1, {}));
    // The fake service is given only the hash of the parent's metadata; the bytes lie in this
    // repository's immutable store. Storing that content does not make a branch record, so the
    // check after the run can still expect none for the parent.
    auto blob = write_immutable_content(*repo_, m, 0);
    ASSERT_TRUE(blob);
    service->set_branch(id_of(c.parent), hash_of(1), blob->hash);
    // The refused case comes first and leaves id 7 unused, so the accepted one can take the same
    // id without any clean-up between them.
    auto made = run(request(c.category, 7, {{id_of(c.parent), hash_of(1)}}));
    EXPECT_EQ(made.has_value(), c.accepted) << (made ? std::string() : made.error().debug_string());
    EXPECT_FALSE(branch_metadata_exists(*repo_, id_of(c.parent)));
  }
}

TEST_F(BranchUpdate, AZeroRevisionWithoutRepositoryMetadataIsRefused) {
  // A zero revision is allowed only on the default branch, and default_branch() was not called
  // here, so there is nothing to compare the parent with. The update fails rather than guessing.
  auto made = run(request("b", 7, {{id_of(1), es::Hash{}}}));
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(
      made.error().debug_string().find("Failed to load repository metadata for parent validation"),
      std::string::npos)
      << made.error().debug_string();
}

TEST_F(BranchUpdate, ADryRunWritesNothingAndStillReports) {
  test::make_branch(*repo_, 1, "main");
  auto q = request("try", 2, {{id_of(1), hash_of(0x22)}});
  q.dry_run = true;
  auto made = run(q);
  ASSERT_TRUE(made.has_value()) << made.error().debug_string();
  EXPECT_FALSE(branch_metadata_exists(*repo_, id_of(2)));
  EXPECT_FALSE(resolve_branch_name(*repo_, "try").has_value());
  EXPECT_FALSE(load_branch_value(*repo_, "branch-head", id_of(2)).has_value());
  // The event is sent even though nothing was stored, so receiving it does not prove that the
  // branch exists.
  const auto created = events_->payloads(kBranchCreateEvent);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_FALSE(json::parse(created[0])["isCommit"].get<bool>());
}

// The name check of a dry run asks the server and keeps nothing of its answer: no name-to-id
// entry, no metadata record.
TEST_F(BranchUpdate, ADryRunsNameCheckKeepsNothingTheServerSaid) {
  auto service = std::make_shared<revision_fakes::FakeRevisionService>();
  repo_->connection =
      ConnectionSlot::established(std::make_shared<test::ScriptedConnection>(service));
  MetadataBytes m;
  ASSERT_TRUE(populate_branch_metadata(m, id_of(0x51), "taken", "feature", "bo", 1, {}));
  auto blob = write_immutable_content(*repo_, m, 0);
  ASSERT_TRUE(blob);
  service->set_branch(id_of(0x51), hash_of(1), blob->hash);
  // The server holds the name under id 0x51, while the request uses id 9. The results of both runs
  // are discarded, since the test is only about what each leaves in the repository. The dry run
  // must go first, as the real run stores the name entry whose absence is checked.
  service->set_branch_name(id_of(0x51), "taken");
  auto q = request("taken", 9);
  q.dry_run = true;
  (void)run(q);
  EXPECT_FALSE(resolve_branch_name(*repo_, "taken").has_value());
  EXPECT_FALSE(branch_metadata_exists(*repo_, id_of(0x51)));
  EXPECT_FALSE(branch_metadata_exists(*repo_, id_of(9)));
  // Without the dry run the same check remembers the server's answer.
  q.dry_run = false;
  (void)run(q);
  EXPECT_TRUE(resolve_branch_name(*repo_, "taken").has_value());
}

TEST_F(BranchUpdate, TheSetUpCreatesItsFirstBranchThroughTheRecords) {
  const BranchServices s = record_branch_services();
  // The service entry is tested for being set before it is called. The request type is written as
  // revision::BranchUpdate because the plain name means the fixture inside this test; qualified
  // lookup finds the type declared directly in the namespace before the one in the unnamed
  // namespace.
  ASSERT_TRUE(s.update_branch);
  ASSERT_TRUE(
      s.update_branch(*repo_, revision::BranchUpdate{id_of(1), "main", "ann", 5, {}, false}));
  EXPECT_EQ(resolve_branch_name(*repo_, "main"), id_of(1));
  EXPECT_EQ(load_branch_head(*repo_, id_of(1)), es::Hash{});
  // A different id does not help: "main" is already held by id 1, so the service refuses it with
  // the same error kind as a direct update.
  auto again =
      s.update_branch(*repo_, revision::BranchUpdate{id_of(2), "main", "ann", 5, {}, false});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), es::Kind::BranchAlreadyExists);
}

}  // namespace
}  // namespace vorn::revision
