/*
 * Checks how per-path blob records are decoded from JSON and how the conflict commands act on a
 * real merge conflict. The reader tests call the decoding functions directly, with no repository.
 * The argument test sends requests through the invoke handler and compares the exact error text
 * that comes back. The remaining tests build a conflicted repository, open it as a project and
 * dispatch commands to it. They then judge the outcome by git's unmerged list and the files on
 * disk, not by the answer alone.
 */
#include "desktop/conflict_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/managed.hpp"
#include "opened_project.hpp"
#include "provider_fixture.hpp"

namespace {

namespace fw = facilities::webview;
using nlohmann::json;
using qm2::git::FrontendBlobs;

const std::optional<std::string> none;

TEST(FrontendBlobsReader, RecordForms) {
  struct Case {
    json value;
    std::expected<FrontendBlobs, std::string> want;
  };
  // An object is read by its snake_case keys: other keys such as "note" or "oursOid" are ignored,
  // and a missing or null key leaves its slot empty. An empty string is kept as a value, distinct
  // from null. An array is read by position and must hold exactly three elements. Elements are
  // checked before the length, so [1, "x"] reports the integer and not its length of 2.
  const std::vector<Case> cases = {
      {json::object(), FrontendBlobs{}},
      {json{{"base_oid", nullptr}, {"ours_oid", nullptr}, {"theirs_oid", nullptr}},
       FrontendBlobs{}},
      {json{{"ours_oid", "abc"}, {"note", 5}}, FrontendBlobs{none, "abc", none}},
      {json{{"oursOid", "abc"}}, FrontendBlobs{}},
      {json{{"base_oid", ""}}, FrontendBlobs{"", none, none}},
      {json::array({nullptr, "b", nullptr}), FrontendBlobs{none, "b", none}},
      {json::array({"a", "b"}),
       std::unexpected("invalid length 2, expected struct FrontendBlobs with 3 elements")},
      {json::array(),
       std::unexpected("invalid length 0, expected struct FrontendBlobs with 3 elements")},
      {json::array({nullptr, nullptr, nullptr, nullptr}),
       std::unexpected("invalid length 4, expected fewer elements in array")},
      {json::array({1, "x"}), std::unexpected("invalid type: integer `1`, expected a string")},
      {nullptr, std::unexpected("invalid type: null, expected struct FrontendBlobs")},
      {"abc", std::unexpected("invalid type: string \"abc\", expected struct FrontendBlobs")},
      {json{{"ours_oid", 7}}, std::unexpected("invalid type: integer `7`, expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::read_frontend_blobs(c.value), c.want) << c.value;
}

TEST(FrontendBlobsReader, PathMap) {
  // A null pointer and a JSON null both mean that no records were given, and both yield an empty
  // map.
  EXPECT_EQ(desktop::read_blobs_by_path(nullptr), qm2::git::BlobsByPath{});
  const json null_value = nullptr;
  EXPECT_EQ(desktop::read_blobs_by_path(&null_value), qm2::git::BlobsByPath{});
  // Keys are compared byte for byte, so two paths that differ only in case keep separate records.
  // An empty object still makes an entry, with all three slots empty.
  const json map = {{"a/b.psd", json::array({"1", "2", "3"})}, {"A/B.psd", json::object()}};
  EXPECT_EQ(desktop::read_blobs_by_path(&map),
            (qm2::git::BlobsByPath{{"a/b.psd", {"1", "2", "3"}}, {"A/B.psd", {}}}));
  // Even an empty array is refused here; it does not count as an empty map.
  for (const json& bad : {json::array(), json("x")})
    EXPECT_EQ(desktop::read_blobs_by_path(&bad).error(),
              "invalid type: " + std::string(bad.is_array() ? "sequence" : "string \"x\"") +
                  ", expected a map");
  // One malformed record fails the whole map, although "ok.txt" beside it is valid, and the error
  // does not name the path.
  const json one_bad = {{"ok.txt", json::object()}, {"z.txt", nullptr}};
  EXPECT_EQ(desktop::read_blobs_by_path(&one_bad).error(),
            "invalid type: null, expected struct FrontendBlobs");
}

// The dispatcher's argument errors name the key and stop before the body.
TEST(FrontendBlobsReader, DispatchedArgumentErrors) {
  fw::ManagedValues managed;
  testing_support::TempDir data{"data"};
  auto state = std::make_shared<desktop::AppState>();
  state->data_dir = data.path();
  managed.manage(state);
  // These must be joined before the vector is destroyed, since destroying a joinable std::thread
  // terminates the process. The checks below are EXPECT, not ASSERT, so that a failed one still
  // reaches the join.
  std::vector<std::thread> threads;
  desktop::DispatchContext ctx;
  ctx.managed = &managed;
  ctx.spawn = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  // Sends one request and blocks until its reply arrives. The reply's success flag is dropped, and
  // the value must be a string: a null answer would throw in get instead of comparing unequal.
  auto call = [&](const std::string& name, fw::Payload payload) {
    auto p = std::make_shared<std::promise<json>>();
    auto f = p->get_future();
    fw::InvokeRequest r;
    r.name = name;
    r.payload = std::move(payload);
    r.window_label = "main";
    r.reply = fw::Reply([p](bool, json v) { p->set_value(std::move(v)); });
    EXPECT_TRUE(desktop::run_invoke_handler(ctx, r));
    return f.get().get<std::string>();
  };
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // A discarded JSON value marks "leave blobsByPath out", because null is itself a value the key
  // could carry.
  auto args = [&](json side, json blobs) {
    json a = {{"projectId", uuid}, {"paths", json::array({"a"})}, {"side", std::move(side)}};
    if (!blobs.is_discarded()) a["blobsByPath"] = std::move(blobs);
    return a;
  };
  const std::string prefix = "invalid args `blobsByPath` for command `take_side`: ";
  EXPECT_EQ(call("take_side", args("Current", json::array())),
            prefix + "invalid type: sequence, expected a map");
  EXPECT_EQ(call("take_side", args("Current", json{{"a", json::array({1, "x"})}})),
            prefix + "invalid type: integer `1`, expected a string");
  EXPECT_EQ(
      call("mark_unresolved",
           json{{"projectId", uuid}, {"paths", json::array()}, {"blobsByPath", {{"a", "x"}}}}),
      "invalid args `blobsByPath` for command `mark_unresolved`: invalid type: string "
      "\"x\", expected struct FrontendBlobs");
  // As an object, the side needs exactly one key, so zero keys and two keys give the same text.
  // With a single key, its value must be null: {"Incoming": 1} fails on the 1.
  const std::string side = "invalid args `side` for command `take_side`: ";
  EXPECT_EQ(call("take_side", args(json::object(), json(json::value_t::discarded))),
            side + "invalid value: map, expected map with a single key");
  EXPECT_EQ(call("take_side", args(json{{"Current", nullptr}, {"Incoming", nullptr}},
                                   json(json::value_t::discarded))),
            side + "invalid value: map, expected map with a single key");
  EXPECT_EQ(call("take_side", args(json{{"Incoming", 1}}, json(json::value_t::discarded))),
            side + "invalid type: integer `1`, expected unit");
  EXPECT_EQ(call("take_side", args(5, json(json::value_t::discarded))),
            side + "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(call("restore_commit_files", json{{"projectId", uuid},
                                              {"commitId", "c"},
                                              {"selection", {{"mode", "paths"}, {"paths", {"a"}}}},
                                              {"mode", json::object()}}),
            "invalid args `mode` for command `restore_commit_files`: invalid value: map, "
            "expected map with a single key");
  for (auto& t : threads) t.join();
}

// "a.txt" changed on both sides, "gone.txt" deleted on main and changed on "topic"; merged.
struct MergeConflict : qm2::git::test::ProviderRepo {
  // "gone.txt" is committed before the branch splits off, so both sides share it as a base; that
  // makes the later deletion and edit a conflict. Git's exit status 1 confirms that the merge
  // stopped on conflicts.
  MergeConflict() {
    using qm2::git::test::git;
    commit_file("gone.txt", "g\n", "add gone");
    git(path(), {"checkout", "-q", "-b", "topic"});
    dir.write("a.txt", "topic\n");
    dir.write("gone.txt", "changed\n");
    git(path(), {"commit", "-qam", "topic change"});
    git(path(), {"checkout", "-q", "main"});
    dir.write("a.txt", "main\n");
    git(path(), {"rm", "-q", "gone.txt"});
    git(path(), {"commit", "-qam", "main change"});
    EXPECT_EQ(qm2::git::test::git_status_of(path(), {"merge", "-q", "topic"}), 1);
  }
  // One path per line for each file still in conflict; an empty string means that everything is
  // resolved.
  std::string unmerged() const {
    return qm2::git::test::git(path(), {"diff", "--name-only", "--diff-filter=U"});
  }
};

TEST(TakeSideCommand, RecordsFirstThenTheIndexAndAFailingPathStopsTheRest) {
  MergeConflict repo;
  OpenedProject o;
  o.open(repo.handles);
  // This id goes into the "ours" slot, while the index holds "main\n" for that side. The content
  // written therefore tells which source was used.
  const std::string theirs = repo.rev("topic:a.txt");
  // The record wins over the index: "Current" with a record naming topic's blob writes it.
  auto answer = o.dispatch("take_side", {{"projectId", kIdText},
                                         {"paths", {"a.txt"}},
                                         {"side", {{"Current", nullptr}}},
                                         {"blobsByPath", {{"a.txt", {nullptr, theirs, nullptr}}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(read_file(repo.path() / "a.txt"), "topic\n");
  EXPECT_EQ(repo.unmerged(), "gone.txt\n");
  // No operation of its own; only the listener's refresh events.
  for (const auto& e : o.since_opening()) EXPECT_TRUE(e.name.starts_with("vcs://state/")) << e.name;

  // Set before the failing call, so that the check for no events below concerns that call alone.
  o.mark();
  // The unknown path comes first on purpose: "gone.txt" after it must stay in conflict.
  auto failed = o.dispatch(
      "take_side",
      {{"projectId", kIdText}, {"paths", {"nowhere.txt", "gone.txt"}}, {"side", "Current"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(repo.unmerged(), "gone.txt\n");
  EXPECT_TRUE(o.since_opening().empty());  // no refresh after a failure
  // Main deleted this file, so taking the current side removes it from disk and settles the
  // conflict.
  ASSERT_TRUE(o.dispatch("take_side",
                         {{"projectId", kIdText}, {"paths", {"gone.txt"}}, {"side", "Current"}}));
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "gone.txt"));
  EXPECT_EQ(repo.unmerged(), "");
}

TEST(MarkUnresolvedCommand, TheConflictComesBackAndATabIsRefused) {
  MergeConflict repo;
  OpenedProject o;
  o.open(repo.handles);
  ASSERT_TRUE(o.dispatch("take_side",
                         {{"projectId", kIdText}, {"paths", {"a.txt"}}, {"side", "Incoming"}}));
  EXPECT_EQ(repo.unmerged(), "gone.txt\n");
  auto answer = o.dispatch("mark_unresolved", {{"projectId", kIdText}, {"paths", {"a.txt"}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(repo.unmerged(), "a.txt\ngone.txt\n");
  EXPECT_NE(read_file(repo.path() / "a.txt").find("<<<<<<< a.txt"), std::string::npos);
  // No such file exists in the repository, so the error text is matched to show that the name
  // itself was refused.
  auto tab = o.dispatch("mark_unresolved", {{"projectId", kIdText}, {"paths", {"a\tb.txt"}}});
  ASSERT_FALSE(tab);
  EXPECT_NE(tab.error().find("path contains tab or newline"), std::string::npos) << tab.error();
}

TEST(TakeSideCommand, AFailedStageListingDeletesNothing) {
  MergeConflict repo;
  testing_support::TempDir bin{"shim"};
  auto handles = repo.handles;
  // Only ls-files is made to fail. If that failure were read as an empty listing, the incoming
  // side would seem to have no "gone.txt" and the file would be deleted, although topic holds
  // "changed\n".
  qm2::git::test::fail_git_subcommand(handles, bin.path(), "ls-files");
  OpenedProject o;
  o.open(handles);
  auto failed = o.dispatch("take_side",
                           {{"projectId", kIdText}, {"paths", {"gone.txt"}}, {"side", "Incoming"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "command failed (exit 128): fatal: ls-files failed\n");
  EXPECT_EQ(read_file(repo.path() / "gone.txt"), "changed\n");
  EXPECT_EQ(repo.unmerged(), "a.txt\ngone.txt\n");
}

}  // namespace
