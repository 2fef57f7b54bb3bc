// The service process under load it must shrug off: idle connections, subscriptions that stay
// open, a client that closes its writing side, and peers sending huge requests at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/call_events.hpp"
#include "testing/sanitizer_memory.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_service_child.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-notification/wire.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/call_table.hpp"
#include "vorn/message_frame.hpp"
#include "vorn/remote_message.hpp"
#include "vorn/service_request.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::VornServiceChild;

// A /proc/<pid>/status field in kB.
std::uint64_t status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":"))
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// Waits at most `bound` for the service to end; whether it did (else it is killed).
bool ends_within(VornServiceChild& child, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (child.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  if (!child.running()) return true;
  child.kill();
  return false;
}

// Runs `call` on a thread; its result, or nothing when it did not return within `bound` (the
// thread is then left to end with the service).
std::optional<std::uint32_t> within(std::chrono::seconds bound,
                                    std::function<std::uint32_t()> call) {
  auto task = std::make_shared<std::packaged_task<std::uint32_t()>>(std::move(call));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// Whether a frame is readable on `socket` within `bound`.
bool readable_within(const LocalSocket& socket, std::chrono::milliseconds bound) {
  pollfd p{socket.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

class ServiceLoad : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("VORN_USE_SERVICE"); }
  void start(std::vector<std::string> arguments = {}) {
    auto child = VornServiceChild::start({.executable = QM_VORN_SERVICE_EXE,
                                          .runtime = runtime_.path(),
                                          .show_stderr = false,
                                          .arguments = std::move(arguments)});
    ASSERT_TRUE(child) << child.error();
    child_.emplace(std::move(*child));
    ASSERT_TRUE(child_->wait_ready());
  }
  // Opens a connection and sends `request` on it, keeping it open.
  LocalSocket send(const VornCallGlobals& globals, CallRequest request) {
    auto socket = connect_local_service();
    EXPECT_TRUE(socket);
    if (!socket) return {};
    auto frame = serialize_remote_message(make_remote_message(globals, std::move(request)));
    EXPECT_TRUE(frame);
    if (frame) {
      EXPECT_TRUE(write_all_or_error(*socket, *frame));
    }
    return std::move(*socket);
  }

  // A repository of `remote`, made through the service, whose notification stream stays open
  // and says nothing; the globals of calls on it.
  VornCallGlobals repository_with_quiet_notifications(vorn::testing::LoopbackRemote& remote) {
    vorn::testing::StreamScript quiet;
    quiet.on_open = [](std::size_t) { return grpc::Status::OK; };
    quiet.on_message = [](const std::shared_ptr<vorn::testing::StreamPeer>&, const std::string&) {};
    // The client half-closes after its request: the stream goes on.
    quiet.on_half_close = [](const std::shared_ptr<vorn::testing::StreamPeer>&) {};
    remote.server().stream(std::string(notification::kSubscribeMethod), quiet);
    VornCallGlobals globals;
    globals.repository_path = repository_.path().string();
    globals.working_directory = repository_.path().string();
    testing_support::CallEventLog seen;
    VornRepositoryCreateArgs create;
    create.repository_url = remote.address() + "/team/project";
    EXPECT_EQ(run_service_call(seen.handler(), globals, create), 0u);
    return globals;
  }

  TempDir runtime_{"run"};
  TempDir repository_{"repo"};
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  std::optional<VornServiceChild> child_;
};

// With 200 idle connections and 70 subscriptions open (more than the 64 calls run at once),
// a real call is answered and SIGTERM ends the service, its socket removed, within its bound.
TEST_F(ServiceLoad, IdleConnectionsAndSubscriptionsLeaveCallsAndTheStopAnswered) {
  vorn::testing::LoopbackRemote remote;
  start();
  const VornCallGlobals globals = repository_with_quiet_notifications(remote);
  // One after the other: each call has run once its first event came (the later ones join
  // the subscription the first one started), and each stays open.
  std::vector<LocalSocket> subscriptions;
  for (int i = 0; i < 70; ++i) {
    subscriptions.push_back(send(globals, VornNotificationSubscribeArgs{}));
    ASSERT_TRUE(readable_within(subscriptions.back(), 20000ms)) << "subscription " << i;
  }
  std::vector<LocalSocket> idle;
  for (int i = 0; i < 200; ++i) {
    auto socket = connect_local_service();
    ASSERT_TRUE(socket) << i;
    idle.push_back(std::move(*socket));
  }

  const auto answered = within(20s, [] {
    testing_support::CallEventLog seen;
    return run_service_call(seen.handler(), {}, VornAuthListArgs{0});
  });
  ASSERT_TRUE(answered) << "a call got no answer beside idle connections and subscriptions";
  EXPECT_EQ(*answered, 0u);

  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s)) << "SIGTERM did not stop the service";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(child_->socket())));
}

// A client that closes its writing side after its request still gets the answer: a half-close
// is no hang-up. A subscription half-closed so stays open, until its client really goes.
TEST_F(ServiceLoad, AHalfCloseAfterTheRequestDoesNotCancelTheCall) {
  vorn::testing::LoopbackRemote remote;
  start();
  const VornCallGlobals globals = repository_with_quiet_notifications(remote);
  auto subscription = send(globals, VornNotificationSubscribeArgs{});
  ASSERT_EQ(::shutdown(subscription.fd(), SHUT_WR), 0);
  // Its events come (its call has run), and no result: cancelled, it would answer at once.
  ASSERT_TRUE(readable_within(subscription, 20000ms));
  while (readable_within(subscription, 1000ms)) {
    auto next = read_service_message(subscription);
    ASSERT_TRUE(next && *next);
    ASSERT_NE((*next)->message.kind, VornServiceMessage::Kind::ApiResult)
        << "the half-closed subscription ended";
  }
  // The stop cancels it: it is answered, and the service ends.
  ::kill(child_->pid(), SIGTERM);
  bool result = false;
  for (;;) {
    auto next = read_service_message(subscription);
    if (!next || !*next) break;
    if ((*next)->message.kind == VornServiceMessage::Kind::ApiResult) {
      result = true;
      break;
    }
  }
  EXPECT_TRUE(result);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

// Eight peers each send 200 MiB of a request announced at 256 MiB and stop there: the bytes of
// all requests share one budget, so the service's resident set grows by one request, not eight. Each
// peer is refused once its request's time limit passed.
TEST_F(ServiceLoad, HugeRequestsAtOnceAreReadWithinOneBudget) {
  start({"--request-time-limit-ms=3000"});
  const std::uint64_t before = status_kb(child_->pid(), "VmRSS");
  constexpr std::size_t kChunk = 1 << 20;
  const std::string chunk(kChunk, ' ');
  std::vector<std::thread> peers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    peers.emplace_back([&] {
      auto socket = connect_local_service();
      if (!socket) return;
      // The watchdog of a service that never answers: the peer's reads and writes give up.
      const timeval bound{20, 0};
      ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(socket->fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      const auto header = encode_frame_header(256u << 20, kSerializationJson);
      if (!write_all_or_error(*socket, header)) return;
      for (int m = 0; m < 200; ++m) {
        auto sent = write_all_or_error(
            *socket, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), kChunk));
        if (!sent) break;
      }
      // The answer: a refusal (an error event, then the code 1).
      for (;;) {
        auto message = read_service_message(*socket);
        if (!message || !*message) break;
        if ((*message)->message.kind == VornServiceMessage::Kind::ApiResult) {
          refused += (*message)->message.result == 1;
          break;
        }
      }
    });
  }
  for (auto& p : peers) p.join();
  const std::uint64_t peak = status_kb(child_->pid(), "VmHWM");
  EXPECT_EQ(refused.load(), 8);
  // The budget's 256 MiB of request bytes at most, and some room (under the sanitizer, the
  // refused requests' buffers it keeps in quarantine beside them).
  EXPECT_LT(peak, before + 320u * 1024u + testing_support::sanitizer_held_bytes() / 1024u)
      << "kB, from " << before;
  testing_support::CallEventLog seen;
  EXPECT_EQ(run_service_call(seen.handler(), {}, VornAuthListArgs{0}), 0u);
  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

// A peer that announces a request of the largest size, sends a little of it and stalls.
LocalSocket stalled_announcer() {
  auto socket = connect_local_service();
  EXPECT_TRUE(socket);
  if (!socket) return {};
  // The watchdog of a service that never answers.
  const timeval bound{20, 0};
  ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const auto header = encode_frame_header(256u << 20, kSerializationJson);
  EXPECT_TRUE(write_all_or_error(*socket, header));
  const std::string some(1000, ' ');
  EXPECT_TRUE(write_all_or_error(
      *socket, std::span(reinterpret_cast<const std::uint8_t*>(some.data()), some.size())));
  return std::move(*socket);
}

// The result code a connection is answered with (the events before it skipped); nothing when
// it ends without one.
std::optional<std::int32_t> answer_of(const LocalSocket& socket) {
  for (;;) {
    auto message = read_service_message(socket);
    if (!message) ADD_FAILURE() << message.error().to_string();
    if (!message || !*message) return std::nullopt;
    if ((*message)->message.kind == VornServiceMessage::Kind::ApiResult)
      return (*message)->message.result;
  }
}

// Four peers announce 256 MiB requests and stall: they hold neither the memory of what they
// announced nor the room other requests need. A small call beside them is answered at once,
// and each of them is refused at its own request's time limit.
TEST_F(ServiceLoad, StalledAnnouncersHoldUpNoOtherRequestAndNoMemory) {
  start({"--request-time-limit-ms=3000"});
  const std::uint64_t before = status_kb(child_->pid(), "VmRSS");
  std::vector<LocalSocket> announcers;
  for (int i = 0; i < 4; ++i) announcers.push_back(stalled_announcer());
  // The service has taken them once a call made after them is read: the connections are
  // accepted in order.
  const auto started = std::chrono::steady_clock::now();
  const auto answered = within(20s, [] {
    testing_support::CallEventLog seen;
    return run_service_call(seen.handler(), {}, VornAuthListArgs{0});
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 0u);
  EXPECT_LT(took, 1s) << "a small call waited behind the stalled announcers";
  for (const auto& a : announcers) EXPECT_EQ(answer_of(a), 1);
  const std::uint64_t peak = status_kb(child_->pid(), "VmHWM");
  EXPECT_LT(peak, before + 64u * 1024u) << "kB, from " << before;
  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

// Past the connections it serves at once the service answers "busy", an error the client
// reports as the call's, and starts no thread for it; once a connection closed, a call is
// served again.
TEST_F(ServiceLoad, AConnectionPastTheCapIsAnsweredBusyWithoutAThread) {
  start({"--max-connections=4"});
  // Four idle connections served. The connection that found the service ready may still count
  // for a moment: one answered at once was turned away and is made again.
  std::vector<LocalSocket> idle;
  for (int tries = 0; idle.size() < 4 && tries < 100; ++tries) {
    auto socket = connect_local_service();
    ASSERT_TRUE(socket);
    if (!readable_within(*socket, 300ms)) idle.push_back(std::move(*socket));
  }
  ASSERT_EQ(idle.size(), 4u);
  // Shared with the call's thread, which a call that does not return leaves running.
  auto busy = std::make_shared<testing_support::CallEventLog>();
  const auto refused =
      within(20s, [busy] { return run_service_call(busy->handler(), {}, VornAuthListArgs{0}); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 1u);
  EXPECT_NE(busy->record("error").find("the service is busy"), std::string::npos)
      << busy->record("error");
  const std::uint64_t threads = status_kb(child_->pid(), "Threads");
  // Many more are turned away, each with its answer, and the service's threads stay as many.
  for (int i = 0; i < 100; ++i) {
    auto socket = connect_local_service();
    ASSERT_TRUE(socket) << i;
    EXPECT_EQ(answer_of(*socket), 1) << i;
  }
  EXPECT_LE(status_kb(child_->pid(), "Threads"), threads + 2);

  idle.clear();
  std::optional<std::uint32_t> served;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    served = within(20s, [] {
      testing_support::CallEventLog seen;
      return run_service_call(seen.handler(), {}, VornAuthListArgs{0});
    });
    if (served && *served == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(served, std::optional<std::uint32_t>(0u));
  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

}  // namespace
}  // namespace vorn
