/*
 * Turns a DSN text into its parts, builds the envelope text for one crash event and posts it over
 * HTTP or HTTPS. The steps are separate: parse_dsn fills a Dsn, build_envelope copies its text
 * into the header line and frames the event and the attachments, and send_envelope uses the same
 * Dsn for the target and the key. Nothing is kept between calls, and parsing and sending report
 * failure as an error string.
 */
#include "facilities/crash/envelope.hpp"

#include <httplib.h>

#include <cctype>
#include <cstdlib>

#include <facilities/json/lossy_dump.hpp>
#include <facilities/text/rfc3339.hpp>
#include <nlohmann/json.hpp>

namespace facilities::crash {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + ":" + std::to_string(port) + "/api/" + project_id + "/envelope/";
}

std::expected<Dsn, std::string> parse_dsn(std::string_view raw) {
  auto text = trim(raw);
  Dsn d;
  d.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected("missing scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return std::unexpected("unsupported scheme");
  auto rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::unexpected("missing public key");
  d.public_key = std::string(rest.substr(0, at));
  // A colon in the part before the '@' ends the key, so "abc:def" leaves "abc"; d.text still holds
  // the whole trimmed input.
  if (auto colon = d.public_key.find(':'); colon != std::string::npos) d.public_key.resize(colon);
  rest.remove_prefix(at + 1);
  // The project id follows the last slash, while host and port end at the first: "h:9000/x/42"
  // gives host "h", port 9000 and id "42".
  auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected("missing project id");
  auto hostport = rest.substr(0, rest.find('/'));
  d.project_id = std::string(rest.substr(slash + 1));
  if (d.project_id.empty()) return std::unexpected("missing project id");
  for (char c : d.project_id)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("invalid project id");
  auto colon = hostport.rfind(':');
  d.port = d.scheme == "https" ? 443 : 80;
  if (colon != std::string_view::npos) {
    unsigned long port = 0;
    for (char c : hostport.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("invalid port");
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits is refused before the sum can overflow;
      // 65536 fails at its last digit.
      if (port > 65535) return std::unexpected("invalid port");
    }
    d.port = static_cast<std::uint16_t>(port);
    hostport = hostport.substr(0, colon);
  }
  if (hostport.empty()) return std::unexpected("missing host");
  d.host = std::string(hostport);
  return d;
}

std::string build_envelope(const Dsn& dsn, const CrashEvent& event, const std::string& event_id,
                           std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  nlohmann::ordered_json header{{"event_id", event_id}, {"dsn", dsn.text}};
  nlohmann::ordered_json body{{"event_id", event_id},     {"timestamp", secs},
                              {"platform", "native"},     {"level", event.level},
                              {"release", event.release}, {"environment", event.environment}};
  if (event.user_id) body["user"] = {{"id", *event.user_id}};
  if (!event.tags.empty()) body["tags"] = event.tags;
  if (event.message) body["message"] = {{"formatted", *event.message}};
  std::string out = facilities::json::dump_lossy(header) + "\n";
  std::string payload = facilities::json::dump_lossy(body);
  // The length counts the payload's bytes without the newline that follows it, so the payload has
  // to be dumped before this line can be written.
  out += facilities::json::dump_lossy(
             nlohmann::ordered_json{{"type", "event"}, {"length", payload.size()}}) +
         "\n";
  out += payload + "\n";
  for (const auto& a : event.attachments) {
    nlohmann::ordered_json h{{"type", "attachment"},
                             {"length", a.bytes.size()},
                             {"filename", a.filename},
                             {"attachment_type", a.attachment_type}};
    if (!a.content_type.empty()) h["content_type"] = a.content_type;
    out += facilities::json::dump_lossy(h) + "\n";
    // The bytes go in unencoded and may hold newlines or zeros, so a reader must go by the length
    // above and not by line ends.
    out.append(a.bytes.begin(), a.bytes.end());
    out += "\n";
  }
  return out;
}

std::expected<void, std::string> send_envelope(const Dsn& dsn, const std::string& envelope,
                                               std::chrono::milliseconds limit) {
  std::string base = dsn.scheme + "://" + dsn.host + ":" + std::to_string(dsn.port);
  httplib::Client client(base);
  // httplib takes whole seconds and the remaining microseconds apart: 1500 ms becomes 1 and
  // 500000.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(limit).count() % 1000000;
  client.set_connection_timeout(secs, usecs);
  client.set_read_timeout(secs, usecs);
  client.set_write_timeout(secs, usecs);
  // A variable that is set but empty counts as unset, so the lower-case form still gets its turn.
  auto proxy_of = [](const char* upper, const char* lower) -> const char* {
    const char* v = std::getenv(upper);
    if (!v || !*v) v = std::getenv(lower);
    return v && *v ? v : nullptr;
  };
  // An https target tries its own variables first and falls back to the HTTP ones.
  const char* proxy = dsn.scheme == "https" ? proxy_of("HTTPS_PROXY", "https_proxy") : nullptr;
  if (!proxy) proxy = proxy_of("HTTP_PROXY", "http_proxy");
  if (proxy) {
    // The proxy's scheme and trailing slashes are cut off because set_proxy wants a bare host and
    // a port; "proxy:3128/" ends up as "proxy" and 3128.
    std::string p = proxy;
    auto s = p.find("://");
    if (s != std::string::npos) p = p.substr(s + 3);
    while (!p.empty() && p.back() == '/') p.pop_back();
    auto colon = p.rfind(':');
    if (colon != std::string::npos)
      client.set_proxy(p.substr(0, colon), std::atoi(p.c_str() + colon + 1));
  }
  httplib::Headers headers{
      {"X-Sentry-Auth",
       "Sentry sentry_version=7, sentry_client=qm2-desktop/1.0.0, sentry_key=" + dsn.public_key}};
  auto path = "/api/" + dsn.project_id + "/envelope/";
  auto res = client.Post(path, headers, envelope, "application/x-sentry-envelope");
  // A false result means that no HTTP response arrived. With a response, a status outside 200 to
  // 299 is an error, so a 302 counts as refused.
  if (!res) return std::unexpected("crash report not sent: " + httplib::to_string(res.error()));
  if (res->status < 200 || res->status >= 300)
    return std::unexpected("crash report refused with status " + std::to_string(res->status));
  return {};
}

}  // namespace facilities::crash
