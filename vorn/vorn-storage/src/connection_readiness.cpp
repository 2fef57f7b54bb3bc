/*
 * A one-time latch for the outcome of a connection attempt. The first set_ready or set_failed
 * decides it and wakes all waiters; later calls change nothing and return false. wait blocks
 * without a timeout, so some thread has to decide the outcome in the end.
 */
#include "vorn-storage/connection_readiness.hpp"

#include "vorn-storage/remote_storage.hpp"

namespace vorn::storage {

using error_set::Kind;

std::shared_ptr<ConnectionReadiness> ConnectionReadiness::decided_ready() {
  auto r = std::make_shared<ConnectionReadiness>();
  r->set_ready();
  return r;
}

bool ConnectionReadiness::set_ready() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Undecided) return false;
    state_ = State::Ready;
  }
  decided_.notify_all();
  return true;
}

bool ConnectionReadiness::set_failed(const error_set::TransportError& error) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Undecided) return false;
    state_ = State::Failed;
    failed_kind_ = error.kind();
    // An internal failure keeps its whole message; the others their own text.
    failed_text_ = failed_kind_ == Kind::Internal ? error.to_string() : std::string(error.text());
  }
  decided_.notify_all();
  return true;
}

bool ConnectionReadiness::decided() const {
  std::lock_guard lock(mu_);
  return state_ != State::Undecided;
}

std::expected<void, error_set::TransportError> ConnectionReadiness::wait() const {
  std::unique_lock lock(mu_);
  decided_.wait(lock, [&] { return state_ != State::Undecided; });
  if (state_ == State::Ready) return {};
  // Only the kind and text are stored, so each waiter gets an error object of its own.
  return std::unexpected(make_transport_error(failed_kind_, failed_text_));
}

}  // namespace vorn::storage
