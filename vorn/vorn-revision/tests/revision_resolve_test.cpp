/*
 * Tests how a textual revision reference becomes a revision hash, from the lookup itself to a file
 * written out by reference. Four of the tests build a TwoBranches repository, which writes the
 * states parent first and then records both branch heads, and take their expected hashes from its
 * main and side vectors. They call resolve_revision_ref with a scope number, or reach it through
 * the registered access services, and compare hashes, errors, log records and events. The last
 * test needs no repository: it passes branch errors through the two conversions that add context.
 */
#include "vorn-revision/revision/revision_resolve.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../../vorn-error-set/tests/kind_samples.hpp"
#include "access_support.hpp"
#include "branch_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "state_remote.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/info/branch_info.hpp"
#include "vorn-revision/file/write.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository/access_services.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using nlohmann::json;

// A repository made on disk with two branches: "main" (the instance's current branch) with
// revisions 1 to 20, and "side", made from main's revision 10, with its own revisions 11 to
// 20. Each revision holds "n.txt" with its number as its content.
class TwoBranches {
 public:
  TwoBranches() {
    repository_ = test::make_disk_repository(dir_.path() / "work");
    auto anchor = load_current_anchor(*repository_);
    EXPECT_TRUE(anchor.has_value());
    // Main takes over the id of the branch the new repository's anchor already points at, which is
    // why references without a branch name, such as "@7", resolve on main.
    main_id = anchor->branch;
    side_id = test::id_of(0x5E);
    es::Hash parent;
    // Each write returns the hash that the next revision needs as its parent, so the revisions can
    // only be made in ascending order.
    for (std::uint64_t n = 1; n <= 20; ++n) {
      parent = revision("n" + std::to_string(n) + ".txt", n, parent);
      main.push_back(parent);
    }
    // main[9] is number 10, so side's first own revision is number 11 and its history continues
    // into main's first ten.
    parent = main[9];
    for (std::uint64_t n = 11; n <= 20; ++n) {
      parent = revision("s" + std::to_string(n) + ".txt", n, parent);
      side.push_back(parent);
    }
    record("main", main_id, {}, main.back());
    // The parent stack names the same branch point that side's first revision has as its parent,
    // so the metadata and the history agree.
    record("side", side_id, {{main_id, main[9]}}, side.back());
  }
  const SharedRepository& repository() const { return repository_; }
  // SharedRepository points to a const repository; connecting a remote and moving a branch head
  // need this non-const view of the same object.
  std::shared_ptr<Repository> mutable_repository() const {
    return std::const_pointer_cast<Repository>(repository_);
  }

  // A revision holding one stored file whose content is its path.
  es::Hash revision(const std::string& path, std::uint64_t number, const es::Hash& parent) {
    // The state is built from this one row alone, so files of earlier revisions are not carried
    // along: revision 12 of side holds s12.txt and nothing else.
    auto row = test::StateRow::file(path, path);
    row.store_content = true;
    auto state = test::build_state(*repository_, {row});
    EXPECT_TRUE(state.has_value());
    if (!state) return {};
    {
      // The number and parent are set before the state is written, and the inner block ends the
      // write access before the state is marked modified.
      auto d = (*state)->data.write();
      d->set_revision_number(number);
      d->set_hash_at(StateData::kParentAt, parent);
    }
    state_mark_modified(**state);
    auto written = write_revision_state(**state, *repository_);
    EXPECT_TRUE(written.has_value());
    return written ? *written : es::Hash{};
  }

  RepositoryId main_id{}, side_id{};
  std::vector<es::Hash> main;  // main[k] is number k + 1
  std::vector<es::Hash> side;  // side[k] is number k + 11

 private:
  // ASSERT_TRUE needs a function returning void, which a constructor is not, so these steps sit in
  // their own method. A failed step ends this method only, not the constructor that called it.
  void record(const std::string& name, const RepositoryId& id,
              const std::vector<BranchParent>& stack, const es::Hash& head) {
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, id, name, "", "ann", 1, stack));
    ASSERT_TRUE(serialize_branch_metadata(*repository_, id, m));
    ASSERT_TRUE(store_name_to_id(*repository_, name, id));
    ASSERT_TRUE(write_branch_head(*repository_, id, {}, head, true));
  }

  // Members are destroyed in reverse order, so the repository pointer is released before its
  // directory goes, and the global path outlives both.
  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  SharedRepository repository_;
};

// The forms of a reference, their offsets, the scopes and every way to name nothing.
TEST(RevisionResolve, ReferencesOnADiskRepository) {
  test::LogRecords logs;
  TwoBranches b;
  const auto& m = b.main;
  const auto& s = b.side;
  const std::string main_hex = es::hash_to_text(m[4]);
  std::string upper_hex = main_hex;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  es::Hash unknown;
  unknown.bytes.fill(0xEE);
  const std::string side_id = facilities::text::hex_encode(b.side_id);
  const std::string prefix = es::hash_to_text(s[2]).substr(0, 7);
  struct Case {
    std::string reference;
    // As the cases here and below show, 0 considers both the local and the remote side, 1 the
    // remote alone and 2 the local alone. With 3 branch references find nothing, while full
    // signatures and prefixes still resolve.
    std::uint8_t scope;
    std::optional<es::Hash> wanted;  // nothing: revision not found carrying the reference
  };
  // A bare "~" steps back once, so number 5 gives m[3]; "~4" reaches number 1 and "~5" runs past
  // it. On side, "latest~10" goes from number 20 to main's number 10, and "side@5" also lands on
  // main because side's own numbers start at 11. The bytes C5 BF encode the long s (U+017F), which
  // must match a plain s in "latest".
  const std::vector<Case> cases = {
      {main_hex, 0, m[4]},
      {upper_hex, 3, m[4]},
      {es::hash_to_text(unknown), 0, unknown},
      {main_hex + "~", 0, m[3]},
      {main_hex + "~0", 0, m[4]},
      {main_hex + "~+2", 0, m[2]},
      {main_hex + "~4", 0, m[0]},
      {main_hex + "~5", 0, std::nullopt},
      {main_hex + "~-1", 0, std::nullopt},
      {main_hex + "~1x", 0, std::nullopt},
      {main_hex + "~+", 0, std::nullopt},
      {main_hex + "~18446744073709551616", 0, std::nullopt},
      {std::string(64, '0'), 0, std::nullopt},
      {prefix, 0, s[2]},
      {prefix + "~", 0, s[1]},
      {es::hash_to_text(m[7]).substr(0, 5), 3, m[7]},
      {"main@latest", 0, m[19]},
      {"main@Latest", 2, m[19]},
      {"main@HEAD", 0, m[19]},
      {"main@hEaD~2", 0, m[17]},
      {"main@late\xC5\xBFt", 0, m[19]},
      {"@head", 0, m[19]},
      {"@LATEST", 2, m[19]},
      {"side@latest", 0, s[9]},
      {side_id + "@latest", 0, s[9]},
      {"side@latest~10", 0, m[9]},
      {"main@latest", 1, std::nullopt},  // no remote
      {"main@latest", 3, std::nullopt},
      {"main@5", 0, m[4]},
      {"main@+5", 2, m[4]},
      {"@7", 0, m[6]},
      {"side@15", 0, s[4]},
      {"side@5", 0, m[4]},
      {"side@5~", 0, m[3]},
      {"main@21", 0, std::nullopt},
      {"main@5", 3, std::nullopt},
      {"main@", 0, std::nullopt},
      {"main@-5", 0, std::nullopt},
      {"main@5x", 0, std::nullopt},
      {"main@18446744073709551616", 0, std::nullopt},
      {"nosuch@latest", 0, std::nullopt},
      {"a@b@c", 0, std::nullopt},
      {"main@b@c", 0, std::nullopt},
      {"xyz", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"~", 0, std::nullopt},
      {std::string(65, 'a'), 0, std::nullopt},
      {"0123456789abcdef", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_revision_ref(b.repository(), c.reference, c.scope);
    if (c.wanted) {
      ASSERT_TRUE(got.has_value())
          << c.reference << " (scope " << int(c.scope) << "): " << got.error().to_string();
      EXPECT_EQ(*got, *c.wanted) << c.reference << " (scope " << int(c.scope) << ")";
    } else {
      ASSERT_FALSE(got.has_value()) << c.reference << " (scope " << int(c.scope) << ")";
      EXPECT_EQ(got.error().kind(), es::Kind::RevisionNotFound) << c.reference;
      // The error repeats the reference exactly as given, with its branch and offset, not just the
      // part that failed.
      EXPECT_EQ(got.error().to_string(), "revision not found: " + c.reference);
    }
  }
  // The error text is the same for every failure, so the log is where the reason can be told
  // apart. The offset is split off before the lookup: "main@hEaD~2" is logged as signature
  // main@hEaD with offset 2.
  EXPECT_FALSE(logs.with("Malformed revision offset 1x: invalid digit found in string").empty());
  EXPECT_FALSE(logs.with("Invalid revision number 5x: invalid digit found in string").empty());
  EXPECT_FALSE(logs.with("Resolving signature main@5, offset None").empty());
  EXPECT_FALSE(logs.with("Resolving signature main@hEaD, offset Some(2)").empty());
  EXPECT_FALSE(logs.with("Resolving branch side signature 15").empty());
  EXPECT_FALSE(logs.with("Resolved partial match revision " + es::hash_to_text(s[2])).empty());
  EXPECT_FALSE(logs.with("Resolved direct hash signature: " + main_hex).empty());

  // An unknown signature is taken as it is; stepping back from it needs its state.
  auto stepped = resolve_revision_ref(b.repository(), es::hash_to_text(unknown) + "~1", 0);
  ASSERT_FALSE(stepped.has_value());
  // A state that cannot be read keeps its own error kind instead of being reported as a reference
  // that names nothing.
  EXPECT_NE(stepped.error().kind(), es::Kind::RevisionNotFound);
}

// The numbers and prefixes are announced to the call before they are searched for.
TEST(RevisionResolve, ResolveEventsOfNumbersAndPrefixes) {
  TwoBranches b;
  test::CapturedEvents events;
  // Three digits need not be unique among the fixture's revisions, so the result of this lookup is
  // ignored and only its event is checked.
  const std::string prefix = es::hash_to_text(b.main[2]).substr(0, 3);
  with_execution_context(events.context(), [&] {
    EXPECT_TRUE(resolve_revision_ref(b.repository(), "side@7", 2).has_value());
    (void)resolve_revision_ref(b.repository(), prefix, 1);
    EXPECT_FALSE(resolve_revision_ref(b.repository(), "", 0).has_value());
    EXPECT_FALSE(resolve_revision_ref(b.repository(), std::string(65, 'b'), 0).has_value());
    EXPECT_TRUE(resolve_revision_ref(b.repository(), "main@latest", 0).has_value());
  });
  const auto payloads = events.payloads("revisionResolve");
  // Only three of the five calls above may produce an event.
  ASSERT_EQ(payloads.size(), 3u);
  const std::string repository = facilities::text::hex_encode(b.repository()->repository_id);
  const json number = json::parse(payloads[0]);
  // The whole payload is compared: scope 2 appears as remote 0 and local 1, and a lookup by number
  // leaves the revision text empty.
  EXPECT_EQ(number,
            json::parse(R"({"repository":")" + repository + R"(","branch":")" +
                        facilities::text::hex_encode(b.side_id) +
                        R"(","revision":"","revisionNumber":7,"remote":0,"local":1})"));
  const json partial = json::parse(payloads[1]);
  EXPECT_EQ(partial["revision"], prefix);
  // The prefix was given without a branch, so the event carries the current one; its number stays
  // 0 and scope 1 turns into remote 1, local 0.
  EXPECT_EQ(partial["branch"], facilities::text::hex_encode(b.main_id));
  EXPECT_EQ(partial["revisionNumber"], 0);
  EXPECT_EQ(partial["remote"], 1);
  EXPECT_EQ(partial["local"], 0);
  EXPECT_EQ(json::parse(payloads[2])["revision"], "");
}

// The remote's latest against the local head: ahead, behind, divergent, equal. The remote is
// the scripted revision service of the tests' fake connection.
TEST(RevisionResolve, LatestOfTheLocalAndTheRemoteHead) {
  test::LogRecords logs;
  TwoBranches b;
  std::shared_ptr<revision_fakes::FakeRevisionService> service;
  auto r = b.mutable_repository();
  test::connect_fake_remote(*r, 1, &service);
  // Copies locally written states into the fake service under the same hashes, with their raw
  // bytes, parent and number, so both sides can tell the same history.
  auto serve = [&](const std::vector<es::Hash>& line) {
    for (const auto& h : line) {
      auto state = read_state_data(state_content_address(h), *r);
      ASSERT_TRUE(state.has_value());
      const StateData d = state_data_copy(**state);
      service->add_revision(h, std::string(d.bytes.begin(), d.bytes.end()), d.parent(),
                            d.revision_number());
    }
  };
  serve(b.main);
  serve(b.side);
  // A revision on top of main.
  const es::Hash ahead = b.revision("x", 21, b.main.back());
  serve({ahead});
  struct Case {
    const char* name;
    es::Hash remote_latest;
    es::Hash local_head;
    es::Hash wanted;
    const char* log;
  };
  // The remote's latest wins only when it continues the local head, as 21 does after 20. With the
  // remote at 16, or at side's 20 on another line, the local head stays the answer.
  const std::vector<Case> cases = {
      {"remote ahead", ahead, b.main[19], ahead, "is ahead of local latest"},
      {"local ahead", b.main[15], b.main[19], b.main[19], nullptr},
      {"divergent", b.side[9], b.main[19], b.main[19], nullptr},
      {"equal", b.main[19], b.main[19], b.main[19], nullptr},
  };
  for (const auto& c : cases) {
    // Drops the records of the set-up and of earlier rows, so a matching message must come from
    // this row.
    logs.clear();
    service->set_branch(b.main_id, c.remote_latest, {});
    // Earlier rows moved the head, so it is read again and handed to the write together with the
    // new one.
    auto head = load_branch_head(*r, b.main_id);
    ASSERT_TRUE(write_branch_head(*r, b.main_id, *head, c.local_head, true));
    auto got = resolve_revision_ref(b.repository(), "main@latest", 0);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.wanted) << c.name;
    if (c.log) {
      EXPECT_FALSE(logs.with(c.log).empty()) << c.name;
    }
    // Scopes 1 and 2 return their own side's head without weighing it against the other. An error
    // becomes a default hash and so shows up as a failed comparison.
    EXPECT_EQ(resolve_revision_ref(b.repository(), "main@latest", 1).value_or(es::Hash{}),
              c.remote_latest)
        << c.name;
    EXPECT_EQ(resolve_revision_ref(b.repository(), "main@latest", 2).value_or(es::Hash{}),
              c.local_head)
        << c.name;
  }
}

// A file of a revision named by a branch reference, through the registered resolution.
TEST(RevisionResolve, FileWriteTakesBranchReferences) {
  TwoBranches b;
  // The access services are shared beyond this test, so the ones in place are kept and set again
  // at the end.
  const AccessServices saved = access_services();
  install_revision_resolution();
  testing_support::TempDir out;
  test::CapturedEvents events;
  auto ctx = events.context();
  ctx->globals.local = 1;
  struct Case {
    std::string revision;
    std::string path;
    std::string error;
  };
  // "main@latest~3" is number 20 - 3 = 17, hence n17.txt. The same file is absent from side's
  // revision 12, so there the reference resolves and the path fails, whereas "~30" already fails
  // as a reference.
  const std::vector<Case> cases = {
      {"main@latest~3", "n17.txt", ""},
      {"side@12", "s12.txt", ""},
      {"@3", "n3.txt", ""},
      {"side@12", "n17.txt", "file not found: n17.txt"},
      {"main@latest~30", "n1.txt", "revision not found: main@latest~30"},
      {"nosuch@latest", "n1.txt", "revision not found: nosuch@latest"},
  };
  int k = 0;
  for (const auto& c : cases) {
    FileWriteArgs args;
    args.revision = c.revision;
    args.path = c.path;
    // A fresh name for each case keeps the check for a missing output from seeing a file written
    // by an earlier one.
    args.output = (out.path() / ("out" + std::to_string(k++))).string();
    auto written =
        with_execution_context(ctx, [&] { return write_file_revision(b.repository(), args); });
    if (c.error.empty()) {
      ASSERT_TRUE(written.has_value()) << c.revision << ": " << written.error().to_string();
      std::ifstream in(args.output);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.path) << c.revision;
    } else {
      ASSERT_FALSE(written.has_value()) << c.revision;
      EXPECT_EQ(written.error().to_string(), c.error);
      EXPECT_FALSE(std::filesystem::exists(args.output)) << c.revision;
    }
  }
  set_access_services(saved);
}

// Every kind of a branch lookup failure keeps its kind, payload and trace through both
// conversions and gains exactly one location naming the step; a full trace drops its oldest.
TEST(RevisionResolve, BranchErrorContextsKeepKindPayloadAndTrace) {
  for (std::size_t k = 0; k < es::kCatalogueKindCount; ++k) {
    const auto kind = static_cast<es::Kind>(k);
    for (int target = 0; target < 2; ++target) {
      auto error = es::convert<es::BranchError>(es::test::make_kind(kind));
      error.push_location(es::Location::at(std::source_location::current(),
                                           es::SharedText::copy_of("looking the branch up")));
      // The text is taken before the error is moved into the conversion and serves as the expected
      // text afterwards.
      const std::string text = error.to_string();
      const std::string step = target ? "resolving branch info" : "resolving branch for revision";
      auto check = [&](const es::TracedError& out) {
        EXPECT_EQ(out.kind(), kind) << k;
        EXPECT_EQ(out.to_string(), text) << k;
        const auto locations = out.trace().locations();
        // One location is there before the push above, the push adds the second and the conversion
        // the third.
        ASSERT_EQ(locations.size(), 3u) << k;
        EXPECT_EQ(std::string(locations[1].context.view()), "looking the branch up");
        EXPECT_EQ(std::string(locations[2].context.view()), step);
      };
      if (target) {
        check(branch_info_error_context(std::move(error)));
      } else {
        check(revision_branch_error_context(std::move(error)));
      }
    }
  }
  // The new error starts with one location and the loop adds fifteen, which fills the trace to 16.
  // The conversion then adds a seventeenth: the size stays at 16, the overflow flag is set and the
  // new step is last.
  auto full = es::BranchError::make(es::kinds::Conflict{"a.txt"});
  for (int i = 0; i < 15; ++i)
    full.push_location(es::Location::at(std::source_location::current()));
  ASSERT_EQ(full.trace().locations().size(), 16u);
  auto converted = revision_branch_error_context(std::move(full));
  EXPECT_EQ(converted.trace().locations().size(), 16u);
  EXPECT_TRUE(converted.trace().overflow());
  EXPECT_EQ(std::string(converted.trace().locations().back().context.view()),
            "resolving branch for revision");
  EXPECT_EQ(converted.payload<es::kinds::Conflict>().path, "a.txt");
}

}  // namespace
}  // namespace vorn::revision
