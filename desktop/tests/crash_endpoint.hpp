/*
 * Runs an HTTP server on a loopback port that stores the body of each matching POST, and splits a
 * stored envelope into its items. The server's handler appends under the mutex and signals the
 * condition variable on which first_envelope waits.
 */
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop_testing {

// The crash-report endpoint on loopback: keeps every envelope it is sent.
struct CrashEndpoint {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> envelopes;
  CrashEndpoint() {
    server.Post(R"(/api/(\d+)/envelope/)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex);
                  envelopes.push_back(req.body);
                  cv.notify_all();
                  res.status = 200;
                });
    port = server.bind_to_any_port("127.0.0.1");
    // The port is bound before this thread starts, so dsn() is usable as soon as the constructor
    // returns.
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~CrashEndpoint() {
    // Stopping makes listen_after_bind return; a join before it would wait forever.
    server.stop();
    thread.join();
  }
  std::string dsn() const {
    return "http://0123456789abcdef@127.0.0.1:" + std::to_string(port) + "/42";
  }
  // A guard against a reporter that never sends, not a measurement.
  std::optional<std::string> first_envelope() {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [this] { return !envelopes.empty(); }))
      return std::nullopt;
    return envelopes.front();
  }
};

struct Item {
  nlohmann::json header;
  std::string payload;
};
inline std::vector<Item> envelope_items(const std::string& body) {
  std::vector<Item> out;
  std::size_t pos = body.find('\n') + 1;
  while (pos < body.size()) {
    auto eol = body.find('\n', pos);
    auto header = nlohmann::json::parse(body.substr(pos, eol - pos));
    std::size_t len = header["length"];
    out.push_back({header, body.substr(eol + 1, len)});
    // The header's length ends the payload, so line feeds inside it do no harm. With eol 20 and
    // len 5 the payload is 21 to 25, its line feed 26, the next header 27.
    pos = eol + 1 + len + 1;
  }
  return out;
}

}  // namespace desktop_testing
