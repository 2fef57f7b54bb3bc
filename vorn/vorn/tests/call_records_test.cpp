// The argument records of the client-API calls: their renderings in the "Command arguments: "
// record, their request bytes, and how each call turns them into its library options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "call/call_rows.hpp"
#include "testing/call_events.hpp"
#include "testing/recording_clone_body.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/write.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/call_table.hpp"
#include "vorn/json_writer.hpp"
#include "vorn/library_start.hpp"
#include "vorn/metadata_types.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using testing_support::TempDir;

// The literal is split because a hex escape takes in the hex digits that follow it, and b is one:
// written whole, the escape would read as ffb and no longer fit a char.
const std::string kBad =
    "a\xff"
    "b";  // not UTF-8
// One bad byte becomes three: EF BF BD is the UTF-8 form of U+FFFD, so this text is five bytes
// long where kBad has three. It is split for the same reason.
const std::string kReplaced =
    "a\xef\xbf\xbd"
    "b";  // the same with U+FFFD

// The visit picks the debug_arguments overload of the record the request holds, so one table can
// mix records of different types.
std::string rendering(const CallRequest& request) {
  return std::visit([](const auto& args) { return debug_arguments(args); }, request);
}

// Each case pairs a request with its whole text, so a renamed, moved or dropped field fails here.
// Numbers show as stored, 7 or 2 and not true, while use_shared_store shows as a name. Bytes that
// are not UTF-8 are replaced rather than refused, so a record can be rendered whatever its texts
// hold.
TEST(CallRecords, EveryRecordRendersItsFieldsInOrder) {
  VornRepositoryStatusArgs status;
  status.check_dirty = 2;
  status.paths = {"a b", "c\"d"};
  VornRevisionSyncArgs sync;
  sync.revision = kBad;
  sync.forward_changes = 2;
  // One empty tag must show as [""], which keeps it apart from the empty root_files list, shown as
  // [].
  sync.dependency_tags = {""};
  sync.dependency_depth_limit = 4;
  const std::vector<std::pair<CallRequest, std::string>> cases = {
      {VornFileStageArgs{{"a", kBad}, 7, 2},
       "VornFileStageArgs { paths: [\"a\", \"" + kReplaced + "\"], case_change: 7, scan: 2 }"},
      {VornFileUnstageArgs{}, "VornFileUnstageArgs { paths: [] }"},
      // The branch records show their texts as they are, without quotes.
      {VornBranchSwitchArgs{"dev", "", 2, 0},
       "VornBranchSwitchArgs { branch: dev, revision: , reset: 2, bare: 0 }"},
      {VornBranchMergeStartArgs{"dev", "m\n", 1, "", 3},
       "VornBranchMergeStartArgs { branch: dev, message: m\n, no_commit: 1, link: , "
       "ignore_links: 3 }"},
      {VornBranchMergeAbortArgs{kBad, 0},
       "VornBranchMergeAbortArgs { link: " + kReplaced + ", ignore_links: 0 }"},
      {VornBranchPushArgs{"main", 1}, "VornBranchPushArgs { branch: main, fast_forward_merge: 1 }"},
      {VornBranchResetArgs{"r1", "feat"}, "VornBranchResetArgs { revision: r1, branch: feat }"},
      {VornBranchCreateArgs{"a b", "", kBad, 1},
       "VornBranchCreateArgs { branch: a b, category: , id: " + kReplaced +
           ", listed_on_server: 1 }"},
      {VornBranchMergeResolveArgs{{"a.txt", "b c"}},
       "VornBranchMergeResolveArgs { paths: [a.txt, b c] }"},
      {VornBranchMergeUnresolveArgs{}, "VornBranchMergeUnresolveArgs { paths: [] }"},
      {VornBranchListArgs{2}, "VornBranchListArgs { archived: 2 }"},
      {VornFileResetArgs{{"x"}, "r", 1},
       "VornFileResetArgs { paths: [\"x\"], revision: \"r\", purge: 1 }"},
      {VornRevisionInfoArgs{"r", 1, 0},
       "VornRevisionInfoArgs { revision: \"r\", delta: 1, metadata: 0 }"},
      {status,
       "VornRepositoryStatusArgs { staged: 0, scan: 0, check_dirty: 2, reset: 0, sync_point: 0, "
       "revision_only: 0, count: 0, paths: [\"a b\", \"c\\\"d\"] }"},
      {sync, "VornRevisionSyncArgs { revision: \"" + kReplaced +
                 "\", forward_changes: 2, reset: 0, root_files: [], dependency_tags: [\"\"], "
                 "dependency_recursive: 0, dependency_depth_limit: 4 }"},
      {VornRepositoryCreateArgs{"u", "", "", 7, ""},
       "VornRepositoryCreateArgs { repository_url: \"u\", description: \"\", id: \"\", "
       "use_shared_store: Disabled, shared_store_path: \"\" }"},
      {VornRepositoryCreateArgs{"u", "", "", 1, "s"},
       "VornRepositoryCreateArgs { repository_url: \"u\", description: \"\", id: \"\", "
       "use_shared_store: Enabled, shared_store_path: \"s\" }"},
      {VornRevisionCherryPickResolveTheirsArgs{{"b", kBad}},
       "VornRevisionCherryPickResolveTheirsArgs { paths: [\"b\", \"" + kReplaced + "\"] }"},
      {VornRevisionCherryPickResolveMineArgs{},
       "VornRevisionCherryPickResolveMineArgs { paths: [] }"},
      {VornFileWriteArgs{"", "a/b.txt", kBad, "out\\x"},
       "VornFileWriteArgs { address: , path: a/b.txt, revision: " + kReplaced +
           ", output: out\\x }"},
      {VornRepositoryDumpArgs{"r", "", 18446744073709551615ull},
       "VornRepositoryDumpArgs { revision: \"r\", path: \"\", max_depth: 18446744073709551615 }"},
      {VornRevisionDiffArgs{"a", "", {"p", kBad}},
       "VornRevisionDiffArgs { revision_source: \"a\", revision_target: \"\", paths: [\"p\", \"" +
           kReplaced + "\"] }"},
      {VornRevisionHistoryArgs{"", "main", 1700000000, 25, 3},
       "VornRevisionHistoryArgs { revision: \"\", branch: \"main\", date: 1700000000, length: 25, "
       "only_branch: 3 }"},
      {VornBranchArchiveArgs{"feat", "", 2, "", 0},
       "VornBranchArchiveArgs { branch: feat, layer: , include_layers: 2, link: , "
       "include_links: 0 }"},
      {VornNotificationSubscribeArgs{}, "VornNotificationSubscribeArgs"},
      {VornNotificationUnsubscribeArgs{}, "VornNotificationUnsubscribeArgs"},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(rendering(request), expected);
  // The table above covers 1 as Enabled and 7 as Disabled. These two add 0, which has a name of
  // its own, and 2, which shares its name with 7.
  EXPECT_EQ(shared_store_use_name(0), "Inherit");
  EXPECT_EQ(shared_store_use_name(2), "Disabled");
}

// Sending is stricter than rendering: write_command answers false instead of putting U+FFFD in
// place of the bad byte. The cases put the bad text in a path list, a branch, a message and a
// link, since each field has to be checked for itself.
TEST(CallRecords, ATextThatIsNotUtf8CannotBeSent) {
  for (const CallRequest& bad : std::vector<CallRequest>{
           VornFileStageArgs{{kBad}, 0, 0}, VornBranchSwitchArgs{kBad, "", 0, 0},
           VornBranchMergeStartArgs{"b", kBad, 0, "", 0}, VornBranchMergeAbortArgs{kBad, 0},
           VornFileUnstageArgs{{kBad}}}) {
    // A new writer for each case, so nothing a refused command may have left in it reaches the
    // next one.
    JsonWriter out;
    EXPECT_FALSE(write_command(out, bad)) << rendering(bad);
  }
}

// Pins the tag number and the runner of seventeen rows. Nine take the write token, five are Plain
// and the clone is ContextOnly. RepositoryStatus and FileWrite are ByArguments, where the record
// itself decides; the FileWriteForm tests below show that choice for a file write.
TEST(CallRecords, RowsOfTheNewCallsTakeTheWriteToken) {
  std::map<std::string, std::pair<int, CallRunner>> rows;
  // Keyed by variant, so a later row with the same variant would replace an earlier one here. Rows
  // that the expected list does not name go unchecked.
  for (const CallRow& row : call_table()) rows[std::string(row.variant)] = {row.tag, row.runner};
  const std::vector<std::tuple<std::string, int, CallRunner>> expected = {
      {"FileStage", 38, CallRunner::WriteToken},
      {"FileUnstage", 44, CallRunner::WriteToken},
      {"BranchSwitch", 22, CallRunner::WriteToken},
      {"BranchMergeStart", 21, CallRunner::WriteToken},
      {"BranchMergeAbort", 14, CallRunner::WriteToken},
      {"FileReset", 36, CallRunner::WriteToken},
      {"RevisionSync", 108, CallRunner::WriteToken},
      {"BranchArchive", 12, CallRunner::WriteToken},
      {"RevisionCherryPickResolveMine", 95, CallRunner::WriteToken},
      {"RepositoryStatus", 79, CallRunner::ByArguments},
      {"FileWrite", 45, CallRunner::ByArguments},
      {"BranchList", 13, CallRunner::Plain},
      {"RevisionHistory", 88, CallRunner::Plain},
      {"RevisionInfo", 85, CallRunner::Plain},
      {"RevisionDiff", 86, CallRunner::Plain},
      {"RepositoryDump", 66, CallRunner::Plain},
      {"RepositoryClone", 64, CallRunner::ContextOnly},
  };
  for (const auto& [variant, tag, runner] : expected) {
    SCOPED_TRACE(variant);
    // This must come before the lookups below: operator[] would insert an empty entry for a
    // variant that is not in the table, and the failure would then show a wrong tag instead of a
    // missing row.
    ASSERT_TRUE(rows.count(variant));
    EXPECT_EQ(rows[variant].first, tag);
    EXPECT_EQ(rows[variant].second, runner);
  }
}

// The known values are -1 and 1 to 6; 0 is not one of them. An unknown value keeps its number in
// the log name, becomes "binary" in a request and has no stored kind. So "binary" in a request
// does not tell -1 from an unknown value, and only the stored kind separates them.
TEST(MetadataTypes, NamesAndStoredKinds) {
  using K = rev::MetadataValueType;
  struct Row {
    // Signed, because -1 is a known value.
    std::int32_t value;
    std::string log, request;
    std::optional<K> stored;
  };
  for (const Row& r : std::vector<Row>{{-1, "Binary", "binary", K::Bytes},
                                       {1, "Address", "address", K::Address},
                                       {2, "Boolean", "boolean", K::Boolean},
                                       {3, "Context", "context", K::Identifier},
                                       {4, "Hash", "hash", K::Hash},
                                       {5, "Numeric", "numeric", K::Unsigned64},
                                       {6, "String", "string", K::Text},
                                       {0, "Unknown(0)", "binary", std::nullopt},
                                       {7, "Unknown(7)", "binary", std::nullopt},
                                       {-2, "Unknown(-2)", "binary", std::nullopt}}) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(metadata_type_log_name(r.value), r.log);
    EXPECT_EQ(metadata_type_request_name(r.value), r.request);
    EXPECT_EQ(metadata_type_stored_kind(r.value), r.stored);
  }
  // The names come in the order given and without quotes, unlike the keys and values of the commit
  // record below, whose formats 3 and 4 show as Context and Hash.
  EXPECT_EQ(metadata_formats_text({6, 5, -1}), "[String, Numeric, Binary]");
  EXPECT_EQ(metadata_formats_text({}), "[]");
  EXPECT_EQ(
      debug_arguments(VornRevisionCommitWithMetadataArgs{kBad, {"k", "j"}, {"v", ""}, {3, 4}}),
      "VornRevisionCommitWithMetadataArgs { message: \"" + kReplaced +
          "\", keys: [\"k\", \"j\"], values: [\"v\", \"\"], formats: [Context, Hash] }");
}

// Only 1 and 2 choose a mode of their own, Keep and Rename; the other values tried, 0, 3 and 7,
// give Error. The scan flag is true for any of the nonzero bytes tried, so 255 counts like 1.
TEST(CallConversions, StageOptionsFromTheRecord) {
  struct Case {
    std::uint32_t case_change;
    std::uint8_t scan;
    rev::CaseChangeMode mode;
    bool scanned;
  };
  for (const Case& c : std::vector<Case>{{0, 0, rev::CaseChangeMode::Error, false},
                                         {1, 1, rev::CaseChangeMode::Keep, true},
                                         {2, 2, rev::CaseChangeMode::Rename, true},
                                         {3, 0, rev::CaseChangeMode::Error, false},
                                         {7, 255, rev::CaseChangeMode::Error, true}}) {
    SCOPED_TRACE(c.case_change);
    const rev::StageOptions o = stage_options(VornFileStageArgs{{"x"}, c.case_change, c.scan});
    EXPECT_EQ(o.case_change, c.mode);
    EXPECT_EQ(o.scan, c.scanned);
    // The record has no field for these three, so they have to stay unset whatever the case holds.
    EXPECT_EQ(o.node_flags, 0u);
    EXPECT_FALSE(o.file_id.has_value());
    EXPECT_FALSE(o.no_children);
  }
}

// Either local or offline makes the switch local_only, as the rows with just one of them set show.
// The search_nearest flag follows its own global and is not changed by the other two.
TEST(CallConversions, SwitchOptionsFromTheRecordAndTheGlobals) {
  struct Case {
    std::uint8_t local, offline, nearest;
    bool local_only, search_nearest;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0, false, false},
                                         {1, 0, 0, true, false},
                                         {0, 1, 1, true, true},
                                         {0, 0, 1, false, true},
                                         {1, 1, 0, true, false}}) {
    VornCallGlobals g;
    g.local = c.local;
    g.offline = c.offline;
    g.search_nearest = c.nearest;
    const rev::BranchSwitchArgs o = switch_options(VornBranchSwitchArgs{"dev", "", 2, 0}, g);
    EXPECT_EQ(o.local_only, c.local_only);
    EXPECT_EQ(o.search_nearest, c.search_nearest);
    EXPECT_FALSE(o.revision.has_value()) << "an empty revision is none, not \"\"";
    EXPECT_TRUE(o.reset);
    EXPECT_FALSE(o.bare);
  }
  // The same bad text that write_command refuses is accepted here with U+FFFD in its place, for
  // the branch and the revision alike. A bare of 9 counts as true.
  const rev::BranchSwitchArgs o = switch_options(VornBranchSwitchArgs{kBad, kBad, 0, 9}, {});
  EXPECT_EQ(o.branch, kReplaced);
  EXPECT_EQ(o.revision, kReplaced);
  EXPECT_TRUE(o.bare);
}

// The ignore flag is looked at before the link. With "lib" and 2 the scope is IgnoreLinks and the
// path is left empty, so the named link is dropped. Only with the flag at 0 does a link name give
// the Link scope and its path, and an empty name then means WithLinks.
TEST(CallConversions, MergeStartLinkChoice) {
  struct Case {
    std::string link;
    std::uint8_t ignore;
    rev::MergeLinkScope scope;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{"", 0, rev::MergeLinkScope::WithLinks, ""},
                                         {"", 1, rev::MergeLinkScope::IgnoreLinks, ""},
                                         {"lib", 2, rev::MergeLinkScope::IgnoreLinks, ""},
                                         {"lib", 0, rev::MergeLinkScope::Link, "lib"},
                                         {kBad, 0, rev::MergeLinkScope::Link, kReplaced}}) {
    SCOPED_TRACE(c.link + "/" + std::to_string(c.ignore));
    const rev::MergeStartOptions o =
        merge_start_options(VornBranchMergeStartArgs{"dev", kBad, 3, c.link, c.ignore});
    EXPECT_EQ(o.link_scope, c.scope);
    EXPECT_EQ(o.link_path, c.path);
    EXPECT_EQ(o.message, kReplaced);
    EXPECT_TRUE(o.no_commit);
  }
  EXPECT_FALSE(merge_start_options(VornBranchMergeStartArgs{"dev", "", 0, "", 0}).no_commit);
}

// Unlike a merge start, an abort keeps both answers: "lib" with 2 gives the link and the ignore
// switch together, and neither cancels the other. An empty link is none here too.
TEST(CallConversions, MergeAbortLinkFilterBesideTheSwitch) {
  EXPECT_FALSE(merge_abort_choice({"", 1}).link.has_value());
  EXPECT_TRUE(merge_abort_choice({"", 1}).ignore_links);
  const MergeAbortChoice both = merge_abort_choice({"lib", 2});
  EXPECT_EQ(both.link, "lib");
  EXPECT_TRUE(both.ignore_links);
  EXPECT_EQ(merge_abort_choice({kBad, 0}).link, kReplaced);
  EXPECT_FALSE(merge_abort_choice({kBad, 0}).ignore_links);
}

// Empty texts are treated by field: an empty revision becomes none, but an empty dependency tag
// stays in the list as "".
TEST(CallConversions, SyncOptionsFromTheRecord) {
  VornRevisionSyncArgs a;
  a.dependency_tags = {kBad, ""};
  a.forward_changes = 2;
  a.dependency_depth_limit = 6;
  rev::SyncArgs s = build_sync_args(a);
  EXPECT_TRUE(s.root_files.empty());
  EXPECT_EQ(s.dependency_tags, (std::vector<std::string>{kReplaced, ""}));
  EXPECT_FALSE(s.revision.has_value()) << "an empty revision is none";
  EXPECT_TRUE(s.forward_changes);
  EXPECT_FALSE(s.reset);
  EXPECT_FALSE(s.dependency_recursive);
  EXPECT_EQ(s.dependency_depth_limit, 6u);
  // The fixed options, whatever the record says.
  EXPECT_EQ(s.realize_mode, 2u);
  EXPECT_FALSE(s.realize_flag);
  a.revision = kBad;
  a.reset = 7;
  a.dependency_recursive = 1;
  // Built anew from the changed record, so the three fields that were none or false now follow it,
  // while the two realize options must come out the same as before.
  s = build_sync_args(a);
  EXPECT_EQ(s.revision, kReplaced);
  EXPECT_TRUE(s.reset);
  EXPECT_TRUE(s.dependency_recursive);
  EXPECT_EQ(s.realize_mode, 2u);
  EXPECT_FALSE(s.realize_flag);
}

// The folder has to be made first, because an ofstream does not create it and would fail without a
// word. The unnamed stream closes at the end of its statement, so the text can be read as soon as
// this returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// When both folders hold a configuration, the one in .hvc wins over the one in .vorn. A folder
// with no configuration, one without a remote_url and one that does not parse (the array is never
// closed) all give nullopt, so a caller cannot tell these apart.
TEST(RepositoryRemoteUrl, ReadsTheWorkingCopysConfiguration) {
  TempDir vorn, hvc, none, bare, broken;
  write_text(vorn / ".vorn/config.toml", "remote_url = \"vorn://h/a\"\n");
  write_text(hvc / ".vorn/config.toml", "remote_url = \"vorn://h/from-vorn\"\n");
  write_text(hvc / ".hvc/config.toml", "remote_url = \"vorn://h/from-hvc\"\n");
  write_text(bare / ".vorn/config.toml", "identity = \"ann\"\n");
  write_text(broken / ".vorn/config.toml", "remote_url = [\n");
  EXPECT_EQ(repository_remote_url(vorn.path()), "vorn://h/a");
  EXPECT_EQ(repository_remote_url(hvc.path()), "vorn://h/from-hvc");
  EXPECT_EQ(repository_remote_url(none.path()), std::nullopt);
  EXPECT_EQ(repository_remote_url(bare.path()), std::nullopt);
  EXPECT_EQ(repository_remote_url(broken.path()), std::nullopt);
}

// Where a file write lands decides its form: inside the tree it takes the write token.
TEST(FileWriteForm, InsideOnDiskTakesTheToken) {
  TempDir tree, outside;
  fs::create_directories(tree / "sub");
  // The two links cross: outside/into leads to the tree and tree/out leads away from it, so the
  // spelling of a path and the place it reaches disagree.
  fs::create_directory_symlink(tree.path(), outside / "into");
  fs::create_directory_symlink(outside.path(), tree / "out");
  auto ctx = std::make_shared<rev::ExecutionContext>();
  // With the tree as working directory, sub/new.txt lies inside it and ../x beside it.
  ctx->globals.working_directory = tree.path().string();
  struct Case {
    std::string output;
    bool token;
  };
  // The place reached decides. The path outside/into/sub/f.txt ends at sub/f.txt in the tree and
  // needs the token; tree/out/f.txt ends in the other folder and does not. As sub/missing does not
  // exist, the answer must also work for a path whose last folders are still to be made.
  const std::vector<Case> cases = {
      {"", true},
      {".", true},
      {"sub/new.txt", true},
      {"../x", false},
      {(outside / "f.txt").string(), false},
      {(outside / "into/sub/f.txt").string(), true},  // a link into the tree
      {(outside / "into/sub/missing/f.txt").string(), true},
      {(tree / "out/f.txt").string(), false},  // a link out of the tree
  };
  rev::with_execution_context(ctx, [&] {
    for (const Case& c : cases) {
      EXPECT_EQ(
          RowOf<VornFileWriteArgs>::writes(VornFileWriteArgs{"", "p", "", c.output}, tree.path()),
          c.token)
          << c.output;
    }
    // A repository that cannot be named: the guarded form.
    EXPECT_TRUE(RowOf<VornFileWriteArgs>::writes(VornFileWriteArgs{"", "p", "", "x"}, {}));
  });
}

TEST(FileWriteForm, WithoutTheTokenAWriteThroughALinkIntoTheTreeIsRefused) {
  TempDir tree, outside;
  fs::create_directory_symlink(tree.path(), outside / "into");
  // Only the worktree is set, so this repository carries no write token.
  rev::Repository repository;
  repository.worktree = tree.path();
  const auto refused = rev::check_output_write_access(repository, outside / "into/f.txt");
  // An ASSERT, since reading error() of a result that holds a value is undefined.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Operation requires write access");
  EXPECT_TRUE(rev::check_output_write_access(repository, outside / "f.txt").has_value());
  EXPECT_FALSE(rev::check_output_write_access(repository, tree / "f.txt").has_value());
}

// The two calls that work on no existing repository get no repository preparation.
TEST(CallPreparation, AClonesRelativeDestinationReachesItsBodyAsGiven) {
  TempDir work;
  start_library();  // before the body is replaced: the start installs the production one
  std::string seen_path;
  rev::set_clone_body([&](const rev::CloneOptions&) -> testing_support::RecordingCloneBody::Result {
    auto context = rev::current_execution_context();
    seen_path = context ? context->globals.repository_path : "<no context>";
    return {};
  });
  VornCallGlobals g;
  g.repository_path = "dest";
  // A real folder other than the process's own: had the call joined the destination to it,
  // seen_path would be a full path instead of "dest".
  g.working_directory = work.path().string();
  testing_support::CallEventLog log;
  VornRepositoryCloneArgs clone;
  clone.repository_url = "vorn://example.test/r";
  EXPECT_EQ(run_in_process(log.handler(), g, clone), 0u);
  EXPECT_EQ(seen_path, "dest");
  // The replaced body refers to locals of this test, so it must not stay installed once they are
  // gone; a later clone in this process would call it.
  rev::install_clone_body();
}

// The folder exists but is empty. The call has to fail before the dump starts, so the handler sees
// the closing "complete" and no begin or end of a dump.
TEST(CallPreparation, ADumpWithoutTheMarkerFolderSendsNoDumpEvent) {
  TempDir empty;
  VornCallGlobals g;
  g.repository_path = empty.path().string();
  testing_support::CallEventLog log;
  EXPECT_NE(run_in_process(log.handler(), g, VornRepositoryDumpArgs{"", "", 0}), 0u);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"complete"}));
}

}  // namespace
}  // namespace vorn
