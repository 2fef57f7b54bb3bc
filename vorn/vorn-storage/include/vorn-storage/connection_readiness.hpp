#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn-error-set/error_sets.hpp"

namespace vorn::storage {

// Whether a connection's start-up succeeded. Decided once, by whoever builds the connection
// (the transport fills it from its own start-up); its users wait for the decision before the
// first transfer. Thread-safe.
class ConnectionReadiness {
 public:
  // One already decided as ready: a connection built from clients that exist.
  static std::shared_ptr<ConnectionReadiness> decided_ready();

  // The first decision holds; later ones return false and change nothing.
  bool set_ready();
  bool set_failed(const error_set::TransportError& error);
  bool decided() const;

  // Waits for the decision. A failure comes back as a transport error of the same kind and
  // text each time it is asked.
  std::expected<void, error_set::TransportError> wait() const;

 private:
  enum class State { Undecided, Ready, Failed };
  mutable std::mutex mu_;
  mutable std::condition_variable decided_;
  State state_ = State::Undecided;
  error_set::Kind failed_kind_ = error_set::Kind::Internal;
  std::string failed_text_;
};

}  // namespace vorn::storage
