/*
 * Drives a Git project through its opening, listing, snapshot, timeline and prompt paths against
 * real temporary repositories. OpenProject ties a repository, a data directory and the event
 * recorder together; open() starts a service whose refresh reports into Events, and tests that
 * need the refreshed state block on that recorder first. The snapshot tests capture one service,
 * write it to disk and start a second one on the same path. The last two tests go through the
 * command table, which finds the project in AppState's open_projects under kId.
 */
#include "desktop/git_service_access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <qm2-core/projects.hpp>
#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "fake_service.hpp"
#include "provider_fixture.hpp"

namespace {

using namespace desktop;
using qm2::git::test::git;

// Must name the same id as kIdText: the open_projects map is keyed by this value, while command
// arguments, event payloads and the snapshot file name use the text.
const facilities::text::Uuid kId =
    *facilities::text::parse_uuid("0f0e0d0c-0b0a-4908-8706-050403020100");
const std::string kIdText = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Records every event; waits (bounded) for a count.
class Events final : public qm2::operations::AppHandle {
 public:
  // Records under the lock because the opening refresh can report while the test thread is
  // waiting, and wakes the waiter on each event so its condition is checked again.
  std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(std::string(name), std::move(payload));
    cv_.notify_all();
    return {};
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  // Returns at n events or more, so a surplus event that has already arrived shows up in an exact
  // comparison.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n) {
    return wait_until([n](const auto& seen) { return seen.size() >= n; });
  }
  // Bounded only so that a broken opening fails instead of hanging the suite.
  template <class P>
  std::vector<std::pair<std::string, std::string>> wait_until(P done) {
    std::unique_lock lock(mu_);
    // The outcome of the wait is dropped: after a timeout the caller gets the events seen so far
    // and its own expectation fails. The condition runs with mu_ held, so it must not call back
    // into this object.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done(seen_); });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Sorts, so that a comparison does not depend on arrival order, and checks on the way that each
// payload is the project id as a JSON string, quotes included.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<std::string> out;
  for (const auto& [n, payload] : events) {
    out.push_back(n);
    EXPECT_EQ(payload, "\"" + kIdText + "\"");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The member order matters: snap is built from data. Projects opened from one instance share the
// snapshot path and the recorder, so events of a second opening are appended to those of the
// first.
struct OpenProject {
  qm2::git::test::ProviderRepo repo;
  testing_support::TempDir data;
  std::filesystem::path snap = data.path() / "vcs-cache" / (kIdText + "-git.snap");
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<ProjectService> open() {
    return open_git_project(repo.handles, kId, snap, events);
  }
};

TEST(GitServiceAccess, OpeningRefreshesAndAnnouncesWithTheProjectId) {
  OpenProject o;
  o.repo.dir.write("a.txt", "changed\n");
  auto p = o.open();
  ASSERT_EQ(p->kind, ProjectKind::Git);
  // The data directory is new, so there is no snapshot file to start from.
  EXPECT_FALSE(p->git->snapshot_loaded());
  // The opening refresh: history, changes, tree, repo_info and pull_state all changed.
  EXPECT_EQ(names(o.events->wait_for(5)),
            (std::vector<std::string>{"vcs://state/changes", "vcs://state/history",
                                      "vcs://state/pull_state", "vcs://state/repo_info",
                                      "vcs://state/tree"}));

  auto changes = project_changes(*p);
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(changes->branch, "main");
  auto entries = folder_entries(*p, "");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "a.txt");
  EXPECT_EQ((*entries)[0].status, qm2::vcs::TreeFileStatus::modified);
  // While the view shows another branch the changes are not laid over it.
  *p->git->git_service()->state()->viewed_branch.write() = std::string("main");
  // The field holds the name of the checked-out branch, and the status still drops from modified
  // to unchanged: having a viewed branch set is enough.
  EXPECT_EQ((*folder_entries(*p, ""))[0].status, qm2::vcs::TreeFileStatus::unchanged);
}

TEST(GitServiceAccess, ListingAndChangesLoadOnDemandWithoutARefresh) {
  qm2::git::test::ProviderRepo repo;
  repo.dir.write("d/new.txt", "n\n");
  auto state = std::make_shared<qm2::git_service::GitServiceState>(repo.handles.repo_dir.string());
  auto p = std::make_shared<ProjectService>();
  // Built by hand instead of through open_git_project, so no opening refresh fills the state and
  // the loading seen below comes from the calls themselves.
  p->git = std::make_shared<GitServiceAdapter>(
      std::make_shared<qm2::git_service::GitService>(repo.handles, state));
  EXPECT_FALSE(p->git->tree_loaded());
  auto entries = folder_entries(*p, "");
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_TRUE(p->git->tree_loaded());
  // Without cached changes the listing is the repository tree alone.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "a.txt");
  // Asking for the changes also caches them, which is what makes the next listing differ from the
  // first.
  ASSERT_TRUE(project_changes(*p));
  entries = folder_entries(*p, "");
  ASSERT_EQ(entries->size(), 2u);
  // The untracked file is d/new.txt, but a listing of the root shows its folder, which takes over
  // the untracked status.
  EXPECT_EQ((*entries)[1].path, "d");
  EXPECT_EQ((*entries)[1].status, qm2::vcs::TreeFileStatus::untracked);
}

TEST(GitServiceAccess, SnapshotWrittenAndReadBackSeedsTheNextOpening) {
  OpenProject o;
  o.repo.dir.write("a.txt", "changed\n");
  auto first = o.open();
  // The capture below reads the service's current state, so it has to wait until the opening
  // refresh has announced its five parts.
  o.events->wait_for(5);
  ASSERT_TRUE(write_snapshot(capture_snapshot(*first), o.snap));
  std::ifstream in(o.snap, std::ios::binary);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  // The file starts with the format version as four little-endian bytes, 0x14 being 20. The
  // explicit length keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(head, std::string("\x14\0\0\0", 4));

  auto saved = read_git_snapshot(o.snap);
  ASSERT_TRUE(saved) << saved.error();
  // Two layers: the outer result tells whether reading worked, the inner one whether there was a
  // snapshot at all.
  ASSERT_TRUE(*saved);
  // The box stays in a local because the items compared below are reached through it.
  const auto box = first->git->snapshot_items();
  const auto& before = static_cast<const GitSnapshotItemsBox&>(*box).items();
  EXPECT_EQ((*saved)->tree, before.tree);
  EXPECT_EQ((*saved)->timeline, before.timeline);
  EXPECT_EQ((*saved)->pull_state, before.pull_state);

  auto second = o.open();
  EXPECT_TRUE(second->git->snapshot_loaded());
  EXPECT_TRUE(second->git->tree_loaded());
  // The seeded tree is announced once the opening refresh completes, although it is unchanged.
  auto trees = [](const auto& seen) {
    return std::count_if(seen.begin(), seen.end(),
                         [](const auto& e) { return e.first == "vcs://state/tree"; });
  };
  // The first opening already put one tree event into the shared recorder, so the second opening's
  // announcement makes it two.
  EXPECT_EQ(trees(o.events->wait_until([&](const auto& seen) { return trees(seen) == 2; })), 2);
}

TEST(GitServiceAccess, SnapshotFilesThatDoNotReadBack) {
  testing_support::TempDir dir;
  auto file = [&](std::string bytes) {
    auto p = dir.path() / "s.snap";
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the path is returned. Each call overwrites the same file.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  // A missing file is no error: the read succeeds and holds no snapshot.
  EXPECT_FALSE(*read_git_snapshot(dir.path() / "none.snap"));
  const std::string header = std::string("\x14\0\0\0", 4) + std::string(8, '\0');
  const std::string empty_items(8, '\0');
  // Twelve header bytes and eight zero bytes form a complete file. The cases below move one step
  // away from it: seven bytes run out, and a ninth is left over.
  EXPECT_TRUE(*read_git_snapshot(file(header + empty_items)));
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {std::string("\x12\0\0\0", 4) + std::string(8, '\0') + empty_items,
       "version mismatch: expected 20, found 18"},
      {std::string("\x14\0", 2), "serialization error: unexpected end of input"},
      {header + std::string(7, '\0'), "serialization error: unexpected end of input"},
      {header + std::string(1, '\x02'), "serialization error: invalid option tag 2"},
      {header + empty_items + "x", "serialization error: 1 bytes after the last item"},
  };
  for (const auto& c : cases) {
    auto r = read_git_snapshot(file(c.bytes));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(GitServiceAccess, TimelineSnapshotCommand) {
  OpenProject o;
  auto state = std::make_shared<AppState>();
  // Builds a new call each time but keeps the same state, so the three different answers come from
  // what open_projects holds under the id.
  auto run = [&] {
    Call call(*find_command("get_timeline_snapshot"));
    call.args = {{"projectId", kIdText}};
    call.state = state;
    return call.spec().body(call);
  };
  EXPECT_EQ(run().error(), "project " + kIdText + " is not open");

  auto vorn = std::make_shared<ProjectService>();
  vorn->kind = ProjectKind::Vorn;
  vorn->vorn = std::make_shared<desktop_testing::FakeVorn>();
  state->open_projects.write()->insert_or_assign(kId, vorn);
  EXPECT_EQ(run().error(), "operation not yet supported on Vorn projects");

  // Replaces the Vorn project under the same id. The opening refresh is not waited for, so the
  // command has to answer without relying on it.
  state->open_projects.write()->insert_or_assign(kId, o.open());
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["local"].size(), 1u);
  EXPECT_EQ((*answer)["local"][0]["commit"]["message"], "first");
  EXPECT_TRUE((*answer)["lanes"].is_null());
  EXPECT_EQ((*answer)["stashes"], nlohmann::json::array());
  EXPECT_TRUE((*answer)["pull_state"].is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer->items()) keys.push_back(k);
  // Compared unsorted: the answer keeps its keys in the order they were written, where a sorting
  // object would put lanes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"local", "remote", "lanes", "parent_lane", "pull_state",
                                            "stashes"}));
}

TEST(GitServiceAccess, QuestionsReachTheirWindowAndAnswersComeBackByCommand) {
  OpenProject o;
  std::mutex mu;
  std::condition_variable cv;
  // Filled from the asking threads and read by the test thread, hence the lock in both sinks.
  std::vector<std::pair<std::string, nlohmann::json>> shown;  // window ("*" for all), payload
  PromptSink sink;
  sink.to_window = [&](const std::string& label, const std::string& payload) {
    // Returning false reports that no such window exists, which sends the question on to to_all.
    if (label != "qm-window-1") return false;
    std::lock_guard lock(mu);
    shown.emplace_back(label, nlohmann::json::parse(payload));
    cv.notify_all();
    return true;
  };
  sink.to_all = [&](const std::string& payload) {
    std::lock_guard lock(mu);
    shown.emplace_back("*", nlohmann::json::parse(payload));
    cv.notify_all();
  };
  // The sinks refer to mu, cv and shown, which are therefore declared before the project and the
  // state that hold on to them.
  auto p = open_git_project(o.repo.handles, kId, o.snap, o.events, sink);
  auto state = std::make_shared<AppState>();
  state->open_projects.write()->insert_or_assign(kId, p);
  const PromptBroker* broker = p->git->prompts();
  ASSERT_NE(broker, nullptr);

  struct Ask {
    std::optional<std::string> scope;
    std::string reply;
    // Starts as a response that neither reply produces, so an answer that was not written cannot
    // pass.
    qm2::vcs::PromptResponse answer = qm2::vcs::PromptResponse::BringChanges;
  };
  // Complete before the first thread starts: the threads write into its elements, which a growing
  // vector would move.
  std::vector<Ask> asks = {{"qm-window-1", "continue"}, {"closed-window", "abort"}};
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    qm2::vcs::OperationContext ctx;
    ctx = qm2::vcs::operation_context_with_text(ctx, *asks[i].scope);
    threads.emplace_back([&, i, ctx] {
      asks[i].answer = broker->request(qm2::vcs::ConfirmPrompt{"Discard?", "d", std::nullopt}, ctx);
      ++answered;
    });
    std::unique_lock lock(mu);
    // Waits for question i to be shown before the next thread starts, which fixes the order in
    // shown and the ids 1 and 2.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return shown.size() == i + 1; });
  }
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, "qm-window-1");
  EXPECT_EQ(shown[0].second["origin"], "qm-window-1");
  EXPECT_EQ(shown[0].second["projectId"], kIdText);
  EXPECT_EQ(shown[0].second["id"], 1);
  EXPECT_EQ(shown[0].second["prompt"]["title"], "Discard?");
  // A window that is gone: every window sees it, without an origin.
  EXPECT_EQ(shown[1].first, "*");
  EXPECT_FALSE(shown[1].second.contains("origin"));
  EXPECT_EQ(shown[1].second["id"], 2);

  // A text that is no answer is refused, and the question keeps waiting.
  for (const char* text : {"no thanks", "Continue"}) {
    // "Continue" fails although "continue" is a valid reply, so the match is case-sensitive.
    Call call(*find_command("respond_to_prompt"));
    call.args = {{"projectId", kIdText}, {"id", 2}, {"response", text}};
    call.state = state;
    EXPECT_EQ(call.spec().body(call), std::unexpected("unknown prompt response: " + std::string(text)));
  }
  // Gives a thread that was released by mistake time to count itself before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answered.load(), 0);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    Call call(*find_command("respond_to_prompt"));
    call.args = {{"projectId", kIdText}, {"id", i + 1}, {"response", asks[i].reply}};
    call.state = state;
    // A successful response carries JSON null as its value.
    EXPECT_EQ(*call.spec().body(call), nullptr);
  }
  // The answers are written by the threads, so they may be read only after the joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(asks[0].answer, qm2::vcs::PromptResponse::Continue);
  EXPECT_EQ(asks[1].answer, qm2::vcs::PromptResponse::Abort);
}

}  // namespace
