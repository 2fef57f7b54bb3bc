#pragma once

// A stopped server at the start of a call, made with a proxy in front of the loopback remote.
#include <chrono>
#include <thread>

#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/seams.hpp"

namespace testing_support {

// A server that is silent when the next call starts (`proxy` in front of it accepts
// connections and sends nothing, as a stopped server does) and answers again after
// `silent_connections` connection attempts; no connection to it is left in this process, as in
// a new one. Each attempt waits a short connect time-out for the server's set-up.
class SilentAtStart {
 public:
  SilentAtStart(vorn::testing::TcpProxy& proxy, int silent_connections) : proxy_(proxy) {
    // Calls of earlier commands may still run on a connection through the proxy (a commit's
    // early copies), and a connection whose set-up ended after its command is registered late:
    // the silence starts once every such connection is dropped and closed, or a call could find
    // one and never try a new connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      (void)vorn::transport::take_registered_connections();
      if (proxy.forwarding() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
    before_ = proxy.accepted();
    vorn::transport::transport_seams().connect_timeout = std::chrono::milliseconds(200);
    proxy.silent_for(silent_connections);
  }
  ~SilentAtStart() {
    proxy_.set_mode(vorn::testing::TcpProxy::Mode::Forward);
    vorn::transport::transport_seams().connect_timeout =
        vorn::transport::TransportSeams{}.connect_timeout;
  }
  SilentAtStart(const SilentAtStart&) = delete;
  SilentAtStart& operator=(const SilentAtStart&) = delete;
  // The connections tried since the silence began.
  int attempts() const { return proxy_.accepted() - before_; }

 private:
  vorn::testing::TcpProxy& proxy_;
  int before_ = 0;
};

}  // namespace testing_support
