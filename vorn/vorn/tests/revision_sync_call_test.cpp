// The revision sync end to end against the stateful loopback remote: two working copies of one
// repository (same id, same remote), one commits and pushes, the other syncs. The files on
// disk are compared with `diff -r`, and what the sync stored is read back by a new process:
// its anchor, the branch head, and a status of the working tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "facilities/process/child.hpp"
#include "facilities/process/run.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/text/hex.hpp"
#include "quic_test_server/server.hpp"
#include "testing/kill_at_tree_rename.hpp"
#include "testing/killed_child.hpp"
#include "testing/silent_server.hpp"
#include "testing/small_filesystem.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_record_cache.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/branch_merge.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/branch_reset.hpp"
#include "vorn/branch_switch.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"
#include "vorn/revision_sync.hpp"
#include "working_copy_calls.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
namespace rev = vorn::revision;
namespace es = vorn::error_set;
using nlohmann::json;
using vorn::testing::LoopbackRemote;

constexpr const char* kRepositoryId = "3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a";
constexpr const char* kChildMode = "QM_SYNC_CHILD";

struct Event {
  std::string name;
  json payload;
};

class Events {
 public:
  void add(std::string_view name, std::string_view payload) {
    std::lock_guard l(mu_);
    json parsed = json::parse(payload, nullptr, false);
    events_.push_back(Event{std::string(name), parsed});
  }
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard l(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Forty files in four folders; `version` changes the content of the first `changed` of them.
void write_tree(const fs::path& root, int version, int changed = 40) {
  for (int i = 0; i < 40; ++i) {
    const int v = i < changed ? version : 1;
    write_file(root / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
               "file " + std::to_string(i) + " version " + std::to_string(v) +
                   std::string(100 + i * 37, static_cast<char>('a' + i % 26)));
  }
}

using test::Head;
using test::in_call;
using test::read_file;

void create_repository(const fs::path& worktree, const std::string& url) {
  test::create_repository(worktree, url, kRepositoryId);
}

void stage(const fs::path& worktree, std::vector<std::string> paths) {
  test::stage_paths(worktree, std::move(paths));
}

void commit(const fs::path& worktree, const std::string& message,
            std::vector<std::string> paths = {"d0", "d1", "d2", "d3"}) {
  test::stage_and_commit(worktree, message, std::move(paths));
}

Head read_head(const fs::path& worktree) { return test::current_head(worktree); }

// The working trees below `a` and `b` hold the same files, the metadata folders left out.
std::string tree_difference(const fs::path& a, const fs::path& b) {
  fp::Command cmd("/usr/bin/diff");
  cmd.arg("-r");
  cmd.arg("-x");
  cmd.arg(".vorn");
  cmd.arg(a.string());
  cmd.arg(b.string());
  auto run = fp::run(cmd);
  if (!run) return run.error().message;
  if (run->status.success()) return "";
  return run->out.empty() ? "diff failed: " + run->err : run->out;
}

// The child: reopens the working copy named by QM_SYNC_TREE (for reading only with
// QM_SYNC_READ), prints its anchor, the branch head and the changes a status with the
// working-tree scan and the dirty check finds.
void status_child() {
  start_library();
  const fs::path tree = std::getenv("QM_SYNC_TREE");
  const bool read_only = std::getenv("QM_SYNC_READ") != nullptr;
  Events events;
  in_call(
      tree, true,
      [&] {
        auto repository =
            read_only ? rev::open_repository_instance(std::nullopt, tree, rev::OpenAccess::Read)
                      : rev::open_repository_instance(rev::repository_acquire_write_token(tree),
                                                      tree, rev::OpenAccess::Write);
        ASSERT_TRUE(repository) << repository.error().to_string();
        auto anchor = rev::load_current_anchor(**repository);
        ASSERT_TRUE(anchor) << anchor.error().to_string();
        std::printf("anchor %s\n", es::hash_to_text(anchor->revision).c_str());
        std::printf("branch %s\n", facilities::text::hex_encode(anchor->branch).c_str());
        auto head = rev::load_branch_head(**repository, anchor->branch);
        std::printf("head %s\n", head ? es::hash_to_text(*head).c_str() : "none");
        auto staged = rev::load_staged_anchor(**repository);
        std::printf("staged %s\n", staged && *staged ? es::hash_to_text(**staged).c_str() : "none");
        rev::RepositoryStatusArgs args;
        args.scan = true;
        args.check_dirty = true;
        auto status = rev::repository_status(*repository, args);
        ASSERT_TRUE(status) << status.error().to_string();
      },
      [&](rev::ExecutionContext& ctx) {
        ctx.emit = [&](std::string_view name, std::string_view payload) {
          events.add(name, payload);
        };
      });
  for (const Event& e : events.named("repositoryStatusFile")) {
    const std::string path = e.payload.value("path", std::string());
    std::printf("file %s %s\n", path.c_str(),
                e.payload.contains("action") ? e.payload["action"].dump().c_str() : "none");
    const std::string from = e.payload.value("fromPath", std::string());
    if (!from.empty()) std::printf("from %s %s\n", path.c_str(), from.c_str());
  }
  std::fflush(stdout);
}

// The child that dies in the middle of a sync: the process ends at once (as under kill -9)
// when the sync puts its tenth file into place in the working tree of QM_SYNC_TREE.
void dying_sync_child() {
  start_library();
  const fs::path tree = std::getenv("QM_SYNC_TREE");
  io::IoSeam seam;
  auto placed = std::make_shared<std::atomic<int>>(0);
  seam.fail_when([tree, placed](const io::IoCall& call) -> std::optional<int> {
    if (call.op == io::IoOp::Rename && io::io_path_within(call.target, tree) &&
        !io::io_path_within(call.target, tree / ".vorn") && ++*placed == 10) {
      ::_exit(37);
    }
    return std::nullopt;
  });
  const CallStatus synced =
      in_call(tree, false, [&] { return revision_sync(VornRevisionSyncArgs{}); });
  std::printf("finished %u\n", synced.code);
  std::fflush(stdout);
}

// The child that syncs the working copy of QM_SYNC_TREE back to QM_SYNC_REVISION with
// `reset` and is killed (SIGKILL) as soon as the call has returned.
void reset_sync_then_killed_child() {
  start_library();
  const fs::path tree = std::getenv("QM_SYNC_TREE");
  VornRevisionSyncArgs args;
  args.revision = std::getenv("QM_SYNC_REVISION");
  args.reset = 1;
  const CallStatus synced = in_call(tree, true, [&] { return revision_sync(args); });
  std::printf("synced %u %s\n", synced.code, synced.message.value_or("").c_str());
  std::fflush(stdout);
  std::raise(SIGKILL);
}

// The child that runs one update of QM_SYNC_TREE until it is killed: a sync from the remote,
// or with QM_SYNC_BRANCH an offline switch to that branch. With QM_KILL_AT_WRITE=n it kills
// itself (SIGKILL) as the update puts its n-th file into place; else the parent kills it.
void update_child() {
  start_library();
  const fs::path tree = std::getenv("QM_SYNC_TREE");
  const char* branch = std::getenv("QM_SYNC_BRANCH");
  io::IoSeam seam;
  if (const char* at = std::getenv("QM_KILL_AT_WRITE"))
    testing_support::kill_at_tree_rename(seam, tree, std::atoi(at));
  const CallStatus done = in_call(tree, branch != nullptr, [&] {
    return branch ? branch::switch_to({branch, "", 0, 0}) : revision_sync(VornRevisionSyncArgs{});
  });
  std::printf("finished %u %s\n", done.code, done.message.value_or("").c_str());
  std::fflush(stdout);
}

TEST(RevisionSyncChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs as a child";
  if (std::string_view(mode) == "die") {
    dying_sync_child();
  } else if (std::string_view(mode) == "update") {
    update_child();
  } else if (std::string_view(mode) == "reset") {
    reset_sync_then_killed_child();
  } else {
    status_child();
  }
}

struct Reopened {
  es::Hash anchor;
  std::string branch;  // the anchor's branch id, hexadecimal
  std::string head;
  std::string staged;
  std::map<std::string, std::string> files;  // path -> its action as the event wrote it
  std::map<std::string, std::string> from;   // path -> the path it came from, when named
  std::string out;
};

Reopened reopen_in_new_process(const fs::path& tree, bool read_only = false) {
  std::vector<std::pair<std::string, std::string>> env = {{kChildMode, "status"},
                                                          {"QM_SYNC_TREE", tree.string()}};
  if (read_only) env.emplace_back("QM_SYNC_READ", "1");
  const test::ChildRun run = test::run_test_child("RevisionSyncChild.Run", env);
  Reopened r;
  r.out = run.out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("anchor ")) r.anchor = *es::parse_hash_hex(line.substr(7));
    if (line.starts_with("head ")) r.head = line.substr(5);
    if (line.starts_with("branch ")) r.branch = line.substr(7);
    if (line.starts_with("staged ")) r.staged = line.substr(7);
    if (line.starts_with("file ")) {
      const std::size_t space = line.rfind(' ');
      r.files[line.substr(5, space - 5)] = line.substr(space + 1);
    }
    if (line.starts_with("from ")) {
      const std::size_t space = line.rfind(' ');
      r.from[line.substr(5, space - 5)] = line.substr(space + 1);
    }
  }
  if (!run.passed) r.out += "\n(status child failed)";
  return r;
}

struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::map<std::string, FileStamp> stamps(const fs::path& root) {
  std::map<std::string, FileStamp> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (relative.starts_with(".vorn") || !entry.is_regular_file()) continue;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    out[relative] = FileStamp{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

class RevisionSyncCall : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_remote_call_bodies();
    rev::install_revision_sync();
    rev::install_merge_file_metadata();
    url_ = remote_url();
    create_repository(a_.path(), url_);
    create_repository(b_.path(), url_);
  }
  void TearDown() override {
    rev::set_filesystem_provider(nullptr);
    (void)transport::take_registered_connections();
  }
  virtual std::string remote_url() { return remote_.address() + "/team/project"; }
  std::size_t grpc_storage_calls(const std::string& method) {
    return remote_.server().calls(LoopbackRemote::kStorage + method).size();
  }

  CallStatus push(const fs::path& tree) {
    return in_call(tree, false, [&] { return branch::push(VornBranchPushArgs{"", 0}); });
  }
  void commit_and_push(const fs::path& tree, const std::string& message) {
    commit(tree, message);
    const CallStatus pushed = push(tree);
    ASSERT_EQ(pushed.code, 0u) << pushed.message.value_or("");
  }
  CallStatus sync(const fs::path& tree, VornRevisionSyncArgs args = {},
                  std::function<void(VornCallGlobals&)> set = {}) {
    events_.clear();
    return in_call(
        tree, false, [&] { return revision_sync(args); },
        [&](rev::ExecutionContext& ctx) {
          if (set) set(ctx.globals);
          ctx.emit = [this](std::string_view name, std::string_view payload) {
            events_.add(name, payload);
          };
        });
  }

  // Both copies at a pushed revision "one"; then A writes "a's change" into `a_file` and
  // pushes, and B writes "b's change" into `b_file` and commits without pushing. Gives back
  // A's head and B's.
  std::pair<Head, Head> diverge(const std::string& a_file, const std::string& b_file) {
    write_tree(a_.path(), 1);
    commit_and_push(a_.path(), "one");
    EXPECT_EQ(sync(b_.path()).code, 0u);
    write_file(a_.path() / a_file, "a's change");
    commit_and_push(a_.path(), "a");
    write_file(b_.path() / b_file, "b's change");
    commit(b_.path(), "b");
    return {read_head(a_.path()), read_head(b_.path())};
  }

  // A copy synced to a pushed revision "one", then "two" (the first `changed` files edited)
  // pushed from A; its staged anchor lies apart in the store (see the definition).
  std::unique_ptr<testing_support::TempDir> copy_one_behind(int changed);

  LoopbackRemote remote_;
  std::string url_;
  testing_support::TempDir a_{"sync-a"};
  testing_support::TempDir b_{"sync-b"};
  Events events_;
};

// `git status --porcelain` of `tree` as path -> the two status letters, every untracked file
// named on its own.
std::map<std::string, std::string> git_status(const fs::path& tree) {
  fp::Command cmd("git");
  cmd.arg("status").arg("--porcelain").arg("--untracked-files=all").arg("--no-renames");
  cmd.cwd = tree;
  auto run = fp::run(cmd);
  std::map<std::string, std::string> out;
  if (!run || !run->status.success()) {
    out["<git failed>"] = run ? run->err : run.error().message;
    return out;
  }
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 3) out[line.substr(3)] = line.substr(0, 2);
  }
  return out;
}

bool git(const fs::path& tree, std::vector<std::string> args) {
  fp::Command cmd("git");
  cmd.arg("-c").arg("user.name=t").arg("-c").arg("user.email=t@example.com");
  for (auto& a : args) cmd.arg(std::move(a));
  cmd.cwd = tree;
  auto run = fp::run(cmd);
  return run && run->status.success();
}

// A status of the working copy (read from a new process) and `git status --porcelain` of a
// git repository holding the same commit and the same edits name the same paths with the same
// kind of change: a changed file (also one of the same size) is modified, a removed one
// deleted, a new one added; a file written again with the same bytes is no change, and a
// moved file is the deletion of its old path and the addition of its new one.
TEST_F(RevisionSyncCall, StatusNamesWhatGitStatusNamesForTheSameEdits) {
  write_tree(a_.path(), 1);
  commit(a_.path(), "one");
  testing_support::TempDir g{"status-git"};
  for (const auto& entry : fs::directory_iterator(a_.path())) {
    if (entry.path().filename() == ".vorn") continue;
    fs::copy(entry.path(), g.path() / entry.path().filename(), fs::copy_options::recursive);
  }
  ASSERT_TRUE(git(g.path(), {"init", "-q"}));
  ASSERT_TRUE(git(g.path(), {"add", "-A"}));
  ASSERT_TRUE(git(g.path(), {"commit", "-q", "-m", "one"}));
  ASSERT_TRUE(git_status(g.path()).empty());

  // The edits, made in the same way in both trees. Times are moved on so that a file
  // rewritten within the same clock tick still looks touched.
  const auto edit = [](const fs::path& root) {
    const auto later = [&](const fs::path& p) {
      fs::last_write_time(root / p, fs::last_write_time(root / p) + std::chrono::seconds(5));
    };
    write_file(root / "d0/f0.txt", "longer than before, and other bytes");
    later("d0/f0.txt");
    std::string same_size = read_file(root / "d1/f1.txt");
    same_size[3] = same_size[3] == 'X' ? 'Y' : 'X';
    write_file(root / "d1/f1.txt", same_size);
    later("d1/f1.txt");
    write_file(root / "d2/f2.txt", read_file(root / "d2/f2.txt"));
    later("d2/f2.txt");
    fs::remove(root / "d3/f3.txt");
    fs::rename(root / "d1/f5.txt", root / "d2/f5-moved.txt");
    write_file(root / "d0/new.txt", "new file");
    write_file(root / "fresh/deeper/new2.txt", "another new file");
    for (int i = 8; i < 40; i += 8) fs::remove(root / ("d0/f" + std::to_string(i) + ".txt"));
  };
  edit(a_.path());
  edit(g.path());

  const Reopened a = reopen_in_new_process(a_.path());
  std::map<std::string, std::string> vorn_said;
  for (const auto& [path, action] : a.files) {
    if (fs::is_directory(a_.path() / path)) continue;  // git names files only
    std::string letters = action == "\"add\""      ? "??"
                          : action == "\"delete\"" ? " D"
                          : action == "\"keep\""   ? " M"
                                                   : action;
    if (action == "\"move\"") {
      letters = "??";
      if (a.from.contains(path)) vorn_said[a.from.at(path)] = " D";
    }
    vorn_said[path] = letters;
  }
  const std::map<std::string, std::string> git_said = git_status(g.path());
  const std::map<std::string, std::string> wanted = {{"d0/f0.txt", " M"},
                                                     {"d1/f1.txt", " M"},
                                                     {"d3/f3.txt", " D"},
                                                     {"d1/f5.txt", " D"},
                                                     {"d2/f5-moved.txt", "??"},
                                                     {"d0/new.txt", "??"},
                                                     {"fresh/deeper/new2.txt", "??"},
                                                     {"d0/f8.txt", " D"},
                                                     {"d0/f16.txt", " D"},
                                                     {"d0/f24.txt", " D"},
                                                     {"d0/f32.txt", " D"}};
  EXPECT_EQ(git_said, wanted);
  EXPECT_EQ(vorn_said, git_said) << a.out;
}

// What the sync fetches ahead of its walk: the target's node blocks and file-metadata blocks
// that the copy does not hold yet.
TEST_F(RevisionSyncCall, TheTargetsBlocksAreFetchedAheadOfTheWalk) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  const Head pushed = read_head(a_.path());
  in_call(b_.path(), false, [&] {
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(b_.path()),
                                                    b_.path(), rev::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto state = rev::read_state_data(rev::state_content_address(pushed.revision), **repository);
    ASSERT_TRUE(state) << state.error().to_string();
    auto blocks = rev::node_block_list_addresses(**repository, **state);
    ASSERT_TRUE(blocks) << blocks.error().to_string();
    auto metadata = rev::file_metadata_block_list_addresses(**repository, **state);
    ASSERT_TRUE(metadata) << metadata.error().to_string();
    blocks->insert(blocks->end(), metadata->begin(), metadata->end());
    ASSERT_FALSE(blocks->empty());
    const auto held = [&] {
      std::size_t n = 0;
      for (const auto& address : *blocks) n += rev::immutable_exists(**repository, address);
      return n;
    };
    EXPECT_LT(held(), blocks->size());
    rev::cache_state_records(*repository, *state);
    EXPECT_EQ(held(), blocks->size());
  });
}

// Two working copies whose repositories keep their records and fragments in one shared store:
// what one commits reaches the other by a sync without a fragment fetched from the remote,
// even before it is pushed, and each copy keeps its own anchor.
TEST_F(RevisionSyncCall, TwoCopiesOnOneSharedStoreSyncWithoutFetching) {
  testing_support::TempDir store{"sync-shared"}, c{"sync-c"}, d{"sync-d"};
  for (const fs::path& tree : {c.path(), d.path()}) {
    VornRepositoryCreateArgs create;
    create.repository_url = url_;
    create.id = kRepositoryId;
    create.use_shared_store = 1;
    create.shared_store_path = store.path().string();
    const CallStatus created = in_call(tree, true, [&] { return repository_create(create); });
    ASSERT_EQ(created.code, 0u) << created.message.value_or("");
  }
  write_tree(c.path(), 1);
  commit_and_push(c.path(), "one");
  const Head pushed = read_head(c.path());
  const std::size_t gets = grpc_storage_calls("Get");

  ASSERT_EQ(sync(d.path()).code, 0u);
  EXPECT_EQ(tree_difference(c.path(), d.path()), "");
  EXPECT_EQ(grpc_storage_calls("Get"), gets);

  // Committed on one copy and not pushed: the other follows the shared branch head.
  write_tree(c.path(), 2, 3);
  commit(c.path(), "two");
  const Head local = read_head(c.path());
  ASSERT_NE(local.revision, pushed.revision);
  ASSERT_EQ(sync(d.path()).code, 0u);
  EXPECT_EQ(tree_difference(c.path(), d.path()), "");
  EXPECT_EQ(grpc_storage_calls("Get"), gets);

  const Reopened rc = reopen_in_new_process(c.path()), rd = reopen_in_new_process(d.path());
  EXPECT_EQ(rc.anchor, local.revision) << rc.out;
  EXPECT_EQ(rd.anchor, local.revision) << rd.out;
  EXPECT_EQ(rd.head, es::hash_to_text(local.revision)) << rd.out;
  EXPECT_TRUE(rc.files.empty()) << rc.out;
  EXPECT_TRUE(rd.files.empty()) << rd.out;
}

// The same remote as a "vorn://" address: services over gRPC, fragments over the QUIC storage
// protocol, both on the loopback remote's one store.
class RevisionSyncOverQuic : public RevisionSyncCall {
 protected:
  // The environment names the QUIC server as storage; it refuses a put that does not hash to
  // its address, as the gRPC side does.
  std::string remote_url() override {
    quic_ = quic_test_server::serve_store(remote_.shared_store());
    remote_.set_storage_url(quic_->url());
    const std::string grpc = remote_.address();
    return "vorn" + grpc.substr(grpc.find("://")) + "/team/project";
  }
  void TearDown() override {
    RevisionSyncCall::TearDown();
    quic_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }
  std::unique_ptr<quic_test_server::QuicTestServer> quic_;
};

TEST_F(RevisionSyncOverQuic, PushedCommitsArriveAndAnEditRewritesOnlyItsFiles) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  EXPECT_FALSE(quic_->received().empty());
  EXPECT_EQ(grpc_storage_calls("Put"), 0u);
  ASSERT_EQ(sync(b_.path()).code, 0u);
  EXPECT_EQ(tree_difference(a_.path(), b_.path()), "");

  write_tree(a_.path(), 2, 2);
  commit_and_push(a_.path(), "two");
  const Head pushed = read_head(a_.path());
  const auto before = stamps(b_.path());
  const std::size_t commands = quic_->received().size();
  ASSERT_EQ(sync(b_.path()).code, 0u);
  EXPECT_EQ(tree_difference(a_.path(), b_.path()), "");
  EXPECT_GT(quic_->received().size(), commands);
  EXPECT_EQ(grpc_storage_calls("Get"), 0u);
  const auto after = stamps(b_.path());
  for (const auto& [path, stamp] : before) {
    const bool edited = path == "d0/f0.txt" || path == "d1/f1.txt";
    EXPECT_EQ(after.at(path) == stamp, !edited) << path;
  }
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, pushed.revision) << b.out;
  EXPECT_EQ(b.head, es::hash_to_text(pushed.revision)) << b.out;
  EXPECT_TRUE(b.files.empty()) << b.out;
}

TEST_F(RevisionSyncCall, AnotherCopysPushedCommitReachesTheDiskAndStaysAfterReopening) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  const Head pushed = read_head(a_.path());

  const CallStatus synced = sync(b_.path());
  ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  EXPECT_EQ(tree_difference(a_.path(), b_.path()), "");
  auto targets = events_.named("revisionSyncTarget");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].payload["targetRevision"], es::hash_to_text(pushed.revision));
  EXPECT_EQ(targets[0].payload["local"], 0);
  EXPECT_EQ(targets[0].payload["branchName"], "main");
  auto done = events_.named("revisionSyncRevision");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["revision"], es::hash_to_text(pushed.revision));

  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, pushed.revision) << b.out;
  EXPECT_EQ(b.head, es::hash_to_text(pushed.revision)) << b.out;
  EXPECT_TRUE(b.files.empty()) << b.out;

  // Synced again: already there, nothing more is sent or written.
  const auto before = stamps(b_.path());
  ASSERT_EQ(sync(b_.path()).code, 0u);
  EXPECT_EQ(events_.named("revisionSyncTarget").size(), 1u);
  EXPECT_TRUE(events_.named("revisionSyncRevision").empty());
  EXPECT_EQ(stamps(b_.path()), before);
}

// The server is silent when the sync starts and this process holds no connection to it: the
// connect tries new connections within its deadline, and once the server answers again the
// sync brings the pushed commit as it does with a server that answered at once.
TEST_F(RevisionSyncCall, ASyncWhoseServerIsSilentAtItsStartGoesThroughOnceItAnswers) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  const Head pushed = read_head(a_.path());
  vorn::testing::TcpProxy proxy(remote_.server().port());
  test::set_remote(b_.path(), "grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project");

  testing_support::SilentAtStart silent(proxy, 2);
  const CallStatus synced = sync(b_.path());
  ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  EXPECT_GE(silent.attempts(), 3);
  EXPECT_EQ(tree_difference(a_.path(), b_.path()), "");
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, pushed.revision) << b.out;
}

TEST_F(RevisionSyncCall, AnEditOfAFewFilesRewritesOnlyThoseAndKeepsALocalEdit) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  ASSERT_EQ(sync(b_.path()).code, 0u);

  write_tree(a_.path(), 2, 3);  // f0, f1, f2 change
  commit_and_push(a_.path(), "two");
  const Head pushed = read_head(a_.path());
  // B edits a file the remote did not change, of the same size: only its time and content
  // tell it apart.
  const fs::path mine = b_.path() / "d3" / "f7.txt";
  std::string edited = read_file(mine);
  edited[0] = 'F';
  write_file(mine, edited);
  const auto before = stamps(b_.path());

  const CallStatus synced = sync(b_.path());
  ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  const auto after = stamps(b_.path());
  std::vector<std::string> rewritten;
  for (const auto& [path, stamp] : after)
    if (before.at(path) != stamp) rewritten.push_back(path);
  EXPECT_EQ(rewritten, (std::vector<std::string>{"d0/f0.txt", "d1/f1.txt", "d2/f2.txt"}));
  EXPECT_EQ(read_file(b_.path() / "d1" / "f1.txt"), read_file(a_.path() / "d1" / "f1.txt"));
  EXPECT_EQ(read_file(mine), edited);

  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, pushed.revision) << b.out;
  // The edit is still an edit: the times the sync recorded are of the files it wrote.
  EXPECT_EQ(b.files.size(), 1u) << b.out;
  EXPECT_EQ(b.files.count("d3/f7.txt"), 1u) << b.out;
}

TEST_F(RevisionSyncCall, ALocalEditInTheWayStopsTheSyncBeforeAnythingIsStored) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  ASSERT_EQ(sync(b_.path()).code, 0u);
  const Head first = read_head(b_.path());
  write_tree(a_.path(), 2, 1);  // f0 changes
  commit_and_push(a_.path(), "two");
  write_file(b_.path() / "d0" / "f0.txt", "my own edit");

  const CallStatus refused = sync(b_.path());
  EXPECT_NE(refused.code, 0u);
  EXPECT_NE(refused.message.value_or("").find("Local modifications prevent synchronization"),
            std::string::npos)
      << refused.message.value_or("");
  EXPECT_EQ(read_file(b_.path() / "d0" / "f0.txt"), "my own edit");
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, first.current) << b.out;
  EXPECT_EQ(b.head, es::hash_to_text(first.revision)) << b.out;

  // With forward_changes the edit is kept and the rest of the revision comes in.
  VornRevisionSyncArgs keep;
  keep.forward_changes = true;
  write_tree(a_.path(), 3, 2);  // f0 and f1 change
  commit_and_push(a_.path(), "three");
  const CallStatus kept = sync(b_.path(), keep);
  ASSERT_EQ(kept.code, 0u) << kept.message.value_or("");
  EXPECT_EQ(read_file(b_.path() / "d0" / "f0.txt"), "my own edit");
  EXPECT_EQ(read_file(b_.path() / "d1" / "f1.txt"), read_file(a_.path() / "d1" / "f1.txt"));
  const Reopened again = reopen_in_new_process(b_.path());
  EXPECT_EQ(again.anchor, read_head(a_.path()).revision) << again.out;
  EXPECT_EQ(again.files.count("d0/f0.txt"), 1u) << again.out;
}

// The file edited again with the same size and given back the modification time it had: what
// a file system whose clock moves in whole seconds, or by one coarse tick, leaves of an edit
// within that second.
void edit_keeping_its_time(const fs::path& file) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = read_file(file);
  text[0] = text[0] == 'X' ? 'Y' : 'X';
  write_file(file, text);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct timespec modified_at(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mtim;
}

std::int64_t clock_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time recorded in the second its file was read or written in vouches for nothing: the file
// may be written again within that second and keep it. A commit that read a file in the second
// of its time, and a sync that wrote a file in its last second, leave the edit to be found:
// the status names it and the next sync refuses to write over it.
TEST_F(RevisionSyncCall, AnEditWithinTheSecondOfItsRecordedTimeIsStillFoundChanged) {
  // A commits d0/f0.txt within the second it was written in (again when a second began
  // between the write and the commit's end).
  const fs::path committed = a_.path() / "d0" / "f0.txt";
  for (int version = 1;; ++version) {
    write_tree(a_.path(), version);
    commit(a_.path(), "version " + std::to_string(version));
    if (modified_at(committed).tv_sec == clock_second()) break;
    ASSERT_LT(version, 20) << "no commit ended within the second its files were written in";
  }
  edit_keeping_its_time(committed);
  const Reopened a = reopen_in_new_process(a_.path());
  EXPECT_EQ(a.files, (std::map<std::string, std::string>{{"d0/f0.txt", "\"keep\""}})) << a.out;
  write_tree(a_.path(), 100);
  commit_and_push(a_.path(), "pushed");

  // B's sync writes the forty files; the one it wrote last lies in the sync's last second.
  ASSERT_EQ(sync(b_.path()).code, 0u);
  fs::path written_last;
  for (const auto& entry : fs::recursive_directory_iterator(b_.path())) {
    if (!entry.is_regular_file() || entry.path().string().find(".vorn") != std::string::npos)
      continue;
    const struct timespec t = modified_at(entry.path());
    if (written_last.empty()) {
      written_last = entry.path();
      continue;
    }
    const struct timespec newest = modified_at(written_last);
    if (t.tv_sec > newest.tv_sec || (t.tv_sec == newest.tv_sec && t.tv_nsec > newest.tv_nsec))
      written_last = entry.path();
  }
  ASSERT_FALSE(written_last.empty());
  const std::string path = fs::relative(written_last, b_.path()).generic_string();
  edit_keeping_its_time(written_last);
  const std::string edited = read_file(written_last);
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.files, (std::map<std::string, std::string>{{path, "\"keep\""}})) << b.out;

  // A changes every file again: B's check of its working tree finds the edit in the way.
  write_tree(a_.path(), 101);
  commit_and_push(a_.path(), "again");
  const CallStatus refused = sync(b_.path());
  EXPECT_NE(refused.code, 0u);
  EXPECT_NE(refused.message.value_or("").find("Local modifications prevent synchronization"),
            std::string::npos)
      << refused.message.value_or("");
  EXPECT_EQ(read_file(written_last), edited);
}

TEST_F(RevisionSyncCall, DivergedHistoriesMergeBothCommitsIntoTheWorkingCopy) {
  // A changes f0 and pushes; B changes f5 and commits without pushing.
  const auto [a_head, b_local] = diverge("d0/f0.txt", "d1/f5.txt");

  const CallStatus synced = sync(b_.path());
  ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  EXPECT_EQ(read_file(b_.path() / "d0" / "f0.txt"), "a's change");
  EXPECT_EQ(read_file(b_.path() / "d1" / "f5.txt"), "b's change");
  auto done = events_.named("revisionSyncRevision");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["flagConflict"], false);
  // Committed: no merge is left pending on the revision the copy now stands on.
  EXPECT_EQ(done[0].payload["flagMerge"], false);
  EXPECT_EQ(done[0].payload["revision"], es::hash_to_text(read_head(b_.path()).current));

  const Reopened b = reopen_in_new_process(b_.path());
  // The merge was committed on top of B's own commit: neither side's commit is lost.
  EXPECT_NE(b.anchor, a_head.revision) << b.out;
  EXPECT_NE(b.anchor, b_local.revision) << b.out;
  EXPECT_EQ(b.head, es::hash_to_text(b.anchor)) << b.out;
  EXPECT_TRUE(b.files.empty()) << b.out;
}

TEST_F(RevisionSyncCall, ADryRunChangesNoFileAndNoRecord) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  ASSERT_EQ(sync(b_.path()).code, 0u);
  write_tree(a_.path(), 2, 5);
  commit_and_push(a_.path(), "two");
  const Head before_head = read_head(b_.path());
  const auto before = stamps(b_.path());

  const CallStatus dry = sync(b_.path(), {}, [](VornCallGlobals& g) { g.dry_run = 1; });
  ASSERT_EQ(dry.code, 0u) << dry.message.value_or("");
  EXPECT_EQ(stamps(b_.path()), before);
  EXPECT_EQ(events_.named("revisionSyncRevision").size(), 1u);
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, before_head.current) << b.out;
  EXPECT_EQ(b.head, es::hash_to_text(before_head.revision)) << b.out;
}

TEST_F(RevisionSyncCall, StagedWorkRefusesTheSyncAndSurvivesAForcedOne) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  ASSERT_EQ(sync(b_.path()).code, 0u);
  write_tree(a_.path(), 2, 1);
  commit_and_push(a_.path(), "two");
  // A new file two folders down, staged: the refusal finds it below the root's children.
  write_file(b_.path() / "d2" / "deep" / "new.txt", "staged");
  stage(b_.path(), {"d2/deep/new.txt"});
  const Reopened staged = reopen_in_new_process(b_.path());
  ASSERT_NE(staged.staged, "none") << staged.out;

  const CallStatus refused = sync(b_.path());
  EXPECT_NE(refused.code, 0u);
  EXPECT_NE(refused.message.value_or("").find("Unable to sync when there is a staged state"),
            std::string::npos)
      << refused.message.value_or("");

  const CallStatus forced = sync(b_.path(), {}, [](VornCallGlobals& g) { g.force = 1; });
  ASSERT_EQ(forced.code, 0u) << forced.message.value_or("");
  EXPECT_EQ(read_file(b_.path() / "d0" / "f0.txt"), read_file(a_.path() / "d0" / "f0.txt"));
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, read_head(a_.path()).revision) << b.out;
  EXPECT_NE(b.staged, "none") << b.out;
  EXPECT_EQ(read_file(b_.path() / "d2" / "deep" / "new.txt"), "staged");
}

TEST_F(RevisionSyncCall, ASyncKilledWhileWritingFilesConvergesWhenRunAgain) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  ASSERT_EQ(sync(b_.path()).code, 0u);
  const Head before = read_head(b_.path());
  write_tree(a_.path(), 2, 30);
  commit_and_push(a_.path(), "two");
  const Head pushed = read_head(a_.path());

  (void)transport::take_registered_connections();
  const test::ChildRun died = test::run_test_child(
      "RevisionSyncChild.Run", {{kChildMode, "die"}, {"QM_SYNC_TREE", b_.path().string()}});
  EXPECT_FALSE(died.passed);
  EXPECT_EQ(died.out.find("finished"), std::string::npos) << died.out;
  // Some files hold the new revision, the anchor still names the old one.
  EXPECT_NE(tree_difference(a_.path(), b_.path()), "");
  EXPECT_EQ(reopen_in_new_process(b_.path()).anchor, before.current);

  const CallStatus again = sync(b_.path());
  ASSERT_EQ(again.code, 0u) << again.message.value_or("");
  EXPECT_EQ(tree_difference(a_.path(), b_.path()), "");
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, pushed.revision) << b.out;
  EXPECT_EQ(b.head, es::hash_to_text(pushed.revision)) << b.out;
  EXPECT_TRUE(b.files.empty()) << b.out;
}

// `count` files in eight folders, each naming `version` in its content.
void write_wide_tree(const fs::path& root, int version, int count) {
  for (int i = 0; i < count; ++i) {
    write_file(root / ("w" + std::to_string(i % 8)) / ("f" + std::to_string(i) + ".bin"),
               "file " + std::to_string(i) + " version " + std::to_string(version) + " " +
                   std::string(1024 + (i * 131) % 3072, static_cast<char>('a' + version % 26)));
  }
}

// Runs the update child on `tree` (a switch to `branch` when given) and kills its whole tree
// `delay` after the start unless it ended by itself first (with `kill_at_write`, it kills
// itself as it puts that many files in place); the time the child ran.
std::chrono::microseconds run_update_killed_after(const fs::path& tree,
                                                  std::optional<std::string> branch,
                                                  std::chrono::microseconds delay,
                                                  std::optional<int> kill_at_write = {}) {
  fp::Command cmd("/proc/self/exe");
  if (kill_at_write) cmd.set_env("QM_KILL_AT_WRITE", std::to_string(*kill_at_write));
  cmd.arg("--gtest_filter=RevisionSyncChild.Run");
  cmd.arg("--gtest_brief=1");
  cmd.set_env(kChildMode, "update");
  cmd.set_env("QM_SYNC_TREE", tree.string());
  if (branch) cmd.set_env("QM_SYNC_BRANCH", *branch);
  return testing_support::run_killed_after(std::move(cmd), delay);
}

// How many of `expected`'s files `tree` holds with the same bytes.
std::size_t files_alike(const fs::path& tree, const std::map<std::string, std::string>& expected) {
  const auto found = testing_support::tree_contents(tree);
  std::size_t same = 0;
  for (const auto& [path, bytes] : expected) {
    auto at = found.find(path);
    if (!path.ends_with('/') && at != found.end() && at->second == bytes) ++same;
  }
  return same;
}

// "" when `tree` holds exactly `expected`, else the first few paths that differ.
std::string tree_mismatch(const fs::path& tree,
                          const std::map<std::string, std::string>& expected) {
  const auto found = testing_support::tree_contents(tree);
  std::string out;
  int shown = 0;
  for (const auto& [path, bytes] : expected) {
    auto at = found.find(path);
    if (at == found.end()) {
      out += " missing " + path;
    } else if (at->second != bytes) {
      out += " differs " + path + " (" + at->second.substr(0, 20) + ")";
    } else {
      continue;
    }
    if (++shown == 5) break;
  }
  for (const auto& [path, bytes] : found)
    if (!expected.contains(path) && shown++ < 10) out += " extra " + path;
  return out;
}

// What a run cut short at a random point leaves: once a new process has opened the copy, the
// tree holds exactly the revision its anchor names (no file of ours listed as a change, no
// temporary of ours left), and the update run again reaches its target. Each round kills the
// update child after a random time, spread over how long an uncut run takes.
class LongKilledUpdateRounds : public RevisionSyncCall {
 protected:
  static constexpr int kFiles = 320;
  static constexpr int kRounds = 10;

  // The tree of `version` as the test writes it, keyed as tree_contents keys it.
  std::map<std::string, std::string> tree_of(int version) {
    testing_support::TempDir made{"expected"};
    write_wide_tree(made.path(), version, kFiles);
    return testing_support::tree_contents(made.path());
  }

  // One round on `tree`, from `from` (version `from_version`) to `to`: returns whether the
  // kill found part of the files written.
  bool round(const fs::path& tree, std::optional<std::string> branch, const es::Hash& from,
             int from_version, const es::Hash& to, int to_version,
             const std::function<CallStatus()>& again) {
    // Every other round the child kills itself at a random file of the walk; the others are
    // killed by this process after a random time, spread over how long an uncut run takes.
    const bool by_time = ++rounds_ % 2 == 1;
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(whole_.count() / 3, whole_.count())(rng_));
    const int at_write = std::uniform_int_distribution<int>(2, kFiles - 1)(rng_);
    const auto old_files = tree_of(from_version);
    const auto new_files = tree_of(to_version);
    (void)transport::take_registered_connections();
    (void)run_update_killed_after(tree, branch, by_time ? delay : std::chrono::seconds(60),
                                  by_time ? std::nullopt : std::optional<int>(at_write));
    const std::size_t written = files_alike(tree, new_files);
    const bool cut = written > 0 && written < new_files.size() - 8;

    const Reopened opened = reopen_in_new_process(tree);
    EXPECT_TRUE(opened.anchor == from || opened.anchor == to) << opened.out;
    EXPECT_TRUE(opened.files.empty()) << opened.files.size() << " listed, first "
                                      << (opened.files.empty() ? "" : opened.files.begin()->first);
    EXPECT_EQ(testing_support::leftover_temporaries(tree), std::vector<std::string>{});
    EXPECT_EQ(tree_mismatch(tree, opened.anchor == to ? new_files : old_files), "")
        << (opened.anchor == to ? "at the target" : "at the start");

    const CallStatus done = again();
    EXPECT_EQ(done.code, 0u) << done.message.value_or("");
    const Reopened after = reopen_in_new_process(tree);
    EXPECT_EQ(after.anchor, to) << after.out;
    EXPECT_TRUE(after.files.empty()) << after.files.size() << " listed, first "
                                     << (after.files.empty() ? "" : after.files.begin()->first);
    EXPECT_EQ(tree_mismatch(tree, new_files), "");
    return cut;
  }

  // An uncut run of the update child, which the delays are spread over.
  void time_whole_run(const fs::path& tree, std::optional<std::string> branch) {
    (void)transport::take_registered_connections();
    whole_ = run_update_killed_after(tree, std::move(branch), std::chrono::seconds(60));
  }

  std::mt19937 rng_{std::random_device{}()};
  std::chrono::microseconds whole_{};
  int rounds_ = 0;
};

TEST_F(LongKilledUpdateRounds, ASyncKilledAtRandomIsSettledByTheNextOpen) {
  const std::vector<std::string> folders = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
  write_wide_tree(a_.path(), 1, kFiles);
  commit(a_.path(), "one", folders);
  ASSERT_EQ(push(a_.path()).code, 0u);
  ASSERT_EQ(sync(b_.path()).code, 0u);
  int cut = 0;
  for (int r = 0; r <= kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const es::Hash from = read_head(b_.path()).current;
    write_wide_tree(a_.path(), r + 2, kFiles);
    commit(a_.path(), "next", folders);
    ASSERT_EQ(push(a_.path()).code, 0u);
    const es::Hash to = read_head(a_.path()).revision;
    if (r == 0) {
      time_whole_run(b_.path(), std::nullopt);
      ASSERT_EQ(reopen_in_new_process(b_.path()).anchor, to);
      continue;
    }
    if (round(b_.path(), std::nullopt, from, r + 1, to, r + 2, [&] { return sync(b_.path()); }))
      ++cut;
    if (HasFailure()) break;
  }
  // The rounds that killed the child at a file of the walk cut it there.
  EXPECT_GE(cut, kRounds / 2);
  std::printf("sync: %d of %d rounds killed while files were written (a whole run %lld us)\n", cut,
              kRounds, static_cast<long long>(whole_.count()));
}

// A sync of B killed part-way, from a revision of 64 files in eight folders to the next.
class CutSync : public RevisionSyncCall {
 protected:
  // A pushes the files at version 1 and B syncs; A then pushes them at version 2 (with
  // `new_folder`, and six files in a new folder "new"). The revision B stands at.
  es::Hash b_one_behind(bool new_folder) {
    std::vector<std::string> folders = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
    write_wide_tree(a_.path(), 1, 64);
    commit(a_.path(), "one", folders);
    EXPECT_EQ(push(a_.path()).code, 0u);
    EXPECT_EQ(sync(b_.path()).code, 0u);
    write_wide_tree(a_.path(), 2, 64);
    if (new_folder) {
      for (int i = 0; i < 6; ++i)
        write_file(a_.path() / "new" / ("n" + std::to_string(i) + ".txt"),
                   "new " + std::to_string(i));
      folders.push_back("new");
    }
    commit(a_.path(), "two", folders);
    EXPECT_EQ(push(a_.path()).code, 0u);
    return read_head(b_.path()).current;
  }
};

// The settling of a cut sync never writes over what the user put in the tree since: a written
// file the user then edited, and a new file of theirs, stay as they are and are listed; every
// other file is the anchored revision's again.
TEST_F(CutSync, SettlingItKeepsWhatTheUserWroteSince) {
  const es::Hash one = b_one_behind(false);

  (void)transport::take_registered_connections();
  (void)run_update_killed_after(b_.path(), std::nullopt, std::chrono::seconds(60), 20);
  // A file of the new revision that the user edits after the kill.
  std::string edited;
  for (const auto& [path, bytes] : testing_support::tree_contents(b_.path()))
    if (bytes.find(" version 2 ") != std::string::npos) edited = path;
  ASSERT_FALSE(edited.empty());
  write_file(b_.path() / edited, "the user's own");
  write_file(b_.path() / "w0" / "mine.txt", "new and mine");

  const Reopened opened = reopen_in_new_process(b_.path());
  EXPECT_EQ(opened.anchor, one) << opened.out;
  EXPECT_EQ(opened.files,
            (std::map<std::string, std::string>{{edited, "\"keep\""}, {"w0/mine.txt", "\"add\""}}))
      << opened.out;
  EXPECT_EQ(read_file(b_.path() / edited), "the user's own");
  EXPECT_EQ(read_file(b_.path() / "w0" / "mine.txt"), "new and mine");
  testing_support::TempDir expected{"expected"};
  write_wide_tree(expected.path(), 1, 64);
  write_file(expected.path() / edited, "the user's own");
  write_file(expected.path() / "w0" / "mine.txt", "new and mine");
  EXPECT_EQ(tree_mismatch(b_.path(), testing_support::tree_contents(expected.path())), "");
  EXPECT_EQ(testing_support::leftover_temporaries(b_.path()), std::vector<std::string>{});
}

// A status that only reads, in a new process before anything opened the copy for writing,
// finds the cut sync settled: no file the sync wrote is listed as the user's.
TEST_F(CutSync, AStatusReadAfterItListsNoFileOfTheSync) {
  // The second revision also adds a folder, which the sync makes before it is killed.
  const es::Hash one = b_one_behind(true);
  const es::Hash two = read_head(a_.path()).revision;
  testing_support::TempDir made{"expected"};
  write_wide_tree(made.path(), 1, 64);
  const auto old_files = testing_support::tree_contents(made.path());

  (void)transport::take_registered_connections();
  (void)run_update_killed_after(b_.path(), std::nullopt, std::chrono::seconds(60), 20);
  ASSERT_NE(tree_mismatch(b_.path(), old_files), "");
  ASSERT_TRUE(fs::is_directory(b_.path() / "new"));

  const Reopened read = reopen_in_new_process(b_.path(), true);
  EXPECT_EQ(read.anchor, one) << read.out;
  EXPECT_TRUE(read.files.empty()) << read.files.size() << " listed, first "
                                  << (read.files.empty() ? "" : read.files.begin()->first);
  EXPECT_EQ(tree_mismatch(b_.path(), old_files), "");
  EXPECT_EQ(testing_support::leftover_temporaries(b_.path()), std::vector<std::string>{});

  const CallStatus again = sync(b_.path());
  ASSERT_EQ(again.code, 0u) << again.message.value_or("");
  const Reopened after = reopen_in_new_process(b_.path(), true);
  EXPECT_EQ(after.anchor, two) << after.out;
  EXPECT_TRUE(after.files.empty()) << after.out;
  EXPECT_EQ(tree_difference(a_.path(), b_.path()), "");
}

TEST_F(LongKilledUpdateRounds, ABranchSwitchKilledAtRandomIsSettledByTheNextOpen) {
  const std::vector<std::string> folders = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
  write_wide_tree(a_.path(), 1, kFiles);
  commit(a_.path(), "one on main", folders);
  const es::Hash main_head = read_head(a_.path()).current;
  ASSERT_EQ(in_call(a_.path(), true, [] { return branch::create({"feature", "", ""}); }).code, 0u);
  write_wide_tree(a_.path(), 2, kFiles);
  commit(a_.path(), "two on feature", folders);
  const es::Hash feature_head = read_head(a_.path()).current;
  auto switch_to = [&](const std::string& name) {
    return in_call(a_.path(), true, [&] { return branch::switch_to({name, "", 0, 0}); });
  };
  int cut = 0;
  for (int r = 0; r <= kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const bool to_main = r % 2 == 0;
    const std::string target = to_main ? "main" : "feature";
    const es::Hash from = to_main ? feature_head : main_head;
    const es::Hash to = to_main ? main_head : feature_head;
    if (r == 0) {
      time_whole_run(a_.path(), target);
      ASSERT_EQ(reopen_in_new_process(a_.path()).anchor, to);
      continue;
    }
    if (round(a_.path(), target, from, to_main ? 2 : 1, to, to_main ? 1 : 2,
              [&] { return switch_to(target); }))
      ++cut;
    if (HasFailure()) break;
  }
  EXPECT_GE(cut, kRounds / 2);
  std::printf("switch: %d of %d rounds killed while files were written (a whole run %lld us)\n",
              cut, kRounds, static_cast<long long>(whole_.count()));
}

// A provider that lets another working copy commit (moving the shared branch head) while the
// sync writes the working tree.
class HeadMovingProvider : public rev::FilesystemProvider {
 public:
  explicit HeadMovingProvider(std::function<void(const rev::Repository&)> move)
      : move_(std::move(move)) {}
  rev::FsResult<std::shared_ptr<rev::FilesystemOperation>> begin_operation(
      const rev::SharedRepository& repository) override {
    if (move_) std::exchange(move_, nullptr)(*repository);
    return rev::working_tree_provider()->begin_operation(repository);
  }

 private:
  std::function<void(const rev::Repository&)> move_;
};

// The head the sync could not move fails the sync after its tree walk: the tree and the
// anchor are put back before the answer, so the copy stands where it stood, also for a new
// process, and a later sync can still take the remote revision.
TEST_F(RevisionSyncCall, AHeadAnotherCopyMovedDuringTheSyncIsNotOverwritten) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  ASSERT_EQ(sync(b_.path()).code, 0u);
  testing_support::TempDir before{"sync-before"};
  write_tree(before.path(), 1);
  write_tree(a_.path(), 2, 1);
  write_file(a_.path() / "d3" / "added.txt", "only in two");
  commit_and_push(a_.path(), "two");
  const Head remote = read_head(a_.path());
  const Head start = read_head(b_.path());

  // While B's sync writes the working tree, a commit of another copy sharing B's store moves
  // the head (the value stands for that copy's commit).
  es::Hash other;
  other.bytes[0] = 0x77;
  rev::set_filesystem_provider(
      std::make_shared<HeadMovingProvider>([&](const rev::Repository& repository) {
        ASSERT_TRUE(rev::write_branch_head(repository, start.branch, start.revision, other, false));
      }));
  const CallStatus synced = sync(b_.path());
  rev::set_filesystem_provider(nullptr);
  EXPECT_NE(synced.code, 0u);
  EXPECT_NE(synced.message.value_or("").find("Branch has been advanced by another instance"),
            std::string::npos)
      << synced.message.value_or("");
  const Head after = read_head(b_.path());
  EXPECT_EQ(after.revision, other);
  EXPECT_EQ(after.current, start.current);
  EXPECT_NE(after.current, remote.revision);
  EXPECT_EQ(tree_difference(before.path(), b_.path()), "");
  EXPECT_EQ(testing_support::leftover_temporaries(b_.path()), std::vector<std::string>{});
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, start.current) << b.out;
  EXPECT_TRUE(b.files.empty()) << b.out;
  EXPECT_EQ(tree_difference(before.path(), b_.path()), "");
}

// `count` files of `size` bytes that do not compress, below "big/".
void write_big_files(const fs::path& root, int count, std::size_t size) {
  std::mt19937_64 random(7);
  for (int i = 0; i < count; ++i) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    write_file(root / "big" / ("b" + std::to_string(i) + ".bin"), bytes);
  }
}

// The names below `root` (the repository folder left out), for comparing trees whose files
// are too large to print.
std::vector<std::string> tree_names(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& [name, content] : testing_support::tree_contents(root)) names.push_back(name);
  return names;
}

// The store's temporaries of a failed write (".tmp" beside a bucket or a level marker) and
// the tree's own, below `root`.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> found = testing_support::leftover_temporaries(root);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".tmp") found.push_back(e.path().string());
  return found;
}

// A commit whose content meets a full disk: the answer is the failure and nothing is
// recorded (the head, the anchor and the staged files stay as they were, also for a new
// process), with no temporary of ours left in the store or the tree. Once there is room the
// same commit goes through.
// What a new process finds of a commit in `c` that started at `start`: all of it (a new
// anchor, nothing staged or changed left) or none of it (the anchor where it stood, the
// files still staged).
void expect_reopened_commit(const fs::path& c, const Head& start, bool committed) {
  const Reopened r = reopen_in_new_process(c);
  if (committed) {
    EXPECT_NE(r.anchor, start.current) << r.out;
    EXPECT_EQ(r.staged, "none") << r.out;
    EXPECT_TRUE(r.files.empty()) << r.out;
  } else {
    EXPECT_EQ(r.anchor, start.current) << r.out;
    EXPECT_NE(r.staged, "none") << r.out;
  }
}

TEST_F(RevisionSyncCall, ACommitThatFillsTheDiskAnswersWithNothingRecorded) {
  testing_support::SmallFilesystem small(b_.path().parent_path() / "commit-small", 24 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mount refused: " << small.refusal();
  const fs::path c = small / "c";
  create_repository(c, url_);
  write_tree(c, 1);
  commit(c, "one");
  const Head start = read_head(c);
  write_big_files(c, 3, 2 << 20);
  stage(c, {"big"});
  auto commit_call = [&] {
    return in_call(c, true, [] {
      VornRevisionCommitArgs args;
      args.message = "big files";
      return revision_commit(std::move(args));
    });
  };

  ASSERT_TRUE(small.leave_free(3 << 20));
  const CallStatus failed = commit_call();
  EXPECT_NE(failed.code, 0u);
  EXPECT_EQ(leftovers(c), std::vector<std::string>{});
  const Head after = read_head(c);
  EXPECT_EQ(after.revision, start.revision);
  EXPECT_EQ(after.current, start.current);
  expect_reopened_commit(c, start, false);

  small.release();
  const CallStatus committed = commit_call();
  ASSERT_EQ(committed.code, 0u) << committed.message.value_or("");
  expect_reopened_commit(c, start, true);
}

// A sync whose tree walk meets a full disk: the answer is the failure, and before it the tree
// holds the revision it stood on, with nothing of the sync's left in the tree or the store;
// a new process finds the same. Once there is room the same sync takes the revision.
TEST_F(RevisionSyncCall, ASyncThatFillsTheDiskAnswersWithTheTreeAsItWas) {
  testing_support::SmallFilesystem small(b_.path().parent_path() / "sync-small", 24 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mount refused: " << small.refusal();
  const fs::path c = small / "c";
  create_repository(c, url_);
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  ASSERT_EQ(sync(c).code, 0u);
  const Head start = read_head(c);
  testing_support::TempDir before{"sync-before"};
  write_tree(before.path(), 1);
  write_big_files(a_.path(), 3, 2 << 20);
  commit(a_.path(), "two", {"big"});
  ASSERT_EQ(push(a_.path()).code, 0u);
  const Head remote = read_head(a_.path());

  // Room for what the store fetches (6 MiB) and a part of the files.
  ASSERT_TRUE(small.leave_free(17 << 19));
  const CallStatus failed = sync(c);
  EXPECT_NE(failed.code, 0u);
  EXPECT_EQ(tree_difference(before.path(), c), "");
  EXPECT_EQ(leftovers(c), std::vector<std::string>{});
  EXPECT_EQ(read_head(c).current, start.current);
  const Reopened reopened = reopen_in_new_process(c);
  EXPECT_EQ(reopened.anchor, start.current) << reopened.out;
  EXPECT_TRUE(reopened.files.empty()) << reopened.out;
  EXPECT_EQ(tree_difference(before.path(), c), "");

  small.release();
  const CallStatus synced = sync(c);
  ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  EXPECT_EQ(read_head(c).current, remote.current);
  EXPECT_EQ(tree_difference(a_.path(), c), "");
}

// A copy at `m` whose branch "feature" adds the folder `folder` (its files made by `write`)
// past a first revision, and main, where the copy ends, one revision of its own past that.
// `local` runs a call on the copy without a server.
template <class Local, class Write>
void branch_off_feature(const fs::path& m, Local&& local, const std::string& folder,
                        Write&& write) {
  write_tree(m, 1);
  commit(m, "one");
  ASSERT_EQ(local([] { return branch::create({"feature", "", ""}); }).code, 0u);
  write();
  commit(m, "feature files", {folder});
  ASSERT_EQ(local([] { return branch::switch_to({"main", "", 0, 0}); }).code, 0u);
  ASSERT_FALSE(fs::exists(m / folder));
  write_file(m / "d0" / "main.txt", "on main");
  commit(m, "on main");
}

// A clean merge whose files meet a full disk: the answer is the failure, and before it the
// tree holds none of the incoming files, no merge is recorded and nothing of ours is left;
// a new process finds the copy as it stood. Once there is room the merge goes through.
TEST_F(RevisionSyncCall, AMergeThatFillsTheDiskAnswersWithTheTreeAsItWas) {
  testing_support::SmallFilesystem small(b_.path().parent_path() / "merge-small", 24 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mount refused: " << small.refusal();
  const fs::path m = small / "m";
  create_repository(m, url_);
  auto local = [&](auto&& body) {
    return in_call(m, true, body, [](rev::ExecutionContext& ctx) { ctx.globals.offline = 1; });
  };
  branch_off_feature(m, local, "big", [&] { write_big_files(m, 3, 2 << 20); });
  const Head start = read_head(m);
  const auto tree_before = tree_names(m);

  ASSERT_TRUE(small.leave_free(5 << 19));
  const CallStatus failed = local([] {
    return branch::merge_start({"feature", "merged", 0, "", 0});
  });
  ASSERT_NE(failed.code, 0u);
  EXPECT_NE(failed.message.value_or("").find("No space left on device"), std::string::npos)
      << failed.message.value_or("");
  EXPECT_EQ(tree_names(m), tree_before);
  EXPECT_EQ(leftovers(m), std::vector<std::string>{});
  const Reopened reopened = reopen_in_new_process(m);
  EXPECT_EQ(reopened.anchor, start.current) << reopened.out;
  EXPECT_EQ(reopened.staged, "none") << reopened.out;
  EXPECT_TRUE(reopened.files.empty()) << reopened.out;
  EXPECT_EQ(tree_names(m), tree_before);

  small.release();
  const CallStatus merged = local([] {
    return branch::merge_start({"feature", "merged", 0, "", 0});
  });
  ASSERT_EQ(merged.code, 0u) << merged.message.value_or("");
  EXPECT_TRUE(fs::exists(m / "big" / "b2.bin"));
  EXPECT_TRUE(fs::exists(m / "d0" / "main.txt"));
}

// `count` files of 100 KB below "small/", fifty to a folder: each is one fragment of its own,
// and they compress well, so the store holds little of what the tree holds.
constexpr int kSmallFiles = 1000;
constexpr std::size_t kSmallFileSize = 100 << 10;
void write_small_files(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string head = "small file " + std::to_string(i) + "\n";
    std::string bytes = head;
    while (bytes.size() < kSmallFileSize) bytes += head;
    bytes.resize(kSmallFileSize);
    write_file(root / "small" / ("s" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".txt"),
               bytes);
  }
}

// A disk that fills up below `folder`: a small filesystem mounted there, or where mounting is
// refused, a folder whose working-tree writes fail with "No space left on device" once the
// room left is spent. Either way it counts the file writes of the working tree below it.
class FillingDisk {
 public:
  FillingDisk(const fs::path& folder, std::uint64_t bytes) : small_(folder, bytes) {
    if (!small_.mounted()) fs::create_directories(folder);
    seam_.fail_when([this, folder](const io::IoCall& call) -> std::optional<int> {
      if (call.op != io::IoOp::Write || !io::io_path_within(call.path, folder) ||
          call.path.string().find("/.vorn") != std::string::npos)
        return std::nullopt;
      ++writes_;
      if (small_.mounted() || !full_) return std::nullopt;
      if (room_.fetch_sub(1) > 0) return std::nullopt;
      return ENOSPC;
    });
  }
  fs::path operator/(const fs::path& rel) const { return small_ / rel; }
  // Leaves room for about `files` more small files; the write count starts again.
  void fill_leaving(int files) {
    writes_ = 0;
    if (small_.mounted()) {
      ASSERT_TRUE(small_.leave_free(static_cast<std::uint64_t>(files) * kSmallFileSize));
    } else {
      room_ = files;
      full_ = true;
    }
  }
  void release() {
    small_.release();
    full_ = false;
  }
  int writes() const { return writes_.load(); }

 private:
  testing_support::SmallFilesystem small_;
  std::atomic<int> writes_{0};
  std::atomic<int> room_{0};
  std::atomic<bool> full_{false};
  io::IoSeam seam_;  // last: gone before what its check reads
};

// What a call that met the full disk must show: the disk-full answer, no retry wait of the
// call's clock for it, and writes that stopped at the first failure: the room holds some 40
// files, and each file task already running may meet the full disk once more (a reset keeps
// a few dozen in flight). Before, every one of the thousand files was written and each failed
// write retried ten times.
void expect_stopped_at_full_disk(const CallStatus& failed, const FillingDisk& disk,
                                 const facilities::runtime::ManualClock& clock) {
  EXPECT_NE(failed.code, 0u);
  EXPECT_NE(failed.message.value_or("").find("No space left on device"), std::string::npos)
      << failed.message.value_or("");
  EXPECT_EQ(clock.sleep_count(), 0u);
  EXPECT_LT(disk.writes(), 250) << "file writes after the disk was full";
}

// A merge and a branch switch that bring a thousand small files, and a reset of those files
// deleted from the tree, on a disk with room for about forty of them: each stops at the
// first file the disk refuses and answers at once, with no wait; the merge and the switch
// leave the tree as it was, and a new process finds the copy where it stood (the reset keeps
// what it restored, each file as committed, the rest still deleted).
TEST_F(RevisionSyncCall, LocalUpdatesOfManySmallFilesStopAtTheFirstFileAFullDiskRefuses) {
  FillingDisk disk(b_.path().parent_path() / "many-local", 160 << 20);
  const fs::path m = disk / "m";
  create_repository(m, url_);
  facilities::runtime::ManualClock clock;
  auto local = [&](auto&& body) {
    return in_call(m, true, body, [&](rev::ExecutionContext& ctx) {
      ctx.globals.offline = 1;
      ctx.retry_clock = &clock;
    });
  };
  branch_off_feature(m, local, "small", [&] { write_small_files(m, kSmallFiles); });
  const Head start = read_head(m);
  const auto tree_before = tree_names(m);

  struct Update {
    const char* name;
    std::function<CallStatus()> run;
  };
  const Update updates[] = {
      {"merge",
       [] {
         return branch::merge_start({"feature", "merged", 0, "", 0});
       }},
      {"switch",
       [] {
         return branch::switch_to({"feature", "", 0, 0});
       }},
  };
  for (const Update& update : updates) {
    SCOPED_TRACE(update.name);
    disk.fill_leaving(40);
    const CallStatus failed = local(update.run);
    expect_stopped_at_full_disk(failed, disk, clock);
    EXPECT_EQ(tree_names(m), tree_before);
    EXPECT_EQ(leftovers(m), std::vector<std::string>{});
    const Reopened reopened = reopen_in_new_process(m);
    EXPECT_EQ(reopened.anchor, start.current) << reopened.out;
    EXPECT_EQ(reopened.staged, "none") << reopened.out;
    EXPECT_TRUE(reopened.files.empty()) << reopened.out;
    disk.release();
  }

  // The reset of the small files, deleted from the tree on the feature branch.
  ASSERT_EQ(local([] { return branch::switch_to({"feature", "", 0, 0}); }).code, 0u);
  fs::remove_all(m / "small");
  disk.fill_leaving(40);
  const CallStatus failed = local([] { return file::reset(VornFileResetArgs{{"small"}, "", 0}); });
  expect_stopped_at_full_disk(failed, disk, clock);
  EXPECT_EQ(leftovers(m), std::vector<std::string>{});
  const Reopened reopened = reopen_in_new_process(m);
  EXPECT_EQ(reopened.anchor, read_head(m).current) << reopened.out;
  testing_support::TempDir wanted{"many-wanted"};
  write_small_files(wanted.path(), kSmallFiles);
  std::size_t restored = 0;
  for (const auto& e : fs::recursive_directory_iterator(wanted.path())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), wanted.path()).generic_string();
    if (fs::exists(m / rel)) {
      ++restored;
      EXPECT_EQ(read_file(m / rel), read_file(e.path())) << rel;
      EXPECT_FALSE(reopened.files.contains(rel)) << rel;
    } else {
      EXPECT_EQ(reopened.files.count(rel), 1u) << rel << "\n" << reopened.out;
    }
  }
  EXPECT_LT(restored, 100u);
}

// A sync and a checkout of an older revision that bring a thousand small files from the
// server, on a disk with room for about forty of them: each stops at the first file the disk
// refuses and answers at once, with no wait, the tree as it was and a new process finding
// the copy where it stood.
TEST_F(RevisionSyncCall, SyncsOfManySmallFilesStopAtTheFirstFileAFullDiskRefuses) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  const Head one = read_head(a_.path());
  write_small_files(a_.path(), kSmallFiles);
  commit(a_.path(), "small files", {"small"});
  ASSERT_EQ(push(a_.path()).code, 0u);
  const Head two = read_head(a_.path());
  write_file(a_.path() / "d0" / "three.txt", "three");
  commit_and_push(a_.path(), "three");

  FillingDisk disk(b_.path().parent_path() / "many-sync", 64 << 20);
  const fs::path c = disk / "c";
  create_repository(c, url_);
  VornRevisionSyncArgs first;
  first.revision = es::hash_to_text(one.revision);
  const CallStatus at_one = sync(c, first);
  ASSERT_EQ(at_one.code, 0u) << at_one.message.value_or("");
  ASSERT_FALSE(fs::exists(c / "small"));
  const Head start = read_head(c);
  const auto tree_before = tree_names(c);

  facilities::runtime::ManualClock clock;
  VornRevisionSyncArgs checkout;
  checkout.revision = es::hash_to_text(two.revision);
  struct Update {
    const char* name;
    VornRevisionSyncArgs args;
  };
  const Update updates[] = {{"sync", {}}, {"checkout", checkout}};
  for (const Update& update : updates) {
    SCOPED_TRACE(update.name);
    disk.fill_leaving(40);
    events_.clear();
    const CallStatus failed = in_call(
        c, false, [&] { return revision_sync(update.args); },
        [&](rev::ExecutionContext& ctx) { ctx.retry_clock = &clock; });
    expect_stopped_at_full_disk(failed, disk, clock);
    EXPECT_EQ(tree_names(c), tree_before);
    EXPECT_EQ(leftovers(c), std::vector<std::string>{});
    const Reopened reopened = reopen_in_new_process(c);
    EXPECT_EQ(reopened.anchor, start.current) << reopened.out;
    EXPECT_TRUE(reopened.files.empty()) << reopened.out;
    disk.release();
  }
}

// A full disk met by the store flush that ends a call, on the bucket files or the level
// markers of one store's groups.
struct FlushFault {
  const char* name;
  const char* store;  // "immutable" or "mutable"
  const char* file;   // how the failing file's name begins
  bool recorded;      // whether the call's work is on disk all the same
};

constexpr FlushFault kFlushFaults[] = {
    // The data fails: no anchor or head may name it.
    {"immutable bucket files", "immutable", "index_", false},
    {"immutable level markers", "immutable", "level", false},
    // The journal holds the records already: the next open completes the buckets.
    {"mutable bucket files", "mutable", "index_", true},
    {"mutable level markers", "mutable", "level", true},
};

// Fails with ENOSPC every write of `fault`'s files below `tree`; counts the failures.
std::shared_ptr<std::atomic<int>> fail_flush(io::IoSeam& seam, const fs::path& tree,
                                             const FlushFault& fault) {
  auto hits = std::make_shared<std::atomic<int>>(0);
  seam.fail_when([tree, fault, hits](const io::IoCall& call) -> std::optional<int> {
    if (call.op != io::IoOp::OpenWrite || !io::io_path_within(call.path, tree)) return std::nullopt;
    const std::string name = call.path.filename().string();
    if (!name.starts_with(fault.file) || !name.ends_with(".tmp")) return std::nullopt;
    const fs::path index = call.path.parent_path().parent_path();  // <store>/index/<gg>/name
    if (index.filename() != "index" || index.parent_path().filename() != fault.store)
      return std::nullopt;
    ++*hits;
    return ENOSPC;
  });
  return hits;
}

// The answer of a call whose closing flush meets a full disk matches what a new process
// finds: a commit whose records reached the disk is answered done; one whose data did not
// is answered with the failure and records nothing, its staged files still staged. Once
// there is room the commit goes through.
TEST_F(RevisionSyncCall, ACommitWhoseClosingFlushFailsAnswersWhatTheDiskHolds) {
  for (const FlushFault& fault : kFlushFaults) {
    SCOPED_TRACE(fault.name);
    testing_support::TempDir copy{"flush-commit"};
    const fs::path c = copy.path();
    create_repository(c, url_);
    const Head start = read_head(c);
    write_tree(c, 1);
    stage(c, {"d0", "d1", "d2", "d3"});
    auto commit_call = [&] {
      return in_call(c, true, [] {
        VornRevisionCommitArgs args;
        args.message = "one";
        return revision_commit(std::move(args));
      });
    };
    CallStatus answered;
    {
      io::IoSeam seam;
      auto hits = fail_flush(seam, c, fault);
      answered = commit_call();
      ASSERT_GT(hits->load(), 0) << "no write of the store's files failed";
    }
    expect_reopened_commit(c, start, fault.recorded);
    if (fault.recorded) {
      EXPECT_EQ(answered.code, 0u) << answered.message.value_or("");
      continue;
    }
    EXPECT_NE(answered.code, 0u);
    EXPECT_NE(answered.message.value_or("").find("No space left on device"), std::string::npos)
        << answered.message.value_or("");

    const CallStatus committed = commit_call();
    ASSERT_EQ(committed.code, 0u) << committed.message.value_or("");
    expect_reopened_commit(c, start, true);
  }
}

// The same for a sync: one whose anchor reached the disk is answered done, with the tree at
// the remote revision; one whose fetched data did not is answered with the failure, its
// anchor where it stood. Once there is room the sync takes the revision.
TEST_F(RevisionSyncCall, ASyncWhoseClosingFlushFailsAnswersWhatTheDiskHolds) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  const Head remote = read_head(a_.path());
  for (const FlushFault& fault : kFlushFaults) {
    SCOPED_TRACE(fault.name);
    testing_support::TempDir copy{"flush-sync"};
    const fs::path c = copy.path();
    create_repository(c, url_);
    const Head start = read_head(c);
    CallStatus answered;
    {
      io::IoSeam seam;
      auto hits = fail_flush(seam, c, fault);
      answered = sync(c);
      ASSERT_GT(hits->load(), 0) << "no write of the store's files failed";
    }
    const Reopened reopened = reopen_in_new_process(c);
    if (fault.recorded) {
      EXPECT_EQ(answered.code, 0u) << answered.message.value_or("");
      EXPECT_EQ(reopened.anchor, remote.current) << reopened.out;
      EXPECT_TRUE(reopened.files.empty()) << reopened.out;
      EXPECT_EQ(tree_difference(a_.path(), c), "");
      continue;
    }
    EXPECT_NE(answered.code, 0u);
    EXPECT_NE(answered.message.value_or("").find("No space left on device"), std::string::npos)
        << answered.message.value_or("");
    EXPECT_EQ(reopened.anchor, start.current) << reopened.out;

    const CallStatus synced = sync(c);
    ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
    EXPECT_EQ(reopen_in_new_process(c).anchor, remote.current);
    EXPECT_EQ(tree_difference(a_.path(), c), "");
  }
}

TEST_F(RevisionSyncCall, ABranchSwitchAndABranchResetMoveTheFiles) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  const Head first = read_head(a_.path());
  write_tree(a_.path(), 2, 2);
  commit(a_.path(), "two");

  // The branch reset to the first revision puts its files back.
  VornBranchResetArgs reset{es::hash_to_text(first.revision), ""};
  const CallStatus done = in_call(a_.path(), true, [&] { return branch_reset(reset); });
  ASSERT_EQ(done.code, 0u) << done.message.value_or("");
  const Reopened a = reopen_in_new_process(a_.path());
  EXPECT_EQ(a.anchor, first.revision) << a.out;
  EXPECT_TRUE(a.files.empty()) << a.out;
  EXPECT_EQ(tree_difference(a_.path(), b_.path()).empty(), false);
  ASSERT_EQ(sync(b_.path()).code, 0u);
  EXPECT_EQ(tree_difference(a_.path(), b_.path()), "");
}

// A reset sync to an older revision puts every file back as that revision has it: files that
// differ between the revisions but were never edited (same sizes, recorded times matching) as
// well as an edited one, and a file the newer revision added goes. What a new process finds
// after the syncing process was killed once the call returned is that revision, unchanged.
TEST_F(RevisionSyncCall, AResetSyncToAnOlderRevisionPutsBackEveryFileOfIt) {
  write_tree(a_.path(), 1);
  commit(a_.path(), "one");
  const Head first = read_head(a_.path());
  write_tree(a_.path(), 2, 30);
  write_file(a_.path() / "d0" / "added.txt", "only in two");
  commit(a_.path(), "two");
  ASSERT_NE(read_head(a_.path()).current, first.current);
  write_file(a_.path() / "d1" / "f1.txt", "edited after two");

  const test::ChildRun run = test::run_test_child(
      "RevisionSyncChild.Run", {{kChildMode, "reset"},
                                {"QM_SYNC_TREE", a_.path().string()},
                                {"QM_SYNC_REVISION", es::hash_to_text(first.current)}});
  ASSERT_NE(run.out.find("synced 0"), std::string::npos) << run.out;
  EXPECT_FALSE(run.passed);  // killed

  testing_support::TempDir expected{"sync-expected"};
  write_tree(expected.path(), 1);
  EXPECT_EQ(tree_difference(expected.path(), a_.path()), "");
  const Reopened a = reopen_in_new_process(a_.path());
  EXPECT_EQ(a.anchor, first.current) << a.out;
  EXPECT_TRUE(a.files.empty()) << a.out;
}

TEST_F(RevisionSyncCall, DivergedEditsOfOneFileLeaveTheMergePendingWithItsConflict) {
  const auto [a_head, b_local] = diverge("d0/f0.txt", "d0/f0.txt");

  const CallStatus synced = sync(b_.path());
  ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  auto done = events_.named("revisionSyncRevision");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["flagMerge"], true);
  EXPECT_EQ(done[0].payload["flagConflict"], true);

  // Nothing committed: the copy stays on its own commit with the merge staged, and the branch
  // head keeps B's commit (A's is not written over it).
  const Reopened b = reopen_in_new_process(b_.path());
  EXPECT_EQ(b.anchor, b_local.current) << b.out;
  EXPECT_EQ(b.head, es::hash_to_text(b_local.revision)) << b.out;
  EXPECT_NE(b.staged, "none") << b.out;
  EXPECT_NE(b.anchor, a_head.revision) << b.out;
}

// A sync to a revision made on another branch puts the copy on that branch, unless the sync
// branch starts at exactly that revision: then the revision is the branch's own start.
TEST_F(RevisionSyncCall, ARevisionMadeOnAnotherBranchMovesTheCurrentBranch) {
  write_tree(a_.path(), 1);
  commit(a_.path(), "one on main");
  const Head main_one = read_head(a_.path());
  ASSERT_EQ(in_call(a_.path(), true, [] { return branch::create({"feature", "", ""}); }).code, 0u);
  const Head feature_start = read_head(a_.path());
  ASSERT_NE(feature_start.branch, main_one.branch);
  write_tree(a_.path(), 2, 3);
  commit(a_.path(), "two on feature");
  const Head feature_two = read_head(a_.path());
  ASSERT_EQ(in_call(a_.path(), true,
                    [] {
                      return branch::switch_to({"main", "", 0, 0});
                    })
                .code,
            0u);
  ASSERT_EQ(read_head(a_.path()).branch, main_one.branch);

  struct Row {
    const char* name;
    es::Hash revision;
    rev::RepositoryId from_branch, to_branch;
  };
  // On main, feature's commit moves the copy to feature; on feature, main's commit that
  // feature starts at leaves it on feature.
  const Row rows[] = {
      {"onto the other branch's commit", feature_two.current, main_one.branch,
       feature_start.branch},
      {"onto the sync branch's start", main_one.current, feature_start.branch,
       feature_start.branch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(read_head(a_.path()).branch, row.from_branch);
    VornRevisionSyncArgs args;
    args.revision = es::hash_to_text(row.revision);
    const CallStatus synced = sync(a_.path(), args);
    ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
    const Reopened a = reopen_in_new_process(a_.path());
    EXPECT_EQ(a.anchor, row.revision) << a.out;
    EXPECT_EQ(a.branch, facilities::text::hex_encode(row.to_branch)) << a.out;
    EXPECT_TRUE(a.files.empty()) << a.out;
  }
  // Neither head moved: both targets came from the local store.
  const Head now = read_head(a_.path());
  EXPECT_EQ(now.revision, feature_two.revision);
  in_call(a_.path(), true, [&] {
    auto repository = rev::open_repository_instance(std::nullopt, a_.path(), rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto head = rev::load_branch_head(**repository, main_one.branch);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, main_one.revision);
  });
}

// The folder of `tree`'s mutable store holding the bucket files of the record whose key
// `key` gives (its group is the key's first byte).
fs::path record_group(const fs::path& tree,
                      const std::function<es::Hash(const rev::Repository&)>& key) {
  fs::path folder;
  in_call(tree, true, [&] {
    auto repository = rev::open_repository_instance(std::nullopt, tree, rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    folder = storage::group_folder((*repository)->repository_folder() / "mutable",
                                   key(**repository).bytes[0]);
  });
  return folder;
}
fs::path instance_record_group(const fs::path& tree, std::string_view name) {
  return record_group(tree, [name](const rev::Repository& r) {
    return rev::metadata_address_for_id(name, r.instance_id);
  });
}

// Unreadable: every opening of a bucket file below `folder` for reading fails with EIO (the
// group's other files stay readable, so the store still opens).
void fail_reads_below(io::IoSeam& seam, const fs::path& folder) {
  seam.fail_when([folder](const io::IoCall& call) -> std::optional<int> {
    if (call.op == io::IoOp::OpenRead && io::io_path_within(call.path, folder) &&
        call.path.filename().string().starts_with("index_")) {
      return EIO;
    }
    return std::nullopt;
  });
}

// A working copy of the fixture's repository, synced to its remote, whose staged anchor lies
// in a group of the store apart from every other record a sync reads or writes by name: a
// fault on that group reaches the staged anchor alone. Copies are made until one is.
std::unique_ptr<testing_support::TempDir> copy_with_staged_anchor_apart(
    const std::function<void(const fs::path&)>& make) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto copy = std::make_unique<testing_support::TempDir>("sync-apart");
    make(copy->path());
    const Head head = read_head(copy->path());
    const fs::path staged = instance_record_group(copy->path(), "anchor-staged");
    std::vector<fs::path> others = {instance_record_group(copy->path(), "anchor-current"),
                                    instance_record_group(copy->path(), "anchor-current-branch"),
                                    record_group(copy->path(), [](const rev::Repository& r) {
                                      return rev::instance_key(r.instance_id);
                                    })};
    for (const char* name :
         {"branch-head", "branch-head-status", "branch-last-sync", "branch-metadata"}) {
      others.push_back(record_group(copy->path(), [&](const rev::Repository& r) {
        return rev::branch_key_address(name, r.repository_id, head.branch).hash;
      }));
    }
    if (std::find(others.begin(), others.end(), staged) == others.end()) return copy;
  }
  ADD_FAILURE() << "no copy whose staged anchor lies apart";
  return nullptr;
}

std::unique_ptr<testing_support::TempDir> RevisionSyncCall::copy_one_behind(int changed) {
  write_tree(a_.path(), 1);
  commit_and_push(a_.path(), "one");
  auto copy = copy_with_staged_anchor_apart([&](const fs::path& tree) {
    create_repository(tree, url_);
    ASSERT_EQ(sync(tree).code, 0u);
  });
  write_tree(a_.path(), 2, changed);
  commit_and_push(a_.path(), "two");
  return copy;
}

// Staged work that the sync cannot see, because the staged anchor cannot be read, stops it
// before anything is written; forcing skips the check and the sync goes on, the staged work
// kept.
TEST_F(RevisionSyncCall, AnUnreadableStagedAnchorStopsTheSyncUnlessForced) {
  auto c = copy_one_behind(1);
  ASSERT_NE(c, nullptr);
  const fs::path tree = c->path();
  write_file(tree / "d2" / "new.txt", "staged");
  stage(tree, {"d2/new.txt"});
  const Reopened before = reopen_in_new_process(tree);
  ASSERT_NE(before.staged, "none") << before.out;
  const auto files = stamps(tree);
  const fs::path staged_group = instance_record_group(tree, "anchor-staged");

  {
    io::IoSeam seam;
    fail_reads_below(seam, staged_group);
    const CallStatus refused = sync(tree);
    EXPECT_GT(seam.count(io::IoOp::OpenRead, staged_group), 0u);
    EXPECT_NE(refused.code, 0u);
    EXPECT_NE(refused.message.value_or("").find("Failed to load staged anchor"), std::string::npos)
        << refused.message.value_or("");
    EXPECT_TRUE(events_.named("revisionSyncTarget").empty());
  }
  EXPECT_EQ(stamps(tree), files);
  const Reopened after = reopen_in_new_process(tree);
  EXPECT_EQ(after.anchor, before.anchor) << after.out;
  EXPECT_EQ(after.head, before.head) << after.out;
  EXPECT_EQ(after.staged, before.staged) << after.out;

  {
    io::IoSeam seam;
    fail_reads_below(seam, staged_group);
    const CallStatus forced = sync(tree, {}, [](VornCallGlobals& g) { g.force = 1; });
    ASSERT_EQ(forced.code, 0u) << forced.message.value_or("");
  }
  EXPECT_EQ(read_file(tree / "d0" / "f0.txt"), read_file(a_.path() / "d0" / "f0.txt"));
  const Reopened moved = reopen_in_new_process(tree);
  EXPECT_EQ(moved.anchor, read_head(a_.path()).revision) << moved.out;
  EXPECT_NE(moved.staged, "none") << moved.out;
  EXPECT_EQ(read_file(tree / "d2" / "new.txt"), "staged");
}

// A provider whose operations cannot begin.
class RefusingProvider : public rev::FilesystemProvider {
 public:
  rev::FsResult<std::shared_ptr<rev::FilesystemOperation>> begin_operation(
      const rev::SharedRepository&) override {
    return std::unexpected(rev::FilesystemError::from_message("no operation today"));
  }
};

// Each step of a sync that can fail, failed in turn on one working copy with work to do: the
// sync reports the step, no file of the working tree changes, and a new process finds the
// anchor, the branch head and the staged anchor as they were. After the last, the same sync
// goes through.
TEST_F(RevisionSyncCall, EachFailingStepLeavesTheWorkingCopyAsItWas) {
  auto c = copy_one_behind(5);
  ASSERT_NE(c, nullptr);
  const fs::path tree = c->path();
  const Reopened before = reopen_in_new_process(tree);
  const auto files = stamps(tree);
  es::Hash no_state;
  no_state.bytes.fill(0x6d);
  const auto set_staged_anchor = [&](const es::Hash& value) {
    in_call(tree, true, [&] {
      auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(tree),
                                                      tree, rev::OpenAccess::Write);
      ASSERT_TRUE(repository) << repository.error().to_string();
      ASSERT_TRUE(rev::store_staged_anchor(**repository, value));
      ASSERT_TRUE(rev::flush_call_stores(**repository, false));
    });
  };

  struct Step {
    const char* name;
    std::function<std::function<void()>()> fault;  // sets the fault up, gives back its undoing
    VornRevisionSyncArgs args;
    const char* message;
  };
  std::unique_ptr<io::IoSeam> seam;
  const auto unreadable = [&](const fs::path& folder) {
    return [&, folder]() -> std::function<void()> {
      seam = std::make_unique<io::IoSeam>();
      fail_reads_below(*seam, folder);
      return [&] { seam.reset(); };
    };
  };
  VornRevisionSyncArgs unknown;
  unknown.revision = "no-such-revision";
  const std::vector<Step> steps = {
      {"current anchor unreadable",
       unreadable(instance_record_group(tree, "anchor-current")),
       {},
       "Failed to deserialize current revision anchor"},
      {"staged anchor unreadable",
       unreadable(instance_record_group(tree, "anchor-staged")),
       {},
       "Failed to load staged anchor"},
      {"staged state missing",
       [&]() -> std::function<void()> {
         set_staged_anchor(no_state);
         return [&] { set_staged_anchor(es::Hash{}); };
       },
       {},
       "Failed to deserialize staged state"},
      {"unknown revision", [] { return std::function<void()>([] {}); }, unknown,
       "revision not found: no-such-revision"},
      {"working tree operation refused",
       []() -> std::function<void()> {
         rev::set_filesystem_provider(std::make_shared<RefusingProvider>());
         return [] { rev::set_filesystem_provider(nullptr); };
       },
       {},
       "Failed to update the working tree"},
      {"working tree files cannot be placed",
       [&]() -> std::function<void()> {
         seam = std::make_unique<io::IoSeam>();
         seam->fail_when([tree](const io::IoCall& call) -> std::optional<int> {
           if (call.op == io::IoOp::Rename && io::io_path_within(call.target, tree) &&
               !io::io_path_within(call.target, tree / ".vorn")) {
             return EACCES;
           }
           return std::nullopt;
         });
         return [&] { seam.reset(); };
       },
       {},
       "Failed to update the working tree"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::function<void()> undo = step.fault();
    const CallStatus failed = sync(tree, step.args);
    undo();
    EXPECT_NE(failed.code, 0u);
    EXPECT_NE(failed.message.value_or("").find(step.message), std::string::npos)
        << failed.message.value_or("");
    EXPECT_EQ(stamps(tree), files);
    const Reopened after = reopen_in_new_process(tree);
    EXPECT_EQ(after.anchor, before.anchor) << after.out;
    EXPECT_EQ(after.head, before.head) << after.out;
    EXPECT_EQ(after.staged, before.staged) << after.out;
    EXPECT_EQ(after.files, before.files) << after.out;
  }

  const CallStatus synced = sync(tree);
  ASSERT_EQ(synced.code, 0u) << synced.message.value_or("");
  EXPECT_EQ(tree_difference(a_.path(), tree), "");
  const Reopened done = reopen_in_new_process(tree);
  EXPECT_EQ(done.anchor, read_head(a_.path()).revision) << done.out;
  EXPECT_TRUE(done.files.empty()) << done.out;
}

}  // namespace
}  // namespace vorn
