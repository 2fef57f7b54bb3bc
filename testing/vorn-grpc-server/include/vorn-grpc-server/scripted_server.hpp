#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace vorn::testing {

// One scripted answer to a call.
struct Reply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;      // status message of a failed call
  std::string body;         // raw response message bytes (sent as is, malformed or not)
  bool no_message = false;  // finish OK without a response message
  bool hold = false;        // answer only after release_held()
  std::uint64_t hold_epoch = 0;
  // A streamed answer: these messages one after another (instead of `body`), then the status
  // of `code`/`message` — so a stream can fail after some messages.
  std::vector<std::string> stream;
  bool streamed = false;
  // Text reply headers sent before the first message.
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply messages(std::vector<std::string> items, grpc::StatusCode end = grpc::StatusCode::OK,
                        std::string end_message = {}) {
    Reply r;
    r.code = end;
    r.message = std::move(end_message);
    r.stream = std::move(items);
    r.streamed = true;
    return r;
  }

  static Reply ok(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  static Reply status(grpc::StatusCode code, std::string message = {}) {
    Reply r;
    r.code = code;
    r.message = std::move(message);
    return r;
  }
};

// What a call carried.
struct RecordedCall {
  std::string method;
  std::string body;
  std::multimap<std::string, std::string> metadata;  // binary values decoded
  std::string peer;
};

// A bidirectional call as the server side of a stream script sees it. Thread-safe; usable
// after the call ended (then it does nothing).
class StreamPeer {
 public:
  virtual ~StreamPeer() = default;
  // Queues a response message (sent in order, as is).
  virtual void write(std::string message) = 0;
  // Ends the call with this status once the queued messages are written.
  virtual void finish(grpc::StatusCode code = grpc::StatusCode::OK, std::string message = {}) = 0;
  // The call's number among the streams of its method, from 0.
  virtual std::size_t index() const = 0;
};

// How the server answers a streaming method: each call sends its reply headers at once (or is
// refused, trailers only), then hands every request message to `on_message`.
struct StreamScript {
  // Called when a call opens, with its number; a failed status refuses it.
  std::function<grpc::Status(std::size_t index)> on_open;
  // Called with every request message in order, on a gRPC thread.
  std::function<void(const std::shared_ptr<StreamPeer>&, const std::string& request)> on_message;
  // In place of `on_message` when set: the request with the call's method, metadata and peer.
  std::function<void(const std::shared_ptr<StreamPeer>&, const RecordedCall& request)> on_call;
  // Called when the client half-closes; when empty the call finishes OK.
  std::function<void(const std::shared_ptr<StreamPeer>&)> on_half_close;
};

struct TlsFiles {
  std::string key_pem;
  std::string cert_pem;
};

// A gRPC server on 127.0.0.1 (a free port) answering every method of every service from a
// per-method script; a method without a script answers OK with an empty message. Records each
// call with its metadata. Speaks the real protocol (HTTP/2, gRPC framing), plain or TLS.
// Thread-safe.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::optional<TlsFiles> tls = std::nullopt, int port = 0);
  ~ScriptedServer();

  int port() const { return port_; }
  // "grpc://127.0.0.1:<port>" (or another scheme).
  std::string address(const std::string& scheme = "grpc") const;

  void script(const std::string& method, Reply reply);
  // Answers every unary call of `method` that no scripted reply is queued for with what
  // `handler` returns (run on a gRPC thread, outside the server's lock, after the call was
  // recorded). Scripted replies come first, so a test can fault one call of a handled method.
  using Handler = std::function<Reply(const RecordedCall& call)>;
  void handle(const std::string& method, Handler handler);
  // Serves `method` as a bidirectional stream; each request message is recorded as a call.
  void stream(const std::string& method, StreamScript script);
  // Calls of a stream-scripted method opened so far (refused ones included).
  std::size_t streams_opened(const std::string& method) const;
  // Answers every call of `method` with `reply` once the script is used up.
  void set_default(const std::string& method, Reply reply);
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  // Distinct client connections (peer addresses) seen.
  std::size_t connections() const;
  void release_held();
  // While on, every unary answer (scripted, handled or default) is held until release_held(),
  // as a loaded server's are; the connection itself (its set-up, SETTINGS, PING) answers as
  // usual. Answers held when it is turned off still wait for release_held().
  void hold_answers(bool on);
  void shutdown();

  // Internal: records a call and takes its reply; a held reply waits in wait_released().
  Reply take_reply(RecordedCall call);
  void wait_released(Reply& reply);
  void record(RecordedCall call);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A CA and a server certificate for `host` made with the openssl tool in `dir`; returns the
// files (ca.pem is the trust root).
struct TestCertificates {
  std::string ca_path;
  TlsFiles server;
};
TestCertificates make_test_certificates(const std::string& dir, const std::string& host);

}  // namespace vorn::testing
