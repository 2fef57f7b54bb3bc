#include "vorn-service/service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "facilities/runtime/wait_source.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/common_rows.hpp"
#include "vorn/json_writer.hpp"
#include "vorn/message_frame.hpp"
#include "vorn/service_request.hpp"

namespace vorn::service {

namespace rt = facilities::runtime;

namespace {

// The service's own lines: what it serves and why it stops, never a request's globals (they
// carry the caller's tokens).
void say(const std::string& line) { std::fprintf(stderr, "vorn-service: %s\n", line.c_str()); }

// Writes bytes of whole frames; false when the peer is gone.
bool write_bytes(const LocalSocket& socket, std::string_view bytes) {
  return static_cast<bool>(write_all_or_error(
      socket, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Appends one frame of `parts`, spliced in order, to `out`.
void append_frame(std::string& out, std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (const auto part : parts) length += part.size();
  const auto header = encode_frame_header(static_cast<std::uint32_t>(length), kSerializationJson);
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  for (const auto part : parts) out.append(part);
}

// The answering side of one request, shared with the call's relay: events that come after
// the result (a notification loop outlives its call) are dropped.
//
// Frames are gathered and sent together, since a call may hand on a hundred thousand events
// and a send each made the socket the call's bottleneck. What is gathered goes out once it
// reaches kFlushBytes (on the relay's thread, which so still waits for a slow reader), else
// at most kLinger after its first frame (on a thread of the reply's own, so an event before a
// long wait, a held remote reply or a slow step, arrives while the call waits), and always
// before the result. One writer at a time keeps the frames in the order the relay gave them.
class Reply {
 public:
  static constexpr std::size_t kFlushBytes = 64 * 1024;
  static constexpr std::chrono::microseconds kLinger{1000};

  explicit Reply(LocalSocket socket) : socket_(std::move(socket)) {}
  ~Reply() { stop_flusher(); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void event(std::string_view name, std::string_view record) {
    JsonWriter tag;
    if (!tag.string(name)) return;
    const std::string tag_text = tag.take();
    bool full = false;
    {
      std::lock_guard l(mu_);
      if (!open_) return;
      const bool first = pending_.empty();
      // The record's bytes are spliced in as the library wrote them.
      append_frame(pending_, {R"({"Event":{"tagName":)", tag_text, R"(,"data":)", record, "}}"});
      full = pending_.size() >= kFlushBytes;
      if (first && !full) {
        pending_since_ = std::chrono::steady_clock::now();
        if (!flusher_.joinable() && !stopping_)
          flusher_ = std::thread([this] { flush_when_due(); });
        gathered_.notify_one();
      }
    }
    if (full) flush();
  }

  void result(std::uint32_t code) {
    stop_flusher();
    std::lock_guard w(write_mu_);
    std::string bytes;
    bool was_open;
    {
      std::lock_guard l(mu_);
      was_open = open_;
      open_ = false;
      bytes.swap(pending_);
    }
    if (was_open) {
      append_frame(bytes,
                   {R"({"ApiResult":)", std::to_string(static_cast<std::int32_t>(code)), "}"});
      (void)write_bytes(socket_, bytes);
    }
    socket_.close();
  }

 private:
  // Sends what is gathered; a peer that is gone closes the reply to further events.
  void flush() {
    std::lock_guard w(write_mu_);
    std::string bytes;
    {
      std::lock_guard l(mu_);
      if (!open_) return;
      bytes.swap(pending_);
    }
    if (bytes.empty() || write_bytes(socket_, bytes)) return;
    std::lock_guard l(mu_);
    open_ = false;
    pending_.clear();
  }

  void flush_when_due() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        gathered_.wait(l);
        continue;
      }
      const auto due = pending_since_ + kLinger;
      if (std::chrono::steady_clock::now() < due) {
        gathered_.wait_until(l, due);
        continue;
      }
      l.unlock();
      flush();
      l.lock();
    }
  }

  void stop_flusher() {
    std::thread flusher;
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      flusher.swap(flusher_);
      gathered_.notify_one();
    }
    if (flusher.joinable()) flusher.join();
  }

  LocalSocket socket_;
  std::mutex write_mu_;  // held while bytes are sent; taken before mu_
  std::mutex mu_;
  std::condition_variable gathered_;
  std::string pending_;
  std::chrono::steady_clock::time_point pending_since_;
  bool open_ = true;
  bool stopping_ = false;
  std::thread flusher_;
};

// A request that cannot be run is answered with one "error" event and the code 1.
void refuse(Reply& reply, const std::string& why) {
  base::VornErrorEventData record;
  record.error_type = 4294967295u;
  record.error_inner = base::vorn_text_from(facilities::text::utf8_lossy(why));
  auto payload = event::encode_record(record);
  event::release_record(record);
  if (payload) reply.event("error", *payload);
  reply.result(1);
}

bool peer_is_this_user(const LocalSocket& socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return ::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == ::geteuid();
}

// Cancels a call's token when its peer hangs up, until the call is done. Ending it wakes the
// watch at once: the call's result waits for it.
class HangUpWatch {
 public:
  HangUpWatch(int fd, rt::CancellationToken cancel) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, fd, cancel] {
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      for (;;) {
        // Without a wake descriptor the watch falls back to looking again every 100 ms.
        const int r = ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100);
        if (r < 0 && errno != EINTR) return;
        if (done_.load() || (p[1].revents & POLLIN)) return;
        if (r > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          cancel.cancel();
          return;
        }
      }
    });
  }
  ~HangUpWatch() {
    done_ = true;
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  int wake_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

void serve_connection(LocalSocket connection) {
  if (!peer_is_this_user(connection)) return;  // closed unread
  auto read = read_frame(connection);
  if (!read || !*read) return;
  const int fd = connection.fd();
  auto reply = std::make_shared<Reply>(std::move(connection));
  const std::string_view text(reinterpret_cast<const char*>((*read)->payload.data()),
                              (*read)->payload.size());
  if ((*read)->serialization != kSerializationJson)
    return refuse(*reply, "unsupported request form");
  auto request = read_remote_request(text);
  if (!request) return refuse(*reply, "reading request: " + request.error());
  if (const auto* unserved = std::get_if<UnservedRequest>(&request->command))
    return refuse(*reply,
                  std::string(unserved_row(*unserved).variant) + " is not run by this service");
  CallRequest& call = std::get<CallRequest>(request->command);
  const std::string_view variant = call_row(call).variant;

  CallRunOptions options;
  std::uint32_t code;
  const bool subscribe = std::holds_alternative<VornNotificationSubscribeArgs>(call);
  VornCallGlobals kept = request->globals;
  {
    HangUpWatch watch(fd, options.cancel);
    // Fired once the call's relay has handed on its last event (a subscription's events go on
    // after its call returned, until it stops).
    const facilities::runtime::CancellationToken relay_ended;
    code = run_in_process(
        [reply, relay_ended](const revision::RelayEvent& e) {
          if (e.name == "end") {
            relay_ended.cancel();
          } else {
            reply->event(e.name, e.payload);
          }
        },
        std::move(request->globals), std::move(call), options);
    // A subscription's request stays open while it runs, so its events come before the result
    // (nothing follows a result). A client that went away takes its subscription with it.
    if (subscribe && code == 0) {
      facilities::runtime::wait_any(relay_ended, options.cancel);
      if (!relay_ended.is_cancelled())
        (void)run_in_process([](const revision::RelayEvent&) {}, std::move(kept),
                             VornNotificationUnsubscribeArgs{});
    }
  }
  reply->result(code);
  say(std::string(variant) + " -> " + std::to_string(code));
}

namespace {

// Binds the service's socket, replacing only a stale socket of this user.
std::expected<LocalSocket, std::string> bind_endpoint(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
      return std::unexpected(path + " is in the way: not a socket of this user");
    if (connect_local_service_at(path, ::geteuid()))
      return std::unexpected("another service answers at " + path);
    ::unlink(path.c_str());
  }
  LocalSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::unexpected(path + " is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const mode_t before = ::umask(077);
  const int bound =
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bind_error = errno;
  ::umask(before);
  if (bound != 0) return std::unexpected("bind " + path + ": " + std::strerror(bind_error));
  if (::listen(socket.fd(), 128) != 0)
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  return socket;
}

// Reads what the lifeline holds; false once it ended (end of file, or an error).
bool lifeline_holds(int fd) {
  char bytes[256];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

int run_service(const ServiceOptions& options) {
  auto path = local_service_endpoint();
  if (!path) {
    say(path.error().to_string());
    return 1;
  }
  auto listener = bind_endpoint(*path);
  if (!listener) {
    say(listener.error());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  const int lifeline = options.lifeline_fd;
  say("listening on " + *path);

  std::mutex mu;
  std::condition_variable changed;
  std::size_t running = 0;
  for (;;) {
    {
      std::unique_lock l(mu);
      changed.wait(l, [&] { return running < options.max_requests; });
    }
    pollfd p[3] = {{listener->fd(), POLLIN, 0}, {signals, POLLIN, 0}, {lifeline, POLLIN, 0}};
    if (::poll(p, lifeline >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (p[2].revents && !lifeline_holds(lifeline)) {
      say("the lifeline ended");
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    LocalSocket connection(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.is_open()) continue;
    {
      std::lock_guard l(mu);
      ++running;
    }
    std::thread([connection = std::move(connection), &mu, &changed, &running]() mutable {
      serve_connection(std::move(connection));
      std::lock_guard l(mu);
      --running;
      changed.notify_all();
    }).detach();
  }
  say("stopping");
  listener->close();
  ::unlink(path->c_str());
  std::unique_lock l(mu);
  changed.wait(l, [&] { return running == 0; });
  ::close(signals);
  return 0;
}

}  // namespace vorn::service
