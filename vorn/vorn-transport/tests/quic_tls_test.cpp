#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quic_test_server/server.hpp"
#include "support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-transport/quic/connect.hpp"
#include "vorn-transport/tls.hpp"

namespace vorn::transport {
namespace {

using quic_test_server::QuicTestServer;
using quic_test_server::TestCertificates;

const TestCertificates& certs() { return TestCertificates::get(); }

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The display text: the context message, then the error it wraps.
std::string describe(const TransportError& e) { return e.to_string(); }

TrustSources empty_trust(const testing_support::TempDir& dir) {
  TrustSources t;
  t.builtin_bundle = dir.write("empty.pem", "").string();
  t.cert_file = t.builtin_bundle;
  return t;
}

TEST(PemFiles, CertificatesAndKeys) {
  testing_support::TempDir dir("pem");
  const std::string ca = file_text(certs().ca);
  const std::string pkcs8 = file_text(certs().client_key);
  const std::string pkcs1 = file_text(certs().client_key_rsa);
  struct Case {
    const char* name;
    std::string content;
    std::string certificates;  // count or error text
    std::string key;           // format or error text
  };
  const Case cases[] = {
      {"a certificate then a PKCS #8 key", ca + pkcs8, "1", "pkcs8"},
      {"only certificates", ca + ca, "2", "no private keys found"},
      {"only a key", pkcs8, "0", "pkcs8"},
      {"an RSA key", "text before\n" + pkcs1, "0", "pkcs1"},
      {"an EC key", "-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n", "0",
       "sec1"},
      {"an empty file", "", "0", "no private keys found"},
      {"a section without its end", "-----BEGIN CERTIFICATE-----\nAAAA\n",
       "invalid certificate: section CERTIFICATE has no END line",
       "malformed private key: section CERTIFICATE has no END line"},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n#!#!\n-----END CERTIFICATE-----\n" + pkcs8,
       "invalid certificate: invalid base64 in section CERTIFICATE",
       "malformed private key: invalid base64 in section CERTIFICATE"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("f.pem", c.content).string();
    auto got = load_certificates(path);
    EXPECT_EQ(got ? std::to_string(got->size()) : got.error().to_string(), c.certificates)
        << c.name;
    auto key = load_private_key(path);
    std::string k = key ? (key->format == PrivateKey::Format::Pkcs1   ? "pkcs1"
                           : key->format == PrivateKey::Format::Pkcs8 ? "pkcs8"
                                                                      : "sec1")
                        : key.error().to_string();
    EXPECT_EQ(k, c.key) << c.name;
  }
  auto missing = load_certificates((dir / "absent.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().to_string().starts_with("failed to read certificate file: No such file"))
      << missing.error().to_string();
  auto missing_key = load_private_key((dir / "absent.pem").string());
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(missing_key.error().to_string().starts_with("malformed private key: No such file"));
}

TEST(ClientCrypto, BuildFailuresNameTheFile) {
  testing_support::TempDir dir("crypto");
  const std::string absent = (dir / "absent.pem").string();
  const std::string only_certs = certs().ca;
  struct Case {
    const char* name;
    TlsOptions options;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"CA file missing",
       {absent, std::nullopt},
       "loading CA certificate from " + absent + ": failed to read certificate file: "},
      {"client chain missing",
       {std::nullopt, ClientIdentity{absent, certs().client_key}},
       "loading client certificate from " + absent + ": failed to read certificate file: "},
      {"key missing",
       {std::nullopt, ClientIdentity{certs().client_chain, absent}},
       "loading private key from " + absent + ": malformed private key: "},
      {"key file without a key",
       {std::nullopt, ClientIdentity{certs().client_chain, only_certs}},
       "loading private key from " + only_certs + ": no private keys found"},
      {"key of another certificate",
       {std::nullopt, ClientIdentity{certs().client_chain, certs().client_key_rsa}},
       "building client auth certificate chain: The certificate and the given key do not match"},
  };
  for (const auto& c : cases) {
    auto got = build_client_crypto(c.options, quic::kStorageAlpn, empty_trust(dir));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(describe(got.error()).starts_with(c.want_prefix))
        << c.name << ": " << describe(got.error());
  }
  // A CA file holding only a key adds no root and is no error.
  TlsOptions key_only{certs().client_key, std::nullopt};
  auto built = build_client_crypto(key_only, quic::kStorageAlpn, empty_trust(dir));
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->trust_anchor_count(), 0u);
}

TEST(ClientCrypto, EmptySystemStoreIsLoggedAndTheOtherRootsStay) {
  testing_support::TempDir dir("store");
  test::LogCapture logs;
  TrustSources t = empty_trust(dir);
  t.builtin_bundle = certs().ca;  // a built-in set that holds the test CA
  auto built = build_client_crypto({}, quic::kStorageAlpn, t);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->trust_anchor_count(), 1u);
  EXPECT_EQ(
      logs.count_prefix("no certificates were loaded from the operating system's trust store"), 1u);

  // And a server chaining to the built-in anchor is accepted.
  quic_test_server::ServerOptions o;
  o.certificate = certs().server_chain;
  o.private_key = certs().server_key;
  QuicTestServer server(o);
  quic::ConnectSeams seams;
  seams.trust = t;
  auto conn =
      quic::quic_connect({}, {}, {server.url(), std::nullopt, 41337}, quic::kStorageAlpn, seams);
  EXPECT_TRUE(conn) << describe(conn.error());
}

TEST(ClientCrypto, SystemStoreFromTheEnvironmentVariables) {
  testing_support::TempDir dir("env");
  TrustSources from_dir;
  from_dir.builtin_bundle = dir.write("empty.pem", "").string();
  std::filesystem::create_directories(dir / "certs");
  std::filesystem::copy_file(certs().ca, dir / "certs" / "ca.pem");
  from_dir.cert_dir = (dir / "certs").string();
  auto built = build_client_crypto({}, quic::kStorageAlpn, from_dir);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->trust_anchor_count(), 1u);
}

TEST(ClientCrypto, ClientCertificateReachesTheServer) {
  testing_support::TempDir dir("client");
  for (bool present : {false, true}) {
    quic_test_server::ServerOptions o;
    o.certificate = certs().server_chain;
    o.private_key = certs().server_key;
    o.request_client_certificate = true;
    QuicTestServer server(o);
    TlsOptions tls;
    tls.ca_certificate = certs().ca;
    if (present) tls.client_identity = ClientIdentity{certs().client_chain, certs().client_key};
    quic::ConnectSeams seams;
    seams.trust = empty_trust(dir);
    auto conn =
        quic::quic_connect({}, tls, {server.url(), std::nullopt, 41337}, quic::kStorageAlpn, seams);
    ASSERT_TRUE(conn) << describe(conn.error());
    // The server learns of the certificate when its handshake completes, a moment later.
    for (int i = 0; i < 500 && server.client_certificates().empty(); ++i) usleep(2000);
    ASSERT_EQ(server.client_certificates().size(), 1u);
    EXPECT_EQ(server.client_certificates()[0], present);
  }
}

}  // namespace
}  // namespace vorn::transport
