// The service process under load it must shrug off: idle connections, subscriptions that stay
// open, a client that closes its writing side, and peers sending huge requests at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
#include "vorn/repository_status.hpp"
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

// The code of a small call, made again until it is served (a service that lets go of what it
// held only as its peers' threads end may refuse the first) or 20 s passed or the service ended.
std::optional<std::uint32_t> served_again(VornServiceChild& child) {
  std::optional<std::uint32_t> served;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (child.running() && std::chrono::steady_clock::now() < until) {
    served = within(20s, [] {
      testing_support::CallEventLog seen;
      return run_service_call(seen.handler(), {}, VornAuthListArgs{0});
    });
    if (served && *served == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  return served;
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
// all requests share one budget, so the service's resident set grows by one request, not eight.
// Each peer is refused once its request's time limit passed.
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

// The globals of a local call on the working copy `tree`.
VornCallGlobals local_globals(const std::filesystem::path& tree) {
  VornCallGlobals globals;
  globals.repository_path = tree.string();
  globals.working_directory = tree.string();
  globals.local = 1;
  return globals;
}

// A working copy in `tree` with `files` small files staged, made in this process.
void stage_files(const std::filesystem::path& tree, int files) {
  for (int i = 0; i < files; ++i) {
    const auto folder = tree / ("d" + std::to_string(i / 500));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "content " << i << "\n";
  }
  const VornCallGlobals globals = local_globals(tree);
  testing_support::CallEventLog log;
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  ASSERT_EQ(run_in_process(log.handler(), globals, create), 0u) << log.record("complete");
  ASSERT_EQ(run_in_process(log.handler(), globals, VornFileStageArgs{{tree.string()}, 0, 1}), 0u)
      << log.record("complete");
}

// A status of the staged changes, file by file.
VornRepositoryStatusArgs staged_status() {
  VornRepositoryStatusArgs args;
  args.staged = 1;
  return args;
}

// Whether the service closed `socket` (its bytes may still wait unread) within `bound`.
bool cut_within(const LocalSocket& socket, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pollfd p{socket.fd(), POLLRDHUP, 0};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    // Readable only: bytes of the reply wait; the poll goes on for the hang-up.
    if (r == 1) std::this_thread::sleep_for(50ms);
  }
}

// The bytes that wait unread on `socket`.
int unread_bytes(const LocalSocket& socket) {
  int n = 0;
  return ::ioctl(socket.fd(), FIONREAD, &n) == 0 ? n : 0;
}

// Seventy peers ask for the status of 20,000 staged files and never read their replies. The
// replies wait for their readers without holding a place among the calls: another client's
// call is answered at once. Each peer is cut once its reply waited the reply's time limit,
// and what the service held for them goes back.
TEST_F(ServiceLoad, PeersThatNeverReadHoldNoCallPlaceAndAreCutAtTheirDeadline) {
  ASSERT_NO_FATAL_FAILURE(stage_files(repository_.path(), 20000));
  constexpr auto kReplyLimit = 8000ms;
  start({"--reply-time-limit-ms=" + std::to_string(kReplyLimit.count())});
  const VornCallGlobals globals = local_globals(repository_.path());
  {
    // One status read whole first: the repository's own caches are in the starting figure.
    testing_support::CallEventLog seen;
    ASSERT_EQ(run_service_call(seen.handler(), globals, staged_status()), 0u);
    ASSERT_GE(seen.names().size(), 20000u);
  }
  const std::uint64_t before = status_kb(child_->pid(), "VmRSS");
  std::vector<LocalSocket> peers;
  for (int i = 0; i < 70; ++i) peers.push_back(send(globals, staged_status()));
  // Every peer's call has run: its reply fills the socket.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<std::chrono::steady_clock::time_point> full(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    while (unread_bytes(peers[i]) < 64 * 1024 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    full[i] = std::chrono::steady_clock::now();
    ASSERT_GE(unread_bytes(peers[i]), 64 * 1024) << "peer " << i << " got no reply";
  }
  const std::uint64_t held = status_kb(child_->pid(), "VmRSS");

  const auto started = std::chrono::steady_clock::now();
  const auto answered = within(20s, [globals] {
    testing_support::CallEventLog seen;
    return run_service_call(seen.handler(), globals, VornBranchListArgs{});
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answered) << "a small call got no answer beside peers that do not read";
  EXPECT_EQ(*answered, 0u);
  EXPECT_LT(took, 1s) << "a small call waited behind peers that do not read";

  // Each is cut at its reply's time limit, with its reply unread.
  std::chrono::milliseconds latest{0};
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_TRUE(cut_within(peers[i], kReplyLimit + 30s)) << "peer " << i << " was never cut";
    latest = std::max(latest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - full[i]));
  }
  peers.clear();
  // What the service held for them goes back once it rests. Under the address sanitizer the
  // allocator that rests is not the one in use, and its quarantine keeps what was freed.
  const bool measured = testing_support::sanitizer_held_bytes() == 0;
  std::string series;
  std::uint64_t after = status_kb(child_->pid(), "VmRSS");
  const auto settle = std::chrono::steady_clock::now() + (measured ? 20s : 2s);
  while (after > before + 64u * 1024u && std::chrono::steady_clock::now() < settle) {
    series += " " + std::to_string(after);
    std::this_thread::sleep_for(500ms);
    after = status_kb(child_->pid(), "VmRSS");
  }
  std::fprintf(stderr,
               "small call %.3f s; peers cut within %lld ms of their replies filling; RSS kB: %llu "
               "at start, %llu held, then every 0.5 s:%s %llu\n",
               std::chrono::duration<double>(took).count(), static_cast<long long>(latest.count()),
               static_cast<unsigned long long>(before), static_cast<unsigned long long>(held),
               series.c_str(), static_cast<unsigned long long>(after));
  if (measured) {
    EXPECT_LT(after, before + 64u * 1024u) << "kB, from " << before;
  }
  {
    testing_support::CallEventLog seen;
    EXPECT_EQ(run_service_call(seen.handler(), globals, VornBranchListArgs{}), 0u);
  }
  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

// The bytes of the whole reply a connection that sent `request` is answered with, read to the
// service's close.
std::size_t reply_size(LocalSocket socket) {
  std::size_t size = 0;
  char bytes[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return size;
    size += static_cast<std::size_t>(n);
  }
}

// Whether the service closed `socket` already (its bytes may still wait unread).
bool hung_up(const LocalSocket& socket) {
  pollfd p{socket.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Waits until the reply of a peer that does not read fills its socket.
void wait_until_filled(const LocalSocket& peer, const char* which) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (unread_bytes(peer) < 64 * 1024 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(unread_bytes(peer), 64 * 1024) << which << " got no reply";
}

// The replies held for peers that do not read share one bound: a large one and small ones fit,
// and once a third small one passes the bound together, the large one, which holds the most, is
// cut (its reply left unread) long before its reply's time limit, while the small ones, which
// pushed past the bound, are kept whole: read later, each is its whole reply and its result.
TEST_F(ServiceLoad, RepliesHeldForPeersThatDoNotReadShareOneBoundAndTheLargestIsCutFirst) {
  ASSERT_NO_FATAL_FAILURE(stage_files(repository_.path(), 20000));
  const VornCallGlobals globals = local_globals(repository_.path());
  VornRepositoryStatusArgs half = staged_status();
  for (int d = 0; d < 20; ++d) half.paths.push_back("d" + std::to_string(d));
  // What the replies weigh, and what a peer's socket takes of one that is not read.
  start();
  const std::size_t large = reply_size(send(globals, staged_status()));
  const std::size_t small = reply_size(send(globals, half));
  ASSERT_GT(small, 2u << 20);
  ASSERT_GT(large, small + small / 2);
  std::size_t in_socket = 0;
  {
    const LocalSocket peer = send(globals, staged_status());
    ASSERT_NO_FATAL_FAILURE(wait_until_filled(peer, "the measured peer"));
    for (int settled = 0; settled < 20; std::this_thread::sleep_for(10ms)) {
      const auto now = static_cast<std::size_t>(unread_bytes(peer));
      settled = now == in_socket ? settled + 1 : 0;
      in_socket = now;
    }
  }
  ASSERT_EQ(child_->stop(), 0);
  // Room for the large reply and two and a half small ones, less what the sockets take.
  const std::size_t bound = large + small * 5 / 2 - 2 * in_socket;
  std::fprintf(stderr, "replies: large %zu, small %zu bytes, %zu of one in its socket; bound %zu\n",
               large, small, in_socket, bound);
  start({"--reply-bytes-limit=" + std::to_string(bound), "--reply-time-limit-ms=120000"});

  const LocalSocket largest = send(globals, staged_status());
  ASSERT_NO_FATAL_FAILURE(wait_until_filled(largest, "the large peer"));
  std::vector<LocalSocket> smalls;
  for (int i = 0; i < 3; ++i) {
    smalls.push_back(send(globals, half));
    ASSERT_NO_FATAL_FAILURE(wait_until_filled(smalls.back(), "a small peer"));
  }
  EXPECT_TRUE(cut_within(largest, 20000ms)) << "the peer that held the most was not cut";
  for (std::size_t i = 0; i < smalls.size(); ++i)
    EXPECT_FALSE(hung_up(smalls[i])) << "small peer " << i << " was cut";
  // A reader is served beside them.
  {
    testing_support::CallEventLog seen;
    EXPECT_EQ(run_service_call(seen.handler(), globals, half), 0u);
  }
  for (std::size_t i = 0; i < smalls.size(); ++i) {
    ServiceReceiver receiver(smalls[i]);
    std::optional<std::int32_t> result;
    std::size_t bytes = 0;
    for (;;) {
      auto next = receiver.next();
      if (!next || !*next) break;
      bytes += kFrameHeaderSize + (*next)->payload_length;
      if ((*next)->message.kind == VornServiceMessage::Kind::ApiResult) {
        result = (*next)->message.result;
        break;
      }
    }
    EXPECT_EQ(result, std::optional<std::int32_t>(0)) << "small peer " << i;
    EXPECT_EQ(bytes, small) << "small peer " << i;
  }
  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

// Under a limit of its address space, peers that announce the largest request, send 64 KiB
// and a byte, and stall, end nothing: each holds the address space of what it sent (beside
// its thread's stack and heap), not of what it announced. The service serves a call beside
// them and refuses each at its request's time limit.
TEST_F(ServiceLoad, StalledAnnouncersUnderAnAddressSpaceLimitAreEachRefused) {
  // The address sanitizer's allocator reserves address space by its own rule, not by the bytes
  // the service asks for.
  if (testing_support::sanitizer_held_bytes() != 0)
    GTEST_SKIP() << "the address sanitizer's allocator reserves by its own rule";
  start({"--request-time-limit-ms=4000"});
  const rlimit limit{16ull << 30, 16ull << 30};
  ASSERT_EQ(::prlimit(child_->pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  const std::uint64_t before = status_kb(child_->pid(), "VmSize");
  constexpr int kPeers = 40;
  std::vector<LocalSocket> announcers;
  const std::string sent((64 << 10) + 1, ' ');
  for (int i = 0; i < kPeers; ++i) {
    auto socket = connect_local_service();
    ASSERT_TRUE(socket);
    const timeval bound{30, 0};
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const auto header = encode_frame_header(256u << 20, kSerializationJson);
    ASSERT_TRUE(write_all_or_error(*socket, header));
    ASSERT_TRUE(write_all_or_error(
        *socket, std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size())));
    announcers.push_back(std::move(*socket));
  }
  const auto answered = within(20s, [] {
    testing_support::CallEventLog seen;
    return run_service_call(seen.handler(), {}, VornAuthListArgs{0});
  });
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 0u);
  for (const auto& a : announcers) EXPECT_EQ(answer_of(a), 1);
  EXPECT_TRUE(child_->running()) << "the service ended under the stalled announcers";
  // A connection's thread takes its stack and the first span of its heap (264 MiB).
  EXPECT_LT(status_kb(child_->pid(), "VmPeak"), before + kPeers * (320ull << 10))
      << "kB of address space, from " << before;
  testing_support::CallEventLog seen;
  EXPECT_EQ(run_service_call(seen.handler(), {}, VornAuthListArgs{0}), 0u);
  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

// Reads what `socket` is answered within `bound`: whether it is exactly the refusal of a
// connection the service has no memory for (its "error" event, the code 1), and then its end.
// Nothing when no byte came within `bound`.
std::optional<bool> refused_for_lack_of_memory(const LocalSocket& socket,
                                               std::chrono::milliseconds bound) {
  if (!readable_within(socket, bound)) return std::nullopt;
  auto error = read_service_message(socket);
  if (!error || !*error || (*error)->message.kind != VornServiceMessage::Kind::Event ||
      (*error)->message.event_tag != "error")
    return false;
  const auto record = nlohmann::json::parse((*error)->message.event_data, nullptr, false);
  if (!record.is_object() ||
      record.value("errorInner", "") != "the service has no memory for the request")
    return false;
  auto result = read_service_message(socket);
  if (!result || !*result || (*result)->message.kind != VornServiceMessage::Kind::ApiResult ||
      (*result)->message.result != 1)
    return false;
  // Then the service closes it (a peer that sent bytes unread sees the close as a reset).
  char byte = 0;
  return readable_within(socket, 5000ms) && ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Under a limit of its address space, idle connections and stalled announcers past its room end
// nothing: each connection the service has no memory for, or no thread, is answered so and
// closed, the ones it took stay served, and once they are gone (or the limit is lifted) a call
// is served again. With room for a few connections' threads (a stack and a span of heap each)
// the threads find no heap; with room for none, the threads are not started.
TEST_F(ServiceLoad, ConnectionsPastTheAddressSpaceAreRefusedForLackOfMemory) {
  if (testing_support::sanitizer_held_bytes() != 0)
    GTEST_SKIP() << "the address sanitizer's allocator reserves by its own rule";
  struct Case {
    const char* room_for;
    std::uint64_t room;
    bool some_served;
  };
  for (const Case& c :
       {Case{"a few threads", 2ull << 30, true}, Case{"no thread", 4ull << 20, false}}) {
    SCOPED_TRACE(c.room_for);
    start({"--request-time-limit-ms=60000"});
    rlimit before{};
    ASSERT_EQ(::prlimit(child_->pid(), RLIMIT_AS, nullptr, &before), 0) << std::strerror(errno);
    rlimit limit = before;
    limit.rlim_cur = (status_kb(child_->pid(), "VmSize") << 10) + c.room;
    ASSERT_EQ(::prlimit(child_->pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
    constexpr int kPeers = 40;
    std::vector<LocalSocket> peers;
    for (int i = 0; i < kPeers; ++i) {
      auto socket = connect_local_service();
      ASSERT_TRUE(socket) << i;
      // Every other one announces the largest request, sends a little of it and stalls (a send
      // may find the connection refused and closed already).
      if (i % 2 == 1) {
        const auto header = encode_frame_header(256u << 20, kSerializationJson);
        const std::string some(1000, ' ');
        (void)::send(socket->fd(), header.data(), header.size(), MSG_NOSIGNAL);
        (void)::send(socket->fd(), some.data(), some.size(), MSG_NOSIGNAL);
      }
      peers.push_back(std::move(*socket));
    }
    // The room is gone long before the last: it is refused, as is every one after the room.
    const auto last = refused_for_lack_of_memory(peers.back(), 20000ms);
    ASSERT_TRUE(last.has_value()) << "the last connection got no answer";
    EXPECT_TRUE(*last);
    int refused = 1;
    int served = 0;
    for (int i = 0; i + 1 < kPeers; ++i) {
      const auto answer = refused_for_lack_of_memory(peers[i], 1000ms);
      if (!answer) {
        ++served;
        continue;
      }
      EXPECT_TRUE(*answer) << "peer " << i << " got another answer";
      ++refused;
    }
    EXPECT_TRUE(child_->running()) << "the service ended for lack of memory";
    EXPECT_EQ(served > 0, c.some_served) << served << " served";
    EXPECT_GT(refused, kPeers / 2) << served << " served";
    peers.clear();
    // The served ones' threads end as their peers go; then a call finds room again.
    if (!c.some_served) {
      ASSERT_EQ(::prlimit(child_->pid(), RLIMIT_AS, &before, nullptr), 0) << std::strerror(errno);
    }
    EXPECT_EQ(served_again(*child_), std::optional<std::uint32_t>(0u));
    ::kill(child_->pid(), SIGTERM);
    EXPECT_TRUE(ends_within(*child_, 15s));
  }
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
  EXPECT_EQ(served_again(*child_), std::optional<std::uint32_t>(0u));
  ::kill(child_->pid(), SIGTERM);
  EXPECT_TRUE(ends_within(*child_, 15s));
}

}  // namespace
}  // namespace vorn
