#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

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
  // Waits until a replacement, `stop` returning true (checked on every wake) or `timeout`.
  // Returns true for a replacement.
  template <class Stop>
  bool wait_changed(std::chrono::steady_clock::duration timeout, Stop stop);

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
  // replacement logs "Adopting the credentials supplied for this call" and wakes watchers.
  void adopt(std::string_view identity_token, std::string_view access_token);

  // Wakes watchers without a replacement (used to stop waiting refreshers).
  void notify_all();

 private:
  friend class CredentialsWatcher;
  ConnectionCredentials(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {}

  mutable std::shared_mutex lock_;
  std::string first_;
  std::string second_;
  std::mutex signal_lock_;
  std::condition_variable signal_;
  std::uint64_t version_ = 0;
};

template <class Stop>
bool CredentialsWatcher::wait_changed(std::chrono::steady_clock::duration timeout, Stop stop) {
  if (!holder_) return false;
  std::unique_lock lock(holder_->signal_lock_);
  bool woke = holder_->signal_.wait_for(lock, timeout,
                                        [&] { return holder_->version_ != seen_ || stop(); });
  if (woke && holder_->version_ != seen_) {
    seen_ = holder_->version_;
    return true;
  }
  return false;
}

}  // namespace vorn::transport
