#pragma once

// The cloud service's web hooks: one POST per call, a new client each time, bounded in time
// and in what is read back.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/clock.hpp"

namespace qm2::telemetry {

struct WebhookOptions {
  std::chrono::seconds connect_timeout{10};
  // The whole request, from connecting to the last byte read: the request is stopped then.
  std::chrono::seconds deadline{120};
  facilities::runtime::SleepClock* clock = nullptr;  // the system clock when null
  // At most this much of a rejected answer's body is read; the rest is never taken in.
  std::size_t reply_limit = 64 * 1024;
};

struct WebhookReply {
  int status = 0;
  // Empty for a 2xx answer (its body is not read); else the body's first bytes.
  std::string body;
};

// One part of a multipart/form-data body: a text (no file name, no type) or a file.
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// `base` without its trailing "/"s, then "/webhooks/" and `hook`.
std::string webhook_url(std::string_view base, std::string_view hook);
// "404 Not Found"; a code without a standard reason phrase gives "<unknown status code>".
std::string http_status_text(int status);

// RFC 7578 body for the parts in order, with a boundary that none of them holds; returns the
// body and its Content-Type value.
std::pair<std::string, std::string> multipart_form(const std::vector<FormPart>& parts);

// POSTs `body` as `content_type` to `url` ("http://" or "https://", host, optional port and
// path). The error is the client's display text ("relative URL without a base",
// "Connection", "timed out after 120 s", ...). Blocking; thread-safe.
std::expected<WebhookReply, std::string> post_webhook(const std::string& url, std::string body,
                                                      const std::string& content_type,
                                                      const WebhookOptions& options = {});

}  // namespace qm2::telemetry
