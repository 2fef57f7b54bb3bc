#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage_fakes/memory_store.hpp"
#include "vorn-transport/quic/command_header.hpp"
#include "vorn-transport/quic/connection.hpp"

namespace quic_test_server {

using vorn::io::IoBytes;
using vorn::transport::quic::CommandHeader;

// One command as the server received it.
struct ReceivedCommand {
  std::uint64_t connection = 0;  // the server's number of the connection, from 1
  std::int64_t stream = 0;
  CommandHeader header;
  std::vector<std::uint8_t> payload;
};

class ServerConn;

// What the server does with a command instead of answering it from the store.
struct Scripted {
  enum class Action {
    Answer,           // the store's answer
    Status,           // a failed response with `status`
    Raw,              // `raw` written as it is (may hold several responses, or a bad header)
    Silent,           // no answer at all
    ResetStream,      // the stream is reset
    StopSending,      // the server stops reading the stream (STOP_SENDING), no answer
    CloseConnection,  // the connection is closed with transport error `close_code`
    Drop,             // the connection is closed with an application error
  };
  Action action = Action::Answer;
  std::uint32_t status = 0;
  std::vector<std::uint8_t> raw;
  std::uint64_t close_code = 0;
  // Raw bytes are written in pieces of these sizes (the rest at the end), each flushed alone.
  std::vector<std::size_t> split;
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // or "::1"
  std::uint16_t port = 0;          // 0: any free port
  std::string certificate;         // PEM chain file
  std::string private_key;         // PEM key file
  std::string alpn = "vorn-storage/0.4";
  bool request_client_certificate = false;
  std::uint64_t max_streams_bidi = 8;
  // Close every connection after this many commands (an application close, no answer).
  std::optional<std::uint64_t> drop_after;
  // The store to serve (shared with another test server); none: one of its own.
  std::shared_ptr<storage_fakes::MemoryStore> store;
  // Refuse (status 3, nothing stored) a put whose fragment does not hash to its address or
  // whose payload is not its header's size, as a real server does.
  bool check_puts = false;
};

// A QUIC storage server on loopback. Sessions: selector 0 hands out ids from 1 and records
// the name and token; selector 1 ends one. Fragments live in an in-memory store per
// repository id; the mutable store is a map. Thread-safe to script and inspect.
class QuicTestServer {
 public:
  explicit QuicTestServer(ServerOptions options);
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "vorn://127.0.0.1:<port>" or "vorn://[::1]:<port>".
  std::string url() const;

  // Decides per command; return nothing to answer from the store.
  void set_script(std::function<std::optional<Scripted>(const ReceivedCommand&)> script);
  std::vector<ReceivedCommand> received() const;
  std::size_t connections_accepted() const { return accepted_.load(); }
  std::size_t handshakes_completed() const { return handshakes_.load(); }
  // The ALPN lists the clients offered, one per hello.
  std::vector<std::vector<std::string>> offered_alpn() const;
  // Whether each completed handshake came with a client certificate.
  std::vector<bool> client_certificates() const;
  // The application close reasons clients sent, in order.
  std::vector<std::string> close_reasons() const;
  // Session starts: (name, token) as received.
  std::vector<std::pair<std::string, std::string>> sessions() const;
  std::uint64_t ended_sessions() const { return ended_sessions_.load(); }
  // The most streams one connection had open at once.
  std::size_t max_streams_seen() const { return max_streams_seen_.load(); }
  std::map<std::int64_t, std::uint64_t> commands_per_stream(std::uint64_t connection) const;

  storage_fakes::MemoryStore& store() { return *store_; }
  // Closes every live connection with transport error `code` (0x0100 + alert for a TLS one).
  void close_all(std::uint64_t code);

  struct Impl;

 private:
  friend struct Impl;
  friend class ServerConn;
  ServerOptions options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<storage_fakes::MemoryStore> store_;
  std::atomic<std::size_t> accepted_{0}, handshakes_{0}, max_streams_seen_{0};
  std::atomic<std::uint64_t> ended_sessions_{0};
};

// Certificates made with openssl for one test run, in a folder of their own.
struct TestCertificates {
  std::string dir;
  std::string ca;            // the CA certificate
  std::string server_chain;  // DNS:localhost, IP:127.0.0.1, IP:::1, signed by the CA
  std::string server_key;
  std::string wrong_name_chain;  // DNS:elsewhere.invalid only, signed by the CA
  std::string wrong_name_key;
  std::string self_signed;  // DNS:localhost, IP:127.0.0.1, signed by itself
  std::string self_signed_key;
  std::string client_chain;    // a client certificate signed by the CA
  std::string client_key;      // PKCS #8
  std::string client_key_rsa;  // the same kind of key in PKCS #1 form, of another key
  // Makes them (once per process) in a temporary folder.
  static const TestCertificates& get();
};

// A server of `store` (a loopback remote's shared store) on the test certificates that the
// production clients trust: SSL_CERT_FILE names their CA from here on (the caller unsets it when
// done). Puts are checked as a real server checks them.
std::unique_ptr<QuicTestServer> serve_store(std::shared_ptr<storage_fakes::MemoryStore> store);

}  // namespace quic_test_server
