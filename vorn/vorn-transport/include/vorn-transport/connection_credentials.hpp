#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"

namespace vorn::transport {

class ConnectionCredentials;

// A watcher of a holder's replacements, subscribed at the version current when it was made.
class CredentialsWatcher {
 public:
  CredentialsWatcher() = default;
  CredentialsWatcher(std::shared_ptr<ConnectionCredentials> holder, std::uint64_t seen);
  // True when the texts were replaced since this watcher last looked; marks the change seen.
  bool changed();
  const std::shared_ptr<ConnectionCredentials>& holder() const { return holder_; }
  // Cancels `token` at the next replacement, or at once when there was one this watcher has
  // not seen yet, so a wait on any clock can end early. Nothing without a holder.
  void cancel_on_change(const facilities::runtime::CancellationToken& token) const;

 private:
  std::shared_ptr<ConnectionCredentials> holder_;
  std::uint64_t seen_ = 0;
};

// Copies of the two texts and a watcher of later replacements.
struct CredentialsSnapshot {
  std::string identity_token;
  std::string access_token;
  CredentialsWatcher watcher;
};

// The credential texts supplied with a connection's calls. Shared by the connection and its
// service clients. Thread-safe.
class ConnectionCredentials : public std::enable_shared_from_this<ConnectionCredentials> {
 public:
  static std::shared_ptr<ConnectionCredentials> create(std::string identity_token = {},
                                                       std::string access_token = {});

  CredentialsSnapshot snapshot();
  // The two texts alone, copied under the read lock.
  std::pair<std::string, std::string> read_credentials() const;
  // True when either text is not empty.
  bool supplied() const;
  // Replaces both texts unless both given texts are empty or equal the stored ones; a
  // replacement logs "Adopting the credentials supplied for this call" and cancels the tokens
  // watchers handed to cancel_on_change.
  void adopt(std::string_view identity_token, std::string_view access_token);

 private:
  friend class CredentialsWatcher;
  ConnectionCredentials(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {}

  mutable std::shared_mutex lock_;
  std::string first_;
  std::string second_;
  mutable std::mutex signal_lock_;
  std::uint64_t version_ = 0;
  // Cancelled by the next replacement; finished waits leave theirs cancelled and are pruned.
  std::vector<facilities::runtime::CancellationToken> change_tokens_;
};

}  // namespace vorn::transport
