/*
 * Reads PEM files and builds the GnuTLS credentials and sessions for QUIC clients. Trust anchors
 * come from the built-in bundle, the system store and an optional CA file, and a client
 * certificate with its key may be added. All of it goes into one credentials object, which is
 * built once and then used by each new session. That object frees the credentials in its
 * destructor, so it must outlive the sessions made from it.
 */
#include "vorn-transport/tls.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "facilities/text/base64.hpp"
#include "transport_log.hpp"

namespace vorn::transport {

namespace {

constexpr std::string_view kClientTarget = "vorn_transport::quic::client";

struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Reads a PEM file section by section through an 8 KiB buffer.
class PemReader {
 public:
  explicit PemReader(int fd) : fd_(fd) {}
  ~PemReader() {
    // The reader owns the descriptor it was given, so callers must not close it themselves.
    if (fd_ >= 0) ::close(fd_);
  }
  // The next section, nothing at the end of the file, or the reader's error text.
  std::expected<std::optional<PemSection>, std::string> next() {
    std::string line;
    // Lines outside a section, such as notes above a certificate, are skipped.
    for (;;) {
      auto got = read_line(line);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::optional<PemSection>{};
      std::string_view l = trim(line);
      if (!l.starts_with("-----BEGIN ") || !l.ends_with("-----")) continue;
      PemSection section;
      // The opening text takes 11 characters and the closing dashes 5, hence 16. "-----BEGIN
      // CERTIFICATE-----" has 27, which leaves the 11 of "CERTIFICATE".
      section.label = std::string(l.substr(11, l.size() - 16));
      std::string body;
      for (;;) {
        auto more = read_line(line);
        if (!more) return std::unexpected(more.error());
        // The end of the file inside a section is an error, while between sections it is a normal
        // end. A truncated file is thus not mistaken for a shorter one.
        if (!*more) return std::unexpected("section " + section.label + " has no END line");
        std::string_view b = trim(line);
        if (b.starts_with("-----END ")) {
          if (b != "-----END " + section.label + "-----")
            return std::unexpected("section " + section.label + " ends with a different label");
          break;
        }
        body.append(b);
      }
      auto der = facilities::text::base64_decode(body);
      if (!der) return std::unexpected("invalid base64 in section " + section.label);
      section.der = std::move(*der);
      return std::optional<PemSection>(std::move(section));
    }
  }

 private:
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  }
  // Returns true with a line, without its newline, and false at the end of the file. An empty line
  // is true with empty text, and a last line without a newline still counts. A line may span
  // several buffer refills.
  std::expected<bool, std::string> read_line(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return !line.empty();
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          // A signal interrupted the read before any data arrived, so it is tried again.
          if (errno == EINTR) continue;
          return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) {
          eof_ = true;
          return !line.empty();
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      char c = buf_[pos_++];
      if (c == '\n') return true;
      line.push_back(c);
    }
  }
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// The caller owns the descriptor. Close-on-exec keeps it from leaking into programs the process
// starts.
std::expected<int, std::string> open_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(std::string(std::strerror(errno)) + " (os error " +
                           std::to_string(errno) + ")");
  return fd;
}

// Borrows the bytes without a copy, so the vector must outlive the result. The cast is there
// because the GnuTLS struct has no const pointer.
gnutls_datum_t datum_of(const std::vector<std::uint8_t>& der) {
  return gnutls_datum_t{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
}

// Only a bare address matches; an IPv6 address in brackets or an address with a port counts as a
// name.
bool is_ip_literal(const std::string& name) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

}  // namespace

// An unset variable leaves its field empty. Setting either one makes build_client_crypto read it
// in place of the bundle as the system store.
TrustSources TrustSources::from_environment() {
  TrustSources t;
  if (const char* f = std::getenv("SSL_CERT_FILE")) t.cert_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) t.cert_dir = d;
  return t;
}

// Sections with other labels are ignored, so a file without certificates gives an empty list. One
// malformed section fails the whole file, including the certificates read before it.
std::expected<std::vector<std::vector<std::uint8_t>>, TransportError> load_certificates(
    const std::string& path) {
  auto fd = open_file(path);
  if (!fd)
    return std::unexpected(
        TransportError::from_string("failed to read certificate file: " + fd.error()));
  PemReader reader(*fd);
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    auto section = reader.next();
    if (!section)
      return std::unexpected(
          TransportError::from_string("invalid certificate: " + section.error()));
    if (!*section) return out;
    if ((*section)->label == "CERTIFICATE") out.push_back(std::move((*section)->der));
  }
}

// The first section with a known key label wins, and nothing after it is read. Others are passed
// over: a file holding only an "ENCRYPTED PRIVATE KEY" ends in "no private keys found".
std::expected<PrivateKey, TransportError> load_private_key(const std::string& path) {
  auto fd = open_file(path);
  if (!fd)
    return std::unexpected(TransportError::from_string("malformed private key: " + fd.error()));
  PemReader reader(*fd);
  for (;;) {
    auto section = reader.next();
    if (!section)
      return std::unexpected(
          TransportError::from_string("malformed private key: " + section.error()));
    if (!*section) return std::unexpected(TransportError::from_message("no private keys found"));
    const std::string& label = (*section)->label;
    PrivateKey key;
    if (label == "RSA PRIVATE KEY")
      key.format = PrivateKey::Format::Pkcs1;
    else if (label == "PRIVATE KEY")
      key.format = PrivateKey::Format::Pkcs8;
    else if (label == "EC PRIVATE KEY")
      key.format = PrivateKey::Format::Sec1;
    else
      continue;
    key.der = std::move((*section)->der);
    return key;
  }
}

ClientCrypto::~ClientCrypto() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// The caller owns the session and must deinitialize it. GnuTLS keeps the pointer to the host name
// for the handshake's certificate check, so server_name must stay alive and unchanged as long as
// the session.
std::expected<gnutls_session_t, std::string> ClientCrypto::new_session(
    const std::string& server_name) const {
  gnutls_session_t session = nullptr;
  // QUIC does not use the TLS message that ends early data, so it is switched off while early data
  // itself is enabled.
  int rv =
      gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::unexpected(std::string(gnutls_strerror(rv)));
  auto fail = [&](int code) -> std::expected<gnutls_session_t, std::string> {
    gnutls_deinit(session);
    return std::unexpected(std::string(gnutls_strerror(code)));
  };
  const std::string priority(kQuicTlsPriority);
  if ((rv = gnutls_priority_set_direct(session, priority.c_str(), nullptr)) != 0) return fail(rv);
  // Connects the session to ngtcp2, which carries the handshake over QUIC. A failure here brings
  // no GnuTLS code, so a general one is reported.
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
    return fail(GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) != 0)
    return fail(rv);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                       static_cast<unsigned>(alpn_.size())};
  // Mandatory means the handshake is aborted when no matching protocol is found.
  if ((rv = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0)
    return fail(rv);
  // The server name extension carries DNS names only, so an IP address or an empty name is not
  // sent.
  if (!is_ip_literal(server_name) && !server_name.empty()) {
    if ((rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(),
                                     server_name.size())) != 0)
      return fail(rv);
  }
  // GnuTLS matches a textual IP address against the certificate's IP SANs.
  gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  return session;
}

// Unreadable files in the first two steps are tolerated, whereas those named in the options stop
// the build with an error.
std::expected<std::shared_ptr<const ClientCrypto>, TransportError> build_client_crypto(
    const TlsOptions& options, std::string_view alpn, const TrustSources& trust) {
  std::shared_ptr<ClientCrypto> crypto(new ClientCrypto());
  crypto->alpn_ = std::string(alpn);
  // The credentials belong to the object from here on, so its destructor frees them on each early
  // return below.
  if (int rv = gnutls_certificate_allocate_credentials(&crypto->credentials_); rv != 0)
    return std::unexpected(TransportError::from_string(
        std::string("configuring QUIC client crypto: ") + gnutls_strerror(rv)));
  auto add_anchors = [&](const std::vector<std::vector<std::uint8_t>>& certs) {
    for (const auto& der : certs) {
      gnutls_datum_t d = datum_of(der);
      // GnuTLS returns the number of certificates it accepted or a negative code. A refused one is
      // skipped and not counted.
      if (gnutls_certificate_set_x509_trust_mem(crypto->credentials_, &d, GNUTLS_X509_FMT_DER) > 0)
        ++crypto->anchors_;
    }
  };

  // 1. The built-in web roots.
  if (auto builtin = load_certificates(trust.builtin_bundle)) add_anchors(*builtin);

  // 2. The system store.
  std::vector<std::vector<std::uint8_t>> system;
  std::vector<std::string> errors;
  auto read_into = [&](const std::string& path) {
    auto certs = load_certificates(path);
    if (!certs) {
      errors.push_back(certs.error().to_string() + " (" + path + ")");
      return;
    }
    for (auto& c : *certs) system.push_back(std::move(c));
  };
  // File and directory are both read when both are set. With neither, the bundle serves as the
  // system store too.
  if (trust.cert_file || trust.cert_dir) {
    if (trust.cert_file) read_into(*trust.cert_file);
    if (trust.cert_dir) {
      if (DIR* dir = ::opendir(trust.cert_dir->c_str())) {
        while (dirent* e = ::readdir(dir)) {
          std::string p = *trust.cert_dir + "/" + e->d_name;
          struct stat st {};
          // Names starting with a dot are skipped, which covers the directory's own two entries.
          // stat follows links, so a link to a certificate file is read as well.
          if (e->d_name[0] != '.' && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            read_into(p);
        }
        ::closedir(dir);
      } else {
        errors.push_back(std::string("failed to read directory ") + *trust.cert_dir + ": " +
                         std::strerror(errno));
      }
    }
  } else {
    read_into(trust.builtin_bundle);
  }
  // The collected errors are logged only if no source gave a certificate; one good file is enough
  // to drop the others' errors.
  if (system.empty()) {
    log_at(vorn::base::kLogError, kClientTarget, [&] {
      std::string text =
          "no certificates were loaded from the operating system's trust store, "
          "continuing with the built-in web roots: [";
      // Two errors A and B come out as ["A", "B"].
      for (std::size_t i = 0; i < errors.size(); ++i)
        text += (i ? ", \"" : "\"") + errors[i] + "\"";
      return text + "]";
    });
  }
  add_anchors(system);

  // 3. The CA file.
  if (options.ca_certificate) {
    auto ca = load_certificates(*options.ca_certificate);
    if (!ca)
      return std::unexpected(TransportError::with_context(
          std::move(ca.error()), "loading CA certificate from " + *options.ca_certificate));
    add_anchors(*ca);
  }

  // 4. The client's own certificate.
  if (options.client_identity) {
    const auto& id = *options.client_identity;
    auto chain = load_certificates(id.certificate);
    if (!chain)
      return std::unexpected(TransportError::with_context(
          std::move(chain.error()), "loading client certificate from " + id.certificate));
    // The CA file's certificates go after the client's own, because GnuTLS expects the certificate
    // that matches the key first. One client certificate and two from the CA file make a chain of
    // three.
    if (options.ca_certificate) {
      auto extra = load_certificates(*options.ca_certificate);
      if (!extra)
        return std::unexpected(TransportError::with_context(
            std::move(extra.error()), "loading certificate chain from " + *options.ca_certificate));
      for (auto& c : *extra) chain->push_back(std::move(c));
    }
    auto key = load_private_key(id.private_key);
    if (!key)
      return std::unexpected(TransportError::with_context(
          std::move(key.error()), "loading private key from " + id.private_key));
    auto refused = [](std::string what) {
      return std::unexpected(TransportError::with_context(
          TransportError::from_string(std::move(what)), "building client auth certificate chain"));
    };
    if (chain->empty()) return refused("no certificate in the client chain");
    // Starts out as nulls so that release() can skip the entries not yet reached when an import
    // fails halfway.
    std::vector<gnutls_x509_crt_t> crts(chain->size(), nullptr);
    gnutls_x509_privkey_t pkey = nullptr;
    auto release = [&] {
      for (auto c : crts)
        if (c) gnutls_x509_crt_deinit(c);
      if (pkey) gnutls_x509_privkey_deinit(pkey);
    };
    for (std::size_t i = 0; i < chain->size(); ++i) {
      gnutls_x509_crt_init(&crts[i]);
      gnutls_datum_t d = datum_of((*chain)[i]);
      if (int rv = gnutls_x509_crt_import(crts[i], &d, GNUTLS_X509_FMT_DER); rv != 0) {
        release();
        return refused(gnutls_strerror(rv));
      }
    }
    gnutls_x509_privkey_init(&pkey);
    gnutls_datum_t kd = datum_of(key->der);
    // This import detects the key's encoding itself, so the stored format is not passed. The key
    // must be unencrypted, as no password is given.
    int rv =
        gnutls_x509_privkey_import2(pkey, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv == 0)
      rv = gnutls_certificate_set_x509_key(crypto->credentials_, crts.data(),
                                           static_cast<int>(crts.size()), pkey);
    // GnuTLS lets the handles be freed once they are set on the credentials. A failed key import
    // also reaches this line, so one call covers both outcomes.
    release();
    // Only negative values are errors.
    if (rv < 0) return refused(gnutls_strerror(rv));
  }
  return std::shared_ptr<const ClientCrypto>(std::move(crypto));
}

}  // namespace vorn::transport
