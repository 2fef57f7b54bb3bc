#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-telemetry/telemetry.hpp"

namespace qm2::operations {

// Ends every process, other than this one, whose executable lies below `resource_dir`/git/
// (the bundled Git). Reads /proc/<pid>/exe; no shell. Every failure is ignored. Returns the
// pids it signalled.
std::vector<int> stop_bundled_git(const std::optional<std::filesystem::path>& resource_dir);

// The listener of the front end's "auth-changed" event: on the first sign-in of the run it
// links the anonymous id to the account (alias), on every sign-in it identifies the account.
// A payload that does not parse (not JSON, `signedIn` missing or not a boolean, a duplicated
// key, an account without `sub`) is dropped. Safe for concurrent events.
class AuthChangedListener {
 public:
  AuthChangedListener(std::string anonymous_id, telemetry::Telemetry telemetry)
      : anonymous_id_(std::move(anonymous_id)), telemetry_(std::move(telemetry)) {}
  void on_auth_changed(std::string_view payload);
  bool alias_sent() const { return alias_sent_.load(); }

 private:
  std::string anonymous_id_;
  telemetry::Telemetry telemetry_;
  std::atomic<bool> alias_sent_{false};
};

}  // namespace qm2::operations
