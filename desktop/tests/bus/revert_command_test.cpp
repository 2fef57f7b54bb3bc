// revert_files as the page calls it: on a real git repository and on library-made Vorn working
// copies, its question answered through respond_to_prompt, its records read from the log bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <facilities/process/run.hpp>
#include <qm2-vorn-service/service.hpp>
#include <qm2-vorn/ops/branch_info.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>
#include <vorn/library_start.hpp>

#include "desktop/git_service_access.hpp"
#include "front_end.hpp"
#include "provider_fixture.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
namespace vb = qm2::vorn_backend;
using nlohmann::json;
using qm2::git::test::git;

const std::string kIdText = "3e7a91c4-5b2d-4f08-9c6e-1a2b3c4d5e6f";
const auto kId = *facilities::text::parse_uuid(kIdText);

// What the front end receives when the user does not say "continue".
const std::string kDeclined =
    R"({"message":"Operation cancelled","category":"cancelled","metadata":{},"retriable":false})";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

json paths(std::vector<std::string> list) { return {{"mode", "paths"}, {"paths", list}}; }

// The project's questions as the page gets them, each answered with `answer` through
// respond_to_prompt; what had happened when each was asked is kept beside it.
struct Asker {
  explicit Asker(FrontEnd& fe) : fe(fe) {}
  FrontEnd& fe;
  std::mutex mu;
  std::string answer = "abort";
  std::vector<json> asked;
  std::vector<std::size_t> events_when_asked;
  std::vector<std::uint64_t> record_id_when_asked;

  PromptSink sink() {
    PromptSink out;
    out.to_window = [this](const std::string&, const std::string& payload) {
      take(payload);
      return true;
    };
    out.to_all = [this](const std::string& payload) { take(payload); };
    return out;
  }
  void take(const std::string& payload) {
    const json question = json::parse(payload);
    std::string reply;
    {
      std::lock_guard lock(mu);
      asked.push_back(question);
      events_when_asked.push_back(fe.events->events().size());
      record_id_when_asked.push_back(next_record_id());
      reply = answer;
    }
    fe.call("respond_to_prompt",
            {{"projectId", kIdText}, {"id", question["id"]}, {"response", reply}});
  }
  std::vector<json> questions() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// The command-log records of revert_files from `mark` on.
std::vector<qm2::logging::LogRecord> revert_records(std::uint64_t mark) {
  std::vector<qm2::logging::LogRecord> out;
  for (auto& r : records_since(mark, "app"))
    if (r.fields.contains("cmd") && r.fields.at("cmd") == "revert_files") out.push_back(r);
  return out;
}

// Event names from `from` on, progress left out.
std::vector<std::string> names_since(const FrontEnd& fe, std::size_t from) {
  std::vector<std::string> out;
  const auto all = fe.events->events();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].name != "op:progress") out.push_back(all[i].name);
  return out;
}

// A real repository opened as the desktop opens a Git project, its questions answered.
struct GitProject {
  FrontEnd fe;
  qm2::git::test::ProviderRepo repo;
  Asker asker{fe};
  std::size_t opened = 0;

  // The working copy must have changes by now: the opening announces all five sections.
  void open(bool with_listener = true) {
    auto project = open_git_project(repo.handles, kId, fe.data.path() / "snap", fe.events,
                                    with_listener ? std::optional(asker.sink()) : std::nullopt);
    fe.state->open_projects.write()->insert_or_assign(kId, project);
    fe.events->wait_for_events(5);
    opened = fe.events->events().size();
  }
  void commit(const std::string& rel, const std::string& text) {
    repo.commit_file(rel, text, "add " + rel);
  }
  fs::path at(const std::string& rel) const { return repo.path() / rel; }
  Outcome revert(json selection) {
    return fe.call("revert_files", {{"projectId", kIdText}, {"selection", std::move(selection)}});
  }
  // The status another git process reads from the repository.
  std::string status() const {
    return git(repo.path(), {"status", "--porcelain", "--untracked-files=all"});
  }
};

TEST(RevertFilesCommand, MalformedSelectionsFailBeforeAnyRecordOrQuestion) {
  GitProject p;
  p.repo.dir.write("a.txt", "edited\n");
  p.open();
  const std::string prefix = "invalid args `selection` for command `revert_files`: ";
  const struct {
    json selection;
    std::string reason;
  } cases[] = {
      {{{"mode", "all"}, {"excluded", json::array()}, {"filter", 7}},
       "invalid type: integer `7`, expected a string"},
      {{{"mode", "paths"}, {"paths", {"a.txt"}}, {"filter", {"a"}}},
       "invalid type: sequence, expected a string"},
      {{{"mode", "everything"}, {"excluded", json::array()}},
       "unknown variant `everything`, expected `paths` or `all`"},
      {{{"mode", "all"}, {"filter", "a"}}, "missing field `excluded`"},
      {{{"mode", "paths"}, {"excluded", json::array()}}, "missing field `paths`"},
      {{{"filter", nullptr}, {"paths", {"a.txt"}}}, "missing field `mode`"},
      {{{"mode", "paths"}, {"paths", {"a.txt", 3}}},
       "invalid type: integer `3`, expected a string"},
      {json::array({"paths", {"a.txt"}}),
       "invalid type: sequence, expected struct HighlightSelection"},
      {"a.txt", "invalid type: string \"a.txt\", expected struct HighlightSelection"},
  };
  const auto mark = next_record_id();
  for (const auto& c : cases) {
    const auto out = p.revert(c.selection);
    EXPECT_FALSE(out.ok) << c.selection.dump();
    EXPECT_EQ(out.value, prefix + c.reason) << c.selection.dump();
  }
  const auto missing = p.fe.call("revert_files", {{"projectId", kIdText}});
  EXPECT_EQ(missing.value, prefix + "command revert_files missing required key selection");
  EXPECT_TRUE(revert_records(mark).empty());
  EXPECT_TRUE(p.asker.questions().empty());
  EXPECT_TRUE(names_since(p.fe, p.opened).empty());
  EXPECT_EQ(read(p.at("a.txt")), "edited\n");
}

// Every kind of change on a Git project goes back to the last commit, the question is asked
// between the start record and the operation, and another process sees the clean state.
TEST(RevertFilesCommand, GitChangesOfEveryKindGoBackToTheLastCommit) {
  GitProject p;
  for (const char* f : {"mod.txt", "staged.txt", "twice.txt", "gone.txt", "removed.txt"})
    p.commit(f, std::string("committed ") + f + "\n");
  p.commit("old_name.txt", "moved\n");
  p.repo.dir.write("mod.txt", "edited\n");
  p.repo.dir.write("staged.txt", "staged\n");
  git(p.repo.path(), {"add", "staged.txt"});
  p.repo.dir.write("twice.txt", "staged\n");
  git(p.repo.path(), {"add", "twice.txt"});
  p.repo.dir.write("twice.txt", "staged, then edited\n");
  fs::remove(p.at("gone.txt"));
  git(p.repo.path(), {"rm", "-q", "removed.txt"});
  p.repo.dir.write("added.txt", "new and staged\n");
  git(p.repo.path(), {"add", "added.txt"});
  p.repo.dir.write("added_then_edited.txt", "new\n");
  git(p.repo.path(), {"add", "added_then_edited.txt"});
  p.repo.dir.write("added_then_edited.txt", "new, then edited\n");
  p.repo.dir.write("new/deep/untracked.txt", "untracked\n");
  git(p.repo.path(), {"mv", "old_name.txt", "new_name.txt"});
  p.repo.dir.write("a.txt", "not selected\n");
  // Beside the project: a path that leaves it is never touched.
  testing_support::TempDir outside{"outside"};
  write(outside.path() / "victim.txt", "keep me\n");
  const std::string escaping = (outside.path() / "victim.txt").lexically_relative(p.repo.path());
  p.open();
  p.asker.answer = "continue";
  const auto mark = next_record_id();

  const auto out =
      p.revert(paths({"mod.txt", "staged.txt", "twice.txt", "gone.txt", "removed.txt", "added.txt",
                      "added_then_edited.txt", "new/deep/untracked.txt", "new_name.txt", escaping,
                      (outside.path() / "victim.txt").string()}));
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value, nullptr);

  for (const char* f : {"mod.txt", "staged.txt", "twice.txt", "gone.txt", "removed.txt"})
    EXPECT_EQ(read(p.at(f)), std::string("committed ") + f + "\n") << f;
  EXPECT_FALSE(fs::exists(p.at("added.txt")));
  EXPECT_FALSE(fs::exists(p.at("added_then_edited.txt")));
  EXPECT_FALSE(fs::exists(p.at("new/deep/untracked.txt")));
  EXPECT_FALSE(fs::exists(p.at("new_name.txt")));
  EXPECT_EQ(read(p.at("old_name.txt")), "moved\n");
  EXPECT_EQ(read(outside.path() / "victim.txt"), "keep me\n");
  EXPECT_EQ(p.status(), " M a.txt\n");

  // The question: its kind, title and text, no counts, for the calling window.
  const auto questions = p.asker.questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0]["prompt"], (json{{"type", "revertConfirm"},
                                          {"title", "Revert Files"},
                                          {"description", "This cannot be undone."}}));
  EXPECT_EQ(questions[0]["origin"], "main");
  // Asked after the start record and before the operation existed.
  EXPECT_EQ(p.asker.events_when_asked[0], p.opened);
  const auto records = revert_records(mark);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields.at("ev"), "start");
  EXPECT_LT(records[0].id, p.asker.record_id_when_asked[0]);
  EXPECT_EQ(records[1].fields.at("ev"), "end");
  EXPECT_EQ(records[1].fields.at("outcome"), "ok");
  EXPECT_EQ(records[1].fields.at("id"), records[0].fields.at("id"));

  // The body's refresh announces what it changed before the operation ends.
  const auto names = names_since(p.fe, p.opened);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "op:started");
  EXPECT_EQ(names[1], "vcs://state/changes");
  EXPECT_EQ(names.back(), "op:finished");
  const json started = json::parse(p.fe.events->events()[p.opened].payload);
  EXPECT_EQ(started["kind"], "revert_files");
  EXPECT_EQ(started["title"], "Revert Files");
  EXPECT_EQ(started["icon"], (json{{"type", "builtin"}, {"name", "undo"}}));
  EXPECT_EQ(started["cancelable"], true);
  EXPECT_EQ(started["autoOpen"], true);
}

// A "no", or nobody to ask, fails the call with the cancelled error; nothing changes and no
// operation is seen.
TEST(RevertFilesCommand, DeclinedOrUnaskedChangesNothing) {
  for (const bool listener : {true, false}) {
    GitProject p;
    p.repo.dir.write("a.txt", "edited\n");
    p.repo.dir.write("b.txt", "new\n");
    git(p.repo.path(), {"add", "b.txt"});
    p.open(listener);
    const auto mark = next_record_id();
    const auto out = p.revert({{"mode", "all"}, {"excluded", json::array()}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, kDeclined);
    EXPECT_EQ(p.asker.questions().size(), listener ? 1u : 0u);
    EXPECT_EQ(read(p.at("a.txt")), "edited\n");
    EXPECT_EQ(p.status(), " M a.txt\nA  b.txt\n");
    EXPECT_TRUE(names_since(p.fe, p.opened).empty());
    EXPECT_TRUE(p.fe.state->operations->op_list().empty());
    const auto records = revert_records(mark);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].fields.at("outcome"), "fail");
    EXPECT_EQ(records[1].fields.at("error"), kDeclined);
    EXPECT_EQ(records[1].level, qm2::logging::Level::Warn);
  }
}

// "all" takes the changed files less the excluded ones, narrowed first by a filter (letter case
// ignored); an empty or null filter is no filter, and a selection of nothing asks nothing.
TEST(RevertFilesCommand, AllWithFilterAndExcludedAndSelectionsOfNothing) {
  GitProject p;
  for (const char* f : {"wall.png", "floor.png", "notes.txt"}) p.commit(f, "committed\n");
  for (const char* f : {"wall.png", "floor.png", "notes.txt"}) p.repo.dir.write(f, "edited\n");
  p.open();
  p.asker.answer = "continue";

  // Nothing matches: no question, an operation that only ran the status.
  auto out = p.revert({{"mode", "all"}, {"excluded", json::array()}, {"filter", "zzz"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_TRUE(p.asker.questions().empty());
  EXPECT_EQ(names_since(p.fe, p.opened), (std::vector<std::string>{"op:started", "op:finished"}));
  out = p.revert(paths({}));
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_TRUE(p.asker.questions().empty());

  out = p.revert({{"mode", "all"}, {"excluded", {"Floor.png", "wall.png"}}, {"filter", "PNG"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(p.asker.questions().size(), 1u);
  // The exclusion is exact: "Floor.png" does not keep floor.png.
  EXPECT_EQ(read(p.at("floor.png")), "committed\n");
  EXPECT_EQ(read(p.at("wall.png")), "edited\n");
  EXPECT_EQ(read(p.at("notes.txt")), "edited\n");

  // Each revert refreshed the cached changes: an empty filter, then a null one, is none.
  out = p.revert({{"mode", "all"}, {"excluded", {"notes.txt"}}, {"filter", ""}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(read(p.at("wall.png")), "committed\n");
  EXPECT_EQ(read(p.at("notes.txt")), "edited\n");
  out = p.revert({{"mode", "all"}, {"excluded", json::array()}, {"filter", nullptr}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(p.asker.questions().size(), 3u);
  EXPECT_EQ(p.status(), "");
}

// A conflicted file in the selection fails the operation before any file is touched.
TEST(RevertFilesCommand, AConflictedSelectionFailsTheOperationAndTouchesNothing) {
  GitProject p;
  git(p.repo.path(), {"checkout", "-q", "-b", "side"});
  p.commit("a.txt", "side\n");
  git(p.repo.path(), {"checkout", "-q", "main"});
  p.commit("a.txt", "main\n");
  EXPECT_NE(qm2::git::test::git_status_of(p.repo.path(), {"merge", "-q", "side"}), 0);
  p.repo.dir.write("other.txt", "new\n");
  p.open();
  p.asker.answer = "continue";
  const auto mark = next_record_id();
  const auto out = p.revert(paths({"other.txt", "a.txt"}));
  ASSERT_FALSE(out.ok);
  const json failure = json::parse(out.value.get<std::string>());
  EXPECT_EQ(failure["category"], "conflicts_in_index");
  EXPECT_TRUE(fs::exists(p.at("other.txt")));
  EXPECT_EQ(names_since(p.fe, p.opened), (std::vector<std::string>{"op:started", "op:failed"}));
  EXPECT_EQ(json::parse(p.fe.events->events().back().payload)["error"], out.value);
  EXPECT_EQ(revert_records(mark).back().fields.at("error"), out.value);
}

// The child: prints the Vorn working copy's changed entries, one "path index worktree staged"
// line each, as a new process reads them from the repository.
constexpr const char* kChildRoot = "QM_REVERT_COMMAND_CHILD_ROOT";

TEST(RevertFilesVornChild, PrintsTheChanges) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  auto status = vb::branch_info(root, "", vb::fresh_op_context(), true);
  ASSERT_TRUE(status) << qm2::vcs::display_vcs_error(status.error());
  for (const auto& f : status->files)
    std::printf("%s state=%d staged=%d\n", f.path.c_str(), static_cast<int>(f.state),
                f.staged ? 1 : 0);
}

}  // namespace

std::string vorn_changes_in_new_process(const std::filesystem::path& root) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=RevertFilesVornChild.PrintsTheChanges");
  cmd.set_env(kChildRoot, root.string());
  // The new process opens the folder itself, whichever road the test's own calls took.
  cmd.unset_env("VORN_USE_SERVICE");
  auto run = facilities::process::run(cmd);
  if (!run) return run.error().message;
  std::istringstream lines(run->out);
  std::string line, out;
  // Only the child's own lines: gtest's start with '['.
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != '[' && line.find("state=") != std::string::npos)
      out += line + "\n";
  return out;
}

namespace {

// A Vorn working copy opened with a prompt bridge, its questions answered.
struct VornProject {
  vb::test::VornRepo repo;
  FrontEnd fe;
  Asker asker{fe};
  std::size_t opened = 0;
  void open(bool with_listener = true) {
    VornProjectOpening opening;
    opening.root = repo.root();
    opening.project = kId;
    if (with_listener) {
      auto [broker, queue] = PromptBroker::create();
      start_prompt_bridge(std::move(queue), kId, asker.sink());
      opening.prompts = std::move(broker);
    }
    open_vorn_project(fe, opening);
    opened = fe.events->events().size();
  }
  Outcome revert(json selection) {
    return fe.call("revert_files", {{"projectId", kIdText}, {"selection", std::move(selection)}});
  }
};

TEST(RevertFilesCommand, VornChangesOfEveryKindGoBackToTheRevision) {
  VornProject p;
  for (const char* f : {"mod.txt", "staged.txt", "gone.txt", "dir/inner.txt"})
    p.repo.write(f, std::string("committed ") + f + "\n");
  p.repo.stage({"mod.txt", "staged.txt", "gone.txt", "dir/inner.txt"});
  p.repo.commit("first");
  p.repo.write("mod.txt", "edited\n");
  p.repo.write("staged.txt", "staged\n");
  p.repo.stage({"staged.txt"});
  p.repo.remove("gone.txt");
  p.repo.remove("dir");
  p.repo.write("added.txt", "new and staged\n");
  p.repo.stage({"added.txt"});
  p.repo.write("added_then_edited.txt", "new\n");
  p.repo.stage({"added_then_edited.txt"});
  p.repo.write("added_then_edited.txt", "new, then edited\n");
  p.repo.write("new.txt", "untracked\n");
  p.repo.write("keep.txt", "not selected\n");
  testing_support::TempDir outside{"outside"};
  write(outside.path() / "victim.txt", "keep me\n");
  const std::string escaping = (outside.path() / "victim.txt").lexically_relative(p.repo.root());
  p.open();
  p.asker.answer = "continue";
  const auto mark = next_record_id();

  const auto out = p.revert(paths({"mod.txt", "staged.txt", "gone.txt", "dir/inner.txt",
                                   "added.txt", "added_then_edited.txt", "new.txt", escaping}));
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value, nullptr);
  for (const char* f : {"mod.txt", "staged.txt", "gone.txt", "dir/inner.txt"})
    EXPECT_EQ(read(p.repo.root() / f), std::string("committed ") + f + "\n") << f;
  EXPECT_FALSE(fs::exists(p.repo.root() / "added.txt"));
  EXPECT_FALSE(fs::exists(p.repo.root() / "added_then_edited.txt"));
  EXPECT_FALSE(fs::exists(p.repo.root() / "new.txt"));
  EXPECT_EQ(read(outside.path() / "victim.txt"), "keep me\n");
  // Nothing staged is left; only the file that was not selected is still a change.
  const std::string left = vorn_changes_in_new_process(p.repo.root());
  EXPECT_EQ(left.find("staged=1"), std::string::npos) << left;
  EXPECT_NE(left.find("keep.txt"), std::string::npos) << left;
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;

  ASSERT_EQ(p.asker.questions().size(), 1u);
  EXPECT_EQ(p.asker.questions()[0]["prompt"]["type"], "revertConfirm");
  EXPECT_EQ(p.asker.events_when_asked[0], p.opened);
  const auto all = p.fe.events->events();
  std::vector<std::pair<std::string, std::string>> seen;
  for (std::size_t i = p.opened; i < all.size(); ++i)
    if (all[i].name != "op:progress")
      seen.emplace_back(all[i].name, all[i].name.starts_with("op:") ? "" : all[i].payload);
  const std::string id = "\"" + kIdText + "\"";
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"op:started", ""},
                                                                    {"vcs://state/changes", id},
                                                                    {"vcs://state/tree", id},
                                                                    {"vcs://state/changes", "null"},
                                                                    {"vcs://state/tree", "null"},
                                                                    {"op:finished", ""}}));
  const json started = json::parse(all[p.opened].payload);
  EXPECT_EQ(started["kind"], "revert_files");
  EXPECT_EQ(started["cancelable"], false);
  const auto records = revert_records(mark);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].fields.at("outcome"), "ok");
}

// A committed file replaced by a link to a file outside the tree: the change list shows the path
// once, as a change of the file, and a revert of that path puts the committed bytes back in
// place of the link, writing nothing through it.
TEST(RevertFilesCommand, VornFileReplacedByALinkIsListedOnceAndRestored) {
  VornProject p;
  p.repo.write("f.txt", "committed\n");
  p.repo.write("other.txt", "committed\n");
  p.repo.stage({"f.txt", "other.txt"});
  p.repo.commit("first");
  testing_support::TempDir outside{"outside"};
  write(outside.path() / "target.txt", "outside\n");
  fs::remove(p.repo.root() / "f.txt");
  fs::create_symlink(outside.path() / "target.txt", p.repo.root() / "f.txt");

  // Once, as a modification (state 1), not as a deleted file and a new one.
  EXPECT_EQ(vorn_changes_in_new_process(p.repo.root()), "f.txt state=1 staged=0\n");

  p.open();
  p.asker.answer = "continue";
  const auto out = p.revert(paths({"f.txt"}));
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_FALSE(fs::is_symlink(p.repo.root() / "f.txt"));
  EXPECT_EQ(read(p.repo.root() / "f.txt"), "committed\n");
  EXPECT_EQ(read(outside.path() / "target.txt"), "outside\n");
  EXPECT_EQ(vorn_changes_in_new_process(p.repo.root()), "");
}

// Without any revision there is nothing to restore from, and new files need nothing of it.
TEST(RevertFilesCommand, VornNewFilesGoAlsoBeforeTheFirstRevision) {
  VornProject p;
  p.repo.write("a.txt", "new\n");
  p.repo.write("art/b.txt", "new\n");
  p.open();
  p.asker.answer = "continue";
  const auto out = p.revert({{"mode", "all"}, {"excluded", json::array()}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_FALSE(fs::exists(p.repo.root() / "a.txt"));
  EXPECT_FALSE(fs::exists(p.repo.root() / "art/b.txt"));
  EXPECT_EQ(names_since(p.fe, p.opened).back(), "op:finished");
}

TEST(RevertFilesCommand, VornDeclinedWithoutAListenerChangesNothing) {
  VornProject p;
  p.repo.write("a.txt", "committed\n");
  p.repo.stage({"a.txt"});
  p.repo.commit("first");
  p.repo.write("a.txt", "edited\n");
  p.repo.write("b.txt", "new\n");
  p.open(false);
  const auto out = p.revert({{"mode", "all"}, {"excluded", json::array()}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, kDeclined);
  EXPECT_EQ(read(p.repo.root() / "a.txt"), "edited\n");
  EXPECT_TRUE(fs::exists(p.repo.root() / "b.txt"));
  EXPECT_TRUE(names_since(p.fe, p.opened).empty());
}

// main and "feature" both change a.txt from one base; feature also edits b.txt, adds c.txt and
// deletes d.txt.
// The open project is on main with feature merged in and a.txt in conflict, its questions
// answered "continue".
struct MergingCopy : VornProject {
  std::string main_head, feature_head;

  MergingCopy() {
    commit({{"a.txt", "base\n"}, {"b.txt", "b\n"}, {"d.txt", "d\n"}}, "base");
    open();
    asker.answer = "continue";
    ok("create_branch", {{"name", "feature"}, {"checkout", true}});
    repo.remove("d.txt");
    commit({{"a.txt", "feature side\n"}, {"b.txt", "b from feature\n"}, {"c.txt", "c\n"}},
           "on feature", {"d.txt"});
    feature_head = head();
    ok("checkout_branch", {{"name", "main"}});
    commit({{"a.txt", "main side\n"}}, "on main");
    main_head = head();
    EXPECT_EQ(ok("merge_branch", {{"source", "feature"}, {"strategy", "merge"}})["hasConflicts"],
              true);
  }
  void commit(const std::map<std::string, std::string>& files, const std::string& message,
              std::vector<std::string> names = {}) {
    for (const auto& [rel, text] : files) {
      repo.write(rel, text);
      names.push_back(rel);
    }
    repo.stage(names);
    repo.commit(message);
  }
  std::string head() const {
    auto status = vb::branch_info(repo.root(), "", vb::fresh_op_context(), false);
    return status ? status->revision : "";
  }
  Outcome call(const std::string& name, json extra = json::object()) {
    extra["projectId"] = kIdText;
    return fe.call(name, std::move(extra));
  }
  json ok(const std::string& name, json extra = json::object()) {
    const auto out = call(name, std::move(extra));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    return out.value;
  }
  // The working tree's names, the library's folders left out.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(repo.root())) {
      const std::string rel = e.path().lexically_relative(repo.root()).string();
      if (rel.starts_with(".vorn") || rel.starts_with(".qm")) continue;
      out.insert(rel);
    }
    return out;
  }
};

// Each way of settling the conflict, with and without a revert of every file before the merge
// is finished: the merge is committed with both parents, its conflict copies are gone, and a
// new process finds nothing changed.
TEST(VornMergeSettled, TheFinishedMergeLeavesNoConflictCopies) {
  const struct {
    std::string resolution;
    bool revert;
    std::string a_txt;  // after the finish
  } cases[] = {
      {"Ours", false, "main side\n"},   {"Theirs", false, "feature side\n"},
      {"Resolved", false, "settled\n"}, {"Ours", true, "main side\n"},
      {"Theirs", true, "main side\n"},  {"Resolved", true, "main side\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution + (c.revert ? " then revert" : ""));
    MergingCopy m;
    for (const char* side : {"a.txt~base", "a.txt~mine", "a.txt~theirs"})
      ASSERT_TRUE(fs::exists(m.repo.root() / side)) << side;
    json resolve = {{"path", "a.txt"}, {"resolution", c.resolution}};
    if (c.resolution == "Resolved") resolve["content"] = "settled\n";
    m.ok("resolve_conflict", resolve);
    std::set<std::string> expected = {"a.txt", "b.txt", "c.txt"};
    if (c.revert) {
      const auto reverted = m.revert({{"mode", "all"}, {"excluded", json::array()}});
      ASSERT_TRUE(reverted.ok) << reverted.value.dump();
      // Every path is back at main's revision, and the merge is still the one begun.
      auto status = vb::branch_info(m.repo.root(), "", vb::fresh_op_context(), true);
      ASSERT_TRUE(status) << qm2::vcs::display_vcs_error(status.error());
      EXPECT_TRUE(status->files.empty()) << status->files.front().path;
      EXPECT_TRUE(status->merge_staged);
      const json in_progress = m.ok("working_copy_status")["in_progress"];
      EXPECT_EQ(in_progress["type"], "Merge") << in_progress.dump();
      EXPECT_EQ(in_progress["source_branch"], "feature") << in_progress.dump();
      expected = {"a.txt", "b.txt", "d.txt"};
      EXPECT_EQ(read(m.repo.root() / "b.txt"), "b\n");
      EXPECT_EQ(read(m.repo.root() / "d.txt"), "d\n");
    }
    EXPECT_EQ(m.ok("continue_in_progress")["type"], "Done");
    EXPECT_EQ(m.names(), expected);
    EXPECT_EQ(read(m.repo.root() / "a.txt"), c.a_txt);
    EXPECT_EQ(vorn_changes_in_new_process(m.repo.root()), "");
    auto info = vb::revision_info(m.repo.root(), "", m.head(), vb::fresh_op_context());
    ASSERT_TRUE(info) << qm2::vcs::display_vcs_error(info.error());
    EXPECT_EQ(info->parent, m.main_head);
    EXPECT_EQ(info->merge_parent, m.feature_head);
  }
}

// An undo while a merge is in progress is refused before anything moves, by the service that
// began the merge and by one that opens the folder afresh; the merge can still be finished.
TEST(VornMergeSettled, AnUndoDuringAMergeIsRefusedUpFront) {
  const json kUndoRefused = "merge in progress \u2014 resolve or abort the merge first";
  MergingCopy m;
  m.ok("resolve_conflict", {{"path", "a.txt"}, {"resolution", "Ours"}});
  const std::string before = vorn_changes_in_new_process(m.repo.root());
  const auto refused = m.call("undo_commits", {{"commitIds", {m.main_head}}});
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value, kUndoRefused);
  EXPECT_EQ(m.head(), m.main_head);
  EXPECT_EQ(vorn_changes_in_new_process(m.repo.root()), before);

  {
    FrontEnd fresh;
    Asker asker{fresh};
    asker.answer = "continue";
    VornProjectOpening opening;
    opening.root = m.repo.root();
    opening.project = kId;
    auto [broker, queue] = PromptBroker::create();
    start_prompt_bridge(std::move(queue), kId, asker.sink());
    opening.prompts = std::move(broker);
    open_vorn_project(fresh, opening);
    const auto again =
        fresh.call("undo_commits", {{"projectId", kIdText}, {"commitIds", {m.main_head}}});
    ASSERT_FALSE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, kUndoRefused);
    EXPECT_EQ(m.head(), m.main_head);
    EXPECT_EQ(vorn_changes_in_new_process(m.repo.root()), before);
  }

  EXPECT_EQ(m.ok("continue_in_progress")["type"], "Done");
  auto info = vb::revision_info(m.repo.root(), "", m.head(), vb::fresh_op_context());
  ASSERT_TRUE(info) << qm2::vcs::display_vcs_error(info.error());
  EXPECT_EQ(info->merge_parent, m.feature_head);
}

}  // namespace
}  // namespace desktop::test
