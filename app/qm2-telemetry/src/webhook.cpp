/*
 * Builds web-hook addresses and multipart bodies and posts them with a limit on time and on the
 * reply read back. The blocking request runs on a detached thread, while the caller waits on a
 * clock for either its completion or the deadline. Both sides share one exchange object, so
 * whichever finishes last releases it. The caller reads the results only after the completion
 * token is cancelled; on a time-out it stops the client and leaves them alone.
 */
#include "qm2-telemetry/webhook.hpp"

#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "facilities/runtime/cancellation_token.hpp"

namespace qm2::telemetry {

namespace rt = facilities::runtime;

std::string webhook_url(std::string_view base, std::string_view hook) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/webhooks/" + std::string(hook);
}

std::string http_status_text(int status) {
  static const std::map<int, const char*> kReasons{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(status);
  return std::to_string(status) + " " +
         (it == kReasons.end() ? "<unknown status code>" : it->second);
}

std::pair<std::string, std::string> multipart_form(const std::vector<FormPart>& parts) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::string boundary;
  // Draws 32 random hex digits until the boundary occurs in no part's content. A boundary inside a
  // content would end that part early for the receiver.
  for (;;) {
    boundary = "qm2-";
    for (int i = 0; i < 32; ++i) boundary.push_back(kHex[rng() % 16]);
    bool clash = false;
    for (const auto& p : parts) clash = clash || p.content.find(boundary) != std::string::npos;
    if (!clash) break;
  }
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
    // The empty line separates the headers from the content and is needed even when a part has no
    // type. The break after the content belongs to the next delimiter.
    body += "\r\n" + p.content + "\r\n";
  }
  // The two extra dashes mark the end. Without any parts the body is this line alone.
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

std::expected<WebhookReply, std::string> post_webhook(const std::string& url, std::string body,
                                                      const std::string& content_type,
                                                      const WebhookOptions& options) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return std::unexpected(std::string("relative URL without a base"));
  const auto path_at = url.find('/', scheme_end + 3);
  const std::string base = url.substr(0, path_at);
  const std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);

  // Shared with the request's thread, which may outlive a call that gave up at its deadline.
  struct Exchange {
    explicit Exchange(const std::string& b) : client(b) {}
    httplib::Client client;
    httplib::Request request;
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    // Zero means that no answer has been seen yet. The plain fields around it belong to the
    // request's thread until the token is cancelled.
    std::atomic<int> status{0};
    std::string reply;
    bool too_long = false;
    rt::CancellationToken done;
  };
  auto ex = std::make_shared<Exchange>(base);
  if (!ex->client.is_valid()) return std::unexpected("invalid web-hook address: " + url);
  const auto connect = options.connect_timeout.count();
  ex->client.set_connection_timeout(connect);
  // These limit single reads and writes, so a slow trickle of data could go on past them. The loop
  // at the end enforces the total.
  ex->client.set_read_timeout(options.deadline.count());
  ex->client.set_write_timeout(options.deadline.count());
  ex->request.method = "POST";
  ex->request.path = path;
  ex->request.body = std::move(body);
  ex->request.set_header("Content-Type", content_type);
  const std::size_t limit = options.reply_limit;
  // The handlers are stored inside the exchange itself. Capturing the shared pointer there would
  // make it own itself and never be freed.
  Exchange* raw = ex.get();
  ex->request.response_handler = [raw](const httplib::Response& r) {
    raw->status.store(r.status);
    // A 2xx answer's body is not read.
    return r.status < 200 || r.status > 299;
  };
  // With a limit of 65536 and 65000 bytes held, a block of 1000 adds 536 and stops the transfer. A
  // block that fits exactly goes on, and the next non-empty one stops it.
  ex->request.content_receiver = [raw, limit](const char* data, size_t n, uint64_t, uint64_t) {
    const std::size_t room = limit - raw->reply.size();
    raw->reply.append(data, std::min(room, n));
    if (n > room) {
      raw->too_long = true;
      return false;
    }
    return true;
  };
  // The thread's copy of the pointer keeps the exchange alive after a time-out. Cancelling comes
  // last, once the response and error are final.
  std::thread([ex] {
    ex->client.send(ex->request, ex->response, ex->error);
    ex->done.cancel();
  }).detach();

  rt::SleepClock& clock = options.clock ? *options.clock : rt::system_clock();
  const auto deadline = clock.now() + options.deadline;
  // Loops because a sleep may end before its time; completion is checked before the deadline, so
  // an answer that arrived just in time still counts.
  while (!ex->done.is_cancelled()) {
    const auto now = clock.now();
    if (now >= deadline) {
      // Breaks off the blocked request so the thread can finish and release the exchange.
      ex->client.stop();
      return std::unexpected("timed out after " + std::to_string(options.deadline.count()) + " s");
    }
    (void)clock.sleep_for(deadline - now, ex->done);
  }
  // An answer without a body may end the exchange before the handler sees it.
  int status = ex->status.load();
  if (status == 0 && ex->error == httplib::Error::Success) status = ex->response.status;
  // A status outranks the error: refusing a 2xx body or cutting a long reply makes the client
  // report a cancelled request, yet both are proper answers.
  if (status > 0) {
    WebhookReply reply{status, {}};
    if (status < 200 || status > 299) reply.body = std::move(ex->reply);
    return reply;
  }
  return std::unexpected(httplib::to_string(ex->error));
}

}  // namespace qm2::telemetry
