#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facilities::credentials {

// Where an item of the desktop's secure store is filed: the secret's name (target), the
// application's service name and the account it belongs to.
struct SecretAddress {
  std::string target;
  std::string service;
  std::string user;
};

// One item of a secure store. Secrets are raw bytes. Thread-safe.
class SecretEntry {
 public:
  virtual ~SecretEntry() = default;
  // The secret; nullopt only when the store holds no item at the address. A locked item, a
  // dismissed unlock prompt or an unreachable store is an error (its text), never "no item":
  // callers that make a new secret when there is none would otherwise replace a good one.
  virtual std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read() = 0;
  // Creates or replaces the item's secret.
  virtual std::expected<void, std::string> write(const std::vector<std::uint8_t>& secret) = 0;
};

// A secure store of the desktop session. Thread-safe.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The entry at `address`; fails (with the store's text) when the store cannot be reached,
  // for instance without a session bus.
  virtual std::expected<std::shared_ptr<SecretEntry>, std::string> entry(
      const SecretAddress& address) = 0;
};

// The session's Secret Service (freedesktop.org), reached through libsecret.
std::shared_ptr<SecretStore> secret_service_store();

}  // namespace facilities::credentials
