/*
 * Logs gRPC calls from inside the channel. The factory creates one interceptor per call, which
 * writes a request line before the initial metadata is sent and an outcome line with the elapsed
 * time once the status arrives. Hand-off calls bracket the work on the interceptor and the
 * caller's context, since successive hooks may run on different threads.
 */
#include "vorn-transport/logging_channel.hpp"

#include <chrono>

#include "facilities/runtime/handoff.hpp"
#include "transport_log.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::transport {

namespace {

using Hook = grpc::experimental::InterceptionHookPoints;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Works for both sent metadata, which holds strings, and received metadata, whose string_ref
// values need not end in a null, hence the explicit sizes. Authorization values are masked and
// "-bin" values shown by length, as in {"x": "1", "k-bin": <4 bytes>}.
template <class Map>
std::string render_headers(const Map& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    std::string key(k.data(), k.size());
    if (!first) out += ", ";
    first = false;
    out += "\"" + key + "\": ";
    if (key == "authorization")
      out += "Sensitive";
    else if (key.ends_with("-bin"))
      out += "<" + std::to_string(v.size()) + " bytes>";
    else
      out += "\"" + std::string(v.data(), v.size()) + "\"";
  }
  return out + "}";
}

class RequestLogLayer final : public grpc::experimental::Interceptor {
 public:
  RequestLogLayer(std::string method, const grpc::ClientContext* context)
      : method_(std::move(method)), context_(context) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The metadata read here belongs to the caller's call context: its hand-offs pair with the
    // caller's before the call starts and after its completion.
    facilities::runtime::handoff_acquire(this);
    facilities::runtime::handoff_acquire(context_);
    // Intercept runs once per batch of operations, and a batch can carry several hook points, so
    // each is tested separately. The clock restarts here to measure from sending rather than from
    // construction.
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA)) {
      start_ = std::chrono::steady_clock::now();
      log_at(vorn::base::kLogInfo, kGrpcTarget, [&] {
        auto* md = methods->GetSendInitialMetadata();
        return "gRPC request: Request { method: POST, uri: " + method_ +
               ", version: HTTP/2.0, headers: " + (md ? render_headers(*md) : std::string("{}")) +
               ", body: UnaryBody }";
      });
    }
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_STATUS)) {
      auto* status = methods->GetRecvStatus();
      auto* trailers = methods->GetRecvTrailingMetadata();
      // gRPC C++ reports a call that never reached the server as UNAVAILABLE without trailers.
      bool failed = status && status->error_code() == grpc::StatusCode::UNAVAILABLE &&
                    (!trailers || trailers->empty());
      log_at(vorn::base::kLogInfo, kGrpcTarget, [&] {
        std::string ms = " (" + std::to_string(elapsed_ms(start_)) + " ms)";
        // Reading the status is valid here because failed is true only when it is non-null.
        if (failed) return "gRPC failure: " + status_text(*status) + ms;
        std::string code = status ? std::to_string(static_cast<int>(status->error_code())) : "?";
        // The 200 is fixed text; the call's real result is grpc-status. A NOT_FOUND reply is
        // therefore logged as a response with grpc-status 5, not as a failure.
        return "gRPC response: Response { status: 200, version: HTTP/2.0, grpc-status: " + code +
               ", trailers: " + (trailers ? render_headers(*trailers) : std::string("{}")) + " }" +
               ms;
      });
    }
    // Both releases must precede Proceed, which lets the call move on, possibly to another thread,
    // so members should not be touched after it.
    facilities::runtime::handoff_release(this);
    facilities::runtime::handoff_release(context_);
    methods->Proceed();
  }

 private:
  std::string method_;
  // Not owned; the caller's context must outlive this layer.
  const grpc::ClientContext* context_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class RequestLogFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    auto* layer = new RequestLogLayer(info->method() ? info->method() : "", info->client_context());
    // Pairs with the acquire at the top of the first Intercept, publishing the constructed
    // members. gRPC takes ownership of the returned pointer.
    facilities::runtime::handoff_release(layer);
    return layer;
  }
};

}  // namespace

std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
logging_channel_interceptors() {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<RequestLogFactory>());
  return out;
}

}  // namespace vorn::transport
