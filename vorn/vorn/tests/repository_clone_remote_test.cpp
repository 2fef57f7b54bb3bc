// The clone end to end against the stateful loopback remote: a repository commits a tree and
// pushes it; a child process clones it into an empty folder; this process compares every file
// byte for byte and the clone's anchors. A clone killed with SIGKILL part way leaves a folder
// that does not open and that the next clone replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "event_decode_check.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "quic_test_server/server.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/refusing_port.hpp"
#include "testing/silent_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/clone/realize_walk.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/read.hpp"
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

// The peak resident size of this process (VmHWM), in KiB.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// What the open descriptors of this process are, by kind: "pack" (pack files), "socket",
// "pipe", and otherwise the folder each file is in.
std::map<std::string, std::size_t> open_descriptors_by_kind() {
  std::map<std::string, std::size_t> kinds;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const fs::path target = fs::read_symlink(it->path(), lec);
    if (lec) continue;
    const std::string text = target.string();
    if (text.rfind("socket:", 0) == 0) {
      ++kinds["socket"];
    } else if (text.rfind("pipe:", 0) == 0) {
      ++kinds["pipe"];
    } else if (target.parent_path().filename() == "pack") {
      ++kinds["pack"];
    } else if (text.rfind("anon_inode:", 0) == 0) {
      ++kinds[text];
    } else {
      ++kinds[target.parent_path().filename().string()];
    }
  }
  return kinds;
}

// Watches the open descriptors of this process until destroyed; `peak` is the most seen at
// once and `at_peak` what they were then.
struct DescriptorWatch {
  std::atomic<bool> stop{false};
  std::size_t peak = 0;
  std::map<std::string, std::size_t> at_peak;
  std::thread watcher{[this] {
    while (!stop.load()) {
      auto kinds = open_descriptors_by_kind();
      std::size_t n = 0;
      for (const auto& [kind, count] : kinds) n += count;
      if (n > peak) {
        peak = n;
        at_peak = std::move(kinds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
  void finish() {
    stop = true;
    if (watcher.joinable()) watcher.join();
  }
  ~DescriptorWatch() { finish(); }
};

// The clone child: clones QM_CLONE_CHILD_URL into QM_CLONE_CHILD_DEST and prints the status.
// With QM_CLONE_CHILD_NOFILE it runs under that open-file limit (soft and hard) and prints the
// most descriptors it had open at once.
TEST(RepositoryCloneRemoteChild, Run) {
  const char* dest = std::getenv(kChild);
  if (!dest) GTEST_SKIP() << "runs as a child";
  std::optional<DescriptorWatch> descriptors;
  if (const char* nofile = std::getenv("QM_CLONE_CHILD_NOFILE")) {
    const rlim_t n = std::stoull(nofile);
    const rlimit limit{n, n};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    descriptors.emplace();
  }
  start_library();
  VornRepositoryCloneArgs args;
  args.repository_url = std::getenv("QM_CLONE_CHILD_URL");
  if (const char* view = std::getenv("QM_CLONE_CHILD_VIEW")) args.view = view;
  // Every event of the clone reads back through its row, begin and end included.
  std::vector<std::string> events;
  const CallStatus status = in_call(
      dest, false, [&] { return repository_clone(std::move(args)); }, &events);
  std::vector<std::string> want = {"seen repositoryCloneBegin", "seen repositoryCloneEnd"};
  EXPECT_EQ(events, want);
  std::printf("peak_rss_kib %llu\n", static_cast<unsigned long long>(peak_rss_kib()));
  if (descriptors) {
    descriptors->finish();
    std::printf("peak_descriptors %zu\n", descriptors->peak);
    for (const auto& [kind, count] : descriptors->at_peak)
      std::printf("  descriptors %s %zu\n", kind.c_str(), count);
  }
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
  void TearDown() override {
    builder_.reset();
    (void)transport::take_registered_connections();
  }
  rev::SharedRepository builder_;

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

  using Events = std::vector<std::pair<std::string, nlohmann::json>>;
  // A clone in this process: its failure text with the trace (empty: success); its events go
  // to `events`.
  std::string clone_here(const fs::path& dest, VornRepositoryCloneArgs args,
                         Events* events = nullptr, bool search_nearest = false,
                         const std::function<void(rev::ExecutionContext&)>& adjust = {}) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    if (adjust) adjust(*ctx);
    ctx->globals.repository_path = dest.string();
    ctx->globals.working_directory = dest.parent_path().string();
    ctx->globals.search_nearest = search_nearest ? 1 : 0;
    ctx->working_folder = dest;
    auto mu = std::make_shared<std::mutex>();
    ctx->emit = [events, mu](std::string_view name, std::string_view payload) {
      std::lock_guard l(*mu);
      if (events) events->emplace_back(std::string(name), nlohmann::json::parse(payload));
    };
    const CallStatus status =
        rev::with_execution_context(ctx, [&] { return repository_clone(std::move(args)); });
    if (status.code == 0) return "";
    std::string text = status.message.value_or("failed");
    for (const auto& at : status.trace) text += " / " + at.message.value_or("");
    return text;
  }

  // A repository (no remote) whose stores hold the states the tests seed the remote with.
  const rev::SharedRepository& builder() {
    if (builder_) return builder_;
    VornRepositoryCreateArgs create;
    create.repository_url = "builder";
    EXPECT_EQ(in_call(source.path(), true, [&] { return repository_create(create); }).code, 0u);
    auto opened = in_call(source.path(), true, [&] {
      return rev::open_repository_instance(rev::repository_acquire_write_token(source.path()),
                                           source.path(), rev::OpenAccess::Write);
    });
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (opened) builder_ = *opened;
    return builder_;
  }

  // A revision written by the builder, with every fragment a clone of it reads.
  struct Built {
    es::Hash revision;
    std::vector<LoopbackRemote::Address> addresses;
    es::Hash metadata;  // the revision's metadata record (zero: none)
  };
  // path -> the paths it depends on, each with its tags
  using Dependencies =
      std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>>;
  Built build_revision(const std::map<std::string, std::string>& files,
                       const Dependencies& dependencies = {}, std::uint64_t number = 1,
                       const es::Hash& parent = {}, const std::string& build = {},
                       const std::function<void(const rev::RevisionState&)>& edit = {},
                       const std::vector<rev::test::StateRow>& links = {}) {
    const rev::SharedRepository& repo = builder();
    std::vector<rev::test::StateRow> rows = links;
    for (const auto& [path, content] : files) {
      rows.push_back(rev::test::StateRow::file(path, content));
      rows.back().store_content = true;
    }
    auto state = rev::test::build_state(*repo, rows);
    EXPECT_TRUE(state) << state.error().to_string();
    if (!state) return {};
    auto node_of = [&](const std::string& path) {
      auto found = rev::resolve_state_path(path, **state, *repo);
      EXPECT_TRUE(found) << path;
      return found ? found->node : rev::kNoNode;
    };
    for (const auto& [path, list] : dependencies) {
      rev::test::DependencyList entries;
      for (const auto& [target, tags] : list) entries.emplace_back(node_of(target), tags);
      auto set = rev::test::set_file_dependencies(**state, *repo, node_of(path), entries);
      EXPECT_TRUE(set) << set.error();
    }
    if (edit) edit(**state);
    es::Hash metadata;
    if (!build.empty()) {
      rev::MetadataBytes record;
      EXPECT_TRUE(rev::metadata_set_text(record, "build", build));
      auto written = rev::write_metadata_blob(*repo, record);
      EXPECT_TRUE(written);
      if (written) metadata = *written;
    }
    {
      auto d = (*state)->data.write();
      d->set_revision_number(number);
      d->set_hash_at(rev::StateData::kParentAt, parent);
      d->set_hash_at(rev::StateData::kMetadataAt, metadata);
    }
    rev::state_mark_modified(**state);
    auto written = rev::write_revision_state(**state, *repo);
    EXPECT_TRUE(written) << written.error().to_string();
    if (!written) return {};
    auto read = rev::read_state_data(es::Address{*written, {}}, *repo);
    EXPECT_TRUE(read);
    auto addresses = rev::collect_state_fragments(repo, rev::new_empty_state(), *read, false);
    if (!addresses && (edit || !links.empty())) {
      // A state the collection refuses to walk: its records and blocks as written.
      addresses = rev::state_record_addresses(*repo, **read);
      auto nodes = rev::node_block_list_addresses(*repo, **read);
      auto metadata_blocks = rev::file_metadata_block_list_addresses(*repo, **read);
      for (auto* list : {&nodes, &metadata_blocks}) {
        if (addresses && *list)
          addresses->insert(addresses->end(), (*list)->begin(), (*list)->end());
      }
      if (addresses) std::erase(*addresses, es::Address{});
    }
    EXPECT_TRUE(addresses) << addresses.error().to_string();
    Built out{*written, addresses ? *addresses : std::vector<LoopbackRemote::Address>{}, metadata};
    out.addresses.push_back(es::Address{*written, {}});
    return out;
  }
  // Registers repository `name` on the remote holding `revisions`, its default branch "main"
  // at `latest`.
  void seed(const std::string& name, std::uint8_t id_byte, const es::Hash& latest,
            const std::vector<Built>& revisions) {
    std::vector<LoopbackRemote::Address> addresses;
    for (const Built& b : revisions)
      addresses.insert(addresses.end(), b.addresses.begin(), b.addresses.end());
    LoopbackRemote::Id id{};
    id.fill(id_byte);
    ASSERT_TRUE(remote.seed_from(*builder()->immutable_store, builder()->partition(), addresses, id,
                                 name, rev::default_branch_id("main"), "main", latest));
  }

  fp::Command child(const fs::path& dest) {
    fp::Command cmd("/proc/self/exe");
    cmd.arg("--gtest_filter=RepositoryCloneRemoteChild.Run");
    cmd.arg("--gtest_brief=1");
    cmd.set_env(kChild, dest.string());
    cmd.set_env("QM_CLONE_CHILD_URL", url);
    return cmd;
  }
  // A clone child into `dest`, killed -9 as soon as `reached` holds of the folder; false when
  // it finished (or could not start) first.
  bool clone_killed_when(const fs::path& dest,
                         const std::function<bool(const fs::path&)>& reached) {
    fp::Command cmd = child(dest);
    cmd.stdout_mode = fp::Stdio::Null;
    cmd.stderr_mode = fp::Stdio::Null;
    auto spawned = fp::spawn(cmd);
    EXPECT_TRUE(spawned) << spawned.error().message;
    if (!spawned) return false;
    bool killed = false;
    for (;;) {
      if (reached(dest)) {
        killed = ::kill(spawned->pid(), SIGKILL) == 0;
        break;
      }
      if (auto done = spawned->try_wait(); done && *done) break;  // it finished first
      std::this_thread::yield();
    }
    (void)spawned->wait();
    return killed;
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

// The server is silent when the clone starts: the connect tries new connections within its
// deadline, and once the server answers again the clone makes the same copy.
TEST_F(RepositoryCloneRemote, ACloneWhoseServerIsSilentAtItsStartGoesThroughOnceItAnswers) {
  commit_and_push(sample_tree(12));
  vorn::testing::TcpProxy proxy(remote.server().port());
  const fs::path dest = target.path() / "copy";
  VornRepositoryCloneArgs args;
  args.repository_url = "grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project";
  testing_support::SilentAtStart silent(proxy, 2);
  ASSERT_EQ(clone_here(dest, std::move(args)), "");
  EXPECT_GE(silent.attempts(), 3);
  EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
  EXPECT_EQ(head_of(dest), head_of(source.path()));
}

// A clone reported done survives a power loss right after it returned: its repository folder
// was flushed whole (stores, anchors, the marker's removal), so it opens on the pushed head
// with the tree's content in its own store.
TEST_F(RepositoryCloneRemote, AClonedRepositoryOpensAfterAPowerLoss) {
  commit_and_push(sample_tree(40));
  // Into a folder that is there: its own name is not the clone's to flush.
  const fs::path dest = target.path() / "copy";
  fs::create_directories(dest);
  io::IoSeam seam;
  seam.hold_until_sync(dest);
  VornRepositoryCloneArgs args;
  args.repository_url = url;
  const CallStatus status = in_call(dest, false, [&] { return repository_clone(std::move(args)); });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  seam.lose_power();

  EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
  const es::Hash head = head_of(dest);
  EXPECT_EQ(head, head_of(source.path()));
  in_call(dest, true, [&] {
    auto repository = rev::open_repository_instance(std::nullopt, dest, rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    // From the clone's own store, never the remote.
    storage::ReadContext local =
        rev::state_read_context(**repository, rev::state_block_read_options(**repository));
    local.use_remote = false;
    auto state = storage::read_fragment(local, rev::state_content_address(head));
    EXPECT_TRUE(state) << state.error().to_string();
  });
}

// A destination the clone makes (with a folder above it) is the clone's own to flush: after a
// power loss right after it returned, the folder is there and opens on the pushed head.
TEST_F(RepositoryCloneRemote, AFolderTheCloneMadeSurvivesAPowerLoss) {
  commit_and_push(sample_tree(4));
  const fs::path dest = target.path() / "made" / "copy";
  io::IoSeam seam;
  seam.hold_until_sync(target.path());
  VornRepositoryCloneArgs args;
  args.repository_url = url;
  const CallStatus status = in_call(dest, false, [&] { return repository_clone(std::move(args)); });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  seam.lose_power();

  ASSERT_TRUE(fs::exists(dest / ".vorn"));
  EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
  EXPECT_EQ(head_of(dest), head_of(source.path()));
}

// The child is killed at five points of its clone, each seen from outside: the folder's
// marker of a clone under way, the repository folder with its own marker, the first files of
// the tree, part of it, and nearly all of it. Whatever it left, the copy does not open and the
// next clone completes it.
TEST_F(RepositoryCloneRemote, AKilledCloneDoesNotOpenAndTheNextCloneCompletesIt) {
  commit_and_push(sample_tree(400));
  auto wide_files = [](const fs::path& dest) {
    std::error_code ec;
    std::size_t files = 0;
    if (fs::exists(dest / "wide", ec)) {
      for (auto it = fs::directory_iterator(dest / "wide", ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++files;
      }
    }
    return files;
  };
  struct Point {
    const char* name;
    std::function<bool(const fs::path&)> reached;
  };
  const std::vector<Point> points = {
      {"clone under way", [](const fs::path& d) { return fs::exists(d / ".vorn"); }},
      {"repository folder made",
       [](const fs::path& d) { return fs::exists(d / ".vorn" / rev::kCloneIncompleteMarker); }},
      {"first files", [&](const fs::path& d) { return wide_files(d) >= 1; }},
      {"part of the tree", [&](const fs::path& d) { return wide_files(d) >= 20; }},
      {"nearly all of it", [&](const fs::path& d) { return wide_files(d) >= 390; }},
  };
  int n = 0;
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    const fs::path dest = target.path() / ("copy" + std::to_string(++n));
    const bool killed = clone_killed_when(dest, point.reached);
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
    EXPECT_FALSE(fs::exists(dest / ".vorn-clone-incomplete"));
  }
}

// Killed as soon as the repository folder's first record is there: the mark of an incomplete
// clone is already on disk, so the folder never opens as a repository.
TEST_F(RepositoryCloneRemote, TheIncompleteMarkIsOnDiskBeforeAnythingElseOfTheClone) {
  commit_and_push(sample_tree(40));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path dest = target.path() / ("early" + std::to_string(round));
    ASSERT_TRUE(
        clone_killed_when(dest, [](const fs::path& d) { return fs::exists(d / ".vorn" / "id"); }));
    EXPECT_TRUE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
    in_call(dest, true, [&] {
      auto opened = rev::open_repository_instance(std::nullopt, dest, rev::OpenAccess::Read);
      EXPECT_FALSE(opened);
    });
    ASSERT_EQ(clone_in_child(dest), "");
    EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
  }
}

// A dry run checks the clone and writes nothing: not into a folder that holds the user's files
// (nor a state folder), not a folder that was not there; a file in the way still fails it.
// The clone looks each file of the tree up by path once, before it writes it: what the
// written file is (kept for a take-back) comes from its open temporary, which the rename
// keeps, not from a second look-up after the rename.
TEST_F(RepositoryCloneRemote, EachClonedFileIsLookedUpByPathOnce) {
  const auto files = sample_tree(20);
  commit_and_push(files);
  const fs::path dest = target.path() / "copy";
  io::IoSeam seam;
  VornRepositoryCloneArgs args;
  args.repository_url = url;
  ASSERT_EQ(clone_here(dest, std::move(args)), "");
  std::size_t checked = 0;
  for (const auto& [path, content] : files) {
    if (content.empty()) continue;  // an empty file is made in place, and looked at then
    EXPECT_EQ(seam.count(io::IoOp::Metadata, dest / path), 1u) << path;
    ++checked;
  }
  EXPECT_EQ(checked, 23u);
  EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
}

// The content of small files is asked for ahead of their writes: more reads are in flight at
// once than the runtime has workers (each worker had one read of its own in flight, and waited
// out a round trip for every file). Each answer waits a little, so reads asked for together
// are seen together; the files and their bytes are the pushed ones.
TEST_F(RepositoryCloneRemote, SmallFilesAreAskedForAheadWithMoreReadsInFlightThanWorkers) {
  const auto files = sample_tree(400);
  commit_and_push(files);
  auto most = std::make_shared<std::atomic<std::uint64_t>>(0);
  remote.set_on_get([most](std::size_t) {
    const std::uint64_t now = storage::remote_fetches_in_progress();
    std::uint64_t seen = most->load();
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const fs::path dest = target.path() / "copy";
  VornRepositoryCloneArgs args;
  args.repository_url = url;
  const std::string cloned = clone_here(dest, std::move(args));
  remote.set_on_get(nullptr);
  ASSERT_EQ(cloned, "");
  EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
  const std::size_t workers = base::main_runtime_handle().workers().max_threads();
  EXPECT_GT(most->load(), workers + 8) << workers << " workers";
}

TEST_F(RepositoryCloneRemote, ADryRunWritesNothing) {
  commit_and_push({{"a.txt", "alpha"}, {"art/b.txt", "bravo"}});
  auto dry = [&](const fs::path& dest) {
    VornRepositoryCloneArgs args;
    args.repository_url = url;
    return in_call(dest, false, [&] {
      auto ctx = rev::current_execution_context();
      std::const_pointer_cast<rev::ExecutionContext>(ctx)->globals.dry_run = 1;
      return repository_clone(std::move(args));
    });
  };
  const fs::path mine = target.path() / "mine";
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "mine";
  const auto before = testing_support::tree_contents(mine);
  const CallStatus clean = dry(mine);
  EXPECT_EQ(clean.code, 0u) << clean.message.value_or("");
  EXPECT_EQ(testing_support::tree_contents(mine), before);
  EXPECT_FALSE(fs::exists(mine / ".vorn"));
  EXPECT_FALSE(fs::exists(mine / "art"));

  std::ofstream(mine / "a.txt") << "not alpha";
  const auto in_the_way = testing_support::tree_contents(mine);
  const CallStatus refused = dry(mine);
  EXPECT_NE(refused.code, 0u);
  EXPECT_EQ(testing_support::tree_contents(mine), in_the_way);
  EXPECT_FALSE(fs::exists(mine / ".vorn"));

  const fs::path absent = target.path() / "absent";
  EXPECT_EQ(dry(absent).code, 0u);
  EXPECT_FALSE(fs::exists(absent));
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
  const rev::SharedRepository* builder = &this->builder();
  ASSERT_TRUE(*builder);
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

// Only the files of a working tree (no folders), path -> bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& [path, bytes] : testing_support::tree_contents(root)) {
    if (!path.ends_with("/")) out.emplace(path, bytes);
  }
  return out;
}

// What a folder holds beside the clone's "copy" folder in it.
std::map<std::string, std::string> beside_the_copy(const fs::path& outside) {
  std::map<std::string, std::string> beside;
  for (auto& [path, bytes] : testing_support::tree_contents(outside)) {
    if (!path.starts_with("copy/")) beside.emplace(path, bytes);
  }
  return beside;
}

std::size_t count_of(const RepositoryCloneRemote::Events& events, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [event, payload] : events) n += event == name;
  return n;
}

// Under `force` a file that differs is removed and written again and one that matches is
// kept; a file that cannot be removed is tried once and then ten times more on the removal
// back-off before the clone gives up on it, and it stays as it was.
TEST_F(RepositoryCloneRemote, AForcedCloneReplacesWhatDiffersAndGivesUpAfterElevenDeleteAttempts) {
  commit_and_push({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  struct Row {
    const char* name;
    bool locked;
  };
  int n = 0;
  for (const Row& row : {Row{"replaced", false}, Row{"locked", true}}) {
    SCOPED_TRACE(row.name);
    const fs::path dest = target.path() / ("copy" + std::to_string(++n));
    fs::create_directories(dest);
    std::ofstream(dest / "a.txt") << "alpha";  // the same: kept
    std::ofstream(dest / "b.txt") << "mine";   // not the same: replaced
    facilities::runtime::ManualClock clock;
    io::IoSeam seam;
    if (row.locked) seam.fail(io::IoFault{io::IoOp::RemoveFile, dest / "b.txt", EBUSY});
    VornRepositoryCloneArgs args;
    args.repository_url = url;
    Events events;
    const std::string failed =
        clone_here(dest, args, &events, false, [&](rev::ExecutionContext& c) {
          c.globals.force = 1;
          c.retry_clock = &clock;
        });
    std::size_t removals = 0;
    for (const io::IoCall& call : seam.calls()) {
      removals += call.op == io::IoOp::RemoveFile && call.path == dest / "b.txt";
    }
    std::ifstream in(dest / "b.txt");
    const std::string b((std::istreambuf_iterator<char>(in)), {});
    if (!row.locked) {
      ASSERT_EQ(failed, "");
      EXPECT_EQ(files_of(dest),
                (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", "bravo"}}));
      EXPECT_EQ(clock.sleep_count(), 0u);
      for (const auto& [name, payload] : events) {
        if (name != "repositoryCloneEnd") continue;
        EXPECT_EQ(payload["count"]["fileRetain"], 1);
        EXPECT_EQ(payload["count"]["fileReplace"], 1);
        EXPECT_EQ(payload["count"]["fileComplete"], 2);
      }
      continue;
    }
    EXPECT_NE(failed.find("Failed to force delete existing file " + (dest / "b.txt").string()),
              std::string::npos)
        << failed;
    EXPECT_EQ(b, "mine");
    // Eleven attempts (each a removal and one more with write permission given back), ten
    // waits of about 2, 4, ... 256, 500, 500 ms, each at most 10% longer.
    EXPECT_EQ(removals, 22u);
    const std::vector<int> base = {2, 4, 8, 16, 32, 64, 128, 256, 500, 500};
    const auto slept = clock.sleeps();
    ASSERT_EQ(slept.size(), base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
      const double ms = std::chrono::duration<double, std::milli>(slept[i]).count();
      EXPECT_GE(ms, base[i]) << i;
      EXPECT_LE(ms, base[i] * 1.1 + 0.001) << i;
    }
  }
}

// The clone's choices and refusals, row by row: a given revision (its own tree, its branch),
// a revision text that does not resolve, a bare clone, a virtual one, a repository without
// revisions.
TEST_F(RepositoryCloneRemote, RevisionBareVirtualAndEmptyClonesDoWhatTheyAsk) {
  commit_and_push({{"a.txt", "one"}});
  const es::Hash first = head_of(source.path());
  source.write("a.txt", "two");
  source.write("b.txt", "new");
  in_call(source.path(), true, [&] {
    auto repository = rev::open_repository_instance(
        rev::repository_acquire_write_token(source.path()), source.path(), rev::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    rev::StageOptions scan;
    scan.scan = true;
    ASSERT_TRUE(rev::stage_files(*repository, {""}, scan));
    ASSERT_TRUE(rev::flush_call_stores(**repository, false));
  });
  VornRevisionCommitArgs commit;
  commit.message = "second";
  ASSERT_EQ(in_call(source.path(), true, [&] { return revision_commit(std::move(commit)); }).code,
            0u);
  ASSERT_EQ(in_call(source.path(), false,
                    [&] {
                      return branch::push(VornBranchPushArgs{"", 0});
                    })
                .code,
            0u);
  const es::Hash second = head_of(source.path());
  ASSERT_NE(first, second);
  in_call(source.path(), true, [&] {
    auto repository =
        rev::open_repository_instance(std::nullopt, source.path(), rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    LoopbackRemote::Id id{};
    id.fill(0x59);
    ASSERT_TRUE(remote.seed_from(*(*repository)->immutable_store, (*repository)->partition(), {},
                                 id, "team/empty", rev::default_branch_id("main"), "main",
                                 es::Hash{}));
  });

  using Files = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    std::function<void(VornRepositoryCloneArgs&)> set;
    std::string failure;  // empty: succeeds
    Files files;
    std::optional<es::Hash> head;  // the anchor a successful clone records
    bool repository_folder = true;
  };
  const std::vector<Row> rows = {
      {"the latest", [](auto&) {}, "", Files{{"a.txt", "two"}, {"b.txt", "new"}}, second},
      {"a given revision", [&](auto& a) { a.revision = facilities::text::hex_encode(first.bytes); },
       "", Files{{"a.txt", "one"}}, first},
      {"a revision that does not resolve",
       [](auto& a) { a.revision = "nosuch@9"; },
       "Invalid revision signature",
       {},
       std::nullopt},
      {"bare", [](auto& a) { a.bare = 1; }, "", {}, second},
      {"virtually",
       [](auto& a) { a.virtually = 1; },
       "Virtual repositories not supported",
       {},
       std::nullopt,
       false},
      {"a repository without revisions",
       [&](auto& a) { a.repository_url = remote.address() + "/team/empty"; },
       "",
       {},
       es::Hash{}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dest = target.path() / ("copy" + std::to_string(++n));
    VornRepositoryCloneArgs args;
    args.repository_url = url;
    row.set(args);
    Events events;
    const std::string failed = clone_here(dest, args, &events);
    EXPECT_EQ(fs::exists(dest) ? files_of(dest) : Files{}, row.files);
    EXPECT_EQ(fs::exists(dest / ".vorn"), row.repository_folder);
    if (!row.failure.empty()) {
      EXPECT_NE(failed.find(row.failure), std::string::npos) << failed;
      EXPECT_EQ(count_of(events, "repositoryCloneBegin"), 0u);
      continue;
    }
    ASSERT_EQ(failed, "");
    EXPECT_EQ(head_of(dest), *row.head);
    EXPECT_EQ(count_of(events, "repositoryCloneEnd"), 1u);
    EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
  }
}

TEST_F(RepositoryCloneRemote, AViewLeavesOutWhatItExcludesAndTheCopyKeepsIt) {
  commit_and_push(sample_tree(3));
  const fs::path view = target.path() / "art.view";
  std::ofstream(view) << "wide\n*.obj\n";
  const fs::path dest = target.path() / "copy";
  fp::Command cmd = child(dest);
  cmd.set_env("QM_CLONE_CHILD_VIEW", view.string());
  auto run = fp::run(cmd);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->out << run->err;

  auto tree = testing_support::tree_contents(dest);
  EXPECT_EQ(files_of(dest), (std::map<std::string, std::string>{
                                {"readme.txt", "hello\n"},
                                {"empty.bin", ""},
                                {"art/tex/brick.png", std::string(300'000, '\x7f')}}));
  // A folder whose only file the view leaves out is still there; an excluded one is not.
  EXPECT_EQ(tree.count("art/mesh/a/b/c/d/e/"), 1u);
  EXPECT_EQ(tree.count("wide/"), 0u);
  std::ifstream installed(dest / ".vorn" / "view");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(installed)), {}), "wide\n*.obj\n");
  // Another process opens the copy with that view and the pushed revision.
  EXPECT_EQ(head_of(dest), head_of(source.path()));
  in_call(dest, true, [&] {
    auto opened = rev::open_repository_instance(std::nullopt, dest, rev::OpenAccess::Read);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_FALSE((*opened)->filters->view.empty());
  });
}

TEST_F(RepositoryCloneRemote, AViewReportsEachExclusionAndAMissingViewFailsEarly) {
  commit_and_push({{"keep.txt", "k"}, {"skip/a.txt", "a"}, {"skip/b.txt", "b"}, {"x.obj", "o"}});
  const fs::path view = target.path() / "v";
  std::ofstream(view) << "skip\n*.obj\n";
  Events events;
  VornRepositoryCloneArgs args;
  args.repository_url = url;
  args.view = view.string();
  ASSERT_EQ(clone_here(target.path() / "copy", args, &events), "");
  EXPECT_EQ(files_of(target.path() / "copy"),
            (std::map<std::string, std::string>{{"keep.txt", "k"}}));
  std::vector<nlohmann::json> excluded;
  for (const auto& [name, payload] : events) {
    if (name == "filterExclude") excluded.push_back(payload);
  }
  std::sort(excluded.begin(), excluded.end(),
            [](const auto& a, const auto& b) { return a["path"] < b["path"]; });
  EXPECT_EQ(excluded, (std::vector<nlohmann::json>{{{"reason", 1}, {"path", "skip"}},
                                                   {{"reason", 1}, {"path", "x.obj"}}}));

  args.view = (target.path() / "no-such-view").string();
  const fs::path other = target.path() / "other";
  const std::string failed = clone_here(other, args, &events);
  EXPECT_NE(failed.find("Failed to copy file from"), std::string::npos) << failed;
  EXPECT_TRUE(files_of(other).empty());
}

// a -> b [art], c [code]; b -> d [art]; d -> e [art, lod], b [art] (a cycle).
struct DependencyCase {
  const char* name;
  std::vector<std::string> roots;
  std::vector<std::string> tags;
  bool recursive = false;
  std::uint32_t depth = 0;
  std::vector<std::string> written;
  std::size_t root_nodes = 1;  // the nodes the roots name
};

TEST_F(RepositoryCloneRemote, RootFilesBringWhatTheirListsReachByTagAndDepth) {
  const std::map<std::string, std::string> files{{"roots/a.txt", "A"}, {"lib/b.txt", "B"},
                                                 {"lib/c.txt", "C"},   {"deep/x/d.txt", "D"},
                                                 {"e.txt", "E"},       {"other.txt", "never"}};
  Built built = build_revision(
      files, {{"roots/a.txt", {{"lib/b.txt", {"art"}}, {"lib/c.txt", {"code"}}}},
              {"lib/b.txt", {{"deep/x/d.txt", {"art"}}}},
              {"deep/x/d.txt", {{"e.txt", {"art", "lod"}}, {"lib/b.txt", {"art"}}}}});
  seed("team/deps", 0x51, built.revision, {built});

  const std::vector<DependencyCase> cases = {
      {"the roots' own lists",
       {"roots/a.txt"},
       {},
       false,
       0,
       {"roots/a.txt", "lib/b.txt", "lib/c.txt"}},
      {"one tag", {"roots/a.txt"}, {"art"}, false, 0, {"roots/a.txt", "lib/b.txt"}},
      {"a tag in another case matches nothing",
       {"roots/a.txt"},
       {"ART"},
       false,
       0,
       {"roots/a.txt"}},
      {"every depth, the cycle once",
       {"roots/a.txt"},
       {},
       true,
       0,
       {"roots/a.txt", "lib/b.txt", "lib/c.txt", "deep/x/d.txt", "e.txt"}},
      {"depth 1", {"roots/a.txt"}, {}, true, 1, {"roots/a.txt", "lib/b.txt", "lib/c.txt"}},
      {"depth 2",
       {"roots/a.txt"},
       {},
       true,
       2,
       {"roots/a.txt", "lib/b.txt", "lib/c.txt", "deep/x/d.txt"}},
      {"every depth, one tag", {"roots/a.txt"}, {"code"}, true, 0, {"roots/a.txt", "lib/c.txt"}},
      {"a root named twice and a root another reaches",
       {"roots/a.txt", "ROOTS/A.TXT", "lib/b.txt"},
       {},
       true,
       0,
       {"roots/a.txt", "lib/b.txt", "lib/c.txt", "deep/x/d.txt", "e.txt"},
       2},
      // Another root's list reaching a root does not take its depth from that list.
      {"depth 1, a root another reaches",
       {"roots/a.txt", "lib/b.txt"},
       {},
       true,
       1,
       {"roots/a.txt", "lib/b.txt", "lib/c.txt", "deep/x/d.txt"},
       2},
  };
  int n = 0;
  for (const DependencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = target.path() / ("copy" + std::to_string(++n));
    VornRepositoryCloneArgs args;
    args.repository_url = remote.address() + "/team/deps";
    args.root_files = c.roots;
    args.dependency_tags = c.tags;
    args.dependency_recursive = c.recursive ? 1 : 0;
    args.dependency_depth_limit = c.depth;
    Events events;
    ASSERT_EQ(clone_here(dest, args, &events), "");
    std::map<std::string, std::string> want;
    for (const std::string& path : c.written) want.emplace(path, files.at(path));
    EXPECT_EQ(files_of(dest), want);
    EXPECT_EQ(head_of(dest), built.revision);
    ASSERT_EQ(count_of(events, "dependencyResolveBegin"), 1u);
    ASSERT_EQ(count_of(events, "dependencyResolveEnd"), 1u);
    for (const auto& [name, payload] : events) {
      if (name == "dependencyResolveBegin") {
        EXPECT_EQ(payload["rootCount"], c.roots.size());
      } else if (name == "dependencyResolveEnd") {
        EXPECT_EQ(payload["resolvedCount"], c.written.size());
      }
    }
    // One item per node newly reached: every written file but the roots' own.
    EXPECT_EQ(count_of(events, "dependencyResolveItem"), c.written.size() - c.root_nodes);
  }

  // The items name the declaring file, the target and the entry's tags, in list order.
  Events events;
  VornRepositoryCloneArgs args;
  args.repository_url = remote.address() + "/team/deps";
  args.root_files = {"lib/b.txt"};
  args.dependency_recursive = 1;
  ASSERT_EQ(clone_here(target.path() / "items", args, &events), "");
  std::vector<nlohmann::json> items;
  for (const auto& [name, payload] : events) {
    if (name == "dependencyResolveItem") items.push_back(payload);
  }
  EXPECT_EQ(items,
            (std::vector<nlohmann::json>{
                {{"source", "lib/b.txt"}, {"target", "deep/x/d.txt"}, {"tags", {"art"}}},
                {{"source", "deep/x/d.txt"}, {"target", "e.txt"}, {"tags", {"art", "lod"}}}}));
}

TEST_F(RepositoryCloneRemote, ARootFileThatIsNoPathOrNotInTheStateFailsBeforeWriting) {
  Built built = build_revision({{"a.txt", "A"}, {"dir/b.txt", "B"}});
  seed("team/roots", 0x52, built.revision, {built});
  struct Row {
    std::vector<std::string> roots;
    std::string message;
  };
  int n = 0;
  for (const Row& row : {Row{{"a.txt", "missing.txt"}, "Root file not found: missing.txt"},
                         Row{{"../a.txt"}, "Invalid path: ../a.txt"}, Row{{"dir"}, ""}}) {
    SCOPED_TRACE(row.message);
    const fs::path dest = target.path() / ("copy" + std::to_string(++n));
    VornRepositoryCloneArgs args;
    args.repository_url = remote.address() + "/team/roots";
    args.root_files = row.roots;
    Events events;
    const std::string failed = clone_here(dest, args, &events);
    if (row.message.empty()) {
      // A folder as a root is not written; the clone succeeds with nothing below it.
      EXPECT_EQ(failed, "");
      EXPECT_TRUE(files_of(dest).empty());
      continue;
    }
    EXPECT_NE(failed.find(row.message), std::string::npos) << failed;
    EXPECT_TRUE(files_of(dest).empty());
    EXPECT_EQ(count_of(events, "dependencyResolveBegin"), 1u);
    EXPECT_EQ(count_of(events, "dependencyResolveEnd"), 0u);
    EXPECT_TRUE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
  }
}

TEST_F(RepositoryCloneRemote, ADependencyOnANodeTheStateLacksIsPassedOver) {
  Built built =
      build_revision({{"bad.txt", "bad"}, {"lib/b.txt", "B"}}, {}, 1, {}, {},
                     [&](const rev::RevisionState& state) {
                       auto bad = rev::resolve_state_path("bad.txt", state, *builder());
                       auto b = rev::resolve_state_path("lib/b.txt", state, *builder());
                       ASSERT_TRUE(bad && b);
                       auto set = rev::test::set_file_dependencies(
                           state, *builder(), bad->node, {{99'999, {"art"}}, {b->node, {"art"}}});
                       ASSERT_TRUE(set) << set.error();
                     });
  seed("team/dangling", 0x58, built.revision, {built});
  VornRepositoryCloneArgs args;
  args.repository_url = remote.address() + "/team/dangling";
  args.root_files = {"bad.txt"};
  Events events;
  ASSERT_EQ(clone_here(target.path() / "copy", args, &events), "");
  EXPECT_EQ(files_of(target.path() / "copy"),
            (std::map<std::string, std::string>{{"bad.txt", "bad"}, {"lib/b.txt", "B"}}));
  EXPECT_EQ(count_of(events, "dependencyResolveItem"), 1u);
}

TEST_F(RepositoryCloneRemote, ARootFileCloneTakesOverWhatAnInterruptedOneLeft) {
  Built built = build_revision({{"lib/a.txt", "A"}, {"lib/b.txt", "B"}},
                               {{"lib/a.txt", {{"lib/b.txt", {}}}}});
  seed("team/resume", 0x57, built.revision, {built});
  const fs::path dest = target.path() / "copy";
  fs::create_directories(dest / "lib");
  std::ofstream(dest / ".vorn-clone-incomplete");
  std::ofstream(dest / "lib" / "a.txt.~vorntemp") << "half";
  VornRepositoryCloneArgs args;
  args.repository_url = remote.address() + "/team/resume";
  args.root_files = {"lib/a.txt"};
  ASSERT_EQ(clone_here(dest, args), "");
  EXPECT_EQ(files_of(dest),
            (std::map<std::string, std::string>{{"lib/a.txt", "A"}, {"lib/b.txt", "B"}}));
  EXPECT_TRUE(testing_support::leftover_temporaries(dest).empty());
  EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
}

TEST_F(RepositoryCloneRemote, ALayerMovesTheMainRevisionToTheOneItsMetadataMatches) {
  Built one = build_revision({{"v.txt", "one"}}, {}, 1, {}, "1");
  Built two = build_revision({{"v.txt", "two"}}, {}, 2, one.revision, "2");
  seed("team/main", 0x53, two.revision, {one, two});
  Built layer_one = build_revision({{"layer.txt", "L1"}}, {}, 1, {}, "1");
  Built layer_three = build_revision({{"layer.txt", "L3"}}, {}, 2, layer_one.revision, "3");
  seed("team/layer", 0x54, layer_three.revision, {layer_one, layer_three});

  struct Row {
    const char* name;
    std::string layer;
    std::string metadata;
    bool nearest = false;
    std::string failure;  // empty: succeeds
    es::Hash revision;
  };
  const std::vector<Row> rows = {
      {"matched through an older main revision", "team/layer", "build", true, "", one.revision},
      {"no metadata: the branch's latest", "team/layer", "", false, "", two.revision},
      {"no layer revision holds the main one's value",
       "team/layer",
       "build",
       false,
       "Unable to find a matching revision for layer",
       {}},
      {"an unknown layer repository",
       "team/nosuch",
       "build",
       true,
       "Failed to resolve given layer repository",
       {}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dest = target.path() / ("copy" + std::to_string(++n));
    VornRepositoryCloneArgs args;
    args.repository_url = remote.address() + "/team/main";
    args.layer = row.layer;
    args.layer_metadata = row.metadata;
    Events events;
    const std::string failed = clone_here(dest, args, &events, row.nearest);
    if (!row.failure.empty()) {
      EXPECT_NE(failed.find(row.failure), std::string::npos) << failed;
      EXPECT_TRUE(files_of(dest).empty());
      EXPECT_EQ(count_of(events, "repositoryCloneBegin"), 0u);
      continue;
    }
    ASSERT_EQ(failed, "");
    EXPECT_EQ(files_of(dest), (std::map<std::string, std::string>{
                                  {"v.txt", row.revision == one.revision ? "one" : "two"}}));
    EXPECT_EQ(head_of(dest), row.revision);
    for (const auto& [name, payload] : events) {
      if (name == "repositoryCloneBegin") {
        EXPECT_EQ(payload["revision"], facilities::text::hex_encode(row.revision.bytes));
      }
    }
  }
}

TEST_F(RepositoryCloneRemote, AFolderThatHoldsItselfFailsTheCloneAndStaysInside) {
  Built built =
      build_revision({{"a/x.txt", "x"}}, {}, 1, {}, {}, [&](const rev::RevisionState& state) {
        auto found = rev::resolve_state_path("a", state, *builder());
        ASSERT_TRUE(found);
        const std::uint32_t a = found->node;
        auto block = rev::ensure_state_block_loaded(state, *builder(), rev::node_block_index(a));
        ASSERT_TRUE(block);
        auto guard = (*block)->write();
        rev::StateNode& node = guard->image->nodes[rev::node_slot(a)];
        node.child = a;  // "a" lists itself as its only child
        node.parent = a;
        guard->mark_modified();
      });
  seed("team/loop", 0x56, built.revision, {built});
  const fs::path outside = target.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "canary.txt") << "canary";
  VornRepositoryCloneArgs args;
  args.repository_url = remote.address() + "/team/loop";
  const std::string failed = clone_here(outside / "copy", args);
  EXPECT_NE(failed.find("Invalid node hierarchy in clone walk"), std::string::npos) << failed;
  EXPECT_TRUE(files_of(outside / "copy").empty());
  EXPECT_EQ(beside_the_copy(outside),
            (std::map<std::string, std::string>{{"canary.txt", "canary"}}));
}

rev::test::StateRow link_row(const std::string& path, std::uint8_t id_byte, const es::Hash& state) {
  rev::test::StateRow row;
  row.path = path;
  row.kind = rev::test::RowKind::Link;
  row.link_repository.fill(id_byte);
  row.link_state = state;
  return row;
}

// A link mounts another repository of the remote below its folder; a linked repository the
// call cannot connect to is left out, folder and all, and the clone succeeds; a linked state
// the remote does not hold fails the clone.
TEST_F(RepositoryCloneRemote, LinksBringTheirLinkedTreesAndAnUnreachableOneIsLeftOut) {
  Built linked = build_revision({{"lib.txt", "L"}, {"sub/x.txt", "X"}});
  seed("team/linked", 0x71, linked.revision, {linked});
  Built main = build_revision(
      {{"a.txt", "A"}}, {}, 1, {}, {}, {},
      {link_row("libs/b", 0x71, linked.revision), link_row("libs/c", 0x71, linked.revision),
       link_row("libs/gone", 0x77, linked.revision)});
  seed("team/withlinks", 0x70, main.revision, {main});
  es::Hash missing;
  missing.bytes.fill(0x4d);
  Built dangling =
      build_revision({{"a.txt", "A"}}, {}, 1, {}, {}, {}, {link_row("libs/b", 0x71, missing)});
  seed("team/dangling-link", 0x72, dangling.revision, {dangling});
  // The real transport, except that repository 77.. cannot be reached.
  rev::RemoteConnector connector = rev::transport_remote_connector();
  connector.connect_same_remote = [base = connector.connect_same_remote](
                                      const std::shared_ptr<rev::RemoteConnection>& connection,
                                      const rev::RepositoryId& id) -> rev::ConnectionResult {
    rev::RepositoryId unreachable{};
    unreachable.fill(0x77);
    if (id == unreachable) {
      return std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
    }
    return base(connection, id);
  };
  rev::set_remote_connector(connector);

  VornRepositoryCloneArgs args;
  args.repository_url = remote.address() + "/team/withlinks";
  const fs::path dest = target.path() / "copy";
  Events events;
  ASSERT_EQ(clone_here(dest, args, &events), "");
  EXPECT_EQ(files_of(dest), (std::map<std::string, std::string>{{"a.txt", "A"},
                                                                {"libs/b/lib.txt", "L"},
                                                                {"libs/b/sub/x.txt", "X"},
                                                                {"libs/c/lib.txt", "L"},
                                                                {"libs/c/sub/x.txt", "X"}}));
  EXPECT_FALSE(fs::exists(dest / "libs" / "gone"));
  EXPECT_EQ(head_of(dest), main.revision);
  // The linked files count in the clone's totals.
  ASSERT_EQ(count_of(events, "repositoryCloneEnd"), 1u);
  for (const auto& [name, payload] : events) {
    if (name != "repositoryCloneEnd") continue;
    EXPECT_EQ(payload["count"]["fileCount"], 5);
    EXPECT_EQ(payload["count"]["fileComplete"], 5);
  }

  args.repository_url = remote.address() + "/team/dangling-link";
  const std::string failed = clone_here(target.path() / "other", args);
  EXPECT_NE(failed.find("Failed to load revision state"), std::string::npos) << failed;
  EXPECT_FALSE(fs::exists(target.path() / "other" / "libs" / "b"));
  rev::set_remote_connector(rev::transport_remote_connector());
}

// A state whose link pins that very state can only be served under an address it does not
// hash to (its own hash is part of it): the clone reads the linked state, refuses it, and
// fails without following the cycle; nothing lands outside.
TEST_F(RepositoryCloneRemote, AStateThatLinksToItselfFailsTheCloneAndStaysInside) {
  es::Hash pinned;
  pinned.bytes.fill(0x5c);
  Built looped =
      build_revision({{"f.txt", "F"}}, {}, 1, {}, {}, {}, {link_row("loop", 0x73, pinned)});
  seed("team/cycle", 0x73, looped.revision, {looped});
  LoopbackRemote::Id id{};
  id.fill(0x73);
  storage_fakes::Partition partition;
  std::copy(id.begin(), id.end(), partition.bytes.begin());
  auto state = remote.store().entry(partition, rev::state_content_address(looped.revision));
  ASSERT_TRUE(state);
  remote.store().insert(partition, rev::state_content_address(pinned), state->header,
                        state->payload);

  const fs::path outside = target.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "canary.txt") << "canary";
  VornRepositoryCloneArgs args;
  args.repository_url = remote.address() + "/team/cycle";
  const std::string failed = clone_here(outside / "copy", args);
  EXPECT_NE(failed.find("Failed to load revision state"), std::string::npos) << failed;
  EXPECT_FALSE(fs::exists(outside / "copy" / "loop" / "loop"));
  EXPECT_EQ(beside_the_copy(outside),
            (std::map<std::string, std::string>{{"canary.txt", "canary"}}));
  EXPECT_TRUE(fs::exists(outside / "copy" / ".vorn" / rev::kCloneIncompleteMarker));
}

// The repository's metadata names its default branch, whatever it is called: a repository
// whose default branch is "trunk" (and that has no "main") clones trunk's latest, in a copy
// whose current branch is trunk.
TEST_F(RepositoryCloneRemote, TheDefaultBranchTheRepositoryNamesIsTheOneCloned) {
  Built trunk = build_revision({{"t.txt", "trunk"}});
  LoopbackRemote::Id id{};
  id.fill(0x5c);
  const rev::RepositoryId trunk_id = rev::default_branch_id("trunk");
  ASSERT_TRUE(remote.seed_from(*builder()->immutable_store, builder()->partition(), trunk.addresses,
                               id, "team/trunk", trunk_id, "trunk", trunk.revision));
  VornRepositoryCloneArgs args;
  args.repository_url = remote.address() + "/team/trunk";
  const fs::path dest = target.path() / "copy";
  Events events;
  ASSERT_EQ(clone_here(dest, args, &events), "");
  EXPECT_EQ(files_of(dest), (std::map<std::string, std::string>{{"t.txt", "trunk"}}));
  rev::RepositoryId branch{};
  EXPECT_EQ(head_of(dest, &branch), trunk.revision);
  EXPECT_EQ(branch, trunk_id);
  for (const auto& [name, payload] : events) {
    if (name == "repositoryCloneBegin") {
      EXPECT_EQ(payload["branch"], "trunk");
    }
  }
}

using testing_support::RefusingPort;

// The working tree's operations, except that beginning one or finishing it fails as a disk
// that refuses a write would.
struct RefusingProvider : rev::FilesystemProvider {
  bool refuse_begin = false;
  bool refuse_finish = false;
  struct Operation : rev::FilesystemOperation {
    bool refuse;
    Operation(std::shared_ptr<rev::FilesystemProvider> source, rev::SharedRepository repository,
              bool r)
        : FilesystemOperation(std::move(source), std::move(repository)), refuse(r) {}
    rev::FsResult<void> finish_own() override {
      if (!refuse) return {};
      return std::unexpected(rev::filesystem_error(io::IoError::from_errno(EIO)));
    }
  };
  rev::FsResult<std::shared_ptr<rev::FilesystemOperation>> begin_operation(
      const rev::SharedRepository& repository) override {
    if (refuse_begin) {
      return std::unexpected(rev::filesystem_error(io::IoError::from_errno(ENOSPC)));
    }
    return std::make_shared<Operation>(shared_from_this(), repository, refuse_finish);
  }
};

// Each way the clone itself can fail, row by row: the failure names its step, the call
// reports it as a failure, nothing lies under a final name half written, a copy that got a
// repository folder does not open, and a clone into the same folder afterwards completes.
TEST_F(RepositoryCloneRemote, EachFailingStepNamesItselfAndLeavesAFolderThatClonesAgain) {
  using Files = std::map<std::string, std::string>;
  const Files good_files{{"a.txt", "A"}, {"d/b.txt", "B"}};
  Built good = build_revision(good_files);
  seed("team/good", 0x57, good.revision, {good});
  // Revisions whose metadata names no branch: none at all, a record without "branch", and a
  // record the remote does not hold.
  const Files other{{"other.txt", "O"}};
  Built bare = build_revision(other, {}, 1);
  Built unbranched = build_revision(other, {}, 2, {}, "nightly");
  Built lost = build_revision(other, {}, 3, {}, "lost");
  std::erase(lost.addresses, es::Address{lost.metadata, {}});
  ASSERT_NE(lost.metadata, es::Hash{});
  seed("team/odd", 0x58, bare.revision, {bare, unbranched, lost});
  // Repositories whose server record names no metadata, or a record the server lacks.
  seed("team/unrecorded", 0x5a, good.revision, {good});
  seed("team/unread", 0x5b, good.revision, {good});
  LoopbackRemote::Id id{};
  id.fill(0x5a);
  ASSERT_TRUE(remote.set_repository_metadata(id, es::Hash{}));
  id.fill(0x5b);
  es::Hash unheld;
  unheld.bytes.fill(0x4e);
  ASSERT_TRUE(remote.set_repository_metadata(id, unheld));
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  const std::string dead = "grpc://127.0.0.1:" + std::to_string(refusing.port);

  auto provider = std::make_shared<RefusingProvider>();
  struct Row {
    const char* name;
    std::string url;
    std::optional<es::Hash> revision;
    std::function<void()> arrange;
    std::string message;  // the failure's own message
    bool repository_folder;
    bool begun;                 // the clone got as far as its begin event
    std::string conflict = {};  // a file already at a.txt that the checkout refuses
  };
  const std::vector<Row> rows = {
      {"a remote nothing listens on", dead + "/team/good", std::nullopt, [] {},
       "Failed to connect to remote " + dead, false, false},
      {"a repository without metadata", remote.address() + "/team/unrecorded", std::nullopt, [] {},
       "Repository not found", true, false},
      {"a repository whose metadata the remote lacks", remote.address() + "/team/unread",
       std::nullopt, [] {}, "Repository not found", true, false},
      {"a revision without metadata", remote.address() + "/team/odd", bare.revision, [] {},
       "Failed to load revision metadata", true, false},
      {"a revision whose metadata has no branch", remote.address() + "/team/odd",
       unbranched.revision, [] {}, "Failed to load revision metadata", true, false},
      {"a revision whose metadata the remote lacks", remote.address() + "/team/odd", lost.revision,
       [] {}, "Failed to load revision metadata", true, false},
      {"a file operation that cannot start", remote.address() + "/team/good", std::nullopt,
       [&] { provider->refuse_begin = true; }, "Starting clone file operation", true, true},
      {"a file operation that cannot finish", remote.address() + "/team/good", std::nullopt,
       [&] { provider->refuse_finish = true; }, "Finishing operation", true, true},
      // The finishing error comes before the checkout's.
      {"a checkout and its finishing that both fail", remote.address() + "/team/good", std::nullopt,
       [&] { provider->refuse_finish = true; }, "Finishing operation", true, true, "mine"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dest = target.path() / ("copy" + std::to_string(++n));
    if (!row.conflict.empty()) {
      fs::create_directories(dest);
      std::ofstream(dest / "a.txt") << row.conflict;
    }
    provider->refuse_begin = provider->refuse_finish = false;
    row.arrange();
    rev::set_filesystem_provider(provider);
    VornRepositoryCloneArgs args;
    args.repository_url = row.url;
    if (row.revision) args.revision = facilities::text::hex_encode(row.revision->bytes);
    Events events;
    const CallStatus status = [&] {
      auto ctx = std::make_shared<rev::ExecutionContext>();
      ctx->globals.repository_path = dest.string();
      ctx->globals.working_directory = dest.parent_path().string();
      ctx->working_folder = dest;
      ctx->emit = [&events](std::string_view name, std::string_view payload) {
        static std::mutex mu;
        std::lock_guard l(mu);
        events.emplace_back(std::string(name), nlohmann::json::parse(payload));
      };
      return rev::with_execution_context(ctx, [&] { return repository_clone(std::move(args)); });
    }();
    rev::set_filesystem_provider(nullptr);
    EXPECT_NE(status.code, 0u);
    // The clone's own message is the outermost one; the cause stays below it.
    std::string outermost = status.message.value_or("");
    std::string text = outermost;
    for (const auto& at : status.trace) {
      if (!at.message.value_or("").empty()) outermost = *at.message;
      text += " / " + at.message.value_or("");
    }
    EXPECT_EQ(outermost, row.message) << text;
    EXPECT_EQ(count_of(events, "repositoryCloneBegin"), row.begun ? 1u : 0u);
    // A clone that began ends with its end event, whatever came after the checkout.
    EXPECT_EQ(count_of(events, "repositoryCloneEnd"),
              row.begun && row.message == "Finishing operation" ? 1u : 0u);
    EXPECT_TRUE(testing_support::leftover_temporaries(dest).empty());
    EXPECT_EQ(fs::exists(dest / ".vorn"), row.repository_folder);
    if (row.repository_folder) {
      EXPECT_TRUE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
      in_call(dest, true, [&] {
        auto opened = rev::open_repository_instance(std::nullopt, dest, rev::OpenAccess::Read);
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().to_string().find("clone did not complete; clone again"),
                  std::string::npos);
      });
    }
    // What the checkout wrote is whole under its final names.
    for (const auto& [path, bytes] : fs::exists(dest) ? files_of(dest) : Files{}) {
      if (path == "a.txt" && !row.conflict.empty()) {
        EXPECT_EQ(bytes, row.conflict);
      } else {
        EXPECT_EQ(good_files.count(path) ? good_files.at(path) : "(not in the tree)", bytes)
            << path;
      }
    }

    if (!row.conflict.empty()) fs::remove(dest / "a.txt");
    VornRepositoryCloneArgs again;
    again.repository_url = remote.address() + "/team/good";
    ASSERT_EQ(clone_here(dest, again), "");
    EXPECT_EQ(files_of(dest), good_files);
    EXPECT_EQ(head_of(dest), good.revision);
    EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
    EXPECT_FALSE(fs::exists(dest / ".vorn-clone-incomplete"));
  }
}

// The same remote as a "vorn://" address: the services over gRPC, the fragments over the QUIC
// storage protocol, both on the loopback remote's one store.
struct RepositoryCloneOverQuic : RepositoryCloneRemote {
  std::unique_ptr<quic_test_server::QuicTestServer> quic;
  void SetUp() override {
    RepositoryCloneRemote::SetUp();
    quic = quic_test_server::serve_store(remote.shared_store());
    remote.set_storage_url(quic->url());
    const std::string grpc = remote.address();
    url = "vorn" + grpc.substr(grpc.find("://")) + "/team/project";
  }
  void TearDown() override {
    RepositoryCloneRemote::TearDown();
    quic.reset();
    ::unsetenv("SSL_CERT_FILE");
  }
};

TEST_F(RepositoryCloneOverQuic, APushedTreeClonesOverQuicInAnotherProcess) {
  commit_and_push(sample_tree(40));
  const std::size_t pushed = quic->received().size();
  EXPECT_GT(pushed, 0u);
  const fs::path dest = target.path() / "copy";
  ASSERT_EQ(clone_in_child(dest), "");
  EXPECT_EQ(testing_support::tree_contents(dest), testing_support::tree_contents(source.path()));
  EXPECT_EQ(head_of(dest), head_of(source.path()));
  // The clone's fragments came over QUIC, none over gRPC's storage service.
  EXPECT_GT(quic->received().size(), pushed);
  EXPECT_EQ(remote.server().calls(LoopbackRemote::kStorage + "Get").size(), 0u);
  EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));
}

// Over vorn:// every storage session starts on the storage server: one that refuses the
// session of one linked repository (NotAuthorized) leaves that link out, folder and all, and
// the clone succeeds with the other link's files and says why it left the link out; a link
// sync's tree writer over the same state does the same.
TEST_F(RepositoryCloneOverQuic, ALinkWhoseStorageSessionIsRefusedIsLeftOut) {
  Built linked = build_revision({{"lib.txt", "L"}, {"sub/x.txt", "X"}});
  seed("team/linked", 0x71, linked.revision, {linked});
  Built closed = build_revision({{"secret.txt", "S"}});
  seed("team/closed", 0x74, closed.revision, {closed});
  Built main = build_revision({{"a.txt", "A"}}, {}, 1, {}, {}, {},
                              {link_row("libs/open", 0x71, linked.revision),
                               link_row("libs/closed", 0x74, closed.revision)});
  seed("team/withlinks", 0x70, main.revision, {main});
  std::array<std::uint8_t, 16> refused{};
  refused.fill(0x74);
  auto refusals = std::make_shared<std::atomic<int>>(0);
  quic->set_script([refused, refusals](const quic_test_server::ReceivedCommand& c)
                       -> std::optional<quic_test_server::Scripted> {
    // A session start: command 0, selector 0, then the 16-byte repository id.
    const bool start = c.header.cmd == 0 && c.payload.size() >= 17 && c.payload[0] == 0;
    if (!start || !std::equal(refused.begin(), refused.end(), c.payload.begin() + 1)) {
      return std::nullopt;
    }
    refusals->fetch_add(1);
    quic_test_server::Scripted no;
    no.action = quic_test_server::Scripted::Action::Status;
    no.status = 2;  // not authorized
    return no;
  });

  testing_support::LogCapture logs;
  VornRepositoryCloneArgs args;
  const std::string grpc = remote.address();
  args.repository_url = "vorn" + grpc.substr(grpc.find("://")) + "/team/withlinks";
  const fs::path dest = target.path() / "copy";
  ASSERT_EQ(clone_here(dest, args), "");
  EXPECT_EQ(files_of(dest),
            (std::map<std::string, std::string>{
                {"a.txt", "A"}, {"libs/open/lib.txt", "L"}, {"libs/open/sub/x.txt", "X"}}));
  EXPECT_FALSE(fs::exists(dest / "libs" / "closed"));
  EXPECT_GE(refusals->load(), 1);
  EXPECT_EQ(logs.count("Failed connecting to link remote storage, assume no access rights"), 1u);
  EXPECT_EQ(logs.count("Pull state " + facilities::text::hex_encode(main.revision.bytes)), 1u);
  EXPECT_EQ(head_of(dest), main.revision);
  EXPECT_FALSE(fs::exists(dest / ".vorn" / rev::kCloneIncompleteMarker));

  // The tree writer of a link sync meets the same links: it too leaves the refused one out.
  in_call(dest, false, [&] {
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(dest), dest,
                                                    rev::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto state = rev::read_state_data(rev::state_content_address(main.revision), **repository);
    ASSERT_TRUE(state) << state.error().to_string();
    auto operation = rev::filesystem_provider_for(**repository)->begin_operation(*repository);
    ASSERT_TRUE(operation);
    rev::LinkTreeRequest request;
    request.folder = dest / "again";
    request.path = rev::SharedPath::from_str("again");
    request.linked = *repository;
    request.state = *state;
    request.operation = *operation;
    auto written = rev::realize_link_tree(request);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_TRUE((*operation)->apply_fs_operations());
  });
  EXPECT_EQ(files_of(dest / "again"),
            (std::map<std::string, std::string>{
                {"a.txt", "A"}, {"libs/open/lib.txt", "L"}, {"libs/open/sub/x.txt", "X"}}));
  EXPECT_FALSE(fs::exists(dest / "again" / "libs" / "closed"));
  EXPECT_EQ(logs.count("Failed connecting to link remote storage, assume no access rights"), 2u);
}

// A clone under an open-file limit of 256 (soft and hard, as `ulimit -n 256` leaves a shell):
// the tree touches every index group of the store, yet the clone keeps its descriptors within
// the limit and the copy equals the tree.
TEST_F(RepositoryCloneRemote, ATreeOverEveryIndexGroupClonesUnderAnOpenFileLimitOf256) {
  constexpr std::size_t kFiles = 1500;
  constexpr std::size_t kSize = 64 * 1024;
  std::map<std::string, std::string> files;
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string content(kSize, '\0');
    for (char& c : content) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    files["d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".bin"] = std::move(content);
  }
  Built built = build_revision(files);
  seed("team/limited", 0x56, built.revision, {built});
  const fs::path dest = target.path() / "copy";
  fp::Command cmd = child(dest);
  cmd.set_env("QM_CLONE_CHILD_URL", remote.address() + "/team/limited");
  cmd.set_env("QM_CLONE_CHILD_NOFILE", "256");
  auto run = fp::run(cmd);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->out << run->err;
  EXPECT_EQ(files_of(dest), files);
  EXPECT_EQ(head_of(dest), built.revision);
  const std::size_t at = run->out.find("peak_descriptors ");
  ASSERT_NE(at, std::string::npos) << run->out;
  const std::size_t peak = std::stoull(run->out.substr(at + 17));
  RecordProperty("clone_peak_descriptors", std::to_string(peak));
  EXPECT_LE(peak, 256u) << run->out;
}

// A folder 100,000 files wide, served as built: the clone writes it whole in another process
// whose peak resident size stays far below what holding the folder's files at once would take.
struct LongRepositoryCloneRemote : RepositoryCloneRemote {};

TEST_F(LongRepositoryCloneRemote, AHundredThousandWideFolderClonesWithBoundedMemory) {
  constexpr std::size_t kWide = 100'000;
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < kWide; ++i) files["wide/f" + std::to_string(i)] = "w";
  Built built = build_revision(files);
  seed("team/wide", 0x55, built.revision, {built});
  const fs::path outside = target.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "canary.txt") << "canary";

  const fs::path dest = outside / "copy";
  fp::Command cmd = child(dest);
  cmd.set_env("QM_CLONE_CHILD_URL", remote.address() + "/team/wide");
  auto run = fp::run(cmd);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->out << run->err;
  std::size_t written = 0;
  for (const auto& entry : fs::directory_iterator(dest / "wide")) {
    written += entry.is_regular_file() && entry.file_size() == 1;
  }
  EXPECT_EQ(written, kWide);
  EXPECT_EQ(testing_support::tree_contents(outside).count("canary.txt"), 1u);
  EXPECT_EQ(head_of(dest), built.revision);
  const std::size_t at = run->out.find("peak_rss_kib ");
  ASSERT_NE(at, std::string::npos) << run->out;
  const std::uint64_t peak_kib = std::stoull(run->out.substr(at + 13));
  RecordProperty("clone_peak_rss_kib", std::to_string(peak_kib));
  EXPECT_LT(peak_kib, 512u * 1024u) << "peak resident size of the clone";
}

}  // namespace
}  // namespace vorn
