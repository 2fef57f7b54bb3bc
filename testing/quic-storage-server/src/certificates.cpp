/*
 * Makes a throwaway certificate authority and the certificates it signs by running an openssl
 * shell script, and starts a storage server that uses them. The paths are filled in before the
 * script runs, and the script writes files of the same names into that folder. serve_store then
 * points SSL_CERT_FILE at the new CA before it creates the server.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "quic_test_server/server.hpp"
#include "testing/temp_dir.hpp"

namespace quic_test_server {

const TestCertificates& TestCertificates::get() {
  // The static runs the lambda on the first call, and concurrent callers wait for it. If openssl
  // fails, the exception leaves the static unset and the next call tries again in the same folder.
  static const TestCertificates certs = [] {
    static testing_support::TempDir dir("quic-certs");
    TestCertificates c;
    c.dir = dir.path().string();
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    c.ca = p("ca.pem");
    c.server_chain = p("server.pem");
    c.server_key = p("server.key");
    c.wrong_name_chain = p("wrong.pem");
    c.wrong_name_key = p("wrong.key");
    c.self_signed = p("self.pem");
    c.self_signed_key = p("self.key");
    c.client_chain = p("client.pem");
    c.client_key = p("client.key");
    c.client_key_rsa = p("client-rsa.key");
    // With set -e a failing openssl call ends the script with a nonzero code, which becomes the
    // exception below. The names written here must match those given to p() above.
    const std::string script = R"(set -e
cd ")" + c.dir + R"("
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ec ca.key
openssl req -x509 -new -key ca.key -subj "/CN=Loopback Test CA" -days 2 -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
leaf() { # name key subject san usage
  ec "$2"
  openssl req -new -key "$2" -subj "/CN=$3" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$4" "$5" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
leaf server server.key localhost "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth
leaf wrong wrong.key elsewhere.invalid "DNS:elsewhere.invalid" serverAuth
leaf client client.key "test client" "DNS:client.invalid" clientAuth
ec self.key
openssl req -x509 -new -key self.key -subj "/CN=localhost" -days 2 -out self.pem \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" 2>/dev/null
openssl genrsa -traditional -out client-rsa.key 2048 2>/dev/null
)";
    std::filesystem::path sh = dir.path() / "make.sh";
    std::ofstream(sh) << script;
    if (std::system(("/bin/sh " + sh.string()).c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificates");
    return c;
  }();
  return certs;
}

std::unique_ptr<QuicTestServer> serve_store(std::shared_ptr<storage_fakes::MemoryStore> store) {
  const TestCertificates& certs = TestCertificates::get();
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  ServerOptions options;
  options.certificate = certs.server_chain;
  options.private_key = certs.server_key;
  options.store = std::move(store);
  // Makes the server refuse a put whose size or hash does not match, instead of storing it.
  options.check_puts = true;
  return std::make_unique<QuicTestServer>(options);
}

}  // namespace quic_test_server
