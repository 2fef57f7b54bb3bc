#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-credential/token_map.hpp"

namespace vorn::credential {

inline constexpr std::size_t kEncryptionKeyLen = 32;
inline constexpr std::size_t kTokenNonceLen = 12;
inline constexpr std::size_t kTokenTagLen = 16;

using EncryptionKey = std::array<std::uint8_t, kEncryptionKeyLen>;

// The token cipher: AES-256-GCM under a fresh random 12-byte nonce, no associated data;
// the text is standard padded base64 of nonce, ciphertext and tag. Keys of another length
// fail with "Failed to create unbound key". Nothing secret reaches a log line or error text.
// Thread-safe.
CredentialResult<std::string> encrypt_user_token(std::span<const std::uint8_t> key,
                                                 std::string_view token);
CredentialResult<std::string> decrypt_user_token(std::span<const std::uint8_t> key,
                                                 std::string_view encrypted);

// 32 bytes from the system's random source.
CredentialResult<EncryptionKey> generate_encryption_key();
// The secret as a key when it holds exactly 32 bytes.
std::optional<EncryptionKey> encryption_key_from_secret(std::span<const std::uint8_t> secret);

// The first 8 bytes of the SHA-256 of `token` in lowercase hex; empty for an empty token.
std::string token_fingerprint(std::string_view token);

}  // namespace vorn::credential
