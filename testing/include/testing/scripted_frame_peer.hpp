#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A scripted peer of the local service protocol: a Unix stream socket listener that, for the
// next connection, reads one frame (the 6-byte header and the payload its length announces),
// then replays raw reply bytes and closes. It knows no message: the bytes are the script, so a
// test can send broken frames, split a reply into pieces or go silent.
//
// One script at a time; `join` waits for it. Not safe for concurrent use.
class ScriptedFramePeer {
 public:
  static constexpr std::size_t kHeaderBytes = 6;

  explicit ScriptedFramePeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  ~ScriptedFramePeer() {
    if (worker_.joinable()) worker_.join();
    ::close(fd_);
  }
  ScriptedFramePeer(const ScriptedFramePeer&) = delete;
  ScriptedFramePeer& operator=(const ScriptedFramePeer&) = delete;

  bool listening() const { return bound_; }

  // Reads one frame from the next connection and closes it without a word.
  void read_one_frame() { answer({}); }

  // Reads one frame from the next connection, writes `reply` in pieces of `piece` bytes (all at
  // once when 0) with `pause` between them, and closes.
  void answer(std::string reply, std::size_t piece = 0,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    worker_ = std::thread([this, reply = std::move(reply), piece, pause] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      read_frame(client);
      const std::size_t step = piece == 0 ? reply.size() : piece;
      for (std::size_t at = 0; at < reply.size(); at += step) {
        if (at != 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        const std::size_t n = std::min(step, reply.size() - at);
        if (::send(client, reply.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
      ::close(client);
    });
  }

  // Reads one frame from the next connection, writes `reply`, then holds the connection open
  // until the other side closes it; `client_closed` tells whether it did.
  void answer_and_hold(std::string reply) {
    worker_ = std::thread([this, reply = std::move(reply)] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      read_frame(client);
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      char byte;
      ssize_t r;
      while ((r = ::recv(client, &byte, 1, 0)) > 0) {
      }
      client_closed_ = r == 0;
      ::close(client);
    });
  }

  // Reads one frame from the next connection and says nothing until the other side sends one
  // more byte (a cancel); then writes each of `parts` after `pause`, and closes.
  void answer_after_cancel(std::vector<std::string> parts, std::chrono::milliseconds pause) {
    worker_ = std::thread([this, parts = std::move(parts), pause] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      read_frame(client);
      char byte;
      if (::recv(client, &byte, 1, 0) == 1) {
        for (const auto& part : parts) {
          std::this_thread::sleep_for(pause);
          if (::send(client, part.data(), part.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(part.size()))
            break;
        }
      }
      ::close(client);
    });
  }

  // Accepts the next connection and closes it at once.
  void hang_up() {
    worker_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client >= 0) ::close(client);
    });
  }

  void join() {
    if (worker_.joinable()) worker_.join();
  }

  // What the last script read: the header as sent and as much of the payload as arrived.
  const std::vector<std::uint8_t>& header() const { return header_; }
  const std::vector<std::uint8_t>& payload() const { return payload_; }
  bool client_closed() const { return client_closed_; }

 private:
  void read_frame(int client) {
    header_ = read_exactly(client, kHeaderBytes);
    payload_.clear();
    if (header_.size() == kHeaderBytes) {
      const std::uint32_t length = header_[1] | (header_[2] << 8) | (header_[3] << 16) |
                                   (static_cast<std::uint32_t>(header_[4]) << 24);
      payload_ = read_exactly(client, length);
    }
  }

  static std::vector<std::uint8_t> read_exactly(int fd, std::size_t n) {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[4096];
    while (out.size() < n) {
      const ssize_t r = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out.insert(out.end(), buffer, buffer + r);
    }
    return out;
  }

  int fd_ = -1;
  bool bound_ = false;
  bool client_closed_ = false;
  std::thread worker_;
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> payload_;
};

}  // namespace testing_support
