/*
 * Tests the updater against real signatures and a local HTTP server. Signer creates a key pair and
 * writes minisign files in the form verify_minisign reads, and ReleaseHost serves a manifest and a
 * package that the test can change between requests. The last test joins both and follows an
 * update from the manifest check to the replaced file.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <thread>

#include <facilities/text/base64.hpp>
#include <facilities/webview/updater.hpp>
#include <testing/temp_dir.hpp>

namespace {

using namespace facilities::webview;
using facilities::text::base64_encode;

// The result only borrows the string, so a temporary argument is usable just within the same full
// expression.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A minisign key pair made here, and signatures in its file format.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id[8];
  Signer() {
    // libsodium must be initialised before the key and random functions below are used.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    // The ID is random, so two signers are practically certain to differ and the key mismatch is
    // found before any signature check.
    randombytes_buf(key_id, sizeof key_id);
  }
  // Encoded twice: the key bytes form a base64 line inside the text file, then the whole file is
  // encoded again. verify_minisign undoes both layers.
  std::string public_key() const {
    std::vector<std::uint8_t> key{'E', 'd'};
    key.insert(key.end(), key_id, key_id + 8);
    key.insert(key.end(), pk, pk + sizeof pk);
    return base64_encode(
        as_bytes("untrusted comment: minisign public key\n" + base64_encode(key) + "\n"));
  }
  // Builds the four lines verify_minisign expects: untrusted comment, signature, trusted comment
  // and global signature. With prehash the digest is signed, otherwise the message itself.
  std::string sign(const std::string& message, bool prehash = true) const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehash) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), sk);
    }
    // The second tag byte has to agree with the branch taken above, because the verifier uses it
    // to choose between digest and raw message.
    std::vector<std::uint8_t> line{'E', prehash ? std::uint8_t('D') : std::uint8_t('d')};
    line.insert(line.end(), key_id, key_id + 8);
    line.insert(line.end(), sig, sig + sizeof sig);
    // Signed without the "trusted comment: " prefix, which is added only when the file text is put
    // together.
    std::string trusted = "timestamp:1700000000\tfile:quillmarrow";
    std::vector<unsigned char> global_in(sig, sig + sizeof sig);
    // Same order as in the verifier: signature bytes first, then the comment.
    global_in.insert(global_in.end(), trusted.begin(), trusted.end());
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, global_in.data(), global_in.size(), sk);
    std::string file = "untrusted comment: signature\n" + base64_encode(line) +
                       "\ntrusted comment: " + trusted + "\n" +
                       base64_encode(std::span<const std::uint8_t>(global, sizeof global)) + "\n";
    return base64_encode(as_bytes(file));
  }
};

TEST(UpdaterSignature, AcceptsOnlyTheKeysOwnUntamperedSignature) {
  Signer key, other;
  std::string package = "new program bytes";
  EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(package), as_bytes(package)));
  // Covers the variant that signs the raw message.
  EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(package, false), as_bytes(package)));
  // One extra byte in the message leaves the key ID matching, so the failure comes from the
  // signature check itself.
  EXPECT_EQ(verify_minisign(key.public_key(), key.sign(package), as_bytes(package + "x")).error(),
            "signature: does not match the file");
  EXPECT_EQ(verify_minisign(key.public_key(), other.sign(package), as_bytes(package)).error(),
            "signature: made with another key");
  EXPECT_FALSE(verify_minisign("not base64!", key.sign(package), as_bytes(package)));
  EXPECT_FALSE(verify_minisign(key.public_key(), "", as_bytes(package)));
}

TEST(UpdaterVersions, Ordering) {
  // Parts compare as numbers: 10 is above 9, although "10" sorts before "9" as text.
  EXPECT_EQ(compare_versions("1.2.10", "1.2.9"), 1);
  // The leading v is dropped and the missing third part counts as zero.
  EXPECT_EQ(compare_versions("v1.0.0", "1.0"), 0);
  // The suffix is cut off, so this compares 1.0.0 with 1.0.1.
  EXPECT_EQ(compare_versions("1.0.0-beta", "1.0.1"), -1);
  EXPECT_EQ(compare_versions("0.9.9", "1.0.0"), -1);
  EXPECT_FALSE(compare_versions("one", "1.0.0"));
  // The empty middle part makes the version invalid.
  EXPECT_FALSE(compare_versions("1..0", "1.0.0"));
}

// The handlers read manifest and package when a request arrives, so the test can publish something
// new without restarting the server. Change them only while no request is running.
struct ReleaseHost {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::string manifest;
  std::string package;
  ReleaseHost() {
    server.Get("/desktop/stable/linux-x86_64/latest.json",
               [this](const httplib::Request&, httplib::Response& res) {
                 res.set_content(manifest, "application/json");
               });
    server.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    // Binding before the thread starts means the port is known by the time the constructor
    // returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ReleaseHost() {
    // listen_after_bind returns only once the server stops, so joining first would wait forever.
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void publish(const std::string& version, const std::string& signature) {
    // The JSON is joined from plain strings, so the version and signature must need no escaping;
    // digits with dots and base64 text meet that.
    manifest = R"({"version":")" + version +
               R"(","notes":"n","platforms":{"linux-x86_64":{"url":")" + base() +
               R"(/pkg","signature":")" + signature + R"("}}})";
  }
};

// Walks one target file through an equal version, an older one, a swapped package, a good install
// and a signed downgrade.
TEST(Updater, InstallsOnlyANewerSignedPackageAndNeverHalfway) {
  Signer key;
  ReleaseHost host;
  testing_support::TempDir dir;
  auto target = dir.write("quillmarrow", "old program");
  UpdaterConfig config{host.base() + "/desktop/stable/{{target}}-{{arch}}/latest.json",
                       key.public_key(), "1.0.0", std::chrono::milliseconds(10000)};
  EXPECT_EQ(updater_endpoint_url(config), host.base() + "/desktop/stable/linux-x86_64/latest.json");

  host.package = "new program";
  host.publish("1.0.0", key.sign(host.package));
  auto same = check_for_update(config);
  ASSERT_TRUE(same) << same.error();
  // The outer expected holds a value and the inner optional is empty: no update is available,
  // which is not an error.
  EXPECT_FALSE(*same);
  host.publish("0.9.0", key.sign(host.package));
  // An older version in the manifest is also reported as no update.
  EXPECT_FALSE(*check_for_update(config));

  host.publish("1.1.0", key.sign(host.package));
  auto update = check_for_update(config);
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->version, "1.1.0");
  // The host swaps the package after signing: refused, the program stays as it was.
  host.package = "tampered program";
  EXPECT_FALSE(download_and_install(config, **update, target));
  EXPECT_EQ(dir.read("quillmarrow"), "old program");
  host.package = "new program";
  // The same entry now installs, because the served bytes match its signature again.
  ASSERT_TRUE(download_and_install(config, **update, target));
  EXPECT_EQ(dir.read("quillmarrow"), "new program");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".update"));

  // The signature is valid here; the version alone causes the refusal, before anything is
  // downloaded.
  UpdateManifestEntry downgrade{"0.1.0", host.base() + "/pkg", key.sign("new program"), ""};
  EXPECT_EQ(download_and_install(config, downgrade, target).error(),
            "updater: refusing a downgrade");
  EXPECT_FALSE(check_for_update({"", "", "1.0.0"}));
  // An empty object passes the JSON check, so the first complaint is the missing version.
  host.manifest = "{}";
  EXPECT_EQ(check_for_update(config).error(), "update manifest: no version");
}

}  // namespace
