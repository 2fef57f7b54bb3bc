/*
 * Checks how a project of either kind, Git or Vorn, serves its changes and folder listings, writes
 * its snapshot to disk and answers the prompts waiting on it. Most tests put a fake service into a
 * `ProjectService`, script what the fake holds or how it fails, call the code under test, then
 * read the result together with what the fake recorded. The snapshot tests compare whole files
 * byte for byte in a temporary folder. The last test runs real prompt brokers with one thread per
 * question, and there the order of asking, releasing and joining matters.
 */
#include "desktop/project_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "fake_service.hpp"

namespace {

using namespace desktop;
using desktop_testing::ByteItems;
using desktop_testing::FakeGit;
using desktop_testing::FakeVorn;

ChangesRecord changes_on(std::string branch) {
  ChangesRecord r;
  r.branch = std::move(branch);
  r.changed_folders = {"", "art"};
  return r;
}

// The project and the caller share one fake, so a test can change the fake's script after the
// project is built and read its counters after each call. Only the pointer that matches `kind` is
// set.
template <class Fake>
std::pair<ProjectService, std::shared_ptr<Fake>> project_with() {
  auto fake = std::make_shared<Fake>();
  ProjectService p;
  if constexpr (std::is_same_v<Fake, FakeGit>) {
    p.kind = ProjectKind::Git;
    p.git = fake;
  } else {
    p.kind = ProjectKind::Vorn;
    p.vorn = fake;
  }
  return {std::move(p), fake};
}

// Each `TYPED_TEST` below runs once per type in `Kinds`, so both kinds must pass the same
// expectations; a test branches on `TypeParam` where their texts differ.
template <class Fake>
class EitherKind : public ::testing::Test {};
using Kinds = ::testing::Types<FakeGit, FakeVorn>;
TYPED_TEST_SUITE(EitherKind, Kinds);

TYPED_TEST(EitherKind, ChangesComeFromTheCacheOrFromOneLoad) {
  {
    auto [p, fake] = project_with<TypeParam>();
    fake->changes = changes_on("main");
    auto got = project_changes(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->branch, "main");
    EXPECT_EQ(fake->changes_loads, 0);
  }
  {
    auto [p, fake] = project_with<TypeParam>();
    fake->changes_after_load = changes_on("dev");
    auto got = project_changes(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->branch, "dev");
    EXPECT_EQ(fake->changes_loads, 1);
  }
  {
    // The load succeeds here yet leaves no changes behind, which has its own error text. Once the
    // load itself fails, its text comes through unaltered.
    auto [p, fake] = project_with<TypeParam>();
    EXPECT_EQ(project_changes(p).error(), "changes unavailable after load");
    fake->load_changes_error = "git status failed: not a repository";
    EXPECT_EQ(project_changes(p).error(), "git status failed: not a repository");
  }
}

TYPED_TEST(EitherKind, FolderEntriesLoadTheModelFirst) {
  const bool git = std::is_same_v<TypeParam, FakeGit>;
  auto [p, fake] = project_with<TypeParam>();
  EXPECT_EQ(folder_entries(p, "art").error(), git ? "tree not loaded" : "vorn tree not loaded");
  EXPECT_EQ(fake->tree_loads, 1);

  fake->load_tree_error = "ls-tree failed";
  EXPECT_EQ(folder_entries(p, "art").error(), "ls-tree failed");

  // With the error gone, the third load brings the model. The two calls before it each tried a
  // load too, since neither left a model, hence the count of 3 expected at the end.
  fake->load_tree_error.reset();
  TreeNode node;
  node.name = "hero.psd";
  node.path = "art/hero.psd";
  fake->model_after_load = std::vector<TreeNode>{node};
  fake->changes = changes_on("main");
  auto listed = folder_entries(p, "art");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "hero.psd");
  EXPECT_EQ(fake->listed_folder, "art");
  EXPECT_EQ(fake->listed_without_changes, false);

  // A loaded model is not loaded again; an override in place lists without the changes.
  fake->override_value = true;
  ASSERT_TRUE(folder_entries(p, ""));
  EXPECT_EQ(fake->tree_loads, 3);
  EXPECT_EQ(fake->listed_without_changes, true);
}

// Binary mode keeps every byte as written. A file that cannot be opened reads as an empty string,
// so a missing snapshot shows up as a failed comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Snapshots, FileHeadersOfTheTwoKinds) {
  testing_support::TempDir dir;
  auto id = *facilities::text::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  auto [git, git_fake] = project_with<FakeGit>();
  git_fake->items = std::make_shared<ByteItems>(std::vector<std::uint8_t>{0xaa, 0xbb});
  // Five different bytes, so that a wrong byte order or a cut to 32 bits would show in the file.
  auto saved_at = std::chrono::system_clock::time_point(std::chrono::seconds(0x0102030405));
  auto git_path = qm2::core::vcs_cache_path(dir.path(), id, ProjectKind::Git);
  ASSERT_TRUE(write_snapshot(capture_snapshot(git, saved_at), git_path));
  // Four bytes starting with 0x14, the seconds as eight bytes with the lowest first (05 04 03 02
  // 01 00 00 00), then the two item bytes: 4 + 8 + 2 = 14. The explicit length is needed because a
  // plain literal would end at its first zero byte.
  EXPECT_EQ(read_file(git_path), std::string("\x14\0\0\0\x05\x04\x03\x02\x01\0\0\0\xaa\xbb", 14));

  auto [vorn, vorn_fake] = project_with<FakeVorn>();
  vorn_fake->items = std::make_shared<ByteItems>(std::vector<std::uint8_t>{7});
  auto vorn_path = qm2::core::vcs_cache_path(dir.path(), id, ProjectKind::Vorn);
  ASSERT_TRUE(write_snapshot(capture_snapshot(vorn), vorn_path));
  // The Vorn file carries no time: four bytes, then the single item byte, 5 in all.
  EXPECT_EQ(read_file(vorn_path), std::string("\x12\0\0\0\x07", 5));

  // A clock before 1970 stamps 0.
  auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(std::get<GitStateSnapshot>(capture_snapshot(git, before)).saved_at, 0u);
}

TEST(Snapshots, FailureTextsNameTheKindAndTheStage) {
  testing_support::TempDir dir;
  // `prefix` is the entire message for the serialize stage; for the other two it is only the
  // start, and the system's reason comes after it.
  struct Case {
    ProjectKind kind;
    const char* stage;  // mkdir, serialize, write
    const char* prefix;
  };
  const Case cases[] = {
      {ProjectKind::Git, "mkdir", "IO error: "},
      {ProjectKind::Git, "serialize", "serialization error: broken"},
      {ProjectKind::Git, "write", "IO error: "},
      {ProjectKind::Vorn, "mkdir", "vorn snapshot mkdir: "},
      {ProjectKind::Vorn, "serialize", "vorn snapshot serialize: broken"},
      {ProjectKind::Vorn, "write", "vorn snapshot write: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case, so the obstacle planted for one stage cannot disturb the next.
    auto root = dir / std::to_string(n++);
    std::filesystem::create_directories(root);
    auto path = root / "vcs-cache" / "p.snap";
    std::string stage = c.stage;
    if (stage == "mkdir") std::ofstream(root / "vcs-cache") << "a file in the folder's place";
    // A folder where the file goes: the finished temporary cannot take its place.
    if (stage == "write") std::filesystem::create_directories(path / "taken");
    auto items = std::make_shared<ByteItems>(
        std::vector<std::uint8_t>{1},
        stage == "serialize" ? std::optional<std::string>("broken") : std::nullopt);
    ServiceSnapshot s = c.kind == ProjectKind::Git ? ServiceSnapshot(GitStateSnapshot{1, items})
                                                   : ServiceSnapshot(VornStateSnapshot{items});
    auto r = write_snapshot(s, path);
    ASSERT_FALSE(r) << c.prefix;
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    if (stage == "serialize") {
      EXPECT_EQ(r.error(), c.prefix);
    } else {
      EXPECT_GT(r.error().size(), std::string(c.prefix).size()) << "the system's reason follows";
    }
    // Asks for a regular file rather than mere existence, because in the write stage a folder
    // stands at `path` by design.
    EXPECT_FALSE(std::filesystem::is_regular_file(path));
  }
}

TEST(SnapshotCommands, SaveWritesTheFileAndLoadedReadsTheFlag) {
  testing_support::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->data_dir = dir.path();
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Runs the command's body directly on a fresh `Call`, with the project id as its one argument;
  // all runs share `state`, so a project opened later is found by the same id.
  auto run = [&](const char* name) {
    Call call(*find_command(name));
    call.args = {{"projectId", id}};
    call.state = state;
    return call.spec().body(call);
  };
  EXPECT_EQ(run("save_project_snapshot").error(), "project " + id + " is not open");
  EXPECT_EQ(run("is_snapshot_loaded").error(), "project " + id + " is not open");

  auto fake = std::make_shared<FakeVorn>();
  fake->items = std::make_shared<ByteItems>(std::vector<std::uint8_t>{9, 9});
  auto p = std::make_shared<ProjectService>();
  p->kind = ProjectKind::Vorn;
  p->vorn = fake;
  state->open_projects.write()->emplace(*facilities::text::parse_uuid(id), p);
  EXPECT_EQ(*run("save_project_snapshot"), nullptr);
  EXPECT_EQ(read_file(dir / "vcs-cache" / (id + "-vorn.snap")),
            std::string("\x12\0\0\0\x09\x09", 6));
  EXPECT_EQ(*run("is_snapshot_loaded"), false);
  fake->loaded_from_snapshot = true;
  EXPECT_EQ(*run("is_snapshot_loaded"), true);
}

TEST(WindowPrompts, ADestroyedWindowsQuestionsEndWithAbort) {
  AppState state;
  std::vector<std::shared_ptr<FakeGit>> fakes;
  std::vector<facilities::runtime::Receiver<qm2::vcs::PromptRequest>> listeners;
  const char* ids[] = {"11111111-1111-4111-8111-111111111111",
                       "22222222-2222-4222-8222-222222222222"};
  for (const char* id : ids) {
    auto fake = std::make_shared<FakeGit>();
    auto [broker, rx] = PromptBroker::create();
    fake->broker = broker;
    // The receivers outlive the loop because the questions asked further down arrive through them.
    listeners.push_back(std::move(rx));
    auto p = std::make_shared<ProjectService>();
    p->git = fake;
    state.open_projects.write()->emplace(*facilities::text::parse_uuid(id), p);
    fakes.push_back(fake);
  }
  // A project without a broker is passed over.
  state.open_projects.write()->emplace(
      *facilities::text::parse_uuid("33333333-3333-4333-8333-333333333333"),
      std::make_shared<ProjectService>());

  // `scope` is the text put in the operation's context, absent for a question tied to no window.
  // `answer` starts as Continue, so an Abort can only have come from the broker.
  struct Ask {
    int project;
    std::optional<std::string> scope;
    qm2::vcs::PromptResponse answer = qm2::vcs::PromptResponse::Continue;
  };
  std::vector<Ask> asks = {{0, "qm-window-1"}, {0, "main"}, {1, "qm-window-1"}, {1, std::nullopt}};
  // The threads write into `asks` by reference, so that vector must not grow or go away before
  // they are joined.
  std::vector<std::thread> threads;
  for (auto& a : asks) {
    qm2::vcs::OperationContext ctx;
    if (a.scope) ctx = qm2::vcs::operation_context_with_text(ctx, *a.scope);
    // A request blocks until it is answered, so each one needs its own thread. The context and the
    // broker are captured by copy, since `ctx` ends with this loop pass.
    threads.emplace_back([&a, ctx, broker = *fakes[a.project]->broker] {
      a.answer = broker.request(qm2::vcs::CredentialRequiredPrompt{"t", "d", "u"}, ctx);
    });
    // Waiting for the arrival before starting the next thread fixes the order within each broker
    // and makes sure the question is pending before the release below.
    ASSERT_TRUE(listeners[a.project].recv());
  }
  release_window_prompts(state, "qm-window-1");
  // Only the two questions scoped to the released window can end now; joining the others here
  // would hang, as they still wait for an answer.
  threads[0].join();
  threads[2].join();
  EXPECT_EQ(asks[0].answer, qm2::vcs::PromptResponse::Abort);
  EXPECT_EQ(asks[2].answer, qm2::vcs::PromptResponse::Abort);
  EXPECT_EQ(fakes[0]->broker->pending_count(), 1u);
  EXPECT_EQ(fakes[1]->broker->pending_count(), 1u);
  // Id 2 is the second question each broker received: the one from "main" in the first project and
  // the one without a scope in the second.
  fakes[0]->broker->respond(2, qm2::vcs::PromptResponse::Continue);
  fakes[1]->broker->respond(2, qm2::vcs::PromptResponse::Continue);
  threads[1].join();
  threads[3].join();
  EXPECT_EQ(asks[1].answer, qm2::vcs::PromptResponse::Continue);
  EXPECT_EQ(asks[3].answer, qm2::vcs::PromptResponse::Continue);
}

}  // namespace
