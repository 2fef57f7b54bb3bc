// A cancel as the page sends it, part-way through a Vorn sync (in this process and through the
// service process) and a Vorn checkout of a tree of 20,000 files: the operation answers only once
// the work has stopped, so no file of the tree changes after the answer; the next operation runs at
// once and succeeds, and a new process finds the repository whole (its stores verify, no file is
// taken for a change).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "facilities/process/run.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/immutable_store.hpp"
#include "vorn/library_start.hpp"
#include "vorn_bus_project.hpp"
#include "vorn_service_process.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qm2::vorn_backend::test::read_file;
using qm2::vorn_backend::test::VornRepo;

const std::string kCancelProject = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr int kFiles = 20000;
constexpr const char* kChildRoot = "QM_VORN_CANCEL_CHILD_ROOT";

std::string file_name(int i) {
  return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
}
std::string file_text(int i, int version) {
  return "file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
}

// The whole tree in one version, made and staged once: small files in 200 folders.
void write_and_stage(const VornRepo& repo, int version) {
  for (int i = 0; i < kFiles; ++i) repo.write(file_name(i), file_text(i, version));
  std::vector<std::string> folders;
  for (int d = 0; d < kFiles / 100; ++d) folders.push_back("d" + std::to_string(d));
  repo.stage(folders);
}

struct Stamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
void PrintTo(const Stamp& s, std::ostream* os) { *os << s.size << " bytes at " << s.mtime_ns; }
using Stamps = std::map<std::string, Stamp>;

// Size and modification time of every file of the working tree, the metadata folder left out.
Stamps stamps(const fs::path& root) {
  Stamps out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == ".vorn") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[it->path().lexically_relative(root).generic_string()] =
        Stamp{st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// Files whose modification time is `since` or later.
std::size_t written_since(const Stamps& now, std::int64_t since) {
  std::size_t n = 0;
  for (const auto& [path, s] : now)
    if (s.mtime_ns >= since) ++n;
  return n;
}

std::int64_t now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// The child: opens the working copy of kChildRoot in a new process and prints the changes a
// status finds and what a verify of its immutable store proves.
TEST(VornCancelChild, PrintsChangesAndVerify) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  auto status =
      qm2::vorn_backend::branch_info(root, "", qm2::vorn_backend::fresh_op_context(), true);
  ASSERT_TRUE(status) << qm2::vcs::display_vcs_error(status.error());
  std::printf("changes %zu\n", status->files.size());
  for (const auto& f : status->files) std::printf("changed %s\n", f.path.c_str());
  qm2::vorn_backend::test::in_call(root, [&] {
    auto repository = vorn::revision::open_repository_instance(
        vorn::revision::repository_acquire_write_token(root), root,
        vorn::revision::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    const auto report = (*repository)->immutable_store->verify(false);
    std::printf("verify %llu %llu %llu\n", static_cast<unsigned long long>(report.total),
                static_cast<unsigned long long>(report.verified),
                static_cast<unsigned long long>(report.invalid));
  });
  std::fflush(stdout);
}

struct Reopened {
  std::size_t changes = 0;
  std::uint64_t total = 0, verified = 0, invalid = 0;
  bool read = false;
  std::string out;
};

Reopened reopen_in_new_process(const fs::path& root) {
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=VornCancelChild.PrintsChangesAndVerify");
  cmd.set_env(kChildRoot, root.string());
  cmd.unset_env("VORN_USE_SERVICE");  // the new process reads the repository itself
  Reopened r;
  auto run = facilities::process::run(cmd);
  if (!run) {
    r.out = run.error().message;
    return r;
  }
  r.out = run->out;
  bool changes = false, verify = false;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("changes ")) {
      r.changes = std::stoull(line.substr(8));
      changes = true;
    }
    if (line.starts_with("verify ")) {
      std::istringstream v(line.substr(7));
      v >> r.total >> r.verified >> r.invalid;
      verify = true;
    }
  }
  r.read = changes && verify && run->status.success();
  return r;
}

// The open project and the page's calls on it.
struct CancelProject {
  FrontEnd fe;
  std::size_t answered = 0;

  // The id of the operation `kind` once it has started.
  std::optional<std::string> operation(const std::string& kind) const {
    for (const auto& e : fe.events->events())
      if (e.name == "op:started") {
        const json started = json::parse(e.payload);
        if (started["kind"] == kind) return started["id"].get<std::string>();
      }
    return std::nullopt;
  }
  // Answers "continue" to the questions not answered yet.
  void answer_questions() {
    const auto all = fe.events->events();
    std::size_t seen = 0;
    for (const auto& e : all) {
      if (e.name != "vcs://prompt") continue;
      if (seen++ < answered) continue;
      const json question = json::parse(e.payload);
      fe.call("respond_to_prompt",
              {{"projectId", kCancelProject}, {"id", question["id"]}, {"response", "continue"}});
      ++answered;
    }
  }

  // Runs `command` and cancels its operation `kind` with cancel_operation once `at_least` files
  // of `root` were written after the call began. What the command answered, and the tree at
  // that moment.
  std::pair<Outcome, Stamps> cancel_part_way(const std::string& command, const json& args,
                                             const std::string& kind, const fs::path& root,
                                             std::size_t at_least) {
    const std::int64_t began = now_ns();
    auto running = std::async(std::launch::async, [&] { return fe.call(command, args); });
    std::optional<std::string> id;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      answer_questions();
      if (!id) id = operation(kind);
      if (id && written_since(stamps(root), began) >= at_least) break;
      if (running.wait_for(2ms) == std::future_status::ready ||
          std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << command << " ended before it could be cancelled part-way";
        return {running.get(), stamps(root)};
      }
    }
    auto cancelled = fe.call("cancel_operation", {{"id", *id}});
    EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
    Outcome out = running.get();
    return {out, stamps(root)};
  }
};

// For `watch` (five seconds unless said) after the answer the tree stays exactly as it was at
// the answer: no file is written, made or removed by the work the cancel stopped.
void expect_tree_still(const fs::path& root, const Stamps& at_answer,
                       std::chrono::seconds watch = 5s) {
  for (int i = 0; i < watch / 500ms; ++i) {
    std::this_thread::sleep_for(500ms);
    const Stamps now = stamps(root);
    if (now != at_answer) {
      std::size_t differing = 0;
      for (const auto& [path, s] : now)
        if (!at_answer.contains(path) || at_answer.at(path) != s) ++differing;
      ADD_FAILURE() << "the tree changed " << (i + 1) * 500
                    << " ms after the answer: " << at_answer.size() << " files then, " << now.size()
                    << " now, " << differing << " new or rewritten";
      return;
    }
  }
}

void expect_cancelled(const Outcome& out) {
  ASSERT_FALSE(out.ok) << out.value.dump();
  ASSERT_TRUE(out.value.is_string()) << out.value.dump();
  const json error = json::parse(out.value.get<std::string>());
  EXPECT_EQ(error["message"], "Operation cancelled");
  EXPECT_EQ(error["category"], "cancelled");
}

void expect_whole_tree(const fs::path& root, int version) {
  const Stamps now = stamps(root);
  EXPECT_EQ(now.size(), static_cast<std::size_t>(kFiles));
  int wrong = 0;
  for (int i = 0; i < kFiles; ++i)
    if (read_file(root / file_name(i)) != file_text(i, version)) ++wrong;
  EXPECT_EQ(wrong, 0) << "files not at version " << version;
}

void expect_sound_in_new_process(const fs::path& root) {
  const Reopened reopened = reopen_in_new_process(root);
  ASSERT_TRUE(reopened.read) << reopened.out;
  EXPECT_EQ(reopened.changes, 0u) << reopened.out;
  EXPECT_GT(reopened.total, 0u);
  EXPECT_EQ(reopened.verified, reopened.total);
  EXPECT_EQ(reopened.invalid, 0u);
}

// The loopback server falls silent (every Get answer held, the connection kept) once `enough`
// says so; until release() or the end of the scope.
class SilentServer {
 public:
  SilentServer(vorn::testing::LoopbackRemote& remote, std::function<bool()> enough)
      : remote_(remote), state_(std::make_shared<State>()) {
    remote_.set_on_get([state = state_, enough = std::move(enough)](std::size_t) {
      if (!enough()) {
        // One slowed read at a time until then: the clone asks for many files' contents ahead,
        // and answered at once they would all be in before `enough` could see a file written.
        std::lock_guard one(state->one_at_a_time);
        std::this_thread::sleep_for(20ms);
        return;
      }
      state->holding.store(true);
      std::unique_lock lock(state->mu);
      state->cv.wait_for(lock, 90s, [&] { return state->open; });
    });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    release();
    remote_.set_on_get(nullptr);
  }
  // True once an answer is held; `step` runs while it waits, until `ended` or a minute passed.
  bool wait_holding(const std::function<bool()>& ended, const std::function<void()>& step = {}) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!state_->holding.load() && !ended() && std::chrono::steady_clock::now() < give_up) {
      if (step) step();
      std::this_thread::sleep_for(1ms);
    }
    return state_->holding.load();
  }
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->open = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::mutex one_at_a_time;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> holding{false};
  };
  vorn::testing::LoopbackRemote& remote_;
  std::shared_ptr<State> state_;
};

// Files by their paths below a root, and their contents.
using Files = std::map<std::string, std::string>;

// How many of `files` are there below `root`.
std::size_t present(const fs::path& root, const Files& files) {
  std::size_t n = 0;
  for (const auto& [path, content] : files) n += fs::exists(root / path) ? 1 : 0;
  return n;
}

using VornCancel = qm2::vorn_backend::test::BothPaths;

TEST_P(VornCancel, ASyncCancelledPartWayStopsBeforeItAnswers) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  VornRepo theirs{url, "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1"};
  VornRepo mine{url, "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1"};
  write_and_stage(theirs, 1);
  theirs.commit("twenty thousand");
  theirs.push();
  CancelProject p;
  open_bus_vorn_project(p.fe, mine, kCancelProject);

  const auto [out, at_answer] =
      p.cancel_part_way("vorn_sync_working_copy", {{"projectId", kCancelProject}},
                        "sync_working_copy", mine.root(), 200);
  expect_cancelled(out);
  EXPECT_LT(at_answer.size(), static_cast<std::size_t>(kFiles)) << "cancelled part-way";
  expect_tree_still(mine.root(), at_answer);

  // The pull brings the whole tree, whatever of it the cancelled sync had written.
  const auto again = p.fe.call("merge_or_rebase", {{"projectId", kCancelProject}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, json({{"type", "success"}}));
  expect_whole_tree(mine.root(), 1);
  const auto current = p.fe.call("vorn_sync_working_copy", {{"projectId", kCancelProject}});
  ASSERT_TRUE(current.ok) << current.value.dump();
  EXPECT_EQ(current.value, json({{"type", "alreadyCurrent"}}));
  expect_sound_in_new_process(mine.root());
}

// Two copies of a project on a loopback remote: theirs has pushed a revision adding `files`
// (below `folder`), mine is one revision behind.
struct OneRevisionBehind {
  vorn::testing::LoopbackRemote remote;
  std::string url = remote.address() + "/team/project";
  VornRepo theirs, mine;
  Files files;

  OneRevisionBehind(const std::string& branch, const std::string& folder, Files pushed)
      : theirs{url, branch}, mine{url, branch}, files(std::move(pushed)) {
    for (const auto& [path, content] : files) theirs.write(path, content);
    theirs.stage({folder});
    theirs.commit(folder);
    theirs.push();
  }
};

// Bytes of file `i` that do not compress: a store that packs them keeps them whole.
std::string incompressible(int i, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i + 1);
  for (std::size_t at = 0; at < size; at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + at, &x, std::min<std::size_t>(8, size - at));
  }
  return out;
}

// A copy one revision behind, the revision adding 40 large files under big/ (4 MB each here,
// 160 MB in all, for the machine's sake; the server's answers slowed a little so that the
// cancel lands among the files): the cancelled sync takes back the files it wrote before it
// answers, and nothing of the tree changes for 30 seconds after the answer. The next sync
// brings every file byte for byte, and a new process finds no change.
TEST_P(VornCancel, ASyncOfLargeFilesCancelledPartWayTakesThemBackBeforeItAnswers) {
  Files big;
  for (int i = 0; i < 40; ++i)
    big["big/f" + std::to_string(i) + ".bin"] = incompressible(i, 4u << 20);
  OneRevisionBehind c("c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3", "big", std::move(big));
  CancelProject p;
  open_bus_vorn_project(p.fe, c.mine, kCancelProject);
  c.remote.set_on_get([](std::size_t) { std::this_thread::sleep_for(2ms); });

  const auto [out, at_answer] =
      p.cancel_part_way("vorn_sync_working_copy", {{"projectId", kCancelProject}},
                        "sync_working_copy", c.mine.root(), 2);
  c.remote.set_on_get(nullptr);
  expect_cancelled(out);
  EXPECT_EQ(present(c.mine.root(), c.files), 0u)
      << "the files the cancelled sync wrote are still there at its answer";
  expect_tree_still(c.mine.root(), at_answer, 30s);

  auto again = std::async(std::launch::async, [&] {
    return p.fe.call("vorn_sync_working_copy", {{"projectId", kCancelProject}});
  });
  while (again.wait_for(5ms) != std::future_status::ready) p.answer_questions();
  const auto synced = again.get();
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  EXPECT_EQ(synced.value, json({{"type", "synced"}}));
  for (const auto& [path, content] : c.files)
    EXPECT_TRUE(read_file(c.mine.root() / path) == content) << path << " differs";
  expect_sound_in_new_process(c.mine.root());
}

// The server falls silent in the middle of the sync's files: the cancel is answered at once,
// not after the stream's idle limit, and nothing is written after the answer.
TEST_P(VornCancel, ASyncCancelledWhileTheServerIsSilentAnswersAtOnce) {
  Files art;
  for (int i = 0; i < 40; ++i)
    art["art/f" + std::to_string(i) + ".bin"] =
        std::string(40'000 + 997 * i, static_cast<char>('a' + i % 26));
  OneRevisionBehind c("c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2", "art", std::move(art));
  CancelProject p;
  open_bus_vorn_project(p.fe, c.mine, kCancelProject);
  std::optional<SilentServer> silent;
  silent.emplace(c.remote,
                 [root = c.mine.root(), files = c.files] { return present(root, files) >= 3; });
  auto running = std::async(std::launch::async, [&] {
    return p.fe.call("vorn_sync_working_copy", {{"projectId", kCancelProject}});
  });
  const bool holding =
      silent->wait_holding([&] { return running.wait_for(0s) == std::future_status::ready; },
                           [&] { p.answer_questions(); });
  const auto id = p.operation("sync_working_copy");
  bool answered = false;
  if (holding && id) {
    const auto cancelled = p.fe.call("cancel_operation", {{"id", *id}});
    EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
    answered = running.wait_for(10s) == std::future_status::ready;
  }
  const Stamps at_answer = stamps(c.mine.root());
  silent.reset();
  ASSERT_TRUE(holding) << "the server never held a file's answer";
  ASSERT_TRUE(id) << "the sync's operation never started";
  ASSERT_TRUE(answered) << "no answer to the cancel while the server was silent";
  expect_cancelled(running.get());
  EXPECT_LT(present(c.mine.root(), c.files), c.files.size()) << "cancelled part-way";
  expect_tree_still(c.mine.root(), at_answer);

  const auto again = p.fe.call("merge_or_rebase", {{"projectId", kCancelProject}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  for (const auto& [path, content] : c.files) EXPECT_EQ(read_file(c.mine.root() / path), content);
}

// In this process only: the service road of a cancel is the sync's above.
TEST(VornCancelCheckout, ACheckoutCancelledPartWayStopsBeforeItAnswers) {
  VornRepo repo;
  write_and_stage(repo, 1);
  repo.commit("first");
  const auto first =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false);
  ASSERT_TRUE(first);
  write_and_stage(repo, 2);
  repo.commit("second");
  CancelProject p;
  open_bus_vorn_project(p.fe, repo, kCancelProject, false, true);

  const json args = {{"projectId", kCancelProject}, {"commitId", first->revision}};
  const auto [out, at_answer] =
      p.cancel_part_way("checkout_commit", args, "checkout_commit", repo.root(), 200);
  expect_cancelled(out);
  expect_tree_still(repo.root(), at_answer);

  auto again = std::async(std::launch::async, [&] { return p.fe.call("checkout_commit", args); });
  while (again.wait_for(5ms) != std::future_status::ready) p.answer_questions();
  const auto done = again.get();
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, true);
  expect_whole_tree(repo.root(), 1);
  expect_sound_in_new_process(repo.root());
}

// Every entry below `root`, the metadata folder's included, with a file's size and time (a
// folder's as zero): what a cancelled clone leaves must be exactly what the user had.
Stamps listing(const fs::path& root) {
  Stamps out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::string name = it->path().lexically_relative(root).generic_string();
    out[name] = S_ISDIR(st.st_mode)
                    ? Stamp{}
                    : Stamp{st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

std::string listed(const Stamps& entries) {
  std::string out;
  for (const auto& [name, s] : entries) out += name + " ";
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The create's answer to a cancel: its error text, as for any other failure.
void expect_create_cancelled(const Outcome& out) {
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "operation cancelled");
}

// A project of 20 files in art/ on a loopback remote, and the folder of the user's to clone it
// into, which holds their notes.txt.
struct CloneIntoUsersFolder {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/art";
  Files files;
  CancelProject p;
  fs::path folder;

  CloneIntoUsersFolder() {
    VornRepo source(url, "a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7", true);
    for (int i = 0; i < 20; ++i)
      files["art/f" + std::to_string(i) + ".bin"] =
          std::string(40'000 + 997 * i, static_cast<char>('a' + i));
    for (const auto& [path, content] : files) source.write(path, content);
    source.stage({"art"});
    source.commit("art");
    source.push();
    folder = p.fe.data.path() / "work" / "copy";
    write_text(folder / "notes.txt", "my notes\n");
  }

  std::future<Outcome> create() {
    return std::async(std::launch::async, [this] {
      return p.fe.call("create_project",
                       {{"name", "Art"}, {"path", folder.string()}, {"remoteUrl", url}});
    });
  }
  // The clone as the clone command makes it, or as the create does.
  std::future<Outcome> clone_by(const std::string& command) {
    if (command == "create_project") return create();
    return std::async(std::launch::async, [this, command] {
      return p.fe.call(command, {{"url", url}, {"dest", folder.string()}});
    });
  }

  std::size_t cloned_files() const { return present(folder, files); }

  // The cancel as the page sends it; true when the answer came within the watchdog's bound.
  bool cancel_and_wait(std::future<Outcome>& running) {
    const auto id = p.operation("clone");
    EXPECT_TRUE(id) << "the clone's operation never started";
    if (!id) return running.wait_for(120s) == std::future_status::ready;
    const auto cancelled = p.fe.call("cancel_operation", {{"id", *id}});
    EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
    return running.wait_for(10s) == std::future_status::ready;
  }

  // After the answer: the user's files as they were, nothing of the clone, and nothing changes
  // for three seconds; then a clone into the folder succeeds and a new process finds only the
  // user's files as changes.
  void expect_only_users_files_then_a_whole_clone(const Stamps& users) {
    const Stamps at_answer = listing(folder);
    EXPECT_EQ(at_answer, users) << "left: " << listed(at_answer);
    EXPECT_EQ(read_file(folder / "notes.txt"), "my notes\n");
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(500ms);
      const Stamps now = listing(folder);
      if (now != at_answer) {
        ADD_FAILURE() << "the folder changed " << (i + 1) * 500
                      << " ms after the answer: " << listed(now);
        break;
      }
    }
    remote.set_on_get(nullptr);
    remote.set_get_fault(nullptr);
    const Outcome again = create().get();
    ASSERT_TRUE(again.ok) << again.value.dump();
    for (const auto& [path, content] : files) EXPECT_EQ(read_file(folder / path), content) << path;
    const std::string changes = vorn_changes_in_new_process(folder);
    std::size_t lines = 0;
    for (const auto& [name, s] : users) {
      if (s == Stamp{}) continue;
      ++lines;
      EXPECT_NE(changes.find(name + " state="), std::string::npos) << changes;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(changes.begin(), changes.end(), '\n')), lines)
        << changes;
  }
};

using CreateProjectCancel = qm2::vorn_backend::test::BothPaths;

// The server holds its answer to the clone's first question; the cancel is answered at once,
// while it still holds it.
TEST_P(CreateProjectCancel, AnsweredAtOnceWhileTheServerDoesNotAnswer) {
  vorn::start_library();
  CloneIntoUsersFolder c;
  const Stamps users = listing(c.folder);
  const std::string get = vorn::testing::LoopbackRemote::kRepository + "RepositoryGet";
  auto held = vorn::testing::Reply::status(grpc::StatusCode::UNAVAILABLE);
  held.hold = true;
  c.remote.server().script(get, held);
  const std::size_t asked = c.remote.server().calls(get).size();
  auto running = c.create();
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (c.remote.server().calls(get).size() == asked && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(2ms);
  ASSERT_GT(c.remote.server().calls(get).size(), asked) << "the clone never asked the server";
  const bool answered = c.cancel_and_wait(running);
  c.remote.server().release_held();
  ASSERT_TRUE(answered) << "no answer to the cancel while the server kept its answer";
  expect_create_cancelled(running.get());
  c.expect_only_users_files_then_a_whole_clone(users);
}

// Cancelled once some of the files are written (the server slowed to one read at a time): the
// files and folders the clone made are gone; the file the user put into art/ meanwhile stays,
// and so does art/ for it.
TEST_P(CreateProjectCancel, PartWayThroughTheFilesRemovesWhatItWroteAndOnlyThat) {
  vorn::start_library();
  CloneIntoUsersFolder c;
  auto one_at_a_time = std::make_shared<std::mutex>();
  c.remote.set_on_get([one_at_a_time](std::size_t) {
    std::lock_guard lock(*one_at_a_time);
    std::this_thread::sleep_for(40ms);
  });
  auto running = c.create();
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (c.cloned_files() < 3 && std::chrono::steady_clock::now() < give_up &&
         running.wait_for(1ms) != std::future_status::ready) {
  }
  ASSERT_GE(c.cloned_files(), 3u) << "the clone wrote no files before it ended";
  ASSERT_LT(c.cloned_files(), c.files.size()) << "the clone ended before the cancel";
  write_text(c.folder / "art" / "mine.txt", "mine\n");
  const Stamps users = [&] {
    Stamps u;
    for (const std::string name : {"notes.txt", "art", "art/mine.txt"})
      u[name] = listing(c.folder)[name];
    return u;
  }();
  const bool answered = c.cancel_and_wait(running);
  ASSERT_TRUE(answered) << "no answer to the cancel";
  expect_create_cancelled(running.get());
  c.expect_only_users_files_then_a_whole_clone(users);
}

// The server goes silent in the middle of the files (its stream of answers stops, the
// connection stays): the cancel is answered at once, not after the stream's idle limit.
TEST_P(CreateProjectCancel, AnsweredAtOnceWhenTheServerFallsSilentMidFiles) {
  vorn::start_library();
  CloneIntoUsersFolder c;
  SilentServer silent(c.remote,
                      [folder = c.folder, files = c.files] { return present(folder, files) >= 3; });
  auto running = c.create();
  const bool holding =
      silent.wait_holding([&] { return running.wait_for(0s) == std::future_status::ready; });
  if (!holding) silent.release();
  ASSERT_TRUE(holding) << "the server never held a file's answer";
  const Stamps users = listing(c.folder);
  const bool answered = c.cancel_and_wait(running);
  silent.release();
  ASSERT_TRUE(answered) << "no answer to the cancel while the server was silent";
  expect_create_cancelled(running.get());
  Stamps mine;
  mine["notes.txt"] = users.at("notes.txt");
  c.expect_only_users_files_then_a_whole_clone(mine);
}

using FailedClone = qm2::vorn_backend::test::BothPaths;

// The server fails every read once three of the twenty files are written (its error, not a
// cancel): the clone's failure is answered with the folder exactly the user's, by the create
// and by the clone command alike; then a create clones the project whole.
TEST_P(FailedClone, PartWayThroughTheFilesTakesBackWhatItWroteAndOnlyThat) {
  for (const std::string command : {"create_project", "vorn_clone_repo"}) {
    SCOPED_TRACE(command);
    vorn::start_library();
    CloneIntoUsersFolder c;
    const Stamps users = listing(c.folder);
    auto failing = std::make_shared<std::atomic<std::size_t>>(0);
    c.remote.set_on_get([](std::size_t) { std::this_thread::sleep_for(5ms); });
    c.remote.set_get_fault(
        [failing, folder = c.folder, files = c.files]() -> std::optional<grpc::Status> {
          if (failing->load() == 0) {
            const std::size_t written = present(folder, files);
            if (written < 3) return std::nullopt;
            failing->store(written);
          }
          return grpc::Status(grpc::StatusCode::INTERNAL, "storage node failed");
        });
    const Outcome out = c.clone_by(command).get();
    EXPECT_FALSE(out.ok) << out.value.dump();
    ASSERT_GE(failing->load(), 3u) << "the server never failed part-way";
    EXPECT_LT(failing->load(), c.files.size());
    c.expect_only_users_files_then_a_whole_clone(users);
  }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, FailedClone, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, VornCancel, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, CreateProjectCancel, ::testing::Bool(),
                         qm2::vorn_backend::test::path_name);

}  // namespace
}  // namespace desktop::test
