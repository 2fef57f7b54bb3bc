// The sync and the remote-heads refresh: real working copies on the stateful loopback remote,
// in this process and through the real vorn-service process; the server's branch list through
// the service's seam where a late or odd answer is needed.
#include "qm2-vorn-service/actions/sync.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "conflicted_merge.hpp"
#include "qm2-vorn-service/remote_heads.hpp"
#include "qm2-vorn/environment/vorn_environment.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/provider/vorn_provider.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/refusing_port.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using vcs::VcsErrorKind;
using vorn_backend::test::VornRepo;

std::vector<std::string> texts_of(vcs::ProgressReceiver& rx) {
  std::vector<std::string> out;
  while (auto u = rx.try_recv()) {
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) out.push_back(m->text);
    if (auto* c = std::get_if<vcs::ProgressUpdate::Cancelable>(&u->value))
      out.push_back(c->value ? "<cancelable>" : "<not cancelable>");
  }
  return out;
}

using SyncAction = vorn_backend::test::BothPaths;

// Two copies of one repository on the loopback remote: the other copy has pushed "a.txt"
// ("one"), this one has not synced yet.
struct OneRevisionBehind {
  explicit OneRevisionBehind(const std::string& id)
      : url(remote.address() + "/team/project"), theirs(url, id), mine(url, id) {
    theirs.write("a.txt", "one");
    theirs.stage({"a.txt"});
    theirs.commit("first");
    theirs.push();
  }
  vorn::testing::LoopbackRemote remote;
  std::string url;
  VornRepo theirs, mine;
};

TEST_P(SyncAction, BringsTheServersRevisionsAndRenewsTheCachedPicture) {
  testing_support::install_log_capture();
  OneRevisionBehind copies("6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d");
  const VornRepo& mine = copies.mine;

  auto service = open_vorn_service(mine.root());
  service->set_active_op(ActiveOp{ActiveOp::Kind::Sync, {}, {}});
  auto [tx, rx] = vcs::new_progress_relay();
  auto synced = sync_changes(*service, OpContext{vcs::CancelToken{}, tx, nullptr});
  ASSERT_TRUE(synced) << vcs::display_vcs_error(synced.error());
  EXPECT_EQ(test::read_file(mine.root() / "a.txt"), "one");
  EXPECT_EQ(synced->file_conflicts, 0u);
  EXPECT_FALSE(service->active_op());

  // Not cancelable before "Updating workspace…"; both after the library's own texts.
  const auto texts = texts_of(rx);
  const auto off = std::find(texts.begin(), texts.end(), "<not cancelable>");
  ASSERT_NE(off, texts.end()) << ::testing::PrintToString(texts);
  ASSERT_NE(off + 1, texts.end());
  EXPECT_EQ(*(off + 1), "Updating workspace\u2026");

  // The cache: the tree holds the file, the heads are keyed by the branch's id.
  ASSERT_TRUE(service->tree_loaded());
  const auto status =
      vorn_backend::branch_info(mine.root(), "", vorn_backend::fresh_op_context(), false);
  ASSERT_TRUE(status);
  EXPECT_EQ(synced->target_revision_number, status->revision_number);
  EXPECT_EQ(service->state()->remote_head(status->branch_id), status->revision);
  EXPECT_TRUE(service->state()->history.is_loaded());
}

TEST_P(SyncAction, AMergeInProgressOrACancelStopsBeforeTheWorkspaceIsTouched) {
  testing_support::install_log_capture();
  {
    VornRepo repo;
    vorn_backend::test::stage_conflicted_merge(repo.root());
    auto service = open_vorn_service(repo.root());
    (void)test::runs_started();
    auto synced = sync_changes(*service, vorn_backend::fresh_op_context());
    ASSERT_FALSE(synced);
    EXPECT_EQ(vcs::display_vcs_error(synced.error()),
              "merge in progress \u2014 resolve or abort the merge first");
    EXPECT_EQ(test::count(test::runs_started(), "sync"), 0u);
  }
  VornRepo repo;
  auto service = open_vorn_service(repo.root());
  auto [tx, rx] = vcs::new_progress_relay();
  OpContext ctx{vcs::CancelToken{}, tx, nullptr};
  ctx.token.cancel();
  auto synced = sync_changes(*service, ctx);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is<VcsErrorKind::Cancelled>()) << vcs::vcs_error_debug(synced.error());
  EXPECT_TRUE(texts_of(rx).empty());
}

// The server's branch list refused: the sync stands with one warning. Then a revision of each
// copy on the same file: the histories are merged, the file is left in conflict, and the
// service records the sync as the operation in progress.
TEST_P(SyncAction, AFailedHeadsRefreshOnlyWarnsAndLeftConflictsMarkTheSync) {
  testing_support::install_log_capture();
  OneRevisionBehind copies("7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e");
  VornRepo &theirs = copies.theirs, &mine = copies.mine;

  ServiceSeams seams;
  seams.remote_branches =
      [](const fs::path&,
         const OpContext&) -> std::expected<std::vector<VornBranchEntry>, VcsErrorKind> {
    return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"branch list refused"}});
  };
  auto service = open_vorn_service(mine.root(), nullptr, std::move(seams));
  (void)testing_support::take_captured_events();
  auto synced = sync_changes(*service, vorn_backend::fresh_op_context());
  ASSERT_TRUE(synced) << vcs::display_vcs_error(synced.error());
  EXPECT_EQ(test::read_file(mine.root() / "a.txt"), "one");
  std::vector<std::string> warned;
  for (const auto& e : testing_support::take_captured_events())
    if (e.target == "app" && e.level == logging::Level::Warn)
      warned.push_back(e.text("message") + " | " + e.text("error"));
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "vorn: refresh_remote_heads after pull failed | branch list refused"}));
  EXPECT_FALSE(service->active_op());
  EXPECT_TRUE(service->state()->history.is_loaded());

  // Three files changed on both sides and one only on the server: three left in conflict.
  for (const char* rel : {"a.txt", "b.txt", "c.txt", "d.txt"}) theirs.write(rel, "theirs");
  theirs.stage({"a.txt", "b.txt", "c.txt", "d.txt"});
  theirs.commit("theirs");
  theirs.push();
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) mine.write(rel, "mine");
  mine.stage({"a.txt", "b.txt", "c.txt"});
  mine.commit("mine");
  auto merged = sync_changes(*service, vorn_backend::fresh_op_context());
  ASSERT_TRUE(merged) << vcs::display_vcs_error(merged.error());
  EXPECT_EQ(merged->file_conflicts, 3u);
  EXPECT_EQ(test::read_file(mine.root() / "d.txt"), "theirs");
  EXPECT_EQ(service->active_op(), (ActiveOp{ActiveOp::Kind::Sync, {}, {}}));
}

// A reload after the server's revisions have arrived fails: the sync fails with that reload's
// error (the tree's before the history's), is not run again, and the working copy keeps what
// came in. The viewed branch makes the reloads fail: a revision that does not resolve fails the
// tree, a branch name the copy does not have fails the history.
TEST_P(SyncAction, AFailedReloadFailsTheSyncWithThatReloadsError) {
  struct Case {
    const char* name;
    ViewedBranch viewed;
    bool tree_fails;  // else the history fails
  };
  const Case cases[] = {
      {"tree", {"main", std::string(64, 'e')}, true},
      {"tree and history", {"nosuch", std::string(64, 'e')}, true},
      {"history", {"nosuch", "HEAD"}, false},
  };
  testing_support::install_log_capture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneRevisionBehind copies("8f8f8f8f8f8f8f8f8f8f8f8f8f8f8f8f");
    const VornRepo& mine = copies.mine;
    auto service = open_vorn_service(mine.root());
    service->set_active_op(ActiveOp{ActiveOp::Kind::Sync, {}, {}});
    service->set_viewed_branch(c.viewed);
    (void)test::runs_started();
    auto synced = sync_changes(*service, vorn_backend::fresh_op_context());
    ASSERT_FALSE(synced);
    EXPECT_EQ(test::count(test::runs_started(), "sync"), 1u);
    EXPECT_EQ(test::read_file(mine.root() / "a.txt"), "one");
    EXPECT_FALSE(service->active_op());
    EXPECT_FALSE(service->state()->history.is_loaded());

    // The same reload run again on its own fails with the same text.
    if (c.tree_fails) {
      auto tree = service->load_tree();
      ASSERT_FALSE(tree);
      EXPECT_EQ(vcs::display_vcs_error(synced.error()), vcs::display_vcs_error(tree.error()));
    } else {
      EXPECT_TRUE(service->tree_loaded());
      auto history = service->load_history();
      ASSERT_FALSE(history);
      EXPECT_EQ(vcs::display_vcs_error(synced.error()), vcs::display_vcs_error(history.error()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, SyncAction, ::testing::Bool(),
                         vorn_backend::test::path_name);

vorn_backend::VornBranchEntry listed(std::string id, std::string name, std::string latest) {
  vorn_backend::VornBranchEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.latest = std::move(latest);
  e.location = 1;
  return e;
}

struct RemoteHeadsRefresh : ::testing::Test {
  VornRepo repo;
  facilities::runtime::ManualClock clock;
  std::shared_ptr<VornProjectService> with_list(
      std::function<std::expected<std::vector<VornBranchEntry>, VcsErrorKind>()> list,
      bool manual = false) {
    // The manual clock's sleeps move it on: a wait on it runs out its 3 s at once.
    ServiceSeams seams;
    if (manual) seams.clock = &clock;
    seams.remote_branches = [list = std::move(list)](const fs::path&, const OpContext&) {
      return list();
    };
    return open_vorn_service(repo.root(), nullptr, std::move(seams));
  }
};

TEST_F(RemoteHeadsRefresh, TheWholeCacheIsReplacedByIdAndOddEntriesAreLeftOut) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  auto service = with_list([&] {
    return std::vector<VornBranchEntry>{
        listed(a, "main", std::string(64, '1')),  listed("", "nameless", std::string(64, '2')),
        listed(b, "zeros", std::string(64, '0')), listed(a, "main", std::string(64, '3')),
        listed(c, "", std::string(64, '4')),      listed(std::string(32, 'd'), "empty", "")};
  });
  service->state()->set_remote_head(std::string(32, 'e'), std::string(64, '9'));
  ASSERT_TRUE(refresh_remote_heads(*service));
  // The later entry of one id wins; an entry without name still counts by its id.
  EXPECT_EQ(
      service->state()->remote_heads_snapshot(),
      (std::map<std::string, std::string>{{a, std::string(64, '3')}, {c, std::string(64, '4')}}));

  auto empty = with_list([] { return std::vector<VornBranchEntry>{}; });
  empty->state()->set_remote_head(a, std::string(64, '1'));
  ASSERT_TRUE(refresh_remote_heads(*empty));
  EXPECT_TRUE(empty->state()->remote_heads_snapshot().empty());
}

TEST_F(RemoteHeadsRefresh, AHeldReplyTimesOutAndARefusalIsRetriedOnlyWithAHook) {
  const std::string a(32, 'a');
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto held = with_list(
      [released]() -> std::expected<std::vector<VornBranchEntry>, VcsErrorKind> {
        while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::vector<VornBranchEntry>{};
      },
      true);
  held->state()->set_remote_head(a, std::string(64, '1'));
  auto late = refresh_remote_heads(*held);
  released->store(true);
  ASSERT_FALSE(late);
  EXPECT_EQ(vcs::display_vcs_error(late.error()), "vorn: remote branch list timed out");
  EXPECT_EQ(held->state()->remote_head(a), std::string(64, '1'));

  auto fetches = std::make_shared<int>(0);
  auto refusing =
      with_list([fetches]() -> std::expected<std::vector<VornBranchEntry>, VcsErrorKind> {
        ++*fetches;
        return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"NotAuthenticated"}});
      });
  EXPECT_FALSE(refresh_remote_heads(*refusing));
  EXPECT_EQ(*fetches, 1);
  auto forced = std::make_shared<std::vector<bool>>();
  refusing->set_auth_hook(std::make_shared<const AuthHook>([forced](bool force) {
    forced->push_back(force);
    return operations::HookResult{};
  }));
  // A login is never offered by the refresh, even when one is installed.
  refusing->set_login_hook(std::make_shared<const LoginHook>(
      [](operations::LoginOfferMode) -> std::expected<bool, std::string> {
        ADD_FAILURE() << "the refresh offered a login";
        return false;
      }));
  EXPECT_FALSE(refresh_remote_heads(*refusing));
  EXPECT_EQ(*fetches, 3);
  EXPECT_EQ(*forced, (std::vector<bool>{false, true}));
}

// A server that never answers the branch list: past the deadline the fetch's own token is
// cancelled, so the call that reads it ends, and the wait for it sleeps instead of waking every
// millisecond (its thread's CPU time is a sanity bound, not a figure).
TEST(RemoteHeadsDeadline, ATimedOutListIsCancelledAndTheWaitBurnsNoCpu) {
  VornRepo repo;
  auto ended = std::make_shared<std::promise<bool>>();
  ServiceSeams seams;
  seams.remote_branches =
      [ended](const fs::path&,
              const OpContext& ctx) -> std::expected<std::vector<VornBranchEntry>, VcsErrorKind> {
    // Bounded, so that a token nobody cancels fails the test instead of hanging it.
    ended->set_value(ctx.token.wait_for(std::chrono::seconds(20)));
    return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
  };
  auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
  auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = std::chrono::steady_clock::now();
  const auto cpu_start = cpu_now();
  auto late = fetch_remote_heads(*service);
  const auto cpu = cpu_now() - cpu_start;
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(vcs::display_vcs_error(late.error()), "vorn: remote branch list timed out");
  EXPECT_GE(waited, kRemoteHeadsTimeout);
  auto cancelled = ended->get_future();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get()) << "the timed-out call's token was never cancelled";
  EXPECT_LT(cpu, std::chrono::milliseconds(20)) << "the deadline wait kept waking";
}

// A server on loopback that accepts every connection and never answers or reads.
class SilentServer {
 public:
  SilentServer() {
    listener_ = testing_support::bound_loopback_socket(port_);
    if (port_ != 0 && ::listen(listener_, 16) != 0) port_ = 0;
    accepting_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        std::lock_guard lock(mu_);
        if (fd >= 0) accepted_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    stop_.store(true);
    accepting_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  // Connections the client has not closed yet (what it sent is read and dropped).
  std::size_t open_connections() {
    std::lock_guard lock(mu_);
    std::size_t open = 0;
    char sink[4096];
    for (int fd : accepted_) {
      ssize_t n;
      while ((n = ::recv(fd, sink, sizeof sink, 0)) > 0) {
      }
      open += n < 0 && errno == EAGAIN;
    }
    return open;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> accepted_;
  std::thread accepting_;
};

// Against a real server that accepts and never answers, the branch list ends by its deadline
// (or the connection's own earlier give-up) and lets go of its connection: nothing stays busy
// past the deadline.
TEST(RemoteHeadsDeadline, AgainstASilentServerNoConnectionOutlivesTheDeadline) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  VornRepo repo("grpc://127.0.0.1:" + std::to_string(server.port()) + "/team/project");
  auto service = open_vorn_service(repo.root());
  const auto start = std::chrono::steady_clock::now();
  auto late = fetch_remote_heads(*service);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            kRemoteHeadsTimeout + std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_GE(server.accepted(), 1u);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.open_connections(), 0u) << "a connection to the silent server stayed open";
}

// A server that takes the branch list and holds its answer: the call is in flight when the
// deadline comes, and the deadline's cancel is what ends it: the real call returns, cancelled,
// while the server still holds its answer. The next list is answered at once.
TEST(RemoteHeadsDeadline, AHeldAnswerIsCutByTheDeadlinesCancelOfTheCallInFlight) {
  vorn::testing::LoopbackRemote remote;
  const std::string list = vorn::testing::LoopbackRemote::kRevision + "BranchList";
  VornRepo repo(remote.address() + "/team/project", "", true);
  struct Ended {
    bool listed = false;
    bool cancelled = false;
  };
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto ended = std::make_shared<std::promise<Ended>>();
  auto provider =
      std::make_shared<vorn_backend::VornProvider>(vorn_backend::new_vorn_environment());
  ServiceSeams seams;
  seams.remote_branches = [first, ended, provider](const fs::path& root, const OpContext& ctx) {
    auto listed = provider->list_remote_branches(root, ctx);
    if (first->exchange(false))
      ended->set_value(Ended{listed.has_value(), ctx.token.is_cancelled()});
    return listed;
  };
  auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
  vorn::testing::Reply held;
  held.hold = true;
  remote.server().script(list, held);
  const std::size_t before = remote.server().calls(list).size();
  const auto start = std::chrono::steady_clock::now();
  auto late = fetch_remote_heads(*service);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(vcs::display_vcs_error(late.error()), "vorn: remote branch list timed out");
  EXPECT_GE(waited, kRemoteHeadsTimeout);
  EXPECT_LT(waited, kRemoteHeadsTimeout + std::chrono::seconds(1));
  EXPECT_EQ(remote.server().calls(list).size(), before + 1) << "no list call was in flight";
  auto call = ended->get_future();
  const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  remote.server().release_held();
  ASSERT_TRUE(returned) << "the call in flight outlived its cancel";
  const Ended seen = call.get();
  EXPECT_FALSE(seen.listed);
  EXPECT_TRUE(seen.cancelled);

  const auto again = std::chrono::steady_clock::now();
  auto listed = fetch_remote_heads(*service);
  ASSERT_TRUE(listed) << vcs::display_vcs_error(listed.error());
  EXPECT_LT(std::chrono::steady_clock::now() - again, kRemoteHeadsTimeout);
}

}  // namespace
}  // namespace qm2::vorn_service
