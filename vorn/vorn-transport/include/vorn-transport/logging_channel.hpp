#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/client_interceptor.h>

namespace vorn::transport {

// The request logging layer of every channel: for each call one information line
// "gRPC request: {method, uri, version, headers}" (authorization values shown as Sensitive,
// binary values by their length, never the body) and one for its outcome: "gRPC response:
// {grpc-status, trailers} (N ms)" for an answer of the server, "gRPC failure: <status> (N ms)"
// for a call that never reached it. Target "vorn_transport::grpc"; nothing is formatted when
// information lines are off.
std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
logging_channel_interceptors();

}  // namespace vorn::transport
