/*
 * Checks how webhook addresses and form bodies are built and how post_webhook reports its outcome,
 * using a local HookServer and bare sockets. Any HTTP reply, even a 400 or 500, comes back as a
 * value with its status; an error text means that no reply was obtained.
 */
#include "qm2-telemetry/webhook.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <testing/hook_server.hpp>

namespace qm2::telemetry {
namespace {

using testing_support::HookServer;

TEST(Webhook, AddressesAndReasonPhrases) {
  EXPECT_EQ(webhook_url("https://h.example///", "feedback"), "https://h.example/webhooks/feedback");
  EXPECT_EQ(webhook_url("https://h.example", "onboarding"),
            "https://h.example/webhooks/onboarding");
  EXPECT_EQ(webhook_url("", "feedback"), "/webhooks/feedback");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  // Without a scheme and host there is nothing to connect to, so this fails with a text instead of
  // a reply.
  EXPECT_EQ(post_webhook("/webhooks/feedback", "{}", "application/json").error(),
            "relative URL without a base");
}

TEST(Webhook, JsonAndMultipartBodiesArriveAsSent) {
  HookServer server(204);
  auto json = post_webhook(server.url("/webhooks/onboarding"), R"({"a":1})", "application/json");
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->status, 204);
  EXPECT_EQ(server.last().body, R"({"a":1})");
  EXPECT_EQ(server.last().get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(server.last().path, "/webhooks/onboarding");

  // The length 8 is needed because the data starts with a NUL, where a plain C string would end.
  // The line break followed by "--" resembles the start of a part boundary and must still arrive
  // as content.
  std::string binary("\x00\x01\r\n--x\xff", 8);
  // The type names the boundary used in the body, so the two have to be sent together.
  auto [body, type] = multipart_form({{"email", " a@b ", {}, {}},
                                      {"subject", "s", {}, {}},
                                      {"logs", binary, "logs.zip", "application/zip"}});
  auto sent = post_webhook(server.url(), body, type);
  ASSERT_TRUE(sent) << sent.error();
  auto req = server.last();
  ASSERT_TRUE(req.has_file("email"));
  EXPECT_EQ(req.get_file_value("email").content, " a@b ");
  EXPECT_EQ(req.get_file_value("email").filename, "");
  EXPECT_EQ(req.get_file_value("logs").content, binary);
  EXPECT_EQ(req.get_file_value("logs").filename, "logs.zip");
  EXPECT_EQ(req.get_file_value("logs").content_type, "application/zip");
  // Parts keep the order in which they were given.
  EXPECT_LT(body.find("name=\"email\""), body.find("name=\"subject\""));
}

TEST(Webhook, ARejectionIsReadOnlyUpToTheLimit) {
  HookServer small(500, "broken");
  auto reply = post_webhook(small.url(), "x", "text/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "broken");
  HookServer huge(400, std::string(1 << 20, 'z'));
  WebhookOptions options;
  // The reply is 1 << 20 = 1048576 bytes long. Reaching the limit is no error: the status is kept
  // and the body is cut to its first 1000 bytes.
  options.reply_limit = 1000;
  auto capped = post_webhook(huge.url(), "x", "text/plain", options);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->status, 400);
  EXPECT_EQ(capped->body, std::string(1000, 'z'));
  HookServer ok(200, std::string(1 << 20, 'o'));
  auto accepted = post_webhook(ok.url(), "x", "text/plain");
  ASSERT_TRUE(accepted);
  // The body of an accepted request is not handed back at all.
  EXPECT_TRUE(accepted->body.empty());
}

TEST(Webhook, AClosedPortAndASilentServer) {
  // A port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(probe);
  auto refused = post_webhook("http://127.0.0.1:" + std::to_string(port) + "/w", "x", "text/plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection");

  // Accepts and never answers: the deadline of the (manual) clock stops the request.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // addr still holds the first port from getsockname; 0 asks for a new one.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(silent, 4);
  len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // The system completes connections for a listening socket without an accept call, so the client
  // connects and then waits for a reply. The 120 s pass on this clock only.
  facilities::runtime::ManualClock clock;
  WebhookOptions options;
  options.clock = &clock;
  auto stopped = post_webhook("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/w",
                              "x", "text/plain", options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "timed out after 120 s");
  EXPECT_EQ(clock.total_slept(), std::chrono::seconds(120));
  ::close(silent);
}

}  // namespace
}  // namespace qm2::telemetry
