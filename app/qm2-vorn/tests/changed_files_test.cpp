// Changed files between two revisions, unstage-all and revision info on real working copies,
// in this process and through the real vorn-service process.
#include "qm2-vorn/ops/changed_files.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "call_recorder.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/provider/vorn_provider.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

using test::VornRepo;

// The revision of 64 zeros. It stands for an empty side in a comparison and is also what a first
// revision reports as its parent.
const std::string kNull(64, '0');

using test::Recorder;
using test::Sent;

// Gives the library's raw error text for a command failure, and the display text for other kinds
// such as a cancellation.
std::string message_of(const vcs::VcsErrorKind& e) {
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&e.value);
  return f ? f->stderr_text : vcs::display_vcs_error(e);
}

// Returns an empty string after recording a failure, so a later use as a revision fails in the
// test rather than crashing here.
std::string head_of(const VornRepo& repo) {
  auto status = branch_info(repo.root(), "", fresh_op_context(), false);
  EXPECT_TRUE(status);
  return status ? status->revision : "";
}

class ChangedFiles : public test::BothPaths {};

TEST_P(ChangedFiles, TheNullRevisionStandsForAnEmptySide) {
  VornRepo repo;
  repo.write("a.txt", "a");
  repo.write("art/b.png", "b");
  repo.write("z.txt", "z");
  repo.stage({"a.txt", "art", "z.txt"});
  repo.commit("first");
  const std::string head = head_of(repo);
  // The tree listing supplies the expected files and their order. It is read before the recorder
  // is installed, so its requests are not counted below.
  auto listing = dump_tree_at_rev(repo.root(), "", head, fresh_op_context());
  ASSERT_TRUE(listing);
  std::vector<std::string> files;
  for (const auto& entry : *listing)
    if (entry.is_file()) files.push_back(entry.path);
  ASSERT_EQ(files.size(), 3u);

  Recorder recorder;
  {
    ScopedBackendCall altered(recorder.call());
    auto none = changed_files_between(repo.root(), "", kNull, kNull, fresh_op_context());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // With both sides empty there is nothing to compare, and the answer must come without any
    // library call.
    EXPECT_EQ(recorder.total(), 0u);

    // The number is both the direction and the expected change code: 0 compares the empty side
    // with head, so the files are added; 2 compares head with the empty side, so they are deleted.
    for (const std::uint8_t kind : {0, 2}) {
      SCOPED_TRACE(kind);
      auto listed = kind == 0
                        ? changed_files_between(repo.root(), "", kNull, head, fresh_op_context())
                        : changed_files_between(repo.root(), "", head, kNull, fresh_op_context());
      ASSERT_TRUE(listed) << vcs::display_vcs_error(listed.error());
      ASSERT_EQ(listed->size(), files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ((*listed)[i].path, files[i]);
        EXPECT_EQ((*listed)[i].change, kind);
        // Content is expected on the side where the file exists: the new side for an added file,
        // the old side for a deleted one.
        EXPECT_TRUE(kind == 0 ? (*listed)[i].new_content.has_value()
                              : (*listed)[i].old_content.has_value());
      }
    }
  }
  // Comparisons with an empty side are answered without a diff request, in either direction.
  EXPECT_TRUE(recorder.of("RevisionDiff").empty());

  // Texts that are not exactly 64 zeros are revisions: both attempts of the diff are made.
  for (const std::string& near :
       {std::string(63, '0'), std::string(65, '0'), std::string(63, '0') + "1"}) {
    // The lengths are 63, 65 and 64. The last has the right length but ends in 1, so a check of
    // the length alone would not be enough.
    SCOPED_TRACE(near.size());
    Recorder diffing;
    ScopedBackendCall altered(diffing.call());
    EXPECT_FALSE(changed_files_between(repo.root(), "", near, head, fresh_op_context()));
    // An unknown revision fails offline and then again with the server, hence two requests.
    EXPECT_EQ(diffing.of("RevisionDiff").size(), 2u);
  }
  EXPECT_TRUE(is_null_revision(kNull));
  EXPECT_FALSE(is_null_revision(std::string(63, '0')));
}

// A repository whose second revision holds one change of each kind: a.txt modified, b.txt added
// and gone.txt deleted. The constructor commits both and keeps their revisions.
struct TwoRevisions {
  VornRepo repo;
  std::string first, second;
  TwoRevisions() {
    repo.write("a.txt", "1");
    repo.write("gone.txt", "g");
    repo.stage({"a.txt", "gone.txt"});
    repo.commit("one");
    first = head_of(repo);
    repo.write("a.txt", "22");
    repo.write("b.txt", "b");
    repo.remove("gone.txt");
    // The deleted file is staged by its old path, so that the second commit records the deletion
    // too.
    repo.stage({"a.txt", "b.txt", "gone.txt"});
    repo.commit("two");
    second = head_of(repo);
  }
};

// Change code 1 is a modified file, 0 an added one and 2 a deleted one. The checks go by index, so
// the order by path is part of what is expected.
void expect_the_two_changes(const std::vector<vcs::ChangedPathRecord>& changes) {
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].path, "a.txt");
  EXPECT_EQ(changes[0].change, 1);
  EXPECT_EQ(changes[1].path, "b.txt");
  EXPECT_EQ(changes[1].change, 0);
  EXPECT_EQ(changes[2].path, "gone.txt");
  EXPECT_EQ(changes[2].change, 2);
}

TEST_P(ChangedFiles, OfflineFirstThenOnceWithTheServer) {
  TwoRevisions two;
  const auto& root = two.repo.root();
  {
    SCOPED_TRACE("local revisions: one offline request");
    Recorder recorder;
    ScopedBackendCall altered(recorder.call());
    auto changes = changed_files_between(root, "me", two.first, two.second, fresh_op_context());
    ASSERT_TRUE(changes) << vcs::display_vcs_error(changes.error());
    expect_the_two_changes(*changes);
    const auto diffs = recorder.of("RevisionDiff");
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0].globals.offline, 1);
    EXPECT_EQ(diffs[0].globals.identity, "me");
    const auto& args = std::get<vorn::VornRevisionDiffArgs>(diffs[0].request);
    EXPECT_EQ(args.revision_source, two.first);
    EXPECT_EQ(args.revision_target, two.second);
    // No paths means the diff is not narrowed to some files.
    EXPECT_TRUE(args.paths.empty());
  }
  {
    SCOPED_TRACE("the offline attempt fails: a second with the server");
    Recorder recorder;
    recorder.fail = [](const std::string& variant, std::size_t nth) -> Recorder::Failure {
      // nth counts the earlier requests of the same variant from 0, so only the first diff fails;
      // the second and all other variants go to the library.
      if (variant == "RevisionDiff" && nth == 0) return std::pair{5u, std::string("not local")};
      return std::nullopt;
    };
    ScopedBackendCall altered(recorder.call());
    auto changes = changed_files_between(root, "", two.first, two.second, fresh_op_context());
    ASSERT_TRUE(changes) << vcs::display_vcs_error(changes.error());
    expect_the_two_changes(*changes);
    const auto diffs = recorder.of("RevisionDiff");
    ASSERT_EQ(diffs.size(), 2u);
    EXPECT_EQ(diffs[0].globals.offline, 1);
    EXPECT_EQ(diffs[1].globals.offline, 0);
    // The second attempt drops the offline flag but does not set the remote one, so local data may
    // still be used.
    EXPECT_EQ(diffs[1].globals.remote, 0);
  }
  {
    SCOPED_TRACE("both fail: the second error");
    Recorder recorder;
    recorder.fail = [](const std::string& variant, std::size_t nth) -> Recorder::Failure {
      if (variant != "RevisionDiff") return std::nullopt;
      // The two failures differ in code and text, 5 "first" and 6 "second", so the checks below
      // can tell which of them was returned.
      return std::pair{nth == 0 ? 5u : 6u, std::string(nth == 0 ? "first" : "second")};
    };
    ScopedBackendCall altered(recorder.call());
    auto changes = changed_files_between(root, "", two.first, two.second, fresh_op_context());
    ASSERT_FALSE(changes);
    EXPECT_EQ(message_of(changes.error()), "second");
    EXPECT_TRUE(failed_with_status(changes.error(), 6));
  }
  // The provider's query has a context of its own.
  VornProvider provider(new_vorn_environment());
  // The altered calls above ended with their blocks, so this query runs on the plain library and
  // must give the same three changes.
  auto queried = provider.changed_files_query(root, two.first, two.second);
  ASSERT_TRUE(queried);
  expect_the_two_changes(*queried);
}

TEST_P(ChangedFiles, RevisionInfoOfTheFirstAndALaterRevision) {
  TwoRevisions two;
  const auto& root = two.repo.root();
  auto first = revision_info(root, "", two.first, fresh_op_context());
  ASSERT_TRUE(first) << vcs::display_vcs_error(first.error());
  EXPECT_EQ(first->revision, two.first);
  // A first revision has no parents, and both are reported as the 64 zeros, not as empty strings.
  EXPECT_EQ(first->parent, kNull);
  EXPECT_EQ(first->merge_parent, kNull);
  auto second = revision_info(root, "", two.second, fresh_op_context());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, two.second);
  EXPECT_EQ(second->parent, two.first);
  // Revision numbers go up by one from a parent to its child.
  EXPECT_EQ(second->number, first->number + 1);

  // Well formed and not the null revision, but unknown to the repository, so the lookup has to
  // come back as a command failure.
  auto unknown = revision_info(root, "", std::string(64, 'e'), fresh_op_context());
  ASSERT_FALSE(unknown);
  EXPECT_NE(std::get_if<vcs::VcsErrorKind::CommandFailed>(&unknown.error().value), nullptr);
}

TEST_P(ChangedFiles, RevisionInfoTakesTheFirstEventOnly) {
  TwoRevisions two;
  struct Row {
    const char* name;
    // Maps one library event to the events the backend gets to see: none, the same one, or
    // several.
    std::function<EventList(const CollectedEvent&)> alter;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"a second revisionInfo is ignored",
       [&](const CollectedEvent& e) {
         if (e.name != "revisionInfo") return EventList{e};
         auto other = nlohmann::json::parse(e.payload);
         // The extra event follows the real one and differs in its revision. If the last event
         // won, the result would be 64 times "f" instead of the second revision.
         other["revision"] = std::string(64, 'f');
         return EventList{e, CollectedEvent{e.name, other.dump(), nullptr}};
       },
       std::nullopt},
      {"none at all",
       [](const CollectedEvent& e) {
         // The call itself still succeeds, so the error must come from noticing that the event is
         // missing, not from a status.
         return e.name == "revisionInfo" ? EventList{} : EventList{e};
       },
       "revision info emitted no revision event"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedBackendCall altered([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                  vorn::CallRequest request, const vorn::CallRunOptions& options) {
      // Passes on the replacements in the order that alter returns them, while the library call is
      // still running.
      vorn::EventHandler through = [handler, &row](const CollectedEvent& e) {
        for (const auto& out : row.alter(e)) handler(out);
      };
      return vorn::delegate_call(std::move(through), std::move(globals), std::move(request),
                                 options);
    });
    auto info = revision_info(two.repo.root(), "", two.second, fresh_op_context());
    if (row.error) {
      ASSERT_FALSE(info);
      EXPECT_EQ(vcs::display_vcs_error(info.error()), *row.error);
    } else {
      ASSERT_TRUE(info);
      EXPECT_EQ(info->revision, two.second);
    }
  }
}

// The storage runs started since the last call.
std::vector<std::string> store_runs() {
  // Taking the events discards the other captured runs too, so one call both reads the storage
  // runs and resets the log for the next check.
  std::vector<std::string> out;
  for (const auto& e : testing_support::take_captured_events())
    if (e.target == "vorn" && e.text("ev") == "start" && e.text("cmd").starts_with("storage-"))
      out.push_back(e.text("cmd"));
  return out;
}
// One complete flush of the store, in order. Comparing the whole list also catches a second flush,
// which would add three more runs.
const std::vector<std::string> kOneFlush = {"storage-open", "storage-flush", "storage-close"};

class UnstageAll : public test::BothPaths {
 protected:
  // store_runs reads the captured log, so the capture has to be in place before the first run of a
  // test.
  void SetUp() override {
    testing_support::install_log_capture();
    test::BothPaths::SetUp();
  }
};

TEST_P(UnstageAll, EveryStagedChangeBecomesUnstagedAndTheStoreIsFlushed) {
  VornRepo repo;
  repo.write("a.txt", "1");
  repo.stage({"a.txt"});
  repo.commit("one");
  repo.write("a.txt", "edited");
  repo.write("art/new.png", "png");
  repo.stage({"a.txt", "art"});
  auto before = branch_info(repo.root(), "", fresh_op_context(), false);
  ASSERT_TRUE(before);
  // Without a staged file to begin with, the loop below would check nothing and the test would
  // prove nothing.
  ASSERT_FALSE(before->files.empty());
  for (const auto& f : before->files) EXPECT_TRUE(f.staged) << f.path;

  Recorder recorder;
  (void)store_runs();
  {
    ScopedBackendCall altered(recorder.call());
    auto done = unstage_all(repo.root(), "me", fresh_op_context());
    ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  }
  EXPECT_EQ(store_runs(), kOneFlush);
  const auto sent = recorder.of("FileUnstage");
  ASSERT_EQ(sent.size(), 1u);
  // A single empty path covers the whole working copy: this one request unstages both a.txt and
  // art/new.png.
  EXPECT_EQ(std::get<vorn::VornFileUnstageArgs>(sent[0].request).paths,
            std::vector<std::string>{""});
  // Built from default globals plus three fields. The comparison below then shows that unstaging
  // runs offline and that none of the other compared flags is set.
  vorn::VornCallGlobals only_offline;
  only_offline.repository_path = repo.root().string();
  only_offline.identity = "me";
  only_offline.offline = 1;
  const auto& g = sent[0].globals;
  // std::tie compares by reference, so both sides must be named objects; the recorded globals live
  // in sent, which outlives this check.
  EXPECT_EQ(
      std::tie(g.repository_path, g.identity, g.offline, g.force, g.local, g.remote, g.dry_run,
               g.sync_data, g.cache, g.store_keep_alive),
      std::tie(only_offline.repository_path, only_offline.identity, only_offline.offline,
               only_offline.force, only_offline.local, only_offline.remote, only_offline.dry_run,
               only_offline.sync_data, only_offline.cache, only_offline.store_keep_alive));

  auto after = branch_info(repo.root(), "", fresh_op_context(), true);
  ASSERT_TRUE(after);
  for (const auto& f : after->files) EXPECT_FALSE(f.staged) << f.path;
  // Unstaging changes the staged state alone; the edited and the new file keep their content on
  // disk.
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "edited");
  EXPECT_EQ(test::read_file(repo.root() / "art/new.png"), "png");

  // Nothing staged: success after one flush.
  ASSERT_TRUE(unstage_all(repo.root(), "", fresh_op_context()));
  // The earlier check used up the first flush, so these runs belong to the second call.
  EXPECT_EQ(store_runs(), kOneFlush);
}

TEST_P(UnstageAll, CancelledOrFailedItStillFlushesOnce) {
  VornRepo repo;
  repo.write("a.txt", "1");
  repo.stage({"a.txt"});
  {
    SCOPED_TRACE("cancelled during the call");
    OpContext ctx = fresh_op_context();
    Recorder recorder;
    // The hook runs inside the library call, before an answer is chosen. It cancels the operation
    // and waits until the run sees the cancel, so the failure scripted below arrives after it.
    recorder.before = [&ctx](const std::string& variant, const vorn::CallRunOptions& options) {
      if (variant != "FileUnstage") return;
      ctx.token.cancel();
      options.cancel.wait();
    };
    // The call stops at the cancel (one that ran to its end would be its result).
    recorder.fail = [](const std::string& variant, std::size_t) -> Recorder::Failure {
      if (variant == "FileUnstage") return std::pair{1u, std::string("call cancelled")};
      return std::nullopt;
    };
    (void)store_runs();
    ScopedBackendCall altered(recorder.call());
    auto done = unstage_all(repo.root(), "", ctx);
    ASSERT_FALSE(done);
    // The cancel takes precedence over status 1 and its text.
    EXPECT_TRUE(std::holds_alternative<vcs::VcsErrorKind::Cancelled>(done.error().value));
    EXPECT_EQ(store_runs(), kOneFlush);
  }
  {
    SCOPED_TRACE("a failure comes back as the runner gave it");
    Recorder recorder;
    recorder.fail = [](const std::string& variant, std::size_t) -> Recorder::Failure {
      // Code 39 and the phrase "staged state" are both marks that explain_staged_state looks for,
      // so this failure would be reworded if it passed through there.
      if (variant == "FileUnstage") return std::pair{39u, std::string("refused: staged state")};
      return std::nullopt;
    };
    ScopedBackendCall altered(recorder.call());
    auto done = unstage_all(repo.root(), "", fresh_op_context());
    ASSERT_FALSE(done);
    EXPECT_EQ(message_of(done.error()), "refused: staged state");
    EXPECT_TRUE(failed_with_status(done.error(), 39));
    // Text, status and category are all expected as the runner set them, with no advice about
    // committing added.
    EXPECT_EQ(vcs::vcs_error_category(done.error()), "vorn");
    // The failed call is followed by the same single flush as a successful one.
    EXPECT_EQ(store_runs(), kOneFlush);
  }
}

TEST_P(ChangedFiles, TheCommittedRevisionComesFromTheCommitsEvents) {
  VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  vorn::VornRevisionCommitArgs args;
  args.message = "through the runner";
  // The commit goes through the runner directly, because the events it returns are the input of
  // the function under test.
  auto run = run_backend_op("commit", new_call_globals(repo.root(), ""), std::move(args),
                            fresh_op_context());
  ASSERT_TRUE(run) << vcs::display_vcs_error(run.error());
  auto revision = committed_revision_from_events(*run);
  ASSERT_TRUE(revision) << vcs::display_vcs_error(revision.error());
  // The revision read from the events must be the one that a later status reports as current.
  EXPECT_EQ(*revision, head_of(repo));
  EXPECT_EQ(revision->size(), 64u);

  // The same events with only the revision event removed. The answer must be an error, since an
  // empty revision could be mistaken for a real one.
  EventList without;
  for (const auto& e : *run)
    if (e.name != "revisionCommitRevision") without.push_back(e);
  auto none = committed_revision_from_events(without);
  ASSERT_FALSE(none);
  EXPECT_EQ(vcs::display_vcs_error(none.error()), "commit emitted no revision event");
}

// A plain test without the two paths: the id is read from files on disk and no repository or
// library call is involved.
TEST(RepositoryId, ReadFromTheFolderTheLibraryWorksIn) {
  struct Case {
    const char* name;
    // Pairs of relative path and raw content. The id is expected as two lower-case hex digits per
    // byte, so the bytes 01 02 give "0102" with the leading zeros kept.
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> id;
  } cases[] = {
      {"both folders: .hvc", {{".vorn/id", "\x01\x02"}, {".hvc/id", "\xab"}}, "ab"},
      {".vorn only", {{".vorn/id", "\x01\x02"}}, "0102"},
      {"an empty id", {{".hvc/id", ""}}, std::nullopt},
      {"no marker", {{"id", "\x01"}}, std::nullopt},
      {"a folder where the id belongs", {{".vorn/id/x", "\x01"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder, so a marker written for one case cannot be found by the next.
    testing_support::TempDir dir;
    for (const auto& [path, content] : c.files) dir.write(path, content);
    // With both folders present the .hvc id "ab" wins over "0102". An empty file, a missing marker
    // folder and a directory named id all give no id instead of an error.
    EXPECT_EQ(read_repository_id(dir.path()), c.id);
  }
}

// Both suites run for each value of the flag, once in this process and once through the service
// process.
INSTANTIATE_TEST_SUITE_P(Paths, ChangedFiles, ::testing::Bool(), test::path_name);
INSTANTIATE_TEST_SUITE_P(Paths, UnstageAll, ::testing::Bool(), test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
