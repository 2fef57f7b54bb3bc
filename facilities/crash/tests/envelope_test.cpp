/*
 * Checks how a crash report gets from a DSN string to a server. The first test parses DSNs and
 * refuses malformed ones. The second starts a loopback HTTP server on a free port, builds an
 * envelope from a CrashEvent, posts it and compares the received bytes with those sent. It then
 * walks the body as newline-separated JSON headers and payloads, and ends by sending to the
 * stopped server, which has to fail.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include <facilities/crash/envelope.hpp>
#include <nlohmann/json.hpp>

namespace {

using namespace facilities::crash;

TEST(DsnParse, FormsAndRefusals) {
  // The blanks before and the newline after the DSN must be dropped. No port is given, so https
  // has to supply 443.
  auto d =
      parse_dsn("  https://0123456789abcdef0123456789abcdef@o1.ingest.example/1234567890123456\n");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->host, "o1.ingest.example");
  EXPECT_EQ(d->port, 443);
  EXPECT_EQ(d->project_id, "1234567890123456");
  auto local = parse_dsn("http://key@127.0.0.1:8123/42");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->envelope_url(), "http://127.0.0.1:8123/api/42/envelope/");
  for (const char* bad : {"", "nonsense", "ftp://k@h/1", "http://h/1", "http://k@h/",
                          "http://k@h/x1", "http://k@:80/1", "http://k@h:99999/1"})
    EXPECT_FALSE(parse_dsn(bad)) << bad;
}

// A loopback endpoint that keeps what it was sent.
struct Endpoint {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // The handler runs on the server's threads, so it appends to received under this lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;  // auth header, body
  Endpoint() {
    server.Post(R"(/api/(\d+)/envelope/)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex);
                  received.emplace_back(req.get_header_value("X-Sentry-Auth"), req.body);
                  res.status = 200;
                });
    // Binding comes before the thread starts, so port is already known when the test builds its
    // DSN from it.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Bound and listening already: connections queue until the accept loop runs.
  }
  ~Endpoint() {
    // stop() has to come before join(): the thread sits in listen_after_bind until the server
    // stops, and join() would wait for ever.
    server.stop();
    thread.join();
  }
};

TEST(Envelope, ItemsAndTransportToALoopbackEndpoint) {
  Endpoint endpoint;
  auto dsn = *parse_dsn("http://pubkey@127.0.0.1:" + std::to_string(endpoint.port) + "/42");
  CrashEvent event;
  event.release = "qm2-desktop@1.0.0";
  event.environment = "stable";
  event.user_id = "u-1";
  // This payload ends in a newline itself, so a reader that split the body at newlines instead of
  // using the lengths would get it wrong.
  event.attachments.push_back({"crash.dmp", "", "event.minidump", {'M', 'D', 'M', 'P', '\n'}});
  event.attachments.push_back({"desktop-app.log", "text/plain", "event.attachment", {'h', 'i'}});
  auto envelope = build_envelope(dsn, event, "0123456789abcdef0123456789abcdef",
                                 std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  ASSERT_TRUE(send_envelope(dsn, envelope, std::chrono::seconds(5)));
  ASSERT_EQ(endpoint.received.size(), 1u);
  EXPECT_NE(endpoint.received[0].first.find("sentry_key=pubkey"), std::string::npos);
  const std::string& body = endpoint.received[0].second;
  EXPECT_EQ(body, envelope);
  // Walk the items by their lengths.
  std::size_t pos = body.find('\n') + 1;
  auto header = nlohmann::json::parse(body.substr(0, pos - 1));
  EXPECT_EQ(header["event_id"], "0123456789abcdef0123456789abcdef");
  std::vector<nlohmann::json> items;
  std::vector<std::string> payloads;
  while (pos < body.size()) {
    auto eol = body.find('\n', pos);
    auto item = nlohmann::json::parse(body.substr(pos, eol - pos));
    std::size_t len = item["length"];
    payloads.push_back(body.substr(eol + 1, len));
    items.push_back(item);
    // Skips the header's newline, the payload and the newline after it. For "MDMP\n" len is 5, so
    // the next header starts 7 bytes after eol.
    pos = eol + 1 + len + 1;
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["type"], "event");
  auto ev = nlohmann::json::parse(payloads[0]);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["user"]["id"], "u-1");
  EXPECT_EQ(ev["release"], "qm2-desktop@1.0.0");
  EXPECT_EQ(items[1]["attachment_type"], "event.minidump");
  EXPECT_EQ(payloads[1], "MDMP\n");
  EXPECT_EQ(items[2]["filename"], "desktop-app.log");

  // With the listener gone, the same DSN and envelope that just succeeded must now give an error.
  endpoint.server.stop();
  EXPECT_FALSE(send_envelope(dsn, envelope, std::chrono::milliseconds(500)));
}

}  // namespace
