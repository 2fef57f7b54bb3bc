#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-transport/transport_error.hpp"

typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;
typedef struct gnutls_session_int* gnutls_session_t;

namespace vorn::transport {

// The certificate a client presents: PEM files of its chain (own certificate first) and of
// the private key of its own certificate.
struct ClientIdentity {
  std::string certificate;
  std::string private_key;
};

// The TLS options of one connect.
struct TlsOptions {
  std::optional<std::string> ca_certificate;  // PEM file of extra trust roots
  std::optional<ClientIdentity> client_identity;
};

// Where the trust roots come from. The built-in set is Debian's CA bundle; the operating
// system's store is SSL_CERT_FILE / SSL_CERT_DIR when set, else that same bundle.
struct TrustSources {
  std::string builtin_bundle = "/etc/ssl/certs/ca-certificates.crt";
  // Read from the environment when absent.
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
  static TrustSources from_environment();
};

struct PrivateKey {
  enum class Format { Pkcs1, Pkcs8, Sec1 };
  std::vector<std::uint8_t> der;
  Format format = Format::Pkcs8;
};

// The DER bytes of every "CERTIFICATE" section of a PEM file, in file order (other sections
// skipped; none is not an error). Errors: "failed to read certificate file: <io error>",
// "invalid certificate: <pem error>".
std::expected<std::vector<std::vector<std::uint8_t>>, TransportError> load_certificates(
    const std::string& path);

// The first RSA (PKCS #1), PKCS #8 or EC (SEC 1) private key of a PEM file. Errors:
// "no private keys found", "malformed private key: <error>".
std::expected<PrivateKey, TransportError> load_private_key(const std::string& path);

// A TLS 1.3 client configuration for QUIC: trust roots, optional client certificate, the one
// ALPN entry. Immutable once built; shared by every attempt of one connect.
class ClientCrypto {
 public:
  ~ClientCrypto();
  ClientCrypto(const ClientCrypto&) = delete;
  ClientCrypto& operator=(const ClientCrypto&) = delete;

  const std::string& alpn() const { return alpn_; }
  std::size_t trust_anchor_count() const { return anchors_; }
  // A new client session for one attempt presenting `server_name`: SNI for a DNS name, the
  // chain verified against the roots and the name (an IP literal against the IP SANs).
  std::expected<gnutls_session_t, std::string> new_session(const std::string& server_name) const;

 private:
  friend std::expected<std::shared_ptr<const ClientCrypto>, TransportError> build_client_crypto(
      const TlsOptions&, std::string_view, const TrustSources&);
  ClientCrypto() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::string alpn_;
  std::size_t anchors_ = 0;
};

// The TLS priority of the storage client: TLS 1.3 only, AES-256-GCM, AES-128-GCM,
// CHACHA20-POLY1305 in that order, no middlebox compatibility mode.
inline constexpr std::string_view kQuicTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:"
    "+AES-128-GCM:+CHACHA20-POLY1305";

// Builds the client configuration: trust roots from the built-in set, the system store and
// the CA file (refused certificates skipped); the client identity when given; ALPN `alpn`.
// An empty system store is logged at error level and building goes on.
std::expected<std::shared_ptr<const ClientCrypto>, TransportError> build_client_crypto(
    const TlsOptions& options, std::string_view alpn,
    const TrustSources& trust = TrustSources::from_environment());

}  // namespace vorn::transport
