// The clone end to end against the stateful loopback remote: a repository commits a tree and
// pushes it; a child process clones it into an empty folder; this process compares every file
// byte for byte and the clone's anchors. A clone killed with SIGKILL part way leaves a folder
// that does not open and that the next clone replaces.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "event_decode_check.hpp"
#include "facilities/process/run.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_clone.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
namespace rev = vorn::revision;
namespace es = vorn::error_set;
using testing_support::TempDir;
using vorn::testing::LoopbackRemote;

constexpr const char* kChild = "QM_CLONE_CHILD_DEST";

template <class F>
auto in_call(const fs::path& worktree, bool local, F&& body,
             std::vector<std::string>* undecoded = nullptr) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.working_directory = worktree.parent_path().string();
  ctx->globals.local = local ? 1 : 0;
  ctx->working_folder = worktree;
  if (undecoded) {
    auto mu = std::make_shared<std::mutex>();
    ctx->emit = [undecoded, mu](std::string_view name, std::string_view payload) {
      std::lock_guard l(*mu);
      if (name == "repositoryCloneBegin" || name == "repositoryCloneEnd")
        undecoded->push_back("seen " + std::string(name));
      if (auto bad = testing_events::undecodable(name, payload); !bad.empty())
        undecoded->push_back(bad);
    };
  }
  return rev::with_execution_context(ctx, std::forward<F>(body));
}

// The clone child: clones QM_CLONE_CHILD_URL into QM_CLONE_CHILD_DEST and prints the status.
TEST(RepositoryCloneRemoteChild, Run) {
  const char* dest = std::getenv(kChild);
  if (!dest) GTEST_SKIP() << "runs as a child";
  start_library();
  VornRepositoryCloneArgs args;
  args.repository_url = std::getenv("QM_CLONE_CHILD_URL");
  // Every event of the clone reads back through its row, begin and end included.
  std::vector<std::string> events;
  const CallStatus status = in_call(
      dest, false, [&] { return repository_clone(std::move(args)); }, &events);
  std::vector<std::string> want = {"seen repositoryCloneBegin", "seen repositoryCloneEnd"};
  EXPECT_EQ(events, want);
  std::printf("code %u %s\n", status.code, status.message.value_or("").c_str());
  for (const auto& at : status.trace)
    std::printf("  at %s:%u %s\n", at.file.c_str(), at.line, at.message.value_or("").c_str());
  std::fflush(stdout);
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
}

struct RepositoryCloneRemote : ::testing::Test {
  LoopbackRemote remote;
  TempDir home{"clone-home"};
  TempDir source{"clone-source"};
  TempDir target{"clone-target"};
  std::string url;

  void SetUp() override {
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                            "VORN_GLOBAL_PATH", "QM2_DATA_DIR"}) {
      fs::create_directories(home.path() / var);
      ::setenv(var, (home.path() / var).c_str(), 1);
    }
    start_library();
    // What library start installs, whatever tests before this one in the process replaced.
    rev::set_remote_connector(rev::transport_remote_connector());
    rev::install_clone_body();
    (void)transport::take_registered_connections();
    url = remote.address() + "/team/project";
  }
  void TearDown() override { (void)transport::take_registered_connections(); }

  void commit_and_push(const std::map<std::string, std::string>& files) {
    VornRepositoryCreateArgs create;
    create.repository_url = url;
    create.id = "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d";
    const CallStatus created =
        in_call(source.path(), false, [&] { return repository_create(create); });
    ASSERT_EQ(created.code, 0u) << created.message.value_or("");
    for (const auto& [path, content] : files) source.write(path, content);
    in_call(source.path(), true, [&] {
      auto repository =
          rev::open_repository_instance(rev::repository_acquire_write_token(source.path()),
                                        source.path(), rev::OpenAccess::Write);
      ASSERT_TRUE(repository) << repository.error().to_string();
      rev::StageOptions scan;
      scan.scan = true;
      auto staged = rev::stage_files(*repository, {""}, scan);
      ASSERT_TRUE(staged) << staged.error().to_string();
      ASSERT_TRUE(rev::flush_call_stores(**repository, false));
    });
    const CallStatus committed = in_call(source.path(), true, [&] {
      VornRevisionCommitArgs args;
      args.message = "tree";
      return revision_commit(std::move(args));
    });
    ASSERT_EQ(committed.code, 0u) << committed.message.value_or("");
    const CallStatus pushed = in_call(source.path(), false, [&] {
      return branch::push(VornBranchPushArgs{"", 0});
    });
    ASSERT_EQ(pushed.code, 0u) << pushed.message.value_or("");
  }

  fp::Command child(const fs::path& dest) {
    fp::Command cmd("/proc/self/exe");
    cmd.arg("--gtest_filter=RepositoryCloneRemoteChild.Run");
    cmd.arg("--gtest_brief=1");
    cmd.set_env(kChild, dest.string());
    cmd.set_env("QM_CLONE_CHILD_URL", url);
    return cmd;
  }
  std::string clone_in_child(const fs::path& dest) {
    auto run = fp::run(child(dest));
    if (!run) return run.error().message;
    return run->status.success() ? std::string() : run->out + run->err;
  }

  es::Hash head_of(const fs::path& worktree, rev::RepositoryId* branch = nullptr) {
    es::Hash head;
    in_call(worktree, true, [&] {
      auto repository =
          rev::open_repository_instance(std::nullopt, worktree, rev::OpenAccess::Read);
      ASSERT_TRUE(repository) << repository.error().to_string();
      auto anchor = rev::load_current_anchor(**repository);
      ASSERT_TRUE(anchor) << anchor.error().to_string();
      head = anchor->revision;
      if (branch) *branch = anchor->branch;
    });
    return head;
  }
};

std::map<std::string, std::string> sample_tree(std::size_t wide) {
  std::map<std::string, std::string> files{{"readme.txt", "hello\n"},
                                           {"empty.bin", ""},
                                           {"art/tex/brick.png", std::string(300'000, '\x7f')},
                                           {"art/mesh/a/b/c/d/e/cube.obj", "v 0 0 0\n"}};
  for (std::size_t i = 0; i < wide; ++i) {
    files["wide/f" + std::to_string(i) + ".txt"] =
        std::string(4096, static_cast<char>('a' + i % 26));
  }
  return files;
}

TEST_F(RepositoryCloneRemote, AClonedTreeEqualsThePushedOneInAnotherProcess) {
  commit_and_push(sample_tree(40));
  const fs::path dest = target.path() / "copy";
  ASSERT_EQ(clone_in_child(dest), "");
  EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
  rev::RepositoryId cloned_branch{}, source_branch{};
  EXPECT_EQ(head_of(dest, &cloned_branch), head_of(source.path(), &source_branch));
  EXPECT_EQ(cloned_branch, source_branch);
  EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));

  // A second clone into the finished copy is refused and changes nothing.
  EXPECT_NE(clone_in_child(dest), "");
  EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
}

TEST_F(RepositoryCloneRemote, AKilledCloneDoesNotOpenAndTheNextCloneCompletesIt) {
  commit_and_push(sample_tree(400));
  const fs::path dest = target.path() / "copy";
  // Kill the child once part of the tree is on disk.
  fp::Command cmd = child(dest);
  cmd.stdout_mode = fp::Stdio::Null;
  cmd.stderr_mode = fp::Stdio::Null;
  auto spawned = fp::spawn(cmd);
  ASSERT_TRUE(spawned) << spawned.error().message;
  bool killed = false;
  for (;;) {
    std::error_code ec;
    std::size_t files = 0;
    if (fs::exists(dest / "wide", ec)) {
      for (auto it = fs::directory_iterator(dest / "wide", ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++files;
      }
    }
    if (files >= 20) {
      killed = ::kill(spawned->pid(), SIGKILL) == 0;
      break;
    }
    if (auto done = spawned->try_wait(); done && *done) break;  // it finished first
    std::this_thread::yield();
  }
  (void)spawned->wait();
  if (killed && fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker)) {
    in_call(dest, true, [&] {
      auto opened = rev::open_repository_instance(std::nullopt, dest, rev::OpenAccess::Read);
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().to_string().find("clone did not complete; clone again"),
                std::string::npos);
    });
  }
  ASSERT_EQ(clone_in_child(dest), "");
  EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
  EXPECT_EQ(head_of(dest), head_of(source.path()));
  EXPECT_TRUE(testing_support::leftover_temporaries(dest).empty());
}

TEST_F(RepositoryCloneRemote, ExistingFilesThatDifferAreRefusedUnlessForced) {
  commit_and_push({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  const fs::path dest = target.path() / "copy";
  fs::create_directories(dest);
  std::ofstream(dest / "a.txt") << "alpha";  // the same: kept
  std::ofstream(dest / "b.txt") << "mine";   // not the same: refused
  const std::string refused = clone_in_child(dest);
  EXPECT_NE(refused.find("File already exist in file system"), std::string::npos) << refused;
  std::ifstream in(dest / "b.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "mine");
}

TEST_F(RepositoryCloneRemote, AnUnknownRepositoryOrABadAddressFailsWithoutARepositoryFolder) {
  const fs::path dest = target.path() / "copy";
  struct Row {
    std::string url;
    const char* message;
  };
  for (const Row& row : {Row{remote.address() + "/team/nosuch", "Failed to resolve repository"},
                         Row{"vorn://", "Invalid repository URL"}}) {
    SCOPED_TRACE(row.url);
    VornRepositoryCloneArgs args;
    args.repository_url = row.url;
    const CallStatus status =
        in_call(dest, false, [&] { return repository_clone(std::move(args)); });
    EXPECT_NE(status.code, 0u);
    std::string text = status.message.value_or("");
    for (const auto& at : status.trace) text += " / " + at.message.value_or("");
    EXPECT_NE(text.find(row.message), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dest / ".vorn"));
  }
}

// States no working tree may hold, served by the remote as built: the clone fails before it
// writes the entry, and nothing lands outside the clone's folder.
TEST_F(RepositoryCloneRemote, HostileNamesInAServedStateFailTheCloneAndStayInside) {
  VornRepositoryCreateArgs create;
  create.repository_url = "builder";
  ASSERT_EQ(in_call(source.path(), true, [&] { return repository_create(create); }).code, 0u);
  auto builder = in_call(source.path(), true, [&] {
    return rev::open_repository_instance(rev::repository_acquire_write_token(source.path()),
                                         source.path(), rev::OpenAccess::Write);
  });
  ASSERT_TRUE(builder) << builder.error().to_string();
  const fs::path outside = target.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "canary.txt") << "canary";
  const std::vector<std::string> hostile{"../escape.txt", "./dot.txt", ".vorn/config.toml",
                                         ".HVC/x.txt", std::string("nul\0name/x.txt", 14)};
  std::uint8_t n = 0;
  int served = 0;
  for (const std::string& bad : hostile) {
    SCOPED_TRACE(bad);
    ++n;
    auto row = rev::test::StateRow::file(bad, "payload");
    row.store_content = true;
    auto fine = rev::test::StateRow::file("fine.txt", "fine");
    fine.store_content = true;
    auto state = rev::test::build_state(**builder, {fine, row});
    if (!state) continue;  // the state itself refuses the name
    ++served;
    rev::state_mark_modified(**state);
    auto written = rev::write_revision_state(**state, **builder);
    ASSERT_TRUE(written) << written.error().to_string();
    auto read = rev::read_state_data(es::Address{*written, {}}, **builder);
    ASSERT_TRUE(read);
    auto addresses = rev::collect_state_fragments(*builder, rev::new_empty_state(), *read, false);
    ASSERT_TRUE(addresses) << addresses.error().to_string();
    addresses->push_back(es::Address{*written, {}});
    LoopbackRemote::Id id{};
    id.fill(0x60 + n);
    const std::string name = "team/hostile" + std::to_string(n);
    ASSERT_TRUE(remote.seed_from(*(*builder)->immutable_store, (*builder)->partition(), *addresses,
                                 id, name, rev::default_branch_id("main"), "main", *written));

    const fs::path dest = outside / ("copy" + std::to_string(n));
    VornRepositoryCloneArgs args;
    args.repository_url = remote.address() + "/" + name;
    const CallStatus status =
        in_call(dest, false, [&] { return repository_clone(std::move(args)); });
    std::string text = status.message.value_or("");
    for (const auto& at : status.trace) text += " / " + at.message.value_or("");
    EXPECT_NE(status.code, 0u);
    EXPECT_NE(text.find("Invalid node name in clone walk"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(outside / "escape.txt"));
    EXPECT_FALSE(fs::exists(dest / "nul"));
    EXPECT_EQ(testing_support::tree_contents(outside).count("canary.txt"), 1u);
    // What failed never opens as a working copy.
    EXPECT_TRUE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
  }
  EXPECT_GE(served, 4);
}

}  // namespace
}  // namespace vorn
