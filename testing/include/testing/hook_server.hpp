/*
 * Runs an HTTP server on its own thread for as long as the object lives. The handler writes the
 * last request and the count under a mutex, and the accessors copy them out under the same one, so
 * a test may read them while the server is running.
 */
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// A loopback web hook that answers every POST with the status and body it is given and keeps
// the last request. Needs cpp-httplib linked.
class HookServer {
 public:
  explicit HookServer(int status, std::string body = "") : status_(status), body_(std::move(body)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        last_ = req;
        ++count_;
      }
      res.status = status_;
      // With an empty body the answer is the status alone.
      if (!body_.empty()) res.set_content(body_, "text/plain");
    });
    // Bound before the thread starts, so the port is known when the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HookServer() {
    // stop() makes listen_after_bind() return; without it the join would never end.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path = "/webhooks/feedback") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::size_t requests() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  int status_;
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;
  std::size_t count_ = 0;
};

}  // namespace testing_support
