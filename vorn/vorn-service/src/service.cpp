#include "vorn-service/service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/wait_source.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-alloc/thread_cache.hpp"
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
// carry the caller's tokens). Allocates nothing, so a line may be said where memory ran out.
void say(std::initializer_list<std::string_view> parts) {
  constexpr std::string_view kPrefix = "vorn-service: ";
  iovec pieces[8];
  int count = 0;
  pieces[count++] = {const_cast<char*>(kPrefix.data()), kPrefix.size()};
  for (const auto part : parts) {
    if (count == 7) break;
    pieces[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  pieces[count++] = {const_cast<char*>("\n"), 1};
  (void)!::writev(STDERR_FILENO, pieces, count);
}
void say(std::string_view line) { say({line}); }

// Appends one frame of `parts`, spliced in order, to `out`.
void append_frame(std::string& out, std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (const auto part : parts) length += part.size();
  const auto header = encode_frame_header(static_cast<std::uint32_t>(length), kSerializationJson);
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  for (const auto part : parts) out.append(part);
}

// Appends the Event frame of `record` (its bytes spliced in as the library wrote them) named
// `name`; false when the name is no text.
bool append_event_frame(std::string& out, std::string_view name, std::string_view record) {
  JsonWriter tag;
  if (!tag.string(name)) return false;
  const std::string tag_text = tag.take();
  append_frame(out, {R"({"Event":{"tagName":)", tag_text, R"(,"data":)", record, "}}"});
  return true;
}

void append_result_frame(std::string& out, std::uint32_t code) {
  append_frame(out, {R"({"ApiResult":)", std::to_string(static_cast<std::int32_t>(code)), "}"});
}

// The refusal of a request, or a connection, that the service has no memory for.
constexpr const char* kNoMemory = "the service has no memory for the request";

// The "error" record of a request that cannot be run.
std::optional<std::string> refusal_record(const std::string& why) {
  base::VornErrorEventData record;
  record.error_type = 4294967295u;
  record.error_inner = base::vorn_text_from(facilities::text::utf8_lossy(why));
  auto payload = event::encode_record(record);
  event::release_record(record);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

class Reply;

// What the replies of all connections hold for their readers, together: the bytes gathered
// and those on their way to a socket. Past the limit the reply that holds the most is cut, and
// the next, until the rest fit: many peers that do not read hold no more than one bound, and
// the peer that holds the most goes first. Also the refusal a reply ends with when the service
// has no memory for it, built before any was needed. Shared by the service and every reply (a
// reply may outlive the connection's thread, as its relay does).
class WaitingReplies {
 public:
  WaitingReplies(std::size_t limit, std::string no_memory)
      : limit_(limit), no_memory_(std::move(no_memory)) {}
  WaitingReplies(const WaitingReplies&) = delete;
  WaitingReplies& operator=(const WaitingReplies&) = delete;

  // The refusal's bytes: one "error" event and the code 1.
  std::string_view no_memory() const { return no_memory_; }

  // REQUIRES: the reply's own lock is not held (the order is this lock, then a reply's).
  void enter(Reply& reply);
  void leave(Reply& reply);
  // Cuts the replies that hold the most while all together hold more than the limit.
  void shed();

  // Any thread, under the lock of the reply whose bytes these are.
  void grew(std::size_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
  void shrank(std::size_t bytes) { total_.fetch_sub(bytes, std::memory_order_relaxed); }
  bool over() const { return total_.load(std::memory_order_relaxed) > limit_; }

 private:
  const std::size_t limit_;
  const std::string no_memory_;
  std::atomic<std::size_t> total_{0};
  std::mutex mu_;
  Reply* first_ = nullptr;  // of the replies alive, linked through the replies themselves
};

// The answering side of one request, shared with the call's relay: events that come after
// the result (a notification loop outlives its call) are dropped.
//
// Frames are gathered and sent together, since a call may hand on a hundred thousand events
// and a send each made the socket the call's bottleneck. A writer thread of the reply's own
// sends what is gathered once it reaches kFlushBytes, else at most kLinger after its first
// frame (so an event before a long wait, a held remote reply or a slow step, arrives while the
// call waits), and always before the result; it alone writes, so frames keep the relay's
// order. The relay never waits for the reader: a call whose peer reads slowly or not at all
// ends and gives up its place among the calls while its reply waits. What waits is bounded:
// one write may wait for the reader at most the reply's time limit, a reader may fall behind
// by at most kMaxWaitingBytes, and all replies together hold what WaitingReplies allows; past
// any of them the peer is cut and its call cancelled. A reply the service has no memory or no
// thread for ends with the refusal WaitingReplies keeps, and its call is cancelled.
class Reply {
 public:
  static constexpr std::size_t kFlushBytes = 64 * 1024;
  static constexpr std::chrono::microseconds kLinger{1000};
  // The largest frame a reader accepts must fit behind a batch already on its way.
  static constexpr std::size_t kMaxWaitingBytes = kMaxServicePayload + kFrameHeaderSize;

  Reply(LocalSocket socket, std::chrono::milliseconds time_limit, rt::CancellationToken cancel,
        std::shared_ptr<WaitingReplies> waiting)
      : socket_(std::move(socket)),
        time_limit_(time_limit),
        cancel_(std::move(cancel)),
        waiting_(std::move(waiting)) {
    waiting_->enter(*this);
  }
  ~Reply() {
    waiting_->leave(*this);
    finish();
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void event(std::string_view name, std::string_view record) {
    gather(name, record);
    if (waiting_->over()) waiting_->shed();
  }

  // Sends what is gathered and the result, then closes: returns once the peer took them all,
  // was cut, or went away.
  void result(std::uint32_t code) {
    {
      std::lock_guard l(mu_);
      if (open_ && !finishing_) {
        const std::size_t before = pending_.size();
        try {
          append_result_frame(pending_, code);
          count_locked(pending_.size() - before);
        } catch (const std::bad_alloc&) {
          pending_.resize(before);
          no_memory_locked();
        }
      }
    }
    if (waiting_->over()) waiting_->shed();
    finish();
  }

  // Ends the reply with the refusal of a request the service has no memory for, after what is
  // on its way; what is gathered is dropped. Allocates nothing.
  void end_for_lack_of_memory() {
    {
      std::lock_guard l(mu_);
      if (open_ && !finishing_) no_memory_locked();
    }
    finish();
  }

  // Bytes held for the reader; read without the reply's lock.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Cut for the replies' bound together, unless it no longer holds anything.
  void cut_for_the_bound() {
    std::lock_guard l(mu_);
    if (held_.load(std::memory_order_relaxed) != 0)
      cut_locked("together the replies waiting passed their bound, and it held the most");
  }

 private:
  friend class WaitingReplies;

  void gather(std::string_view name, std::string_view record) {
    std::lock_guard l(mu_);
    if (!open_ || finishing_) return;
    const bool first = pending_.empty();
    const std::size_t before = pending_.size();
    try {
      if (!append_event_frame(pending_, name, record)) return;
    } catch (const std::bad_alloc&) {
      pending_.resize(before);
      return no_memory_locked();
    }
    count_locked(pending_.size() - before);
    if (pending_.size() > kMaxWaitingBytes) return cut_locked("it fell too far behind its reply");
    if (first) pending_since_ = std::chrono::steady_clock::now();
    if (!writer_.joinable()) {
      try {
        writer_ = std::thread([this] { write_out(); });
      } catch (const std::exception&) {  // std::system_error, or std::bad_alloc
        return no_memory_locked();
      }
    }
    if (first || pending_.size() >= kFlushBytes) wake_.notify_one();
  }

  // The writer's loop; after finish() it sends what is left and ends. Throws nothing.
  void write_out() {
    std::unique_lock l(mu_);
    for (;;) {
      if (!open_) return;
      if (pending_.empty()) {
        if (!last_words_.empty()) {
          const std::string_view words = std::exchange(last_words_, {});
          l.unlock();
          const bool sent = send_until(words).has_value();
          l.lock();
          if (!sent) cut_locked("");
          continue;
        }
        if (finishing_) return;
        wake_.wait(l);
        continue;
      }
      if (!finishing_ && pending_.size() < kFlushBytes) {
        const auto due = pending_since_ + kLinger;
        if (std::chrono::steady_clock::now() < due) {
          wake_.wait_until(l, due);
          continue;
        }
      }
      std::string bytes;
      bytes.swap(pending_);
      l.unlock();
      const auto written = send_until(bytes);
      // What went out is released before the next wait.
      const std::size_t size = bytes.size();
      std::string().swap(bytes);
      l.lock();
      if (!open_) return;  // cut meanwhile: nothing counts any more
      if (!written) {
        cut_locked(written.error() ? "it did not read its reply in time" : "");
      } else {
        uncount_locked(size);
      }
    }
  }

  // Writes `bytes` within the time limit; the error says whether the time ran out.
  std::expected<void, bool> send_until(std::string_view bytes) {
    try {
      const auto written = write_all_until(
          socket_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
          std::chrono::steady_clock::now() + time_limit_);
      if (written) return {};
      return std::unexpected(written.error().kind() == io::IoErrorKind::TimedOut);
    } catch (const std::bad_alloc&) {  // the error's text
      return std::unexpected(false);
    }
  }

  // Ends the writer, sending what is gathered first, and closes the socket.
  void finish() {
    std::thread writer;
    {
      std::lock_guard l(mu_);
      finishing_ = true;
      writer.swap(writer_);
      wake_.notify_one();
    }
    if (writer.joinable()) {
      writer.join();
    } else {
      write_out();  // no writer was started: what is gathered goes out from here
    }
    socket_.close();
  }

  void count_locked(std::size_t bytes) {
    held_.store(held_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    waiting_->grew(bytes);
  }
  void uncount_locked(std::size_t bytes) {
    held_.store(held_.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
    waiting_->shrank(bytes);
  }

  // No memory, or no thread, for the reply: what is gathered is dropped, nothing more is
  // taken, the call is cancelled, and the refusal goes out once what is on its way went.
  void no_memory_locked() {
    uncount_locked(pending_.size());
    std::string().swap(pending_);
    finishing_ = true;
    last_words_ = waiting_->no_memory();
    cancel_.cancel();
    wake_.notify_one();
    say("a reply ended for lack of memory");
  }

  // The peer is cut: its call is cancelled, what waits for it is dropped (and counts no more,
  // also what is on its way, which goes as soon as the shut socket wakes its write), and the
  // socket is shut so that a write waiting on it ends at once. `why` empty: the peer went away.
  void cut_locked(const char* why) {
    if (!open_) return;
    open_ = false;
    std::string().swap(pending_);
    waiting_->shrank(held_.exchange(0, std::memory_order_relaxed));
    cancel_.cancel();
    ::shutdown(socket_.fd(), SHUT_RDWR);
    wake_.notify_one();
    if (why[0] != '\0') say({"a peer is cut: ", why});
  }

  LocalSocket socket_;
  const std::chrono::milliseconds time_limit_;
  const rt::CancellationToken cancel_;
  const std::shared_ptr<WaitingReplies> waiting_;
  std::mutex mu_;  // never held while a write waits
  std::condition_variable wake_;
  std::string pending_;
  std::string_view last_words_;  // sent once pending_ is empty
  std::chrono::steady_clock::time_point pending_since_;
  // Of pending_ and of what is on its way; changed under mu_.
  std::atomic<std::size_t> held_{0};
  bool open_ = true;
  bool finishing_ = false;
  std::thread writer_;
  // WaitingReplies' list, under its lock.
  Reply* prev_ = nullptr;
  Reply* next_ = nullptr;
};

void WaitingReplies::enter(Reply& reply) {
  std::lock_guard l(mu_);
  reply.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &reply;
  first_ = &reply;
}

void WaitingReplies::leave(Reply& reply) {
  std::lock_guard l(mu_);
  if (reply.prev_ != nullptr) {
    reply.prev_->next_ = reply.next_;
  } else {
    first_ = reply.next_;
  }
  if (reply.next_ != nullptr) reply.next_->prev_ = reply.prev_;
}

void WaitingReplies::shed() {
  std::lock_guard l(mu_);
  while (over()) {
    Reply* most = nullptr;
    for (Reply* r = first_; r != nullptr; r = r->next_)
      if (r->held() != 0 && (most == nullptr || r->held() > most->held())) most = r;
    if (most == nullptr) return;
    most->cut_for_the_bound();
  }
}

// A request that cannot be run is answered with one "error" event and the code 1.
void refuse(Reply& reply, const std::string& why) {
  try {
    if (auto record = refusal_record(why)) reply.event("error", *record);
  } catch (const std::bad_alloc&) {
    return reply.end_for_lack_of_memory();
  }
  reply.result(1);
}

bool peer_is_this_user(const LocalSocket& socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return ::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == ::geteuid();
}

// Cancels a call's token when its peer hangs up or sends anything after its request (the
// client's word that it dropped the call and waits for the call to stop), until the call is
// done. A client that only closed its writing side after its request still reads the answer.
// Ending the watch wakes it at once: the call's result waits for it. Throws what starting its
// thread throws.
class HangUpWatch {
 public:
  HangUpWatch(int fd, rt::CancellationToken cancel) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    try {
      start(fd, std::move(cancel));
    } catch (...) {
      if (wake_ >= 0) ::close(wake_);
      throw;
    }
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
  void start(int fd, rt::CancellationToken cancel) {
    thread_ = std::thread([this, fd, cancel] {
      // poll reports the socket's hang-up and errors whatever is asked; readable means a byte
      // after the request, or the end of the client's writing side, which is looked at no more.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      for (;;) {
        // Without a wake descriptor the watch falls back to looking again every 100 ms.
        const int r = ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100);
        if (r < 0 && errno != EINTR) return;
        if (done_.load() || (p[1].revents & POLLIN)) return;
        if (r <= 0) continue;
        if (p[0].revents & (POLLHUP | POLLERR)) {
          cancel.cancel();
          return;
        }
        if (p[0].revents & POLLIN) {
          char byte = 0;
          const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
          if (n > 0) {
            cancel.cancel();
            return;
          }
          if (n == 0) p[0].events = 0;  // only the writing side closed
        }
      }
    });
  }

  int wake_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What the service shares with the threads of its connections. Each of them holds it, so a
// thread still winding down when the service returns finds it alive.
struct Serving {
  Serving(const ServiceOptions& o, std::string no_memory)
      : options(o),
        stop(::eventfd(0, EFD_CLOEXEC)),
        replies(std::make_shared<WaitingReplies>(o.reply_bytes_limit, std::move(no_memory))) {}
  ~Serving() {
    if (stop >= 0) ::close(stop);
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  const ServiceOptions options;
  const int stop;  // readable once the service stops
  const std::shared_ptr<WaitingReplies> replies;
  std::mutex mu;
  std::condition_variable changed;
  std::size_t connections = 0;    // threads serving a connection
  std::size_t calls = 0;          // calls running (a subscription's only until its call returned)
  std::size_t request_bytes = 0;  // payload bytes of the requests being read
  bool stopping = false;
  std::map<std::uint64_t, rt::CancellationToken> cancels;  // of every connection's call
  std::uint64_t next_id = 0;
  // When the last call or connection ended, and whether the process rested since.
  std::chrono::steady_clock::time_point quiet_since;
  bool rested = true;

  // A call or a connection ended; the caller holds `mu`.
  void ended_locked() {
    quiet_since = std::chrono::steady_clock::now();
    rested = false;
    changed.notify_all();
  }

  // Stops: wakes every read and every wait, cancels every call.
  void begin_stop() {
    std::lock_guard l(mu);
    stopping = true;
    for (auto& [id, cancel] : cancels) cancel.cancel();
    if (stop >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
    }
    changed.notify_all();
  }
};

// Reads `want` bytes of a request into `out` until `deadline`; the stop descriptor wakes the
// wait. Empty on success, else why not; `nothing_read` stays set while no byte came.
std::string receive_until(int fd, int stop, std::uint8_t* out, std::size_t want,
                          std::chrono::steady_clock::time_point deadline, bool& nothing_read) {
  std::size_t got = 0;
  while (got < want) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "the request did not arrive in time";
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int r = ::poll(p, stop >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
    if (r <= 0) continue;
    if (stop >= 0 && (p[1].revents & POLLIN)) return "the service is stopping";
    const ssize_t n = ::recv(fd, out + got, want - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::string("reading request: ") + std::strerror(errno);
    if (n == 0) return "the request ended early";
    nothing_read = false;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// The request of a connection, read within the service's time limit for a request. Its memory
// grows with the bytes that arrive, a step at a time; past the first kUncountedBytes it counts
// against the bytes of requests read at once (a step waits for room, within the same limit)
// until release(). So a peer that announces the largest request and sends nothing holds next
// to nothing, and the small requests of every other peer never wait for room. The checks of
// the frame reader: version, length.
class RequestRead {
 public:
  // Bounded in all by the connections served at once.
  static constexpr std::size_t kUncountedBytes = 64 * 1024;
  // What is received, and counted, at a time.
  static constexpr std::size_t kStep = 64 * 1024;
  // The pieces the bytes are kept in: small ones within the uncounted bytes (blocks of the
  // small pages every thread's heap has), then ones of a mapping of their own each, whose
  // pages are touched, and so held, only as the bytes come.
  static constexpr std::size_t kSmallPiece = 4 * 1024;
  static constexpr std::size_t kLargePiece = 4 * 1024 * 1024;

  explicit RequestRead(Serving& serving) : serving_(serving) {}
  ~RequestRead() { release(); }
  RequestRead(const RequestRead&) = delete;
  RequestRead& operator=(const RequestRead&) = delete;

  // Nothing when the peer closed before a byte; an error says why the request was not read.
  std::expected<std::optional<RawFrame>, std::string> read(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + serving_.options.request_time_limit;
    std::uint8_t header[kFrameHeaderSize];
    bool nothing_read = true;
    if (auto why = receive_until(fd, serving_.stop, header, sizeof header, deadline, nothing_read);
        !why.empty()) {
      if (nothing_read) return std::optional<RawFrame>();
      return std::unexpected(why);
    }
    if (header[0] != kFrameVersion)
      return std::unexpected(std::string("Message received with wrong version"));
    const std::uint32_t length = std::uint32_t{header[1]} | std::uint32_t{header[2]} << 8 |
                                 std::uint32_t{header[3]} << 16 | std::uint32_t{header[4]} << 24;
    RawFrame frame;
    frame.serialization = header[5];
    if (length > kMaxServicePayload)
      return std::unexpected("Message received with payload too large: " + std::to_string(length));
    if (length > serving_.options.request_bytes_limit)
      return std::unexpected("the request of " + std::to_string(length) +
                             " bytes is larger than the service reads at once");
    // The bytes arrive in pieces of their own, joined once the request is whole: the address
    // space a request holds follows what was counted, never what its peer announced.
    struct Piece {
      std::unique_ptr<std::uint8_t[]> bytes;
      std::size_t size = 0;
      std::size_t filled = 0;
    };
    std::vector<Piece> pieces;
    std::size_t have = 0;
    while (have < length) {
      if (pieces.empty() || pieces.back().filled == pieces.back().size) {
        const std::size_t size = std::min<std::size_t>(
            length - have, have < kUncountedBytes ? kSmallPiece : kLargePiece);
        pieces.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(size), size, 0});
      }
      Piece& piece = pieces.back();
      const std::size_t step = std::min(piece.size - piece.filled, kStep);
      if (auto why = hold(have + step, deadline); !why.empty()) return std::unexpected(why);
      if (auto why = receive_until(fd, serving_.stop, piece.bytes.get() + piece.filled, step,
                                   deadline, nothing_read);
          !why.empty())
        return std::unexpected(why);
      piece.filled += step;
      have += step;
    }
    frame.payload.reserve(length);
    for (auto& piece : pieces) {
      frame.payload.insert(frame.payload.end(), piece.bytes.get(), piece.bytes.get() + piece.size);
      piece.bytes.reset();
    }
    return std::optional<RawFrame>(std::move(frame));
  }

  // The request's bytes no longer count: it was read into its call's arguments, or dropped.
  void release() {
    if (held_ == 0) return;
    std::lock_guard l(serving_.mu);
    serving_.request_bytes -= held_;
    held_ = 0;
    serving_.changed.notify_all();
  }

 private:
  // Counts `bytes` of the request, waiting for room until `deadline`; empty once they are
  // counted, else why not.
  std::string hold(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    const std::size_t counted = bytes > kUncountedBytes ? bytes - kUncountedBytes : 0;
    if (counted <= held_) return {};
    const std::size_t more = counted - held_;
    std::unique_lock l(serving_.mu);
    const bool room = serving_.changed.wait_until(l, deadline, [&] {
      return serving_.stopping ||
             serving_.request_bytes + more <= serving_.options.request_bytes_limit;
    });
    if (serving_.stopping) return "the service is stopping";
    if (!room) return "the service is busy reading other requests";
    serving_.request_bytes += more;
    held_ += more;
    return {};
  }

  Serving& serving_;
  std::size_t held_ = 0;
};

// A place among the calls run at once, taken by wait_for_place and given back when dropped.
class CallPlace {
 public:
  explicit CallPlace(Serving& serving) : serving_(serving) {}
  ~CallPlace() { give_back(); }
  CallPlace(const CallPlace&) = delete;
  CallPlace& operator=(const CallPlace&) = delete;

  // Waits for a place; false when a hang-up or the stop ended the wait (the watch's cancel is
  // seen within 100 ms).
  bool wait_for_place(const rt::CancellationToken& cancel) {
    std::unique_lock l(serving_.mu);
    while (!serving_.stopping && !cancel.is_cancelled()) {
      if (serving_.calls < serving_.options.max_requests) {
        ++serving_.calls;
        placed_ = true;
        return true;
      }
      serving_.changed.wait_for(l, std::chrono::milliseconds(100));
    }
    return false;
  }
  void give_back() {
    if (!placed_) return;
    placed_ = false;
    std::lock_guard l(serving_.mu);
    --serving_.calls;
    serving_.ended_locked();
  }

 private:
  Serving& serving_;
  bool placed_ = false;
};

// Answers the request `read` (its bytes still counted by `request_read`) on `reply`.
void answer(const std::shared_ptr<Reply>& reply, int fd,
            std::expected<std::optional<RawFrame>, std::string>& read, RequestRead& request_read,
            const CallRunOptions& options, Serving& serving) {
  if (!read) return refuse(*reply, read.error());
  if ((*read)->serialization != kSerializationJson)
    return refuse(*reply, "unsupported request form");
  auto request = read_remote_request(std::string_view(
      reinterpret_cast<const char*>((*read)->payload.data()), (*read)->payload.size()));
  read->reset();
  request_read.release();
  if (!request) return refuse(*reply, "reading request: " + request.error());
  if (const auto* unserved = std::get_if<UnservedRequest>(&request->command))
    return refuse(*reply,
                  std::string(unserved_row(*unserved).variant) + " is not run by this service");
  CallRequest& call = std::get<CallRequest>(request->command);
  const std::string_view variant = call_row(call).variant;

  std::uint32_t code = 1;
  const bool subscribe = std::holds_alternative<VornNotificationSubscribeArgs>(call);
  VornCallGlobals kept = request->globals;
  {
    std::optional<HangUpWatch> watch;
    watch.emplace(fd, options.cancel);
    CallPlace place(serving);
    if (!place.wait_for_place(options.cancel)) {
      watch.reset();
      return refuse(*reply, "cancelled before the call ran");
    }
    // Fired once the call's relay has handed on its last event (a subscription's events go on
    // after its call returned, until it stops).
    const facilities::runtime::CancellationToken relay_ended;
    // This thread is no task of the runtime: the call's network waits read their cancel from
    // the running task's token, so the call's cancel is lent to them for the call.
    {
      const facilities::runtime::TaskTokenScope lent(options.cancel);
      code = run_in_process(
          [reply, relay_ended](const revision::RelayEvent& e) {
            if (e.name == "end") {
              relay_ended.cancel();
            } else {
              reply->event(e.name, e.payload);
            }
          },
          std::move(request->globals), std::move(call), options);
    }
    place.give_back();
    // A subscription's request stays open while it runs, so its events come before the result
    // (nothing follows a result). A client that went away takes its subscription with it, as
    // does the service's stop; it holds no place among the calls meanwhile.
    if (subscribe && code == 0) {
      facilities::runtime::wait_any(relay_ended, options.cancel);
      if (!relay_ended.is_cancelled())
        (void)run_in_process([](const revision::RelayEvent&) {}, std::move(kept),
                             VornNotificationUnsubscribeArgs{});
    }
  }
  reply->result(code);
  // A call that finished although it was cancelled (a commit past its branch head) says so.
  char code_text[16];
  const auto end = std::to_chars(code_text, code_text + sizeof code_text, code).ptr;
  say({variant, " -> ", std::string_view(code_text, end - code_text),
       code == 0 && options.cancel.is_cancelled() ? ", finished after its cancel" : ""});
}

// Serves one accepted connection: a peer of another user is closed unread; else one request
// is read, run and answered. A peer that hangs up, and the service's stop, cancel its call.
// What the service has no memory or no thread for is refused with the bytes built for it, and
// the service goes on. Throws std::bad_alloc only while the connection is still `connection`.
void serve(LocalSocket& connection, Serving& serving) {
  if (!peer_is_this_user(connection)) return;  // closed unread
  const int fd = connection.fd();
  CallRunOptions options;
  std::uint64_t id;
  {
    std::lock_guard l(serving.mu);
    id = serving.next_id++;
    serving.cancels.emplace(id, options.cancel);
    if (serving.stopping) options.cancel.cancel();
  }
  struct Forget {
    Serving& serving;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard l(serving.mu);
      serving.cancels.erase(id);
    }
  } forget{serving, id};
  RequestRead request_read(serving);
  std::expected<std::optional<RawFrame>, std::string> read = request_read.read(fd);
  if (read && !*read) return;
  const auto reply = std::make_shared<Reply>(
      std::move(connection), serving.options.reply_time_limit, options.cancel, serving.replies);
  try {
    answer(reply, fd, read, request_read, options, serving);
  } catch (const std::exception&) {  // std::bad_alloc, or std::system_error for a thread
    reply->end_for_lack_of_memory();
  }
}

}  // namespace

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

// Sends a refusal far smaller than a socket's buffer without waiting: it goes in whole or the
// peer is gone. Allocates nothing.
void answer_at_once(const LocalSocket& socket, std::string_view refusal) {
  (void)::send(socket.fd(), refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The connections answered "busy" because as many as the service serves at once were open.
// Each is sent its refusal at once, without a thread: its writing side is then shut, and what
// the peer still sends (its request, written after the connect) is read and dropped until the
// peer closes, so that its send does not fail before it reads the answer. One is kept at most
// kLinger, and at most kKept are kept (the oldest is closed first). Their room is taken at the
// start: the loop allocates nothing while it serves.
class TurnedAway {
 public:
  static constexpr std::size_t kKept = 64;
  static constexpr std::chrono::milliseconds kLinger{2000};

  TurnedAway() { kept_.reserve(kKept); }

  void add(LocalSocket socket, std::string_view refusal) {
    answer_at_once(socket, refusal);
    ::shutdown(socket.fd(), SHUT_WR);
    if (kept_.size() == kKept) kept_.erase(kept_.begin());
    kept_.push_back({std::move(socket), std::chrono::steady_clock::now() + kLinger});
  }

  // The poll entries of the kept connections, appended to `p`.
  void watch(std::vector<pollfd>& p) const {
    for (const auto& k : kept_) p.push_back({k.socket.fd(), POLLIN, 0});
  }
  // How long the loop may wait before one of them is due: -1 for no limit.
  int wait_ms() const {
    if (kept_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        kept_.front().until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
  // After a poll of watch()'s entries (`results` in their order): drops what arrived, closes
  // the connections whose peer closed and those that are due.
  void tend(const pollfd* results) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t left = 0;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      bool open = kept_[i].until > now;
      if (open && results[i].revents != 0) open = drain(kept_[i].socket.fd());
      if (open && left != i) kept_[left] = std::move(kept_[i]);
      if (open) ++left;
    }
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(left), kept_.end());
  }

 private:
  struct Kept {
    LocalSocket socket;
    std::chrono::steady_clock::time_point until;
  };
  // Whether the peer is still there.
  static bool drain(int fd) {
    char bytes[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  std::vector<Kept> kept_;
};

// The bytes of a refusal: one "error" event and the code 1, as refuse() sends them.
std::string refusal_bytes(const std::string& why) {
  std::string out;
  if (auto record = refusal_record(why)) (void)append_event_frame(out, "error", *record);
  append_result_frame(out, 1);
  return out;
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

// How long the service stays without a call, once the last call or connection ended, before
// it rests: what its allocator keeps for later goes back to the system.
constexpr std::chrono::milliseconds kRestAfter{1000};

// How long the loop may wait before the service rests: -1 while a call runs or it rested.
int rest_wait_ms(Serving& serving) {
  std::lock_guard l(serving.mu);
  if (serving.rested || serving.calls != 0) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(serving.quiet_since + kRestAfter -
                                                                 std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

void rest_when_due(Serving& serving) {
  {
    std::lock_guard l(serving.mu);
    if (serving.rested || serving.calls != 0 ||
        std::chrono::steady_clock::now() < serving.quiet_since + kRestAfter)
      return;
    serving.rested = true;
  }
  alloc::process_rest();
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

  // The loop answers the listener, the signals and the lifeline at all times: connections are
  // taken whatever the others do (an idle one ends at its request's time limit, a call waits
  // for a place among the calls run at once on a thread of its own). Past the connections
  // served at once, a new one is answered "busy" here, with no thread of its own.
  auto serving = std::make_shared<Serving>(options, refusal_bytes(kNoMemory));
  const std::string busy =
      refusal_bytes("the service is busy: it serves " + std::to_string(options.max_connections) +
                    " connections at once");
  const std::string_view no_memory = serving->replies->no_memory();
  TurnedAway turned_away;
  std::vector<pollfd> p;
  p.reserve(3 + TurnedAway::kKept);
  for (;;) {
    // A negative descriptor (no lifeline) is left out by poll.
    p = {{listener->fd(), POLLIN, 0}, {signals, POLLIN, 0}, {lifeline, POLLIN, 0}};
    turned_away.watch(p);
    int wait_ms = turned_away.wait_ms();
    if (const auto rest = rest_wait_ms(*serving); rest >= 0 && (wait_ms < 0 || rest < wait_ms))
      wait_ms = rest;
    if (::poll(p.data(), p.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wait_ms >= 0) rest_when_due(*serving);
    if (p[1].revents) break;
    if (p[2].revents && !lifeline_holds(lifeline)) {
      say("the lifeline ended");
      break;
    }
    turned_away.tend(p.data() + 3);
    if (!(p[0].revents & POLLIN)) continue;
    LocalSocket connection(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.is_open()) {
      // Out of descriptors or memory: a pause, not a busy loop on the connection still waiting.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard l(serving->mu);
      if (serving->connections >= options.max_connections) {
        if (peer_is_this_user(connection)) {
          try {
            turned_away.add(std::move(connection), busy);
          } catch (const std::bad_alloc&) {
            // Not kept: it has its answer and closes now.
          }
        }
        continue;
      }
      ++serving->connections;
    }
    // A connection that finds no thread, or no memory, is answered so, from here as one past
    // the cap is, or from its thread with the bytes built for it; the service goes on.
    std::shared_ptr<LocalSocket> held;
    try {
      held = std::make_shared<LocalSocket>(std::move(connection));
      std::thread([held, serving, no_memory]() mutable {
        LocalSocket connection = std::move(*held);
        held.reset();
        try {
          serve(connection, *serving);
        } catch (const std::exception&) {  // std::bad_alloc before its reply was made
          if (connection.is_open()) answer_at_once(connection, no_memory);
          say("a connection ended for lack of memory");
        }
        std::lock_guard l(serving->mu);
        --serving->connections;
        serving->ended_locked();
      }).detach();
    } catch (const std::exception&) {  // std::system_error or std::bad_alloc
      {
        std::lock_guard l(serving->mu);
        --serving->connections;
      }
      LocalSocket unserved = held ? std::move(*held) : std::move(connection);
      say("a connection found no thread, or no memory for one");
      if (peer_is_this_user(unserved)) {
        try {
          turned_away.add(std::move(unserved), no_memory);
        } catch (const std::bad_alloc&) {
          // Not kept: it has its answer and closes now.
        }
      }
    }
  }
  say("stopping");
  listener->close();
  ::unlink(path->c_str());
  // The running calls are cancelled and answered; reads and waits for a place end at once.
  serving->begin_stop();
  {
    std::unique_lock l(serving->mu);
    if (!serving->changed.wait_for(l, options.stop_time_limit,
                                   [&] { return serving->connections == 0; }))
      say(std::to_string(serving->connections) + " connection(s) still open at the stop");
  }
  ::close(signals);
  return 0;
}

}  // namespace vorn::service
