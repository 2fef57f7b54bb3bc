#include "vorn-credential/encryption_key.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "credential_log.hpp"
#include "facilities/process/command.hpp"
#include "facilities/runtime/mutex.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::credential {

namespace es = vorn::error_set;
namespace fc = facilities::credentials;
using vorn::base::kLogError;
using vorn::base::kLogInfo;

namespace {

std::atomic<bool> fallback_forced{false};

struct KeyState {
  facilities::runtime::Mutex<std::optional<EncryptionKey>> cell;
  std::shared_mutex entries_lock;
  std::map<std::string, std::shared_ptr<fc::SecretEntry>, std::less<>> entries;
  std::mutex store_lock;
  std::shared_ptr<fc::SecretStore> store;
};

KeyState& state() {
  static KeyState* s = new KeyState();  // lives to the end of the process
  return *s;
}

std::shared_ptr<fc::SecretStore> secret_store() {
  KeyState& s = state();
  std::lock_guard g(s.store_lock);
  if (!s.store) s.store = fc::secret_service_store();
  return s.store;
}

CredentialError context_error(std::string_view context, std::string cause = {}) {
  if (cause.empty()) return CredentialError::from_message(context);
  return CredentialError::with_context(es::StringError(std::move(cause)), context);
}

// The shared entry of `name`, made on first use.
std::expected<std::shared_ptr<fc::SecretEntry>, std::string> secure_store_entry(
    std::string_view name) {
  KeyState& s = state();
  {
    std::shared_lock g(s.entries_lock);
    if (auto it = s.entries.find(name); it != s.entries.end()) return it->second;
  }
  auto entry = secret_store()->entry({std::string(name), "org.vorn", "identity"});
  if (!entry) {
    log_at(kLogError, kStoreTarget, [&] { return entry.error(); });
    return std::unexpected(entry.error());
  }
  std::unique_lock g(s.entries_lock);
  s.entries[std::string(name)] = *entry;
  return *entry;
}

// Secure-store calls are another library's code: a throw becomes the task failure.
template <class F>
auto guarded(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (...) {
    return std::nullopt;
  }
}

using Secret = std::optional<std::vector<std::uint8_t>>;

CredentialResult<Secret> read_fallback_secret(std::string_view name) {
  auto path = fallback_key_path(name, false);
  if (!path) {
    log_at(kLogError, kStoreTarget,
           [&] { return "Failed to make fallback path: " + path.error().to_string(); });
    return std::unexpected(context_error("Failed to make fallback path"));
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return Secret{};
  auto lock = lock_store_path(*path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto bytes = vorn::io::io_read_file(*path);
  if (!bytes) {
    if (bytes.error().kind() == vorn::io::IoErrorKind::NotFound) return Secret{};
    log_at(kLogError, kStoreTarget, [&] {
      return "Failed to read secret from fallback path: " + bytes.error().to_string();
    });
    return std::unexpected(CredentialError::with_context(
        std::move(bytes.error()), "Failed to read secret from fallback path"));
  }
  return Secret(std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size()));
}

CredentialResult<Secret> read_secret(std::string_view name) {
  std::optional<CredentialError> deferred;
  if (uses_secure_store()) {
    if (auto entry = secure_store_entry(name)) {
      auto got = guarded([&] { return (*entry)->read(); });
      if (!got) {
        deferred = context_error("Secure store read task failed");
      } else if (*got && **got) {
        return Secret(std::move(***got));
      } else if (*got) {
        log_at(kLogInfo, kStoreTarget,
               [&] { return "No secret in secure store " + std::string(name); });
      } else {
        const std::string why = got->error();
        log_at(kLogError, kStoreTarget, [&] {
          return "Failed to load secret from secure store " + std::string(name) + ": " + why;
        });
        deferred = context_error("Failed to load secret from secure storage", why);
      }
    }
  }
  auto fallback = read_fallback_secret(name);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  if (*fallback) return std::move(*fallback);
  if (deferred) return std::unexpected(std::move(*deferred));
  return Secret{};
}

CredentialResult<void> write_fallback_secret(std::string_view name,
                                             std::span<const std::uint8_t> secret) {
  auto path = fallback_key_path(name, true);
  if (!path) {
    log_at(kLogError, kStoreTarget,
           [&] { return "Failed to make fallback path: " + path.error().to_string(); });
    return std::unexpected(context_error("Failed to make fallback path"));
  }
  auto lock = lock_store_path(*path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The key lies beside the tokens it protects: readable by the user alone, replaced whole.
  std::filesystem::path temp = *path;
  temp += ".tmp";
  std::error_code ec;
  std::filesystem::remove(temp, ec);  // a crash's leftover; we hold the lock
  vorn::io::IoOpenOptions options;
  options.write = true;
  options.create_new = true;
  options.no_follow = true;
  options.create_mode = 0600;
  std::span<const std::uint8_t> segments[] = {secret};
  auto done = vorn::io::io_replace_segmented_file(temp, options, segments, *path);
  if (!done) {
    std::filesystem::remove(temp, ec);
    log_at(kLogError, kStoreTarget,
           [&] { return "Failed to write secret to fallback path: " + done.error().to_string(); });
    return std::unexpected(CredentialError::with_context(
        std::move(done.error()), "Failed to write secret to fallback path"));
  }
  return {};
}

CredentialResult<void> store_secret(std::string_view name, std::span<const std::uint8_t> secret) {
  if (uses_secure_store()) {
    if (auto entry = secure_store_entry(name)) {
      std::vector<std::uint8_t> copy(secret.begin(), secret.end());
      auto wrote = guarded([&] { return (*entry)->write(copy); });
      if (!wrote) return std::unexpected(context_error("Secure store write task failed"));
      if (*wrote) return {};
      const std::string why = wrote->error();
      log_at(kLogError, kStoreTarget, [&] { return why; });
      // This process and every child it starts from now on use the fallback file. The
      // process environment is not changed: setenv races getenv on other threads.
      fallback_forced.store(true);
      facilities::process::set_inherited_env("VORN_AUTH_STORE", "fallback");
    }
  }
  return write_fallback_secret(name, secret);
}

CredentialResult<EncryptionKey> load_or_create_encryption_key() {
  auto secret = read_secret(kEncryptionKeyName);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (*secret)
    if (auto key = encryption_key_from_secret(**secret)) return *key;
  log_at(kLogInfo, kStoreTarget, [] {
    return std::string(
        "Encryption key not found in secure store or fallback, generate new key and reset "
        "tokens");
  });
  auto key = generate_encryption_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto cleared = clear_tokens(); !cleared) return std::unexpected(std::move(cleared.error()));
  if (auto stored = store_secret(kEncryptionKeyName, *key); !stored)
    return std::unexpected(std::move(stored.error()));
  return *key;
}

}  // namespace

bool uses_secure_store() {
  if (fallback_forced.load()) return false;
  const char* v = std::getenv("VORN_AUTH_STORE");
  return !(v && std::string_view(v) == "fallback");
}

CredentialResult<EncryptionKey> encryption_key() {
  auto cell = state().cell.lock();
  if (*cell) return **cell;
  auto key = load_or_create_encryption_key();
  if (!key) return std::unexpected(std::move(key.error()));
  *cell = *key;
  return *key;
}

void set_secret_store(std::shared_ptr<fc::SecretStore> store) {
  KeyState& s = state();
  {
    std::lock_guard g(s.store_lock);
    s.store = std::move(store);
  }
  std::unique_lock g(s.entries_lock);
  s.entries.clear();
}

void reset_token_cache_for_tests();

void reset_credential_state_for_tests() {
  KeyState& s = state();
  *s.cell.lock() = std::nullopt;
  {
    std::unique_lock g(s.entries_lock);
    s.entries.clear();
  }
  fallback_forced.store(false);
  reset_token_cache_for_tests();
}

}  // namespace vorn::credential
