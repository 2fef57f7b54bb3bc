// The branch push end to end against the stateful loopback remote: a repository commits an art
// tree, pushes it, branches, edits, pushes again; a fresh repository in a new process (new
// folder, empty stores, the same id and remote) reads back every fragment of every pushed
// revision through the production storage client, and every file through the remote fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "event_decode_check.hpp"
#include "facilities/process/child.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "quic_test_server/server.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/refusing_port.hpp"
#include "testing/silent_server.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/push/branch_push.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/file_write.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision/v1/revision.pb.h"
#include "vorn/revision_commit.hpp"
#include "working_copy_calls.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace fp = facilities::process;
namespace rev = vorn::revision;
namespace es = vorn::error_set;
using facilities::text::hex_encode;
using vorn::testing::LoopbackRemote;

constexpr const char* kRepositoryId = "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c";
constexpr const char* kChildMode = "QM_PUSH_CHILD";

// The shared tool that makes the art tree: in "shared" beside the source tree's checkout.
fs::path art_tree_tool() {
  return (fs::path(QM_TEST_DATA_DIR) / ".." / ".." / ".." / ".." / ".." / "shared" / "tools" /
          "art-tree")
      .lexically_normal();
}

void run_art_tree(const fs::path& dir, const std::vector<std::string>& args) {
  fp::Command cmd("/usr/bin/python3");
  cmd.arg(art_tree_tool().string());
  cmd.arg(dir.string());
  for (const auto& a : args) cmd.arg(a);
  auto run = fp::run(cmd);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
}

using test::current_head;
using test::Head;
using test::in_call;
using test::read_file;

void create_repository(const fs::path& worktree, const std::string& url) {
  test::create_repository(worktree, url, kRepositoryId);
}

void stage_and_commit(const fs::path& worktree, const std::string& message,
                      std::vector<std::string> paths = {"textures", "meshes", "scenes"}) {
  test::stage_and_commit(worktree, message, std::move(paths));
}

rev::RepositoryId repository_id() {
  rev::RepositoryId id{};
  auto bytes = facilities::text::hex_decode(kRepositoryId);
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// Makes branch `name` at the current revision and switches the working copy to it (the files
// stay as they are).
void create_and_switch(const fs::path& worktree, const std::string& name) {
  const CallStatus made = in_call(worktree, true, [&] {
    return branch::create(VornBranchCreateArgs{name, "", ""});
  });
  ASSERT_EQ(made.code, 0u) << made.message.value_or("");
  in_call(worktree, true, [&] {
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(worktree),
                                                    worktree, rev::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    rev::BranchSwitchArgs args;
    args.branch = name;
    args.bare = true;
    auto switched = rev::switch_branch(*repository, args);
    ASSERT_TRUE(switched) << switched.error().to_string();
    ASSERT_TRUE(rev::flush_call_stores(**repository, false));
  });
}

// The check child: a fresh repository of the same id and remote reads every fragment of each
// revision named in QM_PUSH_REVISIONS through the storage client and compares it with the
// pusher's copy (QM_PUSH_PUSHER), then writes every file of the last revision through the
// remote fill and compares it with the pusher's working tree. Prints "fragments N", "bad ..."
// and "files N" lines.
void check_child() {
  start_library();
  const fs::path fresh = std::getenv("QM_PUSH_FRESH");
  const fs::path pusher = std::getenv("QM_PUSH_PUSHER");
  std::vector<es::Hash> revisions;
  {
    std::istringstream in(std::getenv("QM_PUSH_REVISIONS"));
    for (std::string hex; in >> hex;) revisions.push_back(*es::parse_hash_hex(hex));
  }
  create_repository(fresh, std::getenv("QM_PUSH_URL"));
  std::size_t fragments = 0, bad = 0;
  in_call(fresh, false, [&] {
    auto repository = rev::open_repository_instance(std::nullopt, fresh, rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto source = rev::open_repository_instance(std::nullopt, pusher, rev::OpenAccess::Read);
    ASSERT_TRUE(source) << source.error().to_string();
    auto connection = (*repository)->connection->connection();
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto sessions =
        rev::start_connection_storage_sessions(**connection, "check", (*repository)->repository_id);
    ASSERT_TRUE(sessions) << sessions.error().to_string();
    std::set<std::array<std::uint8_t, 48>> seen;
    for (const es::Hash& revision : revisions) {
      // The fresh repository reads the state through the remote; the list of what the
      // revision needs comes from the pusher's copy, whose current branch is the pushed one
      // (the fresh repository's own branch record was never pushed).
      ASSERT_TRUE(rev::read_state_data(es::Address{revision, {}}, **repository));
      auto state = rev::read_state_data(es::Address{revision, {}}, **source);
      ASSERT_TRUE(state) << state.error().to_string();
      auto all = rev::collect_state_fragments(*source, rev::new_empty_state(), *state, false);
      ASSERT_TRUE(all) << all.error().to_string();
      for (const es::Address& address : *all) {
        std::array<std::uint8_t, 48> key;
        std::copy(address.hash.bytes.begin(), address.hash.bytes.end(), key.begin());
        std::copy(address.context.bytes.begin(), address.context.bytes.end(), key.begin() + 32);
        if (storage::is_zero_hash(address.hash) || !seen.insert(key).second) continue;
        ++fragments;
        auto session = (*sessions)->pick();
        auto got = session->endpoint->get(session->session_id, address);
        if (!got) {
          ++bad;
          std::printf("bad missing %s %s\n", es::address_to_text(address).c_str(),
                      got.error().to_string().c_str());
          continue;
        }
        auto hash = storage::hash_fragment(got->header, got->payload.span());
        auto mine = (*source)->immutable_store->get((*source)->partition(), address);
        if (!hash || !(*hash == address.hash) || !mine || !mine->payload ||
            mine->payload->view() != got->payload.view()) {
          ++bad;
          std::printf("bad content %s\n", es::address_to_text(address).c_str());
        }
      }
    }
  });
  std::printf("fragments %zu\nbad %zu\n", fragments, bad);
  std::size_t files = 0, unequal = 0;
  testing_support::TempDir out("push-check-out");
  for (const auto& entry : fs::recursive_directory_iterator(pusher)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), pusher).generic_string();
    if (relative.starts_with(".vorn") || relative.starts_with(".hvc")) continue;
    const fs::path target = out.path() / std::to_string(files);
    VornFileWriteArgs args;
    args.path = relative;
    args.revision = hex_encode(revisions.back().bytes);
    args.output = target.string();
    const CallStatus wrote = in_call(fresh, false, [&] { return file::write(args); });
    ++files;
    if (wrote.code != 0 || read_file(target) != read_file(entry.path())) {
      ++unequal;
      std::printf("unequal %s %s\n", relative.c_str(), wrote.message.value_or("").c_str());
    }
    fs::remove(target);
  }
  std::printf("files %zu\nunequal %zu\n", files, unequal);
  std::fflush(stdout);
}

TEST(BranchPushChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs as a child";
  check_child();
}

struct Checked {
  std::size_t fragments = 0, bad = 1, files = 0, unequal = 1;
  std::string out;
};

Checked check_in_fresh_repository(const fs::path& pusher, const std::string& url,
                                  const std::vector<es::Hash>& revisions) {
  testing_support::TempDir fresh("push-fresh");
  std::string list;
  for (const auto& r : revisions) list += hex_encode(r.bytes) + " ";
  const test::ChildRun run =
      test::run_test_child("BranchPushChild.Run", {{kChildMode, "check"},
                                                   {"QM_PUSH_FRESH", fresh.path().string()},
                                                   {"QM_PUSH_PUSHER", pusher.string()},
                                                   {"QM_PUSH_URL", url},
                                                   {"QM_PUSH_REVISIONS", list}});
  Checked c;
  c.out = run.out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](std::string_view key) { return std::stoul(line.substr(key.size())); };
    if (line.starts_with("fragments ")) c.fragments = value("fragments ");
    if (line.starts_with("bad "))
      c.bad = line.find(' ', 4) == std::string::npos ? value("bad ") : 1;
    if (line.starts_with("files ")) c.files = value("files ");
    if (line.starts_with("unequal ")) c.unequal = value("unequal ");
  }
  if (!run.passed) c.out += "\n(check child failed)";
  return c;
}

std::uint64_t put_bytes(const std::vector<LoopbackRemote::Write>& writes) {
  std::uint64_t n = 0;
  for (const auto& w : writes) n += w.bytes;
  return n;
}

class BranchPushCall : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Hundreds of megabytes through gRPC under the race detector outlast the test's time-out;
    // the fault tests below cover the same code paths with small trees.
    GTEST_SKIP() << "art-tree pushes are not run under ThreadSanitizer";
#endif
    if (!fs::exists(art_tree_tool())) GTEST_SKIP() << "no art-tree tool at " << art_tree_tool();
    start_library();
    (void)transport::take_registered_connections();
    url_ = remote_.address() + "/team/project";
  }
  void TearDown() override { (void)transport::take_registered_connections(); }

  // Events as (name, payload).
  using Events = std::vector<std::pair<std::string, std::string>>;
  CallStatus push(const std::string& branch, Events* events = nullptr) {
    auto mu = std::make_shared<std::mutex>();
    return in_call(
        work_.path(), false,
        [&] {
          return branch::push(VornBranchPushArgs{branch, 0});
        },
        [&](rev::ExecutionContext& ctx) {
          if (events)
            ctx.emit = [events, mu](std::string_view name, std::string_view payload) {
              std::lock_guard g(*mu);
              events->emplace_back(name, payload);
            };
        });
  }
  // The fragments the fragment stages of a push announced they would send (those to upload
  // and those the server copies).
  static std::uint64_t announced_fragments(const Events& events) {
    std::uint64_t n = 0;
    for (const auto& [name, payload] : events)
      if (name == "branchPushFragmentBegin")
        n += nlohmann::json::parse(payload).value("fragments", std::uint64_t{0});
    return n;
  }

  // `max_share`: the re-push after a 1% edit sends at most 1/max_share of the first push's
  // bytes (the fixed share of records weighs more in a small tree).
  void run_push_and_branch(int mib, std::uint64_t max_share) {
    create_repository(work_.path(), url_);
    run_art_tree(work_.path(), {std::to_string(mib)});
    stage_and_commit(work_.path(), "art");
    const Head main = current_head(work_.path());

    Events events;
    // Only the push's own writes count (the commit before it stores a few records there too).
    clear_puts();
    const CallStatus first = push("", &events);
    ASSERT_EQ(first.code, 0u) << first.message.value_or("");
    auto main_remote = remote_.branch(vorn::testing::partition_of(repository_id()), main.branch);
    ASSERT_TRUE(main_remote);
    EXPECT_EQ(main_remote->latest, main.revision);
    EXPECT_EQ(current_head(work_.path()).revision, main.revision);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "branchPush");
    // Every fragment the stage announced was stored once, and no other.
    EXPECT_EQ(stored_fragments(), announced_fragments(events));
    const std::uint64_t first_bytes = sent_put_bytes();
    EXPECT_GT(first_bytes, static_cast<std::uint64_t>(mib) << 19);  // at least half of it
    clear_puts();

    // Pushing again sends nothing.
    ASSERT_EQ(push("").code, 0u);
    EXPECT_EQ(sent_put_bytes(), 0u);

    create_and_switch(work_.path(), "feature");
    run_art_tree(work_.path(), {std::to_string(mib), "--mutate", "1"});
    stage_and_commit(work_.path(), "edit");
    const Head feature = current_head(work_.path());
    ASSERT_NE(feature.branch, main.branch);

    events.clear();
    clear_puts();
    const CallStatus second = push("feature", &events);
    ASSERT_EQ(second.code, 0u) << second.message.value_or("");
    EXPECT_GT(announced_fragments(events), 0u);
    EXPECT_EQ(stored_fragments(), announced_fragments(events));
    auto feature_remote =
        remote_.branch(vorn::testing::partition_of(repository_id()), feature.branch);
    ASSERT_TRUE(feature_remote);
    EXPECT_EQ(feature_remote->latest, feature.revision);
    ASSERT_FALSE(feature_remote->stack.empty());
    EXPECT_EQ(feature_remote->stack.front().second, main.revision);
    // Only what changed went out: a small part of the first push's bytes.
    const std::uint64_t second_bytes = sent_put_bytes();
    EXPECT_GT(second_bytes, 0u);
    EXPECT_LE(second_bytes * max_share, first_bytes) << second_bytes << " of " << first_bytes;

    const Checked checked =
        check_in_fresh_repository(work_.path(), url_, {main.revision, feature.revision});
    EXPECT_GT(checked.fragments, 0u) << checked.out;
    EXPECT_EQ(checked.bad, 0u) << checked.out;
    EXPECT_GT(checked.files, 2000u) << checked.out;
    EXPECT_EQ(checked.unequal, 0u) << checked.out;
  }

  // Payload bytes of the fragments put since the last clear_puts, over whichever transport
  // carries storage.
  std::uint64_t sent_put_bytes() {
    if (!quic_) return put_bytes(remote_.writes());
    std::uint64_t n = 0;
    const auto received = quic_->received();
    for (std::size_t i = quic_seen_; i < received.size(); ++i) {
      const auto& c = received[i];
      if (c.header.cmd == 2 && c.payload.size() >= 64) n += c.payload.size() - 64;
      if (c.header.cmd == 13 && c.payload.size() >= 96) n += c.payload.size() - 96;
    }
    return n;
  }
  // Puts and copies taken since the last clear_puts.
  std::uint64_t stored_fragments() {
    if (!quic_) return remote_.writes().size();
    std::uint64_t n = 0;
    const auto received = quic_->received();
    for (std::size_t i = quic_seen_; i < received.size(); ++i) {
      const auto cmd = received[i].header.cmd;
      n += cmd == 2 || cmd == 13 || cmd == 7;
    }
    return n;
  }
  void clear_puts() {
    remote_.clear_writes();
    if (quic_) quic_seen_ = quic_->received().size();
  }

  LoopbackRemote remote_;
  std::string url_;
  testing_support::TempDir work_{"push-work"};
  std::unique_ptr<quic_test_server::QuicTestServer> quic_;
  std::size_t quic_seen_ = 0;
};

TEST_F(BranchPushCall, ASmallArtTreePushedAndBranchedReadsBackFromAFreshRepository) {
  run_push_and_branch(8, 3);
}

// The second run: the same push with the remote's store served over QUIC (the environment
// names the QUIC server as storage; revisions stay on gRPC). The QUIC server refuses a put
// that does not hash to its address, as the gRPC one does.
class QuicBranchPushCall : public BranchPushCall {
 protected:
  void SetUp() override {
    BranchPushCall::SetUp();
    if (IsSkipped()) return;
    quic_ = quic_test_server::serve_store(remote_.shared_store());
    remote_.set_storage_url(quic_->url());
    const std::string grpc = remote_.address();
    url_ = "vorn" + grpc.substr(grpc.find("://")) + "/team/project";
  }
  void TearDown() override {
    BranchPushCall::TearDown();
    ::unsetenv("SSL_CERT_FILE");
  }
};

TEST_F(QuicBranchPushCall, ASmallArtTreePushedOverQuicReadsBackFromAFreshRepository) {
  run_push_and_branch(8, 3);
  ASSERT_TRUE(quic_);
  EXPECT_GT(quic_->sessions().size(), 0u);
  EXPECT_TRUE(remote_.writes().empty());  // no fragment went over gRPC
}

class LongBranchPushCall : public BranchPushCall {};

TEST_F(LongBranchPushCall, AnArtTreeOf256MiBPushedAndBranchedReadsBackFromAFreshRepository) {
  run_push_and_branch(256, 20);
}

class LongQuicBranchPushCall : public QuicBranchPushCall {};

TEST_F(LongQuicBranchPushCall, AnArtTreeOf256MiBPushedOverQuicReadsBackFromAFreshRepository) {
  run_push_and_branch(256, 20);
  EXPECT_TRUE(remote_.writes().empty());  // no fragment went over gRPC
}

// A few small files under "scenes", their bytes depending on `version`.
void write_small_tree(const fs::path& root, int version) {
  for (int i = 0; i < 6; ++i) {
    const fs::path path = root / "scenes" / ("s" + std::to_string(i) + ".txt");
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "version " << version << " file " << i << std::string(200 + i * 50, 'a' + i);
  }
}

struct Event {
  std::string name;
  std::string payload;
};

// The library started, a repository on the remote at `work` whose first commit holds what
// `write_tree` wrote under "scenes"; the remote's record of writes cleared. Its URL.
std::string start_on_remote(LoopbackRemote& remote, const fs::path& work,
                            const std::function<void()>& write_tree) {
  start_library();
  (void)transport::take_registered_connections();
  const std::string url = remote.address() + "/team/project";
  create_repository(work, url);
  write_tree();
  stage_and_commit(work, "one", {"scenes"});
  remote.clear_writes();
  return url;
}

class BranchPushFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = start_on_remote(remote_, work_.path(), [&] { write_small_tree(work_.path(), 1); });
    head_ = current_head(work_.path());
  }
  void TearDown() override { (void)transport::take_registered_connections(); }

  CallStatus push(const std::string& branch = "", bool fast_forward = false,
                  std::function<void(VornCallGlobals&)> set = {}) {
    events_.clear();
    return in_call(
        work_.path(), false,
        [&] {
          return branch::push(VornBranchPushArgs{branch, fast_forward});
        },
        [&](rev::ExecutionContext& ctx) {
          if (set) set(ctx.globals);
          ctx.emit = [this](std::string_view name, std::string_view payload) {
            std::lock_guard g(mu_);
            events_.push_back({std::string(name), std::string(payload)});
          };
        });
  }
  // One branch info call of `branch` (the current one when none; `remote_only` asks the
  // server alone); it succeeds and its last "branchInfo" event decodes. That event.
  nlohmann::json branch_info(std::optional<std::string> branch, bool remote_only = false) {
    events_.clear();
    const CallStatus status = in_call(
        work_.path(), false,
        [&] {
          return branch::info({branch, std::nullopt});
        },
        [&](rev::ExecutionContext& ctx) {
          if (remote_only) ctx.globals.remote = 1;
          ctx.emit = [this](std::string_view name, std::string_view payload) {
            std::lock_guard g(mu_);
            events_.push_back({std::string(name), std::string(payload)});
          };
        });
    EXPECT_EQ(status.code, 0u) << status.message.value_or("");
    std::lock_guard g(mu_);
    nlohmann::json last = nlohmann::json::object();
    for (const auto& e : events_) {
      if (e.name != "branchInfo") continue;
      EXPECT_EQ(testing_events::undecodable(e.name, e.payload), "");
      last = nlohmann::json::parse(e.payload);
    }
    return last;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard g(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const Event& e) { return e.name == name; });
  }
  storage::Partition partition() const { return vorn::testing::partition_of(repository_id()); }
  std::optional<LoopbackRemote::Branch> remote_branch() {
    return remote_.branch(partition(), head_.branch);
  }
  std::size_t calls(const std::string& method) {
    return remote_.server().calls(LoopbackRemote::kRevision + method).size();
  }

  LoopbackRemote remote_;
  std::string url_;
  testing_support::TempDir work_{"push-faults"};
  Head head_;
  std::mutex mu_;
  std::vector<Event> events_;
};

// A branch unknown here, and one only the server has, are refused alike.
TEST_F(BranchPushFaults, ABranchNotFoundLocallyIsRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(push().code, 0u);
  LoopbackRemote::Id elsewhere{};
  elsewhere.fill(0x3E);
  ASSERT_TRUE(remote_.seed_from(remote_.store(), partition(), {}, repository_id(), "team/project",
                                elsewhere, "elsewhere", head_.revision));
  remote_.clear_writes();
  const std::size_t before = calls("BranchCreate") + calls("BranchPush");
  for (const char* name : {"no-such-branch", "elsewhere"}) {
    SCOPED_TRACE(name);
    const CallStatus status = push(name);
    EXPECT_NE(status.code, 0u);
    EXPECT_EQ(status.message.value_or(""),
              "Unable to push a branch that does not exist in local repository");
    EXPECT_TRUE(remote_.writes().empty());
    EXPECT_EQ(calls("BranchCreate") + calls("BranchPush"), before);
  }
}

TEST_F(BranchPushFaults, ADryRunQueriesButSendsNothingAndWritesNothingLocally) {
  const CallStatus status = push("", false, [](VornCallGlobals& g) { g.dry_run = 1; });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  EXPECT_TRUE(remote_.writes().empty());
  EXPECT_EQ(calls("BranchCreate") + calls("BranchPush"), 0u);
  EXPECT_FALSE(remote_branch());
  EXPECT_EQ(count("branchPushBranchCreateBegin"), 1u);
  EXPECT_EQ(count("branchPushRevisionPushEnd"), 1u);
  EXPECT_EQ(count("branchPushFragmentBegin"), 1u);
  EXPECT_EQ(current_head(work_.path()).revision, head_.revision);
  // The real push afterwards still has everything to send.
  ASSERT_EQ(push().code, 0u);
  EXPECT_FALSE(remote_.writes().empty());
  EXPECT_EQ(remote_branch()->latest, head_.revision);
}

TEST_F(BranchPushFaults, ABranchTheServerForgotIsCreatedAgainOnce) {
  remote_.fail_next("BranchPush", grpc::StatusCode::NOT_FOUND, "no such branch");
  const CallStatus status = push();
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  EXPECT_EQ(count("branchPushBranchCreateBegin"), 2u);
  EXPECT_EQ(calls("BranchPush"), 2u);
  EXPECT_EQ(remote_branch()->latest, head_.revision);

  // NotFound twice: the second failure ends the push.
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  remote_.fail_next("BranchPush", grpc::StatusCode::NOT_FOUND, "no such branch", 2);
  const CallStatus twice = push();
  EXPECT_NE(twice.code, 0u);
  bool located = false;
  for (const auto& t : twice.trace) located |= t.message.value_or("") == "pushing branch to remote";
  EXPECT_TRUE(located) << twice.message.value_or("");
}

// A remote that cannot be reached fails the push where it is acquired, with nothing sent and
// the local head as it was. The repository is pointed at a port that refuses connections:
// every open starts a connect it does not wait for, so one begun before this test could
// still register a connection to the live server after any clearing of the registry.
TEST_F(BranchPushFaults, ARemoteThatCannotBeReachedFailsWhereItIsAcquired) {
  testing_support::RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  const fs::path config_path = work_.path() / ".vorn" / "config.toml";
  auto config = rev::load_repository_config(config_path);
  ASSERT_TRUE(config);
  config->remote_url = "grpc://127.0.0.1:" + std::to_string(refusing.port) + "/team/project";
  ASSERT_TRUE(rev::save_repository_config(config_path, *config));
  const CallStatus status = push();
  EXPECT_NE(status.code, 0u);
  bool located = false;
  for (const auto& t : status.trace) located |= t.message.value_or("") == "acquiring remote";
  EXPECT_TRUE(located) << status.message.value_or("");
  EXPECT_TRUE(remote_.writes().empty());
  EXPECT_EQ(calls("BranchCreate") + calls("BranchPush"), 0u);
  EXPECT_EQ(current_head(work_.path()).revision, head_.revision);
}

// The server goes away under a live connection and every reconnect is refused until the shared
// channel gives up; once the server answers again, the first push in the same process goes
// through (not only the one after it): a channel that gave up is not handed to the next call.
TEST_F(BranchPushFaults, TheFirstPushAfterTheServerAnswersAgainGoesThrough) {
  vorn::testing::TcpProxy proxy(remote_.server().port());
  const fs::path config_path = work_.path() / ".vorn" / "config.toml";
  auto config = rev::load_repository_config(config_path);
  ASSERT_TRUE(config);
  config->remote_url = "grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project";
  ASSERT_TRUE(rev::save_repository_config(config_path, *config));
  ASSERT_EQ(push().code, 0u);
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  const es::Hash local = current_head(work_.path()).revision;
  ASSERT_NE(local, head_.revision);

  // The reconnect back-offs pass on a clock of the test's own.
  facilities::runtime::ManualClock clock;
  struct BackoffClock {
    explicit BackoffClock(facilities::runtime::SleepClock* c) {
      transport::transport_seams().clock = c;
    }
    ~BackoffClock() { transport::transport_seams().clock = &facilities::runtime::system_clock(); }
  };
  std::optional<BackoffClock> backoffs(&clock);
  proxy.set_mode(vorn::testing::TcpProxy::Mode::Refuse);
  proxy.cut();
  const CallStatus lost = push();
  EXPECT_NE(lost.code, 0u);
  EXPECT_GE(clock.sleep_count(), 9u) << "the reconnects did not run out";
  backoffs.reset();
  EXPECT_EQ(remote_branch()->latest, head_.revision);

  proxy.set_mode(vorn::testing::TcpProxy::Mode::Forward);
  const CallStatus first = push();
  ASSERT_EQ(first.code, 0u) << first.message.value_or("");
  EXPECT_EQ(remote_branch()->latest, local);
  EXPECT_EQ(current_head(work_.path()).revision, local);
}

// The server is silent when the push starts (it accepts connections and sends nothing, as a
// stopped server does) and this process holds no connection to it: the connect tries new
// connections within its deadline, and once the server answers again the push goes through.
TEST_F(BranchPushFaults, APushWhoseServerIsSilentAtItsStartGoesThroughOnceItAnswers) {
  vorn::testing::TcpProxy proxy(remote_.server().port());
  test::set_remote(work_.path(),
                   "grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project");
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  const es::Hash local = current_head(work_.path()).revision;
  ASSERT_NE(local, head_.revision);

  testing_support::SilentAtStart silent(proxy, 2);
  const CallStatus status = push();
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  EXPECT_GE(silent.attempts(), 3);
  EXPECT_EQ(remote_branch()->latest, local);
  EXPECT_EQ(current_head(work_.path()).revision, local);
}

// The push's lookup of its branch loses its connection (each of the call's attempts ends
// disconnected): it is asked once more on a fresh connection, and a branch the server holds is
// never taken for one it does not know (which would ask the server to create it).
TEST_F(BranchPushFaults, ALookupThatLostItsConnectionIsAskedOnceMoreAndNeverTakenForANewBranch) {
  struct Case {
    std::uint64_t lost_answers;  // three: one lookup's attempts
    bool pushed;
  };
  for (const Case c : {Case{3, true}, Case{6, false}}) {
    SCOPED_TRACE(c.lost_answers);
    ASSERT_EQ(push().code, 0u);
    write_small_tree(work_.path(), static_cast<int>(c.lost_answers));
    stage_and_commit(work_.path(), "next", {"scenes"});
    const es::Hash local = current_head(work_.path()).revision;
    const es::Hash on_server = remote_branch()->latest;
    ASSERT_NE(local, on_server);
    const std::size_t asked = calls("BranchGet");
    const std::size_t created = calls("BranchCreate");
    const std::size_t connects = remote_.server().calls(LoopbackRemote::kEnvironmentGet).size();
    remote_.fail_next("BranchGet", grpc::StatusCode::UNAVAILABLE, "gone", c.lost_answers);
    const CallStatus status = push();
    EXPECT_EQ(calls("BranchGet") - asked, c.pushed ? 4u : 6u);
    // The second ask went on a connection of its own.
    EXPECT_EQ(remote_.server().calls(LoopbackRemote::kEnvironmentGet).size() - connects, 1u);
    EXPECT_EQ(calls("BranchCreate"), created);
    EXPECT_EQ(count("branchPushBranchCreateBegin"), 0u);
    if (c.pushed) {
      ASSERT_EQ(status.code, 0u) << status.message.value_or("");
      EXPECT_EQ(remote_branch()->latest, local);
    } else {
      EXPECT_NE(status.code, 0u);
      EXPECT_EQ(status.message.value_or(""), "Disconnected from server");
      EXPECT_EQ(remote_branch()->latest, on_server);
      EXPECT_EQ(current_head(work_.path()).revision, local);
    }
  }
}

// The same for the lookup of a parent branch in the history walk: a new branch made from main,
// one revision past what the server holds of main, finds main's latest on the second ask, so
// the walk stops there, and does not take main's whole history for one the server lacks.
TEST_F(BranchPushFaults, AParentBranchLookupThatLostItsConnectionIsAskedOnceMore) {
  ASSERT_EQ(push().code, 0u);
  write_small_tree(work_.path(), 3);
  stage_and_commit(work_.path(), "two", {"scenes"});
  create_and_switch(work_.path(), "feature");
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "on feature", {"scenes"});
  const std::string get = LoopbackRemote::kRevision + "BranchGet";
  // The new branch is unknown to the server; each attempt of main's lookup ends disconnected.
  remote_.server().script(get, vorn::testing::Reply::status(grpc::StatusCode::NOT_FOUND));
  for (int i = 0; i < 3; ++i)
    remote_.server().script(get, vorn::testing::Reply::status(grpc::StatusCode::UNAVAILABLE));
  const std::size_t asked = calls("BranchGet");
  const CallStatus status = push("feature");
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  // The five lookups by id, then the new branch's name, asked before the server makes it.
  EXPECT_EQ(calls("BranchGet") - asked, 6u);
  std::lock_guard g(mu_);
  std::optional<nlohmann::json> started;
  for (const auto& e : events_)
    if (e.name == "branchPush") started = nlohmann::json::parse(e.payload);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["localHistory"], 2) << started->dump();
  EXPECT_EQ((*started)["remoteRevision"], hex_encode(head_.revision.bytes)) << started->dump();
}

// A branch made from a revision of main that the server never got: pushing the branch sends
// that revision's content too (oldest first), but only the branch's own revision is pushed as
// a latest; main stays unknown to the server.
TEST_F(BranchPushFaults, AParentBranchsRevisionTheServerLacksIsSentButNotPushed) {
  create_and_switch(work_.path(), "feature");
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "on feature", {"scenes"});
  const Head feature = current_head(work_.path());
  ASSERT_NE(feature.branch, head_.branch);

  const CallStatus status = push("feature");
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  // Every fragment of main's revision is on the server.
  in_call(work_.path(), true, [&] {
    auto repository =
        rev::open_repository_instance(std::nullopt, work_.path(), rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto state = rev::read_state_data(es::Address{head_.revision, {}}, **repository);
    ASSERT_TRUE(state) << state.error().to_string();
    auto all = rev::collect_state_fragments(*repository, rev::new_empty_state(), *state, false);
    ASSERT_TRUE(all) << all.error().to_string();
    all->push_back(es::Address{head_.revision, {}});
    std::size_t missing = 0;
    for (const es::Address& a : *all)
      missing += !storage::is_zero_hash(a.hash) && !remote_.holds(partition(), a);
    EXPECT_EQ(missing, 0u) << all->size();
  });
  const auto pushes = remote_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].second, feature.revision);
  EXPECT_EQ(count("branchPushFragmentBegin"), 2u);
  EXPECT_EQ(count("branchPushRevisionPushBegin"), 1u);
  EXPECT_EQ(count("branchPushRevisionPushEnd"), 1u);
  EXPECT_FALSE(remote_branch());  // main
  EXPECT_EQ(remote_.branch(partition(), feature.branch)->latest, feature.revision);
}

// A branch deleted on the server is restored by BranchCreate before the push, without the
// creation events and without creating it a second time; with nothing new to send it is
// restored alone.
TEST_F(BranchPushFaults, ABranchDeletedOnTheServerIsRestored) {
  ASSERT_EQ(push().code, 0u);
  const std::size_t creates = calls("BranchCreate");
  ASSERT_TRUE(remote_.delete_branch(partition(), head_.branch));
  const CallStatus same = push();
  ASSERT_EQ(same.code, 0u) << same.message.value_or("");
  EXPECT_EQ(calls("BranchCreate"), creates + 1);
  EXPECT_FALSE(remote_branch()->deleted);
  EXPECT_EQ(remote_branch()->latest, head_.revision);
  EXPECT_EQ(count("branchPushBranchCreateBegin"), 0u);

  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  const Head later = current_head(work_.path());
  ASSERT_TRUE(remote_.delete_branch(partition(), head_.branch));
  const CallStatus restored = push();
  ASSERT_EQ(restored.code, 0u) << restored.message.value_or("");
  EXPECT_EQ(calls("BranchCreate"), creates + 2);
  EXPECT_EQ(count("branchPushBranchCreateBegin"), 0u);
  EXPECT_FALSE(remote_branch()->deleted);
  EXPECT_EQ(remote_branch()->latest, later.revision);
  EXPECT_EQ(current_head(work_.path()).revision, later.revision);
}

// BranchCreate answering a latest other than the creation revision fails the push with the
// branch's name and that revision; nothing is pushed to it and the local head stays.
TEST_F(BranchPushFaults, ABranchCreatedAtAnotherRevisionFailsThePush) {
  es::Hash elsewhere;
  elsewhere.bytes.fill(0x45);
  ::vorn::revision::v1::BranchCreateResponse answer;
  auto* b = answer.mutable_branch();
  b->set_id(std::string(reinterpret_cast<const char*>(head_.branch.data()), 16));
  b->set_name("main");
  b->set_latest(std::string(reinterpret_cast<const char*>(elsewhere.bytes.data()), 32));
  remote_.server().script(LoopbackRemote::kRevision + "BranchCreate",
                          vorn::testing::Reply::ok(answer.SerializeAsString()));
  const CallStatus status = push();
  EXPECT_NE(status.code, 0u);
  EXPECT_EQ(status.message.value_or(""),
            "Failed to create branch main, remote latest now at " + hex_encode(elsewhere.bytes));
  EXPECT_EQ(calls("BranchPush"), 0u);
  EXPECT_EQ(count("branchPushBranchCreateEnd"), 0u);
  EXPECT_EQ(current_head(work_.path()).revision, head_.revision);
}

// The branch information of the current branch as the backend asks for it, online: the
// branch's latest from the working copy, the remote's latest from the server's record of the
// branch, also when the two differ either way.
TEST_F(BranchPushFaults, BranchInfoReadsTheRemotesLatestBesideTheLocalOne) {
  ASSERT_EQ(push().code, 0u);
  auto hex = [](const es::Hash& hash) {
    std::string text;
    es::write_hash_hex(hash, text);
    return text;
  };
  // One info call, the server holding `remote_latest` as the branch's latest.
  auto info = [&](const es::Hash& remote_latest) -> nlohmann::json {
    EXPECT_TRUE(remote_.set_latest(partition(), head_.branch, remote_latest));
    return branch_info(std::nullopt);
  };
  const nlohmann::json pushed = info(head_.revision);
  EXPECT_EQ(pushed.value("latest", ""), hex(head_.revision));
  EXPECT_EQ(pushed.value("latestRemote", ""), hex(head_.revision));
  EXPECT_EQ(pushed.value("name", ""), "main");

  // A commit not pushed yet: only the local latest moves.
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  const Head later = current_head(work_.path());
  ASSERT_NE(later.revision, head_.revision);
  const nlohmann::json ahead = info(head_.revision);
  EXPECT_EQ(ahead.value("latest", ""), hex(later.revision));
  EXPECT_EQ(ahead.value("latestRemote", ""), hex(head_.revision));

  // Another client pushed past us: the remote's latest is the server's, not ours.
  es::Hash elsewhere;
  elsewhere.bytes.fill(0x44);
  const nlohmann::json behind = info(elsewhere);
  EXPECT_EQ(behind.value("latest", ""), hex(later.revision));
  EXPECT_EQ(behind.value("latestRemote", ""), hex(elsewhere));
}

// Branches the remote made, read back online from the server alone: the metadata address
// its record names is a record the server holds, and the info reports the branch as created.
// Also a branch the remote was seeded with, as if another client had pushed it.
TEST_F(BranchPushFaults, BranchInfoOfBranchesTheRemoteMadeReadsTheirRecordFromTheServer) {
  ASSERT_EQ(push().code, 0u);
  const CallStatus made = in_call(work_.path(), true, [&] {
    return branch::create(VornBranchCreateArgs{"feature", "art", ""});
  });
  ASSERT_EQ(made.code, 0u) << made.message.value_or("");
  ASSERT_EQ(push("feature").code, 0u);
  LoopbackRemote::Id seeded{};
  seeded.fill(0x5E);
  ASSERT_TRUE(remote_.seed_from(remote_.store(), partition(), {}, repository_id(), "team/project",
                                seeded, "seeded", head_.revision));
  auto hex = [](const es::Hash& hash) { return hex_encode(hash.bytes); };
  struct Case {
    const char* name;
    const char* category;
    bool has_parent;
  };
  for (const Case& c :
       {Case{"main", "", false}, Case{"feature", "art", true}, Case{"seeded", "", false}}) {
    SCOPED_TRACE(c.name);
    const nlohmann::json info = branch_info(c.name, true);
    ASSERT_TRUE(info.contains("id")) << info.dump();
    auto id_bytes = facilities::text::hex_decode(info.value("id", ""));
    ASSERT_TRUE(id_bytes && id_bytes->size() == 16);
    LoopbackRemote::Id id{};
    std::copy(id_bytes->begin(), id_bytes->end(), id.begin());
    const auto held = remote_.branch(partition(), id);
    ASSERT_TRUE(held);
    ASSERT_TRUE(remote_.holds(partition(), LoopbackRemote::Address{held->metadata, {}}));
    EXPECT_EQ(info.value("name", ""), c.name);
    EXPECT_EQ(info.value("category", "?"), c.category);
    EXPECT_EQ(info.value("creator", "?"), held->creator);
    EXPECT_EQ(info.value("created", std::uint64_t{0}), held->created);
    EXPECT_EQ(info.value("latestRemote", ""), hex(head_.revision));
    const nlohmann::json stack = info.value("stack", nlohmann::json::array());
    if (c.has_parent) {
      EXPECT_EQ(info.value("parent", ""), hex_encode(head_.branch));
      EXPECT_EQ(info.value("branchPoint", ""), hex(head_.revision));
      ASSERT_EQ(stack.size(), 1u);
      EXPECT_EQ(stack[0].value("branch", ""), hex_encode(head_.branch));
      EXPECT_EQ(stack[0].value("revision", ""), hex(head_.revision));
    } else {
      EXPECT_EQ(info.value("parent", ""), std::string(32, '0'));
      EXPECT_TRUE(stack.empty()) << stack.dump();
    }
  }
}

TEST_F(BranchPushFaults, TheServersAnswerDecidesAndALostReplyCountsAsDone) {
  ASSERT_EQ(push().code, 0u);
  es::Hash elsewhere;
  elsewhere.bytes.fill(0x44);
  struct Case {
    const char* name;
    bool same_signature;  // the answer names the pushed revision
    bool fast_forward;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"resent after a lost reply", true, false, nullptr},
      {"moved", false, false,
       "Remote latest has moved to 4444444444444444444444444444444444444444444444444444444444444444"
       " and automatic rebase not possible"},
      {"conflicting merge", false, true,
       "Fast-forward merge failed due to conflicts, sync and merge locally to resolve"},
  };
  int version = 2;
  for (const Case& c : cases) {
    write_small_tree(work_.path(), version);
    stage_and_commit(work_.path(), "v" + std::to_string(version++), {"scenes"});
    const Head head = current_head(work_.path());
    ::vorn::revision::v1::BranchPushResponse answer;
    const es::Hash& named = c.same_signature ? head.revision : elsewhere;
    answer.set_revision_signature(
        std::string(reinterpret_cast<const char*>(named.bytes.data()), 32));
    remote_.server().script(LoopbackRemote::kRevision + "BranchPush",
                            vorn::testing::Reply::ok(answer.SerializeAsString()));
    const CallStatus status = push("", c.fast_forward);
    if (!c.error) {
      ASSERT_EQ(status.code, 0u) << c.name << ": " << status.message.value_or("");
      EXPECT_EQ(current_head(work_.path()).revision, head.revision) << c.name;
      // The server took it with the lost reply.
      remote_.set_latest(partition(), head_.branch, head.revision);
      continue;
    }
    EXPECT_NE(status.code, 0u) << c.name;
    EXPECT_EQ(status.message.value_or(""), c.error) << c.name;
    EXPECT_EQ(current_head(work_.path()).revision, head.revision) << c.name;
  }
}

TEST_F(BranchPushFaults, RemoteChangesTheLocalHistoryLacksRefuseThePushUnlessForced) {
  ASSERT_EQ(push().code, 0u);
  // Another client's revision on top of ours: a state record the server holds.
  std::string other(320, '\0');
  const std::uint32_t magic = 0xD37A208E, format = 2;
  std::memcpy(other.data(), &magic, 4);
  std::memcpy(other.data() + 4, &format, 4);
  const std::uint64_t number = 2;
  std::memcpy(other.data() + 24, &number, 8);
  std::memcpy(other.data() + 32, head_.revision.bytes.data(), 32);
  other[300] = 'x';
  const auto bytes = storage::IoBytes::copy_of(other);
  const es::Hash theirs = storage::content_hash(bytes.span());
  remote_.store().insert(partition(), es::Address{theirs, {}}, storage::Fragment{0, 320, 320},
                         bytes);
  ASSERT_TRUE(remote_.set_latest(partition(), head_.branch, theirs));

  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  const Head mine = current_head(work_.path());
  const CallStatus refused = push();
  EXPECT_NE(refused.code, 0u);
  EXPECT_EQ(refused.message.value_or(""), "Branch has diverged, sync to merge remote changes");
  EXPECT_EQ(remote_branch()->latest, theirs);
  EXPECT_EQ(calls("BranchPush"), 1u);  // the first push's

  const CallStatus forced = push("", false, [](VornCallGlobals& g) { g.force = 1; });
  ASSERT_EQ(forced.code, 0u) << forced.message.value_or("");
  EXPECT_EQ(remote_branch()->latest, mine.revision);
  EXPECT_EQ(current_head(work_.path()).revision, mine.revision);
}

TEST_F(BranchPushFaults, EventsComeInOrderPerRevisionOldestFirst) {
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  ASSERT_EQ(push().code, 0u);
  std::vector<std::string> names;
  {
    std::lock_guard g(mu_);
    for (const auto& e : events_)
      if (e.name != "branchPushFragmentProgress") names.push_back(e.name);
  }
  const std::vector<std::string> per_revision = {"branchPushFragmentBegin", "branchPushFragmentEnd",
                                                 "branchPushRevisionPushBegin",
                                                 "branchPushRevisionPushEnd"};
  std::vector<std::string> expected = {"branchPush", "branchPushBranchCreateBegin",
                                       "branchPushBranchCreateEnd"};
  for (int i = 0; i < 2; ++i)
    expected.insert(expected.end(), per_revision.begin(), per_revision.end());
  expected.push_back("complete");
  EXPECT_EQ(names, expected);
  const auto pushes = remote_.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].second, head_.revision);  // the older one first
  EXPECT_EQ(pushes[1].second, current_head(work_.path()).revision);
}

// Every event of a push that creates the branch twice (the server forgot it once) and sends
// two revisions reads back by its record's row, as a caller of the service reads it.
TEST_F(BranchPushFaults, EveryEventOfThePushDecodes) {
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  remote_.fail_next("BranchPush", grpc::StatusCode::NOT_FOUND, "no such branch");
  ASSERT_EQ(push().code, 0u);
  std::lock_guard g(mu_);
  std::set<std::string> seen;
  for (const auto& e : events_) {
    EXPECT_EQ(testing_events::undecodable(e.name, e.payload), "");
    seen.insert(e.name);
  }
  for (const char* name :
       {"branchPush", "branchPushBranchCreateBegin", "branchPushBranchCreateEnd",
        "branchPushFragmentBegin", "branchPushFragmentProgress", "branchPushFragmentEnd",
        "branchPushRevisionPushBegin", "branchPushRevisionPushEnd"})
    EXPECT_TRUE(seen.count(name)) << name;
}

// Branch names are the user's bytes: one that is not UTF-8 reaches the push's events with
// U+FFFD in place of each bad byte, whatever the server then makes of it.
TEST_F(BranchPushFaults, ABranchNameThatIsNotUtf8ReachesTheEventsReplaced) {
  const std::string name =
      "f\xff\xfe"
      "ature";
  const CallStatus made = in_call(work_.path(), true, [&] {
    return branch::create(VornBranchCreateArgs{name, "", ""});
  });
  ASSERT_EQ(made.code, 0u) << made.message.value_or("");
  (void)push(name);
  std::lock_guard g(mu_);
  const auto pushed = std::find_if(events_.begin(), events_.end(),
                                   [](const Event& e) { return e.name == "branchPush"; });
  ASSERT_NE(pushed, events_.end());
  EXPECT_EQ(nlohmann::json::parse(pushed->payload)["branchName"],
            "f\xef\xbf\xbd\xef\xbf\xbd"
            "ature");
}

TEST_F(BranchPushFaults, TwoCallsPushingOneBranchAtOnceSendItOnce) {
  CallStatus first, second;
  std::thread a([&] { first = push(); });
  std::thread b([&] {
    second = in_call(work_.path(), false, [&] { return branch::push(VornBranchPushArgs{"", 0}); });
  });
  a.join();
  b.join();
  EXPECT_EQ(first.code, 0u) << first.message.value_or("");
  EXPECT_EQ(second.code, 0u) << second.message.value_or("");
  EXPECT_EQ(remote_.pushes().size(), 1u);
  EXPECT_EQ(remote_branch()->latest, head_.revision);
  EXPECT_EQ(current_head(work_.path()).revision, head_.revision);
}

// A revision whose link list cannot be read fails its push: taken for "no links", the heads
// of its linked repositories would never reach the server while it names them.
TEST_F(BranchPushFaults, AnUnreadableLinkListFailsThePush) {
  es::Hash damaged;
  in_call(work_.path(), true, [&] {
    auto repository = rev::open_repository_instance(
        rev::repository_acquire_write_token(work_.path()), work_.path(), rev::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto state = rev::read_state_data(es::Address{head_.revision, {}}, **repository);
    ASSERT_TRUE(state) << state.error().to_string();
    es::Hash missing;
    missing.bytes.fill(0x6E);
    {
      auto data = (*state)->data.write();
      data->set_hash_at(rev::StateData::kParentAt, head_.revision);
      data->set_hash_at(rev::StateData::kLinkListAt, missing);
      data->set_revision_number(data->revision_number() + 1);
    }
    rev::state_mark_modified(**state);
    auto written = rev::write_revision_state(**state, **repository);
    ASSERT_TRUE(written) << written.error().to_string();
    damaged = *written;
    ASSERT_TRUE(rev::write_branch_head(**repository, head_.branch, head_.revision, damaged, false));
    ASSERT_TRUE(rev::flush_call_stores(**repository, false));
  });
  const CallStatus status = push("main");
  EXPECT_NE(status.code, 0u);
  bool located = false;
  for (const auto& t : status.trace) located |= t.message.value_or("") == "reading link list";
  EXPECT_TRUE(located) << status.message.value_or("");
  // The revision before it went out; the damaged one did not become the latest.
  ASSERT_TRUE(remote_branch());
  EXPECT_EQ(remote_branch()->latest, head_.revision);
}

// A commit that lands while the push runs is kept: the final head write moves the head only
// from the revision the push sent, and leaves one that moved on (the push went through; that
// commit goes with the next push) instead of moving it back.
TEST_F(BranchPushFaults, AHeadMovedDuringThePushIsNotMovedBack) {
  es::Hash landed;
  landed.bytes.fill(0x3D);
  std::expected<void, es::BranchPushError> done;
  in_call(work_.path(), false, [&] {
    auto repository = rev::open_repository_instance(
        rev::repository_acquire_write_token(work_.path()), work_.path(), rev::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto context = rev::current_execution_context();
    auto hooked = std::make_shared<rev::ExecutionContext>();
    hooked->globals = context->globals;
    hooked->working_folder = context->working_folder;
    bool moved = false;
    hooked->emit = [&](std::string_view name, std::string_view) {
      if (name != "branchPushRevisionPushBegin" || moved) return;
      moved = true;
      ASSERT_TRUE(
          rev::write_branch_head(**repository, head_.branch, head_.revision, landed, false));
    };
    const rev::PushCallRecord call{*repository};
    done = rev::with_execution_context(hooked, [&] {
      return rev::push_with_layers_and_links(std::nullopt, false, *repository, call);
    });
    ASSERT_TRUE(rev::flush_call_stores(**repository, false));
  });
  EXPECT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(remote_branch()->latest, head_.revision);
  EXPECT_EQ(current_head(work_.path()).revision, landed);
}

// The server took the first of two revisions as another revision (its own copy of it on the
// same parent): the second is moved onto that one before it goes out, its new address is what
// the server and the local head end at, and the two update events name the old address, old
// parent, new parent and then the new address.
TEST_F(BranchPushFaults, ARevisionIsMovedOntoTheRevisionTheServerTookForItsPredecessor) {
  ASSERT_EQ(push().code, 0u);
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  const Head first = current_head(work_.path());
  write_small_tree(work_.path(), 3);
  stage_and_commit(work_.path(), "three", {"scenes"});
  const Head second = current_head(work_.path());

  // The server's copy of the first: the same record with a byte of its carried part changed.
  rev::StateData theirs_data;
  es::Hash second_tree;
  in_call(work_.path(), true, [&] {
    auto repository =
        rev::open_repository_instance(std::nullopt, work_.path(), rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto state = rev::read_state_data(es::Address{first.revision, {}}, **repository);
    ASSERT_TRUE(state) << state.error().to_string();
    theirs_data = (*state)->data.read()->stored_form();
    auto later = rev::read_state_data(es::Address{second.revision, {}}, **repository);
    ASSERT_TRUE(later) << later.error().to_string();
    second_tree = (*later)->data.read()->tree();
  });
  theirs_data.bytes[300] ^= 0x5A;
  const auto record = storage::IoBytes::copy_of(
      std::string_view(reinterpret_cast<const char*>(theirs_data.bytes.data()), 320));
  const es::Hash theirs = storage::content_hash(record.span());
  remote_.store().insert(partition(), es::Address{theirs, {}}, storage::Fragment{0, 320, 320},
                         record);
  ::vorn::revision::v1::BranchPushResponse answer;
  answer.set_revision_signature(
      std::string(reinterpret_cast<const char*>(theirs.bytes.data()), 32));
  answer.set_revision_number(2);
  remote_.server().script(LoopbackRemote::kRevision + "BranchPush",
                          vorn::testing::Reply::ok(answer.SerializeAsString()));

  events_.clear();
  const CallStatus status = in_call(
      work_.path(), false,
      [&] {
        return branch::push(VornBranchPushArgs{"", 0});
      },
      [&](rev::ExecutionContext& ctx) {
        ctx.emit = [this, theirs](std::string_view name, std::string_view payload) {
          // The scripted answer stood in for the server: it now holds its copy as the latest.
          if (name == "branchPushRevisionPushUpdate") {
            EXPECT_TRUE(remote_.set_latest(partition(), head_.branch, theirs));
          }
          std::lock_guard g(mu_);
          events_.push_back({std::string(name), std::string(payload)});
        };
      });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");

  auto hex = [](const es::Hash& h) { return hex_encode(h.bytes); };
  std::vector<std::string> names;
  nlohmann::json update_begin, update_end, push_update;
  std::vector<nlohmann::json> push_begins;
  {
    std::lock_guard g(mu_);
    for (const auto& e : events_) {
      if (e.name == "branchPushFragmentProgress") continue;
      EXPECT_EQ(testing_events::undecodable(e.name, e.payload), "") << e.name;
      names.push_back(e.name);
      if (e.name == "branchPushRevisionUpdateBegin")
        update_begin = nlohmann::json::parse(e.payload);
      if (e.name == "branchPushRevisionUpdateEnd") update_end = nlohmann::json::parse(e.payload);
      if (e.name == "branchPushRevisionPushUpdate") push_update = nlohmann::json::parse(e.payload);
      if (e.name == "branchPushRevisionPushBegin")
        push_begins.push_back(nlohmann::json::parse(e.payload));
    }
  }
  const std::vector<std::string> expected = {"branchPush",
                                             "branchPushFragmentBegin",
                                             "branchPushFragmentEnd",
                                             "branchPushRevisionPushBegin",
                                             "branchPushRevisionPushUpdate",
                                             "branchPushRevisionPushEnd",
                                             "branchPushRevisionUpdateBegin",
                                             "branchPushRevisionUpdateEnd",
                                             "branchPushFragmentBegin",
                                             "branchPushFragmentEnd",
                                             "branchPushRevisionPushBegin",
                                             "branchPushRevisionPushEnd",
                                             "complete"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(push_update.value("oldRevision", ""), hex(first.revision));
  EXPECT_EQ(push_update.value("newRevision", ""), hex(theirs));
  EXPECT_EQ(push_update.value("newRevisionNumber", 0), 2);
  EXPECT_EQ(update_begin.value("revision", ""), hex(second.revision));
  EXPECT_EQ(update_begin.value("oldParent", ""), hex(first.revision));
  EXPECT_EQ(update_begin.value("newParent", ""), hex(theirs));
  const std::string moved_text = update_end.value("revision", "");
  ASSERT_EQ(push_begins.size(), 2u);
  EXPECT_EQ(push_begins[1].value("localRevision", ""), moved_text);
  EXPECT_EQ(push_begins[1].value("remoteRevision", ""), hex(theirs));

  // The moved revision: the second one's tree on the server's copy, the branch's latest on
  // the server (taken by its own check of parent and records) and the local head.
  auto moved = es::parse_hash_hex(moved_text);
  ASSERT_TRUE(moved) << moved_text;
  EXPECT_NE(*moved, second.revision);
  ASSERT_TRUE(remote_branch());
  EXPECT_EQ(remote_branch()->latest, *moved);
  ASSERT_EQ(remote_.pushes().size(), 2u);  // the first push's and the moved revision
  EXPECT_EQ(remote_.pushes().back().second, *moved);
  EXPECT_EQ(current_head(work_.path()).revision, *moved);
  in_call(work_.path(), true, [&] {
    auto repository =
        rev::open_repository_instance(std::nullopt, work_.path(), rev::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto state = rev::read_state_data(es::Address{*moved, {}}, **repository);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ((*state)->data.read()->parent(), theirs);
    EXPECT_EQ((*state)->data.read()->tree(), second_tree);
  });
}

// A linked revision of `repository` on `branch`: `rows`, recorded as that branch's (its
// metadata names it) with `links` (path, linked repository, pin) in its link list, made the
// branch's head. Its address.
es::Hash linked_revision(
    const rev::Repository& repository, const rev::RepositoryId& branch,
    std::vector<rev::test::StateRow> rows,
    const std::vector<std::tuple<std::string, rev::RepositoryId, es::Hash>>& links) {
  for (const auto& [path, id, pin] : links) {
    rev::test::StateRow link;
    link.path = path;
    link.kind = rev::test::RowKind::Link;
    link.link_repository = id;
    link.link_state = pin;
    rows.push_back(link);
  }
  auto built = rev::test::build_state(repository, rows);
  EXPECT_TRUE(built) << built.error().to_string();
  for (const auto& [path, id, pin] : links) {
    auto at = rev::resolve_state_path(path, **built, repository);
    EXPECT_TRUE(at);
    rev::LinkRecordFields record;
    record.link_id = id;
    record.signature = pin;
    record.local_node = at->node;
    EXPECT_TRUE(rev::add_link_entry(**built, repository, record));
  }
  // The records a linked repository has once it was made: its own and its branch's.
  rev::RepositoryMetadata about;
  about.name = "linked-" + hex_encode(repository.repository_id).substr(0, 4);
  about.default_branch = branch;
  about.default_branch_name = "main";
  auto about_at = rev::write_repository_metadata(repository, about);
  EXPECT_TRUE(about_at) << about_at.error().to_string();
  EXPECT_TRUE(rev::store_repository_metadata_hash(repository, *about_at));
  rev::MetadataBytes branch_record;
  EXPECT_TRUE(rev::populate_branch_metadata(branch_record, branch, "main", "", "t", 1, {}));
  EXPECT_TRUE(rev::serialize_branch_metadata(repository, branch, branch_record));

  rev::MetadataBytes metadata;
  EXPECT_TRUE(rev::metadata_blob_set(metadata, "branch", branch, 3));
  auto metadata_at = rev::write_metadata_blob(repository, metadata);
  EXPECT_TRUE(metadata_at);
  {
    auto d = (*built)->data.write();
    d->set_hash_at(rev::StateData::kMetadataAt, *metadata_at);
    d->set_revision_number(1);
  }
  rev::state_mark_modified(**built);
  auto written = rev::write_revision_state(**built, repository);
  EXPECT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(rev::write_branch_head(repository, branch, {}, *written, false));
  return *written;
}

// A revision on `head`: its tree with `name` linking repository `id` at `pin` (node and link
// record), made the branch's head and the working copy's anchor, the stores flushed. Its
// address.
es::Hash head_linking_lib(const rev::Repository& repository, const Head& head,
                          const rev::RepositoryId& id, const es::Hash& pin,
                          const std::string& name = "lib") {
  auto state = rev::read_state_data(es::Address{head.revision, {}}, repository);
  EXPECT_TRUE(state) << state.error().to_string();
  if (!state) return {};
  rev::StateNode link;
  link.flags = rev::node_flags::Link;
  std::memcpy(link.address.data(), pin.bytes.data(), 32);
  std::memcpy(link.address.data() + 32, id.data(), 16);
  link.name_hash = rev::name_hash_lowercase(name);
  auto added = rev::add_child_node(**state, repository, 0, name, link);
  EXPECT_TRUE(added) << added.error().to_string();
  if (!added) return {};
  rev::LinkRecordFields record;
  record.link_id = id;
  record.signature = pin;
  record.local_node = *added;
  EXPECT_TRUE(rev::add_link_entry(**state, repository, record));
  {
    auto data = (*state)->data.write();
    data->set_hash_at(rev::StateData::kParentAt, head.revision);
    data->set_revision_number(data->revision_number() + 1);
  }
  rev::state_mark_modified(**state);
  auto written = rev::write_revision_state(**state, repository);
  EXPECT_TRUE(written) << written.error().to_string();
  if (!written) return {};
  EXPECT_TRUE(rev::write_branch_head(repository, head.branch, head.revision, *written, false));
  EXPECT_TRUE(rev::store_current_anchor(repository, *written));
  EXPECT_TRUE(rev::flush_call_stores(repository, false));
  return *written;
}

// A chain of three linked repositories: the main revision links "lib" (repository B), whose
// revision links "deep" (repository C). One push sends every level, each linked repository's
// revision becoming its branch's latest on the server.
TEST_F(BranchPushFaults, AChainOfLinkedRepositoriesIsPushedLevelByLevel) {
  rev::RepositoryId b_id, c_id;
  b_id.fill(0xB5);
  c_id.fill(0xC5);
  es::Hash b_pin, c_pin, top;
  in_call(work_.path(), true, [&] {
    auto repository = rev::open_repository_instance(
        rev::repository_acquire_write_token(work_.path()), work_.path(), rev::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto b = rev::linked_repository_handle(**repository, b_id);
    auto c = rev::linked_repository_handle(**repository, c_id);
    auto stored = [](std::string path, std::string content) {
      rev::test::StateRow row = rev::test::StateRow::file(std::move(path), std::move(content));
      row.store_content = true;
      return row;
    };
    c_pin = linked_revision(*c, head_.branch, {stored("c.txt", "deepest level")}, {});
    b_pin = linked_revision(*b, head_.branch, {stored("b.txt", "middle level")},
                            {{"deep", c_id, c_pin}});
    top = head_linking_lib(**repository, head_, b_id, b_pin);
  });
  const CallStatus status = push();
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  EXPECT_EQ(remote_branch()->latest, top);
  auto b_remote = remote_.branch(vorn::testing::partition_of(b_id), head_.branch);
  ASSERT_TRUE(b_remote);
  EXPECT_EQ(b_remote->latest, b_pin);
  auto c_remote = remote_.branch(vorn::testing::partition_of(c_id), head_.branch);
  ASSERT_TRUE(c_remote);
  EXPECT_EQ(c_remote->latest, c_pin);
  // Every level's content is on the server.
  bool deepest = false;
  for (const auto& w : remote_.writes())
    deepest |=
        w.partition == vorn::testing::partition_of(c_id) && w.kind == LoopbackRemote::Write::Put;
  EXPECT_TRUE(deepest);
}

// Branch data the reconciliation walk cannot follow refuses the push of "feature" before
// anything is sent: no parent link, a zero branch point, parent links that come back to a
// branch already walked (which would walk for ever), and a branch point past the branch's
// own revisions.
TEST_F(BranchPushFaults, BranchDataTheHistoryWalkCannotFollowRefusesThePush) {
  const CallStatus made = in_call(work_.path(), true, [&] {
    return branch::create(VornBranchCreateArgs{"feature", "", ""});
  });
  ASSERT_EQ(made.code, 0u) << made.message.value_or("");
  write_small_tree(work_.path(), 2);
  stage_and_commit(work_.path(), "two", {"scenes"});
  const es::Hash later = current_head(work_.path()).revision;  // on main, past feature's
  rev::RepositoryId other{};
  other.fill(0x7C);

  struct Case {
    const char* name;
    std::vector<rev::BranchParent> feature_stack;
    bool cycle;  // "other" on the server's side of nothing, linking back to feature
    const char* error;
    // A "stack" too short for one point beside a "parent" and "branch-point" naming main: the
    // stack is the ancestry (none), the parent no stand-in for it.
    bool short_stack = false;
  };
  const Case cases[] = {
      {"no parent link", {}, false, "Invalid branch data, unknown branch point"},
      {"a stack shorter than one point",
       {},
       false,
       "Invalid branch data, unknown branch point",
       true},
      {"zero branch point",
       {{head_.branch, {}}},
       false,
       "Invalid branch data, unknown branch point"},
      {"parents in a cycle",
       {{other, head_.revision}},
       true,
       "Invalid branch data, unknown branch point"},
      {"branch point past the branch",
       {{head_.branch, later}},
       false,
       "Local branch metadata is out of date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_call(work_.path(), true, [&] {
      auto repository = rev::open_repository_instance(
          rev::repository_acquire_write_token(work_.path()), work_.path(), rev::OpenAccess::Write);
      ASSERT_TRUE(repository) << repository.error().to_string();
      auto feature = rev::load_branch(**repository, "feature");
      ASSERT_TRUE(feature) << feature.error().to_string();
      auto record_of = [&](const rev::RepositoryId& id, const std::string& name,
                           const std::vector<rev::BranchParent>& stack, bool short_stack = false) {
        rev::MetadataBytes record;
        ASSERT_TRUE(rev::populate_branch_metadata(record, id, name, "", "t", 1, stack));
        if (short_stack) {
          ASSERT_TRUE(
              rev::metadata_blob_set(record, "stack", std::vector<std::uint8_t>(40, 1), 255));
          ASSERT_TRUE(rev::metadata_blob_set(record, "parent", head_.branch, 3));
          ASSERT_TRUE(rev::metadata_blob_set(record, "branch-point", head_.revision.bytes, 4));
        }
        ASSERT_TRUE(rev::serialize_branch_metadata(**repository, id, record));
        // Ahead of what the server has: the walk does not stop at it.
        const es::Hash at = rev::load_branch_head(**repository, id).value_or(es::Hash{});
        ASSERT_TRUE(rev::write_branch_head(**repository, id, at, head_.revision, false));
      };
      record_of(feature->id, "feature", c.feature_stack, c.short_stack);
      if (c.cycle) record_of(other, "other", {{feature->id, head_.revision}});
      ASSERT_TRUE(rev::flush_call_stores(**repository, false));
    });
    remote_.clear_writes();
    const CallStatus status = push("feature");
    EXPECT_NE(status.code, 0u);
    EXPECT_EQ(status.message.value_or(""), c.error);
    EXPECT_TRUE(remote_.writes().empty());
    EXPECT_EQ(calls("BranchCreate") + calls("BranchPush"), 0u);
  }
}

// Links nest at most 32 deep below the pushed repository: a chain of 32 linked repositories
// goes out whole; one of 33 fails the push with the first link's text alone (each level drops
// the error of the level below), before the revision that names it is taken.
TEST_F(BranchPushFaults, LinksNestAtMost32Deep) {
  // Repositories `tag`.1 .. `tag`.levels, each revision linking the next at "deep"; the
  // working copy's new head links the first at `name`. That head and the first id.
  auto chain = [&](std::uint8_t tag, int levels, const std::string& name) {
    std::pair<es::Hash, rev::RepositoryId> made;
    in_call(work_.path(), true, [&] {
      auto repository = rev::open_repository_instance(
          rev::repository_acquire_write_token(work_.path()), work_.path(), rev::OpenAccess::Write);
      ASSERT_TRUE(repository) << repository.error().to_string();
      std::vector<std::tuple<std::string, rev::RepositoryId, es::Hash>> below;
      rev::RepositoryId id{};
      es::Hash pin;
      for (int level = levels; level >= 1; --level) {
        id.fill(tag);
        id[15] = static_cast<std::uint8_t>(level);
        auto handle = rev::linked_repository_handle(**repository, id);
        rev::test::StateRow row = rev::test::StateRow::file(
            "level" + std::to_string(level) + ".txt", "level " + std::to_string(level));
        row.store_content = true;
        pin = linked_revision(*handle, head_.branch, {row}, below);
        below = {{"deep", id, pin}};
      }
      made = {head_linking_lib(**repository, current_head(work_.path()), id, pin, name), id};
    });
    return made;
  };
  const auto [whole, first_whole] = chain(0xD0, 32, "lib32");
  const CallStatus pushed = push();
  ASSERT_EQ(pushed.code, 0u) << pushed.message.value_or("");
  EXPECT_EQ(remote_branch()->latest, whole);
  rev::RepositoryId deepest;
  deepest.fill(0xD0);
  deepest[15] = 32;
  EXPECT_TRUE(remote_.branch(vorn::testing::partition_of(deepest), head_.branch));

  const auto [too_deep, first] = chain(0xE0, 33, "lib33");
  const CallStatus refused = push();
  EXPECT_NE(refused.code, 0u);
  EXPECT_EQ(refused.message.value_or(""), "Failed to push link with ID " + hex_encode(first));
  EXPECT_EQ(remote_branch()->latest, whole);
  rev::RepositoryId last;
  last.fill(0xE0);
  last[15] = 33;
  EXPECT_FALSE(remote_.branch(vorn::testing::partition_of(last), head_.branch));
  EXPECT_EQ(current_head(work_.path()).revision, too_deep);
}

// Layers "art" (0xA1) and "audio" (0xA2), each with a revision of its own on the pushed branch
// as its current one, and the main revision linking "lib" (0xB6) at a pin one revision behind
// lib's head: the push sends the main repository (the pinned lib revision inside it, before
// the revision that names it), then the layers in their order, then the links' heads. A
// layer whose push fails ends the call there: the layers after it and the links' heads are
// not sent.
class BranchPushLayers : public BranchPushFaults {
 protected:
  void SetUp() override {
    BranchPushFaults::SetUp();
    art_.fill(0xA1);
    audio_.fill(0xA2);
    lib_.fill(0xB6);
    in_call(work_.path(), true, [&] {
      auto repository = rev::open_repository_instance(
          rev::repository_acquire_write_token(work_.path()), work_.path(), rev::OpenAccess::Write);
      ASSERT_TRUE(repository) << repository.error().to_string();
      rev::LayerConfig config;
      for (const auto& [path, id] : {std::pair{"art", art_}, std::pair{"audio", audio_}}) {
        auto layer = rev::layer_repository_handle(**repository, id);
        rev::test::StateRow row = rev::test::StateRow::file(std::string(path) + ".txt", path);
        row.store_content = true;
        const es::Hash current = linked_revision(*layer, head_.branch, {row}, {});
        rev::Layer entry;
        entry.target_path = path;
        entry.source_path = path;
        entry.repository = id;
        std::copy(current.bytes.begin(), current.bytes.end(), entry.current.begin());
        config.layers.push_back(entry);
        revisions_[hex_encode(id)] = current;
      }
      auto text = rev::serialize_layer_config(config);
      ASSERT_TRUE(text) << text.error();
      const fs::path at = rev::layer_config_path(work_.path());
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary) << *text;

      auto lib = rev::linked_repository_handle(**repository, lib_);
      rev::test::StateRow row = rev::test::StateRow::file("lib.txt", "linked");
      row.store_content = true;
      pin_ = linked_revision(*lib, head_.branch, {row}, {});
      const es::Hash& pin = pin_;
      // The linked repository's head is one revision past the pin: what the links' pass of
      // the call pushes after the layers.
      auto pinned = rev::read_state_data(es::Address{pin, {}}, *lib);
      ASSERT_TRUE(pinned) << pinned.error().to_string();
      {
        auto data = (*pinned)->data.write();
        data->set_hash_at(rev::StateData::kParentAt, pin);
        data->set_revision_number(2);
      }
      rev::state_mark_modified(**pinned);
      auto later = rev::write_revision_state(**pinned, *lib);
      ASSERT_TRUE(later) << later.error().to_string();
      ASSERT_TRUE(rev::write_branch_head(*lib, head_.branch, pin, *later, false));
      revisions_[hex_encode(lib_)] = *later;
      top_ = head_linking_lib(**repository, head_, lib_, pin);
    });
    revisions_[kRepositoryId] = top_;
  }
  // The repositories whose branch push began, in order (ids in hex), with their layer flag.
  std::vector<std::pair<std::string, bool>> pushed_repositories() {
    std::vector<std::pair<std::string, bool>> out;
    std::lock_guard g(mu_);
    for (const auto& e : events_) {
      if (e.name != "branchPush") continue;
      const auto j = nlohmann::json::parse(e.payload);
      out.emplace_back(j.value("repository", ""), j.value("flagLayer", false));
    }
    return out;
  }
  // The server's latest of the pushed branch in repository `id`, zero when it has none.
  es::Hash latest_in(const rev::RepositoryId& id) {
    auto b = remote_.branch(vorn::testing::partition_of(id), head_.branch);
    return b ? b->latest : es::Hash{};
  }

  rev::RepositoryId art_{}, audio_{}, lib_{};
  es::Hash top_, pin_;
  std::map<std::string, es::Hash> revisions_;  // by repository id in hex
};

TEST_F(BranchPushLayers, TheMainRepositoryThenEachLayerInOrderThenTheLinks) {
  const CallStatus status = push();
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  const std::vector<std::pair<std::string, bool>> order = {{kRepositoryId, false},
                                                           {hex_encode(lib_), false},
                                                           {hex_encode(art_), true},
                                                           {hex_encode(audio_), true},
                                                           {hex_encode(lib_), false}};
  EXPECT_EQ(pushed_repositories(), order);
  EXPECT_EQ(remote_branch()->latest, top_);
  for (const auto& id : {art_, audio_, lib_}) {
    SCOPED_TRACE(hex_encode(id));
    EXPECT_EQ(latest_in(id), revisions_[hex_encode(id)]);
  }
  // A layer's push leaves the main repository's head alone.
  EXPECT_EQ(current_head(work_.path()).revision, top_);
}

TEST_F(BranchPushLayers, AFailingLayerStopsTheLayersAfterItAndTheLinks) {
  const es::Hash art_revision = revisions_[hex_encode(art_)];
  // The server refuses the art layer's revision: a fragment it asks for is never sent.
  remote_.set_push_check([&](const LoopbackRemote::Partition& partition, const es::Hash& revision) {
    std::vector<LoopbackRemote::Address> need;
    if (partition == vorn::testing::partition_of(art_) && revision == art_revision) {
      LoopbackRemote::Address never;
      never.hash.bytes.fill(0xEE);
      need.push_back(never);
    }
    return need;
  });
  const CallStatus status = push();
  EXPECT_NE(status.code, 0u);
  bool located = false;
  for (const auto& t : status.trace)
    located |= t.message.value_or("") == "pushing branch to remote";
  EXPECT_TRUE(located) << status.message.value_or("");
  const std::vector<std::pair<std::string, bool>> order = {
      {kRepositoryId, false}, {hex_encode(lib_), false}, {hex_encode(art_), true}};
  EXPECT_EQ(pushed_repositories(), order);
  EXPECT_EQ(remote_branch()->latest, top_);  // the main push went through before it
  EXPECT_TRUE(storage::is_zero_hash(latest_in(art_)));
  EXPECT_TRUE(storage::is_zero_hash(latest_in(audio_)));
  EXPECT_EQ(latest_in(lib_), pin_);  // the pin went with the main push, the head did not
  remote_.set_push_check({});
}

// The child of the kill tests: pushes QM_PUSH_WORK and dies at the point QM_PUSH_KILL names:
// "reply" as the BranchPush answer arrived (before the head is written), "head" at the first
// write into the metadata folder after it (the head record reaching the disk); "half" pushes
// on until the parent kills it; "again" is the next push, which prints its failure and exits
// 4 on one.
TEST(BranchPushChild, Push) {
  const char* work = std::getenv("QM_PUSH_WORK");
  if (!work) GTEST_SKIP() << "runs as a child";
  const std::string mode = std::getenv("QM_PUSH_KILL");
  start_library();
  const fs::path metadata = fs::path(work) / ".vorn";
  std::atomic<bool> replied{false};
  io::IoSeam seam;
  seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
    const bool writes =
        call.op == io::IoOp::Write || call.op == io::IoOp::Rename || call.op == io::IoOp::OpenWrite;
    if (mode == "head" && replied && writes && call.path.string().starts_with(metadata.string()))
      ::raise(SIGKILL);
    return std::nullopt;
  });
  const CallStatus status = in_call(
      work, false,
      [&] {
        return branch::push(VornBranchPushArgs{"", 0});
      },
      [&](rev::ExecutionContext& ctx) {
        ctx.emit = [&](std::string_view name, std::string_view) {
          if (name != "branchPushRevisionPushEnd") return;
          if (mode == "reply") ::raise(SIGKILL);
          replied = true;
        };
      });
  if (mode == "again") {
    std::printf("push %u %s\n", status.code, status.message.value_or("").c_str());
    std::fflush(stdout);
    std::_Exit(status.code == 0 ? 0 : 4);
  }
  std::_Exit(mode == "half" ? 0 : 3);  // the other modes die before they get here
}

// Prints the branch head of QM_PUSH_WORK's current branch as this new process reads it.
TEST(BranchPushChild, Head) {
  const char* work = std::getenv("QM_PUSH_WORK");
  if (!work) GTEST_SKIP() << "runs as a child";
  start_library();
  std::printf("head %s\n", hex_encode(current_head(work).revision.bytes).c_str());
  std::fflush(stdout);
  // Ends as the library's programs do: the connection the open started in the background
  // must not outlive what it uses.
  base::runtime_shutdown();
}

// A working copy on the remote whose one commit of 120 files is not pushed yet, for pushes
// run by child processes.
class BranchPushRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = start_on_remote(remote_, work_.path(), [&] {
      for (int i = 0; i < 120; ++i) {
        const fs::path path = work_.path() / "scenes" / ("k" + std::to_string(i) + ".txt");
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << "kill round file " << i << std::string(300, 'k');
      }
    });
    head_ = current_head(work_.path());
  }
  void TearDown() override {
    remote_.set_on_put({});
    (void)transport::take_registered_connections();
  }

  // The local head (hex) as a new process reads it from disk, or what that process printed.
  std::string head_in_new_process(const fs::path& work) {
    const test::ChildRun read =
        test::run_test_child("BranchPushChild.Head", {{"QM_PUSH_WORK", work.string()}});
    if (!read.passed || !read.out.starts_with("head ")) return "(failed) " + read.out;
    return read.out.substr(5, read.out.find('\n') - 5);
  }
  std::string head_in_new_process() { return head_in_new_process(work_.path()); }
  // Pushes `work` in a new process; passes when that push succeeds, and prints
  // "push <code> <message>".
  test::ChildRun push_in_new_process(const fs::path& work) {
    return test::run_test_child("BranchPushChild.Push",
                                {{"QM_PUSH_WORK", work.string()}, {"QM_PUSH_KILL", "again"}});
  }
  test::ChildRun push_in_new_process() { return push_in_new_process(work_.path()); }

  LoopbackRemote remote_;
  std::string url_;
  testing_support::TempDir work_{"push-kill"};
  Head head_;
};

// A push killed part way, then pushed again by a new process: the second push converges (the
// server's latest is the local head, as a third process reads it from disk) and sends none of
// the fragments the server took before the kill.
class BranchPushKill : public BranchPushRounds,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(BranchPushKill, TheNextPushConvergesWithoutResendingWhatTheServerHeld) {
  const std::string mode = GetParam();
  fp::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=BranchPushChild.Push");
  cmd.arg("--gtest_brief=1");
  cmd.set_env("QM_PUSH_WORK", work_.path().string());
  cmd.set_env("QM_PUSH_KILL", mode);
  cmd.stdout_mode = fp::Stdio::Null;
  cmd.stderr_mode = fp::Stdio::Null;
  std::atomic<int> pid{0};
  std::atomic<bool> killed_at_half{false};
  if (mode == "half") {
    remote_.set_on_put([&](std::size_t puts) {
      if (puts != 40 || pid.load() <= 0) return;
      // Said before the signal: the child's end can reach the wait below before this thread
      // runs again after the kill.
      killed_at_half = true;
      if (::kill(pid.load(), SIGKILL) != 0) killed_at_half = false;
    });
  }
  auto child = fp::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message;
  pid = child->pid();
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->signal) << "the child ended with " << ended->shell_code();
  EXPECT_EQ(*ended->signal, SIGKILL);
  if (mode == "half") {
    ASSERT_TRUE(killed_at_half);
    EXPECT_FALSE(
        remote_.branch(vorn::testing::partition_of(repository_id()), head_.branch) &&
        remote_.branch(vorn::testing::partition_of(repository_id()), head_.branch)->latest ==
            head_.revision);
  }
  remote_.set_on_put({});
  std::set<std::string> held;
  for (const auto& w : remote_.writes()) held.insert(es::address_to_text(w.address));
  EXPECT_FALSE(held.empty());
  remote_.clear_writes();

  const test::ChildRun again = push_in_new_process();
  ASSERT_TRUE(again.passed) << again.out;
  auto remote = remote_.branch(vorn::testing::partition_of(repository_id()), head_.branch);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->latest, head_.revision);
  EXPECT_EQ(head_in_new_process(), hex_encode(remote->latest.bytes));
  for (const auto& w : remote_.writes())
    EXPECT_FALSE(held.contains(es::address_to_text(w.address)))
        << "sent again: " << es::address_to_text(w.address);
  if (mode != "half") {
    EXPECT_TRUE(remote_.writes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Points, BranchPushKill, ::testing::Values("half", "reply", "head"));

// Two processes push the one branch of one working copy at once: both end in success, the
// server takes the revision once, and the local head a third process reads is its latest.
TEST_F(BranchPushRounds, TwoProcessesPushingOneBranchAtOnceLeaveItPushedOnce) {
  test::ChildRun runs[2];
  {
    std::vector<std::thread> children;
    for (auto& run : runs) children.emplace_back([&] { run = push_in_new_process(); });
    for (auto& child : children) child.join();
  }
  for (const auto& run : runs) EXPECT_TRUE(run.passed) << run.out;
  const auto pushes = remote_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].second, head_.revision);
  auto remote = remote_.branch(vorn::testing::partition_of(repository_id()), head_.branch);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->latest, head_.revision);
  EXPECT_EQ(head_in_new_process(), hex_encode(head_.revision.bytes));
}

// Two working copies of one repository commit apart and push the one branch at once: one push
// is taken; the other is refused (its history lacks the taken revision, or the server's latest
// moved under it) and keeps its own commit as its local head. Nothing goes back over the
// winner on the server.
TEST_F(BranchPushRounds, TwoCopiesPushingOneBranchAtOnceTakeOneAndRefuseTheOther) {
  testing_support::TempDir other{"push-other"};
  create_repository(other.path(), url_);
  write_small_tree(other.path(), 7);
  stage_and_commit(other.path(), "other", {"scenes"});
  const Head theirs = current_head(other.path());
  ASSERT_EQ(theirs.branch, head_.branch);
  ASSERT_NE(theirs.revision, head_.revision);

  const fs::path works[2] = {work_.path(), other.path()};
  const es::Hash heads[2] = {head_.revision, theirs.revision};
  test::ChildRun runs[2];
  {
    std::vector<std::thread> children;
    for (int i = 0; i < 2; ++i)
      children.emplace_back([&, i] { runs[i] = push_in_new_process(works[i]); });
    for (auto& child : children) child.join();
  }
  ASSERT_NE(runs[0].passed, runs[1].passed) << runs[0].out << "\n" << runs[1].out;
  const int won = runs[0].passed ? 0 : 1, lost = 1 - won;
  const std::string refusal = runs[lost].out;
  EXPECT_TRUE(refusal.find("Branch has diverged, sync to merge remote changes") !=
                  std::string::npos ||
              refusal.find("Remote latest has moved to " + hex_encode(heads[won].bytes) +
                           " and automatic rebase not possible") != std::string::npos)
      << refusal;
  auto remote = remote_.branch(vorn::testing::partition_of(repository_id()), head_.branch);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->latest, heads[won]);
  const auto pushes = remote_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].second, heads[won]);
  EXPECT_EQ(head_in_new_process(works[won]), hex_encode(heads[won].bytes));
  EXPECT_EQ(head_in_new_process(works[lost]), hex_encode(heads[lost].bytes));
}

}  // namespace
}  // namespace vorn
