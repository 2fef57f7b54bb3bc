/*
 * Runs a gRPC server on loopback that answers any method from replies, handlers and stream scripts
 * set by the caller, and records the calls it receives. Service::CreateReactor chooses per call: a
 * method with a stream script gets a StreamReactor driven through its Peer, any other gets a
 * Reactor that reads one message and answers with what take_reply picks. The lock in Impl guards
 * the scripts, the records and the hold state, while each StreamReactor has its own lock in its
 * Peer. Held replies wait on worker threads until release_held moves the epoch or shutdown sets
 * stopping.
 */
#include "vorn-grpc-server/scripted_server.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "facilities/runtime/handoff.hpp"

namespace vorn::testing {

struct ScriptedServer::Impl {
  mutable std::mutex lock;
  std::condition_variable released_cv;
  // Counts the release_held calls. A held reply stores the count it saw and waits until the two
  // differ, so a release that comes before its worker starts to wait is not lost: a reply held at
  // 3 passes as soon as the count is 4.
  std::uint64_t release_epoch = 0;
  bool stopping = false;
  bool hold_all = false;
  std::map<std::string, std::deque<Reply>> scripts;
  std::map<std::string, Reply> defaults;
  std::map<std::string, Handler> handlers;
  std::map<std::string, StreamScript> streams;
  // Streams opened so far for each method. The value before the increment is the new stream's
  // number, so the first one is 0.
  std::map<std::string, std::size_t> opened;
  std::vector<RecordedCall> calls;
  // Distinct peer addresses seen. Several calls over one connection share an address and count
  // once in connections().
  std::set<std::string> peers;
  std::vector<std::thread> workers;

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(ScriptedServer* owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

   private:
    ScriptedServer* owner_;
  };

  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedServer* owner, grpc::GenericCallbackServerContext* ctx)
        : owner_(owner), ctx_(ctx) {
      // Must come before StartRead, as OnReadDone may run on another of gRPC's threads.
      facilities::runtime::handoff_release(this);
      StartRead(&request_);
    }
    // A failed read (ok false) is still recorded, with an empty body, and still uses up a scripted
    // reply.
    void OnReadDone(bool ok) override {
      facilities::runtime::handoff_acquire(this);
      RecordedCall call;
      call.method = ctx_->method();
      call.peer = ctx_->peer();
      for (const auto& [k, v] : ctx_->client_metadata())
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      if (ok) {
        grpc::Slice slice;
        if (request_.DumpToSingleSlice(&slice).ok())
          call.body.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      // Answer on this thread; only a held reply waits on a thread of its own.
      reply_ = owner_->take_reply(std::move(call));
      facilities::runtime::handoff_release(this);
      if (!reply_.hold) {
        respond();
        return;
      }
      auto* impl = owner_->impl_.get();
      std::lock_guard guard(impl->lock);
      // The reactor outlives this wait: gRPC calls OnDone only after the call is finished, and
      // respond() is what finishes it.
      impl->workers.emplace_back([this] {
        facilities::runtime::handoff_acquire(this);
        owner_->wait_released(reply_);
        respond();
      });
    }
    void respond() {
      // Headers have to be added before the first write or finish, since either one sends the
      // initial metadata.
      for (const auto& [key, value] : reply_.headers) ctx_->AddInitialMetadata(key, value);
      if (reply_.streamed) {
        next_ = 0;
        write_next();
        return;
      }
      // An error carries no message. With no_message an OK status also ends the call without one.
      if (reply_.code != grpc::StatusCode::OK || reply_.no_message) {
        finish(grpc::Status(reply_.code, reply_.message));
        return;
      }
      grpc::Slice slice(reply_.body);
      // The buffer is a member because gRPC reads it until the write is done. The local slice may
      // go: the ByteBuffer holds its own reference to the bytes.
      response_ = grpc::ByteBuffer(&slice, 1);
      // Every touch of this reactor comes before the hand-off: OnDone may delete it next.
      facilities::runtime::handoff_release(this);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // Finishes with `status` built beforehand, so no read of this reactor follows the hand-off.
    void finish(grpc::Status status) {
      facilities::runtime::handoff_release(this);
      Finish(std::move(status));
    }
    // Sends one item, and OnWriteDone comes back for the next, as gRPC allows one write at a time.
    // Two items give write, write, finish; an empty stream finishes at once.
    void write_next() {
      if (next_ == reply_.stream.size()) {
        finish(grpc::Status(reply_.code, reply_.message));
        return;
      }
      // next_ moves on before StartWrite, because OnWriteDone may run on another thread and read
      // it.
      grpc::Slice slice(reply_.stream[next_++]);
      response_ = grpc::ByteBuffer(&slice, 1);
      facilities::runtime::handoff_release(this);
      StartWrite(&response_);
    }
    void OnWriteDone(bool ok) override {
      facilities::runtime::handoff_acquire(this);
      // A single reply was finished together with its write, and a call may be finished only once.
      if (!reply_.streamed) return;
      if (!ok) {
        finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        return;
      }
      write_next();
    }
    // The last callback of a call. The reactor owns itself: CreateReactor makes it with new and
    // nothing else deletes it.
    void OnDone() override {
      facilities::runtime::handoff_acquire(this);
      delete this;
    }

   private:
    ScriptedServer* owner_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    Reply reply_;
    std::size_t next_ = 0;
  };

  class StreamReactor;

  // Declared before the server so that it is destroyed after it: a registered service must outlive
  // the server that calls it.
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
};

// One scripted bidirectional call. The peer state outlives it (tests keep peers).
class ScriptedServer::Impl::StreamReactor final : public grpc::ServerGenericBidiReactor {
  // The handle given to scripts. Once OnDone has cleared the reactor pointer, write and finish do
  // nothing, so a test may keep and use it after the call.
  struct Peer final : StreamPeer {
    // Recursive, so a callback entered on a thread that already holds it can take it again instead
    // of deadlocking.
    std::recursive_mutex lock;
    StreamReactor* reactor = nullptr;  // null once the call is done
    std::size_t number = 0;
    // May be called from any thread and before the headers are out: the message waits in line and
    // pump sends it in its turn.
    void write(std::string message) override {
      std::lock_guard guard(lock);
      if (!reactor) return;
      reactor->out_.push_back(std::move(message));
      reactor->pump();
    }
    // The first status wins and later ones are dropped. It is only stored here, and goes out after
    // the queued messages.
    void finish(grpc::StatusCode code, std::string message) override {
      std::lock_guard guard(lock);
      if (!reactor || reactor->finish_) return;
      reactor->finish_ = grpc::Status(code, std::move(message));
      reactor->pump();
    }
    std::size_t index() const override { return number; }
  };

 public:
  StreamReactor(ScriptedServer* owner, grpc::GenericCallbackServerContext* ctx, StreamScript script,
                std::size_t number)
      : owner_(owner), ctx_(ctx), script_(std::move(script)), peer_(std::make_shared<Peer>()) {
    peer_->reactor = this;
    peer_->number = number;
    // Runs without the peer's lock. A status other than OK refuses the call before any message is
    // read.
    grpc::Status open = script_.on_open ? script_.on_open(number) : grpc::Status::OK;
    facilities::runtime::handoff_release(this);
    if (!open.ok()) {
      std::lock_guard guard(peer_->lock);
      // Set before Finish so that pump, which OnCancel can reach, does not finish the call a
      // second time.
      finished_ = true;
      Finish(open);
      return;
    }
    // Held over both starts, so a callback on another thread that needs the lock waits until both
    // are issued.
    std::lock_guard guard(peer_->lock);
    StartSendInitialMetadata();
    StartRead(&request_);
  }
  // Messages that a script queued earlier leave from here, as pump sends nothing until
  // headers_sent_ is set.
  void OnSendInitialMetadataDone(bool) override {
    facilities::runtime::handoff_acquire(this);
    std::lock_guard guard(peer_->lock);
    headers_sent_ = true;
    pump();
  }
  void OnReadDone(bool ok) override {
    facilities::runtime::handoff_acquire(this);
    // No more messages will come. A script with on_half_close takes over the duty of finishing the
    // call; without one it ends with OK.
    if (!ok) {
      if (script_.on_half_close)
        script_.on_half_close(peer_);
      else
        peer_->finish(grpc::StatusCode::OK, {});
      return;
    }
    RecordedCall call;
    call.method = ctx_->method();
    call.peer = ctx_->peer();
    for (const auto& [k, v] : ctx_->client_metadata())
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    grpc::Slice slice;
    if (request_.DumpToSingleSlice(&slice).ok())
      call.body.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
    request_.Clear();
    // Each message is recorded as a call of its own with the stream's method, peer and metadata,
    // so three messages on one stream give three entries.
    owner_->record(call);
    // on_call takes precedence: on_message runs only when it is not set. Both run without the
    // peer's lock, which write and finish take for themselves.
    if (script_.on_call)
      script_.on_call(peer_, call);
    else if (script_.on_message)
      script_.on_message(peer_, call.body);
    std::lock_guard guard(peer_->lock);
    facilities::runtime::handoff_release(this);
    StartRead(&request_);
  }
  void OnWriteDone(bool ok) override {
    facilities::runtime::handoff_acquire(this);
    std::lock_guard guard(peer_->lock);
    writing_ = false;
    // Nothing more can reach the client, so the queue is dropped, which lets pump go straight to
    // the finish. A status the script has already given is kept.
    if (!ok) {
      out_.clear();
      if (!finish_) finish_ = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
    }
    pump();
  }
  // A call the client cancelled must still be finished before it can end (and the server
  // shut down), whatever the script meant to do with it.
  void OnCancel() override {
    facilities::runtime::handoff_acquire(this);
    peer_->finish(grpc::StatusCode::CANCELLED, "cancelled by the client");
  }
  void OnDone() override {
    facilities::runtime::handoff_acquire(this);
    {
      // The scope unlocks before the delete: peer_ may be the last reference, and a mutex must not
      // be destroyed while it is locked.
      std::lock_guard guard(peer_->lock);
      peer_->reactor = nullptr;
    }
    delete this;
  }

 private:
  // Under the peer's lock: the next write, or the finish once everything is written.
  void pump() {
    // One write may be in flight, and OnWriteDone calls again after each. Two messages and a
    // status queued take three passes: write, write, finish. After the finish nothing more is
    // started.
    if (!headers_sent_ || writing_ || finished_) return;
    if (!out_.empty()) {
      grpc::Slice slice(out_.front());
      out_.pop_front();
      response_ = grpc::ByteBuffer(&slice, 1);
      writing_ = true;
      facilities::runtime::handoff_release(this);
      StartWrite(&response_);
      return;
    }
    if (finish_) {
      finished_ = true;
      facilities::runtime::handoff_release(this);
      Finish(*finish_);
    }
  }

  ScriptedServer* owner_;
  grpc::GenericCallbackServerContext* ctx_;
  StreamScript script_;
  std::shared_ptr<Peer> peer_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::deque<std::string> out_;
  std::optional<grpc::Status> finish_;
  bool headers_sent_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

grpc::ServerGenericBidiReactor* ScriptedServer::Impl::Service::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  // gRPC's threads can predate this server: its set-up reaches them only through gRPC.
  facilities::runtime::handoff_acquire(this);
  ScriptedServer* const owner = owner_;
  // The service is freed once the server has stopped, which reaches that thread only through gRPC.
  facilities::runtime::handoff_release(this);
  facilities::runtime::handoff_acquire(owner);
  std::optional<StreamScript> script;
  std::size_t number = 0;
  {
    auto* impl = owner->impl_.get();
    std::lock_guard guard(impl->lock);
    if (auto it = impl->streams.find(ctx->method()); it != impl->streams.end()) {
      // Copied out so that the reactor is built, and on_open run, without the server's lock. The
      // script may then call this server's own methods.
      script = it->second;
      // Counted even when on_open refuses the call afterwards.
      number = impl->opened[ctx->method()]++;
      impl->peers.insert(ctx->peer());
    }
  }
  if (script) return new StreamReactor(owner, ctx, std::move(*script), number);
  // A method nobody has scripted lands here too, and take_reply gives it a default-constructed
  // Reply.
  return new Reactor(owner, ctx);
}

void ScriptedServer::stream(const std::string& method, StreamScript script) {
  std::lock_guard guard(impl_->lock);
  // Applies to calls opened from now on. Those already open keep the copy they were made with.
  impl_->streams[method] = std::move(script);
}

std::size_t ScriptedServer::streams_opened(const std::string& method) const {
  std::lock_guard guard(impl_->lock);
  auto it = impl_->opened.find(method);
  return it == impl_->opened.end() ? 0 : it->second;
}

void ScriptedServer::record(RecordedCall call) {
  std::lock_guard guard(impl_->lock);
  impl_->calls.push_back(std::move(call));
}

namespace {
// gRPC keeps one completion queue for all callback servers and channels of a process and
// frees it when the last of them goes; a server or channel made while it is being freed can
// drop a reference twice (an abort on gRPC's own thread between two tests). One idle server
// held for the whole process keeps the queue.
void hold_callback_queue() {
  // Built once, on the first call. release() gives up ownership, so no destructor stops the server
  // at exit, and it listens on no port.
  static grpc::Server* const held = [] {
    static grpc::CallbackGenericService idle;
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&idle);
    return builder.BuildAndStart().release();
  }();
  (void)held;
}
}  // namespace

ScriptedServer::ScriptedServer(std::optional<TlsFiles> tls, int port)
    : impl_(std::make_unique<Impl>()) {
  hold_callback_queue();
  impl_->service = std::make_unique<Impl::Service>(this);
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    creds = grpc::SslServerCredentials(options);
  }
  // With port 0 the system picks a free port. The builder writes the bound one to port_, from
  // which address() builds its result.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
  builder.RegisterCallbackGenericService(impl_->service.get());
  // -1 lifts the size limit; gRPC otherwise refuses received messages over 4 MB.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  facilities::runtime::handoff_release(this);
  // Before BuildAndStart, because calls can arrive on gRPC's threads before it returns.
  facilities::runtime::handoff_release(impl_->service.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || port_ == 0) throw std::runtime_error("test server did not start");
}

ScriptedServer::~ScriptedServer() { shutdown(); }

// Wakes the held replies first, then stops the server, joins the workers and waits for the server
// to drain. A second call, such as the destructor's after an explicit one, returns at the first
// check.
void ScriptedServer::shutdown() {
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->stopping && !impl_->server) return;
    // Set under the lock: a worker between testing its condition and going to sleep would
    // otherwise miss the notify.
    impl_->stopping = true;
  }
  impl_->released_cv.notify_all();
  if (impl_->server) {
    // Calls still open after two seconds are cancelled. A StreamReactor then finishes through
    // OnCancel.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(impl_->lock);
    // Swapped out so that the joins run unlocked: wait_released needs the lock to wake up and
    // return.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  if (impl_->server) {
    impl_->server->Wait();
    impl_->server.reset();
  }
  facilities::runtime::handoff_acquire(impl_->service.get());
}

std::string ScriptedServer::address(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void ScriptedServer::script(const std::string& method, Reply reply) {
  std::lock_guard guard(impl_->lock);
  impl_->scripts[method].push_back(std::move(reply));
}

void ScriptedServer::set_default(const std::string& method, Reply reply) {
  std::lock_guard guard(impl_->lock);
  impl_->defaults[method] = std::move(reply);
}

std::vector<RecordedCall> ScriptedServer::calls() const {
  std::lock_guard guard(impl_->lock);
  return impl_->calls;
}

std::vector<RecordedCall> ScriptedServer::calls(const std::string& method) const {
  std::lock_guard guard(impl_->lock);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->calls)
    if (c.method == method) out.push_back(c);
  return out;
}

std::size_t ScriptedServer::connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->peers.size();
}

void ScriptedServer::release_held() {
  {
    std::lock_guard guard(impl_->lock);
    // Frees the replies held so far. One held later stores the new count and waits for the next
    // release.
    ++impl_->release_epoch;
  }
  impl_->released_cv.notify_all();
}

// Picks the reply in a fixed order: the next queued one, then the handler, then the default. With
// one queued reply and a default set, the first call gets the queued one and the second the
// default.
Reply ScriptedServer::take_reply(RecordedCall call) {
  Handler handler;
  std::optional<RecordedCall> handled;
  Reply reply;
  {
    std::lock_guard guard(impl_->lock);
    impl_->peers.insert(call.peer);
    auto& queue = impl_->scripts[call.method];
    if (!queue.empty()) {
      reply = std::move(queue.front());
      queue.pop_front();
    } else if (auto h = impl_->handlers.find(call.method); h != impl_->handlers.end()) {
      // Handler and call are copied because the handler runs after the lock is dropped, when the
      // call itself has been moved into the records. It may therefore use the server's methods
      // without a deadlock.
      handler = h->second;
      handled = call;
    } else if (auto it = impl_->defaults.find(call.method); it != impl_->defaults.end()) {
      reply = it->second;
    }
    impl_->calls.push_back(std::move(call));
    // Same locked step as the recording, so a test that sees the call in calls() and then calls
    // release_held is sure to free this reply.
    if (reply.hold) reply.hold_epoch = impl_->release_epoch;
  }
  // A scripted held reply took its epoch when it was taken; any other held one takes it now.
  const bool epoch_taken = reply.hold && !handler;
  if (handler) reply = handler(*handled);
  std::lock_guard guard(impl_->lock);
  if (impl_->hold_all) reply.hold = true;
  if (reply.hold && !epoch_taken) reply.hold_epoch = impl_->release_epoch;
  return reply;
}

void ScriptedServer::hold_answers(bool on) {
  std::lock_guard guard(impl_->lock);
  // Turning it off does not free replies already held; that takes release_held or shutdown.
  impl_->hold_all = on;
}

void ScriptedServer::handle(const std::string& method, Handler handler) {
  std::lock_guard guard(impl_->lock);
  impl_->handlers[method] = std::move(handler);
}

void ScriptedServer::wait_released(Reply& reply) {
  std::unique_lock guard(impl_->lock);
  impl_->released_cv.wait(
      guard, [&] { return impl_->stopping || impl_->release_epoch != reply.hold_epoch; });
  // A release wins over a stop: the reply turns into UNAVAILABLE only if the server stops with no
  // release since it was held.
  if (impl_->stopping && impl_->release_epoch == reply.hold_epoch)
    reply = Reply::status(grpc::StatusCode::UNAVAILABLE, "server stopping");
}

namespace {
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
}  // namespace

// Makes a CA, a server key with its signing request, and a certificate signed by that CA. The
// chain of tests stops at the first step that fails. The CA is returned as a path, the key and the
// certificate as file contents.
TestCertificates make_test_certificates(const std::string& dir, const std::string& host) {
  std::string ca_key = dir + "/ca.key", ca = dir + "/ca.pem", key = dir + "/server.key",
              csr = dir + "/server.csr", cert = dir + "/server.pem", ext = dir + "/ext.cnf";
  {
    std::ofstream out(ext);
    // TLS clients match the host name against this extension, so the CN in the request is not
    // enough.
    out << "subjectAltName=DNS:" << host << "\n";
  }
  if (run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qm-test-ca -keyout " +
          ca_key + " -out " + ca) != 0 ||
      run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + host + " -keyout " + key + " -out " +
          csr) != 0 ||
      run("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
          " -CAcreateserial -days 2 -extfile " + ext + " -out " + cert) != 0)
    throw std::runtime_error("openssl could not make the test certificates");
  return TestCertificates{ca, TlsFiles{read_file(key), read_file(cert)}};
}

}  // namespace vorn::testing
