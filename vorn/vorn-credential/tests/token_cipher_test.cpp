/*
 * Tests for the encryption of stored tokens with AES-GCM, whose text form is the base64 of a
 * 12-byte nonce, the ciphertext and a 16-byte tag. Python's cryptography package serves as the
 * second party: each side must read what the other wrote. The remaining tests alter a good text
 * one way at a time, or pass keys of the wrong length, and check which error results and that the
 * plaintext stays out of the logs.
 */
#include <gtest/gtest.h>

#include "facilities/process/run.hpp"
#include "facilities/text/base64.hpp"
#include "facilities/text/hex.hpp"
#include "support.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-credential/token_cipher.hpp"

namespace vorn::credential {
namespace {

namespace fp = facilities::process;
using testing_support::LogCapture;

// Gives a repeatable key whose bytes step by 7, so seed 3 starts 3, 10, 17. Different small seeds
// differ in every byte.
EncryptionKey test_key(std::uint8_t seed) {
  EncryptionKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

// python3-cryptography's AESGCM, the independent implementation our texts must agree with.
using test::python;

// Takes the key in hex and the token as arguments. AESGCM.encrypt appends the tag to the
// ciphertext, so putting the nonce in front completes the layout. Output goes through write, not
// print, because a trailing newline would make the text invalid.
constexpr const char* kPyEncrypt = R"(
import sys, os, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); nonce = os.urandom(12)
sys.stdout.write(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, sys.argv[2].encode(), None)).decode())
)";
// validate=True makes Python refuse characters outside the standard base64 alphabet, so our text
// has to be strict base64.
constexpr const char* kPyDecrypt = R"(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); blob = base64.b64decode(sys.argv[2], validate=True)
sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode())
)";

TEST(TokenCipher, TextsAgreeWithAnIndependentAesGcmBothWays) {
  const EncryptionKey key = test_key(3);
  const std::string hex = facilities::text::hex_encode(key);
  // A token of ordinary shape, one with multi-byte UTF-8 characters, and one much longer than a
  // cipher block.
  for (std::string token : {std::string("eyJhbGciOiJIUzI1NiJ9.e30.sig"), std::string("Grüße ✓"),
                            std::string(1000, 'x')}) {
    auto ours = encrypt_user_token(key, token);
    ASSERT_TRUE(ours);
    EXPECT_EQ(python(kPyDecrypt, {hex, *ours}), token);
    auto back = decrypt_user_token(key, python(kPyEncrypt, {hex, token}));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, token);
  }
}

TEST(TokenCipher, EmptyTokenAndFreshNonces) {
  const EncryptionKey key = test_key(9);
  auto empty = encrypt_user_token(key, "");
  ASSERT_TRUE(empty);
  // An empty token still carries nonce and tag: 12 + 16 = 28 bytes, which is 9 groups of three and
  // one byte over, so 10 groups of 4 characters, ending in "==".
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_TRUE(empty->ends_with("=="));
  EXPECT_EQ(decrypt_user_token(key, *empty).value(), "");
  auto a = encrypt_user_token(key, "same"), b = encrypt_user_token(key, "same");
  // Equal tokens under one key must give different texts, because each encryption draws its own
  // nonce. Reusing a nonce breaks AES-GCM.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt_user_token(key, *a).value(), "same");
  EXPECT_EQ(decrypt_user_token(key, *b).value(), "same");
}

TEST(TokenCipher, RefusedTextsAndKeys) {
  const EncryptionKey key = test_key(1);
  const std::string good = encrypt_user_token(key, "token-value").value();
  auto blob = facilities::text::base64_decode(good).value();
  auto text_of = [](std::vector<std::uint8_t> b) { return facilities::text::base64_encode(b); };
  // Works on a copy, so each row differs from the good blob in a single bit.
  auto flipped = [&](std::size_t at) {
    auto b = blob;
    b[at] ^= 0x01;
    return text_of(b);
  };
  std::string url_safe = good;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (url_safe == good) url_safe[0] = '-';  // make sure the URL-safe alphabet shows
  // The good text cannot serve here: 11 + 28 = 39 bytes divide by three and leave no padding to
  // remove.
  std::string unpadded = encrypt_user_token(key, "x").value();  // 29 bytes: one "="
  while (unpadded.ends_with("=")) unpadded.pop_back();
  // Offset 0 lies in the nonce, 14 in the ciphertext that starts at 12, and the last byte in the
  // tag. 27 bytes is one short of the smallest possible blob.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"nonce changed", flipped(0)},
      {"ciphertext changed", flipped(14)},
      {"tag changed", flipped(blob.size() - 1)},
      {"another key", encrypt_user_token(test_key(2), "token-value").value()},
      {"url-safe alphabet", url_safe},
      {"padding removed", unpadded},
      {"line break", good.substr(0, 8) + "\n" + good.substr(8)},
      {"12 bytes", text_of(std::vector<std::uint8_t>(12, 1))},
      {"27 bytes", text_of(std::vector<std::uint8_t>(27, 1))},
  };
  for (const auto& row : rows) {
    LogCapture logs;
    auto r = decrypt_user_token(key, row.text);
    ASSERT_FALSE(r) << row.name;
    // 28 is the length of the expected prefix; whatever detail follows it is left open.
    EXPECT_EQ(r.error().to_string().substr(0, 28), "Failed to decrypt user token") << row.name;
    for (const auto& rec : logs.records())
      EXPECT_EQ(rec.message.find("token-value"), std::string::npos) << row.name;
  }
  LogCapture logs;
  // 11 bytes cannot even hold the nonce.
  auto short_blob = decrypt_user_token(key, text_of(std::vector<std::uint8_t>(11, 1)));
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(logs.count("Failed to decrypt user token: malformed token blob"), 1u);
  // A short blob is reported before the key is looked at.
  std::vector<std::uint8_t> k31(31, 1), k33(33, 1);
  EXPECT_EQ(logs.count("Failed to decrypt user token: malformed token blob"), 1u);
  // Keys one byte short and one byte long are both refused, on encryption and decryption alike;
  // nothing is padded or cut to fit.
  for (const auto& bad : {k31, k33}) {
    EXPECT_EQ(
        encrypt_user_token(bad, "t").error().to_string().rfind("Failed to create unbound key", 0),
        0u);
    EXPECT_EQ(
        decrypt_user_token(bad, good).error().to_string().rfind("Failed to create unbound key", 0),
        0u);
  }
  EXPECT_EQ(decrypt_user_token(k31, text_of(std::vector<std::uint8_t>(11, 1)))
                .error()
                .to_string()
                .rfind("Failed to decrypt user token", 0),
            0u);
}

TEST(TokenCipher, KeysAndFingerprints) {
  auto a = generate_encryption_key(), b = generate_encryption_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::vector<std::uint8_t> s32(32, 5), s31(31, 5), s33(33, 5);
  // Only a secret of exactly 32 bytes becomes a key.
  EXPECT_TRUE(encryption_key_from_secret(s32));
  EXPECT_FALSE(encryption_key_from_secret(s31));
  EXPECT_FALSE(encryption_key_from_secret(s33));
  // An empty token has an empty fingerprint, not the hash of nothing.
  EXPECT_EQ(token_fingerprint(""), "");
  EXPECT_EQ(token_fingerprint("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace vorn::credential
