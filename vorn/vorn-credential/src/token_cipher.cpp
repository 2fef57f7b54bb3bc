/*
 * Seals tokens with AES-256-GCM for storage and opens them again. encrypt_user_token produces
 * base64 text over nonce, ciphertext and tag in that order, and decrypt_user_token cuts the same
 * layout apart, so the two must change together. Keys come from generate_encryption_key or, for
 * bytes already held, encryption_key_from_secret. Failures are logged and returned as errors with
 * context, never as partial output.
 */
#include "vorn-credential/token_cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "credential_log.hpp"
#include "facilities/text/base64.hpp"
#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace vorn::credential {

namespace es = vorn::error_set;
using vorn::base::kLogError;
using vorn::base::kLogInfo;

namespace {

// The text of OpenSSL's latest error, or `fallback`.
std::string openssl_error(std::string_view fallback) {
  // ERR_get_error takes the oldest queued entry; the rest of the thread's queue is then emptied so
  // that a later failure is not explained by leftovers.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

CredentialError failed(std::string_view context, std::string cause) {
  // Must come before the return, which moves cause away.
  log_at(kLogError, kStoreTarget, [&] { return std::string(context) + ": " + cause; });
  return CredentialError::with_context(es::StringError(std::move(cause)), context);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key as the cipher will use it; its length is the one check OpenSSL leaves to us.
CredentialResult<std::span<const std::uint8_t>> cipher_key(std::span<const std::uint8_t> key) {
  // EVP takes the key as a bare pointer and reads 32 bytes for AES-256, so a shorter span would be
  // read past its end.
  if (key.size() != kEncryptionKeyLen)
    return std::unexpected(failed("Failed to create unbound key",
                                  "key of " + std::to_string(key.size()) + " bytes, expected 32"));
  return key;
}

}  // namespace

CredentialResult<std::string> encrypt_user_token(std::span<const std::uint8_t> key,
                                                 std::string_view token) {
  // GCM ciphertext is as long as its input, so nonce, token and tag fill the buffer exactly.
  std::vector<std::uint8_t> blob(kTokenNonceLen + token.size() + kTokenTagLen);
  // A fresh nonce for each call: GCM loses its protection if a nonce repeats under one key. It
  // also makes the same token encrypt to different text each time.
  if (RAND_bytes(blob.data(), static_cast<int>(kTokenNonceLen)) != 1) {
    std::string cause = openssl_error("random source failed");
    log_at(kLogError, kStoreTarget, [&] { return "Failed to generate token nonce: " + cause; });
    return std::unexpected(CredentialError::with_context(es::StringError(std::move(cause)),
                                                         "Failed to encrypt user token"));
  }
  auto k = cipher_key(key);
  if (!k) return std::unexpected(std::move(k.error()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* out = blob.data() + kTokenNonceLen;
  const auto* in = reinterpret_cast<const std::uint8_t*>(token.data());
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), blob.data()) == 1;
  // Each step runs only if the ones before it succeeded, so the first failure is the one reported.
  ok = ok && EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(token.size())) == 1;
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  // The tag exists only after EncryptFinal, which adds no bytes in GCM, so it lands directly
  // behind the ciphertext.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTokenTagLen),
                                 out + token.size()) == 1;
  if (!ok)
    return std::unexpected(failed("Failed to encrypt user token", openssl_error("sealing failed")));
  return facilities::text::base64_encode(blob);
}

CredentialResult<std::string> decrypt_user_token(std::span<const std::uint8_t> key,
                                                 std::string_view encrypted) {
  auto blob = facilities::text::base64_decode(encrypted);
  if (!blob) return std::unexpected(failed("Failed to decrypt user token", blob.error().message));
  if (blob->size() < kTokenNonceLen) {
    log_at(kLogError, kStoreTarget,
           [] { return std::string("Failed to decrypt user token: malformed token blob"); });
    return std::unexpected(CredentialError::with_context(es::StringError("malformed token blob"),
                                                         "Failed to decrypt user token"));
  }
  auto k = cipher_key(key);
  if (!k) return std::unexpected(std::move(k.error()));
  const std::size_t rest = blob->size() - kTokenNonceLen;
  // Checked before the subtraction below, which would wrap for a shorter rest. A rest of exactly
  // the tag's length passes with n = 0.
  if (rest < kTokenTagLen)
    return std::unexpected(failed("Failed to decrypt user token", "ciphertext too short"));
  const std::size_t n = rest - kTokenTagLen;
  std::string plain(n, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  std::uint8_t* tag = blob->data() + kTokenNonceLen + n;
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), blob->data()) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), out, &len, blob->data() + kTokenNonceLen,
                               static_cast<int>(n)) == 1;
  // The stored tag has to be set before DecryptFinal, which compares it with the computed one.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTokenTagLen),
                                 tag) == 1;
  // Until this returns 1 the bytes in plain are unauthenticated; on failure they are dropped with
  // the function. A mismatch may queue no OpenSSL error, hence the fallback text below.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  if (!ok)
    return std::unexpected(
        failed("Failed to decrypt user token", openssl_error("authentication failed")));
  if (!facilities::text::is_valid_utf8(plain))
    return std::unexpected(failed("Failed to decrypt user token", "invalid utf-8 sequence"));
  return plain;
}

CredentialResult<EncryptionKey> generate_encryption_key() {
  EncryptionKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::string cause = openssl_error("random source failed");
    log_at(kLogError, kStoreTarget, [&] { return "Failed to generate encryption key: " + cause; });
    return std::unexpected(CredentialError::with_context(es::StringError(std::move(cause)),
                                                         "Failed to generate encryption key"));
  }
  log_at(kLogInfo, kStoreTarget, [] { return std::string("Generated new encryption key"); });
  return key;
}

std::optional<EncryptionKey> encryption_key_from_secret(std::span<const std::uint8_t> secret) {
  // Any other length gives nullopt; a secret is neither cut nor padded to fit.
  if (secret.size() != kEncryptionKeyLen) return std::nullopt;
  EncryptionKey key;
  std::copy(secret.begin(), secret.end(), key.begin());
  return key;
}

std::string token_fingerprint(std::string_view token) {
  if (token.empty()) return {};
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // The first 8 bytes of the SHA-256 digest, 16 hex digits, are enough to tell tokens apart
  // without showing them.
  return facilities::text::hex_encode(std::span<const std::uint8_t>(digest, 8));
}

}  // namespace vorn::credential
