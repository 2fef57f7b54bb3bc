/*
 * Runs a small hand-written HTTP/2 server that takes gRPC calls and then spoils the reply in the
 * way its mode names. The constructor opens the listening socket and starts accept_loop, which
 * gives each connection a thread running serve. That loop cuts whole frames from the bytes read,
 * answers settings and pings, and notes the first call, after which the mode decides what is sent.
 * The threads share the atomic counters and stop_, while windows and buffers belong to one serve
 * call.
 */
#include "vorn-grpc-server/hostile_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace vorn::testing {

namespace {

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                       kGoAway = 7, kWindowUpdate = 8;
constexpr std::uint8_t kAck = 1, kEndHeaders = 4;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint64_t kTrickleCap = 1ull << 30;
constexpr auto kLifetime = std::chrono::seconds(60);
constexpr auto kSlowTrickleInterval = std::chrono::milliseconds(100);

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(s[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(s[at + 3])};
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Appends the 9-byte frame header and the payload. The length field has 24 bits and counts the
// payload alone, so a DATA frame carrying one byte takes 10 bytes with length 1. The mask on the
// stream number clears the reserved top bit.
void frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
           std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put_be32(out, stream & 0x7fffffff);
  out.append(payload);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
    // the client into an error return; without it SIGPIPE would by default end the whole test
    // process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ":status: 200" (static index 8) and "content-type: application/grpc" (literal, indexed
// name 31), neither added to the table.
std::string reply_headers() {
  std::string block;
  block += static_cast<char>(0x88);
  // A name index of 31 does not fit the 4-bit prefix, so it is split: 0x0f stands for 15 and 0x10
  // adds the other 16. The next byte is the length of the value, 16 characters.
  block += static_cast<char>(0x0f);
  block += static_cast<char>(0x10);
  block += static_cast<char>(16);
  block += "application/grpc";
  return block;
}

}  // namespace

HostilePeer::HostilePeer(Mode mode, std::uint32_t announced) : mode_(mode), announced_(announced) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so the kernel picks one and getsockname reads it back. When a step
  // fails, port() stays 0 and no acceptor runs.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HostilePeer::~HostilePeer() {
  stop_ = true;
  // The acceptor is joined first because it is what adds to threads_; after that the list can no
  // longer grow and the joins below miss none.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HostilePeer::accept_loop() {
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  while (!stop_ && std::chrono::steady_clock::now() < end && connections_ < kMaxConnections) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard guard(lock_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostilePeer::serve(int fd) {
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  std::string in;
  bool preface = false;
  // 65535 is the protocol's starting window for a connection and a stream. The counts are signed
  // because a later settings frame may push the stream window below zero.
  std::int64_t connection_window = 65535, stream_window = 65535, initial_window = 65535;
  std::uint32_t reply_stream = 0;  // the call being answered (Trickle, CloseMidReply)
  bool replied = false;
  std::uint64_t body_sent = 0;
  const bool mute = mode_ == Mode::SilentAfterAccept;
  auto next_trickle = std::chrono::steady_clock::now();
  if (!mute) {
    std::string out;
    frame(out, kSettings, 0, 0, {});
    if (!send_all(fd, out)) {
      ::close(fd);
      return;
    }
  }
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    const bool can_send = mode_ == Mode::Trickle && replied && connection_window > 0 &&
                          stream_window > 0 && body_sent < kTrickleCap;
    pollfd p{fd, POLLIN, 0};
    // With body bytes ready to go the poll returns at once, so sending is not slowed; otherwise it
    // waits, 10 ms at most in SlowTrickle to stay close to its 100 ms beat.
    int ready = ::poll(&p, 1, can_send ? 0 : (mode_ == Mode::SlowTrickle ? 10 : 50));
    if (ready > 0) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (!preface) {
      if (in.size() < kPreface.size()) continue;
      in.erase(0, kPreface.size());
      preface = true;
    }
    std::string out;
    bool reset = false;
    while (in.size() >= 9) {
      const std::uint32_t len = (std::uint32_t{static_cast<std::uint8_t>(in[0])} << 16) |
                                (std::uint32_t{static_cast<std::uint8_t>(in[1])} << 8) |
                                std::uint32_t{static_cast<std::uint8_t>(in[2])};
      if (in.size() < 9 + len) break;
      const auto type = static_cast<std::uint8_t>(in[3]);
      const auto flags = static_cast<std::uint8_t>(in[4]);
      const std::uint32_t stream = be32(in, 5) & 0x7fffffff;
      const std::string payload = in.substr(9, len);
      in.erase(0, 9 + len);
      if (type == kSettings && !(flags & kAck)) {
        for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
          const unsigned id = (static_cast<std::uint8_t>(payload[i]) << 8) |
                              static_cast<std::uint8_t>(payload[i + 1]);
          const std::uint32_t value = be32(payload, i + 2);
          if (id == 4) {  // SETTINGS_INITIAL_WINDOW_SIZE
            // A new initial size shifts the open stream by the difference. After the 5-byte prefix
            // the window is 65530; a setting of 1000 gives 65530 + 1000 - 65535 = 995, and a
            // setting of 0 would give -5.
            stream_window += std::int64_t{value} - initial_window;
            initial_window = value;
          }
        }
        frame(out, kSettings, kAck, 0, {});
      } else if (type == kPing && !(flags & kAck)) {
        if (mode_ != Mode::DeafToPings) frame(out, kPing, kAck, 0, payload);
      } else if (type == kWindowUpdate && payload.size() >= 4) {
        const std::uint32_t add = be32(payload, 0) & 0x7fffffff;
        if (stream == 0)
          connection_window += add;
        else if (stream == reply_stream)
          stream_window += add;
      } else if (type == kHeaders) {
        ++calls_;
        // In the replying modes the first call on a connection is the one answered; later calls
        // are counted but get no reply.
        if (reply_stream == 0 && (mode_ == Mode::Trickle || mode_ == Mode::CloseMidReply ||
                                  mode_ == Mode::SlowTrickle))
          reply_stream = stream;
      } else if (type == kRstStream && stream == reply_stream) {
        reset = true;
      } else if (type == kGoAway) {
        reset = true;
      }
    }
    if (mute) out.clear();
    if (!out.empty() && !send_all(fd, out)) break;
    if (reset) break;
    if (reply_stream != 0 && !replied) {
      std::string reply;
      frame(reply, kHeaders, kEndHeaders, reply_stream, reply_headers());
      // A gRPC message starts with a zero flag byte (not compressed) and a 4-byte length, 5 bytes
      // in all. CloseMidReply adds 10 body bytes, so bytes_sent() grows by 15 there.
      std::string prefix(1, '\0');
      put_be32(prefix, mode_ == Mode::Trickle ? announced_ : 1000);
      if (mode_ == Mode::CloseMidReply) prefix.append(10, 'x');
      frame(reply, kData, 0, reply_stream, prefix);
      if (!send_all(fd, reply)) break;
      sent_ += prefix.size();
      connection_window -= static_cast<std::int64_t>(prefix.size());
      stream_window -= static_cast<std::int64_t>(prefix.size());
      replied = true;
      if (mode_ == Mode::CloseMidReply) break;
    }
    if (mode_ == Mode::SlowTrickle && replied && body_sent < 1000 &&
        std::chrono::steady_clock::now() >= next_trickle) {
      next_trickle += kSlowTrickleInterval;
      std::string chunk;
      frame(chunk, kData, 0, reply_stream, "x");
      if (!send_all(fd, chunk)) break;
      ++sent_;
      ++body_sent;
    }
    if (mode_ == Mode::Trickle && replied && connection_window > 0 && stream_window > 0 &&
        body_sent < kTrickleCap) {
      // The smaller window limits the chunk, and 16384 is the largest frame a peer must accept by
      // default. From 65530 in both windows this sends three chunks of 16384 and one of 16378,
      // then waits for a window update.
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>({connection_window, stream_window, 16384}));
      std::string chunk;
      frame(chunk, kData, 0, reply_stream, std::string(n, 'x'));
      if (!send_all(fd, chunk)) break;
      sent_ += n;
      body_sent += n;
      connection_window -= static_cast<std::int64_t>(n);
      stream_window -= static_cast<std::int64_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace vorn::testing
