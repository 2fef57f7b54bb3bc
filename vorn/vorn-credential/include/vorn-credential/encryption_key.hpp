#pragma once

#include <memory>
#include <string_view>

#include "facilities/credentials/secret_store.hpp"
#include "vorn-credential/token_cipher.hpp"

namespace vorn::credential {

inline constexpr std::string_view kEncryptionKeyName = "tokenstore_encryption_key";

// The one key of the token store, loaded once per process: from the secure store, else the
// fallback key file "sec-tokenstore_encryption_key" beside the token map; when neither holds
// 32 bytes a new key is made, the token map emptied and the key stored (in the secure store,
// or in the fallback file when that store is switched off or refuses it). Callers wait for
// one loader. Must not be called while the token cache is held. Thread-safe.
CredentialResult<EncryptionKey> encryption_key();

// False when $VORN_AUTH_STORE is exactly "fallback", or once this process switched to the
// fallback file after the secure store refused a key.
bool uses_secure_store();

// The secure store the key goes to (default: the session's Secret Service).
void set_secret_store(std::shared_ptr<facilities::credentials::SecretStore> store);

// Forgets the loaded key, the secure-store entries, the fallback switch and the token cache,
// as a new process would start (tests).
void reset_credential_state_for_tests();

}  // namespace vorn::credential
