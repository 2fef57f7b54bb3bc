/*
 * Checks load_diff_content from the decoding of its sides, through their grouping by revision, to
 * the git-lfs calls and the events it causes. The dispatching tests open a project in
 * OpenedProject, send the command and read back the events. Where fetches matter, RecordingLfs
 * supplies the context stored in the handles, so that must be set before open(). The tests that
 * expect a fetch also add a remote named origin, which points at the repository itself.
 */
#include "desktop/diff_content.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "opened_project.hpp"
#include "provider_fixture.hpp"
#include "recording_lfs.hpp"

namespace {

using qm2::git::test::git;

// The file name is set last, so it replaces one already in extra. It is also what the operation's
// title is built from, as in "Loading hero.psd".
json args(json extra = json::object()) {
  extra["filename"] = "hero.psd";
  return project_args(std::move(extra));
}

TEST(DiffContent, SidesDecodeAndGroupByRevision) {
  auto side = read_diff_content_side(json{{"rel_path", "a"}, {"fetch_rev", "A"}, {"x", 1}});
  ASSERT_TRUE(side);
  EXPECT_EQ(side->fetch_rev, "A");
  EXPECT_FALSE(side->size);
  // In the array form position decides the meaning: path, revision, size. A null stands for a
  // missing value, but its place must be there, so two elements are refused below.
  auto listed = read_diff_content_side(json::array({"b", nullptr, 7}));
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->fetch_rev);
  EXPECT_EQ(listed->size, 7u);
  EXPECT_EQ(read_diff_content_side(json::array({"b", nullptr})).error(),
            "invalid length 2, expected struct DiffContentSideArg with 3 elements");
  EXPECT_EQ(read_diff_content_side(json{{"fetch_rev", "A"}}).error(), "missing field `rel_path`");
  // A size must be a whole number of zero or more; a negative or fractional one fails the whole
  // side instead of being dropped.
  EXPECT_FALSE(read_diff_content_side(json{{"rel_path", "a"}, {"size", -1}}));
  EXPECT_FALSE(read_diff_content_side(json{{"rel_path", "a"}, {"size", 1.5}}));

  // Groups keep the order in which their revisions first appear, and a side without a revision
  // joins none. A path listed twice stays twice.
  const auto groups = group_diff_sides({{"a", "A", 300},
                                        {"b", "B", 100},
                                        {"c", "A", 0},
                                        {"d", std::nullopt, 5},
                                        {"a", "A", std::nullopt}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].rev, "A");
  EXPECT_EQ(groups[0].paths, (std::vector<std::string>{"a", "c", "a"}));
  // 300 for the first side, then 1 for the size of 0 and 1 for the missing size, makes 302.
  EXPECT_EQ(groups[0].weight, 302u);
  EXPECT_EQ(groups[1].paths, (std::vector<std::string>{"b"}));
  EXPECT_EQ(groups[1].weight, 100u);
}

TEST(DiffContent, NothingToFetchAndVornProjectsAnswerNullWithoutEvents) {
  OpenedProject o;
  auto vorn = std::make_shared<ProjectService>();
  vorn->kind = ProjectKind::Vorn;
  o.open_as(vorn);
  auto out =
      o.dispatch("load_diff_content", args({{"sides", {{{"rel_path", "a"}, {"fetch_rev", "A"}}}}}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->is_null());
  // The side names a revision, so it is the project's kind that makes the command answer null
  // before an operation starts.
  EXPECT_TRUE(o.events->events().empty());

  qm2::git::test::ProviderRepo repo;
  repo.dir.write("x.txt", "x\n");
  OpenedProject g;
  g.open(repo.handles);
  g.mark();
  // A side without a revision and an empty list both leave no group, and the answer is null rather
  // than an error.
  for (const json& sides : {json::array({json{{"rel_path", "a"}}}), json::array()}) {
    auto none = g.dispatch("load_diff_content", args({{"sides", sides}}));
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
  }
  auto bad = g.dispatch("load_diff_content", args({{"sides", {json::array({"a"})}}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid args `sides` for command `load_diff_content`"),
            std::string::npos);
  // An option-like revision never reaches git-lfs.
  auto option = g.dispatch("load_diff_content",
                           args({{"sides", {{{"rel_path", "a"}, {"fetch_rev", "--all"}}}}}));
  ASSERT_FALSE(option);
  // Covers the four calls since the mark, the two failed ones included: bad input is refused
  // before op:started is sent.
  EXPECT_TRUE(g.since_opening().empty());
}

TEST(DiffContent, WithoutARemoteTheOperationRunsAndFetchesNothing) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("x.txt", "x\n");
  RecordingLfs lfs;
  OpenedProject o;
  auto handles = repo.handles;
  handles.context = lfs.context(handles);
  o.open(handles);
  o.mark();
  auto out = o.dispatch("load_diff_content",
                        args({{"sides", {{{"rel_path", "a.txt"}, {"fetch_rev", "HEAD"}}}}}));
  ASSERT_TRUE(out) << out.error();
  const auto all = o.events->events();
  std::vector<std::string> seen;
  // Starting at opening_events leaves out what opening the project sent.
  for (std::size_t i = o.opening_events; i < all.size(); ++i) {
    const json payload = json::parse(all[i].payload);
    if (all[i].name == "op:progress") {
      const auto& u = payload["update"];
      // An update carries either a description or a number. Numbers go through std::to_string, and
      // the expected 1.0 below does too, so both sides have the same digits.
      seen.push_back(u.contains("description") ? u["description"].get<std::string>()
                                               : std::to_string(u["progress"].get<double>()));
    } else {
      seen.push_back(all[i].name);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"op:started", "Downloading file versions",
                                            std::to_string(1.0), "op:finished"}));
  EXPECT_EQ(json::parse(all[o.opening_events].payload)["title"], "Loading hero.psd");
  // The revision is a real one, so the missing remote is what keeps git-lfs from being called.
  EXPECT_EQ(lfs.calls(), "");
}

// Each revision's fetch fills the share of the progress its sides weigh, in group order; a
// size of 0 and no size weigh 1 each.
TEST(DiffContent, EachRevisionTakesTheShareItsSidesWeigh) {
  struct Case {
    json first_size, second_size;
    // Each fetch reports 40 % and then 100 %; the last 100 % is the end of all groups. Each
    // group's updates travel through a forwarder of its own, so only the values are compared,
    // not their order across groups.
    std::vector<double> progress;
  };
  // With 300 and 100 the first group owns 0.75 of the bar: 40 % of it is 0.30 and its end 0.75.
  // The second adds 0.4 * 0.25 to reach 0.85, then ends at 1.0. With 0 and no size both weigh 1,
  // so each owns half: 0.20, 0.50, 0.70, 1.0.
  for (const Case& c : {Case{300, 100, {0.30, 0.75, 0.85, 1.0, 1.0}},
                        Case{0, nullptr, {0.20, 0.50, 0.70, 1.0, 1.0}}}) {
    SCOPED_TRACE(c.first_size.dump());
    qm2::git::test::ProviderRepo repo;
    repo.dir.write("x.txt", "x\n");
    git(repo.path(), {"remote", "add", "origin", repo.path().string()});
    // The arguments are whether fetches fail, whether the build is the product's own, and the
    // percentages each fetch reports.
    RecordingLfs lfs(false, true, {40, 100});
    OpenedProject o;
    auto handles = repo.handles;
    handles.context = lfs.context(handles);
    o.open(handles);
    o.mark();
    json first = {{"rel_path", "a.psd"}, {"fetch_rev", "A"}};
    // A null in the case leaves the key out, which tests a missing size rather than an explicit
    // null.
    if (!c.first_size.is_null()) first["size"] = c.first_size;
    json second = {{"rel_path", "b.psd"}, {"fetch_rev", "B"}};
    if (!c.second_size.is_null()) second["size"] = c.second_size;
    auto out = o.dispatch("load_diff_content", args({{"sides", {first, second}}}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(lfs.calls(), "fetch origin A -I * --stdin\nfetch origin B -I * --stdin\n");
    std::vector<double> seen;
    const auto all = o.events->events();
    for (std::size_t i = o.opening_events; i < all.size(); ++i) {
      if (all[i].name != "op:progress") continue;
      const auto update = json::parse(all[i].payload)["update"];
      if (update.contains("progress") && update["progress"].is_number())
        seen.push_back(update["progress"].get<double>());
    }
    std::sort(seen.begin(), seen.end());
    // Stops the test on a different count, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(seen.size(), c.progress.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], c.progress[i], 1e-6) << i;
  }
}

TEST(DiffContent, OneFetchPerRevisionInEitherFormAndAFailureStopsTheRest) {
  struct Case {
    bool product;
    bool fail;
    std::string calls;
    std::string input;
  };
  // The product build gets "-I *" and reads the paths from its input, one per line and closed by a
  // flush. In the last case the fetch for A fails, so neither a call nor input for B may appear.
  for (const Case& c :
       {Case{true, false, "fetch origin A -I * --stdin\nfetch origin B -I * --stdin\n",
             "dir/sub/file.png\nc.txt\nflushb.txt\nflush"},
        Case{false, false,
             "fetch origin A -I dir/sub/file.png -I c.txt\n"
             "fetch origin B -I b.txt\n",
             ""},
        Case{true, true, "fetch origin A -I * --stdin\n", "dir/sub/file.png\nc.txt\nflush"}}) {
    qm2::git::test::ProviderRepo repo;
    repo.dir.write("x.txt", "x\n");
    git(repo.path(), {"remote", "add", "origin", repo.path().string()});
    RecordingLfs lfs(c.fail, c.product);
    OpenedProject o;
    auto handles = repo.handles;
    handles.context = lfs.context(handles);
    o.open(handles);
    o.mark();
    auto out =
        o.dispatch("load_diff_content",
                   args({{"sides",
                          {{{"rel_path", "dir/sub/file.png"}, {"fetch_rev", "A"}, {"size", 300}},
                           json::array({"b.txt", "B", 100}),
                           {{"rel_path", "line\nfeed"}, {"fetch_rev", c.product ? "A" : "C"}},
                           {{"rel_path", "c.txt"}, {"fetch_rev", "A"}}}}}));
    if (c.fail) {
      ASSERT_FALSE(out);
      // The failure must reach the caller and the event stream with the same text, and op:failed
      // must be the last event.
      EXPECT_EQ(o.since_opening().back().name, "op:failed");
      EXPECT_EQ(json::parse(o.since_opening().back().payload)["error"], out.error());
    } else {
      ASSERT_TRUE(out) << out.error();
    }
    if (c.product) {
      EXPECT_EQ(lfs.calls(), c.calls);
      EXPECT_EQ(lfs.input(), c.input);
    } else {
      // Another build takes every path as "-I", one fetch per revision.
      EXPECT_EQ(lfs.calls(),
                "fetch origin A -I dir/sub/file.png -I c.txt\nfetch origin B -I b.txt\n"
                "fetch origin C -I line\nfeed\n");
    }
  }
}

}  // namespace
