#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace facilities::crash {

// A crash-report service address: "{scheme}://{public key}@{host}[:{port}]/{project id}".
struct Dsn {
  std::string scheme;  // http or https
  std::string public_key;
  std::string host;
  std::uint16_t port = 0;
  std::string project_id;
  std::string text;  // as given
  // "{scheme}://{host}:{port}/api/{project}/envelope/"
  std::string envelope_url() const;
};

// Leading and trailing white space is ignored. The error is the reason the text is no DSN.
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

struct Attachment {
  std::string filename;
  std::string content_type;     // e.g. "text/plain"
  std::string attachment_type;  // "event.attachment" or "event.minidump"
  std::vector<std::uint8_t> bytes;
};

struct CrashEvent {
  std::string level = "fatal";
  std::string release;
  std::string environment;
  std::optional<std::string> user_id;
  std::map<std::string, std::string> tags;
  std::optional<std::string> message;
  std::vector<Attachment> attachments;
};

// The envelope: a header line, then an "event" item and one "attachment" item per attachment,
// each item a header line with its length followed by its bytes and a newline.
std::string build_envelope(const Dsn& dsn, const CrashEvent& event, const std::string& event_id,
                           std::chrono::system_clock::time_point now);

// Posts the envelope within `limit`, using HTTP_PROXY/HTTPS_PROXY (or the lower-case forms)
// when set. The error tells what failed (connection, status).
std::expected<void, std::string> send_envelope(const Dsn& dsn, const std::string& envelope,
                                               std::chrono::milliseconds limit);

}  // namespace facilities::crash
